// The process-wide table of viewer sessions (sharees) by session id: a map from a random version-4 UUID to a
// sharee that the map does not own, created on first use and guarded by one mutex. A sharee registers itself as the
// last step of its creation and unregisters as the first step of its release; the automation interface lists and
// finds sessions in it.
#pragma once

#include "utils/guid.h"

#include <cstdint>
#include <string>
#include <vector>

struct KytSharee;

// What the manager asks of a sharee; the session core fills it once at start-up. Any may be NULL (the id is then
// not handed over, the texts are empty and the start time 0).
struct KytShareeManagerOps {
    void (*SetSessionId)(KytSharee* sharee, const KytGuid* id); // GUID layout
    const char* (*GetConnectUrl)(KytSharee* sharee);
    const char* (*GetStateName)(KytSharee* sharee);
    int64_t (*GetStartTime)(KytSharee* sharee); // seconds since 1970-01-01 00:00 UTC
};
void KytShareeManager_SetOps(const KytShareeManagerOps* ops);

// Draws a random version-4 UUID, gives it to the sharee and inserts the entry: 1, or -1 for a NULL sharee or when
// no randomness is had.
int KytShareeManager_Add(KytSharee* sharee);
// Removes the entry of the id (16 bytes in the GUID layout); a sharee found gets the zero id. An unknown id changes
// nothing.
void KytShareeManager_Remove(const KytGuid* sessionId);
bool KytShareeManager_Contains(const KytGuid* sessionId);

namespace sharee_manager {

// One listed session; a text that is not valid UTF-8 becomes the empty text.
struct SessionRecord {
    std::string sessionId; // 36 lower-case characters, hyphenated
    std::string connectUrl;
    std::string state;
    int64_t startTime;
};

// Every entry, in the map's own order (no order is promised).
std::vector<SessionRecord> list_sessions();

} // namespace sharee_manager
