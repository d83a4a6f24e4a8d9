// The typed configuration object: one JSON document (the settings file), the
// key table of settings_keys.h, a chain of up to eight further settings
// objects whose chainable keys win over the own file, and values that live in
// memory only. Reads follow one precedence: a chained file holding a chainable
// key with the right JSON type, else the own file, else the default; int keys
// are clamped on every read when their maximum is above 0.
#pragma once

#include <cstdint>

#include "core/settings_keys.h"
#include "utils/guid.h"

struct KytSettings;

constexpr int KYT_SETTINGS_MAX_CHAIN = 8;
constexpr uint32_t KYT_SETTINGS_DEFAULT_PORT = 4489;

// Option types of KytSettings_GetOptionType.
constexpr int KYT_SETTINGS_TYPE_NONE = 0;
constexpr int KYT_SETTINGS_TYPE_BOOL = 1;
constexpr int KYT_SETTINGS_TYPE_INT = 2;
constexpr int KYT_SETTINGS_TYPE_STRING = 3;

// With both arguments given, applies them with KytSettings_ParseCommandLineArguments. NULL when memory runs out.
KytSettings* KytSettings_New(int argc, char** argv);
void KytSettings_Free(KytSettings* settings);
// Deep copy: document, memory-only fields, flags and the chain.
KytSettings* KytSettings_Clone(const KytSettings* settings);

// 1 on success, -1 when the file is missing, does not parse or its top level is not an object.
int KytSettings_LoadFile(KytSettings* settings, const char* path);
// Loads the file into a new object put at the front of the chain; the new chain count, or -1 when full.
int KytSettings_ChainFile(KytSettings* settings, const char* path);
KytSettings* KytSettings_GetChainedSettings(const KytSettings* settings, int index);
// Re-reads the own and every chained file from their stored paths; 1.
int KytSettings_Refresh(KytSettings* settings);
// Why the last load refused a file that is there: not a regular file (a FIFO, device or folder; it is opened without
// blocking), larger than 16 MiB, or nested deeper than 64 levels. NULL when the file loaded, was missing or merely
// does not parse.
const char* KytSettings_GetLoadProblem(const KytSettings* settings);
// Replaces the file through a 0600 temporary file renamed into place; 1, or -1 on failure or when the file there
// exists and does not parse (it is never overwritten). Loading a file that other users may open tightens it to 0600
// with a WARN line.
// On failure errno tells why (0 when the file there does not parse).
int KytSettings_WriteFile(KytSettings* settings, const char* path);

// Makes the key's value one for this run only (a password given on the command line): reads see what is set after
// the call, while every write of the file keeps what the file holds there, or leaves the member out when the file
// has none. A file loaded later gives the file's value; the run's value stays. 1, or -1.
int KytSettings_KeepOutOfFile(KytSettings* settings, const char* name);
// Every key of the table whose value differs from the one `before` holds (a copy taken before the command line was
// applied) is kept out of the file as KytSettings_KeepOutOfFile does, with `before`'s value as the file's. 1, or -1.
int KytSettings_KeepChangesOutOfFile(KytSettings* settings, const KytSettings* before);

// By dotted name on the own document only; no key-table rule applies.
bool KytSettings_HasValue(const KytSettings* settings, const char* name);
int KytSettings_GetStrValue(const KytSettings* settings, const char* name, const char** value);
int KytSettings_SetStrValue(KytSettings* settings, const char* name, const char* value);
// Removes a top-level member (the name is not split at dots); 1, or -1 when there is none.
int KytSettings_RemoveValue(KytSettings* settings, const char* name);

// Key-table queries, names found case-insensitively.
int KytSettings_GetOptionType(const char* name);
const char* KytSettings_GetOptionNameSensitive(const char* name);
bool KytSettings_GetOptionMinMaxValues(const char* name, int32_t* min, int32_t* max);

// The changed flag raised by the notifying setters.
void KytSettings_EditEnter(KytSettings* settings);
bool KytSettings_EditLeave(const KytSettings* settings);

