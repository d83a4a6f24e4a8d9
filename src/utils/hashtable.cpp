/*
 * Implements a chained hash table of untyped key and value pointers, with hooks for hashing,
 * comparing, cloning and freeing. An added pair passes through the clone hooks and the NULL rules,
 * then either replaces the pair of an equal key or becomes the head of its bucket's chain. Removal
 * unlinks an entry before the free hooks get its pair. The bucket count follows the number of
 * entries through Load, ComputeSize and Resize. Calls that walk or change the chains hold the
 * recursive lock if the table was created synchronized.
 */
#include "utils/hashtable.h"

#include "utils/arraylist.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {
constexpr const char* TAG = "KytHashTable";
constexpr int32_t kInitialBuckets = 64;
// The same as the smallest size ComputeSize returns.
constexpr int32_t kClearedBuckets = 5;
constexpr uint32_t kStringHashSeed = 5381;

// Owns the next entry but not the key and value: destroying an Entry leaves those alone, and only
// the free hooks release them.
struct Entry {
    void* key;
    void* value;
    std::unique_ptr<Entry> next;
};
using Chain = std::unique_ptr<Entry>;

// Destroys a chain one entry at a time, so a long chain cannot exhaust the stack.
void DestroyChain(Chain& chain)
{
    while (chain)
        chain = std::move(chain->next);
}
} // namespace

struct KytHashTable {
    bool synchronized = false;
    bool allowNullKeys = false;
    bool allowNullValues = false;
    // Recursive, so that a thread holding KytHashTable_Lock, or a hook running inside a call, can
    // call the table again without blocking itself.
    std::recursive_mutex lock;
    int32_t bucketCount = kInitialBuckets;
    int32_t count = 0;
    // The entries per bucket aimed at by a resize. ComputeSize cuts it to a whole number and
    // divides by it, so it must stay at least 1.
    float idealRatio = 3.0f;
    float lowerRehashThreshold = 0.0f; // shrinking is off
    float upperRehashThreshold = 15.0f;
    std::vector<Chain> buckets;
    KytHashTableHashFn hash = &KytHashTable_PointerHash;
    KytHashTableCompareFn keyCompare = &KytHashTable_PointerCompare;
    KytHashTableCompareFn valueCompare = &KytHashTable_PointerCompare;
    KytHashTableCloneFn keyClone = nullptr;
    KytHashTableCloneFn valueClone = nullptr;
    KytHashTableFreeFn keyFree = nullptr;
    KytHashTableFreeFn valueFree = nullptr;

    // Frees the entries without running the free hooks; KytHashTable_Free empties the table
    // beforehand so that keys and values are released.
    ~KytHashTable()
    {
        for (Chain& chain : buckets)
            DestroyChain(chain);
    }
};

