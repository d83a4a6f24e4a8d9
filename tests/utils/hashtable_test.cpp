/*
 * These tests drive the hash table mostly with small integers disguised as pointers, which makes
 * the bucket of a key predictable and lets the order of GetKeys reveal the bucket count. Recording
 * hooks append freed keys and values to global lists, from which the tests read who owned what and
 * when it was released. Other cases cover text keys with cloning, null handling, the supplied hash
 * and compare functions, and locking from two threads. Apart from the null checks, each test
 * creates its tables, fills them and frees them itself.
 */
#include "utils/hashtable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Turns a number into a pointer that is only compared, hashed or stored, never dereferenced. P(0)
// is a null pointer, which the table treats specially, so most loops start at 1.
void* P(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

uintptr_t V(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// The free hooks receive nothing but the pointer being freed, so what they record has to go into
// globals. The fixture empties both lists before each of its tests.
std::vector<void*> g_freedKeys;
std::vector<void*> g_freedValues;

void RecordKey(void* key)
{
    g_freedKeys.push_back(key);
}

void RecordValue(void* value)
{
    g_freedValues.push_back(value);
}

// Identity hashing puts key k into bucket k modulo the bucket count, which the order checks rely
// on. The hash function is set before any key is added, since entries filed under another hash
// could not be found again.
KytHashTable* IntegerTable(uint32_t flags = 0, bool synchronized = false)
{
    KytHashTable* table = KytHashTable_New(synchronized, flags);
    KytHashTable_SetHashFunction(table, &KytHashTable_IdentityHash);
    return table;
}

// With identity hashing, GetKeys lists the keys bucket by bucket, so their residues modulo the
// bucket count never decrease; modulo any other count they soon would.
bool InBucketOrder(KytHashTable* table, uintptr_t buckets)
{
    void** keys = nullptr;
    int32_t n = KytHashTable_GetKeys(table, &keys);
    // An empty table counts as not ordered, so a check cannot pass merely because there was
    // nothing to compare.
    bool ordered = n > 0 && n == KytHashTable_Count(table);
    for (int32_t i = 1; i < n; ++i) {
        // Keys 1, 65 and 3 in 64 buckets have the residues 1, 1 and 3, which is in order. Modulo 5
        // the same keys give 1, 0 and 3, and the drop from 1 to 0 shows that 5 is the wrong count.
        if (V(keys[i]) % buckets < V(keys[i - 1]) % buckets)
            ordered = false;
    }
    // The array returned by GetKeys belongs to the caller, while the keys in it still belong to
    // the table.
    std::free(keys);
    return ordered;
}

class HashTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_freedKeys.clear();
        g_freedValues.clear();
    }
};

// Checks both sides of two growth steps. The table may hold 15 entries per bucket: 64 * 15 = 960
// and 331 * 15 = 4965 still fit, and one more entry triggers growth. The new sizes fit a third of
// the entries, raised to a prime: 961 / 3 = 320 leads to 331, and 4966 / 3 = 1655 leads to 1657.
TEST_F(HashTable, GrowsByTheResizeRule)
{
    struct Case {
        uintptr_t elements;
        uintptr_t buckets;
        uintptr_t otherBuckets;
    } cases[] = {{960, 64, 331}, {961, 331, 64}, {4965, 331, 1657}, {4966, 1657, 331}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.elements << " elements");
        KytHashTable* table = IntegerTable();
        // The value is k + 1 so that a lookup returning the key instead of the value would be
        // noticed.
        for (uintptr_t k = 1; k <= c.elements; ++k)
            ASSERT_EQ(KytHashTable_Add(table, P(k), P(k + 1)), 0);
        EXPECT_EQ(KytHashTable_Count(table), static_cast<int32_t>(c.elements));
        EXPECT_TRUE(InBucketOrder(table, c.buckets));
        // The second count must fail, otherwise the order check would prove nothing about the real
        // number of buckets.
        EXPECT_FALSE(InBucketOrder(table, c.otherBuckets));
        // Looks up every key after the growth, since an entry left in its old bucket would no
        // longer be found.
        for (uintptr_t k = 1; k <= c.elements; ++k)
            ASSERT_EQ(V(KytHashTable_GetItemValue(table, P(k))), k + 1);
        KytHashTable_Free(table);
    }
}

