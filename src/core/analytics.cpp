#include "core/analytics.h"

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytAnalytics";

std::mutex g_lock;
KytAnalyticsObserverFn g_observer = nullptr;
void* g_observerContext = nullptr;

} // namespace

struct KytAnalyticsParameterList {
    std::vector<std::pair<std::string, std::string>> parameters;
};

namespace {

int32_t Add(KytAnalyticsParameterList* list, const char* group, const char* name, std::string value)
{
    if (!list || !name || list->parameters.size() >= static_cast<size_t>(KYT_ANALYTICS_MAX_PARAMETERS))
        return -1;
    std::string key = group ? std::string(group) + "." + name : std::string(name);
    try {
        list->parameters.emplace_back(std::move(key), std::move(value));
    } catch (...) {
        return -1;
    }
    return static_cast<int32_t>(list->parameters.size() - 1);
}

} // namespace

KytAnalyticsParameterList* KytAnalyticsParameterList_New()
{
    auto* list = new (std::nothrow) KytAnalyticsParameterList{};
    if (!list)
        return nullptr;
    try {
        list->parameters.reserve(KYT_ANALYTICS_MAX_PARAMETERS);
    } catch (...) {
        delete list;
        return nullptr;
    }
    return list;
}

void KytAnalyticsParameterList_Free(KytAnalyticsParameterList* list)
{
    delete list;
}

int32_t KytAnalyticsParameterList_AddString(KytAnalyticsParameterList* list, const char* group, const char* name,
                                            const char* text)
{
    return text ? Add(list, group, name, text) : -1;
}

int32_t KytAnalyticsParameterList_AddInt(KytAnalyticsParameterList* list, const char* group, const char* name,
                                         int64_t value)
{
    return Add(list, group, name, std::to_string(value));
}

int32_t KytAnalyticsParameterList_AddBool(KytAnalyticsParameterList* list, const char* group, const char* name,
                                          bool value)
{
    return Add(list, group, name, value ? "true" : "false");
}

int32_t KytAnalyticsParameterList_AddGuid(KytAnalyticsParameterList* list, const char* group, const char* name,
                                          const KytGuid* guid)
{
    char text[KYT_GUID_STRING_LENGTH + 1] = {};
    if (!guid || !KytGuid_BinToStr(guid, text, 0))
        return -1;
    return Add(list, group, name, text);
}

int32_t KytAnalyticsParameterList_Count(const KytAnalyticsParameterList* list)
{
    return list ? static_cast<int32_t>(list->parameters.size()) : 0;
}

const char* KytAnalyticsParameterList_Find(const KytAnalyticsParameterList* list, const char* key)
{
    if (!list || !key)
        return nullptr;
    for (const auto& p : list->parameters) {
        if (p.first == key)
            return p.second.c_str();
    }
    return nullptr;
}

void KytAnalytics_LogParameters(const char* event, const KytAnalyticsParameterList* list)
{
    if (!event || !list)
        return;
    KytGuid id{};
    char idText[KYT_GUID_STRING_LENGTH + 1] = {};
    if (KytGuid_Generate(&id))
        KytGuid_BinToStr(&id, idText, 0);
    KYT_LOG_D(TAG, "event %s (client_event_id %s, %zu parameters)", event, idText, list->parameters.size());
    KytAnalyticsObserverFn observer = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        observer = g_observer;
        context = g_observerContext;
    }
    if (observer)
        observer(context, event, list);
}

void KytAnalytics_SetObserver(KytAnalyticsObserverFn observer, void* context)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_observer = observer;
    g_observerContext = context;
}
