/*
 * Exercises the KytArrayList C interface: growth, sorted and indexed inserts, searches, removals,
 * iterators, locking and null arguments. Items are mostly integers cast to pointers, so a list can
 * be compared with plain numbers and nothing has to be allocated for it. Tests install their own
 * equality and free hooks through the list's KytObject, and freed items land in one global vector
 * that the fixture empties before each test. Iterators run from KytArrayList_It through Done,
 * Current, Move or Next to Finish. The locking tests start a second thread that adds an item and
 * signals an event, which shows whether the list could be entered at that moment.
 */
#include "utils/arraylist.h"

#include "utils/event.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Items are small integers disguised as pointers, unless a test needs heap ones.
void* P(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

uintptr_t V(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Global because the free hook receives only the item and has no user argument to carry a
// container. The order of entries is the order of hook calls, which several tests check.
std::vector<void*> g_freed;

void RecordFree(void* item)
{
    g_freed.push_back(item);
}

struct Keyed {
    int key;
    int tag;
};

// A negative result places item before existing, and zero means equal keys. The subtraction needs
// keys small enough that their difference fits in an int.
int CompareKey(const void* item, const void* existing)
{
    return static_cast<const Keyed*>(item)->key - static_cast<const Keyed*>(existing)->key;
}

bool SameKey(const void* item, const void* other)
{
    return static_cast<const Keyed*>(item)->key == static_cast<const Keyed*>(other)->key;
}

// Reads by index rather than through an iterator, so a check of the list's contents doesn't depend
// on the iterator code.
std::vector<uintptr_t> Contents(KytArrayList* list)
{
    std::vector<uintptr_t> out;
    for (int32_t i = 0; i < KytArrayList_Count(list); ++i)
        out.push_back(V(KytArrayList_GetItem(list, i)));
    return out;
}

// The caller owns the list and must free it. Values should be nonzero, because a stored 0 would
// read back as the same null that GetItem returns for a bad index.
KytArrayList* ListOf(std::initializer_list<uintptr_t> values, bool synchronized = false)
{
    KytArrayList* list = KytArrayList_New(synchronized);
    for (uintptr_t v : values)
        KytArrayList_Add(list, P(v));
    return list;
}

// Visits every item with Current/Move, as callers usually loop.
std::vector<uintptr_t> Visit(KytArrayListIt* it)
{
    std::vector<uintptr_t> out;
    // Done has to be tested before Current, which returns null past the end. The iterator is left
    // at its end, so the caller must Reset it before another walk and still has to Finish it.
    while (!KytArrayListIt_Done(it)) {
        out.push_back(V(KytArrayListIt_Current(it)));
        KytArrayListIt_Move(it);
    }
    return out;
}

// Adds an item from another thread; Added() tells whether it got through while the caller waited.
class OtherThreadAdd {
public:
    // The event is created in the initializer list, before the body starts the thread, so the
    // thread can't signal a handle that doesn't exist yet.
    OtherThreadAdd(KytArrayList* list, void* item) : added_(kyt_event_create(true, false))
    {
        thread_ = std::thread([this, list, item] {
            KytArrayList_Add(list, item);
            kyt_event_set(added_);
        });
    }
    // Joining comes first because the thread still uses the event until it ends. The join waits
    // for the Add to return, so the thread running this destructor must no longer hold the list's
    // lock.
    ~OtherThreadAdd()
    {
        thread_.join();
        kyt_event_close(added_);
    }
    // The wait is bounded: an Add that stays blocked gives false here instead of stopping the test
    // at this point.
    bool Added() { return kyt_wait_single(added_, 10000) == KYT_WAIT_OBJECT_0; }

private:
    kyt_event added_;
    std::thread thread_;
};

class ArrayList : public ::testing::Test {
protected:
    // The vector outlives each test, so entries recorded by an earlier one would otherwise spoil
    // the size and order checks.
    void SetUp() override { g_freed.clear(); }
};

TEST_F(ArrayList, NewHasDefaults)
{
    KytArrayList* list = KytArrayList_New(true);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KytArrayList_Capacity(list), 32);
    EXPECT_EQ(KytArrayList_Count(list), 0);
    EXPECT_TRUE(KytArrayList_IsEmpty(list));
    EXPECT_TRUE(KytArrayList_IsSynchronized(list));
    KytObject* object = KytArrayList_Object(list);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->fnObjectEquals, &KytArrayList_DefaultEquals);
    EXPECT_EQ(object->fnObjectFree, nullptr);
    void** slots = nullptr;
    EXPECT_EQ(KytArrayList_Items(list, &slots), 0);
    ASSERT_NE(slots, nullptr);
    // With a capacity of 32, index 31 is the last slot. It lies beyond the count of 0, yet it must
    // already be null.
    EXPECT_EQ(slots[31], nullptr);
    KytArrayList_Free(list);
    KytArrayList* plain = KytArrayList_New(false);
    EXPECT_FALSE(KytArrayList_IsSynchronized(plain));
    KytArrayList_Free(plain);
    KytArrayList_Free(nullptr);
}