namespace {

// The caller's variable holds the lock until its scope ends. For an unsynchronized table the guard
// is deferred and neither locks nor unlocks.
std::unique_lock<std::recursive_mutex> Guard(KytHashTable* table)
{
    if (table->synchronized)
        return std::unique_lock<std::recursive_mutex>(table->lock);
    return std::unique_lock<std::recursive_mutex>(table->lock, std::defer_lock);
}

uint32_t BucketOf(const KytHashTable* table, const void* key, int32_t bucketCount)
{
    return table->hash(key) % static_cast<uint32_t>(bucketCount);
}

// The link (bucket head or `next` field) that holds the entry of the key, or NULL.
Chain* FindLink(KytHashTable* table, const void* key)
{
    // Working with the link instead of the entry lets RemoveAt unlink in place, with no special
    // case for the first entry of a chain.
    Chain* link = &table->buckets[BucketOf(table, key, table->bucketCount)];
    while (*link && !table->keyCompare((*link)->key, key))
        link = &(*link)->next;
    return *link ? link : nullptr;
}

Entry* FindEntry(KytHashTable* table, const void* key)
{
    Chain* link = FindLink(table, key);
    return link ? link->get() : nullptr;
}

float Load(const KytHashTable* table)
{
    return static_cast<float>(table->count) / static_cast<float>(table->bucketCount);
}

void ReleasePair(const KytHashTable* table, void* key, void* value)
{
    if (table->keyFree)
        table->keyFree(key);
    if (table->valueFree)
        table->valueFree(value);
}

// Unlinks the entry held by the link, then passes its pair to the free hooks.
void RemoveAt(KytHashTable* table, Chain* link)
{
    // The local owner keeps the entry alive while the hooks run. Link and count are updated by
    // then, so a hook that looks into the table no longer finds this pair.
    Chain entry = std::move(*link);
    *link = std::move(entry->next);
    table->count--;
    ReleasePair(table, entry->key, entry->value);
}

void RemoveAll(KytHashTable* table)
{
    for (Chain& chain : table->buckets) {
        while (chain)
            RemoveAt(table, &chain);
    }
}

// Odd and free of the small odd factors 3..49 below it.
bool IsAcceptableSize(int32_t size)
{
    // Divisors stay below the size, otherwise 5 would be rejected for dividing itself. Evenness is
    // not tested, because ComputeSize passes only odd sizes.
    for (int32_t divisor = 3; divisor <= 49 && divisor < size; divisor += 2) {
        if (size % divisor == 0)
            return false;
    }
    return true;
}

int32_t ComputeSize(const KytHashTable* table)
{
    // With 961 entries, 961 / 3 gives 320 and the odd step 321. Then 321, 323, 325, 327 and 329
    // fall to the divisors 3, 17, 5, 3 and 7, so the result is 331.
    int32_t size = table->count / static_cast<int32_t>(table->idealRatio);
    size = size > 4 ? (size | 1) : 5;
    while (!IsAcceptableSize(size))
        size += 2;
    return size;
}

// Moves every entry to the front of its chain in a new bucket array; a failed allocation keeps the old one.
void Resize(KytHashTable* table, int32_t bucketCount)
{
    if (bucketCount == table->bucketCount)
        return;
    std::vector<Chain> fresh;
    try {
        fresh.resize(static_cast<size_t>(bucketCount));
    } catch (const std::bad_alloc&) {
        KYT_LOG_W(TAG, "cannot resize %p to %d buckets", static_cast<void*>(table), bucketCount);
        return;
    }
    // Entries are relinked, not copied: the hash is the only hook that runs, and pointers to
    // entries stay valid. The order within a chain may change.
    for (Chain& chain : table->buckets) {
        while (chain) {
            Chain entry = std::move(chain);
            chain = std::move(entry->next);
            Chain& head = fresh[BucketOf(table, entry->key, bucketCount)];
            entry->next = std::move(head);
            head = std::move(entry);
        }
    }
    table->buckets.swap(fresh);
    table->bucketCount = bucketCount;
}

// Removes as RemoveAt, then shrinks the table when shrinking is on and the load fell below its threshold.
void RemoveAndShrink(KytHashTable* table, Chain* link)
{
    RemoveAt(table, link);
    if (table->lowerRehashThreshold > 0.0f && Load(table) < table->lowerRehashThreshold)
        Resize(table, ComputeSize(table));
}

bool Refused(const KytHashTable* table, const void* key, const void* value)
{
    return (!key && !table->allowNullKeys) || (!value && !table->allowNullValues);
}

void* CloneOf(KytHashTableCloneFn clone, const void* item)
{
    return clone ? clone(item) : const_cast<void*>(item);
}

// Gives back a copy made by a clone hook that the table will not keep.
void DiscardClone(KytHashTableCloneFn clone, KytHashTableFreeFn free, void* copy)
{
    // Without a clone hook the pointer is the caller's own, so a refused pair must not be freed
    // here.
    if (clone && free && copy)
        free(copy);
}

} // namespace

KytHashTable* KytHashTable_New(bool synchronized, uint32_t flags)
{
    auto* table = new (std::nothrow) KytHashTable;
    if (!table)
        return nullptr;
    try {
        table->buckets.resize(kInitialBuckets);
    } catch (const std::bad_alloc&) {
        delete table;
        return nullptr;
    }
    table->synchronized = synchronized;
    table->allowNullKeys = (flags & KYT_HASHTABLE_ALLOW_NULL_KEYS) != 0;
    table->allowNullValues = (flags & KYT_HASHTABLE_ALLOW_NULL_VALUES) != 0;
    return table;
}

void KytHashTable_Free(KytHashTable* table)
{
    if (!table)
        return;
    {
        // The inner scope releases the lock before the delete, since a mutex must not be destroyed
        // while held.
        auto guard = Guard(table);
        RemoveAll(table);
    }
    delete table;
}

