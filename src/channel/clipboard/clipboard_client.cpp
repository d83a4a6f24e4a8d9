// The viewer's end of the clipboard channel.
#include "channel/clipboard/clipboard_internal.h"

namespace {

// Adapts the shared InitEvent to this end: the unnamed second argument is dropped, and the final
// false marks the callback as coming from the non-server end.
int32_t ClientInitEvent(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event,
                        void* argument1, void* argument2)
{
    return kyt_clipboard::InitEvent(entryPoints, initHandle, event, argument1, argument2, false);
}

} // namespace

int KytClipboardClient_ChannelEntry(KytChannelEntryPoints* entryPoints)
{
    return kyt_clipboard::Register(entryPoints, KYT_CLIPBOARD_CLIENT_FLAGS, ClientInitEvent);
}
