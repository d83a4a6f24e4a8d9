/*
 * Carries input events and mouse state between the two sides of a session. Outgoing events enter a
 * growing ring through KytInput_DispatchMessage, and KytInput_SendMessages packs them into paced
 * INPUT messages for the "Write" callback; KytInput_RecvInputMsg checks an incoming message as a
 * whole before it hands the events to an injector. MOUSE messages go out at once, past the ring:
 * the sharer sends position, cursor and state, the other side sends the mode. The mutex covers
 * ring, pacing and action list, while the switches and the mouse values are atomics. "Write" must
 * be registered before anything can be sent.
 */
#include "core/input.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/proto.h"
#include "utils/log.h"
#include "utils/timer.h"

namespace {

constexpr const char* TAG = "KytInput";

// Must stay above zero: the ring grows by doubling, and its positions are taken modulo the size.
constexpr size_t INITIAL_CAPACITY = 32;

// Room for the longest INPUT message: the reserved header and 16 events of at most 6 bytes behind the count.
constexpr size_t MSG_BUFFER_SIZE = KYT_PROTO_LONG_HEADER_SIZE + 2 + KYT_INPUT_MSG_MAX_EVENTS * 6;

// Positions in CALLBACKS and in KytInput::callbacks. The two lists must keep the same order, or an
// event reaches the wrong function.
enum CallbackIndex : size_t { ON_MOUSE_POSITION, ON_MOUSE_CURSOR, ON_MOUSE_STATE, ON_MOUSE_MODE, WRITE };

const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytInputMousePositionFn>("OnMousePosition"),
    KytCallback_Declare<KytInputMouseCursorFn>("OnMouseCursor"),
    KytCallback_Declare<KytInputMouseStateFn>("OnMouseState"),
    KytCallback_Declare<KytInputMouseModeFn>("OnMouseMode"),
    KytCallback_Declare<KytInputWriteFn>("Write"),
    {nullptr, nullptr, nullptr},
};
// Includes the closing null record, so the copy in each object has room for it too.
constexpr size_t CALLBACK_COUNT = sizeof(CALLBACKS) / sizeof(CALLBACKS[0]);

// Stack buffers of the MOUSE messages; a larger cursor grows its stream onto the heap.
constexpr size_t MOUSE_POSITION_BUFFER_SIZE = 64;
constexpr size_t MOUSE_CURSOR_BUFFER_SIZE = 1024;
constexpr size_t MOUSE_VALUE_BUFFER_SIZE = 256;

// The side that sends position, cursor and state; any other value is treated as the viewing side.
constexpr uint8_t SIDE_SHARER = 1;

} // namespace

// One end of the input channel. The atomics are read and written without the lock, so two of them
// read together need not belong to the same moment.
struct KytInput {
    uint8_t side = 0;
    KytCallback callbacks[CALLBACK_COUNT]{};
    // Starts false, so a new object takes no input until KytInput_SetAllowed permits it.
    std::atomic<bool> allowed{false};
    std::atomic<bool> enabled{true};
    std::atomic<bool> suspended{false};
    std::atomic<uint8_t> mouseMode{0};
    std::atomic<uint8_t> mouseState{0};

    std::recursive_mutex lock;
    std::vector<KytInputEvent> slots; // the ring; its size is the capacity
    // The oldest event sits at head and the next one is written at tail. The two are equal both
    // when the ring is empty and when it is full, so count tells the cases apart.
    size_t head = 0;
    size_t tail = 0;
    size_t count = 0;
    // Follows the queue: set when an event is added, reset when the last one is taken. Owned by
    // the object.
    kyt_event queueEvent = nullptr;

    // Pacing: set by a message that emptied the queue, with the instant it was sent.
    bool waiting = false;
    // Has meaning only while `waiting` is true.
    uint64_t emptiedAt = 0;

    KytInputActionList actions{};
};

