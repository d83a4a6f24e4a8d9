/*
 * Stores pointers in a vector that is kept as long as the capacity, used slots first and NULL
 * slots behind them. Insertions pass through InsertAtLocked, which doubles the slots when they are
 * full, and single removals through RemoveAtLocked; the Locked helpers take no lock and rely on
 * the public function around them to hold Guard. An iteration goes from It through Done, Next or
 * Move to Finish, over a heap copy or the live slots, and Finish releases whatever It kept.
 */
#include "utils/arraylist.h"

#include "utils/log.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

namespace {
constexpr const char* TAG = "KytArrayList";
constexpr int32_t kInitialCapacity = 32;
constexpr int32_t kGrowthFactor = 2;
} // namespace

// Position of one iteration. Going forward, index runs from 0 to count; in reverse it runs from
// count - 1 down to -1. The last value of either run means done.
struct KytArrayListIt {
    int32_t index = 0;
    int32_t count = 0;      // fixed when the iteration starts
    void** items = nullptr; // the snapshot; NULL for the embedded iterator, which reads the live slots
    uint32_t flags = 0;
    KytArrayList* list = nullptr;
    std::vector<void*> snapshot;
};

struct KytArrayList {
    int32_t capacity = kInitialCapacity;
    int32_t growthFactor = kGrowthFactor;
    bool synchronized = false;
    int32_t count = 0;
    std::vector<void*> items; // always `capacity` slots, so they never shrink under a live iteration
    // Recursive because the item hooks and predicates run while it is held and may use the list
    // again on the same thread.
    std::recursive_mutex lock;
    // A new list has only pointer comparison installed. Until the owner adds a free hook, a
    // removal with freeItem merely takes the item out.
    KytObject object{nullptr, nullptr, nullptr, nullptr, &KytArrayList_DefaultEquals};
    // One per list, for iterations that keep the lock and take no snapshot; starting another such
    // iteration restarts this same object.
    KytArrayListIt it;
};

namespace {

// The list's lock for a scope, taken only when the list is synchronized.
std::unique_lock<std::recursive_mutex> Guard(KytArrayList* list)
{
    if (list->synchronized)
        return std::unique_lock<std::recursive_mutex>(list->lock);
    return std::unique_lock<std::recursive_mutex>(list->lock, std::defer_lock);
}

// Without an equality hook, only the same pointer matches. The hook gets the stored item first and
// the sought one second.
bool Matches(const KytArrayList* list, const void* item, const void* other)
{
    auto equals = list->object.fnObjectEquals;
    return equals ? equals(item, other) : item == other;
}

void FreeItem(const KytArrayList* list, void* item)
{
    if (list->object.fnObjectFree)
        list->object.fnObjectFree(item);
}

// Makes room for one more item; a failure leaves the list unchanged.
bool Grow(KytArrayList* list)
{
    if (list->count < list->capacity)
        return true;
    // Tested by division, since the product itself could overflow. Capacities go 32, 64, 128 and
    // so on up to 1073741824, where a further doubling is refused.
    if (list->capacity > INT32_MAX / list->growthFactor)
        return false;
    int32_t capacity = list->capacity * list->growthFactor;
    try {
        list->items.resize(static_cast<size_t>(capacity), nullptr);
    } catch (const std::bad_alloc&) {
        KYT_LOG_W(TAG, "cannot grow %p to %d slots", static_cast<void*>(list), capacity);
        return false;
    }
    list->capacity = capacity;
    return true;
}

// An index equal to count appends; a larger one is refused, so no gap can form.
bool InsertAtLocked(KytArrayList* list, int32_t index, void* item)
{
    if (index < 0 || index > list->count || !Grow(list))
        return false;
    void** slots = list->items.data();
    // Copied from the back because source and target overlap: with 3 items and index 1, slot 2
    // moves to 3, then slot 1 to 2.
    std::copy_backward(slots + index, slots + list->count, slots + list->count + 1);
    slots[index] = item;
    list->count++;
    return true;
}

// An index of -1 from a failed search is rejected here as out of range, which is how Remove comes
// to return NULL.
void* RemoveAtLocked(KytArrayList* list, int32_t index, bool freeItem)
{
    if (index < 0 || index >= list->count)
        return nullptr;
    void** slots = list->items.data();
    void* item = slots[index];
    std::copy(slots + index + 1, slots + list->count, slots + index);
    // Clearing the vacated slot makes a live iteration that still reaches it read NULL instead of
    // a stale pointer.
    slots[--list->count] = nullptr;
    // The list is consistent again before the hook runs, so the hook may use it.
    if (freeItem)
        FreeItem(list, item);
    return item;
}

// Drops the items from the last to the first; every step leaves a consistent list.
void DropAll(KytArrayList* list, bool freeItem)
{
    // The count is read again on each round, so items that a free hook adds are dropped as well.
    while (list->count > 0) {
        void* item = list->items[list->count - 1];
        list->items[--list->count] = nullptr;
        if (freeItem)
            FreeItem(list, item);
    }
}

int32_t SearchLocked(KytArrayList* list, const void* item, int32_t start, int32_t count, bool last)
{
    // Worked out in 64 bits so that begin + count cannot overflow. With 4 items, start 2 and count
    // 3 give begin 2 and end 4, so slots 2 and 3 are searched; a start past the end leaves an
    // empty range.
    int64_t begin = std::max(start, 0);
    int64_t end = count < 0 ? list->count : std::min<int64_t>(begin + count, list->count);
    // The range is the same in both directions: start stays its lower bound and is not where the
    // backward search begins.
    if (last) {
        for (int64_t i = end - 1; i >= begin; --i) {
            if (Matches(list, list->items[i], item))
                return static_cast<int32_t>(i);
        }
    } else {
        for (int64_t i = begin; i < end; ++i) {
            if (Matches(list, list->items[i], item))
                return static_cast<int32_t>(i);
        }
    }
    return -1;
}

bool Reverse(const KytArrayListIt* it)
{
    return (it->flags & KYT_ARRAYLIST_IT_REVERSE) != 0;
}

} // namespace

