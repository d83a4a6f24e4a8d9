/*
 * Exercises a byte ring that holds its data in up to two contiguous regions: A, read first, and B,
 * which starts at the front of the storage once data wraps. Bytes go in through Write or through a
 * reservation that is filled and then committed, and come out through Read or through a read
 * reservation committed as consumed. An event tells a waiting reader that data is present, and
 * calls that change the capacity must carry both data and event over. Most layout tests start from
 * Wrapped; the last test runs a producer thread against the main thread.
 */
#include "utils/bipbuffer.h"

#include "utils/event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The expected capacities are computed from this value, so it has to agree with the page size the
// buffer works with. It is at least 4096.
size_t PageSize()
{
    return std::max<size_t>(static_cast<size_t>(sysconf(_SC_PAGESIZE)), 4096);
}

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17. Since 7 is odd, values repeat only
// after 256 bytes, and data displaced by a smaller distance fails a comparison.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// A buffer of 1024 bytes (512 + 512 modulo the page) whose region A lies at
// offset 900 and holds 100 bytes; `base` is the start of its storage.
struct Wrapped {
    // The object owns the buffer. Tests compare returned pointers with `base`, which is meaningful
    // only while the buffer has not changed its capacity.
    KytBipBuffer* buffer = nullptr;
    uint8_t* base = nullptr;
    std::vector<uint8_t> data = Pattern(1000, 3);

    Wrapped()
    {
        buffer = KytBipBuffer_New(512, false);
        // 1000 bytes fit into 1024, so nothing grows and the reservation of the fresh buffer
        // begins at the start of the storage. That is what makes the returned pointer usable as
        // `base`.
        base = KytBipBuffer_WriteReserve(buffer, 1000);
        std::memcpy(base, data.data(), 1000);
        // The copied bytes count as data only after this commit. Consuming 900 of them then leaves
        // A at 900 to 1000, with 24 free bytes behind it and 900 in front.
        KytBipBuffer_WriteCommit(buffer, 1000);
        KytBipBuffer_ReadCommit(buffer, 900);
    }
    ~Wrapped() { KytBipBuffer_Free(buffer); }
};

// The rule is size + size % page, which is not rounding up to a page: with 4096-byte pages 512
// gives 1024, 1 gives 2 and 4096 stays 4096.
TEST(BipBuffer, CapacityAddsTheSizeModuloThePage)
{
    const size_t page = PageSize();
    const size_t sizes[] = {10000, 512, 4096, 1, 0xFFFF, 0x7FFFFF};
    for (size_t size : sizes) {
        KytBipBuffer* b = KytBipBuffer_New(size, false);
        ASSERT_NE(b, nullptr) << size;
        EXPECT_EQ(KytBipBuffer_BufferSize(b), size + size % page) << size;
        EXPECT_EQ(KytBipBuffer_UsedSize(b), 0u);
        KytBipBuffer_Free(b);
    }
    // The literal 11808 is 10000 + 1808 and holds for 4096-byte pages alone, hence the guard.
    if (page == 4096) {
        KytBipBuffer* b = KytBipBuffer_New(10000, true);
        EXPECT_EQ(KytBipBuffer_BufferSize(b), 11808u);
        KytBipBuffer_Free(b);
    }
    // A size of zero yields no buffer, and Free has to accept the null that results.
    EXPECT_EQ(KytBipBuffer_New(0, false), nullptr);
    KytBipBuffer_Free(nullptr);
}