namespace {

// The payload bytes of an event type on the wire; -1 for a type without a payload.
int PayloadSize(uint8_t type, uint8_t flags)
{
    // Reading and writing both take their sizes from this switch, so a new event type must be
    // added here as well as in both of those.
    switch (type) {
    case KYT_INPUT_EVENT_MOUSE:
    case KYT_INPUT_EVENT_SCROLL:
        return 4;
    case KYT_INPUT_EVENT_KEYBOARD:
    case KYT_INPUT_EVENT_TOGGLE:
    case KYT_INPUT_EVENT_ACTION:
        return 2;
    case KYT_INPUT_EVENT_UNICODE:
        // The top two bits of the flags hold the length less one: flags of 0x80 give 2 + 1 = 3
        // bytes. The result runs from 1 to 4.
        return ((flags >> 6) & 3) + 1;
    default:
        return -1;
    }
}

} // namespace

// The record bytes an event of this type uses.
static size_t KytInput_ValidateInputMsgSize(const KytInputEvent* event)
{
    // The result is used as a memcpy length into a ring slot, so no case may exceed
    // sizeof(KytInputEvent).
    switch (event->type) {
    case KYT_INPUT_EVENT_MOUSE:
    case KYT_INPUT_EVENT_SCROLL:
        return 14;
    case KYT_INPUT_EVENT_UNICODE:
        return 12;
    case KYT_INPUT_EVENT_KEYBOARD:
    case KYT_INPUT_EVENT_TOGGLE:
    case KYT_INPUT_EVENT_ACTION:
        return 10;
    default:
        KYT_LOG_W(TAG, "Unknown input msg type : typeId -> %d", event->type);
        // An unknown type is only logged. The whole record is then copied, since it is not known
        // which part counts.
        return sizeof(KytInputEvent);
    }
}

