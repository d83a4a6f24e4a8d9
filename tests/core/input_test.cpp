/*
 * Drives the input object from both ends of a session, with events going from side 0, the viewer,
 * to side 1, the sharer. Dispatched events enter a queue, sending packs them into paced INPUT
 * messages for the registered "Write" callback, and the receiver reads a message and injects its
 * events. Mouse mode travels the same way, while position, cursor and state travel back. No
 * network is involved: recorders keep the written bytes and the tests pass them to the other
 * object. Time is an argument of the sending calls, so pacing is tested without waiting.
 */
#include "core/input.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/proto.h"
#include "support/log_capture.h"
#include "support/wire.h"
#include "utils/log.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ToHex;

// The value initialisation zeroes the bytes that the event type leaves unused. Same() compares
// whole records, so stray values there would make equal events differ.
KytInputEvent Event(uint8_t type, uint8_t flags)
{
    KytInputEvent e{};
    e.msgSize = sizeof(KytInputEvent);
    e.msgType = KYT_INPUT_MSG;
    e.type = type;
    e.flags = flags;
    return e;
}

// The pressed buttons travel in the flags byte, so only the coordinates use the event's data.
KytInputEvent Mouse(uint8_t buttons, uint16_t x, uint16_t y)
{
    KytInputEvent e = Event(KYT_INPUT_EVENT_MOUSE, buttons);
    e.mouse.x = x;
    e.mouse.y = y;
    return e;
}

KytInputEvent Scroll(int16_t horizontal, int16_t vertical)
{
    KytInputEvent e = Event(KYT_INPUT_EVENT_SCROLL, 0);
    e.scroll.horizontal = horizontal;
    e.scroll.vertical = vertical;
    return e;
}

// A key release has no flag of its own: it is the same event with the down bit clear.
KytInputEvent Key(uint16_t code, bool down)
{
    KytInputEvent e = Event(KYT_INPUT_EVENT_KEYBOARD, down ? KYT_INPUT_KEY_DOWN : 0);
    e.keyboard.code = code;
    return e;
}

// The top two bits of the flags hold the length minus one: one byte gives 0x00, two give 0x40 and
// four give 0xC0. The text must be one to four bytes long, as neither the two bits nor the
// four-byte field can hold more.
KytInputEvent Unicode(const std::string& utf8)
{
    KytInputEvent e = Event(KYT_INPUT_EVENT_UNICODE, static_cast<uint8_t>((utf8.size() - 1) << 6));
    std::memcpy(e.unicode.bytes, utf8.data(), utf8.size());
    return e;
}

KytInputEvent Toggle(uint16_t state)
{
    KytInputEvent e = Event(KYT_INPUT_EVENT_TOGGLE, 0);
    e.toggle.state = state;
    return e;
}

KytInputEvent Action(uint16_t code)
{
    KytInputEvent e = Event(KYT_INPUT_EVENT_ACTION, 0);
    e.action.code = code;
    return e;
}

// A numbered event for order checks: n stands in x and its complement in y, so 1 becomes 1 and
// 65534. A record put together from two events would not match any number.
KytInputEvent Numbered(uint16_t n)
{
    return Mouse(0, n, static_cast<uint16_t>(~n));
}

// Compares all 14 bytes, including those that the event type does not use.
bool Same(const KytInputEvent& a, const KytInputEvent& b)
{
    return std::memcmp(&a, &b, sizeof(KytInputEvent)) == 0;
}

// A session end's view of the input object: the messages handed to "Write" and the events injected.
struct Recorder {
    // Holds copies of the bytes, so the tests can examine a message after the callback has
    // returned.
    std::vector<std::vector<uint8_t>> written;
    std::vector<KytInputEvent> injected;
    // What Write reports back; a test sets -1 to play a failing connection.
    int writeResult = 1;
    // When set, this object's input is switched off from inside the inject callback, that is,
    // while its message is still being handed on.
    KytInput* disableAfterFirst = nullptr;

    static int Write(void* context, KytInput*, const uint8_t* message, uint32_t length)
    {
        // The context is the recorder given at registration. A static function is needed because
        // the callback is a plain function pointer.
        auto* self = static_cast<Recorder*>(context);
        self->written.emplace_back(message, message + length);
        return self->writeResult;
    }

