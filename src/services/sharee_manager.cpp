#include "services/sharee_manager.h"

#include "services/ipc_channel.h"
#include "utils/log.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr const char* TAG = "KytShareeManager";

// The UUID's 16 bytes with its fields big-endian, as the text form reads.
using Uuid = std::array<uint8_t, 16>;

Uuid ToUuid(const KytGuid& g)
{
    Uuid u{};
    u[0] = static_cast<uint8_t>(g.Data1 >> 24);
    u[1] = static_cast<uint8_t>(g.Data1 >> 16);
    u[2] = static_cast<uint8_t>(g.Data1 >> 8);
    u[3] = static_cast<uint8_t>(g.Data1);
    u[4] = static_cast<uint8_t>(g.Data2 >> 8);
    u[5] = static_cast<uint8_t>(g.Data2);
    u[6] = static_cast<uint8_t>(g.Data3 >> 8);
    u[7] = static_cast<uint8_t>(g.Data3);
    std::memcpy(u.data() + 8, g.Data4, 8);
    return u;
}

struct Manager {
    std::mutex lock; // guards everything below
    std::map<Uuid, std::pair<KytGuid, KytSharee*>> sessions;
    KytShareeManagerOps ops{};
};

Manager& Get()
{
    static Manager* manager = new Manager; // lives to the end of the process, past static destructors
    return *manager;
}

std::string Utf8OrEmpty(const char* text)
{
    if (!text || !nng_channel::is_valid_utf8(text, std::strlen(text)))
        return std::string();
    return text;
}

} // namespace

void KytShareeManager_SetOps(const KytShareeManagerOps* ops)
{
    Manager& m = Get();
    std::lock_guard<std::mutex> g(m.lock);
    m.ops = ops ? *ops : KytShareeManagerOps{};
}

int KytShareeManager_Add(KytSharee* sharee)
{
    if (!sharee)
        return -1;
    Manager& m = Get();
    KytGuid id{};
    decltype(KytShareeManagerOps::SetSessionId) setSessionId = nullptr;
    {
        std::lock_guard<std::mutex> g(m.lock);
        do {
            if (!KytGuid_Generate(&id)) {
                KYT_LOG_E(TAG, "no random session id");
                return -1;
            }
            id.Data3 = static_cast<uint16_t>((id.Data3 & 0x0FFF) | 0x4000);  // version 4
            id.Data4[0] = static_cast<uint8_t>((id.Data4[0] & 0x3F) | 0x80); // RFC 4122 variant
        } while (m.sessions.count(ToUuid(id)) != 0);
        m.sessions.emplace(ToUuid(id), std::make_pair(id, sharee));
        setSessionId = m.ops.SetSessionId;
    }
    // The creating thread still holds the only reference to the sharee, so it is told its id outside the lock.
    if (setSessionId)
        setSessionId(sharee, &id);
    return 1;
}

void KytShareeManager_Remove(const KytGuid* sessionId)
{
    if (!sessionId)
        return;
    Manager& m = Get();
    KytSharee* sharee = nullptr;
    decltype(KytShareeManagerOps::SetSessionId) setSessionId = nullptr;
    {
        std::lock_guard<std::mutex> g(m.lock);
        auto it = m.sessions.find(ToUuid(*sessionId));
        if (it == m.sessions.end())
            return;
        sharee = it->second.second;
        m.sessions.erase(it);
        setSessionId = m.ops.SetSessionId;
    }
    // The caller is the thread freeing this sharee: it stays valid until this returns.
    if (setSessionId) {
        KytGuid zero{};
        setSessionId(sharee, &zero);
    }
}

bool KytShareeManager_Contains(const KytGuid* sessionId)
{
    if (!sessionId)
        return false;
    Manager& m = Get();
    std::lock_guard<std::mutex> g(m.lock);
    return m.sessions.count(ToUuid(*sessionId)) != 0;
}

namespace sharee_manager {

std::vector<SessionRecord> list_sessions()
{
    Manager& m = Get();
    std::vector<SessionRecord> records;
    // A sharee is valid only while its entry exists, so its texts are read under the lock.
    std::lock_guard<std::mutex> g(m.lock);
    records.reserve(m.sessions.size());
    for (const auto& [uuid, entry] : m.sessions) {
        SessionRecord r{};
        char text[KYT_GUID_STRING_LENGTH + 1] = {};
        if (KytGuid_BinToStr(&entry.first, text, 0))
            r.sessionId = text;
        KytSharee* sharee = entry.second;
        if (m.ops.GetConnectUrl)
            r.connectUrl = Utf8OrEmpty(m.ops.GetConnectUrl(sharee));
        if (m.ops.GetStateName)
            r.state = Utf8OrEmpty(m.ops.GetStateName(sharee));
        r.startTime = m.ops.GetStartTime ? m.ops.GetStartTime(sharee) : 0;
        records.push_back(std::move(r));
    }
    return records;
}

} // namespace sharee_manager