namespace {

// Takes the oldest slot; the caller holds the lock and has checked that the queue is not empty.
void TakeLocked(KytInput* input, KytInputEvent* event)
{
    // With a null `event` the slot is dropped, which is how the queue is cleared.
    KytInputEvent& slot = input->slots[input->head];
    if (event)
        *event = slot;
    // Wiped so that typed keys do not linger in the ring after they were taken.
    slot = KytInputEvent{};
    input->head = (input->head + 1) % input->slots.size();
    // Reset under the same lock that covers the set in KytInput_DispatchMessage, so the signal
    // cannot end up opposed to the count.
    if (--input->count == 0)
        kyt_event_reset(input->queueEvent);
}

bool IsSendDueLocked(const KytInput* input, uint64_t instant)
{
    if (input->count == 0)
        return false;
    // During the pause a backlog still goes out early, but only beyond one full message: with a
    // limit of 16, 16 queued events wait and 17 do not.
    if (!input->waiting || input->count > KYT_INPUT_MSG_MAX_EVENTS)
        return true;
    // The first test keeps the unsigned subtraction from wrapping when the given instant lies
    // before the emptying one. Exactly one interval is not enough; it must be exceeded.
    return instant > input->emptiedAt && instant - input->emptiedAt > KYT_INPUT_INTERVAL;
}

uint64_t Now(uint64_t instant)
{
    // Zero stands for the current time, so zero cannot be passed as a real instant.
    return instant ? instant : KytTime_Get();
}

// Frames the message in a stream over a stack buffer of the given size and hands it to "Write": the write's
// result, or -1 when framing fails or "Write" is not registered.
template <size_t Size> int SendFramed(KytInput* input, uint8_t type, KytProtoBodyWriter writer, const void* msg)
{
    // Lives on this stack frame, so the "Write" function must be done with the bytes when it
    // returns.
    uint8_t buffer[Size];
    KytStream s{};
    KytStream_Init(&s, buffer, sizeof(buffer), false);
    KytProtoHeader header{};
    int result = KytProto_WriteMsg(&s, &header, type, 0, writer, msg);
    // A framing error leaves here with nothing written, so a half-built message does not reach
    // "Write".
    if (result >= 0) {
        const uint8_t* message = header.message;
        result = KytCallback_Call<KytInputWriteFn>(input->callbacks[WRITE], -1, input, message, header.messageLength);
    }
    KytStream_Uninit(&s); // frees the storage when a large message grew it
    return result;
}

int WriteInputBody(KytStream* s, const void* msg)
{
    // Adapter from the untyped body writer signature to the INPUT writer.
    return KytInput_WriteInputMsg(s, static_cast<const KytInputMsg*>(msg));
}

int WriteMouseBody(KytStream* s, const void* msg)
{
    // The writer marks a large cursor in the record, which is the sender's own copy.
    return KytProto_WriteMouseMsg(s, static_cast<KytProtoMouseMsg*>(const_cast<void*>(msg)));
}

int SendMouse(KytInput* input, KytProtoMouseMsg* msg)
{
    // Filled in here, so callers set only the subtype and the fields that belong to it.
    msg->msgType = KYT_MOUSE_MSG;
    switch (msg->subtype) {
    case KYT_MOUSE_MSG_POSITION:
        return SendFramed<MOUSE_POSITION_BUFFER_SIZE>(input, KYT_MOUSE_MSG, WriteMouseBody, msg);
    case KYT_MOUSE_MSG_CURSOR:
        return SendFramed<MOUSE_CURSOR_BUFFER_SIZE>(input, KYT_MOUSE_MSG, WriteMouseBody, msg);
    default:
        return SendFramed<MOUSE_VALUE_BUFFER_SIZE>(input, KYT_MOUSE_MSG, WriteMouseBody, msg);
    }
}

// Reads one event of an INPUT body into the record; false when the body ends inside it.
bool ReadEvent(KytStream* s, KytInputEvent* event)
{
    *event = KytInputEvent{};
    // Size and message type are not on the wire for each event, so they are set here for the
    // injector.
    event->msgSize = sizeof(KytInputEvent);
    event->msgType = KYT_INPUT_MSG;
    if (!KytStream_CheckSafeRead(s, 2))
        return false;
    event->type = KytStream_Read_UINT8(s);
    event->flags = KytStream_Read_UINT8(s);
    const int payload = PayloadSize(event->type, event->flags);
    // An unknown type is taken as its two leading bytes and accepted. KytInput_RecvInputMsg later
    // leaves it out of the injection.
    if (payload < 0)
        return true;
    if (!KytStream_CheckSafeRead(s, static_cast<size_t>(payload)))
        return false;
    switch (event->type) {
    case KYT_INPUT_EVENT_MOUSE:
        event->mouse.x = KytStream_Read_UINT16(s);
        event->mouse.y = KytStream_Read_UINT16(s);
        break;
    case KYT_INPUT_EVENT_SCROLL:
        event->scroll.horizontal = KytStream_Read_INT16(s);
        event->scroll.vertical = KytStream_Read_INT16(s);
        break;
    case KYT_INPUT_EVENT_UNICODE:
        KytStream_Read(s, event->unicode.bytes, static_cast<size_t>(payload));
        break;
    case KYT_INPUT_EVENT_KEYBOARD:
        event->keyboard.code = KytStream_Read_UINT16(s);
        break;
    case KYT_INPUT_EVENT_TOGGLE:
        event->toggle.state = KytStream_Read_UINT16(s);
        break;
    // Only the action type can arrive here, since types without a payload have already returned.
    default:
        event->action.code = KytStream_Read_UINT16(s);
        break;
    }
    return true;
}

} // namespace

KytInput* KytInput_New(uint8_t side)
{
    auto* input = new (std::nothrow) KytInput;
    if (!input)
        return nullptr;
    try {
        // The ring has its full first size from the start, so the index arithmetic does not meet
        // an empty vector.
        input->slots.resize(INITIAL_CAPACITY);
    } catch (const std::bad_alloc&) {
        delete input;
        return nullptr;
    }
    input->queueEvent = kyt_event_create(true, false);
    if (!input->queueEvent) {
        delete input;
        return nullptr;
    }
    input->side = side;
    KytCallback_Init(input->callbacks, CALLBACKS);
    return input;
}

