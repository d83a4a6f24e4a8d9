// Growable list of opaque pointers with an optional lock; items are freed and
// compared only through the hooks the owner installs in the list's KytObject.
#pragma once

#include "utils/object.h"

#include <cstdint>

struct KytArrayList;
struct KytArrayListIt;

// Iterator flags.
constexpr uint32_t KYT_ARRAYLIST_IT_LOCK = 1;     // keep the list's lock from It until Finish
constexpr uint32_t KYT_ARRAYLIST_IT_SNAPSHOT = 2; // iterate over a heap copy of the items (forced without the lock)
constexpr uint32_t KYT_ARRAYLIST_IT_REVERSE = 4;  // iterate from the last item to the first

using KytArrayListEqualsFn = bool (*)(const void* item, const void* other);
using KytArrayListCompareFn = int (*)(const void* item, const void* existing);
using KytArrayListPredicateFn = bool (*)(const void* item, void* user);

KytArrayList* KytArrayList_New(bool synchronized);
void KytArrayList_Free(KytArrayList* list);

int32_t KytArrayList_Capacity(KytArrayList* list);
int32_t KytArrayList_Count(KytArrayList* list);
bool KytArrayList_IsEmpty(KytArrayList* list);
bool KytArrayList_IsSynchronized(KytArrayList* list);
int32_t KytArrayList_Items(KytArrayList* list, void*** items); // the live slot array, no lock and no copy
KytObject* KytArrayList_Object(KytArrayList* list);            // the item hooks, for the owner to fill

void KytArrayList_Lock(KytArrayList* list);
void KytArrayList_Unlock(KytArrayList* list);

int32_t KytArrayList_Add(KytArrayList* list, void* item); // the new index, -1 when the slots cannot grow
bool KytArrayList_InsertAt(KytArrayList* list, int32_t index, void* item);
// Sorted insertion before the first item for which compare(item, existing) is negative; the index or -1.
int32_t KytArrayList_Insert(KytArrayList* list, void* item, KytArrayListCompareFn compare);

void* KytArrayList_GetItem(KytArrayList* list, int32_t index);
bool KytArrayList_SetItem(KytArrayList* list, int32_t index, void* item);
void* KytArrayList_GetHead(KytArrayList* list);
void* KytArrayList_GetTail(KytArrayList* list);

bool KytArrayList_Contains(KytArrayList* list, const void* item);
// First / last index in [start, start + count) matched by the equals hook, or -1; negative start is 0,
// negative count the whole list.
int32_t KytArrayList_IndexOf(KytArrayList* list, const void* item, int32_t start, int32_t count);
int32_t KytArrayList_LastIndexOf(KytArrayList* list, const void* item, int32_t start, int32_t count);
void* KytArrayList_Find(KytArrayList* list, KytArrayListPredicateFn predicate, void* user);

// The removers return the removed item (already freed when freeItem was given) or NULL.
void* KytArrayList_Remove(KytArrayList* list, const void* item, bool freeItem);
void* KytArrayList_RemoveAt(KytArrayList* list, int32_t index, bool freeItem);
void* KytArrayList_RemoveHead(KytArrayList* list, bool freeItem);
void* KytArrayList_RemoveTail(KytArrayList* list, bool freeItem);
int32_t KytArrayList_RemoveAll(KytArrayList* list, KytArrayListPredicateFn predicate, void* user, bool freeItem);
// Keeps the first of every group of equal items; the number removed, -1 without an equals function.
int32_t KytArrayList_RemoveDuplicates(KytArrayList* list, KytArrayListEqualsFn equals, bool freeItem);
void KytArrayList_Clear(KytArrayList* list, bool freeItem);

bool KytArrayList_DefaultEquals(const void* item, const void* other);

// Starts an iteration; NULL when a snapshot cannot be allocated. Every iterator is ended with Finish.
KytArrayListIt* KytArrayList_It(KytArrayList* list, uint32_t flags);
bool KytArrayListIt_Done(KytArrayListIt* it);
void* KytArrayListIt_Next(KytArrayListIt* it);
void* KytArrayListIt_Current(KytArrayListIt* it);
bool KytArrayListIt_Move(KytArrayListIt* it); // steps on; TRUE when it landed on an item
void KytArrayListIt_Reset(KytArrayListIt* it);
int32_t KytArrayListIt_Count(KytArrayListIt* it);
void KytArrayListIt_Finish(KytArrayListIt* it);