TEST_F(ArrayList, AddGrowsByDoubling)
{
    KytArrayList* list = KytArrayList_New(false);
    // Add returns the index of the new item, so the 32 adds give 0 to 31 and fill the list exactly
    // without growing it.
    for (uintptr_t i = 0; i < 32; ++i)
        ASSERT_EQ(KytArrayList_Add(list, P(i + 1)), static_cast<int32_t>(i));
    EXPECT_EQ(KytArrayList_Capacity(list), 32);
    EXPECT_EQ(KytArrayList_Add(list, P(33)), 32);
    EXPECT_EQ(KytArrayList_Capacity(list), 64);
    // Adds items 34 to 65. The 65th no longer fits in 64 slots and forces the second doubling, to
    // 128.
    for (uintptr_t i = 33; i < 65; ++i)
        KytArrayList_Add(list, P(i + 1));
    EXPECT_EQ(KytArrayList_Capacity(list), 128);
    EXPECT_EQ(KytArrayList_Count(list), 65);
    void** slots = nullptr;
    // The slots are fetched after the last growth, so the loop below checks that both doublings
    // carried every item over in order.
    ASSERT_EQ(KytArrayList_Items(list, &slots), 65);
    for (uintptr_t i = 0; i < 65; ++i)
        ASSERT_EQ(V(slots[i]), i + 1);
    KytArrayList_Free(list);
}

TEST_F(ArrayList, InsertAtBounds)
{
    KytArrayList* list = ListOf({1, 2, 3});
    EXPECT_TRUE(KytArrayList_InsertAt(list, 3, P(4)));  // index == count appends
    EXPECT_FALSE(KytArrayList_InsertAt(list, 5, P(9))); // count + 1
    EXPECT_FALSE(KytArrayList_InsertAt(list, -1, P(9)));
    EXPECT_TRUE(KytArrayList_InsertAt(list, 1, P(7))); // inside shifts up
    EXPECT_TRUE(KytArrayList_InsertAt(list, 0, P(8)));
    // From 1 2 3, the append gives 1 2 3 4, the insert at 1 gives 1 7 2 3 4, and the insert at 0
    // puts 8 in front. The two rejected inserts leave no trace.
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{8, 1, 7, 2, 3, 4}));
    KytArrayList_Free(list);
}

TEST_F(ArrayList, SortedInsertPutsEqualKeysAfterExisting)
{
    KytArrayList* list = KytArrayList_New(true);
    // Each entry is a key and a tag, where the tag records the order of insertion. It tells apart
    // the three items that share key 3.
    Keyed items[] = {{5, 0}, {1, 1}, {3, 2}, {3, 3}, {9, 4}, {0, 5}, {3, 6}};
    for (Keyed& k : items)
        ASSERT_GE(KytArrayList_Insert(list, &k, &CompareKey), 0);
    std::vector<int> tags;
    for (int32_t i = 0; i < KytArrayList_Count(list); ++i)
        tags.push_back(static_cast<Keyed*>(KytArrayList_GetItem(list, i))->tag);
    // The keys now run 0 1 3 3 3 5 9. Tags 2, 3 and 6 of key 3 keep their insertion order, so the
    // sort is stable.
    EXPECT_EQ(tags, (std::vector<int>{5, 1, 2, 3, 6, 0, 4}));
    Keyed last{3, 7};
    // Three items with key 3 sit at indexes 2 to 4, so a fourth goes in at 5.
    EXPECT_EQ(KytArrayList_Insert(list, &last, &CompareKey), 5);
    // With no compare function there is no position to choose: the insert fails and the count
    // stays at 8.
    EXPECT_EQ(KytArrayList_Insert(list, &last, nullptr), -1);
    EXPECT_EQ(KytArrayList_Count(list), 8);
    KytArrayList_Free(list);
}