// Memory-only values; they never reach a file.
bool KytSettings_GetAutomatedMode(const KytSettings* settings);
void KytSettings_SetAutomatedMode(KytSettings* settings, bool automated);
// 0 none, 1 PFP, 2 SRP, 8 SRD.
uint32_t KytSettings_GetAuthenticationType(const KytSettings* settings);
void KytSettings_SetAuthenticationType(KytSettings* settings, uint32_t type);
const char* KytSettings_GetTargetPassword(const KytSettings* settings);
int KytSettings_SetTargetPassword(KytSettings* settings, const char* password); // NULL clears
const char* KytSettings_GetInvitationLink(const KytSettings* settings);
int KytSettings_SetInvitationLink(KytSettings* settings, const char* link); // NULL clears
const char* KytSettings_GetUniqueLink(const KytSettings* settings);
int KytSettings_SetUniqueLink(KytSettings* settings, const char* link); // NULL clears
// FALSE when the out pointer is NULL or the bookmark is nil.
bool KytSettings_GetBookmark(const KytSettings* settings, KytGuid* bookmark);
void KytSettings_SetBookmark(KytSettings* settings, const KytGuid* bookmark);

// host[:port] split at the last ':' into TargetPort, TargetId (host alone for port 0 or 4489) and TargetHost.
int KytSettings_SetTargetHostname(KytSettings* settings, const char* hostname);
int KytSettings_SetTargetId(KytSettings* settings, const char* hostname);
// Also rebuilds TargetId from the effective TargetHost.
int KytSettings_SetTargetPort(KytSettings* settings, uint32_t port);
// host[:port] into SourceHost and SourcePort (4489 without a port).
int KytSettings_SetSourceHostname(KytSettings* settings, const char* hostname);
// The host alone when the port is 0 or the default port, else "host:port"; the text is freed with free().
bool KytSettings_MakeHostname(char** hostname, const char* host, uint32_t port, uint32_t defaultPort);
// Splits at the last ':' into a new host text (freed with free()) and the decimal port after it.
bool KytSettings_ParseHostname(const char* hostname, char** host, uint32_t* port, uint32_t defaultPort);

bool KytSettings_GetSharerEnabled(const KytSettings* settings);
bool KytSettings_GetShareeEnabled(const KytSettings* settings);

// "en" 1, "fr" 2, "de" 3, "it" 4, "pl" 5, "zh-CN" 6, "zh-TW" 7; anything else 1 (and "en" back).
int KytSettings_GetLanguageIdFromName(const char* name);
const char* KytSettings_GetLanguageNameFromId(int id);
int KytSettings_GetLanguageId(const KytSettings* settings);
void KytSettings_SetLanguageId(KytSettings* settings, int id);

// Always FALSE; the stored AutomationEnabled value is not read.
bool KytSettings_GetAutomationEnabled();
// The stored AutomationEnabled value (FALSE by default, and for NULL): the user's own switch of the local
// automation interface, which the application serves when either this or KytSettings_GetAutomationEnabled holds.
bool KytSettings_GetAutomationSwitch(const KytSettings* settings);

// One getter and one setter per key of settings_keys.h, named after its accessor column. Getters return the
// effective value (strings borrowed from the document, valid until the next write, load or refresh); setters
// return 0 when the value was stored or left out because it repeats a default, -1 when the store was refused.
#define KYT_SETTINGS_GETTER_PLAIN(T, A) KYT_SETTINGS_CTYPE_##T KytSettings_Get##A(const KytSettings* settings);
#define KYT_SETTINGS_GETTER_NOTIFY KYT_SETTINGS_GETTER_PLAIN
#define KYT_SETTINGS_GETTER_GETONLY KYT_SETTINGS_GETTER_PLAIN
#define KYT_SETTINGS_GETTER_OWNSET KYT_SETTINGS_GETTER_PLAIN
#define KYT_SETTINGS_GETTER_OWNGET(T, A)
#define KYT_SETTINGS_GETTER_NONE(T, A)
#define KYT_SETTINGS_SETTER_PLAIN(T, A) int KytSettings_Set##A(KytSettings* settings, KYT_SETTINGS_CTYPE_##T value);
#define KYT_SETTINGS_SETTER_NOTIFY KYT_SETTINGS_SETTER_PLAIN
#define KYT_SETTINGS_SETTER_OWNGET KYT_SETTINGS_SETTER_PLAIN
#define KYT_SETTINGS_SETTER_GETONLY(T, A)
#define KYT_SETTINGS_SETTER_OWNSET(T, A)
#define KYT_SETTINGS_SETTER_NONE(T, A)
#define KYT_SETTINGS_DECLARE(access, type, accessor, name, chainable, min, max, def)                                   \
    KYT_SETTINGS_GETTER_##access(type, accessor) KYT_SETTINGS_SETTER_##access(type, accessor)
KYT_SETTINGS_KEYS(KYT_SETTINGS_DECLARE)
