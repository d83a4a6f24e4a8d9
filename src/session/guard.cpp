/*
 * Keeps one record per source text and turns its failures into a verdict: locked, wait, or go on.
 * Check asks before a message, Fail counts up and sets the wait or the lockout, Succeed wipes the
 * failures, and BeginCostly and EndCostly bracket an expensive check that is counted per record
 * and in total. They all work under the guard's one mutex, which the struct's own methods expect
 * to be held. A record is made by the first failure or costly check of a source and goes once a
 * later call finds it holding neither.
 */
#include "session/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "utils/timer.h"

namespace {

struct Record {
    uint32_t failures = 0;
    uint64_t lastFailure = 0;
    uint64_t nextAllowed = 0; // answers before this wait
    uint64_t lockedUntil = 0;
    uint32_t costly = 0; // checks of this source running now
};

uint64_t MachineClock(void*)
{
    return KytTime_Get();
}

} // namespace

struct KytAuthGuard {
    KytAuthGuardLimits limits;
    KytAuthGuardClockFn clock = MachineClock;
    void* context = nullptr;
    std::mutex lock; // the records and the count; held for bookkeeping only
    std::unordered_map<std::string, Record> records;
    uint32_t costly = 0;

    uint64_t Now() { return clock(context); }

    // A record that has been quiet for the forget time, and is neither locked nor busy, starts afresh.
    void Age(Record& r, uint64_t now)
    {
        // A busy record is left alone, because a reset would lose its costly count and EndCostly
        // could no longer lower the total. With the defaults, a source whose last failure was at 0
        // ms starts afresh at 900000 ms.
        if (r.failures && r.costly == 0 && now >= r.lockedUntil && now - r.lastFailure >= limits.forgetMs)
            r = Record{};
    }

    KytAuthGuardVerdict VerdictOf(const Record& r, uint64_t now) const
    {
        KytAuthGuardVerdict v;
        v.failures = r.failures;
        // A lockout outranks a wait, so a verdict carries lockedMs or waitMs, not both. Both ends
        // are exclusive: at now == lockedUntil the lock is over.
        if (now < r.lockedUntil) {
            v.locked = true;
            v.lockedMs = r.lockedUntil - now;
        } else if (now < r.nextAllowed) {
            v.waitMs = r.nextAllowed - now;
        }
        return v;
    }

    // Room for one more record: the stalest idle one goes (the one whose last failure is oldest).
    void MakeRoom()
    {
        // The bound counts as at least 1. Records with a costly check running are passed over,
        // since EndCostly must find them again; when all are busy nothing is erased and the new
        // record is added all the same.
        if (records.size() < std::max<size_t>(limits.maxSources, 1))
            return;
        auto stalest = records.end();
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->second.costly == 0 &&
                (stalest == records.end() || it->second.lastFailure < stalest->second.lastFailure))
                stalest = it;
        if (stalest != records.end())
            records.erase(stalest);
    }

    Record& Take(const std::string& source)
    {
        // The lookup comes first so that a known source does not push another one out.
        auto it = records.find(source);
        if (it != records.end())
            return it->second;
        MakeRoom();
        return records[source];
    }

    void DropIfEmpty(const std::string& source)
    {
        auto it = records.find(source);
        if (it != records.end() && it->second.failures == 0 && it->second.costly == 0)
            records.erase(it);
    }
};

KytAuthGuard* KytAuthGuard_New(const KytAuthGuardLimits* limits, KytAuthGuardClockFn clock, void* context)
{
    auto* guard = new (std::nothrow) KytAuthGuard();
    if (!guard)
        return nullptr;
    if (limits)
        guard->limits = *limits;
    if (clock) {
        guard->clock = clock;
        guard->context = context;
    }
    return guard;
}

void KytAuthGuard_Free(KytAuthGuard* guard)
{
    delete guard;
}

KytAuthGuard* KytAuthGuard_Get()
{
    // Built on the first call with the default limits and the machine clock. It is a static
    // object, so it must not go to KytAuthGuard_Free.
    static KytAuthGuard guard;
    return &guard;
}

KytAuthGuardVerdict KytAuthGuard_Check(KytAuthGuard* guard, const char* source)
{
    if (!guard || !source)
        return {};
    std::lock_guard hold(guard->lock);
    auto it = guard->records.find(source);
    if (it == guard->records.end())
        return {};
    const uint64_t now = guard->Now();
    guard->Age(it->second, now);
    // The verdict is copied out before DropIfEmpty, which may erase the record it was read from.
    const KytAuthGuardVerdict v = guard->VerdictOf(it->second, now);
    guard->DropIfEmpty(source);
    return v;
}

