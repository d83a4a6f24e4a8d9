// Chained hash table of opaque pointer-sized keys and values with an optional
// lock; hashing, comparing, cloning and freeing go through hooks.
#pragma once

#include <cstdint>

struct KytHashTable;

// Flags of KytHashTable_New.
constexpr uint32_t KYT_HASHTABLE_ALLOW_NULL_KEYS = 1;
constexpr uint32_t KYT_HASHTABLE_ALLOW_NULL_VALUES = 2;

using KytHashTableHashFn = uint32_t (*)(const void* key);
using KytHashTableCompareFn = bool (*)(const void* a, const void* b);
using KytHashTableCloneFn = void* (*)(const void* keyOrValue);
using KytHashTableFreeFn = void (*)(void* keyOrValue);

KytHashTable* KytHashTable_New(bool synchronized, uint32_t flags);
void KytHashTable_Free(KytHashTable* table);

// Inserts, or replaces the stored key and value of a present key; 0 on success, -1 when refused.
int KytHashTable_Add(KytHashTable* table, const void* key, const void* value);
// Stores a value under a present key without freeing the old one; TRUE when the key was present.
bool KytHashTable_SetItemValue(KytHashTable* table, const void* key, const void* value);
void* KytHashTable_GetItemValue(KytHashTable* table, const void* key);
bool KytHashTable_ContainsKey(KytHashTable* table, const void* key);
bool KytHashTable_ContainsValue(KytHashTable* table, const void* value);
bool KytHashTable_Remove(KytHashTable* table, const void* key);
bool KytHashTable_RemoveValue(KytHashTable* table, const void* value); // the first match in bucket order
void KytHashTable_Clear(KytHashTable* table);
int32_t KytHashTable_Count(KytHashTable* table);
// Stores a malloc'd array of all keys in bucket order and returns the count; 0 (nothing stored) when empty.
int32_t KytHashTable_GetKeys(KytHashTable* table, void*** keys);

void KytHashTable_Lock(KytHashTable* table);
void KytHashTable_Unlock(KytHashTable* table);

// Hooks; set them before the first Add.
void KytHashTable_SetHashFunction(KytHashTable* table, KytHashTableHashFn hash);
void KytHashTable_SetKeyCompareFunction(KytHashTable* table, KytHashTableCompareFn compare);
void KytHashTable_SetKeyCloneFunction(KytHashTable* table, KytHashTableCloneFn clone);
void KytHashTable_SetKeyFreeFunction(KytHashTable* table, KytHashTableFreeFn free);
void KytHashTable_SetValueFreeFunction(KytHashTable* table, KytHashTableFreeFn free);

uint32_t KytHashTable_PointerHash(const void* key);  // the low 32 bits of the pointer, shifted right by 4
uint32_t KytHashTable_IdentityHash(const void* key); // the low 32 bits as they are, for integer keys
uint32_t KytHashTable_StringHash(const void* key);   // djb2 over the unsigned bytes
bool KytHashTable_StringCompare(const void* a, const void* b);
void* KytHashTable_StringClone(const void* text);
void KytHashTable_StringFree(void* text);
bool KytHashTable_PointerCompare(const void* a, const void* b);