void KytInput_Free(KytInput* input)
{
    if (!input)
        return;
    // A handle obtained through KytInput_GetQueueEvent is invalid from here on, so waiting on it
    // must have ended before.
    kyt_event_close(input->queueEvent);
    delete input;
}

bool KytInput_RegisterCallback(KytInput* input, const char* name, KytCallbackFunction function, void* context)
{
    // Takes no lock, and sending and receiving read the table without one, so callbacks should be
    // in place before other threads use the object.
    return input && KytCallback_Register(input->callbacks, name, function, context);
}

int KytInput_DispatchMessage(KytInput* input, const KytInputEvent* event)
{
    if (!input || !event)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    const size_t capacity = input->slots.size();
    if (input->count == capacity) {
        // Double the ring and move the slots before the tail behind the old end, so the events run on from the head.
        try {
            input->slots.resize(capacity * 2);
        } catch (const std::bad_alloc&) {
            // The failed resize leaves the ring as it was; the new event is not queued, and the
            // caller learns this from the result.
            return -1;
        }
        // Example with a full ring of 32 and head and tail at 5: slots 0 to 4 move to 32 to 36 and
        // tail becomes 37, so the order runs 5 to 31 and on through 36. With both at 0 nothing
        // moves and tail becomes 32.
        for (size_t i = 0; i < input->tail; ++i) {
            input->slots[capacity + i] = input->slots[i];
            input->slots[i] = KytInputEvent{};
        }
        input->tail += capacity;
    }
    const size_t size = KytInput_ValidateInputMsgSize(event);
    KytInputEvent& slot = input->slots[input->tail];
    slot = KytInputEvent{};
    // Copies only the part that the type uses; the rest of the slot stays zero from the line
    // above.
    std::memcpy(&slot, event, size);
    input->tail = (input->tail + 1) % input->slots.size();
    ++input->count;
    kyt_event_set(input->queueEvent);
    return 1;
}

int KytInput_GetMessage(KytInput* input, KytInputEvent* event)
{
    if (!input || !event)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    if (input->count == 0)
        return -1;
    // Takes an event past the pacing: emptying the queue this way neither starts nor ends the
    // pause of KytInput_SendMessages.
    TakeLocked(input, event);
    return 1;
}

int KytInput_GetMessages(KytInput* input, KytInputEvent* events, size_t n)
{
    if (!input || !events)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    // All or nothing: with fewer than n events queued none is taken. Asking for 0 succeeds.
    if (input->count < n)
        return -1;
    for (size_t i = 0; i < n; ++i)
        TakeLocked(input, &events[i]);
    return 1;
}

bool KytInput_PeekMessage(KytInput* input, KytInputEvent* event, bool remove)
{
    if (!input || !event)
        return false;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    if (input->count == 0)
        return false;
    if (remove)
        TakeLocked(input, event);
    else
        *event = input->slots[input->head];
    return true;
}

int KytInput_ClearMessages(KytInput* input)
{
    if (!input)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    while (input->count > 0)
        TakeLocked(input, nullptr);
    // Done even when the queue was already empty, so the event is unset after every clear.
    kyt_event_reset(input->queueEvent);
    return 0;
}

size_t KytInput_GetQueueSize(KytInput* input)
{
    if (!input)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    // A snapshot: other threads may change the count as soon as the lock is released.
    return input->count;
}

kyt_event KytInput_GetQueueEvent(KytInput* input)
{
    // The object keeps ownership, so the caller may wait on the handle but must not close it.
    return input ? input->queueEvent : nullptr;
}