TEST_F(ArrayList, GetSetHeadTailBounds)
{
    KytArrayList* list = KytArrayList_New(false);
    EXPECT_EQ(KytArrayList_GetHead(list), nullptr);
    EXPECT_EQ(KytArrayList_GetTail(list), nullptr);
    KytArrayList_Add(list, P(42));
    EXPECT_EQ(V(KytArrayList_GetHead(list)), 42u);
    EXPECT_EQ(V(KytArrayList_GetTail(list)), 42u);
    // With one item, a reverse walk starts at index 0, which is also its last stop. It must still
    // visit that item once.
    KytArrayListIt* it = KytArrayList_It(list, KYT_ARRAYLIST_IT_REVERSE);
    EXPECT_EQ(Visit(it), (std::vector<uintptr_t>{42}));
    KytArrayListIt_Finish(it);

    KytArrayList_Add(list, P(43));
    EXPECT_EQ(V(KytArrayList_GetTail(list)), 43u);
    EXPECT_TRUE(KytArrayList_SetItem(list, 1, P(44)));
    EXPECT_EQ(V(KytArrayList_GetItem(list, 1)), 44u);
    // Index 2 equals the count. SetItem only replaces existing items, whereas InsertAt accepts
    // that index and appends.
    EXPECT_FALSE(KytArrayList_SetItem(list, 2, P(1)));
    EXPECT_FALSE(KytArrayList_SetItem(list, -1, P(1)));
    EXPECT_EQ(KytArrayList_GetItem(list, 2), nullptr);
    EXPECT_EQ(KytArrayList_GetItem(list, -1), nullptr);
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{42, 44}));
    KytArrayList_Free(list);
}

TEST_F(ArrayList, IndexOfRanges)
{
    KytArrayList* list = ListOf({7, 1, 7, 2, 7});
    // A count of -1 searches to the end. A negative start is moved to 0 without shortening the
    // count: start -3 with count 2 covers indexes 0 and 1 and finds the 7 at 0. Ranges running
    // past the end are cut off, so start 3 with count 100 covers 3 and 4. INT32_MAX with start 2
    // checks that adding the two can't overflow and lose the match at 3.
    struct Case {
        uintptr_t item;
        // The first and last fields are the expected results of IndexOf and LastIndexOf over the
        // same range. Both are list indexes, not offsets from start, and -1 means no match.
        int32_t start, count, first, last;
    } cases[] = {
        {7, 0, -1, 0, 4},  {7, 1, -1, 2, 4},   {7, -3, 2, 0, 0},  {7, 1, 1, -1, -1},  {7, 1, 2, 2, 2},
        {7, 3, 100, 4, 4}, {7, 5, -1, -1, -1}, {7, 0, 0, -1, -1}, {9, 0, -1, -1, -1}, {2, 2, INT32_MAX, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "item " << c.item << " start " << c.start << " count " << c.count);
        EXPECT_EQ(KytArrayList_IndexOf(list, P(c.item), c.start, c.count), c.first);
        EXPECT_EQ(KytArrayList_LastIndexOf(list, P(c.item), c.start, c.count), c.last);
    }
    EXPECT_TRUE(KytArrayList_Contains(list, P(2)));
    EXPECT_FALSE(KytArrayList_Contains(list, P(3)));
    KytArrayList_Free(list);
}