// The event follows the fill state and not the single calls: it stays set across reads while bytes
// remain, and the read that takes the last one resets it.
TEST(BipBuffer, WriteSetsAndReadResetsTheDataEvent)
{
    KytBipBuffer* b = KytBipBuffer_New(10000, true);
    ASSERT_NE(b, nullptr);
    kyt_event e = KytBipBuffer_Event(b);
    EXPECT_FALSE(kyt_event_is_set(e));
    std::vector<uint8_t> in = Pattern(100, 1);
    EXPECT_EQ(KytBipBuffer_Write(b, in.data(), 100), 100);
    EXPECT_TRUE(kyt_event_is_set(e));
    EXPECT_EQ(KytBipBuffer_UsedSize(b), 100u);

    std::vector<uint8_t> out(100);
    // Takes 60 of 100 bytes, so 40 remain and the event has to stay set.
    EXPECT_EQ(KytBipBuffer_Read(b, out.data(), 60), 60);
    EXPECT_TRUE(kyt_event_is_set(e));
    // Asks for 100 with 40 left: the read returns what there is and empties the buffer.
    EXPECT_EQ(KytBipBuffer_Read(b, out.data() + 60, 100), 40);
    EXPECT_EQ(out, in);
    EXPECT_FALSE(kyt_event_is_set(e));
    // Reading an empty buffer returns 0, which keeps it apart from the -1 for bad arguments.
    EXPECT_EQ(KytBipBuffer_Read(b, out.data(), 100), 0);

    // Clear leaves the event; the next read that leaves the buffer empty resets it.
    KytBipBuffer_Write(b, in.data(), 10);
    KytBipBuffer_Clear(b);
    EXPECT_EQ(KytBipBuffer_UsedSize(b), 0u);
    EXPECT_TRUE(kyt_event_is_set(e));
    // Committing zero bytes consumes nothing, yet it finds the buffer empty and resets the event
    // that Clear left set.
    KytBipBuffer_ReadCommit(b, 0);
    EXPECT_FALSE(kyt_event_is_set(e));

    // A null buffer or null data gives -1. A write of zero bytes gives 0 and must not set the
    // event, or a reader would wake with nothing to read.
    EXPECT_EQ(KytBipBuffer_Write(nullptr, in.data(), 1), -1);
    EXPECT_EQ(KytBipBuffer_Read(nullptr, out.data(), 1), -1);
    EXPECT_EQ(KytBipBuffer_Write(b, nullptr, 1), -1);
    EXPECT_EQ(KytBipBuffer_Write(b, in.data(), 0), 0);
    EXPECT_FALSE(kyt_event_is_set(e));
    KytBipBuffer_Free(b);
}

