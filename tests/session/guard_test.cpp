// The guard against password guessing: delays that grow per source, the lockout and its end, a success that clears,
// sources that do not touch each other, the bound on costly checks and on the records, the source keys.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "session/guard.h"

namespace {

// Time stands still unless a test adds to now, so waits can be compared to the millisecond. Read
// is static because the guard takes a plain function and gets the object back through the context
// pointer.
struct FakeClock {
    uint64_t now = 1000000;
    static uint64_t Read(void* context) { return static_cast<FakeClock*>(context)->now; }
};

// Small limits that a few steps can reach. Failures 1 and 2 cost nothing, failures 3 to 6 give
// 500, 1000, 2000 and 4000 ms, and failure 7 locks the source for 60000 ms.
KytAuthGuardLimits TestLimits()
{
    KytAuthGuardLimits l;
    l.freeFailures = 2;
    l.firstDelayMs = 500;
    l.maxDelayMs = 4000;
    l.lockoutFailures = 7;
    l.lockoutMs = 60000;
    // This is longer than the lockout, so the failure count outlives the lock. That is why a
    // single failure after the lockout locks again instead of starting over.
    l.forgetMs = 600000;
    l.costlyTotal = 2;
    l.costlyPerSource = 1;
    // Kept below the five sources of the record test, so that records have to be dropped there.
    l.maxSources = 3;
    return l;
}

// One step of a case: a clock advance, then an action on a source, then what the next Check of a source says.
enum class Act { Fail, Succeed, Check };
// The field locked also chooses which part of the verdict waitMs is compared with: lockedMs if it
// is true, otherwise the verdict's own waitMs.
struct Step {
    uint64_t advanceMs;
    Act act;
    const char* source;
    bool locked;
    uint64_t waitMs; // the wait the verdict of the act gives (Fail and Check); for a lock, the locked time
};

TEST(AuthGuard, DelaysGrowLockOutExpireAndSuccessClears)
{
    // Each row reads: advance, act, source, locked, expected time. In the first case the third
    // failure gives 500, a check 200 ms later gives 300, and one 300 ms after that gives 0.
    // Running out a delay does not reset the count, so the next failure gives 1000.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"free failures, then doubling delays up to the longest",
         {{0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 500},
          {0, Act::Check, "a", false, 500},
          {200, Act::Check, "a", false, 300},
          {300, Act::Check, "a", false, 0},
          {0, Act::Fail, "a", false, 1000},
          {1000, Act::Fail, "a", false, 2000},
          {2000, Act::Fail, "a", false, 4000},
          {4000, Act::Check, "a", false, 0}}},
        {"the lockout after several failures, and its end",
         {{0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 500},
          {0, Act::Fail, "a", false, 1000},
          {0, Act::Fail, "a", false, 2000},
          {0, Act::Fail, "a", false, 4000},
          {0, Act::Fail, "a", true, 60000},
          {59999, Act::Check, "a", true, 1},
          {1, Act::Check, "a", false, 0},
          // after the lockout one more failure locks again
          {0, Act::Fail, "a", true, 60000}}},
        {"a success clears the source",
         {{0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 500},
          {500, Act::Succeed, "a", false, 0},
          {0, Act::Check, "a", false, 0},
          {0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 0}}},
        {"other sources are not affected",
         {{0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 500},
          {0, Act::Check, "b", false, 0},
          {0, Act::Fail, "b", false, 0},
          {0, Act::Succeed, "b", false, 0},
          {0, Act::Check, "a", false, 500}}},
        {"a quiet source is forgotten",
         {{0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 0},
          {0, Act::Fail, "a", false, 500},
          {600000, Act::Check, "a", false, 0},
          {0, Act::Fail, "a", false, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own clock and guard, so no failure carries over. The guard holds a
        // pointer to the clock, which therefore has to live until the guard is freed.
        FakeClock clock;
        const KytAuthGuardLimits limits = TestLimits();
        KytAuthGuard* guard = KytAuthGuard_New(&limits, &FakeClock::Read, &clock);
        ASSERT_NE(guard, nullptr);
        int index = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(index++);
            // The clock moves before the act, so the verdict already reflects the advance: 59999
            // ms into a lock of 60000 ms, the check reports 1.
            clock.now += s.advanceMs;
            KytAuthGuardVerdict v{};
            switch (s.act) {
            case Act::Fail:
                // The verdict after a failure is the new wait counted from now. Failures count
                // even while an earlier delay is running, as the lockout case does with seven in a
                // row at the same instant.
                v = KytAuthGuard_Fail(guard, s.source);
                break;
            case Act::Succeed:
                // Success gives no verdict of its own, so a check follows to show what the source
                // faces now.
                KytAuthGuard_Succeed(guard, s.source);
                v = KytAuthGuard_Check(guard, s.source);
                break;
            case Act::Check:
                v = KytAuthGuard_Check(guard, s.source);
                break;
            }
            EXPECT_EQ(v.locked, s.locked);
            EXPECT_EQ(s.locked ? v.lockedMs : v.waitMs, s.waitMs);
        }
        KytAuthGuard_Free(guard);
    }
}

TEST(AuthGuard, CostlyChecksAreBoundedInTotalAndPerSource)
{
    FakeClock clock;
    const KytAuthGuardLimits limits = TestLimits();
    KytAuthGuard* guard = KytAuthGuard_New(&limits, &FakeClock::Read, &clock);
    ASSERT_NE(guard, nullptr);
    // The limits are two in total and one per source. The second "a" fails on the source limit
    // although a slot is free, and "c" fails on the total although it has nothing running.
    EXPECT_TRUE(KytAuthGuard_BeginCostly(guard, "a"));
    EXPECT_FALSE(KytAuthGuard_BeginCostly(guard, "a")) << "one at a time per source";
    EXPECT_TRUE(KytAuthGuard_BeginCostly(guard, "b"));
    EXPECT_FALSE(KytAuthGuard_BeginCostly(guard, "c")) << "two at a time in total";
    KytAuthGuard_EndCostly(guard, "a");
    EXPECT_TRUE(KytAuthGuard_BeginCostly(guard, "c"));
    // Here "a" has nothing running, but "b" and "c" hold both slots, so the total refuses it.
    EXPECT_FALSE(KytAuthGuard_BeginCostly(guard, "a"));
    KytAuthGuard_EndCostly(guard, "b");
    KytAuthGuard_EndCostly(guard, "c");
    // The surplus end must not upset the counts: right after it, both slots can be taken as usual.
    KytAuthGuard_EndCostly(guard, "c"); // one end too many changes nothing
    EXPECT_TRUE(KytAuthGuard_BeginCostly(guard, "a"));
    EXPECT_TRUE(KytAuthGuard_BeginCostly(guard, "b"));
    KytAuthGuard_EndCostly(guard, "a");
    KytAuthGuard_EndCostly(guard, "b");
    // A record exists only while it has failures or a running check to remember, so the bound on
    // records is not used up by idle sources.
    EXPECT_EQ(KytAuthGuard_GetSourceCount(guard), 0u) << "idle sources without failures leave no record";
    KytAuthGuard_Free(guard);
}

TEST(AuthGuard, RecordsAreBoundedTheStalestGoes)
{
    FakeClock clock;
    const KytAuthGuardLimits limits = TestLimits(); // three records
    KytAuthGuard* guard = KytAuthGuard_New(&limits, &FakeClock::Read, &clock);
    ASSERT_NE(guard, nullptr);
    for (const char* source : {"a", "b", "c", "d", "e"}) {
        // The step of 10 ms gives each source its own age, which makes "a" clearly the oldest when
        // the fourth source arrives.
        clock.now += 10;
        // Three failures are the fewest that leave a delay, and that delay is what shows below
        // whether a record still exists.
        for (int i = 0; i < 3; ++i)
            KytAuthGuard_Fail(guard, source);
        // Checked after each source, because the bound has to hold all the time and not only at
        // the end.
        EXPECT_LE(KytAuthGuard_GetSourceCount(guard), 3u);
    }
    EXPECT_EQ(KytAuthGuard_Check(guard, "a").waitMs, 0u) << "the stalest record went";
    // The clock has not moved since the last failure of "e", so the full first delay is still
    // left.
    EXPECT_EQ(KytAuthGuard_Check(guard, "e").waitMs, 500u);
    KytAuthGuard_Free(guard);
}

TEST(AuthGuard, SourcesAreAddressesAndIpv6Prefixes)
{
    // An IPv4 address mapped into IPv6 gives the same key as plain IPv4, so both forms share one
    // record. The two 2001:db8 addresses differ only in their lower 64 bits and get one key, so
    // changing those bits does not give a fresh count. A family without an address gives an empty
    // key.
    const struct {
        int family;
        const char* address;
        const char* key;
    } cases[] = {
        {AF_INET, "203.0.113.7", "203.0.113.7"},
        {AF_INET6, "::ffff:198.51.100.9", "198.51.100.9"},
        {AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {AF_INET6, "2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {AF_UNIX, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // This type has room and alignment for both address families, so the casts below can fill
        // either kind in place.
        sockaddr_storage storage{};
        storage.ss_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET) {
            ASSERT_EQ(inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr), 1);
        }
        if (c.family == AF_INET6) {
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr), 1);
        }
        // The buffer starts out non-empty, so the empty key expected for AF_UNIX proves that the
        // function wrote it.
        char key[64] = "x";
        KytAuthGuard_SourceOf(reinterpret_cast<const sockaddr*>(&storage), key, sizeof(key));
        EXPECT_STREQ(key, c.key);
    }
    char small[4] = "x";
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "203.0.113.7", &v4.sin_addr);
    KytAuthGuard_SourceOf(reinterpret_cast<const sockaddr*>(&v4), small, sizeof(small));
    EXPECT_STREQ(small, "203"); // cut to the room, terminated
}

} // namespace
