// The process-wide data-parallel worker pool, shared by the GFWX passes and the
// colour-conversion pipelines: runs one operation on every index of a range on
// the pool's threads and returns when all have finished. The calling thread
// takes part in the work. Several callers may use the pool at the same time.
#pragma once

#include <cstddef>
#include <utility>

// Runs fn(ctx, i) for every i in [0, count) on the pool and waits for all of them.
void KytPool_Run(size_t count, void (*fn)(void* ctx, size_t index), void* ctx);
// Threads the pool may use at most (1 when it runs everything on the caller).
int KytPool_Concurrency();
// Limits the pool to at most threads threads (0: back to all cores) for the rest of the
// process or until called again; for tests and tools that compare thread counts.
void KytPool_SetConcurrency(int threads);

// Runs fn(i) for i in [0, count): on the pool when onPool is set, else in order on the caller.
template <class Fn> void KytPool_For(size_t count, bool onPool, Fn&& fn)
{
    if (!onPool || count <= 1) {
        for (size_t i = 0; i < count; ++i)
            fn(i);
        return;
    }
    using F = std::remove_reference_t<Fn>;
    KytPool_Run(
        count, [](void* ctx, size_t i) { (*static_cast<F*>(ctx))(i); },
        const_cast<void*>(static_cast<const void*>(&fn)));
}
