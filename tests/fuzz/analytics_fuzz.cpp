// Telemetry events as text: the sender's JSON reading (nesting bound, stamping) and the front end's document made
// from parameter keys of any shape (dots, empty parts, a group that collides with a value). Telemetry is off, so
// nothing is queued or sent; every event is formed all the same.
#include "core/analytics.h"
#include "core/analytics_client.h"
#include "core/settings.h"

#include <winpr/wlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

AnalyticsClient* Client()
{
    static AnalyticsClient* client =
        analytics_client_new("https://127.0.0.1:1", "0123456789abcdef01234567",
                             "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", 300000);
    return client;
}

bool FrontEnd()
{
    static const bool ready = [] {
        KytSettings* settings = KytSettings_New(0, nullptr);
        KytSettings_SetAnalyticsEnabled(settings, false);
        KytAnalytics_Init(settings);
        KytSettings_Free(settings);
        return true;
    }();
    return ready;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A refused event is logged at error level; the fuzzer's throughput needs the log quiet.
    static const bool quiet = WLog_SetLogLevel(WLog_GetRoot(), WLOG_FATAL);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (analytics_client_log(Client(), "user_events", text.c_str()) != -1) // never started
        std::abort();

    // Each line "key=value" becomes a parameter; its type follows the value's first character.
    FrontEnd();
    KytAnalyticsParameterList* list = KytAnalyticsParameterList_New();
    if (!list)
        return 0;
    size_t start = 0;
    while (start <= text.size() && KytAnalyticsParameterList_Count(list) < KYT_ANALYTICS_MAX_PARAMETERS) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t equals = line.find('=');
        const std::string key = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        const char first = value.empty() ? '\0' : value[0];
        if (first == 'b')
            KytAnalyticsParameterList_AddBool(list, nullptr, key.c_str(), value.size() > 1);
        else if (first == 'i')
            KytAnalyticsParameterList_AddInt(list, nullptr, key.c_str(), static_cast<int32_t>(value.size()));
        else if (first == 'd')
            KytAnalyticsParameterList_AddDouble(list, nullptr, key.c_str(), std::strtod(value.c_str() + 1, nullptr));
        else if (first == '\0')
            KytAnalyticsParameterList_Add(list, nullptr, key.c_str());
        else
            KytAnalyticsParameterList_AddString(list, nullptr, key.c_str(), value.c_str());
        start = end + 1;
    }
    if (KytAnalytics_LogParameters("user_events", list) != -1) // telemetry off
        std::abort();
    KytAnalyticsParameterList_Free(list);
    return 0;
}
