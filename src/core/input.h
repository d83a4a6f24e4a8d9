// Session input: the 14-byte input event record, the input action codes, the viewer's queue of events waiting to
// be sent with the pacing of its INPUT messages, the INPUT message writer and reader, and whether input is allowed,
// enabled and not suspended. One KytInput per session end; side 1 is the sharer, 0 the viewer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mouse.h"
#include "utils/callback.h"
#include "utils/event.h"
#include "utils/stream.h"

// Event types, the same on the wire.
enum KytInputEventType : uint8_t {
    KYT_INPUT_EVENT_MOUSE = 1,    // flags: button state; payload x, y
    KYT_INPUT_EVENT_SCROLL = 2,   // flags 0; payload horizontal and vertical wheel deltas
    KYT_INPUT_EVENT_KEYBOARD = 3, // flags: KYT_INPUT_KEY_DOWN; payload key code
    KYT_INPUT_EVENT_UNICODE = 4,  // flags bits 6-7: text bytes - 1; payload one UTF-8 character
    KYT_INPUT_EVENT_TOGGLE = 5,   // flags 0; payload lock-key state
    KYT_INPUT_EVENT_ACTION = 6,   // flags 0; payload KytInputAction
};

// Mouse button state (flags of a mouse event).
constexpr uint8_t KYT_INPUT_BUTTON_LEFT = 0x01;
constexpr uint8_t KYT_INPUT_BUTTON_RIGHT = 0x02;
constexpr uint8_t KYT_INPUT_BUTTON_MIDDLE = 0x04;
constexpr uint8_t KYT_INPUT_BUTTON_X1 = 0x10;
constexpr uint8_t KYT_INPUT_BUTTON_X2 = 0x20;
// Keyboard events: the flag of a press, and the key code's extended-key bit above the virtual-key code (bits 0-7).
constexpr uint8_t KYT_INPUT_KEY_DOWN = 0x01;
constexpr uint16_t KYT_INPUT_KEY_EXTENDED = 0x0100;
// Lock-key state of a toggle event.
constexpr uint16_t KYT_INPUT_TOGGLE_SCROLL_LOCK = 0x01;
constexpr uint16_t KYT_INPUT_TOGGLE_NUM_LOCK = 0x02;
constexpr uint16_t KYT_INPUT_TOGGLE_CAPS_LOCK = 0x04;
constexpr uint16_t KYT_INPUT_TOGGLE_KANA = 0x08;

// One input event as the viewer queues it: the 6 bytes of the long header {14, 0, KYT_INPUT_MSG}, then the event.
#pragma pack(push, 1)
struct KytInputEvent {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t type; // KytInputEventType
    uint8_t flags;
    union {
        uint8_t data[6];
        struct {
            uint16_t reserved;
            uint16_t x;
            uint16_t y;
        } mouse;
        struct {
            uint16_t reserved;
            int16_t horizontal;
            int16_t vertical;
        } scroll;
        struct {
            uint16_t code;
        } keyboard;
        struct {
            uint8_t bytes[4];
        } unicode;
        struct {
            uint16_t state;
        } toggle;
        struct {
            uint16_t code; // KytInputAction
        } action;
    };
};
#pragma pack(pop)
static_assert(sizeof(KytInputEvent) == 14, "the input event record is 14 bytes");

// Input action codes, as the sharer offers them.
enum KytInputAction : uint16_t {
    KYT_INPUT_ACTION_SECURE_ATTENTION = 1, // offered only by a sharer in unattended mode
    KYT_INPUT_ACTION_CTRL_X = 16,
    KYT_INPUT_ACTION_CTRL_C = 17,
    KYT_INPUT_ACTION_CTRL_V = 18,
    KYT_INPUT_ACTION_CTRL_ALT_V = 20,
    KYT_INPUT_ACTION_CTRL_A = 21,
    KYT_INPUT_ACTION_CTRL_Z = 22,
    KYT_INPUT_ACTION_CTRL_Y = 23,
};

// The input actions a sharer offers; an entry whose flags have bit 0 set is disabled.
constexpr uint8_t KYT_INPUT_ACTION_DISABLED = 0x01;
constexpr int KYT_INPUT_ACTION_MAX = 255;

struct KytInputActionEntry {
    uint16_t code;
    uint8_t flags;
    uint8_t reserved;
};

struct KytInputActionList {
    uint8_t count;
    KytInputActionEntry entries[KYT_INPUT_ACTION_MAX];
};

// Pacing of INPUT messages: at most 16 events in one; after a message that emptied the queue the next one waits
// until more than the input interval has passed, unless more than 16 events are queued by then.
constexpr uint16_t KYT_INPUT_MSG_MAX_EVENTS = 16;
constexpr uint32_t KYT_INPUT_INTERVAL = 10; // ms

// The INPUT message (type 67): {16-bit count, then per event its type, flags and payload}.
struct KytInputMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint16_t count; // at most KYT_INPUT_MSG_MAX_EVENTS
    KytInputEvent events[KYT_INPUT_MSG_MAX_EVENTS];
};

struct KytInput;