KytAuthGuardVerdict KytAuthGuard_Fail(KytAuthGuard* guard, const char* source)
{
    if (!guard || !source)
        return {};
    std::lock_guard hold(guard->lock);
    const uint64_t now = guard->Now();
    Record& r = guard->Take(source);
    guard->Age(r, now);
    const KytAuthGuardLimits& l = guard->limits;
    if (r.failures < UINT32_MAX)
        ++r.failures;
    r.lastFailure = now;
    if (l.lockoutFailures && r.failures >= l.lockoutFailures) {
        r.lockedUntil = now + l.lockoutMs;
        // The count stays at the lockout mark: after the lockout, the next failure locks again.
        r.failures = std::min(r.failures, l.lockoutFailures);
    }
    if (r.failures > l.freeFailures) {
        // With the defaults the third failure gives 500 << 0 = 500 ms, the fourth 1000 and the
        // fifth 2000; the sixth locks for 120000 ms. The shift is capped at 31 so that the 64-bit
        // product cannot overflow before maxDelayMs bounds it.
        const uint32_t steps = std::min<uint32_t>(r.failures - l.freeFailures - 1, 31);
        const uint64_t delay = std::min<uint64_t>(static_cast<uint64_t>(l.firstDelayMs) << steps, l.maxDelayMs);
        r.nextAllowed = now + delay;
    }
    return guard->VerdictOf(r, now);
}

void KytAuthGuard_Succeed(KytAuthGuard* guard, const char* source)
{
    if (!guard || !source)
        return;
    std::lock_guard hold(guard->lock);
    auto it = guard->records.find(source);
    if (it == guard->records.end())
        return;
    // Checks still running survive the reset, or their EndCostly calls would find a count of zero
    // and leave the total too high.
    const uint32_t costly = it->second.costly;
    it->second = Record{};
    it->second.costly = costly;
    guard->DropIfEmpty(source);
}

bool KytAuthGuard_BeginCostly(KytAuthGuard* guard, const char* source)
{
    if (!guard || !source)
        return false;
    std::lock_guard hold(guard->lock);
    const KytAuthGuardLimits& l = guard->limits;
    // All refusals come before Take, so a refused source neither gets a record nor evicts
    // another's.
    if (guard->costly >= l.costlyTotal)
        return false;
    auto it = guard->records.find(source);
    if (it != guard->records.end() && it->second.costly >= l.costlyPerSource)
        return false;
    if (l.costlyPerSource == 0)
        return false;
    Record& r = guard->Take(source);
    ++r.costly;
    ++guard->costly;
    return true;
}

void KytAuthGuard_EndCostly(KytAuthGuard* guard, const char* source)
{
    if (!guard || !source)
        return;
    std::lock_guard hold(guard->lock);
    auto it = guard->records.find(source);
    // Without a matching BeginCostly neither count moves, which keeps the total equal to the sum
    // over the records.
    if (it == guard->records.end() || it->second.costly == 0)
        return;
    --it->second.costly;
    if (guard->costly)
        --guard->costly;
    guard->DropIfEmpty(source);
}

size_t KytAuthGuard_GetSourceCount(KytAuthGuard* guard)
{
    if (!guard)
        return 0;
    std::lock_guard hold(guard->lock);
    return guard->records.size();
}

void KytAuthGuard_SourceOf(const sockaddr* address, char* text, size_t size)
{
    if (!text || size == 0)
        return;
    text[0] = '\0';
    if (!address)
        return;
    char buffer[INET6_ADDRSTRLEN + 8] = {};
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        // Copied rather than cast, as a sockaddr pointer need not be aligned for the larger type.
        std::memcpy(&v4, address, sizeof(v4));
        inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof(buffer));
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof(v6));
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, sizeof(v4));
            inet_ntop(AF_INET, &v4, buffer, sizeof(buffer));
        } else {
            in6_addr prefix = v6.sin6_addr;
            // Clears the low 8 of the 16 bytes, so addresses that differ just there share one
            // record.
            std::memset(prefix.s6_addr + 8, 0, 8);
            inet_ntop(AF_INET6, &prefix, buffer, INET6_ADDRSTRLEN);
            std::strcat(buffer, "/64");
        }
    }
    const size_t n = std::min(std::strlen(buffer), size - 1);
    std::memcpy(text, buffer, n);
    text[n] = '\0';
}
