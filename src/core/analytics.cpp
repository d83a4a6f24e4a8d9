/*
 * Turns typed parameters into JSON events and passes them to an AnalyticsClient. Parameters
 * collect in a list of slots; KytAnalytics_LogParameters merges the fixed client facts with that
 * list, adds an event id and hands over the text, and the other log functions end up there too.
 * KytAnalytics_Init and KytAnalytics_Release count references around one shared front end, and
 * without it log calls return -1. Timed events keep their start tick in the front end under a
 * GUID, so a stop needs an earlier start with the same id. The observer, tick source and request
 * timeout live outside the front end and can be set before it exists.
 */
#include "core/analytics.h"

#include "core/analytics_client.h"
#include "core/settings.h"
#include "rtc/useragent.h"
#include "utils/app.h"
#include "utils/log.h"
#include "utils/version.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* TAG = "KytAnalytics";
// Five minutes, handed to the client when it is created.
constexpr uint64_t kFlushIntervalMs = 300000;
constexpr const char* kPlatform = "Linux";

// One parameter. The type decides which of the value members counts; the others keep their
// defaults. The key is already in its joined "group.name" form.
struct Slot {
    std::string key;
    int32_t type = KYT_ANALYTICS_NONE;
    bool boolean = false;
    int32_t integer = 0;
    double number = 0;
    std::string text; // the string value
    KytGuid guid{};
    std::string shown; // the value as KytAnalyticsParameterList_Find answers it
};

} // namespace

// Slots keep the order in which they were added, and keys may repeat. Find answers the first slot
// of a key, while in the event's JSON the last one wins.
struct KytAnalyticsParameterList {
    std::vector<Slot> slots;
};

