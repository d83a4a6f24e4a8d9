// The APC worker: a thread that sleeps until a function is queued to it and runs every queued function, in
// queue order, until it is stopped.
#pragma once

struct KytApc;

using KytApcFn = void (*)(void* argument);

// Creates the stop event and starts the worker thread; null when either cannot be created.
KytApc* KytApc_New();
// Queues function(argument) to the worker: 1, or -1 for a null worker or function, or a worker that is stopping
// (logged as "failed to queue APC (%lu)").
int KytApc_Queue(KytApc* worker, KytApcFn function, void* argument);
// Signals the stop event, waits for the thread (a call running at that time finishes first; calls still queued
// run before the thread ends) and frees the worker. Null does nothing.
void KytApc_Free(KytApc* worker);
