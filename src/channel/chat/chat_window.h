// The chat window as the chat companion reaches it. The application's windows fill these hooks; until they do no
// window is made and the companion's UI thread just waits for its stop event.
#pragma once

struct KytChatWindow;
struct KytChatChannelEx;

struct KytChatWindowHooks {
    // Makes the hidden chat window of a companion on the calling thread; null on failure.
    KytChatWindow* (*create)(void* ownerWindow, KytChatChannelEx* companion);
    // Destroys it on the thread that created it.
    void (*destroy)(KytChatWindow* window);
};

// Copies the hooks process-wide; null removes them.
void KytChatWindow_SetHooks(const KytChatWindowHooks* hooks);
KytChatWindow* KytChatWindow_New(void* ownerWindow, KytChatChannelEx* companion); // null without hooks
void KytChatWindow_Destroy(KytChatWindow* window);
