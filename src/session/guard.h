// The sharer's guard against password guessing. Failed logins of one source address slow that source down (a
// delay before its next message is answered, growing with each failure) and, after several, lock it out for a
// while; a successful login clears the source. The costly system-account checks run a few at a time and one per
// source, so that parallel guessers cannot starve an honest viewer. The records are bounded in number.
#pragma once

#include <cstddef>
#include <cstdint>

struct KytAuthGuard;

struct KytAuthGuardLimits {
    uint32_t freeFailures = 2;    // failures answered without a delay
    uint32_t firstDelayMs = 500;  // the delay after the first failure past those, doubled with each further one
    uint32_t maxDelayMs = 8000;   // the longest delay
    uint32_t lockoutFailures = 6; // failures that lock the source out
    uint32_t lockoutMs = 120000;  // how long a lockout lasts
    uint32_t forgetMs = 900000;   // a source without a failure for this long starts afresh
    uint32_t costlyTotal = 4;     // system-account checks running at once, all sources together
    uint32_t costlyPerSource = 1; // the same, for one source
    size_t maxSources = 4096;     // records kept; the stalest goes for a new one
};

// The guard's clock: milliseconds on a monotonic scale.
using KytAuthGuardClockFn = uint64_t (*)(void* context);

// What a source may do now: locked (refuse at once, for lockedMs more), else answer after waitMs (0: at once).
struct KytAuthGuardVerdict {
    bool locked = false;
    uint64_t lockedMs = 0;
    uint64_t waitMs = 0;
    uint32_t failures = 0;
};

// Null limits take the defaults, a null clock the machine's tick count.
KytAuthGuard* KytAuthGuard_New(const KytAuthGuardLimits* limits, KytAuthGuardClockFn clock, void* context);
void KytAuthGuard_Free(KytAuthGuard* guard);
// The guard of this process, shared by every sharer.
KytAuthGuard* KytAuthGuard_Get();

// Before an authentication message of the source is handled.
KytAuthGuardVerdict KytAuthGuard_Check(KytAuthGuard* guard, const char* source);
// A failed login of the source; the verdict for its next message.
KytAuthGuardVerdict KytAuthGuard_Fail(KytAuthGuard* guard, const char* source);
// A successful login: the source's record goes.
void KytAuthGuard_Succeed(KytAuthGuard* guard, const char* source);
// A costly check of the source may start (true: end it with KytAuthGuard_EndCostly), or not now (false).
bool KytAuthGuard_BeginCostly(KytAuthGuard* guard, const char* source);
void KytAuthGuard_EndCostly(KytAuthGuard* guard, const char* source);
size_t KytAuthGuard_GetSourceCount(KytAuthGuard* guard);

// The key of a peer address for the guard: an IPv4 address as text (an IPv4-mapped IPv6 one too), an IPv6 address
// by its /64 prefix ("2001:db8:1:2::/64"), since one host usually holds a whole such network. Empty for another
// family.
struct sockaddr;
void KytAuthGuard_SourceOf(const struct sockaddr* address, char* text, size_t size);
