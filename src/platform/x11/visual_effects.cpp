#include "platform/x11/visual_effects.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "utils/log.h"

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

std::mutex versionLock;
KytOsVersion versionRecord{};

// Reads up to three dot-separated numbers at the start of the text; false when the first is missing.
bool ParseVersion(const char* text, KytOsVersion* version)
{
    if (!text)
        return false;
    uint32_t parts[3] = {0, 0, 0};
    const char* p = text;
    for (int i = 0; i < 3; i++) {
        if (*p < '0' || *p > '9') {
            if (i == 0)
                return false;
            break;
        }
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            if (value > UINT32_MAX)
                return false;
            p++;
        }
        parts[i] = static_cast<uint32_t>(value);
        if (*p != '.')
            break;
        p++;
    }
    version->major = parts[0];
    version->minor = parts[1];
    version->build = parts[2];
    return true;
}

// Switches one boolean effect off when it is on; true when it did.
bool SwitchOff(KytVisualEffect effect)
{
    bool on = false;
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
    const size_t n = wallpaper.size() < size - 1 ? wallpaper.size() : size - 1;
    memcpy(path, wallpaper.data(), n);
    path[n] = '\0';
    return true;
}

bool KytVisualEffects_SetWallpaper(const char* path)
{
    if (!path || strlen(path) >= KYT_WALLPAPER_PATH_MAX)
        return false;
    std::lock_guard<std::mutex> guard(Store().lock);
    Store().wallpaper = path;
    return true;
}

KytVisualEffectsState* KytSystemEx_ApplyVisualEffects(uint32_t performanceFlags)
{
    auto* state = static_cast<KytVisualEffectsState*>(calloc(1, sizeof(KytVisualEffectsState)));
    if (!state)
        return nullptr;
    if (performanceFlags & KYT_PERF_DISABLE_WALLPAPER) {
        KytOsVersion_Query();
        const KytOsVersion version = KytOsVersion_Get();
        if (KytOsVersion_IsAtLeast62(&version)) {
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

void KytOsVersion_Query()
{
    KytOsVersion version{};
    const char* override = getenv("DREX_OS_VERSION");
    if (override && *override) {
        if (!ParseVersion(override, &version))
            version = KytOsVersion{};
    } else {
        utsname names{};
        if (uname(&names) != 0 || !ParseVersion(names.release, &version))
            version = KytOsVersion{};
    }
    std::lock_guard<std::mutex> guard(versionLock);
    versionRecord = version;
}

KytOsVersion KytOsVersion_Get()
{
    std::lock_guard<std::mutex> guard(versionLock);
    return versionRecord;
}

bool KytOsVersion_IsAtLeast62(const KytOsVersion* version)
{
    return version && (version->major > 6 || (version->major == 6 && version->minor >= 2));
}
