/*
 * Tests a FIFO queue of pointers kept in a growing ring, together with its event, its optional
 * equals and free hooks and its locking. Most tests store small integers as pointers and use Fill
 * to bring the ring into a chosen state, often wrapped, before they check order, count or removal.
 * Items handed to the free hook are collected in a global list that the fixture empties before
 * each test. The last test passes items between two threads, with the event as the wake-up signal.
 */
#include "utils/queue.h"

#include "support/log_capture.h"
#include "utils/event.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Use numbers from 1 up: 0 would normally become a null pointer, which Dequeue also returns for an
// empty queue.
void* Item(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}

intptr_t Value(void* item)
{
    return reinterpret_cast<intptr_t>(item);
}

// Items passed to RecordFree, in call order; global because the hook gets nothing but the item.
std::vector<void*> freed;

void RecordFree(void* item)
{
    freed.push_back(item);
}

// Equals hook for items that point to ints; both pointers must be valid.
bool SameInt(const void* held, const void* other)
{
    return *static_cast<const int*>(held) == *static_cast<const int*>(other);
}

class QueueTest : public ::testing::Test {
protected:
    // Without this, items recorded by an earlier test would still be counted.
    void SetUp() override { freed.clear(); }
};

// Fills the queue so that its ring wraps: `enqueue` items, `dequeue` of them
// taken, then `more` items; numbering starts at 1.
void Fill(KytQueue* q, int enqueue, int dequeue, int more)
{
    // The ASSERT macros leave only this helper, not the test that called it. If items are to be
    // taken, the queue must be empty on entry, because the values are expected from 1 on.
    for (int i = 1; i <= enqueue; ++i)
        ASSERT_TRUE(KytQueue_Enqueue(q, Item(i)));
    for (int i = 1; i <= dequeue; ++i)
        ASSERT_EQ(Value(KytQueue_Dequeue(q)), i);
    for (int i = enqueue + 1; i <= enqueue + more; ++i)
        ASSERT_TRUE(KytQueue_Enqueue(q, Item(i)));
}

