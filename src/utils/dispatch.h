// The queue through which other threads run calls on an object's own thread,
// waiting for them (synchronous) or not (asynchronous).
#pragma once

#include "utils/event.h"

#include <cstdint>

using KytDispatchFn = int (*)(int32_t id, void* param1, void* param2);

constexpr int32_t KYT_DISPATCH_QUIT = -1; // id of the quit item

struct KytDispatchItem {
    int32_t id;
    void* param1;
    void* param2;
    kyt_event done; // set after the function ran; NULL for asynchronous items
    KytDispatchFn function;
    bool synchronous;
    KytThreadId poster;
};

struct KytDispatchQueue;

KytDispatchQueue* KytDispatchQueue_New(const char* label, int32_t reserved);
void KytDispatchQueue_Free(KytDispatchQueue* queue);
void KytDispatchQueue_SetOwner(KytDispatchQueue* queue, KytThreadId owner);
KytThreadId KytDispatchQueue_GetOwner(KytDispatchQueue* queue);
bool KytDispatchQueue_IsOwner(KytDispatchQueue* queue);
kyt_event KytDispatchQueue_GetEvent(KytDispatchQueue* queue);
const char* KytDispatchQueue_GetLabel(KytDispatchQueue* queue);

// Asynchronous: 0 when posted, -1 when not. Synchronous: 1 when the function
// has run, -1 when the call cannot be served or the wait failed. A synchronous
// call made on the owner thread runs the function directly.
int KytDispatch_Call(KytDispatchQueue* queue, int32_t id, void* param1, void* param2, KytDispatchFn function,
                     bool synchronous);
bool KytDispatch_Enqueue(KytDispatchQueue* queue, const KytDispatchItem* item);
bool KytDispatch_Dequeue(KytDispatchQueue* queue, KytDispatchItem* item);
bool KytDispatch_Exec(KytDispatchQueue* queue, const KytDispatchItem* item); // FALSE for the quit item
void KytDispatch_Quit(KytDispatchQueue* queue, int32_t value);
int KytDispatch_Drain(KytDispatchQueue* queue); // 1 when done, -1 when NULL or not quitting
