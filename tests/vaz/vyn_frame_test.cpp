// Relay frames: the bytes written, the frames read back from memory and from a live TCP chain, the mask setting,
// and the bounds of a read (a peer that stalls, trickles or is cancelled).
#include "core/vaz/vyn/vyn_frame.h"

#include "support/wire.h"
#include "vyn_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using kyt_test::FromHex;

// Takes the characters without a terminator, so "" becomes an empty vector and not one zero byte.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A frame is V, Y, N, 0, a big-endian 16-bit length, a zero byte, the mask, then the payload XORed
// with that mask. The length counts the 8 header bytes: "abc" gives 8 + 3 = 000B. With mask 5A,
// 'a' (61) becomes 3B, 'b' (62) 38 and 'c' (63) 39; mask 00 leaves the text readable, and an empty
// payload is a bare header of length 0008.
TEST(VynFrame, WrittenBytes)
{
    struct Case {
        const char* payload;
        uint8_t mask;
        const char* hex;
    } cases[] = {
        {"abc", 0x5A, "56594E00 000B 00 5A 3B3839"},
        {"abc", 0x00, "56594E00 000B 00 00 616263"},
        {"", 0x77, "56594E00 0008 00 77"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, because the append takes the payload as a modifiable vector.
        std::vector<uint8_t> payload = Bytes(c.payload);
        std::vector<uint8_t> out = {0xEE}; // appended after what is there
        ASSERT_TRUE(VynFrame_AppendMasked(payload, c.mask, out));
        std::vector<uint8_t> want = {0xEE};
        const auto body = FromHex(c.hex);
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(out, want) << c.payload;
    }
}

TEST(VynFrame, PayloadBound)
{
    // The 16-bit length sets the limit: 65527 payload bytes plus the 8 of the header make 65535,
    // which fills both length bytes with FF. One byte more would need 65536 and wrap to 0, so it
    // has to be refused before anything is appended or masked.
    std::vector<uint8_t> largest(VYN_FRAME_MAX_PAYLOAD, 'x');
    std::vector<uint8_t> out;
    ASSERT_TRUE(VynFrame_AppendMasked(largest, 1, out));
    EXPECT_EQ(out[4], 0xFF);
    EXPECT_EQ(out[5], 0xFF);
    EXPECT_EQ(out.size(), 0xFFFFu);

    std::vector<uint8_t> tooLong(VYN_FRAME_MAX_PAYLOAD + 1, 'x');
    std::vector<uint8_t> none;
    EXPECT_FALSE(VynFrame_AppendMasked(tooLong, 1, none));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(tooLong[0], 'x') << "a refused payload stays unmasked";
}

// Decode wants a buffer that holds exactly one frame: for the same 11 bytes, a length of 000C (12)
// and one of 000A (10) both fail. The mask comes from the frame itself, not from the process's
// setting. In the last case the reserved byte is FF and still passes, and 40 ^ 01 gives 41, 'A'.
TEST(VynFrame, Decoded)
{
    struct Case {
        const char* name;
        const char* hex;
        bool ok;
        const char* payload;
    } cases[] = {
        {"own mask of the frame", "56594E00 000B 00 5A 3B3839", true, "abc"},
        {"empty payload", "56594E00 0008 00 33", true, ""},
        {"bad signature", "56594F00 000B 00 5A 3B3839", false, nullptr},
        {"no zero after VYN", "56594E01 000B 00 5A 3B3839", false, nullptr},
        {"length below 8", "56594E00 0007 00 00", false, nullptr},
        {"shorter than its length", "56594E00 000C 00 5A 3B3839", false, nullptr},
        {"longer than its length", "56594E00 000A 00 5A 3B3839", false, nullptr},
        {"header cut", "56594E00 00", false, nullptr},
        {"reserved byte not examined", "56594E00 0009 FF 01 40", true, "A"},
    };
    for (const Case& c : cases) {
        const auto frame = FromHex(c.hex);
        auto payload = VynFrame_Decode(frame.data(), frame.size());
        // Has to stop the test on a mismatch, since the branches below read the payload or the
        // error according to c.ok.
        ASSERT_EQ(payload.has_value(), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(std::string(payload->begin(), payload->end()), c.payload) << c.name;
        else
            EXPECT_EQ(payload.error().kind, RequestErrorKind::Header) << c.name;
    }
}

// The setting is read as hexadecimal with or without "0x". The prefix is stripped repeatedly
// ("0x0x1f" gives 1F) but only with a small x, and a leading plus is accepted. Refused are values
// above FF ("100" is 256), a bare prefix, trailing blanks, a minus sign, the empty text and a null
// pointer.
TEST(VynFrame, MaskSetting)
{
    struct Case {
        const char* value;
        std::optional<uint8_t> mask;
    } cases[] = {
        {"0x1f", 0x1F}, {"1F", 0x1F},         {"0x0x1f", 0x1F},       {"0X1f", std::nullopt},
        {"100", std::nullopt}, {"", std::nullopt}, {"+a", 0x0A},     {"ff", 0xFF},
        {"0x", std::nullopt},  {"1 ", std::nullopt}, {"-1", std::nullopt}, {nullptr, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VynFrame_ParseMask(c.value), c.mask) << (c.value ? c.value : "(unset)");
    // The process's byte is fixed once and is what every frame carries.
    std::vector<uint8_t> payload = Bytes("x");
    std::vector<uint8_t> out;
    ASSERT_TRUE(VynFrame_Append(payload, out));
    // Offset 7 is the last header byte, the mask; offset 8 is the first payload byte.
    EXPECT_EQ(out[7], VynFrame_Mask());
    EXPECT_EQ(out[8], 'x' ^ VynFrame_Mask());
}

// Closes the handle on leaving the scope, also when a failed ASSERT returns early. Don't copy it:
// both copies would close the same handle.
struct Event {
    kyt_event handle = kyt_event_create(true, false);
    ~Event() { kyt_event_close(handle); }
};

// Frames read from a live chain: the bytes after the frame stay in the chain, a frame in pieces is joined, and a
// bad header ends the read.
TEST(VynFrameRead, FromChain)
{
    vyn_test::Pair pair;
    ASSERT_NE(pair.chain(), nullptr);
    Event cancel;
    auto frame = vyn_test::Frame("HTTP/1.1 200 OK\r\n\r\n", 0x5A);
    std::vector<uint8_t> wire = frame;
    // Sent together with the frame, so these four bytes are already waiting when the frame is
    // read. The read must take only the 27 bytes its header declares (8 + 19).
    wire.insert(wire.end(), {'S', 'E', 'S', 'S'});
    pair.Send(wire);
    auto payload = VynFrame_Read(pair.chain(), 2000, cancel.handle);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(std::string(payload->begin(), payload->end()), "HTTP/1.1 200 OK\r\n\r\n");
    std::vector<uint8_t> rest;
    // Asks for up to 100 bytes and returns with the 4 that are there, without waiting for more.
    EXPECT_EQ(VynFrame_ReadSome(pair.chain(), 100, 2000, cancel.handle, rest), 4);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "SESS");

    // In pieces: three bytes of the header, the rest of it, then the payload.
    std::thread writer([&] {
        pair.Send(std::vector<uint8_t>(frame.begin(), frame.begin() + 3));
        // The pauses make it likely that the reader meets each piece alone and has to wait for the
        // next.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pair.Send(std::vector<uint8_t>(frame.begin() + 3, frame.begin() + 8));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pair.Send(std::vector<uint8_t>(frame.begin() + 8, frame.end()));
    });
    payload = VynFrame_Read(pair.chain(), 2000, cancel.handle);
    // Joined ahead of the assertions: an ASSERT that returned with the thread still joinable would
    // end the process.
    writer.join();
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->size(), 19u);

    // The fourth byte is 01 where 0 belongs. This relies on the two reads before having used up
    // their frames exactly; a leftover byte would shift this header.
    pair.Send(FromHex("56594E01 0008 00 00"));
    payload = VynFrame_Read(pair.chain(), 2000, cancel.handle);
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error().kind, RequestErrorKind::Header);
}

