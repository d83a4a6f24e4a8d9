// Usage telemetry, the process-wide front end: callers describe an event as a typed parameter list; the front end
// adds the client facts (group "client_info": version, version_string, session_id, unique_id, platform,
// platform_version, platform_version_extra) and a new "client_event_id", turns the whole into one JSON object (a key
// "<group>.<name>" becomes the member <name> of the member object <group>) and hands it to the event sender
// (core/analytics_client.h), which batches and posts it. Timed events (a start and a stop sharing a GUID) get their
// duration measured here, on a monotonic clock.
//
// The front end is reference counted: the first KytAnalytics_Init creates it from the settings (AnalyticsUrl,
// AnalyticsProjectId, AnalyticsWriteKey) and starts the sender only when AnalyticsEnabled is set; the last
// KytAnalytics_Release stops the sender (what is queued is posted, within the sender's time-out) and frees it. With
// telemetry off the front end still formats events, but nothing is queued or sent and every log call answers -1.
// Init and Release belong to the start-up's thread (before other threads log, after they stopped); the log calls
// may come from any thread. Results: 1 queued, -1 otherwise.
//
// Parameter lists hold at most 64 parameters; a key (group, dot and name) has at most 127 characters. Text values
// are copied into the list.
#pragma once

#include <cstdint>

#include "utils/guid.h"

struct KytAnalyticsParameterList;
struct KytSettings;

constexpr int32_t KYT_ANALYTICS_MAX_PARAMETERS = 64;
constexpr size_t KYT_ANALYTICS_MAX_KEY = 127;

// Parameter types.
constexpr int32_t KYT_ANALYTICS_NONE = 1;
constexpr int32_t KYT_ANALYTICS_BOOL = 2;
constexpr int32_t KYT_ANALYTICS_INT = 3;
constexpr int32_t KYT_ANALYTICS_DOUBLE = 4;
constexpr int32_t KYT_ANALYTICS_STRING = 5;
constexpr int32_t KYT_ANALYTICS_GUID = 6;

KytAnalyticsParameterList* KytAnalyticsParameterList_New();           // empty; null when memory is short
void KytAnalyticsParameterList_Free(KytAnalyticsParameterList* list); // a null list is ignored
// Each adds one parameter keyed "<group>.<name>" (or "<name>" for a null group) and answers its slot index, or -1
// when the list is full, an argument is missing or the key is longer than 127 characters (the list is unchanged).
int32_t KytAnalyticsParameterList_Add(KytAnalyticsParameterList* list, const char* group, const char* name);
int32_t KytAnalyticsParameterList_AddBool(KytAnalyticsParameterList* list, const char* group, const char* name,
                                          bool value);
int32_t KytAnalyticsParameterList_AddInt(KytAnalyticsParameterList* list, const char* group, const char* name,
                                         int32_t value);
int32_t KytAnalyticsParameterList_AddDouble(KytAnalyticsParameterList* list, const char* group, const char* name,
                                            double value);
int32_t KytAnalyticsParameterList_AddString(KytAnalyticsParameterList* list, const char* group, const char* name,
                                            const char* text);
int32_t KytAnalyticsParameterList_AddGuid(KytAnalyticsParameterList* list, const char* group, const char* name,
                                          const KytGuid* guid);
int32_t KytAnalyticsParameterList_Count(const KytAnalyticsParameterList* list);
// The value of a key as text (GUIDs in their lower-case text form, booleans "true"/"false", no value "null"); null
// when absent. The text lives as long as the list.
const char* KytAnalyticsParameterList_Find(const KytAnalyticsParameterList* list, const char* key);

void KytAnalytics_Init(const KytSettings* settings);
int KytAnalytics_Release(); // the remaining count, never below 0

// Logs one event; the list stays the caller's and is not changed.
int KytAnalytics_LogParameters(const char* collection, const KytAnalyticsParameterList* list);
// Events of one parameter keyed by name (no group).
int KytAnalytics_Log(const char* collection, const char* name);
int KytAnalytics_LogBool(const char* collection, const char* name, bool value);
int KytAnalytics_LogInt(const char* collection, const char* name, int32_t value);
int KytAnalytics_LogDouble(const char* collection, const char* name, double value);
int KytAnalytics_LogString(const char* collection, const char* name, const char* text);
int KytAnalytics_LogGuid(const char* collection, const char* name, const KytGuid* guid);
// Timed events: a start adds "timed_event.name" = "start" and "timed_event.id" to the caller's list (-1 without
// logging when the id was started before); a stop adds "name" = "stop", the id and "duration_ms", "duration_sec"
// and "duration_min" (at least 1) since the first start (-1 when the id was never started). A stop does not end
// the entry: a later stop logs again, a later start is refused.
int KytAnalytics_LogStartParameters(const char* collection, KytAnalyticsParameterList* list, const KytGuid* id);
int KytAnalytics_LogStopParameters(const char* collection, KytAnalyticsParameterList* list, const KytGuid* id);
int KytAnalytics_LogStart(const char* collection, const char* key, const char* text, const KytGuid* id);
int KytAnalytics_LogStop(const char* collection, const char* key, const char* text, const KytGuid* id);
// Asks the sender to post what it holds now (with wait: and waits until it has); 1, or -1.
int KytAnalytics_Flush(int wait);

// Test seams. The observer is called with every event a log call receives (front end or not), on the logging
// thread, before it is sent; null removes it. The tick source replaces the monotonic milliseconds of timed events;
// null restores the clock.
using KytAnalyticsObserverFn = void (*)(void* context, const char* collection, const KytAnalyticsParameterList* list);
void KytAnalytics_SetObserver(KytAnalyticsObserverFn observer, void* context);
using KytAnalyticsTickFn = uint64_t (*)();
void KytAnalytics_SetTickSource(KytAnalyticsTickFn ticks);
// The sender's request time-out for front ends created from now on (milliseconds; 0 restores the default).
void KytAnalytics_SetRequestTimeout(uint32_t timeoutMs);