int32_t KytInput_GetSendTimeout(KytInput* input, uint64_t instant)
{
    if (!input)
        return -1;
    instant = Now(instant);
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    // An empty queue gives -1 as well, meaning there is no deadline; the queue event announces the
    // next work.
    if (input->count == 0)
        return -1;
    if (IsSendDueLocked(input, instant))
        return 0;
    // Due at the first instant more than the interval after the emptying message.
    const uint64_t left = input->emptiedAt + KYT_INPUT_INTERVAL + 1 - instant;
    // Not being due means that the instant is at most emptiedAt plus the interval, so `left` is at
    // least 1 and does not wrap. At exactly that limit it is 1. The cap makes it fit the signed
    // result.
    return static_cast<int32_t>(std::min<uint64_t>(left, INT32_MAX));
}

int KytInput_SendMessages(KytInput* input, uint64_t instant)
{
    if (!input)
        return -1;
    instant = Now(instant);
    // Tested before anything is taken, so without a writer the events stay in the queue.
    if (!input->callbacks[WRITE].function)
        return -1;
    int sent = 0;
    // With 40 events, a limit of 16 and no pause running, messages of 16, 16 and 8 go out and the
    // result is 3. The last one empties the queue and starts the pause, which ends the loop.
    for (;;) {
        KytInputMsg msg{};
        {
            // The lock covers only the taking. It is free again during the write, so other threads
            // can queue events while a slow write runs.
            std::lock_guard<std::recursive_mutex> guard(input->lock);
            if (!IsSendDueLocked(input, instant))
                break;
            msg.count = static_cast<uint16_t>(std::min<size_t>(input->count, KYT_INPUT_MSG_MAX_EVENTS));
            for (uint16_t i = 0; i < msg.count; ++i)
                TakeLocked(input, &msg.events[i]);
            // A message that leaves events behind clears the pause, so the remainder follows in
            // the next round.
            input->waiting = input->count == 0;
            if (input->waiting)
                input->emptiedAt = instant;
        }
        if (SendFramed<MSG_BUFFER_SIZE>(input, KYT_INPUT_MSG, WriteInputBody, &msg) < 0) {
            KYT_LOG_W(TAG, "INPUT message of %u events not sent", static_cast<unsigned>(msg.count));
            // The events of this message have left the queue and are not put back. Earlier
            // messages of the same call may already be out, although the result is -1.
            return -1;
        }
        ++sent;
    }
    return sent;
}

int KytInput_WriteInputMsg(KytStream* s, const KytInputMsg* msg)
{
    if (!s || !msg || msg->count > KYT_INPUT_MSG_MAX_EVENTS || !KytStream_CheckSafeWrite(s, 2))
        return -1;
    KytStream_Write_UINT16(s, msg->count);
    for (uint16_t i = 0; i < msg->count; ++i) {
        const KytInputEvent& event = msg->events[i];
        const int payload = PayloadSize(event.type, event.flags);
        // An unknown type has a payload of -1, which is raised to 0 so that the cast does not turn
        // it into a huge size; it is written as type and flags alone.
        if (!KytStream_CheckSafeWrite(s, 2 + static_cast<size_t>(std::max(payload, 0))))
            return -1;
        KytStream_Write_UINT8(s, event.type);
        KytStream_Write_UINT8(s, event.flags);
        switch (event.type) {
        case KYT_INPUT_EVENT_MOUSE:
            KytStream_Write_UINT16(s, event.mouse.x);
            KytStream_Write_UINT16(s, event.mouse.y);
            break;
        case KYT_INPUT_EVENT_SCROLL:
            KytStream_Write_INT16(s, event.scroll.horizontal);
            KytStream_Write_INT16(s, event.scroll.vertical);
            break;
        case KYT_INPUT_EVENT_UNICODE:
            KytStream_Write(s, event.unicode.bytes, static_cast<size_t>(payload));
            break;
        case KYT_INPUT_EVENT_KEYBOARD:
            KytStream_Write_UINT16(s, event.keyboard.code);
            break;
        case KYT_INPUT_EVENT_TOGGLE:
            KytStream_Write_UINT16(s, event.toggle.state);
            break;
        case KYT_INPUT_EVENT_ACTION:
            KytStream_Write_UINT16(s, event.action.code);
            break;
        default:
            break;
        }
    }
    return 1;
}