    static void Inject(void* context, KytInput*, const KytInputEvent* event)
    {
        auto* self = static_cast<Recorder*>(context);
        self->injected.push_back(*event);
        if (self->disableAfterFirst)
            KytInput_SetEnabled(self->disableAfterFirst, false);
    }

    // The event counts of the INPUT messages written so far.
    std::vector<int> Counts() const
    {
        std::vector<int> counts;
        // The count follows the four header bytes with its low byte first, so bytes 4 and 5 of
        // "0600 4380 0100" give 1. A message too short to hold it counts as -1 and fails the
        // comparison.
        for (const auto& m : written)
            counts.push_back(m.size() >= 6 ? m[4] | (m[5] << 8) : -1);
        return counts;
    }
};

// Owns one end together with its recorder. The input object keeps a pointer to the recorder
// member, so an InputObject must stay where it was built; a copy would also free the same input
// twice.
struct InputObject {
    KytInput* input;
    Recorder recorder;
    // A new input object is not allowed to take input, so the constructor allows it; enabled and
    // not suspended already hold.
    explicit InputObject(uint8_t side) : input(KytInput_New(side))
    {
        KytInput_RegisterCallback(input, "Write", &Recorder::Write, &recorder);
        KytInput_SetAllowed(input, true);
    }
    ~InputObject() { KytInput_Free(input); }
    int Recv(const std::vector<uint8_t>& body)
    {
        // The stream needs a writable buffer, hence the copy. Its length is exactly that of the
        // body, so a read past the end is refused and not satisfied by spare bytes.
        std::vector<uint8_t> bytes(body);
        KytStream s{};
        s.buffer = s.pointer = bytes.empty() ? nullptr : bytes.data();
        s.length = s.capacity = bytes.size();
        return KytInput_RecvInputMsg(input, &s, &Recorder::Inject, &recorder);
    }
};

} // namespace

// Sizes and offsets are fixed because other code addresses the record by bytes: the type-specific
// data starts at offset 8, and KeepsTheBytesOfItsType counts from there.
TEST(KytInputEventTest, RecordLayout)
{
    EXPECT_EQ(sizeof(KytInputEvent), 14u);
    EXPECT_EQ(offsetof(KytInputEvent, type), 6u);
    EXPECT_EQ(offsetof(KytInputEvent, flags), 7u);
    KytInputEvent e{};
    // Offsets of the nested fields are measured on a real object, as the distance of each address
    // from its start.
    auto* base = reinterpret_cast<uint8_t*>(&e);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&e.mouse.x) - base, 10);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&e.mouse.y) - base, 12);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&e.scroll.vertical) - base, 12);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&e.keyboard.code) - base, 8);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(e.unicode.bytes) - base, 8);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&e.action.code) - base, 8);
}

TEST(KytInputQueueTest, OrderAndQueueEvent)
{
    InputObject o(0);
    // The event object is fetched once and then watched: it must be set while the queue holds
    // something and clear when it is empty.
    kyt_event ready = KytInput_GetQueueEvent(o.input);
    EXPECT_FALSE(kyt_event_is_set(ready));
    KytInputEvent out{};
    // Reading an empty queue returns at once with -1 and does not wait for an event.
    EXPECT_EQ(KytInput_GetMessage(o.input, &out), -1);
    EXPECT_FALSE(KytInput_PeekMessage(o.input, &out, false));

    // Assigning to `out` gives an object whose address can be passed, which a temporary would not.
    // It is overwritten on each round, so the queue has to store its own copy.
    for (uint16_t i = 0; i < 3; ++i)
        ASSERT_EQ(KytInput_DispatchMessage(o.input, &(out = Numbered(i))), 1);
    EXPECT_TRUE(kyt_event_is_set(ready));
    EXPECT_EQ(KytInput_GetQueueSize(o.input), 3u);

    // The last argument decides whether the event is taken: false leaves the size at 3, and the
    // second peek still finds event 0 and removes it.
    EXPECT_TRUE(KytInput_PeekMessage(o.input, &out, false));
    EXPECT_TRUE(Same(out, Numbered(0)));
    EXPECT_EQ(KytInput_GetQueueSize(o.input), 3u);
    EXPECT_TRUE(KytInput_PeekMessage(o.input, &out, true));
    EXPECT_TRUE(Same(out, Numbered(0)));
    EXPECT_EQ(KytInput_GetMessage(o.input, &out), 1);
    EXPECT_TRUE(Same(out, Numbered(1)));
    EXPECT_EQ(KytInput_GetMessage(o.input, &out), 1);
    EXPECT_TRUE(Same(out, Numbered(2)));
    // Taking the last event clears the queue event, so a waiting thread does not wake for nothing.
    EXPECT_FALSE(kyt_event_is_set(ready));

    KytInput_DispatchMessage(o.input, &(out = Numbered(7)));
    // Clearing must reset the queue event too, as taking the events one by one does.
    EXPECT_EQ(KytInput_ClearMessages(o.input), 0);
    EXPECT_EQ(KytInput_GetQueueSize(o.input), 0u);
    EXPECT_FALSE(kyt_event_is_set(ready));
}