TEST_F(ArrayList, EqualsHookDrivesSearchAndRemove)
{
    KytArrayList* list = KytArrayList_New(false);
    Keyed a{1, 0}, b{2, 1}, a2{1, 2};
    KytArrayList_Add(list, &a);
    KytArrayList_Add(list, &b);
    KytArrayList_Add(list, &a2);
    Keyed probe{1, 9};
    EXPECT_FALSE(KytArrayList_Contains(list, &probe)); // pointer identity by default
    // The hook is read when a search runs, so replacing it affects items already in the list.
    KytArrayList_Object(list)->fnObjectEquals = &SameKey;
    EXPECT_TRUE(KytArrayList_Contains(list, &probe));
    EXPECT_EQ(KytArrayList_LastIndexOf(list, &probe, 0, -1), 2);
    // Remove returns the stored item that matched, not the probe. Both a and a2 match, and the
    // first one goes.
    EXPECT_EQ(KytArrayList_Remove(list, &probe, false), &a);
    EXPECT_EQ(KytArrayList_Count(list), 2);
    KytArrayList_Free(list);
}

TEST_F(ArrayList, RemoveVariantsAndFreeHook)
{
    KytArrayList* list = ListOf({1, 2, 3, 4, 5, 6});
    KytArrayList_Object(list)->fnObjectFree = &RecordFree;
    // The pointer comes back even though the free hook has already run on it. With heap items it
    // could then be compared but not dereferenced.
    EXPECT_EQ(V(KytArrayList_Remove(list, P(3), true)), 3u);
    EXPECT_EQ(g_freed, (std::vector<void*>{P(3)}));
    EXPECT_EQ(KytArrayList_Remove(list, P(3), true), nullptr);
    // The list is 1 2 4 5 6 here, so index 1 is 2. Four items remain, which makes index 4 below
    // the first one out of range.
    EXPECT_EQ(V(KytArrayList_RemoveAt(list, 1, false)), 2u);
    EXPECT_EQ(KytArrayList_RemoveAt(list, 4, true), nullptr);
    EXPECT_EQ(KytArrayList_RemoveAt(list, -1, true), nullptr);
    EXPECT_EQ(V(KytArrayList_RemoveHead(list, true)), 1u);
    EXPECT_EQ(V(KytArrayList_RemoveTail(list, false)), 6u);
    // Only removals asked to free reach the hook: 3 and the head 1 are recorded, while 2 and the
    // tail 6 are merely returned.
    EXPECT_EQ(g_freed, (std::vector<void*>{P(3), P(1)}));
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{4, 5}));
    void** slots = nullptr;
    KytArrayList_Items(list, &slots);
    EXPECT_EQ(slots[2], nullptr); // vacated slots hold no stale pointers

    // Drops 4 and 5 without calling the hook, so the record must still hold two entries at the end
    // of the test.
    KytArrayList_Clear(list, false);
    EXPECT_EQ(KytArrayList_RemoveHead(list, true), nullptr);
    EXPECT_EQ(KytArrayList_RemoveTail(list, true), nullptr);
    EXPECT_EQ(g_freed.size(), 2u);
    KytArrayList_Free(list);
    EXPECT_EQ(g_freed.size(), 2u);
}

TEST_F(ArrayList, ClearKeepsCapacityAndFreeReleasesEverything)
{
    KytArrayList* list = KytArrayList_New(true);
    KytArrayList_Object(list)->fnObjectFree = &RecordFree;
    // Forty items outgrow the initial 32 slots, so the capacity is 64 by the time of the Clear,
    // which must not shrink it.
    for (uintptr_t i = 1; i <= 40; ++i)
        KytArrayList_Add(list, P(i));
    KytArrayList_Clear(list, true);
    EXPECT_EQ(KytArrayList_Count(list), 0);
    EXPECT_EQ(KytArrayList_Capacity(list), 64);
    EXPECT_EQ(g_freed.size(), 40u);
    KytArrayList_Add(list, P(100));
    KytArrayList_Add(list, P(101));
    g_freed.clear();
    KytArrayList_Free(list);
    // Free runs the hook on what is left, from the last item to the first.
    EXPECT_EQ(g_freed, (std::vector<void*>{P(101), P(100)}));
}

