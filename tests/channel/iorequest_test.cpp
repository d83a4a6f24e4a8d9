#include "channel/iorequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_frees = 0;

void CountingFree(void* memory)
{
    ++g_frees;
    std::free(memory);
}

void* Bytes(const std::string& text)
{
    void* data = std::malloc(text.size());
    std::memcpy(data, text.data(), text.size());
    return data;
}

std::string Text(const KytIoBuffer& buffer)
{
    return std::string(static_cast<const char*>(buffer.data), buffer.length);
}

class IoRequestTest : public ::testing::Test {
protected:
    void SetUp() override { g_frees = 0; }
};

TEST_F(IoRequestTest, BufferTransferTakesOwnedDataAndCopiesForeignData)
{
    // Owned: the destination takes the descriptor; the source keeps its pointer but no longer releases it.
    KytIoBuffer source{KYT_IO_BUFFER_OWNS_DATA, 3, Bytes("abc"), CountingFree};
    KytIoBuffer taken{};
    ASSERT_TRUE(KytIoBuffer_Transfer(&taken, &source));
    EXPECT_EQ(taken.data, source.data);
    EXPECT_EQ(taken.flags, KYT_IO_BUFFER_OWNS_DATA);
    EXPECT_EQ(source.flags & KYT_IO_BUFFER_OWNS_DATA, 0u);
    KytIoBuffer_Free(&source);
    EXPECT_EQ(g_frees, 0);
    KytIoBuffer_Free(&taken);
    EXPECT_EQ(g_frees, 1);

    // Foreign (unowned): a private copy with the default free function.
    char foreign[] = "xyz";
    KytIoBuffer view{0, 3, foreign, CountingFree};
    KytIoBuffer copy{};
    ASSERT_TRUE(KytIoBuffer_Transfer(&copy, &view));
    EXPECT_NE(copy.data, static_cast<void*>(foreign));
    EXPECT_EQ(copy.flags, KYT_IO_BUFFER_OWNS_DATA);
    EXPECT_EQ(Text(copy), "xyz");
    KytIoBuffer_Free(&copy);
    EXPECT_EQ(g_frees, 1); // released by the default free, not the source's

    // Foreign and empty: flags exactly 2, nothing to release.
    KytIoBuffer empty{0, 0, nullptr, nullptr};
    KytIoBuffer none{};
    ASSERT_TRUE(KytIoBuffer_Transfer(&none, &empty));
    EXPECT_EQ(none.flags, KYT_IO_BUFFER_OWNS_DATA);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.length, 0u);
    KytIoBuffer_Free(&none);

    // Bytes claimed without data cannot be copied.
    KytIoBuffer broken{0, 5, nullptr, nullptr};
    KytIoBuffer out{};
    EXPECT_FALSE(KytIoBuffer_Transfer(&out, &broken));
}

// A descriptor's heap bit stays its own: taking over from an embedded descriptor must not leave a heap
// duplicate that never releases itself, and taking over from a heap descriptor must not make an embedded one
// pass itself to free (ASan reports either).
TEST_F(IoRequestTest, BufferDuplicateKeepsTheDescriptorsOwnHeapBit)
{
    KytIoBuffer embedded{KYT_IO_BUFFER_OWNS_DATA, 2, Bytes("hi"), CountingFree};
    KytIoBuffer* duplicate = KytIoBuffer_Duplicate(&embedded);
    ASSERT_NE(duplicate, nullptr);
    EXPECT_EQ(duplicate->flags, KYT_IO_BUFFER_HEAP | KYT_IO_BUFFER_OWNS_DATA);
    KytIoBuffer_Free(duplicate); // data and descriptor
    EXPECT_EQ(g_frees, 2);

    KytIoBuffer* heap = KytIoBuffer_New();
    ASSERT_NE(heap, nullptr);
    heap->flags |= KYT_IO_BUFFER_OWNS_DATA;
    heap->data = Bytes("yo");
    heap->length = 2;
    KytIoBuffer inner{};
    ASSERT_TRUE(KytIoBuffer_Transfer(&inner, heap));
    EXPECT_EQ(inner.flags, KYT_IO_BUFFER_OWNS_DATA);
    KytIoBuffer_Free(heap);   // the descriptor only
    KytIoBuffer_Free(&inner); // the data only
}

