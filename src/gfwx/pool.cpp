/*
 * Runs index loops through TBB's parallel_for and caps its parallelism with one process-wide
 * global_control, which is replaced under a lock.
 */
#include "gfwx/pool.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <memory>
#include <mutex>

namespace {

std::mutex g_controlLock;
std::unique_ptr<tbb::global_control> g_control; // guarded by g_controlLock

} // namespace

void KytPool_Run(size_t count, void (*fn)(void* ctx, size_t index), void* ctx)
{
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count), [fn, ctx](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i)
            fn(ctx, i);
    });
}

int KytPool_Concurrency()
{
    return static_cast<int>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

void KytPool_SetConcurrency(int threads)
{
    std::lock_guard<std::mutex> lock(g_controlLock);
    // The old limit is dropped first because TBB applies the smallest among live controls; with
    // zero or less no new one follows and TBB's default returns.
    g_control.reset();
    if (threads > 0)
        g_control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                          static_cast<size_t>(threads));
}