TEST_F(QueueTest, DefaultsAreThirtyTwoItemsGrowingByTwo)
{
    // A factor of 1 cannot grow, which exposes the default capacity.
    KytQueue* fixed = KytQueue_New(false, 0, 1);
    ASSERT_NE(fixed, nullptr);
    // 32 items fit and the 33rd is refused, so a capacity of 0 stands for 32.
    for (int i = 1; i <= 32; ++i)
        ASSERT_TRUE(KytQueue_Enqueue(fixed, Item(i)));
    EXPECT_FALSE(KytQueue_Enqueue(fixed, Item(33)));
    EXPECT_EQ(KytQueue_Count(fixed), 32);
    KytQueue_Free(fixed);

    // A negative capacity and a factor of 0 also select the defaults. Holding 200 items needs
    // several growth steps: by doubling, 32, 64, 128, 256.
    KytQueue* q = KytQueue_New(false, -5, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(kyt_event_is_set(KytQueue_Event(q)));
    Fill(q, 200, 0, 0);
    EXPECT_EQ(KytQueue_Count(q), 200);
    for (int i = 1; i <= 200; ++i)
        ASSERT_EQ(Value(KytQueue_Dequeue(q)), i);
    KytQueue_Free(q);
}

TEST_F(QueueTest, GrowthKeepsFifoOrderAcrossTheWrap)
{
    struct Case {
        int capacity, enqueue, dequeue, more;
    };
    // In {4, 4, 2, 3}, items 5 and 6 go into slots 0 and 1 while 3 and 4 stay in slots 2 and 3.
    // Item 7 finds the ring full, and growing must lay the items out as 3 4 5 6 before 7 is added.
    const Case cases[] = {
        {0, 40, 35, 40}, // grows once at the 33rd item, then wraps
        {4, 4, 2, 3},    // grows while wrapped: head 2, tail 2
        {4, 4, 3, 5},    // grows with three items in front of the tail
        {1, 1, 0, 4},    // grows at every power of two
        {3, 3, 1, 1},    // exactly full after a wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.enqueue << "/" << c.dequeue << "/" << c.more);
        KytQueue* q = KytQueue_New(false, c.capacity, 2);
        ASSERT_NE(q, nullptr);
        Fill(q, c.enqueue, c.dequeue, c.more);
        ASSERT_EQ(KytQueue_Count(q), c.enqueue + c.more - c.dequeue);
        // Peek shows the oldest item without taking it, so the loop below starts with the same
        // number.
        EXPECT_EQ(Value(KytQueue_Peek(q)), c.dequeue + 1);
        for (int i = c.dequeue + 1; i <= c.enqueue + c.more; ++i)
            ASSERT_EQ(Value(KytQueue_Dequeue(q)), i);
        EXPECT_EQ(KytQueue_Dequeue(q), nullptr);
        EXPECT_EQ(KytQueue_Peek(q), nullptr);
        KytQueue_Free(q);
    }
}

TEST_F(QueueTest, GrowthFactorOneRefusesWhenFull)
{
    kyt_test::LogCapture log;
    KytQueue* q = KytQueue_New(false, 2, 1);
    ASSERT_NE(q, nullptr);
    // Leaves items 2 and 3 in a full ring of two, with item 3 wrapped into slot 0.
    Fill(q, 2, 1, 1);
    EXPECT_FALSE(KytQueue_Enqueue(q, Item(9)));
    // The refusal logs one warning, and the two items already held come out unchanged.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "cannot grow"), 1);
    EXPECT_EQ(Value(KytQueue_Dequeue(q)), 2);
    EXPECT_EQ(Value(KytQueue_Dequeue(q)), 3);
    EXPECT_EQ(KytQueue_Dequeue(q), nullptr);
    KytQueue_Free(q);
}

TEST_F(QueueTest, EventFollowsContents)
{
    KytQueue* q = KytQueue_New(true, 0, 0);
    ASSERT_NE(q, nullptr);
    kyt_event e = KytQueue_Event(q);
    EXPECT_FALSE(kyt_event_is_set(e));
    KytQueue_Enqueue(q, Item(1));
    KytQueue_Enqueue(q, Item(2));
    EXPECT_TRUE(kyt_event_is_set(e));
    // One item is left, so the event must stay set; only taking the last one resets it.
    KytQueue_Dequeue(q);
    EXPECT_TRUE(kyt_event_is_set(e));
    KytQueue_Dequeue(q);
    EXPECT_FALSE(kyt_event_is_set(e));

    KytQueue_Enqueue(q, Item(3));
    KytQueue_Clear(q, false);
    EXPECT_EQ(KytQueue_Count(q), 0);
    EXPECT_TRUE(kyt_event_is_set(e)); // Clear leaves it; the next Dequeue resets it
    EXPECT_EQ(KytQueue_Dequeue(q), nullptr);
    EXPECT_FALSE(kyt_event_is_set(e));
    KytQueue_Free(q);
}

TEST_F(QueueTest, ClearAndFreePassItemsToTheFreeHook)
{
    KytQueue* q = KytQueue_New(false, 0, 0);
    ASSERT_NE(q, nullptr);
    // The hook belongs to this queue's own object record and has to be set before items are
    // cleared or freed.
    KytQueue_Object(q)->fnObjectFree = &RecordFree;
    Fill(q, 32, 0, 0); // exactly full: head equals tail
    // A walk from head until it meets tail would visit nothing here; all 32 items must reach the
    // hook.
    KytQueue_Clear(q, true);
    EXPECT_EQ(freed.size(), 32u);
    EXPECT_EQ(KytQueue_Count(q), 0);

    Fill(q, 3, 0, 0);
    // With false the items are dropped without the hook, so the count of freed items stays at 32.
    KytQueue_Clear(q, false);
    EXPECT_EQ(freed.size(), 32u);

    freed.clear();
    // Of items 1 to 9 the first three are taken, so Free has 4 to 9 left to hand to the hook,
    // oldest first.
    Fill(q, 5, 3, 4);
    KytQueue_Free(q);
    EXPECT_EQ(freed, (std::vector<void*>{Item(4), Item(5), Item(6), Item(7), Item(8), Item(9)}));
    KytQueue_Free(nullptr);
}

TEST_F(QueueTest, ContainsFindsWrappedItemsWithTheEqualsHook)
{
    KytQueue* q = KytQueue_New(false, 4, 2);
    ASSERT_NE(q, nullptr);
    Fill(q, 4, 2, 2); // items 5 and 6 sit in slots 0 and 1
    EXPECT_TRUE(KytQueue_Contains(q, Item(6)));
    EXPECT_TRUE(KytQueue_Contains(q, Item(3)));
    // Item 1 was taken and its slot now holds item 5.
    EXPECT_FALSE(KytQueue_Contains(q, Item(1)));
    KytQueue_Free(q);

    int values[6] = {1, 2, 3, 4, 5, 6};
    q = KytQueue_New(false, 4, 2);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 4; ++i)
        KytQueue_Enqueue(q, &values[i]);
    KytQueue_Dequeue(q);
    KytQueue_Dequeue(q);
    KytQueue_Enqueue(q, &values[4]);
    KytQueue_Enqueue(q, &values[5]); // wraps into slot 1
    int probe = 6;
    // The probe has the value 6 but another address than values[5], so only the equals hook can
    // match it.
    EXPECT_FALSE(KytQueue_Contains(q, &probe)); // pointer identity by default
    KytQueue_Object(q)->fnObjectEquals = &SameInt;
    EXPECT_TRUE(KytQueue_Contains(q, &probe));
    // The items are ints on the stack, so Remove is told not to free the one it finds.
    EXPECT_TRUE(KytQueue_Remove(q, &probe, false));
    EXPECT_FALSE(KytQueue_Contains(q, &probe));
    // The value 1 was dequeued earlier, so a match would mean that the search reads outside the
    // live items.
    probe = 1;
    EXPECT_FALSE(KytQueue_Contains(q, &probe));
    KytQueue_Free(q);
}

