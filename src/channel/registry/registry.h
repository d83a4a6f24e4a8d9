// The channels of this build: the entry tables that name every channel end, kept above the channel libraries (each
// of which builds on the channel core), and their installation into the channel core, where the channel manager, the
// proxies and the channel host's companion look them up.
#pragma once

#include "channel/channel.h"

// Each end's channels, "KytLocal" last; a table ends with a record whose entry function is null.
extern const ChannelEntryTable KytChannel_ClientEntryTable[];
extern const ChannelEntryTable KytChannel_ServerEntryTable[];

// Installs both tables process-wide (KytChannel_SetEntryTables). Cheap and idempotent: whatever starts channel
// managers or a channel host calls it first (the session does so as it initialises).
void KytChannelRegistry_Install();