int KytInput_RecvInputMsg(KytInput* input, KytStream* s, KytInputInjectFn inject, void* context)
{
    if (!input || !s)
        return -1;
    // Input that is switched off is no error: the message counts as handled, and its body stays
    // unread.
    if (!KytInput_IsEnabled(input))
        return 1;
    if (!KytStream_CheckSafeRead(s, 2))
        return -1;
    const size_t start = KytStream_GetPosition(s);
    const uint16_t count = KytStream_Read_UINT16(s);

    // A first pass over a copy of the stream checks that the body holds every event the count announces, so a
    // short or lying message injects nothing.
    KytStream scan = *s;
    KytInputEvent event{};
    for (uint16_t i = 0; i < count; ++i) {
        if (!ReadEvent(&scan, &event)) {
            // Puts the stream back to the count, so a refused message leaves the position as it
            // was found.
            KytStream_SetPosition(s, start);
            return -1;
        }
    }
    for (uint16_t i = 0; i < count; ++i) {
        // The result can be ignored, because the first pass has read the same bytes successfully.
        ReadEvent(s, &event);
        // The switches are read again for each event, so input turned off during a message stops
        // the rest of it, while the stream is still read to the end.
        if (PayloadSize(event.type, event.flags) >= 0 && inject && KytInput_IsEnabled(input))
            inject(context, input, &event);
    }
    return 1;
}

void KytInput_SetAllowed(KytInput* input, bool allowed)
{
    if (input)
        input->allowed = allowed;
}

bool KytInput_IsAllowed(KytInput* input)
{
    return input && input->allowed;
}

void KytInput_SetEnabled(KytInput* input, bool enabled)
{
    if (input)
        input->enabled = enabled;
}

void KytInput_SetSuspended(KytInput* input, bool suspended)
{
    // Kept apart from `enabled`, so ending a suspension brings back whatever choice was in force
    // before it.
    if (input)
        input->suspended = suspended;
}

bool KytInput_IsEnabled(KytInput* input)
{
    return input && input->allowed && input->enabled && !input->suspended;
}

int KytInput_SetActionList(KytInput* input, const KytInputActionList* list)
{
    if (!input || !list)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    // Replaces the whole list with a copy, so later changes to the caller's list have no effect
    // here.
    input->actions = *list;
    return 1;
}

bool KytInput_IsActionEnabled(KytInput* input, uint16_t code)
{
    if (!input)
        return false;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    for (int i = 0; i < input->actions.count; ++i) {
        const KytInputActionEntry& entry = input->actions.entries[i];
        // One enabled entry is enough, even if the same code is also listed as disabled. A code
        // that is not listed counts as disabled.
        if (entry.code == code && !(entry.flags & KYT_INPUT_ACTION_DISABLED))
            return true;
    }
    return false;
}

int KytInputActionList_Add(KytInputActionList* list, uint16_t code, uint8_t flags)
{
    if (!list)
        return -1;
    // A full list gives 0, distinct from the -1 for a null list. Codes already present are not
    // looked for, so duplicates take up room.
    if (list->count >= KYT_INPUT_ACTION_MAX)
        return 0;
    list->entries[list->count++] = KytInputActionEntry{code, flags, 0};
    return 1;
}

int KytInput_ToggleViewOnlyMode(KytInput* input)
{
    if (!input)
        return -1;
    if (input->side == SIDE_SHARER)
        return 0;
    // While suspended the toggle changes nothing and sends nothing, yet reports success.
    if (input->suspended)
        return 1;
    const bool enabled = !input->enabled;
    input->enabled = enabled;
    // The local switch has changed by now and stays changed when the message cannot be sent; the
    // result is then -1.
    return KytInput_SetMouseMode(input, enabled ? KYT_MOUSE_MODE_NORMAL : KYT_MOUSE_MODE_VIEW_ONLY) < 0 ? -1 : 1;
}