int KytHashTable_Add(KytHashTable* table, const void* key, const void* value)
{
    if (!table)
        return -1;
    auto guard = Guard(table);
    if (Refused(table, key, value))
        return -1;
    void* storedKey = CloneOf(table->keyClone, key);
    void* storedValue = CloneOf(table->valueClone, value);
    // Checked again because a clone hook may return NULL, as KytHashTable_StringClone does when
    // memory runs out. The copy that did succeed is then given back.
    if (Refused(table, storedKey, storedValue)) {
        DiscardClone(table->keyClone, table->keyFree, storedKey);
        DiscardClone(table->valueClone, table->valueFree, storedValue);
        return -1;
    }
    if (Entry* entry = FindEntry(table, storedKey)) {
        // The pointer tests keep a key or value alive when the very same pointer is stored again;
        // freeing it would leave the entry dangling.
        if (entry->key != storedKey && table->keyFree)
            table->keyFree(entry->key);
        if (entry->value != storedValue && table->valueFree)
            table->valueFree(entry->value);
        entry->key = storedKey;
        entry->value = storedValue;
        return 0;
    }
    Chain entry;
    try {
        entry = std::make_unique<Entry>(Entry{storedKey, storedValue, nullptr});
    } catch (const std::bad_alloc&) {
        DiscardClone(table->keyClone, table->keyFree, storedKey);
        DiscardClone(table->valueClone, table->valueFree, storedValue);
        return -1;
    }
    Chain& head = table->buckets[BucketOf(table, storedKey, table->bucketCount)];
    entry->next = std::move(head);
    head = std::move(entry);
    table->count++;
    // The 961st entry in 64 buckets lifts the load just above 15 and starts the growth. The first
    // test keeps growth off when the threshold is not above the ideal ratio, as a resize could
    // then leave the load too high and be repeated at each add.
    if (table->upperRehashThreshold > table->idealRatio && Load(table) > table->upperRehashThreshold)
        Resize(table, ComputeSize(table));
    return 0;
}

// Changes only a key that is already present; unlike KytHashTable_Add it never creates an entry,
// and the stored key stays.
bool KytHashTable_SetItemValue(KytHashTable* table, const void* key, const void* value)
{
    if (!table)
        return false;
    auto guard = Guard(table);
    Entry* entry = FindEntry(table, key);
    // A NULL value the table does not allow is refused with or without a clone hook.
    if (!entry || Refused(table, key, value))
        return false;
    void* storedValue = CloneOf(table->valueClone, value);
    if (Refused(table, key, storedValue))
        return false;
    entry->value = storedValue;
    return true;
}

void* KytHashTable_GetItemValue(KytHashTable* table, const void* key)
{
    if (!table)
        return nullptr;
    auto guard = Guard(table);
    Entry* entry = FindEntry(table, key);
    // NULL can mean a missing key or a stored NULL value; KytHashTable_ContainsKey tells the two
    // apart.
    return entry ? entry->value : nullptr;
}

bool KytHashTable_ContainsKey(KytHashTable* table, const void* key)
{
    if (!table)
        return false;
    auto guard = Guard(table);
    return FindEntry(table, key) != nullptr;
}

// Values are not hashed, so this walks the chains until a match, in time proportional to the
// table's size.
bool KytHashTable_ContainsValue(KytHashTable* table, const void* value)
{
    if (!table)
        return false;
    auto guard = Guard(table);
    for (const Chain& chain : table->buckets) {
        for (const Entry* entry = chain.get(); entry; entry = entry->next.get()) {
            if (table->valueCompare(entry->value, value))
                return true;
        }
    }
    return false;
}

bool KytHashTable_Remove(KytHashTable* table, const void* key)
{
    if (!table)
        return false;
    auto guard = Guard(table);
    Chain* link = FindLink(table, key);
    if (!link)
        return false;
    RemoveAndShrink(table, link);
    return true;
}

bool KytHashTable_RemoveValue(KytHashTable* table, const void* value)
{
    if (!table)
        return false;
    auto guard = Guard(table);
    for (Chain& chain : table->buckets) {
        for (Chain* link = &chain; *link; link = &(*link)->next) {
            if (table->valueCompare((*link)->value, value)) {
                // The search must end here: a shrink may replace the bucket array that chain and
                // link point into. Further entries with an equal value stay.
                RemoveAndShrink(table, link);
                return true;
            }
        }
    }
    return false;
}