KytArrayList* KytArrayList_New(bool synchronized)
{
    auto* list = new (std::nothrow) KytArrayList;
    if (!list)
        return nullptr;
    try {
        list->items.assign(kInitialCapacity, nullptr);
    } catch (const std::bad_alloc&) {
        delete list;
        return nullptr;
    }
    list->synchronized = synchronized;
    return list;
}

void KytArrayList_Free(KytArrayList* list)
{
    if (!list)
        return;
    {
        // The guard ends with this block, before the delete; otherwise it would unlock a mutex
        // that no longer exists.
        auto guard = Guard(list);
        DropAll(list, true);
    }
    delete list;
}

int32_t KytArrayList_Capacity(KytArrayList* list)
{
    return list ? list->capacity : 0;
}

int32_t KytArrayList_Count(KytArrayList* list)
{
    return list ? list->count : 0;
}

bool KytArrayList_IsEmpty(KytArrayList* list)
{
    return !list || list->count < 1;
}

bool KytArrayList_IsSynchronized(KytArrayList* list)
{
    return list && list->synchronized;
}

// The array stays the list's own, and an insertion that grows the list may move it, leaving the
// caller's pointer stale. A NULL list leaves the caller's pointer unwritten.
int32_t KytArrayList_Items(KytArrayList* list, void*** items)
{
    if (!list)
        return 0;
    if (items)
        *items = list->items.data();
    return list->count;
}

KytObject* KytArrayList_Object(KytArrayList* list)
{
    return list ? &list->object : nullptr;
}

// Locks even when the list is not synchronized. Nested locks are counted, so each call needs its
// own Unlock on the same thread.
void KytArrayList_Lock(KytArrayList* list)
{
    if (list)
        list->lock.lock();
}

void KytArrayList_Unlock(KytArrayList* list)
{
    if (list)
        list->lock.unlock();
}

int32_t KytArrayList_Add(KytArrayList* list, void* item)
{
    if (!list)
        return -1;
    auto guard = Guard(list);
    int32_t index = list->count;
    return InsertAtLocked(list, index, item) ? index : -1;
}

bool KytArrayList_InsertAt(KytArrayList* list, int32_t index, void* item)
{
    if (!list)
        return false;
    auto guard = Guard(list);
    return InsertAtLocked(list, index, item);
}

int32_t KytArrayList_Insert(KytArrayList* list, void* item, KytArrayListCompareFn compare)
{
    if (!list || !compare)
        return -1;
    auto guard = Guard(list);
    // A plain walk, not the embedded iterator, so a caller's live iteration is left alone.
    int32_t index = 0;
    // Equal items are passed over, so a new one lands behind them: 3 put into 1, 3, 3, 5 stops at
    // the 5 and gets index 3. The list must already be sorted by the same comparison.
    while (index < list->count && compare(item, list->items[index]) >= 0)
        ++index;
    return InsertAtLocked(list, index, item) ? index : -1;
}

// NULL means a bad index or a stored NULL. The slot is read without taking the lock.
void* KytArrayList_GetItem(KytArrayList* list, int32_t index)
{
    if (!list || index < 0 || index >= list->count)
        return nullptr;
    return list->items[index];
}

// Replaces an existing item but never appends. The old item is not passed to the free hook, so a
// caller that owns it must fetch it first.
bool KytArrayList_SetItem(KytArrayList* list, int32_t index, void* item)
{
    if (!list || index < 0 || index >= list->count)
        return false;
    list->items[index] = item;
    return true;
}