TEST_F(QueueTest, RemoveKeepsTheOrderOfTheOthers)
{
    KytQueue* q = KytQueue_New(false, 4, 2);
    ASSERT_NE(q, nullptr);
    KytQueue_Object(q)->fnObjectFree = &RecordFree;
    Fill(q, 4, 2, 2); // ring order 3 4 5 6, wrapped
    EXPECT_TRUE(KytQueue_Remove(q, Item(4), true));
    EXPECT_EQ(freed, std::vector<void*>{Item(4)});
    // A second try finds nothing and must not call the hook again.
    EXPECT_FALSE(KytQueue_Remove(q, Item(4), true));
    EXPECT_TRUE(KytQueue_Remove(q, Item(6), false));
    EXPECT_EQ(freed.size(), 1u);
    // The two removals left 3 and 5, so 7 and 8 fit into the four slots and follow them in order.
    ASSERT_TRUE(KytQueue_Enqueue(q, Item(7)));
    ASSERT_TRUE(KytQueue_Enqueue(q, Item(8)));
    ASSERT_EQ(KytQueue_Count(q), 4);
    for (intptr_t expected : {3, 5, 7, 8})
        EXPECT_EQ(Value(KytQueue_Dequeue(q)), expected);
    EXPECT_EQ(KytQueue_Count(q), 0);
    KytQueue_Free(q);
}

TEST_F(QueueTest, RemoveAtCountsFromTheHead)
{
    KytQueue* q = KytQueue_New(false, 4, 2);
    ASSERT_NE(q, nullptr);
    KytQueue_Object(q)->fnObjectFree = &RecordFree;
    Fill(q, 4, 3, 2); // ring order 4 5 6, head in slot 3
    // Valid positions are 0 to 2 here; 3 equals the count and is refused, as is -1.
    EXPECT_EQ(KytQueue_RemoveAt(q, 3, false), nullptr);
    EXPECT_EQ(KytQueue_RemoveAt(q, -1, false), nullptr);
    // Position 1 from a head in slot 3 wraps to slot 0, which holds item 5.
    EXPECT_EQ(Value(KytQueue_RemoveAt(q, 1, false)), 5);
    EXPECT_TRUE(freed.empty());
    // The item is returned even though it went to the free hook. With a hook that really releases
    // it, the caller may not use the pointer any more.
    EXPECT_EQ(Value(KytQueue_RemoveAt(q, 0, true)), 4);
    EXPECT_EQ(freed, std::vector<void*>{Item(4)});
    EXPECT_EQ(KytQueue_Count(q), 1);
    EXPECT_EQ(Value(KytQueue_Peek(q)), 6);
    // Only item 6 is still queued. Item 5 was removed without freeing, so it never reaches the
    // hook.
    KytQueue_Free(q);
    EXPECT_EQ(freed, (std::vector<void*>{Item(4), Item(6)}));
}

// Each call on a null queue gives its failure or empty result instead of reading through the
// pointer.
TEST_F(QueueTest, NullQueueIsHarmless)
{
    EXPECT_FALSE(KytQueue_Enqueue(nullptr, Item(1)));
    EXPECT_EQ(KytQueue_Dequeue(nullptr), nullptr);
    EXPECT_EQ(KytQueue_Count(nullptr), 0);
    EXPECT_FALSE(KytQueue_Contains(nullptr, Item(1)));
    EXPECT_FALSE(KytQueue_Remove(nullptr, Item(1), true));
    EXPECT_EQ(KytQueue_RemoveAt(nullptr, 0, true), nullptr);
    EXPECT_EQ(KytQueue_Object(nullptr), nullptr);
}

TEST_F(QueueTest, SynchronizedQueueHandsItemsAcrossThreads)
{
    constexpr int kItems = 5000;
    KytQueue* q = KytQueue_New(true, 0, 0);
    ASSERT_NE(q, nullptr);
    std::thread producer([q] {
        for (int i = 1; i <= kItems; ++i) {
            KytQueue_Lock(q); // re-entrant for the holder
            KytQueue_Enqueue(q, Item(i));
            KytQueue_Unlock(q);
        }
    });
    std::vector<intptr_t> received;
    while (received.size() < static_cast<size_t>(kItems)) {
        // The wait is bounded, so a lost signal ends the loop and fails the size check instead of
        // hanging the test.
        if (kyt_wait_single(KytQueue_Event(q), 10000) != KYT_WAIT_OBJECT_0)
            break;
        // Drains until null, since one signal can stand for many items. The Dequeue that finds the
        // queue empty also leaves the event reset, so the next wait blocks until more arrives.
        while (void* item = KytQueue_Dequeue(q))
            received.push_back(Value(item));
    }
    // Must come before the assertions: a failed ASSERT returns at once, and destroying a thread
    // that is still joinable terminates the program.
    producer.join();
    ASSERT_EQ(received.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(received[i], i + 1);
    EXPECT_EQ(KytQueue_Count(q), 0);
    KytQueue_Free(q);
}

} // namespace
