// Client control: the in-process channel "drex_client_control" through which the local automation interface acts
// on the application (its broker identity, viewer sessions started and stopped, the application closed). The
// server is a pair listener for several dialers at once; it hands every request to the application's proxy record
// (KytClientControlProxy), whose operation slots the main window fills, on the channel's worker thread, one
// request at a time. The client dials at once (failing when no server listens), sends one request and waits
// without limit: the application answers every request.
//
// Messages are fixed layouts of little-endian fields behind a 32-bit code (replies carry none):
//   1 GetVazInfo        request 4 bytes,   reply 202: i32 result, i32 broker state, text(64) id, text(128) URL
//   2 ClientTerminate   request 4 bytes,   reply 4: i32 result
//   3 SessionStart      request 391: text(256) target, text(64) user name, text(64) password; reply 20: i32 result,
//                       16-byte session id in the GUID layout
//   4 SessionStop       request 20: 16-byte session id; reply 4: i32 result
//   5-7 SharerSuspend, SharerResume, SharerDisconnect: notifications of the code alone
// A request that cannot be decoded gets the 4-byte reply -1; a malformed notification is logged and dropped. A
// slot the owner left empty is never called: its request gets the error reply, its notification is dropped.
#pragma once

#include "services/ipc_channel.h"
#include "utils/guid.h"

#include <cstdint>
#include <string>

// ---- The application's side: the proxy record ----

struct KytClientControlProxy;
// An operation of the application: the record it was called through and one argument, both passed unchanged.
using KytClientControlFn = int32_t (*)(KytClientControlProxy* proxy, void* argument);

// The owner's pointer and seven operation slots, each called with the proxy first; a slot may stay empty. What
// each slot receives as its argument:
//   GetVazInfo        the 202-byte reply (result preset to -1, the rest zero) to fill: result 1, the state, the id
//                     and the URL with their length bytes
//   ClientTerminate   nothing; answers 1 when the application will close, -1 when it refuses
//   SessionStart      a KytClientControlSessionStart; on success the slot writes result 1 and the new session's id
//   SessionStop       the 20-byte request; answers the slot's result (1 when a session with that id was asked to
//                     end, else -1)
//   SharerSuspend, SharerResume, SharerDisconnect: nothing
struct KytClientControlProxy {
    void* owner;
    KytClientControlFn GetVazInfo;       // slot 1
    KytClientControlFn ClientTerminate;  // slot 2
    KytClientControlFn SessionStart;     // slot 3
    KytClientControlFn SessionStop;      // slot 4
    KytClientControlFn SharerSuspend;    // slot 5
    KytClientControlFn SharerResume;     // slot 6
    KytClientControlFn SharerDisconnect; // slot 7
};

// The argument of the SessionStart slot: the 391 request bytes (their texts end at their zero fill) and the 20-byte
// reply (result preset to -1, the id zero).
struct KytClientControlSessionStart {
    const uint8_t* request;
    uint8_t* reply;
};

enum class ClientControlMessage : uint32_t {
    GetVazInfo = 1,
    ClientTerminate = 2,
    SessionStart = 3,
    SessionStop = 4,
    SharerSuspend = 5,
    SharerResume = 6,
    SharerDisconnect = 7,
};
constexpr uint32_t KYT_CLIENT_CONTROL_MESSAGE_COUNT = 8; // codes 1-7 are valid

constexpr uint32_t KYT_CC_CODE_SIZE = 4;
constexpr uint32_t KYT_CC_VAZ_INFO_REPLY_SIZE = 202;
constexpr uint32_t KYT_CC_RESULT_REPLY_SIZE = 4;
constexpr uint32_t KYT_CC_SESSION_START_SIZE = 391;
constexpr uint32_t KYT_CC_SESSION_START_REPLY_SIZE = 20;
constexpr uint32_t KYT_CC_SESSION_STOP_SIZE = 20;
// Offsets inside the layouts.
constexpr uint32_t KYT_CC_VAZ_INFO_STATE = 4;
constexpr uint32_t KYT_CC_VAZ_INFO_ID = 8;   // length byte, then 64 bytes
constexpr uint32_t KYT_CC_VAZ_INFO_URL = 73; // length byte, then 128 bytes
constexpr uint32_t KYT_CC_START_TARGET = 4;  // length byte, then 256 bytes
constexpr uint32_t KYT_CC_START_USERNAME = 261;
constexpr uint32_t KYT_CC_START_PASSWORD = 326;
constexpr uint32_t KYT_CC_START_REPLY_ID = 4;
constexpr uint32_t KYT_CC_STOP_ID = 4;

// The display name of a code ("GetVazInfo" ...), "Unknown" outside 1-7.
const char* KytClientControl_GetMessageName(uint32_t code);
// The name of a broker client state 0-8 ("Initial" ... "Final"), NULL above 8.
const char* KytClientControl_GetVazStateName(uint32_t state);

// The session id's 16 bytes in the GUID layout (a 32-bit and two 16-bit little-endian fields, then 8 bytes).
void KytClientControl_WriteGuid(uint8_t* out, const KytGuid* guid);
void KytClientControl_ReadGuid(const uint8_t* in, KytGuid* guid);
// The text of a fixed field at `offset` of a layout (length byte, then capacity bytes): the first min(length,
// capacity) bytes, cut at the first zero byte (the texts end at their zero fill); empty when not valid UTF-8.
std::string KytClientControl_ReadText(const uint8_t* layout, uint32_t offset, uint32_t capacity);
// Writes a fixed field at `offset`: the text cut at the last character boundary that fits, its length byte, zeros
// after it.
void KytClientControl_WriteText(uint8_t* layout, uint32_t offset, uint32_t capacity, const char* text);

// ---- Server ----

// Listens on the channel and creates its KytNngChannel with the proxy as the user data of its callbacks: an owning
// handle, not yet started (KytIpcChannel_Start starts it, KytIpcChannel_Free frees it, which waits for a request
// that runs). NULL for a NULL proxy or when the listener or the channel cannot be made (the name is taken).
KytIpcChannel* KytClientControlServer_New(KytClientControlProxy* proxy);

// ---- Client ----

namespace client_control {

// The broker identity as the application reports it.
struct VazInfo {
    std::string vazId;
    std::string vazUrl;
    std::string vazState; // the state's name
};

// Appends {"vazId":...,"vazUrl":...,"vazState":...} (compact, members in this order) to the buffer.
void write_vaz_info(const VazInfo& info, std::string& out);

namespace client {

// A pair dialer for the channel with its KytNngChannel, not started: KytNngChannel_Start dials at once and fails
// when no server listens; KytNngChannel_Free frees it.
nng_channel::Result<KytNngChannel*> connect();
// Requests 1: the reply's state above 8 gives Value (its result field is not examined).
nng_channel::Result<VazInfo> get_vaz_info(KytNngChannel* channel);
// Requests 2: any 4-byte reply is success.
nng_channel::Result<nng_channel::Unit> client_terminate(KytNngChannel* channel);
// Requests 3 with the three texts cut into their fields (a password that does not fit its 64 bytes is refused with
// Value, never cut); the new session's id, InvalidMessage when the reply's result is not 1.
nng_channel::Result<KytGuid> session_start(KytNngChannel* channel, const std::string& target,
                                           const std::string& username, const std::string& password);
// Requests 4: any 4-byte reply is success.
nng_channel::Result<nng_channel::Unit> session_stop(KytNngChannel* channel, const KytGuid& sessionId);

} // namespace client
} // namespace client_control