TEST_F(IoRequestTest, RequestTransferAndDuplicateHandOverBuffers)
{
    KytIoRequest* heap = KytIoRequest_New();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->flags, KYT_IO_REQUEST_HEAP);
    EXPECT_EQ(heap->complete, nullptr);
    EXPECT_EQ(heap->status, 0);
    heap->type = 7;
    heap->id = 42;
    heap->flags |= KYT_IO_REQUEST_SYNCHRONOUS;
    heap->input = {KYT_IO_BUFFER_OWNS_DATA, 4, Bytes("data"), CountingFree};
    char reply[] = "ok";
    heap->output = {0, 2, reply, nullptr};

    // Into a stack record: its heap bit stays clear, so freeing it never releases the stack memory.
    KytIoRequest local;
    KytIoRequest_Zero(&local);
    ASSERT_TRUE(KytIoRequest_Transfer(&local, heap));
    EXPECT_EQ(local.flags, KYT_IO_REQUEST_SYNCHRONOUS);
    EXPECT_EQ(local.type, 7u);
    EXPECT_EQ(local.id, 42u);
    EXPECT_EQ(local.free, nullptr);
    EXPECT_EQ(Text(local.input), "data");
    EXPECT_EQ(Text(local.output), "ok");
    EXPECT_NE(local.output.data, static_cast<void*>(reply));

    KytIoRequest* duplicate = KytIoRequest_Duplicate(&local);
    ASSERT_NE(duplicate, nullptr);
    EXPECT_EQ(duplicate->flags, KYT_IO_REQUEST_HEAP | KYT_IO_REQUEST_SYNCHRONOUS);
    EXPECT_EQ(duplicate->input.data, local.input.data); // taken over, not copied

    KytIoRequest_Free(heap);   // record only: its input moved on
    KytIoRequest_Free(&local); // nothing: both buffers moved to the duplicate
    EXPECT_EQ(g_frees, 0);
    KytIoRequest_Free(duplicate);
    EXPECT_EQ(g_frees, 1); // the input through its own free function; output and record by the default
}

TEST_F(IoRequestTest, InitAndDefaultCompletion)
{
    KytIoRequest request;
    std::memset(&request, 0xA5, sizeof(request));
    KytIoRequest_Init(&request);
    EXPECT_EQ(request.flags, 0u);
    EXPECT_EQ(request.status, 1);
    EXPECT_EQ(request.complete, KytIoRequest_DefaultComplete);
    EXPECT_EQ(request.input.data, nullptr);
    request.input = {KYT_IO_BUFFER_OWNS_DATA, 1, Bytes("z"), CountingFree};
    EXPECT_EQ(request.complete(&request, -1), 1); // frees whatever the status
    EXPECT_EQ(g_frees, 1);
}

TEST_F(IoRequestTest, IrpNames)
{
    const struct {
        uint32_t type;
        const char* name;
    } cases[] = {{1, "Send"},       {2, "Recv"},         {3, "InitBegin"}, {4, "InitFinish"}, {5, "Register"},
                 {6, "Unregister"}, {7, "Open"},         {8, "Close"},     {9, "Start"},      {10, "Stop"},
                 {11, "Suspend"},   {12, "Resume"},      {13, "Access"},   {0, "Unknown"},    {14, "Unknown"},
                 {20, "Unknown"},   {0x10002, "Unknown"}};
    for (const auto& c : cases)
        EXPECT_STREQ(KytChannel_GetIrpName(c.type), c.name) << c.type;
}

KytIoRequest Numbered(uint32_t n)
{
    KytIoRequest r;
    KytIoRequest_Init(&r);
    r.id = n;
    r.input = {KYT_IO_BUFFER_OWNS_DATA, sizeof(n), std::malloc(sizeof(n)), CountingFree};
    std::memcpy(r.input.data, &n, sizeof(n));
    return r;
}

