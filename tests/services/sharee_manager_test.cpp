// The sharee manager: random version-4 ids given to the sharees, removal clearing them, the listing, and the map
// used from several threads at once while sharees come and go.
#include "services/sharee_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A viewer session as the manager sees it.
struct FakeSharee {
    // The mutex covers id alone, because the manager writes it through SetSessionId while a test
    // thread may read it with Id(). The other fields are filled in before the sharee is added and
    // stay unchanged afterwards, so they are read without a lock.
    std::mutex m;
    KytGuid id{};
    std::string url;
    std::string state = "Active";
    int64_t start = 0;

    // The two casts only carry the address through the manager's type and back. No KytSharee
    // exists behind the pointer, so the object may be touched only through the functions of kOps.
    KytSharee* AsSharee() { return reinterpret_cast<KytSharee*>(this); }
    static FakeSharee* From(KytSharee* s) { return reinterpret_cast<FakeSharee*>(s); }
    KytGuid Id()
    {
        std::lock_guard<std::mutex> g(m);
        return id;
    }
};

void SetSessionId(KytSharee* s, const KytGuid* id)
{
    FakeSharee* f = FakeSharee::From(s);
    std::lock_guard<std::mutex> g(f->m);
    f->id = *id;
}

// The pointer leads into the sharee's own string and dies with it, so a listing has to copy the
// text while the sharee is still alive.
const char* GetConnectUrl(KytSharee* s)
{
    return FakeSharee::From(s)->url.c_str();
}

const char* GetStateName(KytSharee* s)
{
    return FakeSharee::From(s)->state.c_str();
}

int64_t GetStartTime(KytSharee* s)
{
    return FakeSharee::From(s)->start;
}

const KytShareeManagerOps kOps = {&SetSessionId, &GetConnectUrl, &GetStateName, &GetStartTime};

std::string Text(const KytGuid& id)
{
    char text[KYT_GUID_STRING_LENGTH + 1] = {};
    KytGuid_BinToStr(&id, text, 0);
    return text;
}

// The result points into the vector passed in. With a temporary vector it may only be compared
// with null inside the same expression, as the test does after removing a sharee.
const sharee_manager::SessionRecord* FindRecord(const std::vector<sharee_manager::SessionRecord>& records,
                                                const std::string& id)
{
    for (const auto& r : records)
        if (r.sessionId == id)
            return &r;
    return nullptr;
}

TEST(ShareeManager, AddGivesRandomVersion4IdsAndRemoveClearsThem)
{
    KytShareeManager_SetOps(&kOps);
    FakeSharee a, b;
    a.url = "drex://alpha:4489";
    a.start = 1700000000;
    b.url = "drex://b\xFF\xFE"; // not UTF-8: listed as the empty text
    b.state = "Handshake";
    ASSERT_EQ(KytShareeManager_Add(a.AsSharee()), 1);
    ASSERT_EQ(KytShareeManager_Add(b.AsSharee()), 1);
    EXPECT_EQ(KytShareeManager_Add(nullptr), -1);

    // The ids are copied out because removal sets the sharee's own id to nil, and the later
    // lookups still need the old values.
    const KytGuid idA = a.Id(), idB = b.Id();
    EXPECT_FALSE(KytGuid_IsNil(&idA));
    EXPECT_FALSE(KytGuid_IsEqual(&idA, &idB));
    for (const KytGuid& id : {idA, idB}) {
        // Data3 holds 16 bits and the version is its top four, so 0x4ABC >> 12 gives 4. The
        // variant is the top two bits of Data4[0], so any value from 0x80 to 0xBF passes the next
        // check.
        EXPECT_EQ(id.Data3 >> 12, 4);        // version 4
        EXPECT_EQ(id.Data4[0] & 0xC0, 0x80); // RFC 4122 variant
        // Index 14 is the first digit of the third group: eight digits, a hyphen, four digits and
        // another hyphen come before it.
        EXPECT_EQ(Text(id)[14], '4');        // as the text form reads it
        EXPECT_TRUE(KytShareeManager_Contains(&id));
    }

    const auto records = sharee_manager::list_sessions();
    const auto* ra = FindRecord(records, Text(idA));
    const auto* rb = FindRecord(records, Text(idB));
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(ra->sessionId.size(), KYT_GUID_STRING_LENGTH);
    EXPECT_EQ(ra->connectUrl, "drex://alpha:4489");
    EXPECT_EQ(ra->state, "Active");
    EXPECT_EQ(ra->startTime, 1700000000);
    EXPECT_EQ(rb->connectUrl, "");
    EXPECT_EQ(rb->state, "Handshake");

    // An id that is not in the map changes nothing.
    KytGuid unknown = idA;
    unknown.Data1 ^= 1;
    KytShareeManager_Remove(&unknown);
    KytShareeManager_Remove(nullptr);
    EXPECT_TRUE(KytShareeManager_Contains(&idA));
    const KytGuid stillA = a.Id();
    EXPECT_TRUE(KytGuid_IsEqual(&stillA, &idA));

    KytShareeManager_Remove(&idA);
    const KytGuid cleared = a.Id();
    EXPECT_TRUE(KytGuid_IsNil(&cleared));
    EXPECT_FALSE(KytShareeManager_Contains(&idA));
    EXPECT_TRUE(KytShareeManager_Contains(&idB));
    EXPECT_EQ(FindRecord(sharee_manager::list_sessions(), Text(idA)), nullptr);

    KytShareeManager_Remove(&idB);
    EXPECT_FALSE(KytShareeManager_Contains(&idB));
}

// Threads create and free sharees while another lists them: every listed sharee is still alive (the sanitizer
// catches a listing that reads one already freed) and every id is unique.
TEST(ShareeManager, SeveralThreadsAddListAndRemoveAtOnce)
{
    KytShareeManager_SetOps(&kOps);
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::thread lister([&] {
        while (!done.load()) {
            for (const auto& r : sharee_manager::list_sessions()) {
                // rfind with position 0 can match only at the very start, which makes it a prefix
                // test. A listing that mixed in another test's sharees or a damaged text would be
                // counted.
                if (r.connectUrl.rfind("drex://worker-", 0) != 0 || r.sessionId.size() != KYT_GUID_STRING_LENGTH)
                    failures++;
            }
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto* sharee = new FakeSharee;
                sharee->url = "drex://worker-" + std::to_string(t) + "-" + std::to_string(i);
                if (KytShareeManager_Add(sharee->AsSharee()) != 1)
                    failures++;
                const KytGuid id = sharee->Id();
                if (!KytShareeManager_Contains(&id))
                    failures++;
                // Remove must return before the delete below, since the lister may be reading this
                // sharee until it has left the map. The local id stays usable for the next lookup
                // after the sharee's own copy is cleared.
                KytShareeManager_Remove(&id);
                if (KytShareeManager_Contains(&id))
                    failures++;
                const KytGuid cleared = sharee->Id();
                if (!KytGuid_IsNil(&cleared))
                    failures++;
                delete sharee;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    // The flag is raised only after the workers have ended, so the listing overlaps all their
    // rounds. The lister is then joined before the flag and counter it refers to go out of scope.
    done = true;
    lister.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(sharee_manager::list_sessions().empty());
}

} // namespace
