/*
 * Turns the exec companion's callbacks into posted window messages. Each handler asks the
 * execution for its context, takes that as the target window, and posts the id in wParam with the
 * payload in lParam; without a target it does nothing. The handlers share no state, so they need
 * no lock. An output record belongs to the receiver once its post succeeded.
 */
#include "app/exec_events.h"

#include "channel/exec/exec_channel_ex.h"
#include "platform/ui/window.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace kyt::win;

namespace {

HWND Target(KytExecSession* session)
{
    return static_cast<HWND>(KytExecSession_GetContext(session));
}

WPARAM IdOf(KytExecSession* session)
{
    return static_cast<WPARAM>(KytExecSession_GetId(session));
}

void OnCreated(void*, KytExecChannelEx*, KytExecSession* session, const char*)
{
    if (HWND target = Target(session))
        PostMessageW(target, KYT_EXEC_MSG_CREATED, IdOf(session), reinterpret_cast<LPARAM>(session));
}

void OnOutput(void*, KytExecChannelEx*, KytExecSession* session, const uint8_t* data, uint32_t size, uint8_t last)
{
    HWND target = Target(session);
    if (!target)
        return;
    // The bytes are copied because the message is handled after this callback returned. With size
    // 0 the record carries no bytes but is still posted, so that the last flag gets through.
    auto* record = new (std::nothrow) KytExecOutputRecord;
    if (!record)
        return;
    record->size = size;
    record->last = last;
    if (size) {
        record->data = static_cast<uint8_t*>(std::malloc(size));
        if (!record->data || !data) {
            KytExecOutputRecord_Free(record);
            return;
        }
        std::memcpy(record->data, data, size);
    }
    if (!PostMessageW(target, KYT_EXEC_MSG_OUTPUT, IdOf(session), reinterpret_cast<LPARAM>(record)))
        KytExecOutputRecord_Free(record);
}

void Post(KytExecSession* session, UINT message, uint32_t status)
{
    // The signed cast extends the sign into a 64-bit lParam: status 0x80000001 arrives as a
    // negative number.
    if (HWND target = Target(session))
        PostMessageW(target, message, IdOf(session), static_cast<LPARAM>(static_cast<int32_t>(status)));
}

void OnResult(void*, KytExecChannelEx*, KytExecSession* session, uint32_t status)
{
    Post(session, KYT_EXEC_MSG_RESULT, status);
}

void OnAborted(void*, KytExecChannelEx*, KytExecSession* session, uint32_t status)
{
    Post(session, KYT_EXEC_MSG_ABORTED, status);
}

void OnCancelled(void*, KytExecChannelEx*, KytExecSession* session, uint32_t status)
{
    Post(session, KYT_EXEC_MSG_CANCELLED, status);
}

} // namespace
void KytExecEvents_RouteToContextWindows(KytExecChannelEx* companion)
{
    if (!companion)
        return;
    // The typed pointers let the compiler check each handler's signature, which the cast to void*
    // would hide. A handler registered as OnSessionExit is left in place.
    KytExecSessionCreatedFn created = OnCreated;
    KytExecSessionOutputFn output = OnOutput;
    KytExecSessionStatusFn result = OnResult, aborted = OnAborted, cancelled = OnCancelled;
    KytExecChannelEx_RegisterCallback(companion, "OnSessionCreated", reinterpret_cast<void*>(created), nullptr);
    KytExecChannelEx_RegisterCallback(companion, "OnSessionOutput", reinterpret_cast<void*>(output), nullptr);
    KytExecChannelEx_RegisterCallback(companion, "OnSessionResult", reinterpret_cast<void*>(result), nullptr);
    KytExecChannelEx_RegisterCallback(companion, "OnSessionAborted", reinterpret_cast<void*>(aborted), nullptr);
    KytExecChannelEx_RegisterCallback(companion, "OnSessionCancelled", reinterpret_cast<void*>(cancelled), nullptr);
}