// The ring doubles when full and keeps first-in first-out order, also when the full ring has wrapped (head not
// at 0); the events follow the count.
TEST_F(IoRequestTest, QueueGrowsAcrossTheWrapInOrder)
{
    for (int offset : {0, 5, 31}) {
        KytIoQueue* queue = KytIoQueue_New();
        ASSERT_NE(queue, nullptr);
        EXPECT_TRUE(kyt_event_is_set(KytIoQueue_GetEmptyEvent(queue)));
        EXPECT_FALSE(kyt_event_is_set(KytIoQueue_GetAvailableEvent(queue)));
        uint32_t next = 0;
        uint32_t expected = 0;
        // Move head to `offset`.
        for (int i = 0; i < offset; ++i) {
            KytIoRequest r = Numbered(next++);
            ASSERT_TRUE(KytIoQueue_Enqueue(queue, &r));
            KytIoRequest out;
            KytIoRequest_Zero(&out);
            ASSERT_TRUE(KytIoQueue_Dequeue(queue, &out));
            EXPECT_EQ(out.id, expected++);
            KytIoRequest_Free(&out);
        }
        EXPECT_TRUE(kyt_event_is_set(KytIoQueue_GetEmptyEvent(queue)));
        // 33 records without a dequeue: the 33rd grows the ring to 64.
        for (int i = 0; i < 33; ++i) {
            KytIoRequest r = Numbered(next++);
            ASSERT_TRUE(KytIoQueue_Enqueue(queue, &r));
            EXPECT_FALSE(kyt_event_is_set(KytIoQueue_GetEmptyEvent(queue)));
            EXPECT_TRUE(kyt_event_is_set(KytIoQueue_GetAvailableEvent(queue)));
        }
        EXPECT_EQ(KytIoQueue_Capacity(queue), 64) << offset;
        EXPECT_EQ(KytIoQueue_Count(queue), 33);
        for (int i = 0; i < 33; ++i) {
            KytIoRequest out;
            KytIoRequest_Zero(&out);
            ASSERT_TRUE(KytIoQueue_Dequeue(queue, &out));
            EXPECT_EQ(out.id, expected) << "offset " << offset;
            uint32_t payload = 0;
            std::memcpy(&payload, out.input.data, sizeof(payload));
            EXPECT_EQ(payload, expected);
            ++expected;
            KytIoRequest_Free(&out);
        }
        EXPECT_TRUE(kyt_event_is_set(KytIoQueue_GetEmptyEvent(queue)));
        EXPECT_FALSE(kyt_event_is_set(KytIoQueue_GetAvailableEvent(queue)));
        KytIoRequest none;
        KytIoRequest_Zero(&none);
        EXPECT_FALSE(KytIoQueue_Dequeue(queue, &none));
        KytIoQueue_Free(queue);
        EXPECT_EQ(g_frees, offset + 33);
        g_frees = 0;
    }
}

// Unowned payloads are copied on the way out of the queue; records left at Free release their buffers.
TEST_F(IoRequestTest, QueueCopiesForeignPayloadsAndReleasesLeftovers)
{
    KytIoQueue* queue = KytIoQueue_New();
    ASSERT_NE(queue, nullptr);
    char foreign[] = "view";
    KytIoRequest r;
    KytIoRequest_Init(&r);
    r.input = {0, 4, foreign, nullptr};
    ASSERT_TRUE(KytIoQueue_Enqueue(queue, &r));
    KytIoRequest out;
    KytIoRequest_Zero(&out);
    ASSERT_TRUE(KytIoQueue_Dequeue(queue, &out));
    EXPECT_NE(out.input.data, static_cast<void*>(foreign));
    EXPECT_EQ(Text(out.input), "view");
    KytIoRequest_Free(&out);

    for (uint32_t i = 0; i < 3; ++i) {
        KytIoRequest left = Numbered(i);
        ASSERT_TRUE(KytIoQueue_Enqueue(queue, &left));
    }
    KytIoQueue_Free(queue);
    EXPECT_EQ(g_frees, 3);
    EXPECT_FALSE(KytIoQueue_Enqueue(nullptr, &r));
    EXPECT_FALSE(KytIoQueue_Dequeue(nullptr, &out));
}

