// Millisecond clock, deadline timers and the timer queue an event loop fires.
// Every call that takes an instant uses it when it is not 0 and the current
// tick otherwise, so a loop can judge several timers against one instant.
#pragma once

#include "utils/event.h"

#include <cstdint>
#include <mutex>

uint64_t KytTime_Get();     // milliseconds since the machine started
uint64_t KytUnixTime_Get(); // seconds since 1970-01-01 UTC

struct KytTimer;
struct KytTimerQueue;

// Called with fired TRUE when the queue fires the timer, FALSE when the queue
// cancels it. Returning TRUE (after a fresh Start) puts the timer back.
using KytTimerCallback = bool (*)(KytTimer* timer, void* user, int32_t id, bool fired);

struct KytTimer {
    bool heapAllocated = false; // Delete frees the record
    int32_t id = 0;
    int32_t timeout = 0; // ms from start to due; -1 disables the timer
    uint32_t firedCount = 0;
    uint64_t startTick = 0;
    uint64_t stopTick = 0; // Stop or the last firing; 0 while running
    uint64_t dueTick = 0;  // all ones when disabled
    KytTimerCallback callback = nullptr;
    void* user = nullptr;
    kyt_event cancelEvent = nullptr;
    KytTimer* next = nullptr;
    KytTimerQueue* queue = nullptr; // the queue the timer is linked in
};

struct KytTimerQueue {
    bool heapAllocated = false;
    KytThreadId owner = 0;
    KytTimer* head = nullptr; // due first
    bool locked = false;      // operations take `lock`; otherwise they belong to the owner
    std::recursive_mutex lock;
};

// NULL storage allocates the record; NULL only when that fails.
KytTimer* KytTimer_Create(KytTimer* storage, int32_t timeout, int32_t id);
// Unlinks the timer from its queue when it still is in one.
void KytTimer_Delete(KytTimer* timer);
uint64_t KytTimer_Start(KytTimer* timer, uint64_t instant); // returns the due tick
void KytTimer_Stop(KytTimer* timer, uint64_t instant);
// Milliseconds left, usable as a wait time-out: -1 when disabled, 0 when due.
int32_t KytTimer_GetTimeout(KytTimer* timer, uint64_t instant);
bool KytTimer_IsExpired(KytTimer* timer, uint64_t instant);
uint32_t KytTimer_GetElapsed(KytTimer* timer, uint64_t instant);
uint32_t KytTimer_GetRunTime(KytTimer* timer);
bool KytTimer_IsQueued(KytTimer* timer);
void KytTimer_SetDelay(KytTimer* timer, int32_t ms); // used from the next Start
void KytTimer_SetId(KytTimer* timer, int32_t id);
int32_t KytTimer_GetId(KytTimer* timer);
void KytTimer_SetCallback(KytTimer* timer, KytTimerCallback callback, void* user);
KytTimerCallback KytTimer_GetCallback(KytTimer* timer);
void* KytTimer_GetParam(KytTimer* timer);
uint32_t KytTimer_GetFiredCount(KytTimer* timer);
void KytTimer_SetCancelEvent(KytTimer* timer, kyt_event event);
kyt_event KytTimer_GetCancelEvent(KytTimer* timer);
bool KytTimer_Cancel(KytTimer* timer); // signals the cancel event; FALSE when there is none

// NULL storage allocates the record; NULL only when that fails.
KytTimerQueue* KytTimerQueue_Create(KytTimerQueue* storage, bool locked);
// Hands every timer to its callback with fired FALSE, then clears (and frees) the record.
void KytTimerQueue_Delete(KytTimerQueue* queue);
void KytTimerQueue_SetOwner(KytTimerQueue* queue, KytThreadId owner); // 0: the calling thread
KytThreadId KytTimerQueue_GetOwner(KytTimerQueue* queue);
bool KytTimerQueue_IsOwner(KytTimerQueue* queue);
// Links the timer after every timer due no later; a timer still linked is unlinked first.
void KytTimerQueue_Insert(KytTimerQueue* queue, KytTimer* timer);
bool KytTimerQueue_Remove(KytTimerQueue* queue, KytTimer* timer); // TRUE when it was linked here
// Unlinks every timer from the head on, calling each callback with fired FALSE.
void KytTimerQueue_Cancel(KytTimerQueue* queue);
// FALSE with 0 when empty; otherwise the head's milliseconds left (KYT_INFINITE when disabled).
bool KytTimerQueue_GetWaitTime(KytTimerQueue* queue, uint64_t instant, uint32_t* ms);
// Fires every due timer in due order. A callback that returns TRUE without
// restarting its timer makes it due again in the same pass.
void KytTimerQueue_FireExpired(KytTimerQueue* queue, uint64_t instant);