void KytHashTable_Clear(KytHashTable* table)
{
    if (!table)
        return;
    auto guard = Guard(table);
    // Emptying first leaves Resize nothing to move. If the small array cannot be allocated, the
    // table is still empty and keeps its old bucket count.
    RemoveAll(table);
    Resize(table, kClearedBuckets);
}

int32_t KytHashTable_Count(KytHashTable* table)
{
    return table ? table->count : 0;
}

int32_t KytHashTable_GetKeys(KytHashTable* table, void*** keys)
{
    if (!table || !keys)
        return -1;
    auto guard = Guard(table);
    if (table->count == 0)
        return 0;
    // The array holds the table's own key pointers, not copies: the caller releases the array with
    // free() but not the keys, which last only as long as their entries. An empty table returned 0
    // above, with *keys left as it was.
    auto* out = static_cast<void**>(std::malloc(static_cast<size_t>(table->count) * sizeof(void*)));
    if (!out)
        return -1;
    int32_t n = 0;
    for (const Chain& chain : table->buckets) {
        for (const Entry* entry = chain.get(); entry; entry = entry->next.get())
            out[n++] = entry->key;
    }
    *keys = out;
    return n;
}

// Takes the mutex even when the table is unsynchronized, though the other calls then do not wait
// for it. It makes several calls one step; each lock needs an unlock on the same thread.
void KytHashTable_Lock(KytHashTable* table)
{
    if (table)
        table->lock.lock();
}

void KytHashTable_Unlock(KytHashTable* table)
{
    if (table)
        table->lock.unlock();
}

// Set this while the table is empty: stored entries are not moved, so a lookup with the new hash
// could search the wrong bucket.
void KytHashTable_SetHashFunction(KytHashTable* table, KytHashTableHashFn hash)
{
    if (!table)
        return;
    auto guard = Guard(table);
    table->hash = hash ? hash : &KytHashTable_PointerHash;
}

// Keys that compare equal must also hash equally, because a lookup compares only within one
// bucket.
void KytHashTable_SetKeyCompareFunction(KytHashTable* table, KytHashTableCompareFn compare)
{
    if (!table)
        return;
    auto guard = Guard(table);
    table->keyCompare = compare ? compare : &KytHashTable_PointerCompare;
}

void KytHashTable_SetKeyCloneFunction(KytHashTable* table, KytHashTableCloneFn clone)
{
    if (!table)
        return;
    auto guard = Guard(table);
    table->keyClone = clone;
}

// With a free hook but no clone hook, the table takes over the caller's key once the add succeeds.
void KytHashTable_SetKeyFreeFunction(KytHashTable* table, KytHashTableFreeFn free)
{
    if (!table)
        return;
    auto guard = Guard(table);
    table->keyFree = free;
}

void KytHashTable_SetValueFreeFunction(KytHashTable* table, KytHashTableFreeFn free)
{
    if (!table)
        return;
    auto guard = Guard(table);
    table->valueFree = free;
}

// Blocks aligned to 16 bytes share their low four address bits, so these are dropped: 0x1000 and
// 0x1010 give 256 and 257.
uint32_t KytHashTable_PointerHash(const void* key)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) >> 4;
}

// Suits small integers stored as pointers, which KytHashTable_PointerHash would put into one
// bucket in runs of 16.
uint32_t KytHashTable_IdentityHash(const void* key)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

uint32_t KytHashTable_StringHash(const void* key)
{
    uint32_t hash = kStringHashSeed;
    // A NULL text hashes as the empty one.
    for (const auto* p = static_cast<const unsigned char*>(key); p && *p; ++p)
        hash = hash * 33 + *p;
    return hash;
}

// NULL equals only NULL. It shares a hash with the empty text, yet the two remain separate keys.
bool KytHashTable_StringCompare(const void* a, const void* b)
{
    if (!a || !b)
        return a == b;
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

void* KytHashTable_StringClone(const void* text)
{
    if (!text)
        return nullptr;
    size_t size = std::strlen(static_cast<const char*>(text)) + 1;
    void* copy = std::malloc(size);
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

void KytHashTable_StringFree(void* text)
{
    std::free(text);
}

bool KytHashTable_PointerCompare(const void* a, const void* b)
{
    return KytArrayList_DefaultEquals(a, b);
}