void* KytArrayList_GetHead(KytArrayList* list)
{
    if (!list)
        return nullptr;
    auto guard = Guard(list);
    return list->count > 0 ? list->items[0] : nullptr;
}

void* KytArrayList_GetTail(KytArrayList* list)
{
    if (!list)
        return nullptr;
    auto guard = Guard(list);
    return list->count > 0 ? list->items[list->count - 1] : nullptr;
}

bool KytArrayList_Contains(KytArrayList* list, const void* item)
{
    return KytArrayList_IndexOf(list, item, 0, -1) >= 0;
}

int32_t KytArrayList_IndexOf(KytArrayList* list, const void* item, int32_t start, int32_t count)
{
    if (!list)
        return -1;
    auto guard = Guard(list);
    return SearchLocked(list, item, start, count, false);
}

int32_t KytArrayList_LastIndexOf(KytArrayList* list, const void* item, int32_t start, int32_t count)
{
    if (!list)
        return -1;
    auto guard = Guard(list);
    return SearchLocked(list, item, start, count, true);
}

void* KytArrayList_Find(KytArrayList* list, KytArrayListPredicateFn predicate, void* user)
{
    if (!list || !predicate)
        return nullptr;
    auto guard = Guard(list);
    // A plain walk, not the embedded iterator, so a caller's live iteration is left alone.
    for (int32_t i = 0; i < list->count; ++i) {
        void* item = list->items[i];
        if (predicate(item, user))
            return item;
    }
    return nullptr;
}

void* KytArrayList_Remove(KytArrayList* list, const void* item, bool freeItem)
{
    if (!list)
        return nullptr;
    auto guard = Guard(list);
    return RemoveAtLocked(list, SearchLocked(list, item, 0, -1, false), freeItem);
}

void* KytArrayList_RemoveAt(KytArrayList* list, int32_t index, bool freeItem)
{
    if (!list)
        return nullptr;
    auto guard = Guard(list);
    return RemoveAtLocked(list, index, freeItem);
}

void* KytArrayList_RemoveHead(KytArrayList* list, bool freeItem)
{
    return KytArrayList_RemoveAt(list, 0, freeItem);
}

void* KytArrayList_RemoveTail(KytArrayList* list, bool freeItem)
{
    if (!list)
        return nullptr;
    // Locks here instead of calling RemoveAt, so the last index is worked out and used under one
    // lock. On an empty list it is -1 and the result is NULL.
    auto guard = Guard(list);
    return RemoveAtLocked(list, list->count - 1, freeItem);
}

int32_t KytArrayList_RemoveAll(KytArrayList* list, KytArrayListPredicateFn predicate, void* user, bool freeItem)
{
    if (!list || !predicate)
        return 0;
    auto guard = Guard(list);
    std::vector<void*> snapshot;
    try {
        snapshot.assign(list->items.begin(), list->items.begin() + list->count);
    } catch (const std::bad_alloc&) {
        KYT_LOG_W(TAG, "RemoveAll on %p cannot copy %d items", static_cast<void*>(list), list->count);
        return 0;
    }
    int32_t removed = 0;
    for (size_t i = 0; i < snapshot.size(); ++i) {
        void* item = snapshot[i];
        if (!predicate(item, user))
            continue;
        // The very item the predicate chose goes, not the first one the equals hook calls equal to it:
        // it sits at its snapshot position less the removals, unless a hook moved things meanwhile.
        int32_t index = static_cast<int32_t>(i) - removed;
        // If B and C are chosen from A, B, C, D, B leaves from index 1 and C from 2 - 1, also
        // index 1. An item that a hook has already taken out is skipped and not counted.
        if (index >= list->count || list->items[index] != item) {
            auto end = list->items.begin() + list->count;
            auto found = std::find(list->items.begin(), end, item);
            if (found == end)
                continue;
            index = static_cast<int32_t>(found - list->items.begin());
        }
        RemoveAtLocked(list, index, freeItem);
        removed++;
    }
    return removed;
}