TEST(BipBuffer, WriteReservationGoesToTheLargerRoom)
{
    Wrapped w;
    ASSERT_NE(w.buffer, nullptr);
    ASSERT_EQ(KytBipBuffer_BufferSize(w.buffer), 1024u);
    size_t n = 0;
    EXPECT_EQ(KytBipBuffer_ReadTryReserve(w.buffer, 0, &n), w.base + 900);
    EXPECT_EQ(n, 100u);

    // 24 bytes after A are fewer than the 900 in front of it.
    for (size_t ask : {size_t{200}, size_t{20}}) {
        // 20 bytes would fit into the 24 behind A, but the reservation still goes to the front:
        // the larger room decides, not the first one that fits.
        EXPECT_EQ(KytBipBuffer_WriteTryReserve(w.buffer, ask, &n), w.base) << ask;
        EXPECT_EQ(n, ask);
    }
    // WriteTryReserve does not grow the buffer. It cuts the 2000 asked for to the 900 available
    // and reports that through n.
    EXPECT_EQ(KytBipBuffer_WriteTryReserve(w.buffer, 2000, &n), w.base);
    EXPECT_EQ(n, 900u);
    // Commits 200 of the 900 reserved bytes. They become region B at offsets 0 to 200, and 100 +
    // 200 gives 300 used.
    KytBipBuffer_WriteCommit(w.buffer, 200);
    EXPECT_EQ(KytBipBuffer_UsedSize(w.buffer), 300u);

    // With region B present the room runs from B's end to A's start.
    EXPECT_EQ(KytBipBuffer_WriteTryReserve(w.buffer, 1000, &n), w.base + 200);
    EXPECT_EQ(n, 700u);
    KytBipBuffer_WriteCommit(w.buffer, 700);
    // B now ends where A starts, so nothing can be reserved although the buffer holds 1000 of 1024
    // bytes: the 24 bytes behind A are out of reach while B exists.
    EXPECT_EQ(KytBipBuffer_WriteTryReserve(w.buffer, 1, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // A read reservation covers region A alone, so it shows 100 bytes and not the 1000 held.
    EXPECT_EQ(KytBipBuffer_ReadTryReserve(w.buffer, 0, &n), w.base + 900);
    EXPECT_EQ(n, 100u);
    KytBipBuffer_ReadCommit(w.buffer, 100); // region B becomes region A
    EXPECT_EQ(KytBipBuffer_ReadTryReserve(w.buffer, 0, &n), w.base);
    EXPECT_EQ(n, 900u);
    EXPECT_EQ(KytBipBuffer_BufferSize(w.buffer), 1024u);
}

// An ask of 0 means the whole region, and an ask beyond it is cut to the 100 bytes present.
TEST(BipBuffer, ReadTryReserveLimitsToRegionA)
{
    Wrapped w;
    struct Case {
        size_t ask, expected;
    };
    const Case cases[] = {{0, 100}, {1, 1}, {99, 99}, {100, 100}, {500, 100}};
    for (const Case& c : cases) {
        size_t n = 0;
        EXPECT_EQ(KytBipBuffer_ReadTryReserve(w.buffer, c.ask, &n), w.base + 900) << c.ask;
        EXPECT_EQ(n, c.expected) << c.ask;
    }
    KytBipBuffer_ReadCommit(w.buffer, 100);
    // Starts at 7 so that the check proves n is written even when no pointer is returned.
    size_t n = 7;
    EXPECT_EQ(KytBipBuffer_ReadTryReserve(w.buffer, 0, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(BipBuffer, WriteCommitIsClampedToTheReservation)
{
    Wrapped w;
    size_t n = 0;
    uint8_t* p = KytBipBuffer_WriteTryReserve(w.buffer, 20, &n);
    ASSERT_EQ(p, w.base);
    // Only 20 bytes were reserved, so 20 of the 50 count: 100 + 20 gives 120.
    KytBipBuffer_WriteCommit(w.buffer, 50);
    EXPECT_EQ(KytBipBuffer_UsedSize(w.buffer), 120u);
    KytBipBuffer_WriteCommit(w.buffer, 50); // no reservation left
    EXPECT_EQ(KytBipBuffer_UsedSize(w.buffer), 120u);
    KytBipBuffer_WriteTryReserve(w.buffer, 20, &n);
    KytBipBuffer_WriteCommit(w.buffer, 0); // only drops it
    // Adds nothing, because the commit of 0 before it already ended the reservation.
    KytBipBuffer_WriteCommit(w.buffer, 20);
    EXPECT_EQ(KytBipBuffer_UsedSize(w.buffer), 120u);
}

TEST(BipBuffer, ReadReserveAcrossRegionsGrowsByOneByte)
{
    Wrapped w;
    std::vector<uint8_t> more = Pattern(200, 90);
    size_t n = 0;
    uint8_t* p = KytBipBuffer_WriteTryReserve(w.buffer, 200, &n);
    ASSERT_EQ(p, w.base);
    std::memcpy(p, more.data(), n);
    KytBipBuffer_WriteCommit(w.buffer, n);
    ASSERT_TRUE(kyt_event_is_set(KytBipBuffer_Event(w.buffer)));

    // 301 bytes are more than the 300 held, so the call fails, and it must do so without growing
    // the buffer.
    EXPECT_EQ(KytBipBuffer_ReadReserve(w.buffer, 301), nullptr);
    EXPECT_EQ(KytBipBuffer_BufferSize(w.buffer), 1024u);
    EXPECT_EQ(KytBipBuffer_ReadReserve(w.buffer, 50), w.base + 900); // contiguous already
    EXPECT_EQ(KytBipBuffer_BufferSize(w.buffer), 1024u);

    // 250 bytes span A (100) and B (200) and cannot be handed out in place. The buffer grows,
    // which lays both regions out one after the other; from here the test relies on the returned
    // pointer and not on w.base.
    uint8_t* joined = KytBipBuffer_ReadReserve(w.buffer, 250);
    ASSERT_NE(joined, nullptr);
    // The new size asked for is 1024 + 1, and the capacity rule applies to it again: with
    // 4096-byte pages 1025 + 1025 gives 2050.
    EXPECT_EQ(KytBipBuffer_BufferSize(w.buffer), 1025 + 1025 % PageSize());
    EXPECT_EQ(std::memcmp(joined, w.data.data() + 900, 100), 0);
    EXPECT_EQ(std::memcmp(joined + 100, more.data(), 150), 0);
    EXPECT_TRUE(kyt_event_is_set(KytBipBuffer_Event(w.buffer)));
    // After the join there is one region of 300 bytes, including the 50 that were not asked for.
    EXPECT_EQ(KytBipBuffer_ReadTryReserve(w.buffer, 0, &n), joined);
    EXPECT_EQ(n, 300u);
    KytBipBuffer_ReadCommit(w.buffer, 300);
    EXPECT_FALSE(kyt_event_is_set(KytBipBuffer_Event(w.buffer)));
}

TEST(BipBuffer, GrowKeepsTheDataAndTheEvent)
{
    Wrapped w;
    EXPECT_TRUE(KytBipBuffer_Grow(w.buffer, 100)); // already large enough
    EXPECT_EQ(KytBipBuffer_BufferSize(w.buffer), 1024u);
    // With 4096-byte pages 3000 + 3000 gives 6000. The 100 bytes of region A must survive the
    // change, so they are compared again below.
    EXPECT_TRUE(KytBipBuffer_Grow(w.buffer, 3000));
    EXPECT_EQ(KytBipBuffer_BufferSize(w.buffer), 3000 + 3000 % PageSize());
    EXPECT_EQ(KytBipBuffer_UsedSize(w.buffer), 100u);
    EXPECT_TRUE(kyt_event_is_set(KytBipBuffer_Event(w.buffer)));
    size_t n = 0;
    uint8_t* p = KytBipBuffer_ReadTryReserve(w.buffer, 0, &n);
    ASSERT_EQ(n, 100u);
    EXPECT_EQ(std::memcmp(p, w.data.data() + 900, 100), 0);
    EXPECT_FALSE(KytBipBuffer_Grow(nullptr, 10));
}

// Shrinking keeps the data (also data in both regions) and the event, and refuses what would not fit.
TEST(BipBuffer, ShrinkKeepsTheDataAndTheEvent)
{
    // The capacity that counts is size + size % page and not the size itself: with 4096-byte pages
    // 200 gives 400, enough for 150 bytes, while 1024 gives 2048, which is larger than the present
    // 1024.
    struct Case {
        const char* name;
        bool wrapped; // 50 more bytes written at the start: data in both regions
        size_t size;
        bool shrinks;
    } cases[] = {
        {"to 200", false, 200, true},
        {"both regions to 200", true, 200, true},
        {"below the data", false, 40, false},                 // room for 80 bytes, 100 held
        {"below the data in both regions", true, 70, false},  // room for 140 bytes, 150 held
        {"not smaller", false, 1024, false},
        {"zero", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wrapped w;
        std::vector<uint8_t> expected(w.data.begin() + 900, w.data.end());
        if (c.wrapped) {
            const std::vector<uint8_t> more = Pattern(50, 77);
            // The 50 bytes exceed the 24 behind A and go to the larger room in front, which
            // creates region B.
            ASSERT_EQ(KytBipBuffer_Write(w.buffer, more.data(), more.size()), 50);
            expected.insert(expected.end(), more.begin(), more.end());
        }
        const size_t before = KytBipBuffer_BufferSize(w.buffer);
        EXPECT_EQ(KytBipBuffer_Shrink(w.buffer, c.size), c.shrinks);
        EXPECT_EQ(KytBipBuffer_BufferSize(w.buffer), c.shrinks ? c.size + c.size % PageSize() : before);
        EXPECT_TRUE(kyt_event_is_set(KytBipBuffer_Event(w.buffer)));
        // Ten bytes longer than the expected data, so a read that returned too much would show in
        // its count.
        std::vector<uint8_t> read(expected.size() + 10);
        EXPECT_EQ(KytBipBuffer_Read(w.buffer, read.data(), read.size()), static_cast<int64_t>(expected.size()));
        read.resize(expected.size());
        EXPECT_EQ(read, expected);
    }
    EXPECT_FALSE(KytBipBuffer_Shrink(nullptr, 10));
}

TEST(BipBuffer, WriteReserveGrowsToTheAskedSize)
{
    KytBipBuffer* b = KytBipBuffer_New(512, false);
    ASSERT_NE(b, nullptr);
    // Unlike WriteTryReserve, this call grows the buffer: 3000 bytes do not fit into 1024. The
    // full amount can then be committed.
    ASSERT_NE(KytBipBuffer_WriteReserve(b, 3000), nullptr);
    EXPECT_EQ(KytBipBuffer_BufferSize(b), 3000 + 3000 % PageSize());
    KytBipBuffer_WriteCommit(b, 3000);
    EXPECT_EQ(KytBipBuffer_UsedSize(b), 3000u);
    KytBipBuffer_Free(b);
}

TEST(BipBuffer, WriteSplitsAcrossTheEndOfTheRing)
{
    KytBipBuffer* b = KytBipBuffer_New(512, false); // 1024 bytes
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> first = Pattern(700, 5);
    ASSERT_EQ(KytBipBuffer_Write(b, first.data(), 700), 700);
    std::vector<uint8_t> out(1024);
    ASSERT_EQ(KytBipBuffer_Read(b, out.data(), 200), 200); // region A at 200 holding 500

    // 324 bytes fit after A, the other 126 go to the start.
    std::vector<uint8_t> second = Pattern(450, 77);
    EXPECT_EQ(KytBipBuffer_Write(b, second.data(), 450), 450);
    EXPECT_EQ(KytBipBuffer_BufferSize(b), 1024u);
    EXPECT_EQ(KytBipBuffer_UsedSize(b), 950u);
    // A single Read crosses from A into B. The result is the last 500 bytes of `first` followed by
    // all 450 of `second`, so the order of writing is kept.
    ASSERT_EQ(KytBipBuffer_Read(b, out.data(), 1024), 950);
    EXPECT_EQ(std::memcmp(out.data(), first.data() + 200, 500), 0);
    EXPECT_EQ(std::memcmp(out.data() + 500, second.data(), 450), 0);

    // A write that does not fit and is too small to grow the buffer is cut short.
    std::vector<uint8_t> fill = Pattern(1000, 9);
    ASSERT_EQ(KytBipBuffer_Write(b, fill.data(), 1000), 1000);
    // 1000 of 1024 bytes are in use, so 24 of the 100 are taken. The next write finds no room and
    // gets -1, so a caller must handle both a short count and a refusal.
    EXPECT_EQ(KytBipBuffer_Write(b, fill.data(), 100), 24);
    EXPECT_EQ(KytBipBuffer_Write(b, fill.data(), 10), -1);
    EXPECT_EQ(KytBipBuffer_UsedSize(b), 1024u);
    KytBipBuffer_Free(b);
}

TEST(BipBuffer, SynchronizedProducerAndConsumerKeepEveryByte)
{
    constexpr size_t kTotal = 2 * 1024 * 1024;
    const std::vector<uint8_t> source = Pattern(kTotal, 11);
    KytBipBuffer* b = KytBipBuffer_New(0xFFFF, true);
    ASSERT_NE(b, nullptr);

    std::thread producer([&] {
        size_t sent = 0;
        uint32_t seed = 1;
        while (sent < kTotal) {
            // A fixed start value makes the chunk sizes the same in each run. The size comes from
            // the upper bits, since the low bits of such a generator repeat after short periods.
            seed = seed * 1103515245 + 12345;
            size_t chunk = std::min<size_t>(1 + (seed >> 16) % 5000, kTotal - sent);
            // A write may take part of the chunk, so `sent` advances by the returned count and the
            // rest is offered again.
            int64_t n = KytBipBuffer_Write(b, source.data() + sent, chunk);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else
                std::this_thread::yield(); // full: let the consumer drain
        }
    });

    std::vector<uint8_t> received;
    received.reserve(kTotal);
    std::vector<uint8_t> chunk(3000);
    bool reserveAndCommit = false;
    while (received.size() < kTotal) {
        if (kyt_wait_single(KytBipBuffer_Event(b), 10000) != KYT_WAIT_OBJECT_0)
            break;
        // Drains until a pass yields nothing before waiting again, switching between the two ways
        // of reading on each pass.
        for (;;) {
            size_t got = 0;
            reserveAndCommit = !reserveAndCommit;
            if (reserveAndCommit) {
                // The reserved pointer refers to the buffer's own storage. The lock therefore
                // spans reservation, copy and commit, so that the producer cannot change the
                // regions in between.
                KytBipBuffer_Lock(b);
                uint8_t* p = KytBipBuffer_ReadTryReserve(b, chunk.size(), &got);
                if (p) {
                    received.insert(received.end(), p, p + got);
                    KytBipBuffer_ReadCommit(b, got);
                }
                KytBipBuffer_Unlock(b);
            } else {
                int64_t n = KytBipBuffer_Read(b, chunk.data(), chunk.size());
                got = n > 0 ? static_cast<size_t>(n) : 0;
                received.insert(received.end(), chunk.begin(), chunk.begin() + got);
            }
            if (got == 0)
                break;
        }
    }
    // Must come before the assertions: a failing ASSERT leaves the function, and destroying a
    // thread that is still joinable ends the process.
    producer.join();
    ASSERT_EQ(received.size(), kTotal);
    EXPECT_TRUE(received == source);
    // The capacity is unchanged, so about thirty times its size (with 4096-byte pages) passed
    // through by wrapping and not by growing.
    EXPECT_EQ(KytBipBuffer_BufferSize(b), size_t{0xFFFF} + 0xFFFF % PageSize());
    KytBipBuffer_Free(b);
}

} // namespace
