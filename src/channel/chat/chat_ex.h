// KytChatChannelEx joins one chat channel to the user interface: it fills the channel's callbacks, gives the own
// friendly name and the history folder from the settings, keeps the synced and name-changed flags and forwards
// the peer's Sync, texts and name changes to the chat window through the named callbacks "OnShow", "OnSync",
// "OnText" and "OnNameChange". On the sharing side it owns the thread that makes and destroys the chat window; calls
// can be run there through its dispatch queue (KytChatChannelEx_GetUiQueue).
#pragma once

#include <cstdint>

#include "channel/chat/chat.h"
#include "utils/callback.h"
#include "utils/dispatch.h"

struct KytChatChannelEx;
struct KytChatWindow;
struct KytSettings;

constexpr size_t KYT_CHAT_HISTORY_PATH_MAX = 260; // characters of the history folder

// Window callbacks; the registered context comes first.
using KytChatExShowFn = void (*)(void* context, KytChatChannelEx* companion);                // "OnShow"
using KytChatExSyncFn = void (*)(void* context, KytChatChannelEx* companion, uint32_t time); // "OnSync"
using KytChatExTextFn = void (*)(void* context, KytChatChannelEx* companion, uint32_t time, uint32_t messageId,
                                 const char* text);                                                // "OnText"
using KytChatExNameChangeFn = void (*)(void* context, KytChatChannelEx* companion, uint32_t time); // "OnNameChange"

// The chat channel may be null; the settings are cloned (without them the application's settings files are loaded).
// Null when memory is short or, on the sharing side, the stop event cannot be made.
KytChatChannelEx* KytChatChannelEx_New(KytChatChannel* chat, uint8_t serverSide, const KytSettings* settings);
// Ends the chat's worker first (no handler runs afterwards), then destroys the viewing side's window or, on the
// sharing side, stops and joins the UI thread (which destroys its window).
void KytChatChannelEx_Free(KytChatChannelEx* companion);
// Sharing side, once: starts the UI thread, which makes the chat window (-1 when it cannot be made); 1 otherwise.
// Viewing side: makes the chat window (KytChatWindow_New without owner) unless it has one; 1.
int KytChatChannelEx_Start(KytChatChannelEx* companion);
bool KytChatChannelEx_RegisterCallback(KytChatChannelEx* companion, const char* name, KytCallbackFunction function,
                                       void* context);
void KytChatChannelEx_Show(KytChatChannelEx* companion);                      // fires "OnShow"
int KytChatChannelEx_SendText(KytChatChannelEx* companion, const char* text); // KytChat_SendText with flags 0
bool KytChatChannelEx_IsChannelReady(KytChatChannelEx* companion);
bool KytChatChannelEx_IsSynced(KytChatChannelEx* companion);
bool KytChatChannelEx_HasNameChanged(KytChatChannelEx* companion);
// Once synced the name from the channel when it has one, else the translation of "unknown".
const char* KytChatChannelEx_GetFriendlyName(KytChatChannelEx* companion);
const char* KytChatChannelEx_GetRemoteFriendlyName(KytChatChannelEx* companion);

// Handlers installed in the channel record.
void KytChatChannelEx_OnStart(KytChatChannel* chat);
const char* KytChatChannelEx_GetHistoryPath(KytChatChannel* chat);
void KytChatChannelEx_OnSync(KytChatChannel* chat, uint32_t time, uint32_t syncFlags, const char* name,
                             uint8_t presence, const char* statusText);
void KytChatChannelEx_OnText(KytChatChannel* chat, uint32_t zero, uint32_t time, uint32_t messageId, const char* text);
void KytChatChannelEx_OnRead(KytChatChannel* chat, uint32_t time, uint32_t messageId);
void KytChatChannelEx_OnTyping(KytChatChannel* chat, uint32_t time, bool typing);
void KytChatChannelEx_OnNameChange(KytChatChannel* chat, uint32_t time, const char* name);
void KytChatChannelEx_OnStatusChange(KytChatChannel* chat, uint32_t time, uint8_t presence, const char* statusText);
void KytChatChannelEx_OnPoke(KytChatChannel* chat, uint32_t time);

// The chat window, made by Start on the viewing side and by the UI thread on the sharing side (null before,
// without window hooks or after Free); the queue whose calls the sharing side's UI thread runs.
KytChatWindow* KytChatChannelEx_GetWindow(KytChatChannelEx* companion);
KytDispatchQueue* KytChatChannelEx_GetUiQueue(KytChatChannelEx* companion);
