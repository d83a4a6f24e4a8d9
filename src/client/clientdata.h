// The client of the invitation-link service's key-value records: a JSON object with the string members "vazUrl"
// (the broker the target id belongs to) and "targetId", kept under a GUID key at "<link service>/key/<guid>" or,
// for an invitation link, at the link's URL with "/key" in front of its path. Other members of a fetched record
// are written back unchanged. Every operation makes its own requests on the calling thread; nothing is cached.
//
// Only a 2xx reply counts as a fetched record; a 404 means the record does not exist yet (an empty record); any
// other status, like a failed transfer, is a failure, and a record that could not be fetched is never posted over.
#pragma once

#include "core/settings.h"
#include "utils/guid.h"

#include <cstddef>

struct KytClientData;

constexpr size_t KYT_CLIENT_DATA_TARGET_ID_MAX = 255;     // bytes of a target id taken from a record
constexpr size_t KYT_CLIENT_DATA_MAX_REPLY = 1024 * 1024; // larger replies are refused

// A record client with an empty record; a NULL or nil key counts as none. NULL when memory runs out.
KytClientData* KytClientData_New(const KytGuid* key);
void KytClientData_Free(KytClientData* data);
// Fetches the record of the invitation link and, when its "vazUrl" equals the broker URL ignoring case, sets
// TargetId in the settings from its "targetId"; 1 when it did, -1 otherwise (also for NULL settings).
int KytClientData_LoadClientData(const char* link, const char* vazUrl, KytSettings* settings);
// Fetches the record under the key, sets "vazUrl" and "targetId" and posts it back; TRUE when the post succeeded.
bool KytClientData_PersistTargetId(const KytGuid* key, const char* vazUrl, const char* targetId);
// Fetches the record under the key and, when its "vazUrl" equals the broker URL ignoring case, copies "targetId"
// into the buffer (cut to size - 1 bytes, NUL-terminated); TRUE when it did.
bool KytClientData_RetrieveTargetId(const KytGuid* key, const char* vazUrl, char* buffer, size_t size);

namespace kyt_client_data_detail {
// The record URL of the client (built from the key on first use); NULL when it cannot be built.
const char* GetUrl(KytClientData* data);
// GET of the record: 1 fetched and parsed, 0 reached but no record (404, or a reply that is no JSON object), -1
// failure.
int Fetch(KytClientData* data);
} // namespace kyt_client_data_detail
