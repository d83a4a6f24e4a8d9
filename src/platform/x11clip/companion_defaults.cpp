#include "platform/x11clip/companion_defaults.h"

#include "channel/channel.h"
#include "channel/chat/chat_ex.h"
#include "channel/companions.h"
#include "channel/exec/exec_channel_ex.h"
#include "channel/filetransfer/companion.h"
#include "platform/x11clip/clipboard_x11.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytChannelCompanions";

void* ClipboardCreate(void* channel, bool, void*)
{
    if (!channel)
        return nullptr;
    KytClipboardChannelEx* companion = KytClipboardChannelEx_New(static_cast<KytClipboardChannel*>(channel));
    if (!companion)
        KYT_LOG_W(TAG, "no clipboard companion (no X display?): the clipboard is not shared in this session");
    return companion;
}

void ClipboardStart(void* companion)
{
    if (KytClipboardChannelEx_Start(static_cast<KytClipboardChannelEx*>(companion)) != 1)
        KYT_LOG_E(TAG, "the clipboard companion's thread could not be started");
}

void ClipboardFree(void* companion)
{
    KytClipboardChannelEx_Free(static_cast<KytClipboardChannelEx*>(companion));
}

void ClipboardFocus(void* companion, bool focused)
{
    auto* clipboard = static_cast<KytClipboardChannelEx*>(companion);
    if (focused)
        KytClipboardChannelEx_SetFocus(clipboard);
    else
        KytClipboardChannelEx_KillFocus(clipboard);
}

void* TransferCreate(void* channel, bool server, void*)
{
    KytFileTransferChannelEx* companion =
        KytFileTransferChannelEx_New(static_cast<KytFileTransferChannel*>(channel), server ? 1 : 0);
    if (!companion)
        KYT_LOG_E(TAG, "the file-transfer companion could not be made");
    return companion;
}

void TransferStart(void* companion)
{
    if (KytFileTransferChannelEx_Start(static_cast<KytFileTransferChannelEx*>(companion)) != 1)
        KYT_LOG_E(TAG, "the file-transfer companion could not be started");
}

void TransferFree(void* companion)
{
    KytFileTransferChannelEx_Free(static_cast<KytFileTransferChannelEx*>(companion));
}

void TransferShow(void* companion)
{
    KytFileTransferChannelEx_ShowTransfersAction(static_cast<KytFileTransferChannelEx*>(companion), nullptr);
}

// The file is chosen on the transfer window's thread: the request that asks for it does not wait for the user.
void TransferSendFile(void* companion)
{
    KytFileTransferChannelEx_PostSendFile(static_cast<KytFileTransferChannelEx*>(companion));
}

void TransferSendPath(void* companion, const char* path)
{
    KytFileTransferChannelEx_PostSendPath(static_cast<KytFileTransferChannelEx*>(companion), path);
}

void* ChatCreate(void* channel, bool server, void* settings)
{
    KytChatChannelEx* companion = KytChatChannelEx_New(static_cast<KytChatChannel*>(channel), server ? 1 : 0,
                                                       static_cast<const KytSettings*>(settings));
    if (!companion)
        KYT_LOG_E(TAG, "the chat companion could not be made");
    return companion;
}

void ChatStart(void* companion)
{
    if (KytChatChannelEx_Start(static_cast<KytChatChannelEx*>(companion)) != 1)
        KYT_LOG_E(TAG, "the chat companion's thread could not be started");
}

void ChatFree(void* companion)
{
    KytChatChannelEx_Free(static_cast<KytChatChannelEx*>(companion));
}

void ChatShow(void* companion)
{
    KytChatChannelEx_Show(static_cast<KytChatChannelEx*>(companion));
}

} // namespace

int KytChannelCompanions_RegisterClipboard()
{
    const KytChannelCompanionOps clipboard{ClipboardCreate, ClipboardStart, ClipboardFree, nullptr,
                                           nullptr,         ClipboardFocus, nullptr};
    return KytChannelCompanions_Set(KYT_CHANNEL_NAME_CLIPBOARD, &clipboard) ? 1 : -1;
}

int KytChannelCompanions_RegisterSharing()
{
    // Both ends: the viewer's transfer window sends and receives, the sharer's receives and sends back.
    const KytChannelCompanionOps transfer{.create = TransferCreate,
                                          .start = TransferStart,
                                          .free = TransferFree,
                                          .show = TransferShow,
                                          .sendFile = TransferSendFile,
                                          .focus = nullptr,
                                          .sendPath = TransferSendPath};
    const bool ok =
        KytChannelCompanions_Set(KYT_CHANNEL_NAME_FILE_TRANSFER, &transfer) && KytExecChannelEx_RegisterCompanion();
    return ok ? 1 : -1;
}

int KytChannelCompanions_RegisterChat()
{
    const KytChannelCompanionOps chat{ChatCreate, ChatStart, ChatFree, ChatShow, nullptr, nullptr, nullptr};
    return KytChannelCompanions_Set(KYT_CHANNEL_NAME_CHAT, &chat) ? 1 : -1;
}

int KytChannelCompanions_RegisterDefaults()
{
    const bool ok = KytChannelCompanions_RegisterClipboard() == 1 && KytChannelCompanions_RegisterSharing() == 1 &&
                    KytChannelCompanions_RegisterChat() == 1;
    return ok ? 1 : -1;
}