KytIoRequest Sized(uint32_t id, uint32_t length)
{
    KytIoRequest r;
    KytIoRequest_Init(&r);
    r.id = id;
    if (length > 0) {
        r.input.flags = KYT_IO_BUFFER_OWNS_DATA;
        r.input.data = std::calloc(1, length);
        r.input.length = length;
    }
    return r;
}

uint32_t TakeId(KytIoQueue* queue)
{
    KytIoRequest out;
    KytIoRequest_Zero(&out);
    if (!KytIoQueue_Dequeue(queue, &out))
        return UINT32_MAX;
    const uint32_t id = out.id;
    KytIoRequest_Free(&out);
    return id;
}

// What a queue takes is bounded by its records' bytes plus their own size: many small records are bounded too, a
// record without data (the stop record) always gets in, and an empty queue takes one record of any size.
TEST_F(IoRequestTest, QueueRefusesWhatWouldTakeItPastItsLimit)
{
    KytIoQueue* fresh = KytIoQueue_New();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(KytIoQueue_GetLimit(fresh), KYT_IO_QUEUE_DEFAULT_LIMIT);
    KytIoQueue_Free(fresh);

    const uint64_t cost = sizeof(KytIoRequest) + 1000;
    struct Case {
        uint64_t limit;
        uint32_t length;
        int32_t fits;
    } cases[] = {
        {4 * cost, 1000, 4},                    // exactly four
        {4 * cost - 1, 1000, 3},                // one byte short of four
        {4 * (sizeof(KytIoRequest) + 1), 1, 4}, // tiny records count their record too
        {100, 5000, 1},                         // the first record of an empty queue always fits
    };
    for (const Case& c : cases) {
        KytIoQueue* queue = KytIoQueue_New();
        ASSERT_NE(queue, nullptr);
        KytIoQueue_SetLimit(queue, c.limit);
        int32_t taken = 0;
        for (uint32_t i = 0; i < 100; ++i) {
            KytIoRequest r = Sized(i, c.length);
            if (!KytIoQueue_Enqueue(queue, &r)) {
                KytIoRequest_Free(&r); // still the caller's
                break;
            }
            ++taken;
        }
        EXPECT_EQ(taken, c.fits) << "limit " << c.limit;
        EXPECT_EQ(KytIoQueue_Bytes(queue), static_cast<uint64_t>(taken) * (sizeof(KytIoRequest) + c.length));
        EXPECT_FALSE(KytIoQueue_IsCutOff(queue)); // a refused Enqueue does not cut the queue off
        // A record taken out makes room for one more.
        EXPECT_EQ(TakeId(queue), 0u);
        KytIoRequest more = Sized(500, c.length);
        EXPECT_TRUE(KytIoQueue_Enqueue(queue, &more)) << "limit " << c.limit;
        KytIoRequest stop = Sized(999, 0);
        stop.flags = KYT_IO_REQUEST_STOP;
        EXPECT_TRUE(KytIoQueue_Enqueue(queue, &stop)) << "a full queue still takes its stop record";
        KytIoQueue_Free(queue);
    }

    // Without a limit the queue grows as before.
    KytIoQueue* unbounded = KytIoQueue_New();
    ASSERT_NE(unbounded, nullptr);
    KytIoQueue_SetLimit(unbounded, 0);
    for (uint32_t i = 0; i < 40; ++i) {
        KytIoRequest r = Sized(i, 1 << 20);
        ASSERT_TRUE(KytIoQueue_Enqueue(unbounded, &r)) << i;
    }
    KytIoQueue_Free(unbounded);
}

