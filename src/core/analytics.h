// Usage telemetry: typed parameter lists and the events logged with them. Until the telemetry sender exists an
// event is written to the "KytAnalytics" logger at debug level and handed to the observer, when one is set.
#pragma once

#include <cstdint>

#include "utils/guid.h"

struct KytAnalyticsParameterList;

constexpr int32_t KYT_ANALYTICS_MAX_PARAMETERS = 64;

KytAnalyticsParameterList* KytAnalyticsParameterList_New();           // 64 empty slots; null when memory is short
void KytAnalyticsParameterList_Free(KytAnalyticsParameterList* list); // a null list is ignored
// Each adds one parameter keyed "<group>.<name>" (or "<name>" without a group); the slot index, or -1 when the list
// is full or an argument is missing.
int32_t KytAnalyticsParameterList_AddString(KytAnalyticsParameterList* list, const char* group, const char* name,
                                            const char* text);
int32_t KytAnalyticsParameterList_AddInt(KytAnalyticsParameterList* list, const char* group, const char* name,
                                         int64_t value);
int32_t KytAnalyticsParameterList_AddBool(KytAnalyticsParameterList* list, const char* group, const char* name,
                                          bool value);
int32_t KytAnalyticsParameterList_AddGuid(KytAnalyticsParameterList* list, const char* group, const char* name,
                                          const KytGuid* guid);
int32_t KytAnalyticsParameterList_Count(const KytAnalyticsParameterList* list);
// The value of a key as text (GUIDs in their lower-case text form, booleans "true"/"false"); null when absent.
const char* KytAnalyticsParameterList_Find(const KytAnalyticsParameterList* list, const char* key);

// Logs one event under the name with the given parameters and a new "client_event_id"; the list stays the caller's.
void KytAnalytics_LogParameters(const char* event, const KytAnalyticsParameterList* list);

// Called with every logged event, on the logging thread; null removes it.
using KytAnalyticsObserverFn = void (*)(void* context, const char* event, const KytAnalyticsParameterList* list);
void KytAnalytics_SetObserver(KytAnalyticsObserverFn observer, void* context);
