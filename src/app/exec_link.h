// How the viewer's exec windows reach the exec channel's companion from the UI thread. The companion belongs to
// the session's receive thread, which makes it when the channel opens and frees it when the channel closes, so a
// window never keeps it: each call takes it from the session's viewer companion for its length (KytExecUse) and
// gives it back at once. A link may instead name one companion that outlives the windows (tests, tools), or ask
// its owner for the session at each use (the owner answers null once the session went). A use is held only across
// calls that return without waiting for the session (never across a modal loop).
#pragma once

struct KytExecChannelEx;
struct KytShareeEx;

struct KytExecLink {
    KytExecChannelEx* companion = nullptr; // a fixed companion, or null
    KytShareeEx* session = nullptr;        // else the session's viewer companion, or null
    // Else, when set, the session's viewer companion as the owner knows it now (null when it went).
    KytShareeEx* (*sessionOf)(void* user) = nullptr;
    // When set, called with each companion taken, before the call uses it (on the caller's thread).
    void (*onUse)(void* user, KytExecChannelEx* companion) = nullptr;
    void* user = nullptr;
};

// The companion for the length of one call; null when there is none now (no channel, session gone).
class KytExecUse {
public:
    explicit KytExecUse(const KytExecLink& link);
    ~KytExecUse();
    KytExecUse(const KytExecUse&) = delete;
    KytExecUse& operator=(const KytExecUse&) = delete;
    KytExecChannelEx* get() const { return companion_; }
    explicit operator bool() const { return companion_ != nullptr; }

private:
    KytShareeEx* session_ = nullptr; // set when the companion was taken from it
    KytExecChannelEx* companion_ = nullptr;
};