TEST_F(HashTable, ClearLeavesFiveBuckets)
{
    KytHashTable* table = IntegerTable();
    KytHashTable_SetKeyFreeFunction(table, &RecordKey);
    KytHashTable_SetValueFreeFunction(table, &RecordValue);
    for (uintptr_t k = 1; k <= 961; ++k)
        KytHashTable_Add(table, P(k), P(k));
    // Confirms that the table has grown, so that the small bucket count found after Clear is a
    // real change.
    ASSERT_TRUE(InBucketOrder(table, 331));
    KytHashTable_Clear(table);
    EXPECT_EQ(KytHashTable_Count(table), 0);
    EXPECT_EQ(g_freedKeys.size(), 961u);
    EXPECT_EQ(g_freedValues.size(), 961u);
    EXPECT_FALSE(KytHashTable_ContainsKey(table, P(5)));

    // 75 entries in 5 buckets are exactly 15 per bucket, the most the table takes without growing.
    for (uintptr_t k = 1; k <= 75; ++k)
        ASSERT_EQ(KytHashTable_Add(table, P(k), P(k)), 0);
    EXPECT_TRUE(InBucketOrder(table, 5));
    EXPECT_FALSE(InBucketOrder(table, 64));
    KytHashTable_Add(table, P(76), P(76)); // load 15.2: 76 / 3 = 25, then 27, then 29
    EXPECT_TRUE(InBucketOrder(table, 29));
    EXPECT_EQ(V(KytHashTable_GetItemValue(table, P(40))), 40u);
    // Drops what Clear recorded, so the count below covers only the 76 keys released by Free.
    g_freedKeys.clear();
    KytHashTable_Free(table);
    EXPECT_EQ(g_freedKeys.size(), 76u);
}

TEST_F(HashTable, AddReplacesExistingKey)
{
    KytHashTable* table = IntegerTable();
    KytHashTable_SetKeyCompareFunction(table, &KytHashTable_PointerCompare);
    KytHashTable_SetValueFreeFunction(table, &RecordValue);
    ASSERT_EQ(KytHashTable_Add(table, P(7), P(100)), 0);
    // If the old value were freed here, the table would be left holding a pointer to released
    // memory, because old and new are the same pointer.
    ASSERT_EQ(KytHashTable_Add(table, P(7), P(100)), 0); // same value: nothing freed
    EXPECT_TRUE(g_freedValues.empty());
    // A different value replaces the old one, which goes to the free hook, and the entry count
    // stays at 1.
    ASSERT_EQ(KytHashTable_Add(table, P(7), P(200)), 0);
    EXPECT_EQ(g_freedValues, (std::vector<void*>{P(100)}));
    EXPECT_EQ(KytHashTable_Count(table), 1);
    EXPECT_EQ(V(KytHashTable_GetItemValue(table, P(7))), 200u);
    KytHashTable_Free(table);
    EXPECT_EQ(g_freedValues, (std::vector<void*>{P(100), P(200)}));
}

// Each flag lifts only its own restriction: allowing null keys does not admit a null value, nor
// the other way round. A refused Add must leave the table empty.
TEST_F(HashTable, NullKeysAndValuesFollowTheFlags)
{
    struct Case {
        uint32_t flags;
        uintptr_t key, value;
        int result;
    } cases[] = {
        {0, 0, 1, -1},
        {KYT_HASHTABLE_ALLOW_NULL_KEYS, 0, 1, 0},
        {KYT_HASHTABLE_ALLOW_NULL_VALUES, 0, 1, -1},
        {0, 1, 0, -1},
        {KYT_HASHTABLE_ALLOW_NULL_KEYS, 1, 0, -1},
        {KYT_HASHTABLE_ALLOW_NULL_VALUES, 1, 0, 0},
        {KYT_HASHTABLE_ALLOW_NULL_KEYS | KYT_HASHTABLE_ALLOW_NULL_VALUES, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " key " << c.key << " value " << c.value);
        // No hooks are set here, so the table's default hash and compare functions also have to
        // cope with a null key.
        KytHashTable* table = KytHashTable_New(false, c.flags);
        EXPECT_EQ(KytHashTable_Add(table, P(c.key), P(c.value)), c.result);
        EXPECT_EQ(KytHashTable_Count(table), c.result == 0 ? 1 : 0);
        EXPECT_EQ(KytHashTable_ContainsKey(table, P(c.key)), c.result == 0);
        KytHashTable_Free(table);
    }
    KytHashTable* table = KytHashTable_New(false, KYT_HASHTABLE_ALLOW_NULL_KEYS);
    KytHashTable_Add(table, nullptr, P(9));
    EXPECT_EQ(V(KytHashTable_GetItemValue(table, nullptr)), 9u);
    EXPECT_TRUE(KytHashTable_Remove(table, nullptr));
    KytHashTable_Free(table);
}