TEST(KytInputQueueTest, GrowthKeepsOrderFromAnyHead)
{
    // Having consumed 0, 5 or 31 events puts the head on a different slot each time. When the
    // queue grows, the events must be moved in order from the head onwards, not from slot 0.
    for (uint16_t consumedFirst : {0, 5, 31}) {
        SCOPED_TRACE(consumedFirst);
        InputObject o(0);
        KytInputEvent e{};
        uint16_t next = 0;
        uint16_t expected = 0;
        // Move the head (and the tail) away from slot 0 first.
        for (uint16_t i = 0; i < consumedFirst; ++i) {
            // The numbers run on from the warm-up: with 5 events consumed first, the 33 that
            // follow carry 5 to 37.
            KytInput_DispatchMessage(o.input, &(e = Numbered(next++)));
            ASSERT_EQ(KytInput_GetMessage(o.input, &e), 1);
            ++expected;
        }
        for (int i = 0; i < 33; ++i)
            ASSERT_EQ(KytInput_DispatchMessage(o.input, &(e = Numbered(next++))), 1);
        ASSERT_EQ(KytInput_GetQueueSize(o.input), 33u);
        std::vector<KytInputEvent> all(33);
        // Takes the whole queue in one call, so a wrong order at the point where the storage wraps
        // would show in a single sweep.
        ASSERT_EQ(KytInput_GetMessages(o.input, all.data(), all.size()), 1);
        for (const auto& got : all)
            EXPECT_TRUE(Same(got, Numbered(expected++)));
        EXPECT_EQ(KytInput_GetQueueSize(o.input), 0u);
    }
}

TEST(KytInputQueueTest, GetMessagesTakesAllOrNothing)
{
    InputObject o(0);
    KytInputEvent e{};
    for (uint16_t i = 0; i < 4; ++i)
        KytInput_DispatchMessage(o.input, &(e = Numbered(i)));
    KytInputEvent out[5]{};
    // Five are asked for and four are queued: the call fails and leaves the four in place, so that
    // a caller never gets a partly filled array.
    EXPECT_EQ(KytInput_GetMessages(o.input, out, 5), -1);
    EXPECT_EQ(KytInput_GetQueueSize(o.input), 4u);
    EXPECT_EQ(KytInput_GetMessages(o.input, out, 4), 1);
    EXPECT_TRUE(Same(out[3], Numbered(3)));
    EXPECT_EQ(KytInput_GetMessages(o.input, nullptr, 1), -1);
}

TEST(KytInputQueueTest, KeepsTheBytesOfItsType)
{
    kyt_test::LogCapture log;
    InputObject o(0);
    KytInputEvent key = Key(0x41, true);
    // A keyboard event uses the 8 common bytes and a 2-byte code, so data + 2 is the first byte
    // that should not survive the queue.
    std::memset(key.data + 2, 0xAB, 4); // beyond the 10 bytes a keyboard event uses
    KytInputEvent unicode = Unicode("a");
    // A unicode event uses 8 bytes and its 4-byte text field, which leaves the last 2 bytes of the
    // record as the unused tail.
    std::memset(unicode.data + 4, 0xCD, 2); // beyond the 12 bytes of a unicode event
    KytInputEvent unknown = Event(9, 3);
    // The queue cannot know which bytes an unknown type uses, so all six must be kept.
    std::memset(unknown.data, 0xEF, 6);
    for (const KytInputEvent* e : {&key, &unicode, &unknown})
        ASSERT_EQ(KytInput_DispatchMessage(o.input, e), 1);

    KytInputEvent out{};
    KytInput_GetMessage(o.input, &out);
    // The expected record has zeros in its tail, so the 0xAB bytes must have been replaced on the
    // way through the queue.
    EXPECT_TRUE(Same(out, Key(0x41, true)));
    KytInput_GetMessage(o.input, &out);
    EXPECT_TRUE(Same(out, Unicode("a")));
    KytInput_GetMessage(o.input, &out);
    EXPECT_TRUE(Same(out, unknown));
    // The unknown type is queued all the same, with one warning and no refusal.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "Unknown input msg type : typeId -> 9"), 1);
}

