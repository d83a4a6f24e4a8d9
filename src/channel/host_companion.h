// The channel host's companion: what the platform entry "KytChannelHost" makes for a new channel host, in process
// (the sharer's channel manager calls the entry with its in-process host) or in the channel host process. It loads
// the five server channel implementations into the host and, through the host's four named callbacks, makes,
// starts, frees and finds the companion of each channel as the channel opens, starts and closes: the local channel
// companion for "KytLocal", and the platform layer's companions (KytChannelCompanionOps) for the others.
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "utils/platform.h"

struct KytChannelHost;
struct KytChannelHostEx;

// The platform entry: builds the companion for the host and loads the server channels of this build ("KytLocal",
// "KytClipboard", "KytFileTransfer", "KytExec", "KytChat", those the installed server table has). Returns the
// companion as a KytChannelHostCompanion (its second slot is its free function); null when memory is short or the
// host is null.
void* KytChannelHostEx_New(KytChannelHost* host);
// The same with the given channel entries instead of the build's server channels.
void* KytChannelHostEx_NewWithChannels(KytChannelHost* host, const KytChannelEntryFn* entries, int32_t count);
void KytChannelHostEx_Free(void* companion);
// Sets "KytChannelHost" in the table (null: the process-wide one) to KytChannelHostEx_New.
bool KytChannelHostEx_RegisterPlatformEntry(KytPlatformTable* table);
// The companion made for that channel name ("GetByName"), or null.
void* KytChannelHostEx_GetCompanion(KytChannelHostEx* companion, const char* name);
// The result of the last KytChannelHost_LoadChannels (0, or the negative reply of InitBegin).
int KytChannelHostEx_GetLoadResult(KytChannelHostEx* companion);
