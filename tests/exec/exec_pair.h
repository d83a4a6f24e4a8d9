// Two exec channels joined back to back in one process. `ExecLink` is the bare link: a small channel host whose
// SendIrp hands each message straight to the other end as a received request (the channels' own threads do the
// rest); the access check of both ends allows exec only, the sharing end's as the test sets it. Tests that fit
// their own hooks onto the channels set them between construction and Start(). `ExecPair` is the link with each
// end's companion: the viewing end's companion starts executions, the sharing end's runs them with the in-process
// exec service (real processes).
#pragma once

#include "channel/channel.h"
#include "channel/exec/exec_channel_ex.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace kyt_test {

// One end of the link: its entry-point table first, so that the table is the end.
struct ExecEnd {
    KytChannelEntryPoints ep{};
    bool server = false;
    ExecEnd* peer = nullptr;
    KytChannelInitEventFn entry = nullptr;
    KytExecChannel* channel = nullptr;
    KytChannelOpenEventFn event = nullptr;
    std::atomic<bool> access{true}; // what the access check answers for exec
    std::atomic<int> refused{0};    // received requests completed with a failure
    std::atomic<int> delivered{0};  // received requests completed
};

class ExecLink {
public:
    // Both channels created (not started); the sharing end's access check answers `sharerAccess`.
    explicit ExecLink(bool sharerAccess = true);
    // Stopped when started, then both channels destroyed.
    ~ExecLink();
    ExecLink(const ExecLink&) = delete;
    ExecLink& operator=(const ExecLink&) = delete;

    // The sharing end started, then the viewing end.
    void Start();
    // The viewing end stopped, then the sharing end.
    void Stop();

    // Hands a channel event to one end and expects it taken.
    static void Event(ExecEnd* end, uint32_t event, void* argument = nullptr);
    // Polls until `condition` holds (at most a minute).
    static bool WaitUntil(const std::function<bool()>& condition);

    ExecEnd viewerEnd;
    ExecEnd sharerEnd;

private:
    bool started_ = false;
};

class ExecPair : public ExecLink {
public:
    using End = ExecEnd;

    // Both channels created, their companions made and both started.
    ExecPair();
    // Stopped, companions freed and channels destroyed.
    ~ExecPair();

    // Polls until the viewing end finished its key exchange (at most a minute).
    bool WaitNegotiated();
    // Polls until the viewing end knows the styles the sharing end offers (at most a minute).
    bool WaitCapabilities();

    KytExecChannelEx* viewer = nullptr;
    KytExecChannelEx* sharer = nullptr;
};

} // namespace kyt_test