int KytInput_SetMouseMode(KytInput* input, uint8_t mode)
{
    if (!input)
        return -1;
    if (input->side == SIDE_SHARER)
        return 0;
    // Stored before sending, so the mode is kept even when the write fails.
    input->mouseMode = mode;
    KytProtoMouseMsg msg{};
    msg.subtype = KYT_MOUSE_MSG_MODE;
    msg.mode = mode;
    return SendMouse(input, &msg) < 0 ? -1 : 1;
}

int KytInput_SetMouseState(KytInput* input, uint8_t state)
{
    if (!input)
        return -1;
    // The reverse of KytInput_SetMouseMode: here only the sharer sends, and the other side gets 0
    // without storing the state.
    if (input->side != SIDE_SHARER)
        return 0;
    input->mouseState = state;
    KytProtoMouseMsg msg{};
    msg.subtype = KYT_MOUSE_MSG_STATE;
    msg.state = state;
    return SendMouse(input, &msg) < 0 ? -1 : 1;
}

int KytInput_SendMousePosition(KytInput* input, uint8_t flags, uint16_t x, uint16_t y)
{
    if (!input)
        return -1;
    if (input->side != SIDE_SHARER)
        return 0;
    KytProtoMouseMsg msg{};
    msg.subtype = KYT_MOUSE_MSG_POSITION;
    msg.flags = flags;
    msg.x = x;
    msg.y = y;
    // Passes on the result of the write as it is, unlike the mode and state setters, which reduce
    // it to 1 or -1.
    return SendMouse(input, &msg);
}

int KytInput_SendMouseCursor(KytInput* input, const KytMouseCursorDef* cursor)
{
    if (!input || !cursor)
        return -1;
    if (input->side != SIDE_SHARER)
        return 0;
    KytProtoMouseMsg msg{};
    msg.subtype = KYT_MOUSE_MSG_CURSOR;
    msg.cursor = *cursor; // shares the caller's blocks for the write
    return SendMouse(input, &msg);
}

int KytInput_RecvMouseMsg(KytInput* input, KytStream* s)
{
    if (!input || !s)
        return 1;
    KytProtoMouseMsg msg{};
    // A message that cannot be read is passed over with the same 1 as a handled one, so the result
    // tells the caller nothing about its content.
    if (KytProto_ReadMouseMsg(s, &msg) != 1)
        return 1;
    if (input->side == SIDE_SHARER) {
        if (msg.subtype == KYT_MOUSE_MSG_MODE) {
            input->mouseMode = msg.mode;
            // The counterpart of KytInput_ToggleViewOnlyMode on the other side: view-only turns
            // injection off, and every other mode turns it on.
            input->enabled = msg.mode != KYT_MOUSE_MODE_VIEW_ONLY;
            KYT_LOG_I(TAG, "MouseMode: %d enabled: %d allowed: %d", msg.mode, input->enabled ? 1 : 0,
                      input->allowed ? 1 : 0);
            // Called after the fields are updated, so the callback already sees the new mode and
            // switch.
            KytCallback_Notify<KytInputMouseModeFn>(input->callbacks[ON_MOUSE_MODE], input, msg.mode);
        }
    } else {
        switch (msg.subtype) {
        case KYT_MOUSE_MSG_POSITION:
            KytCallback_Notify<KytInputMousePositionFn>(input->callbacks[ON_MOUSE_POSITION], input, msg.flags, msg.x,
                                                        msg.y);
            break;
        case KYT_MOUSE_MSG_CURSOR:
            // The cursor is released at the end of this function, so the callback must copy
            // whatever it wants to keep.
            KytCallback_Notify<KytInputMouseCursorFn>(input->callbacks[ON_MOUSE_CURSOR], input, &msg.cursor);
            break;
        case KYT_MOUSE_MSG_STATE:
            input->mouseState = msg.state;
            KytCallback_Notify<KytInputMouseStateFn>(input->callbacks[ON_MOUSE_STATE], input, msg.state);
            break;
        default:
            break;
        }
    }
    KytProto_FreeMouseCursorDef(&msg.cursor); // a cursor read on either side
    return 1;
}