// SetItemValue differs from Add in two ways: it does not call the free hook for the value it
// replaces, and it does not insert a key that is absent.
TEST_F(HashTable, SetItemValue)
{
    KytHashTable* table = IntegerTable();
    KytHashTable_SetValueFreeFunction(table, &RecordValue);
    KytHashTable_Add(table, P(1), P(10));
    EXPECT_TRUE(KytHashTable_SetItemValue(table, P(1), P(11)));
    EXPECT_TRUE(g_freedValues.empty()); // the old value is the caller's again
    EXPECT_EQ(V(KytHashTable_GetItemValue(table, P(1))), 11u);
    EXPECT_FALSE(KytHashTable_SetItemValue(table, P(2), P(20)));
    EXPECT_FALSE(KytHashTable_ContainsKey(table, P(2)));
    EXPECT_EQ(KytHashTable_Count(table), 1);
    KytHashTable_Free(table);
}

TEST_F(HashTable, SetItemValueRefusesNullValueWithoutCloneHook)
{
    // A table that does not allow NULL values must not get one through SetItemValue either.
    KytHashTable* table = IntegerTable();
    KytHashTable_Add(table, P(1), P(10));
    EXPECT_FALSE(KytHashTable_SetItemValue(table, P(1), nullptr));
    EXPECT_EQ(V(KytHashTable_GetItemValue(table, P(1))), 10u);
    KytHashTable_Free(table);

    table = IntegerTable(KYT_HASHTABLE_ALLOW_NULL_VALUES);
    KytHashTable_Add(table, P(1), P(10));
    EXPECT_TRUE(KytHashTable_SetItemValue(table, P(1), nullptr));
    // GetItemValue returns null both for a stored null and for a missing key, so ContainsKey is
    // needed to tell them apart.
    EXPECT_TRUE(KytHashTable_ContainsKey(table, P(1)));
    EXPECT_EQ(KytHashTable_GetItemValue(table, P(1)), nullptr);
    KytHashTable_Free(table);
}

TEST_F(HashTable, RemoveAndRemoveValue)
{
    KytHashTable* table = IntegerTable();
    KytHashTable_SetKeyFreeFunction(table, &RecordKey);
    KytHashTable_SetValueFreeFunction(table, &RecordValue);
    // Key 1 gets the value 50 and keys 2 to 4 share the value 40, so removal by value has several
    // candidates.
    for (uintptr_t k = 1; k <= 4; ++k)
        KytHashTable_Add(table, P(k), P(k == 1 ? 50 : 40));
    // Removing an absent key must not run either free hook.
    EXPECT_FALSE(KytHashTable_Remove(table, P(9)));
    EXPECT_TRUE(g_freedKeys.empty());
    EXPECT_TRUE(g_freedValues.empty());

    EXPECT_TRUE(KytHashTable_Remove(table, P(1)));
    EXPECT_EQ(g_freedKeys, (std::vector<void*>{P(1)}));
    EXPECT_EQ(g_freedValues, (std::vector<void*>{P(50)}));
    EXPECT_FALSE(KytHashTable_ContainsKey(table, P(1)));
    EXPECT_FALSE(KytHashTable_ContainsValue(table, P(50)));
    EXPECT_TRUE(KytHashTable_ContainsValue(table, P(40)));

    // RemoveValue takes out one entry even when several hold the value, which is why key 3
    // survives.
    EXPECT_TRUE(KytHashTable_RemoveValue(table, P(40))); // the first in bucket order: key 2
    EXPECT_FALSE(KytHashTable_ContainsKey(table, P(2)));
    EXPECT_TRUE(KytHashTable_ContainsKey(table, P(3)));
    EXPECT_FALSE(KytHashTable_RemoveValue(table, P(77)));
    EXPECT_EQ(KytHashTable_Count(table), 2);
    KytHashTable_Free(table);
    // Two keys were freed by the removals above and the remaining two by Free, so no key was
    // released twice or forgotten.
    EXPECT_EQ(g_freedKeys.size(), 4u);
}