// Body encodings of INPUT messages.
TEST(KytInputMsgTest, GoldenBodiesRoundTripsAndPrefixes)
{
    struct Case {
        const char* name;
        std::vector<KytInputEvent> events;
        const char* body;
    };
    // Numbers are written with the low byte first. The mouse body reads: count 1, type 01, flags
    // 11 for the left and X1 buttons, then x 0x0102 as 02 01 and y 0x0304 as 04 03. A vertical
    // scroll of -120 is 0xFF88 and appears as 88 FF. Unicode events have no fixed size: they carry
    // just as many bytes as their flags announce.
    const std::vector<Case> cases = {
        {"empty", {}, "0000"},
        {"mouse", {Mouse(KYT_INPUT_BUTTON_LEFT | KYT_INPUT_BUTTON_X1, 0x0102, 0x0304)}, "0100 0111 0201 0403"},
        {"scroll", {Scroll(-1, -120)}, "0100 0200 FFFF 88FF"},
        {"extended key down and up",
         {Key(0x0D | KYT_INPUT_KEY_EXTENDED, true), Key(0x0D | KYT_INPUT_KEY_EXTENDED, false)},
         "0200 0301 0D01 0300 0D01"},
        {"unicode of one, two and four bytes",
         {Unicode("a"), Unicode("\xC3\xA9"), Unicode("\xF0\x9F\x98\x80")},
         "0300 0400 61 0440 C3A9 04C0 F09F9880"},
        {"toggle and action",
         {Toggle(KYT_INPUT_TOGGLE_NUM_LOCK | KYT_INPUT_TOGGLE_CAPS_LOCK), Action(KYT_INPUT_ACTION_CTRL_C)},
         "0200 0500 0600 0600 1100"},
        {"unknown type", {Event(9, 7)}, "0100 0907"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KytInputMsg msg{};
        msg.count = static_cast<uint16_t>(c.events.size());
        for (size_t i = 0; i < c.events.size(); ++i)
            msg.events[i] = c.events[i];
        KytStream s{};
        // The bodies run to 15 bytes, beyond the 8 given here, so the writer depends on the stream
        // growing as it goes.
        KytStream_Init(&s, nullptr, 8, true);
        ASSERT_EQ(KytInput_WriteInputMsg(&s, &msg), 1);
        EXPECT_EQ(ToHex(s.buffer, KytStream_GetPosition(&s)), Canonical(c.body));
        KytStream_Uninit(&s);

        const std::vector<uint8_t> body = FromHex(c.body);
        InputObject o(1);
        ASSERT_EQ(o.Recv(body), 1);
        // An event of unknown type is read as type and flags without data. It is not injected, yet
        // the message as a whole still succeeds.
        std::vector<KytInputEvent> known;
        for (const auto& e : c.events)
            if (e.type >= KYT_INPUT_EVENT_MOUSE && e.type <= KYT_INPUT_EVENT_ACTION)
                known.push_back(e);
        ASSERT_EQ(o.recorder.injected.size(), known.size());
        for (size_t i = 0; i < known.size(); ++i)
            EXPECT_TRUE(Same(o.recorder.injected[i], known[i])) << i;

        // Cuts the body at every length short of the full one. Each cut must fail without a single
        // injection, so the reader has to read the whole message before it hands on the first
        // event.
        for (size_t n = 0; n < body.size(); ++n) {
            o.recorder.injected.clear();
            EXPECT_EQ(o.Recv(std::vector<uint8_t>(body.begin(), body.begin() + n)), -1) << n;
            EXPECT_TRUE(o.recorder.injected.empty()) << n;
        }
    }
}

TEST(KytInputMsgTest, WriterRefusesMoreEventsThanTheRecordHolds)
{
    KytInputMsg msg{};
    // One more than the array in the record holds. The writer must refuse by the count alone,
    // since reading that many events would run past the array.
    msg.count = KYT_INPUT_MSG_MAX_EVENTS + 1;
    KytStream s{};
    KytStream_Init(&s, nullptr, 8, true);
    EXPECT_EQ(KytInput_WriteInputMsg(&s, &msg), -1);
    KytStream_Uninit(&s);
}

TEST(KytInputMsgTest, ReaderRefusesCountsBeyondTheBodyAndHonoursEnabled)
{
    InputObject o(1);
    // Three events announced, two present: nothing is injected.
    EXPECT_EQ(o.Recv(FromHex("0300 0301 4100 0300 4100")), -1);
    EXPECT_TRUE(o.recorder.injected.empty());
    // Announces 65535 events and brings one, so the count must not be trusted for the size of what
    // follows.
    EXPECT_EQ(o.Recv(FromHex("FFFF 0907")), -1);
    EXPECT_TRUE(o.recorder.injected.empty());

    // Bytes after the announced events are left alone.
    EXPECT_EQ(o.Recv(FromHex("0100 0301 4100 FFFF")), 1);
    EXPECT_EQ(o.recorder.injected.size(), 1u);

    // Input disabled: the whole message is skipped, even one that would not read.
    o.recorder.injected.clear();
    KytInput_SetEnabled(o.input, false);
    // Skipping counts as success, so the session goes on; the lone byte "05" passes because the
    // body is not read at all.
    EXPECT_EQ(o.Recv(FromHex("0100 0301 4100")), 1);
    EXPECT_EQ(o.Recv(FromHex("05")), 1);
    EXPECT_TRUE(o.recorder.injected.empty());

    // Input disabled while a message is handed on: the later events are read but not injected.
    KytInput_SetEnabled(o.input, true);
    // Being enabled is tested again before each injection, not just once at the start of the
    // message.
    o.recorder.disableAfterFirst = o.input;
    EXPECT_EQ(o.Recv(FromHex("0200 0301 4100 0300 4100")), 1);
    EXPECT_EQ(o.recorder.injected.size(), 1u);
}

TEST(KytInputTest, EnabledNeedsAllowedEnabledAndNotSuspended)
{
    // Built directly and not as an InputObject, whose constructor would already have allowed
    // input.
    KytInput* input = KytInput_New(1);
    ASSERT_NE(input, nullptr);
    EXPECT_FALSE(KytInput_IsAllowed(input));
    EXPECT_FALSE(KytInput_IsEnabled(input));
    // Runs through the eight combinations with one bit for each condition. Only 3, allowed and
    // enabled without suspended, may give true.
    for (int bits = 0; bits < 8; ++bits) {
        const bool allowed = bits & 1, enabled = bits & 2, suspended = bits & 4;
        KytInput_SetAllowed(input, allowed);
        KytInput_SetEnabled(input, enabled);
        KytInput_SetSuspended(input, suspended);
        EXPECT_EQ(KytInput_IsEnabled(input), allowed && enabled && !suspended) << bits;
    }
    KytInput_Free(input);
    // Freeing a null pointer must do nothing.
    KytInput_Free(nullptr);
}

TEST(KytInputTest, ActionList)
{
    KytInputActionList list{};
    EXPECT_EQ(KytInputActionList_Add(&list, KYT_INPUT_ACTION_CTRL_C, 0), 1);
    EXPECT_EQ(KytInputActionList_Add(&list, KYT_INPUT_ACTION_CTRL_V, KYT_INPUT_ACTION_DISABLED), 1);
    InputObject o(0);
    EXPECT_EQ(KytInput_SetActionList(o.input, nullptr), -1);
    // Before a list has been set no action counts as enabled, and the refused null list changes
    // nothing about that.
    EXPECT_FALSE(KytInput_IsActionEnabled(o.input, KYT_INPUT_ACTION_CTRL_C));
    EXPECT_EQ(KytInput_SetActionList(o.input, &list), 1);
    EXPECT_TRUE(KytInput_IsActionEnabled(o.input, KYT_INPUT_ACTION_CTRL_C));
    EXPECT_FALSE(KytInput_IsActionEnabled(o.input, KYT_INPUT_ACTION_CTRL_V));
    // An action missing from the list is treated like one listed as disabled.
    EXPECT_FALSE(KytInput_IsActionEnabled(o.input, KYT_INPUT_ACTION_SECURE_ATTENTION));

    // Filling up with the same code shows that the list accepts duplicates: each Add takes an
    // entry of its own.
    while (list.count < KYT_INPUT_ACTION_MAX)
        ASSERT_EQ(KytInputActionList_Add(&list, KYT_INPUT_ACTION_CTRL_A, 0), 1);
    const KytInputActionList full = list;
    // A full list gives 0 and keeps its bytes, as the comparison with the copy shows; a missing
    // list gives -1, so a caller can tell the two apart.
    EXPECT_EQ(KytInputActionList_Add(&list, KYT_INPUT_ACTION_CTRL_Z, 0), 0);
    EXPECT_EQ(std::memcmp(&list, &full, sizeof(list)), 0);
    EXPECT_EQ(KytInputActionList_Add(nullptr, 1, 0), -1);
}

// Pacing of INPUT messages against explicit instants.
TEST(KytInputSendTest, BatchingAndPacing)
{
    // Steps build on each other: unsent events and the time of the last message carry over from
    // one to the next.
    struct Step {
        int enqueue;               // events queued before the step
        uint64_t instant;          // of GetSendTimeout and SendMessages
        int32_t timeout;           // expected before sending
        std::vector<int> messages; // event counts of the messages sent
    };
    // The timeout is the last message's instant plus 11, minus the current instant: after the
    // message at 1000 it is 6 at 1005, 1 at 1010 and 0 at 1011. The final step uses the same sum,
    // 1024 + 11 - 1000 = 35. The value -1 means there is nothing to wait for. More than 16 queued
    // events bypass the wait, and the remainder below 16 goes along with them.
    const std::vector<Step> steps = {
        {0, 1000, -1, {}},          // nothing queued
        {1, 1000, 0, {1}},          // the first message goes at once and empties the queue
        {1, 1005, 6, {}},           // within the interval after it
        {0, 1010, 1, {}},           // exactly 10 ms is not more than the interval
        {0, 1011, 0, {1}},          // 11 ms is
        {40, 1012, 0, {16, 16, 8}}, // a backlog beyond 16 goes out at once, all of it
        {16, 1013, 10, {}},         // 16 is no backlog beyond a message
        {1, 1013, 0, {16, 1}},      // 17 are
        {2, 1020, 4, {}},           // waits for the message of 1013
        {0, 1024, 0, {2}},          // and goes after it
        {1, 1000, 35, {}},          // an instant before the last message is not after it
    };
    InputObject o(0);
    // `next` numbers the events put in and `expected` those coming out. Both run through all
    // steps, so an event lost or repeated in one step shows up in each later one.
    uint16_t next = 0;
    uint16_t expected = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        KytInputEvent e{};
        for (int k = 0; k < step.enqueue; ++k)
            ASSERT_EQ(KytInput_DispatchMessage(o.input, &(e = Numbered(next++))), 1);
        // Must be asked before SendMessages, which empties the queue and moves the instant that
        // the timeout counts from.
        EXPECT_EQ(KytInput_GetSendTimeout(o.input, step.instant), step.timeout);
        o.recorder.written.clear();
        // The result is the number of messages written, not of events: 40 events give 3.
        EXPECT_EQ(KytInput_SendMessages(o.input, step.instant), static_cast<int>(step.messages.size()));
        EXPECT_EQ(o.recorder.Counts(), step.messages);

        // Every message is a framed INPUT message carrying the queued events in order.
        for (const auto& m : o.recorder.written) {
            InputObject sharer(1);
            std::vector<uint8_t> bytes(m);
            KytStream s{};
            s.buffer = s.pointer = bytes.data();
            s.length = s.capacity = bytes.size();
            KytProtoHeader header{};
            // Reading the header leaves the stream at the body, which is where RecvInputMsg starts
            // to read.
            ASSERT_EQ(KytProto_ReadHeader(&s, &header), 1);
            EXPECT_EQ(header.type, KYT_INPUT_MSG);
            EXPECT_EQ(header.flags & KYT_PROTO_FLAG_CLASS_MASK, 0);
            // The two sizes must add up to the bytes handed to Write, so a message has neither a
            // gap nor anything after its end.
            EXPECT_EQ(header.headerSize + header.bodySize, m.size());
            ASSERT_EQ(KytInput_RecvInputMsg(sharer.input, &s, &Recorder::Inject, &sharer.recorder), 1);
            for (const auto& got : sharer.recorder.injected)
                EXPECT_TRUE(Same(got, Numbered(expected++)));
        }
    }
}

