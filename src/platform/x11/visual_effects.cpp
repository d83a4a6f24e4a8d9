/*
 * Keeps four on/off effects and a wallpaper path in one process-wide store behind a mutex, and
 * takes them off and back for the time of a capture. Apply returns a heap-allocated record of what
 * it switched, and that record is the only link to Restore, which reads it, undoes the marked
 * changes and frees it. A record therefore serves one Restore call. Only values in the store
 * change; nothing is drawn here.
 */
#include "platform/x11/visual_effects.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "utils/log.h"
#include "utils/os.h"

#define TAG "KytSystem"

namespace {

struct EffectsStore {
    std::mutex lock;
    bool effects[4] = {true, true, true, true};
    std::string wallpaper;
};

EffectsStore& Store()
{
    static EffectsStore store;
    return store;
}

// Switches one boolean effect off when it is on; true when it did.
bool SwitchOff(KytVisualEffect effect)
{
    bool on = false;
    // An effect that is already off gives false, so Apply leaves it unmarked and Restore does not
    // turn it on.
    if (!KytVisualEffects_Get(effect, &on) || !on)
        return false;
    return KytVisualEffects_Set(effect, false);
}

} // namespace

bool KytVisualEffects_Get(KytVisualEffect effect, bool* value)
{
    if (!value || effect < 0 || effect > KYT_EFFECT_WALLPAPER_ENABLED)
        return false;
    std::lock_guard<std::mutex> guard(Store().lock);
    *value = Store().effects[effect];
    return true;
}

bool KytVisualEffects_Set(KytVisualEffect effect, bool value)
{
    if (effect < 0 || effect > KYT_EFFECT_WALLPAPER_ENABLED)
        return false;
    std::lock_guard<std::mutex> guard(Store().lock);
    Store().effects[effect] = value;
    return true;
}

bool KytVisualEffects_GetWallpaper(char* path, size_t size)
{
    if (!path || size == 0)
        return false;
    std::lock_guard<std::mutex> guard(Store().lock);
    const std::string& wallpaper = Store().wallpaper;
    // One byte is kept for the NUL: with size 5 the path "/a/b.png" is cut to "/a/b".
    const size_t n = wallpaper.size() < size - 1 ? wallpaper.size() : size - 1;
    memcpy(path, wallpaper.data(), n);
    path[n] = '\0';
    return true;
}

bool KytVisualEffects_SetWallpaper(const char* path)
{
    // The limit equals the size of the record's wallpaper field, so a stored path fits there with
    // its NUL and Apply saves it whole.
    if (!path || strlen(path) >= KYT_WALLPAPER_PATH_MAX)
        return false;
    std::lock_guard<std::mutex> guard(Store().lock);
    Store().wallpaper = path;
    return true;
}

KytVisualEffectsState* KytSystemEx_ApplyVisualEffects(uint32_t performanceFlags)
{
    // Zeroed memory means nothing switched yet. It comes from calloc, so Restore releases it with
    // free.
    auto* state = static_cast<KytVisualEffectsState*>(calloc(1, sizeof(KytVisualEffectsState)));
    if (!state)
        return nullptr;
    if (performanceFlags & KYT_PERF_DISABLE_WALLPAPER) {
        KytOsVersion_Query();
        const KytOsVersion version = KytOsVersion_Get();
        if (KytOsVersion_IsAtLeast62(&version)) {
            // The path is saved before it is cleared; in the other order Restore would have
            // nothing to put back.
            if (KytVisualEffects_GetWallpaper(state->wallpaper, sizeof(state->wallpaper)) &&
                KytVisualEffects_SetWallpaper(""))
                state->wallpaperRemoved = 1;
        } else if (KytVisualEffects_Set(KYT_EFFECT_WALLPAPER_ENABLED, false)) {
            state->wallpaperRemoved = 1;
        }
    }
    if ((performanceFlags & KYT_PERF_DISABLE_FULLWINDOWDRAG) && SwitchOff(KYT_EFFECT_FULL_WINDOW_DRAG))
        state->fullWindowDragOff = 1;
    if ((performanceFlags & KYT_PERF_DISABLE_MENUANIMATIONS) && SwitchOff(KYT_EFFECT_MENU_ANIMATION))
        state->menuAnimationOff = 1;
    if ((performanceFlags & KYT_PERF_DISABLE_CURSORSHADOW) && SwitchOff(KYT_EFFECT_CURSOR_SHADOW))
        state->cursorShadowOff = 1;
    return state;
}

void KytSystemEx_RestoreVisualEffects(KytVisualEffectsState* state)
{
    if (!state)
        return;
    if (state->wallpaperRemoved) {
        KytOsVersion_Query();
        const KytOsVersion version = KytOsVersion_Get();
        // The same version test as in Apply picks the matching way back: the path from 6.2 on, the
        // switch before.
        if (KytOsVersion_IsAtLeast62(&version))
            KytVisualEffects_SetWallpaper(state->wallpaper);
        else
            KytVisualEffects_Set(KYT_EFFECT_WALLPAPER_ENABLED, true);
    }
    if (state->fullWindowDragOff)
        KytVisualEffects_Set(KYT_EFFECT_FULL_WINDOW_DRAG, true);
    if (state->menuAnimationOff)
        KytVisualEffects_Set(KYT_EFFECT_MENU_ANIMATION, true);
    if (state->cursorShadowOff)
        KytVisualEffects_Set(KYT_EFFECT_CURSOR_SHADOW, true);
    free(state);
}
