// A first-in-first-out ring of pointers that grows by its growth factor, with a
// manual-reset event that is set while it holds items.
#pragma once

#include "utils/event.h"
#include "utils/object.h"

#include <cstdint>

struct KytQueue;

// Capacity and growth factor of 0 or less mean 32 and 2. NULL on failure.
KytQueue* KytQueue_New(bool synchronized, int32_t initialCapacity, int32_t growthFactor);
void KytQueue_Free(KytQueue* queue); // passes every held item to the free hook
bool KytQueue_Enqueue(KytQueue* queue, void* item);
void* KytQueue_Dequeue(KytQueue* queue); // resets the event when the queue is left empty
void* KytQueue_Peek(KytQueue* queue);
int32_t KytQueue_Count(KytQueue* queue);
void KytQueue_Clear(KytQueue* queue, bool freeItems); // leaves the event as it is
bool KytQueue_Contains(KytQueue* queue, const void* item);
bool KytQueue_Remove(KytQueue* queue, const void* item, bool freeItem); // the first match from the head
// Removes the item `index` places from the head (0 is the oldest); NULL when the
// index is out of range. With freeItem the item is passed to the free hook and the
// returned pointer must not be dereferenced.
void* KytQueue_RemoveAt(KytQueue* queue, int32_t index, bool freeItem);
KytObject* KytQueue_Object(KytQueue* queue); // the item hooks, for the owner to fill
kyt_event KytQueue_Event(KytQueue* queue);   // owned by the queue
void KytQueue_Lock(KytQueue* queue);
void KytQueue_Unlock(KytQueue* queue);