TEST(KytInputSendTest, FramedBytesAndWriteFailure)
{
    InputObject o(0);
    KytInputEvent e = Key(0x41, true);
    KytInput_DispatchMessage(o.input, &e);
    ASSERT_EQ(KytInput_SendMessages(o.input, 500), 1);
    ASSERT_EQ(o.recorder.written.size(), 1u);
    // Body size 6, type 43, flags 80, then the body: one event, type 03, key down, code 0x0041.
    EXPECT_EQ(ToHex(o.recorder.written[0].data(), o.recorder.written[0].size()), Canonical("0600 4380 0100 0301 4100"));

    kyt_test::LogCapture log;
    o.recorder.writeResult = -1;
    KytInput_DispatchMessage(o.input, &e);
    // The instant lies well past the interval after the message at 500, so the -1 comes from the
    // failing Write and not from pacing.
    EXPECT_EQ(KytInput_SendMessages(o.input, 1000), -1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "not sent"), 1);

    KytInput* silent = KytInput_New(0);
    KytInput_DispatchMessage(silent, &e);
    EXPECT_EQ(KytInput_SendMessages(silent, 1000), -1); // no "Write": nothing is taken
    EXPECT_EQ(KytInput_GetQueueSize(silent), 1u);
    KytInput_Free(silent);
}