TEST_F(HashTable, GetKeys)
{
    KytHashTable* table = IntegerTable();
    // The marker shows that for an empty table GetKeys leaves the output pointer untouched, so a
    // caller must go by the returned count before using or freeing the array.
    void** keys = reinterpret_cast<void**>(P(0xdead));
    EXPECT_EQ(KytHashTable_GetKeys(table, &keys), 0);
    EXPECT_EQ(V(keys), 0xdeadu);
    EXPECT_EQ(KytHashTable_GetKeys(table, nullptr), -1);
    // With 64 buckets the keys 65, 1 and 129 all land in bucket 1 and key 3 in bucket 3. New
    // entries go to the front of their bucket, so bucket 1 lists them in reverse order of
    // insertion.
    for (uintptr_t k : {65, 3, 1, 129})
        KytHashTable_Add(table, P(k), P(k));
    ASSERT_EQ(KytHashTable_GetKeys(table, &keys), 4);
    std::vector<uintptr_t> got(4);
    for (int i = 0; i < 4; ++i)
        got[i] = V(keys[i]);
    EXPECT_EQ(got, (std::vector<uintptr_t>{129, 1, 65, 3})); // bucket 1 newest first, then bucket 3
    std::free(keys);
    KytHashTable_Free(table);
}

TEST_F(HashTable, TextKeys)
{
    KytHashTable* table = KytHashTable_New(true, 0);
    KytHashTable_SetHashFunction(table, &KytHashTable_StringHash);
    KytHashTable_SetKeyCompareFunction(table, &KytHashTable_StringCompare);
    // The clone and free hooks belong together: the table stores what the clone hook returns and
    // later hands that copy to the free hook.
    KytHashTable_SetKeyCloneFunction(table, &KytHashTable_StringClone);
    KytHashTable_SetKeyFreeFunction(table, &KytHashTable_StringFree);
    char name[16];
    std::strcpy(name, "channel");
    ASSERT_EQ(KytHashTable_Add(table, name, P(1)), 0);
    // Overwriting the caller's buffer would change the stored key too if the table had kept only
    // the pointer.
    std::strcpy(name, "other");
    EXPECT_EQ(V(KytHashTable_GetItemValue(table, "channel")), 1u); // the table kept its own copy
    EXPECT_FALSE(KytHashTable_ContainsKey(table, name));
    // The same text at another address has to match the existing entry, which needs both hashing
    // and comparing by content.
    ASSERT_EQ(KytHashTable_Add(table, "channel", P(2)), 0);
    EXPECT_EQ(KytHashTable_Count(table), 1);
    EXPECT_EQ(V(KytHashTable_GetItemValue(table, "channel")), 2u);
    void** keys = nullptr;
    ASSERT_EQ(KytHashTable_GetKeys(table, &keys), 1);
    EXPECT_STREQ(static_cast<const char*>(keys[0]), "channel");
    EXPECT_NE(keys[0], static_cast<const void*>("channel"));
    // Releases only the array; the key in it is still the table's own copy, and Remove needs it
    // just below.
    std::free(keys);
    EXPECT_TRUE(KytHashTable_Remove(table, "channel"));
    KytHashTable_Add(table, "a", P(1));
    KytHashTable_Add(table, "b", P(2));
    KytHashTable_Free(table); // frees the copies: the leak check would notice otherwise
}

// A clone hook that fails for one particular text and copies the rest as usual, so refusal and
// success can be tried on the same table.
void* RefuseClone(const void* key)
{
    return std::strcmp(static_cast<const char*>(key), "refuse") == 0 ? nullptr : KytHashTable_StringClone(key);
}

TEST_F(HashTable, CloneReturningNullIsRefused)
{
    KytHashTable* table = KytHashTable_New(false, 0);
    KytHashTable_SetHashFunction(table, &KytHashTable_StringHash);
    KytHashTable_SetKeyCompareFunction(table, &KytHashTable_StringCompare);
    KytHashTable_SetKeyCloneFunction(table, &RefuseClone);
    KytHashTable_SetKeyFreeFunction(table, &KytHashTable_StringFree);
    // A null from the clone hook makes Add fail without leaving a half-built entry, and the table
    // stays usable for the next key.
    EXPECT_EQ(KytHashTable_Add(table, "refuse", P(1)), -1);
    EXPECT_EQ(KytHashTable_Count(table), 0);
    EXPECT_EQ(KytHashTable_Add(table, "accept", P(1)), 0);
    EXPECT_EQ(KytHashTable_Count(table), 1);
    KytHashTable_Free(table);
}