int32_t KytArrayList_RemoveDuplicates(KytArrayList* list, KytArrayListEqualsFn equals, bool freeItem)
{
    if (!list)
        return -1;
    auto guard = Guard(list);
    if (!equals)
        equals = list->object.fnObjectEquals;
    // With no function from either source the result is -1, even for an empty list, whereas the
    // searches then fall back to comparing pointers.
    if (!equals)
        return -1;
    if (list->count == 0)
        return 0;
    std::vector<void*> distinct;
    std::vector<void*> duplicates;
    try {
        // Both are reserved for the worst case, so the push_back calls below allocate nothing and
        // a memory failure is met before the list is touched.
        distinct.reserve(static_cast<size_t>(list->count));
        duplicates.reserve(static_cast<size_t>(list->count));
    } catch (const std::bad_alloc&) {
        KYT_LOG_W(TAG, "RemoveDuplicates on %p cannot copy %d items", static_cast<void*>(list), list->count);
        return -1;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        void* item = list->items[i];
        bool seen = std::any_of(distinct.begin(), distinct.end(), [&](void* kept) { return equals(item, kept); });
        (seen ? duplicates : distinct).push_back(item);
    }
    // Distinct items first, in their order, then the duplicates, which are dropped from the end.
    auto next = std::copy(distinct.begin(), distinct.end(), list->items.begin());
    std::copy(duplicates.begin(), duplicates.end(), next);
    // For a, b, a, c, b the slots now read a, b, c, a, b: keep is 3, removed is 2, and the loop
    // drops the last b, then the second a.
    auto keep = static_cast<int32_t>(distinct.size());
    int32_t removed = list->count - keep;
    while (list->count > keep)
        RemoveAtLocked(list, list->count - 1, freeItem);
    return removed;
}

void KytArrayList_Clear(KytArrayList* list, bool freeItem)
{
    if (!list)
        return;
    auto guard = Guard(list);
    DropAll(list, freeItem);
}

bool KytArrayList_DefaultEquals(const void* item, const void* other)
{
    return item == other;
}

KytArrayListIt* KytArrayList_It(KytArrayList* list, uint32_t flags)
{
    if (!list)
        return nullptr;
    if (!(flags & KYT_ARRAYLIST_IT_LOCK))
        flags |= KYT_ARRAYLIST_IT_SNAPSHOT;
    bool keepLock = (flags & KYT_ARRAYLIST_IT_LOCK) != 0;
    if (list->synchronized)
        list->lock.lock();
    KytArrayListIt* it = nullptr;
    if (keepLock && !(flags & KYT_ARRAYLIST_IT_SNAPSHOT)) {
        it = &list->it;
        it->items = nullptr;
    } else {
        it = new (std::nothrow) KytArrayListIt;
        try {
            if (it)
                it->snapshot.assign(list->items.begin(), list->items.begin() + list->count);
        } catch (const std::bad_alloc&) {
            delete it;
            it = nullptr;
        }
        if (!it) {
            KYT_LOG_W(TAG, "cannot snapshot %d items of %p", list->count, static_cast<void*>(list));
            // Without an iterator there will be no Finish to unlock, so the lock is released
            // below.
            keepLock = false;
        } else {
            it->items = it->snapshot.data();
        }
    }
    if (it) {
        it->count = list->count;
        it->flags = flags;
        it->list = list;
        // Comes after count and flags, from which Reset takes the first index: with 5 items, 0
        // forward or 4 in reverse.
        KytArrayListIt_Reset(it);
    }
    if (list->synchronized && !keepLock)
        list->lock.unlock();
    return it;
}

// A NULL iterator counts as done, so a loop over a failed It simply does not run.
bool KytArrayListIt_Done(KytArrayListIt* it)
{
    if (!it)
        return true;
    return Reverse(it) ? it->index < 0 : it->index >= it->count;
}

// NULL can also be a stored item or, on live slots, one removed during the walk, so the end is
// told by Done alone.
void* KytArrayListIt_Current(KytArrayListIt* it)
{
    if (KytArrayListIt_Done(it))
        return nullptr;
    // The live slots never shrink, so an index below the count fixed at the start stays in bounds.
    return it->items ? it->items[it->index] : it->list->items[it->index];
}

void* KytArrayListIt_Next(KytArrayListIt* it)
{
    void* item = KytArrayListIt_Current(it);
    KytArrayListIt_Move(it);
    return item;
}

bool KytArrayListIt_Move(KytArrayListIt* it)
{
    if (KytArrayListIt_Done(it))
        return false;
    // The check above stops index one place past the items: with 3 items the step from 2 gives 3
    // and returns false, and later calls leave it there.
    it->index += Reverse(it) ? -1 : 1;
    return !KytArrayListIt_Done(it);
}

// Rewinds without copying again or renewing count, so items added since It are still left out.
void KytArrayListIt_Reset(KytArrayListIt* it)
{
    if (it)
        it->index = Reverse(it) ? it->count - 1 : 0;
}

int32_t KytArrayListIt_Count(KytArrayListIt* it)
{
    return it ? it->count : 0;
}

void KytArrayListIt_Finish(KytArrayListIt* it)
{
    if (!it)
        return;
    // What the unlock needs is read before the delete, because the iterator may be gone by then.
    KytArrayList* list = it->list;
    bool embedded = it == &list->it;
    bool unlock = (it->flags & KYT_ARRAYLIST_IT_LOCK) && list->synchronized;
    if (!embedded)
        delete it;
    // Must run on the thread that called It, since that thread owns the mutex, and while the list
    // still exists.
    if (unlock)
        list->lock.unlock();
}