namespace {

// Turns each callback into a line of text in one shared list, so that a single comparison covers
// the arguments, the number of calls and their order.
struct MouseRecorder {
    std::vector<std::string> calls;
    static void Position(void* c, KytInput*, uint8_t flags, uint16_t x, uint16_t y)
    {
        static_cast<MouseRecorder*>(c)->calls.push_back("position " + std::to_string(flags) + " " + std::to_string(x) +
                                                        " " + std::to_string(y));
    }
    static void Cursor(void* c, KytInput*, const KytMouseCursorDef* cursor)
    {
        // Byte 5 of the image stands for its content, and -1 marks a cursor that came without an
        // image.
        static_cast<MouseRecorder*>(c)->calls.push_back("cursor " + std::to_string(cursor->width) + "x" +
                                                        std::to_string(cursor->height) + " " +
                                                        std::to_string(cursor->image ? cursor->image[5] : -1));
    }
    static void State(void* c, KytInput*, uint8_t state)
    {
        static_cast<MouseRecorder*>(c)->calls.push_back("state " + std::to_string(state));
    }
    static void Mode(void* c, KytInput*, uint8_t mode)
    {
        static_cast<MouseRecorder*>(c)->calls.push_back("mode " + std::to_string(mode));
    }
};

// Hands every message written by one end to the other end's MOUSE receiver.
void Deliver(Recorder& from, KytInput* to)
{
    // The elements are not const because the stream takes a writable pointer into them.
    for (auto& m : from.written) {
        KytStream s{};
        s.buffer = s.pointer = m.data();
        s.length = s.capacity = m.size();
        KytProtoHeader header{};
        // A failing ASSERT leaves only this helper: the calling test goes on and the messages stay
        // in the recorder.
        ASSERT_EQ(KytProto_ReadHeader(&s, &header), 1);
        ASSERT_EQ(header.type, KYT_MOUSE_MSG);
        EXPECT_EQ(KytInput_RecvMouseMsg(to, &s), 1);
    }
    // Emptied so that the next delivery does not repeat old messages, and so that a test can see
    // whether anything new was written.
    from.written.clear();
}

} // namespace