// A peer that sends part of a frame and then stalls, one that trickles a byte at a time, one that closes, and a
// cancel: each read ends with its error.
TEST(VynFrameRead, Ends)
{
    enum class Peer { Stall, Trickle, Close, Cancel };
    struct Case {
        const char* name;
        Peer peer;
        RequestErrorKind kind;
    } cases[] = {
        {"header and half the payload, then nothing", Peer::Stall, RequestErrorKind::Transport},
        {"one byte every 60 ms with a 300 ms time-out", Peer::Trickle, RequestErrorKind::Transport},
        {"closed after the header", Peer::Close, RequestErrorKind::Transport},
        {"cancel event signalled", Peer::Cancel, RequestErrorKind::Cancelled},
    };
    for (const Case& c : cases) {
        vyn_test::Pair pair;
        ASSERT_NE(pair.chain(), nullptr);
        Event cancel;
        // 48 bytes on the wire: 8 of header and 40 of payload.
        const auto frame = vyn_test::Frame(std::string(40, 'p'), 0x11);
        std::atomic<bool> done{false};
        std::thread peer([&] {
            switch (c.peer) {
            case Peer::Stall:
            case Peer::Cancel:
                // 28 bytes are the header and 20 of the 40 payload bytes, so the read is left
                // waiting inside the payload. For the cancel case, the 50 ms give it time to get
                // there before the event is set.
                pair.Send(std::vector<uint8_t>(frame.begin(), frame.begin() + 28));
                if (c.peer == Peer::Cancel) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    kyt_event_set(cancel.handle);
                }
                break;
            case Peer::Trickle:
                // All 48 bytes would take about 2.9 s, yet no gap reaches 300 ms. The read
                // therefore fails only if its time-out covers the whole frame and doesn't start
                // again with each byte.
                for (size_t i = 0; i < frame.size() && !done; ++i) {
                    pair.Send(std::vector<uint8_t>(1, frame[i]));
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
                }
                break;
            case Peer::Close:
                pair.Send(std::vector<uint8_t>(frame.begin(), frame.begin() + 8));
                // Ends the connection in both directions but keeps the descriptor, which the
                // pair's destructor closes.
                shutdown(pair.peer, SHUT_RDWR);
                break;
            }
        });
        // A minute for the cancel case, so that the event ends the read and not the time-out,
        // which would report Transport.
        const uint32_t timeout = c.peer == Peer::Cancel ? 60000 : 300;
        auto payload = VynFrame_Read(pair.chain(), timeout, cancel.handle);
        // Set before the join, or the trickling peer would go on through the rest of its frame
        // first.
        done = true;
        peer.join();
        ASSERT_FALSE(payload.has_value()) << c.name;
        EXPECT_EQ(payload.error().kind, c.kind) << c.name;
    }
}

} // namespace
