/*
 * Forwards window creation and destruction to installed hooks, calling a copy taken under the lock
 * so that a hook may itself call KytChatWindow_SetHooks without deadlock.
 */
#include "channel/chat/chat_window.h"

#include <mutex>

namespace {

std::mutex g_lock;
KytChatWindowHooks g_hooks{};

KytChatWindowHooks Hooks()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_hooks;
}

} // namespace

void KytChatWindow_SetHooks(const KytChatWindowHooks* hooks)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_hooks = hooks ? *hooks : KytChatWindowHooks{};
}

KytChatWindow* KytChatWindow_New(void* ownerWindow, KytChatChannelEx* companion)
{
    const KytChatWindowHooks hooks = Hooks();
    return hooks.create ? hooks.create(ownerWindow, companion) : nullptr;
}

void KytChatWindow_Destroy(KytChatWindow* window)
{
    // Uses the hooks set now, which need not be those that created the window.
    const KytChatWindowHooks hooks = Hooks();
    if (window && hooks.destroy)
        hooks.destroy(window);
}
