/*
 * Keeps a process-wide map from a freshly generated session id to its session and reports the id
 * back through the SetSessionId operation. One mutex guards both the map and the operation table.
 * Add and Remove copy the function pointer under the lock and call it after unlocking, so SetOps
 * has to run before Add for a session to learn its id.
 */
#include "session/sharee_registry.h"

#ifdef KYT_SHAREE_REGISTRY_STAND_IN

#include <map>
#include <mutex>

namespace {

struct GuidLess {
    bool operator()(const KytGuid& a, const KytGuid& b) const { return KytGuid_Compare(&a, &b) < 0; }
};

std::mutex lock;
KytShareeManagerOps ops{};
std::map<KytGuid, KytSharee*, GuidLess> sessions;

} // namespace

void KytShareeManager_SetOps(const KytShareeManagerOps* table)
{
    std::lock_guard guard(lock);
    ops = table ? *table : KytShareeManagerOps{};
}

int KytShareeManager_Add(KytSharee* sharee)
{
    KytGuid id{};
    if (!sharee || !KytGuid_Generate(&id))
        return -1;
    // Stamps the version and variant bits: a Data3 of 0xABCD becomes 0x4BCD, and a Data4[0] of
    // 0xFF becomes 0xBF.
    id.Data3 = static_cast<uint16_t>((id.Data3 & 0x0FFF) | 0x4000); // version 4
    id.Data4[0] = static_cast<uint8_t>((id.Data4[0] & 0x3F) | 0x80);
    void (*setId)(KytSharee*, const KytGuid*) = nullptr;
    {
        std::lock_guard guard(lock);
        sessions[id] = sharee;
        setId = ops.SetSessionId;
    }
    if (setId)
        setId(sharee, &id);
    return 1;
}

void KytShareeManager_Remove(const KytGuid* sessionId)
{
    if (!sessionId)
        return;
    KytSharee* sharee = nullptr;
    void (*setId)(KytSharee*, const KytGuid*) = nullptr;
    {
        std::lock_guard guard(lock);
        auto it = sessions.find(*sessionId);
        if (it == sessions.end())
            return;
        sharee = it->second;
        sessions.erase(it);
        setId = ops.SetSessionId;
    }
    const KytGuid zero{};
    if (setId)
        setId(sharee, &zero);
}

bool KytShareeManager_Contains(const KytGuid* sessionId)
{
    if (!sessionId)
        return false;
    std::lock_guard guard(lock);
    return sessions.count(*sessionId) != 0;
}

#endif