TEST_F(ArrayList, RemoveDuplicates)
{
    KytArrayList* list = ListOf({'A', 'B', 'A', 'C', 'B'});
    KytArrayList_Object(list)->fnObjectFree = &RecordFree;
    // A null compare function falls back on the list's own equality hook. The first occurrence of
    // each value survives, so the B at index 4 and the A at index 2 go.
    EXPECT_EQ(KytArrayList_RemoveDuplicates(list, nullptr, true), 2);
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{'A', 'B', 'C'}));
    EXPECT_EQ(g_freed, (std::vector<void*>{P('B'), P('A')})); // dropped from the end
    EXPECT_EQ(KytArrayList_RemoveDuplicates(list, nullptr, true), 0);

    // With neither an argument nor a hook there is no way to compare, which is reported as -1 and
    // so differs from finding no duplicates.
    KytArrayList_Object(list)->fnObjectEquals = nullptr;
    EXPECT_EQ(KytArrayList_RemoveDuplicates(list, nullptr, false), -1);
    KytArrayList_Clear(list, false);
    EXPECT_EQ(KytArrayList_RemoveDuplicates(list, &KytArrayList_DefaultEquals, false), 0);

    Keyed k[] = {{1, 0}, {2, 1}, {1, 2}, {1, 3}};
    for (Keyed& item : k)
        KytArrayList_Add(list, &item);
    // The keys are 1 2 1 1. The explicit function is used although the list's hook is null, and
    // indexes 2 and 3 are dropped.
    EXPECT_EQ(KytArrayList_RemoveDuplicates(list, &SameKey, false), 2);
    ASSERT_EQ(KytArrayList_Count(list), 2);
    EXPECT_EQ(KytArrayList_GetItem(list, 0), &k[0]);
    EXPECT_EQ(KytArrayList_GetItem(list, 1), &k[1]);
    KytArrayList_Free(list);
}

// The user pointer must refer to an int, which counts the calls and so reveals how far a search
// went.
bool IsEven(const void* item, void* user)
{
    ++*static_cast<int*>(user);
    return V(item) % 2 == 0;
}

bool TagIsOdd(const void* item, void*)
{
    return static_cast<const Keyed*>(item)->tag % 2 == 1;
}

TEST_F(ArrayList, FindAndRemoveAll)
{
    KytArrayList* list = ListOf({1, 3, 4, 5, 6, 8}, true);
    KytArrayList_Object(list)->fnObjectFree = &RecordFree;
    int calls = 0;
    EXPECT_EQ(V(KytArrayList_Find(list, &IsEven, &calls)), 4u);
    // Find stops at its first match: 1, 3 and 4 are tested, and 5, 6 and 8 are not.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(KytArrayList_Find(list, nullptr, nullptr), nullptr);
    EXPECT_EQ(KytArrayList_RemoveAll(list, nullptr, nullptr, true), 0);
    calls = 0;
    EXPECT_EQ(KytArrayList_RemoveAll(list, &IsEven, &calls, true), 3);
    // Each of the six original items is tested exactly once, although removals shift the later
    // ones down during the pass.
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{1, 3, 5}));
    // RemoveAll frees in list order, front to back, whereas RemoveDuplicates works from the end.
    EXPECT_EQ(g_freed, (std::vector<void*>{P(4), P(6), P(8)}));
    calls = 0;
    EXPECT_EQ(KytArrayList_Find(list, &IsEven, &calls), nullptr);
    EXPECT_EQ(calls, 3);
    KytArrayList_Free(list);
}

TEST_F(ArrayList, RemoveAllRemovesTheChosenItemNotAnEqualOne)
{
    // With an equals hook calling all items of a key equal, removing "as Remove" would drop the first
    // equal item instead of the one the predicate picked.
    KytArrayList* list = KytArrayList_New(false);
    KytArrayList_Object(list)->fnObjectEquals = &SameKey;
    KytArrayList_Object(list)->fnObjectFree = &RecordFree;
    Keyed k[] = {{1, 0}, {1, 1}, {2, 2}, {1, 3}};
    for (Keyed& item : k)
        KytArrayList_Add(list, &item);
    // The predicate picks the items with tags 1 and 3. Both have the same key as the first item,
    // which must stay.
    EXPECT_EQ(KytArrayList_RemoveAll(list, &TagIsOdd, nullptr, true), 2);
    ASSERT_EQ(KytArrayList_Count(list), 2);
    EXPECT_EQ(KytArrayList_GetItem(list, 0), &k[0]);
    EXPECT_EQ(KytArrayList_GetItem(list, 1), &k[2]);
    EXPECT_EQ(g_freed, (std::vector<void*>{&k[1], &k[3]}));
    // Without the hook, Free runs nothing on the two items left in the list, which live on the
    // stack.
    KytArrayList_Object(list)->fnObjectFree = nullptr;
    KytArrayList_Free(list);
}