namespace {

using GuidKey = std::array<uint8_t, sizeof(KytGuid)>;

// Copies the GUID's bytes into an array because std::array brings the ordering that std::map
// needs. The order itself has no meaning; only equal ids have to give equal keys.
GuidKey KeyOf(const KytGuid* guid)
{
    GuidKey key{};
    std::memcpy(key.data(), guid, key.size());
    return key;
}

// All that exists between the first Init and the last Release. The facts are filled once, before
// the object is published, and only read afterwards; timed changes with log calls and is guarded
// by timedLock.
struct FrontEnd {
    AnalyticsClient* client = nullptr;
    KytAnalyticsParameterList facts;
    std::mutex timedLock;
    std::map<GuidKey, uint64_t> timed;
    bool enabled = false;
};

// Owned by the start-up's thread (Init and Release); log calls only read it.
FrontEnd* g_frontEnd = nullptr;
// Plain like the pointer above, so Init and Release must not run at the same time, and the last
// Release has to wait until log calls on other threads are done.
int g_references = 0;

// Guards the observer and its context as a pair, so that a log call cannot combine a new function
// with an old context.
std::mutex g_seamLock;
KytAnalyticsObserverFn g_observer = nullptr;
void* g_observerContext = nullptr;
std::atomic<KytAnalyticsTickFn> g_ticks{nullptr};
// Zero means that no timeout was set, and the client then keeps its own.
std::atomic<uint32_t> g_requestTimeout{0};

// Milliseconds from the installed tick source or else the steady clock, which does not jump when
// the system time is changed. Only differences are meaningful, so the source should not be
// switched between a start and its stop.
uint64_t Ticks()
{
    if (KytAnalyticsTickFn ticks = g_ticks.load())
        return ticks();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string GuidText(const KytGuid* guid)
{
    // One byte more than the text, for the terminator.
    char text[KYT_GUID_STRING_LENGTH + 1] = {};
    KytGuid_BinToStr(guid, text, 0);
    return text;
}

// The common end of the Add functions. Returns the index of the new slot, or -1 for a missing list
// or name, a full list, a key that is too long, or lack of memory.
int32_t AddSlot(KytAnalyticsParameterList* list, const char* group, const char* name, Slot&& slot)
{
    if (!list || !name || list->slots.size() >= static_cast<size_t>(KYT_ANALYTICS_MAX_PARAMETERS))
        return -1;
    // Counts the dot as well: group "client_info" and name "version" make 11 + 1 + 7 = 19
    // characters.
    const size_t length = (group ? std::strlen(group) + 1 : 0) + std::strlen(name);
    if (length > KYT_ANALYTICS_MAX_KEY)
        return -1;
    try {
        slot.key = group ? std::string(group) + "." + name : std::string(name);
        list->slots.push_back(std::move(slot));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return static_cast<int32_t>(list->slots.size() - 1);
}

// Sets the member of the key in the document: "a.b" is the member b of the object member a. False when a member
// on the way is there but no object.
bool SetMember(nlohmann::json& document, const std::string& key, nlohmann::json value)
{
    // Walks down one object per dot. For "timed_event.id" the loop finds or creates the object
    // "timed_event", start moves to 12, and the rest, "id", is set inside it. A name that contains
    // a dot itself is nested the same way.
    nlohmann::json* at = &document;
    size_t start = 0;
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
        const std::string part = key.substr(start, dot - start);
        auto found = at->find(part);
        if (found == at->end())
            at = &((*at)[part] = nlohmann::json::object());
        else if (found->is_object())
            at = &*found;
        else
            return false;
        start = dot + 1;
    }
    (*at)[key.substr(start)] = std::move(value);
    // The last member is assigned whatever was there before, so a plain key "client_info" would
    // replace that whole group.
    return true;
}

// Adds the slots in list order, so later ones overwrite earlier ones with the same key. One that
// cannot be placed is logged and skipped; the rest of the event still goes out.
void AddAll(nlohmann::json& document, const KytAnalyticsParameterList& list)
{
    for (const Slot& slot : list.slots) {
        nlohmann::json value;
        switch (slot.type) {
        case KYT_ANALYTICS_NONE:
            value = nullptr;
            break;
        case KYT_ANALYTICS_BOOL:
            value = slot.boolean;
            break;
        case KYT_ANALYTICS_INT:
            value = slot.integer;
            break;
        case KYT_ANALYTICS_DOUBLE:
            value = slot.number;
            break;
        case KYT_ANALYTICS_STRING:
            value = slot.text;
            break;
        case KYT_ANALYTICS_GUID:
            value = GuidText(&slot.guid);
            break;
        default:
            // Continues the loop over the slots, so a type without a case leaves no member behind.
            continue;
        }
        if (!SetMember(document, slot.key, std::move(value)))
            KYT_LOG_D(TAG, "KytAnalytics_LogParameters: \"%s\" skipped: its group is no object", slot.key.c_str());
    }
}

// Gathers what is the same for all events of this front end. The session id is generated here
// once, so it ties together the events between the first Init and the last Release.
void FillFacts(KytAnalyticsParameterList* facts)
{
    uint8_t major = 0, minor = 0, patch = 0;
    const uint32_t version = KytVersion_Get(&major, &minor, &patch);
    // The longest text is "255.255.255", 12 bytes with the terminator.
    char versionText[16];
    std::snprintf(versionText, sizeof(versionText), "%d.%d.%d", major, minor, patch);
    KytGuid session{};
    KytGuid_Generate(&session);

    // The client's unique id, from the application object when there is one (none is made for it).
    char unique[KYT_UNIQUE_ID_SIZE] = {};
    if (KytApp_GetOnce(false)) {
        KytApp_Release(); // there was none: a blank one was made and is dropped again
    } else if (KytApp* app = KytApp_Get()) {
        // The id is copied into the local buffer before the application object is released, so
        // nothing here refers to it afterwards.
        if (const KytUniqueId* id = KytApp_GetUniqueId(app))
            std::snprintf(unique, sizeof(unique), "%s", id->text);
        KytApp_Release();
    } else {
        KytApp_Release();
    }
    char osName[128] = "Unknown";
    char osRelease[128] = "Unknown";
    // Written again after a failure, so that the fact does not depend on what the failed call left
    // in the buffer.
    if (KytUserAgent_GetOsName(osName, sizeof(osName)) < 0)
        std::snprintf(osName, sizeof(osName), "Unknown");
    if (KytUserAgent_GetOsRelease(osRelease, sizeof(osRelease)) < 0)
        std::snprintf(osRelease, sizeof(osRelease), "Unknown");

    KytAnalyticsParameterList_AddInt(facts, "client_info", "version", static_cast<int32_t>(version));
    KytAnalyticsParameterList_AddString(facts, "client_info", "version_string", versionText);
    KytAnalyticsParameterList_AddGuid(facts, "client_info", "session_id", &session);
    KytAnalyticsParameterList_AddString(facts, "client_info", "unique_id", unique);
    KytAnalyticsParameterList_AddString(facts, "client_info", "platform", kPlatform);
    KytAnalyticsParameterList_AddString(facts, "client_info", "platform_version", osName);
    KytAnalyticsParameterList_AddString(facts, "client_info", "platform_version_extra", osRelease);
}

const char* OrEmpty(const char* text)
{
    return text ? text : "";
}

} // namespace

// Returns null when memory runs out; otherwise the caller owns the list and ends it with
// KytAnalyticsParameterList_Free.
KytAnalyticsParameterList* KytAnalyticsParameterList_New()
{
    auto* list = new (std::nothrow) KytAnalyticsParameterList{};
    if (!list)
        return nullptr;
    try {
        // Room for the maximum AddSlot allows, so the slots do not move as the list grows and
        // texts returned by KytAnalyticsParameterList_Find stay valid until the list is freed.
        list->slots.reserve(KYT_ANALYTICS_MAX_PARAMETERS);
    } catch (const std::bad_alloc&) {
        delete list;
        return nullptr;
    }
    return list;
}

void KytAnalyticsParameterList_Free(KytAnalyticsParameterList* list)
{
    delete list;
}

// Adds a parameter without a value, which becomes a JSON null. Its shown text is "null", so Find
// can tell it from a missing key, for which it returns a null pointer.
int32_t KytAnalyticsParameterList_Add(KytAnalyticsParameterList* list, const char* group, const char* name)
{
    Slot slot;
    slot.shown = "null";
    return AddSlot(list, group, name, std::move(slot));
}

int32_t KytAnalyticsParameterList_AddBool(KytAnalyticsParameterList* list, const char* group, const char* name,
                                          bool value)
{
    Slot slot;
    slot.type = KYT_ANALYTICS_BOOL;
    slot.boolean = value;
    slot.shown = value ? "true" : "false";
    return AddSlot(list, group, name, std::move(slot));
}

int32_t KytAnalyticsParameterList_AddInt(KytAnalyticsParameterList* list, const char* group, const char* name,
                                         int32_t value)
{
    Slot slot;
    slot.type = KYT_ANALYTICS_INT;
    slot.integer = value;
    slot.shown = std::to_string(value);
    return AddSlot(list, group, name, std::move(slot));
}

int32_t KytAnalyticsParameterList_AddDouble(KytAnalyticsParameterList* list, const char* group, const char* name,
                                            double value)
{
    Slot slot;
    slot.type = KYT_ANALYTICS_DOUBLE;
    slot.number = value;
    // Uses the JSON form so that Find shows what the event will contain: 0.1 gives "0.1", where
    // std::to_string would give "0.100000". NaN and infinities become "null".
    slot.shown = nlohmann::json(value).dump();
    return AddSlot(list, group, name, std::move(slot));
}

// The text is copied twice, as the value and as the shown form, so the caller's string may go away
// after the call. A null text adds nothing and gives -1.
int32_t KytAnalyticsParameterList_AddString(KytAnalyticsParameterList* list, const char* group, const char* name,
                                            const char* text)
{
    if (!text)
        return -1;
    Slot slot;
    slot.type = KYT_ANALYTICS_STRING;
    try {
        slot.text = text;
        slot.shown = text;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return AddSlot(list, group, name, std::move(slot));
}

int32_t KytAnalyticsParameterList_AddGuid(KytAnalyticsParameterList* list, const char* group, const char* name,
                                          const KytGuid* guid)
{
    if (!guid)
        return -1;
    Slot slot;
    slot.type = KYT_ANALYTICS_GUID;
    KytGuid_Copy(&slot.guid, guid);
    slot.shown = GuidText(guid);
    return AddSlot(list, group, name, std::move(slot));
}

int32_t KytAnalyticsParameterList_Count(const KytAnalyticsParameterList* list)
{
    return list ? static_cast<int32_t>(list->slots.size()) : 0;
}

// Expects the joined key, such as "timed_event.id", and searches from the front. The returned text
// belongs to the list.
const char* KytAnalyticsParameterList_Find(const KytAnalyticsParameterList* list, const char* key)
{
    if (!list || !key)
        return nullptr;
    for (const Slot& slot : list->slots)
        if (slot.key == key)
            return slot.shown.c_str();
    return nullptr;
}

// Only the call that creates the front end looks at the settings; later ones just add a reference.
// The count rises even when creation fails, so each Init needs its Release, and a later Init tries
// again.
void KytAnalytics_Init(const KytSettings* settings)
{
    if (!g_frontEnd) {
        auto* front = new (std::nothrow) FrontEnd;
        if (front) {
            const char* base = settings ? KytSettings_GetAnalyticsUrl(settings) : nullptr;
            const char* project =
                settings ? KytSettings_GetAnalyticsProjectId(settings) : KYT_SETTINGS_ANALYTICS_PROJECT_DEFAULT;
            const char* key =
                settings ? KytSettings_GetAnalyticsWriteKey(settings) : KYT_SETTINGS_ANALYTICS_WRITE_KEY_DEFAULT;
            // With settings, a missing URL falls back to the default, while a missing project id
            // or write key is passed on as an empty text.
            front->client = analytics_client_new(base ? base : KYT_SETTINGS_ANALYTICS_URL_DEFAULT, OrEmpty(project),
                                                 OrEmpty(key), kFlushIntervalMs);
            if (!front->client) {
                KYT_LOG_W(TAG, "KytAnalytics_Init: no event sender (the project id or write key is not usable): "
                               "telemetry stays off");
                delete front;
                front = nullptr;
            }
        }
        if (front) {
            // Applied before the client is started, so that its first request already uses it.
            if (const uint32_t timeout = g_requestTimeout.load())
                analytics_client_set_timeout(front->client, timeout);
            FillFacts(&front->facts);
            front->enabled = settings ? KytSettings_GetAnalyticsEnabled(settings) : true;
            // When telemetry is off the client is created but not started. The front end is still
            // published, so timed events and the observer work the same way.
            if (front->enabled && analytics_client_start(front->client) < 0)
                front->enabled = false;
            KYT_LOG_D(TAG, "KytAnalytics_Init: telemetry %s", front->enabled ? "on" : "off");
            g_frontEnd = front;
        }
    }
    ++g_references;
}

// Returns the references that are left. An extra call at zero changes nothing and returns 0.
int KytAnalytics_Release()
{
    if (g_references > 0)
        --g_references;
    if (g_references == 0 && g_frontEnd) {
        FrontEnd* front = g_frontEnd;
        // Cleared first, so that calls arriving from here on return -1; the client is then stopped
        // before it is freed.
        g_frontEnd = nullptr;
        analytics_client_stop(front->client);
        analytics_client_free(front->client);
        delete front;
    }
    return g_references;
}

int KytAnalytics_LogParameters(const char* collection, const KytAnalyticsParameterList* list)
{
    if (!collection || !list)
        return -1;
    KytAnalyticsObserverFn observer = nullptr;
    void* context = nullptr;
    {
        // The pair is copied and the lock dropped before the call, so an observer may itself call
        // KytAnalytics_SetObserver without a deadlock. An observer being replaced can therefore
        // still get one last call from another thread.
        std::lock_guard<std::mutex> guard(g_seamLock);
        observer = g_observer;
        context = g_observerContext;
    }
    // Runs before the check for a front end, so it sees events even when telemetry was never set
    // up. It receives the caller's list only, without the facts and the event id.
    if (observer)
        observer(context, collection, list);
    FrontEnd* front = g_frontEnd;
    if (!front)
        return -1;
    std::string text;
    try {
        nlohmann::json document = nlohmann::json::object();
        AddAll(document, front->facts);
        // Comes after the facts, so a parameter with the same key overrides a fact. The event id
        // is set last and overrides both.
        AddAll(document, *list);
        KytGuid eventId{};
        KytGuid_Generate(&eventId);
        document["client_event_id"] = GuidText(&eventId);
        // Replaces invalid UTF-8 with U+FFFD; the default handling would throw and lose the whole
        // event over one bad string.
        text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& error) {
        KYT_LOG_E(TAG, "KytAnalytics_LogParameters: the event could not be formed: %s", error.what());
        return -1;
    }
    return analytics_client_log(front->client, collection, text.c_str()) == 1 ? 1 : -1;
}

namespace {

// Wraps a single parameter in a temporary list that is freed before returning. The result of add
// is not looked at: if the parameter is refused, for instance because of a null name, the event is
// logged without it.
template <typename Add> int LogOne(const char* collection, Add add)
{
    KytAnalyticsParameterList* list = KytAnalyticsParameterList_New();
    if (!list)
        return -1;
    add(list);
    const int result = KytAnalytics_LogParameters(collection, list);
    KytAnalyticsParameterList_Free(list);
    return result;
}

} // namespace

int KytAnalytics_Log(const char* collection, const char* name)
{
    return LogOne(collection, [&](KytAnalyticsParameterList* l) { KytAnalyticsParameterList_Add(l, nullptr, name); });
}

int KytAnalytics_LogBool(const char* collection, const char* name, bool value)
{
    return LogOne(collection,
                  [&](KytAnalyticsParameterList* l) { KytAnalyticsParameterList_AddBool(l, nullptr, name, value); });
}

int KytAnalytics_LogInt(const char* collection, const char* name, int32_t value)
{
    return LogOne(collection,
                  [&](KytAnalyticsParameterList* l) { KytAnalyticsParameterList_AddInt(l, nullptr, name, value); });
}

int KytAnalytics_LogDouble(const char* collection, const char* name, double value)
{
    return LogOne(collection,
                  [&](KytAnalyticsParameterList* l) { KytAnalyticsParameterList_AddDouble(l, nullptr, name, value); });
}

int KytAnalytics_LogString(const char* collection, const char* name, const char* text)
{
    return LogOne(collection,
                  [&](KytAnalyticsParameterList* l) { KytAnalyticsParameterList_AddString(l, nullptr, name, text); });
}

int KytAnalytics_LogGuid(const char* collection, const char* name, const KytGuid* guid)
{
    return LogOne(collection,
                  [&](KytAnalyticsParameterList* l) { KytAnalyticsParameterList_AddGuid(l, nullptr, name, guid); });
}

// Remembers the start tick and then logs. The two "timed_event" parameters are added to the
// caller's list, which needs room for them, as a full list drops them silently.
int KytAnalytics_LogStartParameters(const char* collection, KytAnalyticsParameterList* list, const KytGuid* id)
{
    FrontEnd* front = g_frontEnd;
    if (!front || !list || !id)
        return -1;
    {
        std::lock_guard<std::mutex> guard(front->timedLock);
        try {
            // emplace does not overwrite: a second start with the same id returns -1, logs nothing
            // and leaves the first start time in place.
            if (!front->timed.emplace(KeyOf(id), Ticks()).second)
                return -1;
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    KytAnalyticsParameterList_AddString(list, "timed_event", "name", "start");
    KytAnalyticsParameterList_AddGuid(list, "timed_event", "id", id);
    return KytAnalytics_LogParameters(collection, list);
}

// Logs the time since the matching start and returns -1 without an event when the id is unknown.
// It adds five parameters to the caller's list. The start entry stays in the map, so another stop
// with this id is measured from the same start.
int KytAnalytics_LogStopParameters(const char* collection, KytAnalyticsParameterList* list, const KytGuid* id)
{
    FrontEnd* front = g_frontEnd;
    if (!front || !list || !id)
        return -1;
    uint64_t started = 0;
    {
        std::lock_guard<std::mutex> guard(front->timedLock);
        auto found = front->timed.find(KeyOf(id));
        if (found == front->timed.end())
            return -1;
        started = found->second;
    }
    const uint64_t elapsed = Ticks() - started;
    // All three durations are whole units rounded down, with minutes raised to at least 1: 150000
    // ms gives 150 s and 2 min, 30000 ms gives 30 s and 1 min. The millisecond value fits its
    // 32-bit type up to 2147483647, about 24.8 days.
    const auto ms = static_cast<int32_t>(static_cast<uint32_t>(elapsed));
    const auto sec = static_cast<int32_t>(static_cast<uint32_t>(elapsed / 1000));
    int32_t min = static_cast<int32_t>(static_cast<uint32_t>(elapsed / 60000));
    if (min < 1)
        min = 1;
    KytAnalyticsParameterList_AddString(list, "timed_event", "name", "stop");
    KytAnalyticsParameterList_AddGuid(list, "timed_event", "id", id);
    KytAnalyticsParameterList_AddInt(list, "timed_event", "duration_ms", ms);
    KytAnalyticsParameterList_AddInt(list, "timed_event", "duration_sec", sec);
    KytAnalyticsParameterList_AddInt(list, "timed_event", "duration_min", min);
    return KytAnalytics_LogParameters(collection, list);
}

int KytAnalytics_LogStart(const char* collection, const char* key, const char* text, const KytGuid* id)
{
    KytAnalyticsParameterList* list = KytAnalyticsParameterList_New();
    if (!list)
        return -1;
    KytAnalyticsParameterList_AddString(list, nullptr, key, text);
    const int result = KytAnalytics_LogStartParameters(collection, list, id);
    KytAnalyticsParameterList_Free(list);
    return result;
}

int KytAnalytics_LogStop(const char* collection, const char* key, const char* text, const KytGuid* id)
{
    KytAnalyticsParameterList* list = KytAnalyticsParameterList_New();
    if (!list)
        return -1;
    KytAnalyticsParameterList_AddString(list, nullptr, key, text);
    const int result = KytAnalytics_LogStopParameters(collection, list, id);
    KytAnalyticsParameterList_Free(list);
    return result;
}

// Any nonzero wait asks the client to wait. Like the log calls, it answers 1 on success and -1
// otherwise, including when there is no front end.
int KytAnalytics_Flush(int wait)
{
    FrontEnd* front = g_frontEnd;
    if (!front)
        return -1;
    return analytics_client_flush(front->client, wait != 0) == 1 ? 1 : -1;
}

void KytAnalytics_SetObserver(KytAnalyticsObserverFn observer, void* context)
{
    std::lock_guard<std::mutex> guard(g_seamLock);
    g_observer = observer;
    g_observerContext = context;
}

// A null source switches back to the steady clock.
void KytAnalytics_SetTickSource(KytAnalyticsTickFn ticks)
{
    g_ticks.store(ticks);
}

// Read only when KytAnalytics_Init creates a front end, so it has to be set before that and does
// not reach a client that already exists.
void KytAnalytics_SetRequestTimeout(uint32_t timeoutMs)
{
    g_requestTimeout.store(timeoutMs);
}
