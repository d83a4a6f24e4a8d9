/*
 * Passes access-control questions and answers from the channels to a set of installed function
 * pointers, which one lock guards.
 */
#include "channel/access.h"

#include <mutex>

#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytChannel";

std::mutex g_lock;
KytChannelAccessHooks g_hooks{};

// Returns a copy so that the hooks run without the lock; a hook may therefore install other hooks
// without a deadlock. A call that took its copy earlier can still use the old hooks after they are
// replaced.
KytChannelAccessHooks Hooks()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_hooks;
}

} // namespace

void KytChannel_SetAccessHooks(const KytChannelAccessHooks* hooks)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Null leaves all three pointers null, which the functions below test for.
    g_hooks = hooks ? *hooks : KytChannelAccessHooks{};
}

bool KytChannelAccess_IsEnabled(KytAccessControl* accessControl, uint16_t item)
{
    const KytChannelAccessHooks hooks = Hooks();
    return accessControl && hooks.isEnabled && hooks.isEnabled(accessControl, item);
}

bool KytChannelAccess_CanEnable(KytAccessControl* accessControl, uint16_t item)
{
    const KytChannelAccessHooks hooks = Hooks();
    return accessControl && hooks.canEnable && hooks.canEnable(accessControl, item);
}

int KytChannelAccess_SendResponse(KytAccessControl* accessControl, uint16_t kind, uint16_t reason)
{
    const KytChannelAccessHooks hooks = Hooks();
    if (!accessControl || !hooks.sendResponse) {
        KYT_LOG_W(TAG, "access response (kind %u, reason %u) dropped: no access control", kind, reason);
        return -1;
    }
    return hooks.sendResponse(accessControl, kind, reason);
}
