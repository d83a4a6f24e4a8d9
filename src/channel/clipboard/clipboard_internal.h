// Shared between the channel and its two ends' halves.
#pragma once

#include "channel/clipboard/clipboard.h"

namespace kyt_clipboard {

// The entry callback of either end.
int32_t InitEvent(KytChannelEntryPoints* entryPoints, KytChannelInitHandle* initHandle, uint32_t event, void* argument1,
                  void* argument2, bool server);
// Registers an end with the table: the name "KytClipboard", the flags and the end's entry callback.
int Register(KytChannelEntryPoints* entryPoints, uint32_t flags, KytChannelInitEventFn entry);

} // namespace kyt_clipboard