// "Write" receives every framed message the input object sends: message length bytes from the first header byte.
using KytInputWriteFn = int (*)(void* context, KytInput* input, const uint8_t* message, uint32_t length);
// The mouse callbacks of the viewer ("OnMousePosition", "OnMouseCursor", "OnMouseState") and of the sharer
// ("OnMouseMode"). The cursor's blocks are freed after the callback: it copies what it keeps.
using KytInputMousePositionFn = void (*)(void* context, KytInput* input, uint8_t flags, uint16_t x, uint16_t y);
using KytInputMouseCursorFn = void (*)(void* context, KytInput* input, const KytMouseCursorDef* cursor);
using KytInputMouseStateFn = void (*)(void* context, KytInput* input, uint8_t state);
using KytInputMouseModeFn = void (*)(void* context, KytInput* input, uint8_t mode);
// Hands one received event to the system host for injection.
using KytInputInjectFn = void (*)(void* context, KytInput* input, const KytInputEvent* event);

// Side 1 sharer, 0 viewer. An empty queue of 32 slots, enabled, not allowed; null when a resource cannot be made.
KytInput* KytInput_New(uint8_t side);
void KytInput_Free(KytInput* input); // null ignored
// Names: "OnMousePosition", "OnMouseCursor", "OnMouseState", "OnMouseMode" (the KytInputMouse*Fn types), "Write".
bool KytInput_RegisterCallback(KytInput* input, const char* name, KytCallbackFunction function, void* context);

// Queue. Dispatch appends the event (the bytes its type uses; an unknown type is logged and kept whole), doubling
// the ring when it is full; 1, or -1 when the ring cannot grow (the queued events stay).
int KytInput_DispatchMessage(KytInput* input, const KytInputEvent* event);
int KytInput_GetMessage(KytInput* input, KytInputEvent* event); // the oldest; 1, or -1 when empty
// The n oldest events, only when at least n are queued; 1, or -1 with nothing taken.
int KytInput_GetMessages(KytInput* input, KytInputEvent* events, size_t n);
bool KytInput_PeekMessage(KytInput* input, KytInputEvent* event, bool remove); // false when empty
int KytInput_ClearMessages(KytInput* input);                                   // 0
size_t KytInput_GetQueueSize(KytInput* input);
kyt_event KytInput_GetQueueEvent(KytInput* input); // signalled while events are queued; owned by the input

// Sending. An instant of 0 stands for the current tick (KytTime_Get). GetSendTimeout gives the milliseconds until
// the next INPUT message is due: -1 while the queue is empty, 0 when due. SendMessages frames every due message from
// the queue and hands it to "Write": the number of messages sent, or -1 when "Write" is missing or fails (the
// events of the failed message are dropped).
int32_t KytInput_GetSendTimeout(KytInput* input, uint64_t instant);
int KytInput_SendMessages(KytInput* input, uint64_t instant);

// The INPUT body: count, then each event's type, flags and payload (an unknown type as type and flags only); 1, or
// -1 when the count is above the record's room or the stream cannot grow.
int KytInput_WriteInputMsg(KytStream* s, const KytInputMsg* msg);
// Reads an INPUT body and, while input is enabled, hands each event of a known type to inject; 1 also when input is
// disabled (the message is skipped whole). A count of events that the body does not hold, or an event that ends
// early, fails the message with -1 before anything is handed on.
int KytInput_RecvInputMsg(KytInput* input, KytStream* s, KytInputInjectFn inject, void* context);

void KytInput_SetAllowed(KytInput* input, bool allowed);
bool KytInput_IsAllowed(KytInput* input);
void KytInput_SetEnabled(KytInput* input, bool enabled);
void KytInput_SetSuspended(KytInput* input, bool suspended);
bool KytInput_IsEnabled(KytInput* input); // allowed and enabled and not suspended

int KytInput_SetActionList(KytInput* input, const KytInputActionList* list); // copies it; -1 for a null list
bool KytInput_IsActionEnabled(KytInput* input, uint16_t code);
int KytInputActionList_Add(KytInputActionList* list, uint16_t code, uint8_t flags); // 0 when full, -1 null list

// View-only mode of the viewer: while not suspended, inverts enabled and sends the mouse mode that follows it
// (KYT_MOUSE_MODE_VIEW_ONLY when input was just disabled, KYT_MOUSE_MODE_NORMAL when enabled again); 1, 0 on the
// sharer, -1 when the mode cannot be sent.
int KytInput_ToggleViewOnlyMode(KytInput* input);

// MOUSE messages (type 68), each sent only by the end whose side matches; the other end's call gives 0 and sends
// nothing, a null input -1. Mode and state are stored and sent (1, or -1 when the message cannot be sent); the
// position and the cursor give the result of "Write".
int KytInput_SetMouseMode(KytInput* input, uint8_t mode);                               // viewer
int KytInput_SetMouseState(KytInput* input, uint8_t state);                             // sharer
int KytInput_SendMousePosition(KytInput* input, uint8_t flags, uint16_t x, uint16_t y); // sharer
int KytInput_SendMouseCursor(KytInput* input, const KytMouseCursorDef* cursor);         // sharer
// Handles one MOUSE body: the viewer reports position, cursor and state; the sharer takes the mode, which disables
// input for KYT_MOUSE_MODE_VIEW_ONLY and enables it for any other. A body that does not read is ignored; 1.
int KytInput_RecvMouseMsg(KytInput* input, KytStream* s);