TEST(HashTableHooks, HashFunctions)
{
    // Each step multiplies the hash by 33 and adds the next byte, starting from 5381: "a" gives
    // 5381 * 33 + 97 = 177670. For the byte 0xFF the result is 177573 + 255 = 177828; read as a
    // signed char it would be 177572.
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 5381u},           {"a", 177670u},
        {"\xff", 177828u}, // bytes above 127 count unsigned
        {"hello", 261238937u}, {"\xc3\xa9t\xc3\xa9", 371613105u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytHashTable_StringHash(c.text), c.hash) << c.text;
    EXPECT_EQ(KytHashTable_StringHash(nullptr), 5381u);
    // These constants need more than 32 bits, so they can be pointers only where pointers are 64
    // bits wide.
    if (sizeof(void*) == 8) {
        // The pointer is cut to its low 32 bits first and then shifted right by 4: 0x9ABCDEF0
        // becomes 0x09ABCDEF. Shifting first would give 0x89ABCDEF.
        EXPECT_EQ(KytHashTable_PointerHash(P(static_cast<uintptr_t>(0x123456789ABCDEF0ull))), 0x09ABCDEFu);
        EXPECT_EQ(KytHashTable_IdentityHash(P(static_cast<uintptr_t>(0x1234567890ull))), 0x34567890u);
    }
    EXPECT_EQ(KytHashTable_PointerHash(P(0x130)), 0x13u);
    EXPECT_EQ(KytHashTable_IdentityHash(P(42)), 42u);
}

TEST(HashTableHooks, CompareCloneFree)
{
    // Null equals only null and differs from the empty string. The pair "ab" and "abc" makes sure
    // a common prefix is not taken for equality.
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {{nullptr, nullptr, true}, {nullptr, "", false},  {"", nullptr, false},
                 {"abc", "abc", true},     {"abc", "abd", false}, {"ab", "abc", false}};
    for (const Case& c : cases)
        EXPECT_EQ(KytHashTable_StringCompare(c.a, c.b), c.equal) << (c.a ? c.a : "NULL") << " " << (c.b ? c.b : "NULL");
    void* copy = KytHashTable_StringClone("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(static_cast<const char*>(copy), "text");
    KytHashTable_StringFree(copy);
    // Cloning null gives null, and freeing null does nothing, so both hooks can be used on a
    // missing key.
    EXPECT_EQ(KytHashTable_StringClone(nullptr), nullptr);
    KytHashTable_StringFree(nullptr);
    int x = 0, y = 0;
    EXPECT_TRUE(KytHashTable_PointerCompare(&x, &x));
    EXPECT_FALSE(KytHashTable_PointerCompare(&x, &y));
}

// Both threads together add far more than 960 entries, so the table has to grow while the other
// thread may be adding too. A lost update would show up as a count below 4000.
TEST_F(HashTable, SynchronizedTableTakesConcurrentAdds)
{
    KytHashTable* table = IntegerTable(0, true);
    auto adder = [table](uintptr_t first) {
        for (uintptr_t k = first; k < first + 2000; ++k)
            KytHashTable_Add(table, P(k), P(k));
    };
    // The threads use the separate ranges 1 to 2000 and 100001 to 102000, so no Add replaces an
    // entry of the other thread.
    std::thread a(adder, 1), b(adder, 100001);
    a.join();
    b.join();
    EXPECT_EQ(KytHashTable_Count(table), 4000);
    EXPECT_EQ(V(KytHashTable_GetItemValue(table, P(101000))), 101000u);
    KytHashTable_Lock(table);
    KytHashTable_Lock(table); // re-entrant for its holder
    // Remove has to work on the synchronized table while this thread already holds the lock twice.
    // Each Lock then needs its own Unlock.
    EXPECT_TRUE(KytHashTable_Remove(table, P(5)));
    KytHashTable_Unlock(table);
    KytHashTable_Unlock(table);
    KytHashTable_Free(table);
}

// With a null table the calls return their failure or empty result: -1 from Add and GetKeys, 0
// from Count, null from GetItemValue and false from Remove. Clear and Free simply return.
TEST_F(HashTable, NullTableIsHarmless)
{
    EXPECT_EQ(KytHashTable_Add(nullptr, P(1), P(1)), -1);
    EXPECT_EQ(KytHashTable_GetItemValue(nullptr, P(1)), nullptr);
    EXPECT_FALSE(KytHashTable_Remove(nullptr, P(1)));
    EXPECT_EQ(KytHashTable_Count(nullptr), 0);
    void** keys = nullptr;
    EXPECT_EQ(KytHashTable_GetKeys(nullptr, &keys), -1);
    KytHashTable_Clear(nullptr);
    KytHashTable_Free(nullptr);
}

} // namespace
