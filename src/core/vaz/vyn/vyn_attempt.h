// Accept and connect of the relay association, trying every candidate at once (VynAssociation::accept and
// VynAssociation::connect are defined in vyn_attempt.cpp).
//
// Contract:
// - Versions other than 1: the transport policy is applied (connect also drops host candidates that name one of
//   this machine's own addresses), then a worker pool made for the call (as many threads as the larger of 6 and
//   the number of candidates) runs a waiter and one job per tcp or wss candidate: relay candidates only for
//   accept, every Created candidate for connect. The waiter ends the attempt (signals the stop event that every
//   job's request takes as its cancel event) at the time-out, when the caller's cancel event is signalled, or a
//   grace period after the first success: 2000 ms for accept, 250 ms for connect. The call returns only after
//   every job of the pool has ended; nothing outlives it.
// - Each job writes only its own candidate's state; the connections go through a result map under its own mutex
//   and only the calling thread moves them into the association, after the pool is joined.
// - Version 1: only the first candidate, on the calling thread, with the caller's cancel event; no pending entry.
// - A negative time-out counts as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

inline constexpr uint32_t VYN_ACCEPT_GRACE_MS = 2000;
inline constexpr uint32_t VYN_CONNECT_GRACE_MS = 250;
inline constexpr size_t VYN_POOL_MIN_THREADS = 6;

// Runs the jobs on `threads` threads (at least one), each thread taking the next job not yet started, and returns
// when every job has ended.
void VynPool_Run(size_t threads, std::vector<std::function<void()>> jobs);
