// The objects that tie a session's channels to the application: the viewer's session companion (KytShareeEx), which
// makes the viewer-side channel companions as the session opens its channels; the sharer's companion record
// (KytSharerEx); the local channel companion (KytLocalChannelEx), which handles the local channel's requests on the
// application side (the incoming-access prompt, showing the transfer and chat windows, sending a file); and the
// client-control record (KytClientControlProxy) of seven application operations with its forwarders.
//
// The windows and the per-channel companions live in the UI and platform layers. They are reached through two
// tables those layers fill: KytAppWindows (the access prompt) and one KytChannelCompanionOps per channel name.
// Until a table is filled, the access prompt answers 1 (refused), as when its window cannot be shown, and a channel
// without companion operations simply gets no companion.
#pragma once

#include <cstdint>

#include "channel/local.h"
#include "services/client_control.h"

struct KytSharee;
struct KytSharer;

// ---- What the application's windows offer ----

struct KytAccessPrompt;

struct KytAppWindows {
    void* context;
    // Shows the access-control window of the prompt for the item with a countdown of the given seconds and returns
    // the local user's answer, or a negative value when the window cannot be shown. Called on the prompt's thread,
    // which it blocks until the answer.
    int32_t (*showAccessPrompt)(void* context, KytAccessPrompt* prompt, uint16_t item, uint16_t seconds);
    // From any thread, the prompt's record being freed: the window of that prompt, shown or about to be, goes and
    // showAccessPrompt answers 1 (denied) at once, without waiting for any other thread. A prompt whose window is
    // not asked for yet finds KytAccessPrompt_IsClosing true. May be null.
    void (*closeAccessPrompt)(void* context, KytAccessPrompt* prompt);
};

// Installs the windows process-wide (a copy); null removes them.
void KytAppWindows_Set(const KytAppWindows* windows);

constexpr uint16_t KYT_ACCESS_PROMPT_NO_WINDOW_ANSWER = 1; // the answer sent when the window cannot be shown
constexpr uint16_t KYT_ACCESS_PROMPT_MIN_SECONDS = 10;     // the countdown never starts below this

// ---- Access prompt ----

KytAccessPrompt* KytAccessPrompt_New(); // idle; null when memory is short
// Closes a prompt that is shown (the windows' closeAccessPrompt: the request is denied), waits for the prompt thread,
// then frees the record.
void KytAccessPrompt_Free(KytAccessPrompt* prompt);
// True once KytAccessPrompt_Free began: a window not shown yet is not shown any more.
bool KytAccessPrompt_IsClosing(const KytAccessPrompt* prompt);
// Shows the prompt for the item on a thread of its own and sends the answer (request 0x10002) through the local
// channel. False, and nothing shown, while a prompt is running.
bool KytAccessPrompt_Start(KytAccessPrompt* prompt, KytLocalChannel* channel, uint16_t item, uint16_t seconds);
bool KytAccessPrompt_IsBusy(KytAccessPrompt* prompt);

// ---- Channel companions of the platform layer ----

// The operations of one channel's companion; every member may be null.
struct KytChannelCompanionOps {
    // A companion for the channel object (null for the sharer's chat companion made before its channel opens);
    // server is true on the sharing side; settings are the session's. Null when it cannot be made.
    void* (*create)(void* channel, bool server, void* settings);
    void (*start)(void* companion); // starts its thread
    void (*free)(void* companion);
    void (*show)(void* companion);     // file transfer: show the transfers; chat: show the window
    void (*sendFile)(void* companion); // file transfer: choose a file and send it
    // clipboard: the viewer's session window gained (true) or lost the keyboard focus; quick, never blocks
    void (*focus)(void* companion, bool focused);
    // file transfer: send the file at the path (dropped on the session window); quick, never blocks
    void (*sendPath)(void* companion, const char* path);
};

// For "KytClipboard", "KytFileTransfer", "KytExec" and "KytChat" (a copy; null removes them). False for another name.
bool KytChannelCompanions_Set(const char* name, const KytChannelCompanionOps* ops);
// A copy of the operations of that name; all null when none are set.
KytChannelCompanionOps KytChannelCompanions_Get(const char* name);

// ---- Session extension slot ----

// The {object, free function} pair that a KytSharee and a KytSharer keep as their first member: the session
// releases the object through the function when it is freed.
struct KytSessionExtension {
    void* object;
    void (*free)(void* object);
};

// ---- Viewer companion ----

struct KytShareeEx;

// Is there a listener of this server at exactly that address text and port?
using KytServerLoopbackFn = bool (*)(void* server, const char* host, uint16_t port);

