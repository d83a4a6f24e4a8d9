/*
 * Binds each channel name to the entry functions of its client and server ends and hands both
 * tables to the channel core. The two tables name the same five channels, so a channel with both
 * ends needs a row in each.
 */
#include "channel/registry/registry.h"

#include "channel/chat/chat.h"
#include "channel/clipboard/clipboard.h"
#include "channel/exec/exec_channel.h"
#include "channel/filetransfer/filetransfer.h"
#include "channel/local.h"

// A const array at namespace scope is private to its source unless declared extern first, which
// the header does.
const ChannelEntryTable KytChannel_ClientEntryTable[] = {
    {KYT_CHANNEL_NAME_CLIPBOARD, KytClipboardClient_ChannelEntry, 0},
    {KYT_CHANNEL_NAME_FILE_TRANSFER, KytFileTransferClient_ChannelEntry, 0},
    {KYT_CHANNEL_NAME_EXEC, KytExecClient_ChannelEntry, 0},
    {KYT_CHANNEL_NAME_CHAT, KytChatClient_ChannelEntry, 0},
    {KYT_CHANNEL_NAME_LOCAL, KytLocalClient_ChannelEntry, KYT_CHANNEL_FLAG_LOCAL},
    {"", nullptr, 0},
};

const ChannelEntryTable KytChannel_ServerEntryTable[] = {
    {KYT_CHANNEL_NAME_CLIPBOARD, KytClipboardServer_ChannelEntry, 0},
    {KYT_CHANNEL_NAME_FILE_TRANSFER, KytFileTransferServer_ChannelEntry, 0},
    {KYT_CHANNEL_NAME_EXEC, KytExecServer_ChannelEntry, 0},
    {KYT_CHANNEL_NAME_CHAT, KytChatServer_ChannelEntry, 0},
    {KYT_CHANNEL_NAME_LOCAL, KytLocalServer_ChannelEntry, KYT_CHANNEL_FLAG_LOCAL},
    {"", nullptr, 0},
};

void KytChannelRegistry_Install()
{
    KytChannel_SetEntryTables(KytChannel_ClientEntryTable, KytChannel_ServerEntryTable);
}