TEST_F(ArrayList, IteratorDirectionsAndSteps)
{
    KytArrayList* list = ListOf({1, 2, 3}, true);
    struct Case {
        uint32_t flags;
        std::vector<uintptr_t> order;
    } cases[] = {
        {0, {1, 2, 3}},
        {KYT_ARRAYLIST_IT_LOCK, {1, 2, 3}},
        {KYT_ARRAYLIST_IT_LOCK | KYT_ARRAYLIST_IT_SNAPSHOT, {1, 2, 3}},
        {KYT_ARRAYLIST_IT_REVERSE, {3, 2, 1}},
        {KYT_ARRAYLIST_IT_LOCK | KYT_ARRAYLIST_IT_REVERSE, {3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        KytArrayListIt* it = KytArrayList_It(list, c.flags);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(KytArrayListIt_Count(it), 3);
        EXPECT_EQ(Visit(it), c.order);
        // Past the end, Current and Next give null and Move gives false, until Reset brings the
        // iterator back to its first item.
        EXPECT_EQ(KytArrayListIt_Current(it), nullptr);
        EXPECT_EQ(KytArrayListIt_Next(it), nullptr);
        EXPECT_FALSE(KytArrayListIt_Move(it));
        KytArrayListIt_Reset(it);
        std::vector<uintptr_t> viaNext;
        // Next returns the current item and then steps, so it must yield the same order as Current
        // followed by Move.
        while (!KytArrayListIt_Done(it))
            viaNext.push_back(V(KytArrayListIt_Next(it)));
        EXPECT_EQ(viaNext, c.order);
        KytArrayListIt_Reset(it);
        EXPECT_EQ(V(KytArrayListIt_Current(it)), c.order[0]);
        EXPECT_TRUE(KytArrayListIt_Move(it));
        EXPECT_TRUE(KytArrayListIt_Move(it));
        EXPECT_FALSE(KytArrayListIt_Move(it)); // stepped off the last item
        EXPECT_TRUE(KytArrayListIt_Done(it));
        KytArrayListIt_Finish(it);
    }
    KytArrayList* empty = KytArrayList_New(false);
    // An empty list has no last index to start from, so a reverse walk must be done at once.
    KytArrayListIt* it = KytArrayList_It(empty, KYT_ARRAYLIST_IT_REVERSE);
    EXPECT_TRUE(KytArrayListIt_Done(it));
    KytArrayListIt_Finish(it);
    KytArrayList_Free(empty);
    // A null iterator counts as finished. Since KytArrayList_It returns null for a null list, a
    // usual Done loop over it ends without a pass.
    EXPECT_TRUE(KytArrayListIt_Done(nullptr));
    EXPECT_EQ(KytArrayListIt_Next(nullptr), nullptr);
    EXPECT_EQ(KytArrayList_It(nullptr, 0), nullptr);
    KytArrayListIt_Finish(nullptr);
    KytArrayList_Free(list);
}

TEST_F(ArrayList, LiveIterationSeesStoresSnapshotDoesNot)
{
    KytArrayList* list = ListOf({1, 2, 3});
    KytArrayListIt* live = KytArrayList_It(list, KYT_ARRAYLIST_IT_LOCK);
    KytArrayListIt* snap = KytArrayList_It(list, KYT_ARRAYLIST_IT_LOCK | KYT_ARRAYLIST_IT_SNAPSHOT);
    KytArrayList_SetItem(list, 1, P(20));
    KytArrayList_Add(list, P(4));
    // A live iterator reads each slot when it gets there, so it sees the 20 stored after it was
    // created. Its end was fixed at creation, so the appended 4 isn't visited.
    EXPECT_EQ(Visit(live), (std::vector<uintptr_t>{1, 20, 3}));
    EXPECT_EQ(Visit(snap), (std::vector<uintptr_t>{1, 2, 3}));
    KytArrayListIt_Finish(snap);
    KytArrayListIt_Finish(live);
    KytArrayList_Free(list);
}

TEST_F(ArrayList, SnapshotIterationLeavesLockFree)
{
    KytArrayList* list = ListOf({1, 2}, true);
    KytArrayListIt* it = KytArrayList_It(list, 0);
    {
        OtherThreadAdd other(list, P(3));
        // Checked before Finish, while the iterator is still open: flags of 0 must not keep the
        // lock of a synchronized list.
        EXPECT_TRUE(other.Added());
        EXPECT_EQ(Visit(it), (std::vector<uintptr_t>{1, 2})); // the item added meanwhile is not visited
        // Finish comes before the scope ends, because the helper's destructor joins its thread and
        // would wait forever on a lock this iterator still held.
        KytArrayListIt_Finish(it);
    }
    EXPECT_EQ(KytArrayList_Count(list), 3);
    KytArrayList_Free(list);
}

TEST_F(ArrayList, FinishReleasesKeptLock)
{
    KytArrayList* list = ListOf({1, 2}, true);
    for (uint32_t flags : {KYT_ARRAYLIST_IT_LOCK, KYT_ARRAYLIST_IT_LOCK | KYT_ARRAYLIST_IT_SNAPSHOT}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        // Both flag sets keep the lock in this thread until Finish, so the other thread may only
        // be started after that call.
        KytArrayListIt* it = KytArrayList_It(list, flags);
        Visit(it);
        KytArrayListIt_Finish(it);
        OtherThreadAdd other(list, P(9));
        EXPECT_TRUE(other.Added());
    }
    // Two initial items plus one added in each of the two passes.
    EXPECT_EQ(KytArrayList_Count(list), 4);
    KytArrayList_Lock(list);
    KytArrayList_Lock(list); // re-entrant for its holder
    // Two Locks need two Unlocks before another thread can get in, which the add below confirms.
    KytArrayList_Unlock(list);
    KytArrayList_Unlock(list);
    {
        OtherThreadAdd other(list, P(10));
        EXPECT_TRUE(other.Added());
    }
    KytArrayList_Free(list);
}

// Here the user pointer is itself the item sought, not the address of a context as in IsEven.
bool Is(const void* item, void* user)
{
    return item == user;
}

// Never returns 0, so an equal value would count as belonging after the existing one.
int Before(const void* item, const void* existing)
{
    return V(item) < V(existing) ? -1 : 1;
}

TEST_F(ArrayList, SearchesInsideLiveIterationKeepItsPosition)
{
    // Find and Insert run inside a caller's locked live iteration without moving it.
    KytArrayList* list = ListOf({1, 2, 3}, true);
    KytArrayListIt* it = KytArrayList_It(list, KYT_ARRAYLIST_IT_LOCK);
    std::vector<uintptr_t> seen;
    while (!KytArrayListIt_Done(it)) {
        void* item = KytArrayListIt_Next(it);
        seen.push_back(V(item));
        EXPECT_EQ(KytArrayList_Find(list, &Is, P(3)), P(3));
        // The insert happens once, at the first item. As the largest value, 10 goes to index 3,
        // beyond the three items the iterator covers, so nothing it has yet to visit shifts.
        if (V(item) == 1)
            KytArrayList_Insert(list, P(10), &Before);
    }
    KytArrayListIt_Finish(it);
    EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{1, 2, 3, 10}));
    KytArrayList_Free(list);
}

TEST_F(ArrayList, NullListIsHarmless)
{
    EXPECT_EQ(KytArrayList_Add(nullptr, P(1)), -1);
    EXPECT_FALSE(KytArrayList_InsertAt(nullptr, 0, P(1)));
    EXPECT_EQ(KytArrayList_Count(nullptr), 0);
    EXPECT_TRUE(KytArrayList_IsEmpty(nullptr));
    EXPECT_EQ(KytArrayList_Remove(nullptr, P(1), true), nullptr);
    EXPECT_EQ(KytArrayList_IndexOf(nullptr, P(1), 0, -1), -1);
    // A null list gives -1, the same as a missing compare function, and not the 0 that an empty
    // list gives.
    EXPECT_EQ(KytArrayList_RemoveDuplicates(nullptr, nullptr, false), -1);
    EXPECT_EQ(KytArrayList_Object(nullptr), nullptr);
    KytArrayList_Clear(nullptr, true);
}

} // namespace