// Hangs itself on the sharee's extension slot; null when memory is short or the sharee is null.
KytShareeEx* KytShareeEx_New(KytSharee* sharee);
// The companion hanging on the sharee's extension slot (null for a null sharee or when none was made).
KytShareeEx* KytShareeEx_Of(KytSharee* sharee);
// Releases the companions still open and the record; what the session's extension slot calls.
void KytShareeEx_Free(void* companion);
// The application's sharing server, and how to ask it about loopback connections.
void KytShareeEx_SetServer(KytShareeEx* companion, void* server, KytServerLoopbackFn isLoopback);
// The session's settings, handed to the chat companion.
void KytShareeEx_SetSettings(KytShareeEx* companion, void* settings);
// "ChannelOpen": 1, or -1 when a companion could not be made; a slot already filled is kept.
int KytShareeEx_ChannelOpen(void* companion, const char* name, int32_t id, void* channel);
int KytShareeEx_ChannelStart(void* companion, const char* name); // "ChannelStart": 1
int KytShareeEx_ChannelClose(void* companion, const char* name); // "ChannelClose": 1
bool KytShareeEx_IsConnectionLoopback(void* companion, const char* host, uint16_t port);
// The companion made for that channel name, or null. Only the thread that opens and closes the channels (the
// session's receive thread) may use what it returns; another thread goes through KytShareeEx_SetFocus or
// KytShareeEx_AcquireCompanion.
void* KytShareeEx_GetCompanion(KytShareeEx* companion, const char* name);
// For another thread (the session window's): the companion of that channel name, kept from being freed until the
// matching KytShareeEx_ReleaseCompanion; null when there is none (nothing to release then). The channel's close
// waits for every use to be released, so a use is held only across short calls that never wait for the session's
// receive thread (no modal loop, no session stop).
void* KytShareeEx_AcquireCompanion(KytShareeEx* companion, const char* name);
void KytShareeEx_ReleaseCompanion(KytShareeEx* companion, const char* name);
// The session window gained or lost the keyboard focus, on the window's thread: passed to the companions that take
// it (the clipboard's) now, and to each one made later when its channel opens. A companion is never freed while
// this runs. Null is ignored.
void KytShareeEx_SetFocus(KytShareeEx* companion, bool focused);
bool KytShareeEx_HasFocus(KytShareeEx* companion);
// The session window's requests to the companion of a channel, from the window's thread: show (file transfer: the
// transfers; chat: the window), choose and send a file, send the file at a path. Each runs the operation while the
// companion cannot be freed (the operations only post to the companion's own thread). False when there is no
// such companion or operation.
bool KytShareeEx_Show(KytShareeEx* companion, const char* name);
bool KytShareeEx_SendFile(KytShareeEx* companion);
bool KytShareeEx_SendPath(KytShareeEx* companion, const char* path);

// ---- Sharer companion ----

struct KytSharerEx;

KytSharerEx* KytSharerEx_New(KytSharer* sharer); // hangs itself on the sharer's extension slot
void KytSharerEx_SetApplication(KytSharerEx* companion, void* application);
void* KytSharerEx_GetApplication(KytSharerEx* companion);
KytSharer* KytSharerEx_GetSharer(KytSharerEx* companion);

// ---- Local channel companion ----

struct KytLocalChannelEx;

// Links itself to the local channel and installs the handlers of 0x10001, 0x10003, 0x10004 and 0x10005. Null for a
// null channel or when memory is short.
KytLocalChannelEx* KytLocalChannelEx_New(KytLocalChannel* channel);
void KytLocalChannelEx_Free(KytLocalChannelEx* companion); // waits for a running prompt
KytAccessPrompt* KytLocalChannelEx_GetPrompt(KytLocalChannelEx* companion);

// ---- Client control ----

// The record and its slots are those of the client-control server (services/client_control.h).

KytClientControlProxy* KytClientControlProxy_New(void* owner); // null when memory is short
void KytClientControlProxy_Free(KytClientControlProxy* proxy);

// Each forwarder calls the operation in its slot with its arguments unchanged and returns its result; -1 when the
// record or the operation is missing.
int32_t KytClientControlProxy_GetVazInfo(KytClientControlProxy* proxy, void* argument);       // 1
int32_t KytClientControlProxy_ClientTerminate(KytClientControlProxy* proxy, void* argument);  // 2
int32_t KytChannelHostProxy_Terminate(KytClientControlProxy* proxy, void* argument);          // 2
int32_t KytClientControlProxy_SessionStart(KytClientControlProxy* proxy, void* argument);     // 3
int32_t KytChannelHostProxy_ShowFileTransfers(KytClientControlProxy* proxy, void* argument);  // 3
int32_t KytClientControlProxy_SessionStop(KytClientControlProxy* proxy, void* argument);      // 4
int32_t KytChannelHostProxy_SendFile(KytClientControlProxy* proxy, void* argument);           // 4
int32_t KytClientControlProxy_SharerSuspend(KytClientControlProxy* proxy, void* argument);    // 5
int32_t KytChannelHostProxy_ShowChatWindow(KytClientControlProxy* proxy, void* argument);     // 5
int32_t KytClientControlProxy_SharerResume(KytClientControlProxy* proxy, void* argument);     // 6
int32_t KytClientControlProxy_SharerDisconnect(KytClientControlProxy* proxy, void* argument); // 7