// A producer that outpaces its consumer waits for room: everything arrives, in order, and the queue never holds
// more than its limit.
TEST_F(IoRequestTest, EnqueueWaitSlowsTheProducerToTheConsumersPace)
{
    KytIoQueue* queue = KytIoQueue_New();
    ASSERT_NE(queue, nullptr);
    const uint32_t length = 4096;
    const uint64_t limit = 3 * (sizeof(KytIoRequest) + length);
    KytIoQueue_SetLimit(queue, limit);
    constexpr uint32_t kRecords = 200;
    std::atomic<uint64_t> most{0};
    std::vector<uint32_t> received;
    std::thread consumer([&] {
        while (received.size() < kRecords) {
            kyt_wait_single(KytIoQueue_GetAvailableEvent(queue), 10000);
            most = std::max<uint64_t>(most, KytIoQueue_Bytes(queue));
            const uint32_t id = TakeId(queue);
            if (id != UINT32_MAX)
                received.push_back(id);
            std::this_thread::yield();
        }
    });
    bool allTaken = true;
    for (uint32_t i = 0; i < kRecords && allTaken; ++i) {
        KytIoRequest r = Sized(i, length);
        allTaken = KytIoQueue_EnqueueWait(queue, &r, 30000);
        if (!allTaken)
            KytIoRequest_Free(&r);
        most = std::max<uint64_t>(most, KytIoQueue_Bytes(queue));
    }
    if (!allTaken) {
        // Let the consumer end: it waits for records that will not come.
        for (uint32_t i = static_cast<uint32_t>(received.size()); i < kRecords; ++i) {
            KytIoRequest r = Sized(i, 0);
            KytIoQueue_Enqueue(queue, &r);
        }
    }
    consumer.join();
    EXPECT_TRUE(allTaken);
    EXPECT_FALSE(KytIoQueue_IsCutOff(queue));
    EXPECT_LE(most.load(), limit);
    ASSERT_EQ(received.size(), kRecords);
    for (uint32_t i = 0; i < kRecords; ++i)
        EXPECT_EQ(received[i], i);
    KytIoQueue_Free(queue);
}

// A queue nobody drains is cut off from its producer after the wait: that record and every later one are refused
// at once, even when room appears, while the queue's own records (the stop record) still get in.
TEST_F(IoRequestTest, EnqueueWaitCutsOffAProducerWhoseDataStaysUnread)
{
    KytIoQueue* queue = KytIoQueue_New();
    ASSERT_NE(queue, nullptr);
    KytIoQueue_SetLimit(queue, 2 * (sizeof(KytIoRequest) + 100));
    for (uint32_t i = 0; i < 2; ++i) {
        KytIoRequest r = Sized(i, 100);
        ASSERT_TRUE(KytIoQueue_EnqueueWait(queue, &r, 0));
    }
    KytIoRequest late = Sized(2, 100);
    EXPECT_FALSE(KytIoQueue_EnqueueWait(queue, &late, 20));
    KytIoRequest_Free(&late);
    EXPECT_TRUE(KytIoQueue_IsCutOff(queue));
    EXPECT_EQ(KytIoQueue_Count(queue), 2);

    EXPECT_EQ(TakeId(queue), 0u);
    EXPECT_EQ(TakeId(queue), 1u);
    KytIoRequest after = Sized(3, 100);
    EXPECT_FALSE(KytIoQueue_EnqueueWait(queue, &after, 10000)) << "a cut-off producer stays cut off";
    KytIoRequest_Free(&after);
    KytIoRequest stop = Sized(4, 0);
    stop.flags = KYT_IO_REQUEST_STOP;
    EXPECT_TRUE(KytIoQueue_Enqueue(queue, &stop));
    EXPECT_EQ(TakeId(queue), 4u);
    EXPECT_FALSE(KytIoQueue_EnqueueWait(nullptr, &stop, 0));
    EXPECT_FALSE(KytIoQueue_IsCutOff(nullptr));
    KytIoQueue_Free(queue);
}

} // namespace