TEST(KytInputMouseTest, ViewOnlyModeReachesTheSharer)
{
    kyt_test::LogCapture log;
    InputObject viewer(0), sharer(1);
    MouseRecorder seen;
    KytInput_RegisterCallback(sharer.input, "OnMouseMode", &MouseRecorder::Mode, &seen);
    ASSERT_TRUE(KytInput_IsEnabled(sharer.input));

    // Toggling switches the viewer's own input off at once and writes a message; the sharer
    // follows only after Deliver has passed it on.
    EXPECT_EQ(KytInput_ToggleViewOnlyMode(viewer.input), 1);
    EXPECT_FALSE(KytInput_IsEnabled(viewer.input));
    Deliver(viewer.recorder, sharer.input);
    EXPECT_FALSE(KytInput_IsEnabled(sharer.input));
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "MouseMode: 3 enabled: 0 allowed: 1"), 1);

    EXPECT_EQ(KytInput_ToggleViewOnlyMode(viewer.input), 1);
    EXPECT_TRUE(KytInput_IsEnabled(viewer.input));
    Deliver(viewer.recorder, sharer.input);
    EXPECT_TRUE(KytInput_IsEnabled(sharer.input));
    // Mode 3 stands for view only and mode 1 for normal input, in the order of the two toggles.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"mode 3", "mode 1"}));

    KytInput_SetSuspended(viewer.input, true);
    // While suspended, the toggle reports success but neither writes a message nor changes the
    // mode. Input is therefore enabled again as soon as the suspension ends.
    EXPECT_EQ(KytInput_ToggleViewOnlyMode(viewer.input), 1);
    EXPECT_TRUE(viewer.recorder.written.empty());
    KytInput_SetSuspended(viewer.input, false);
    EXPECT_TRUE(KytInput_IsEnabled(viewer.input));

    // Only the matching side sends.
    EXPECT_EQ(KytInput_ToggleViewOnlyMode(sharer.input), 0);
    // A call made on the wrong side returns 0 and writes nothing, which sets it apart from the -1
    // for a missing object.
    EXPECT_EQ(KytInput_SetMouseMode(sharer.input, 3), 0);
    EXPECT_EQ(KytInput_SetMouseState(viewer.input, 2), 0);
    EXPECT_EQ(KytInput_SendMousePosition(viewer.input, 0, 1, 2), 0);
    EXPECT_TRUE(viewer.recorder.written.empty());
    EXPECT_TRUE(sharer.recorder.written.empty());
    EXPECT_EQ(KytInput_SetMouseMode(nullptr, 1), -1);
}

