// The process-wide table of viewer sessions: the services module's when it is built, else a stand-in with the same
// calls that only hands out the session ids.
#pragma once

#if __has_include("services/sharee_manager.h")
#include "services/sharee_manager.h"
#else
#include <cstdint>

#include "utils/guid.h"

struct KytSharee;

struct KytShareeManagerOps {
    void (*SetSessionId)(KytSharee* sharee, const KytGuid* id);
    const char* (*GetConnectUrl)(KytSharee* sharee);
    const char* (*GetStateName)(KytSharee* sharee);
    int64_t (*GetStartTime)(KytSharee* sharee);
};
void KytShareeManager_SetOps(const KytShareeManagerOps* ops);
int KytShareeManager_Add(KytSharee* sharee);
void KytShareeManager_Remove(const KytGuid* sessionId);
bool KytShareeManager_Contains(const KytGuid* sessionId);
#define KYT_SHAREE_REGISTRY_STAND_IN 1
#endif
