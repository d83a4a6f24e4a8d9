// The factory hooks through which the core builds objects that only the
// platform layer can make. The application fills the process-wide table once
// at start-up; a caller may pass a table of its own, NULL selects the
// process-wide one.
#pragma once

struct KytSystem;
struct KytChannelHost;
struct KytServer;
struct KytSystemHostServer;

using KytPlatformFn = void (*)(); // any hook, cast back to its slot's type

// The entries in order, each NULL until set; the names are those SetEntry takes.
struct KytPlatformTable {
    KytSystem* (*systemNew)();                                  // "KytSystem"
    void* (*channelHostNew)(KytChannelHost* host);              // "KytChannelHost": the host's platform companion
    KytSystemHostServer* (*systemHostServerNew)(bool flag);     // "KytSystemHostServerNew"
    int (*systemHostServerListen)(KytSystemHostServer* server); // "KytSystemHostServerListen": 1 or -1
    void (*systemHostServerFree)(KytSystemHostServer* server);  // "KytSystemHostServerFree"
    void* (*serverNew)(KytServer* server);                      // "KytServerNew": the result is not used
};

// FALSE for an unknown name (compared exactly, case-sensitively).
bool KytPlatform_SetEntry(KytPlatformTable* table, const char* name, KytPlatformFn function);
KytPlatformFn KytPlatform_GetEntry(KytPlatformTable* table, const char* name); // NULL when unknown or unset
KytSystem* KytPlatform_SystemNew(KytPlatformTable* table);                     // NULL when the entry is not set
void* KytPlatform_ChannelHostNew(KytPlatformTable* table, KytChannelHost* host);
KytSystemHostServer* KytPlatform_SystemHostServerNew(KytPlatformTable* table, bool flag);
int KytPlatform_SystemHostServerListen(KytPlatformTable* table, KytSystemHostServer* server); // -1 when not set
void KytPlatform_SystemHostServerFree(KytPlatformTable* table, KytSystemHostServer* server);