TEST(KytInputMouseTest, SharerReportsPositionCursorAndState)
{
    InputObject viewer(0), sharer(1);
    MouseRecorder seen;
    KytInput_RegisterCallback(viewer.input, "OnMousePosition", &MouseRecorder::Position, &seen);
    KytInput_RegisterCallback(viewer.input, "OnMouseCursor", &MouseRecorder::Cursor, &seen);
    KytInput_RegisterCallback(viewer.input, "OnMouseState", &MouseRecorder::State, &seen);

    EXPECT_GT(KytInput_SendMousePosition(sharer.input, 1, 640, 480), 0);
    EXPECT_EQ(KytInput_SetMouseState(sharer.input, KYT_MOUSE_STATE_HIDDEN), 1);
    // A 40 x 40 image with 4 bytes per pixel takes 6400 bytes, enough to force the sender off its
    // small buffer.
    std::vector<uint8_t> image(40 * 40 * 4, 0x11);
    // One byte differs from the fill, so that the receiver can show it got the image itself: 0x77
    // arrives as 119.
    image[5] = 0x77;
    KytMouseCursorDef cursor{};
    cursor.format = KYT_MOUSE_CURSOR_IMAGE;
    cursor.width = cursor.height = 40;
    cursor.imageLength = static_cast<uint32_t>(image.size());
    cursor.image = image.data();
    EXPECT_GT(KytInput_SendMouseCursor(sharer.input, &cursor), 0); // larger than its 1024-byte stack buffer
    Deliver(sharer.recorder, viewer.input);
    // The calls come in the order of sending, position before state before cursor, because Deliver
    // replays the messages as they were written.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"position 1 640 480", "state 2", "cursor 40x40 119"}));

    // The sharer takes no position.
    seen.calls.clear();
    KytInput_RegisterCallback(sharer.input, "OnMousePosition", &MouseRecorder::Position, &seen);
    // The sharer's own message is handed back to it. Deliver still expects the result 1, so the
    // message is ignored without being treated as an error.
    KytInput_SendMousePosition(sharer.input, 0, 1, 1);
    Deliver(sharer.recorder, sharer.input);
    EXPECT_TRUE(seen.calls.empty());
}
