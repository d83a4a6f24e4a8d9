// The chat channel "KytChat": text chat between the viewer and the sharer with each side's friendly name and
// presence, typing and read notifications, pokes and a local history file. Its logic sits behind KytChatChannel, a
// record of plain function pointers through which the companion reads and sets names and presence, sends and
// receives. Received messages are handled one at a time on the channel's worker thread, which calls the On*
// callbacks. On the sharing end the channel is usable only while access-control item 6 (chat) is enabled: until then
// texts, read and typing notifications and pokes are refused in both directions; names and presence still travel.
#pragma once

#include <cstdint>
#include <string>

#include "channel/channel.h"
#include "utils/guid.h"

struct KytChatChannel;
struct KytChatChannelState; // the channel's private part

// Presence values.
enum KytChatPresence : uint8_t {
    KYT_CHAT_PRESENCE_UNKNOWN = 0,
    KYT_CHAT_PRESENCE_AVAILABLE = 1,
    KYT_CHAT_PRESENCE_AWAY = 2,
    KYT_CHAT_PRESENCE_IDLE = 3,
    KYT_CHAT_PRESENCE_BUSY = 4,
    KYT_CHAT_PRESENCE_DO_NOT_DISTURB = 5,
    KYT_CHAT_PRESENCE_INVISIBLE = 6,
    KYT_CHAT_PRESENCE_OFFLINE = 7,
};

constexpr uint32_t KYT_CHAT_CLIENT_FLAGS = 0x70000; // the viewer's registration
constexpr uint32_t KYT_CHAT_SERVER_FLAGS = 0x60000; // the sharer's registration
constexpr uint32_t KYT_CHAT_SYNC_FLAGS_INITIAL = 4;
constexpr uint32_t KYT_CHAT_STOP_MARKER = 0xFFFFFFFF; // request type that ends the worker

// The record the companion sees. Names and texts are UTF-8 and NUL-terminated; a text a getter returns stays valid
// on the calling thread until that thread calls the same getter again.
struct KytChatChannel {
    void* owner;              // the companion that installed the callbacks
    uint8_t serverSide;       // 1 on the sharer, 0 on the viewer
    KytGuid channelSessionId; // random, drawn at creation; telemetry only

    uint32_t (*GetSyncFlags)(KytChatChannel* chat);
    void (*SetSyncFlags)(KytChatChannel* chat, uint32_t flags); // keeps bits 0 to 2
    const char* (*GetFriendlyName)(KytChatChannel* chat);
    const char* (*GetRemoteFriendlyName)(KytChatChannel* chat);
    // Stores the own name; once the own Sync was sent also sends NameChange (its result, else 1).
    int (*SetFriendlyName)(KytChatChannel* chat, const char* name);
    const char* (*GetStatusText)(KytChatChannel* chat);
    const char* (*GetRemoteStatusText)(KytChatChannel* chat);
    uint8_t (*GetStatus)(KytChatChannel* chat);
    uint8_t (*GetRemoteStatus)(KytChatChannel* chat);
    // Stores own presence and status text; once the own Sync was sent also sends StatusChange (its result, else 1).
    int (*SetStatus)(KytChatChannel* chat, uint8_t presence, const char* text);

    // Set by the companion; null ones are skipped. OnStart runs on the thread that starts the channel, before the
    // viewer's Sync; the others on the worker thread.
    void (*OnStart)(KytChatChannel* chat);
    void (*OnSync)(KytChatChannel* chat, uint32_t time, uint32_t syncFlags, const char* name, uint8_t presence,
                   const char* statusText);
    void (*OnText)(KytChatChannel* chat, uint32_t zero, uint32_t time, uint32_t messageId, const char* text);
    void (*OnRead)(KytChatChannel* chat, uint32_t time, uint32_t messageId);
    void (*OnTyping)(KytChatChannel* chat, uint32_t time, bool typing);
    void (*OnNameChange)(KytChatChannel* chat, uint32_t time, const char* name);
    void (*OnStatusChange)(KytChatChannel* chat, uint32_t time, uint8_t presence, const char* statusText);
    void (*OnPoke)(KytChatChannel* chat, uint32_t time);
    // The history folder, null when history is off; asked once per start.
    const char* (*GetHistoryPath)(KytChatChannel* chat);

    // Sends; the result of the channel's SendIrp, -1 when the channel has not started, access is refused or the
    // message cannot be serialised.
    int (*SendText)(KytChatChannel* chat, const char* text, uint8_t flags);
    int (*SendRead)(KytChatChannel* chat, uint32_t messageId);
    int (*SendTyping)(KytChatChannel* chat, uint8_t typing);
    int (*SendPoke)(KytChatChannel* chat);

    KytChatChannelState* state; // null in a record from KytChatChannel_New
};

// Channel entries: "KytChat" with 0x70000 for the viewer's table and 0x60000 for the sharer's.
int KytChatClient_ChannelEntry(KytChannelEntryPoints* entryPoints);
int KytChatServer_ChannelEntry(KytChannelEntryPoints* entryPoints);

KytChatChannel* KytChatChannel_New(); // a zeroed record of the visible part only
void KytChatChannel_Free(KytChatChannel* chat);

const char* KytChat_GetRemoteFriendlyName(KytChatChannel* chat);     // null for a null record
int KytChat_SetFriendlyName(KytChatChannel* chat, const char* name); // -1 when either is null, else 1
// "Available", "Away", "Idle", "Busy", "DoNotDisturb", "Invisible", "Offline"; "Unknown" for 0 and anything else.
const char* KytChat_GetStatusName(uint8_t presence);
// Logs the "chat"/"send_message" usage event, then SendText; -1 for a null record (no event then).
int KytChat_SendText(KytChatChannel* chat, const char* text, uint8_t flags);

// Ends the worker: queues the stop marker unless the channel was stopped already and waits for the worker thread,
// so that no callback runs once it returns. Called by a companion before it goes; the channel's destroy does the
// same. From the worker thread itself it only queues the marker.
void KytChat_StopWorker(KytChatChannel* chat);
// The history file of the running session ("<folder>/<unix seconds>.txt"); "" when there is none.
const char* KytChat_GetHistoryFile(KytChatChannel* chat);
// One history line without its line end: direction, name, time and text, with the name and the text escaped so
// that the line holds no line break or other control character ("\\", "\n", "\r", "\t", "\xNN").
std::string KytChat_FormatHistoryLine(const char* direction, const char* name, uint32_t time, const char* text);
