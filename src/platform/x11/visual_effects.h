// Visual effects switched off while the desktop is captured (the OS version record is in utils/os.h).
//
// The effects live in a small process-wide store of ours (the desktop on X11 has no common switch for them): the
// wallpaper path, whether the wallpaper is shown, full-window drag, menu animation and the cursor shadow. Apply
// switches off what the performance flags name and records exactly what it changed; Restore turns back on only
// what was recorded, so nothing the user had off is ever turned on.
#pragma once

#include <cstddef>
#include <cstdint>

// Performance flags acted on here.
constexpr uint32_t KYT_PERF_DISABLE_WALLPAPER = 0x01;
constexpr uint32_t KYT_PERF_DISABLE_FULLWINDOWDRAG = 0x02;
constexpr uint32_t KYT_PERF_DISABLE_MENUANIMATIONS = 0x04;
constexpr uint32_t KYT_PERF_DISABLE_CURSORSHADOW = 0x20;

constexpr size_t KYT_WALLPAPER_PATH_MAX = 260; // characters, the terminating zero included

// ---- The effects store ----

enum KytVisualEffect : int {
    KYT_EFFECT_FULL_WINDOW_DRAG = 0,
    KYT_EFFECT_MENU_ANIMATION = 1,
    KYT_EFFECT_CURSOR_SHADOW = 2,
    KYT_EFFECT_WALLPAPER_ENABLED = 3, // the wallpaper object's switch (versions before 6.2)
};

// False for an unknown effect.
bool KytVisualEffects_Get(KytVisualEffect effect, bool* value);
bool KytVisualEffects_Set(KytVisualEffect effect, bool value);
// The wallpaper path, cut to size - 1 bytes; false without a buffer.
bool KytVisualEffects_GetWallpaper(char* path, size_t size);
// False for a null path or one of KYT_WALLPAPER_PATH_MAX characters or more.
bool KytVisualEffects_SetWallpaper(const char* path);

// What Apply changed.
struct KytVisualEffectsState {
    uint8_t cursorShadowOff;
    uint8_t menuAnimationOff;
    uint8_t fullWindowDragOff;
    uint8_t wallpaperRemoved;
    char wallpaper[KYT_WALLPAPER_PATH_MAX];
};

// Switches off the effects named by the flags; the state of what changed (null only when memory runs out).
KytVisualEffectsState* KytSystemEx_ApplyVisualEffects(uint32_t performanceFlags);
// Turns the recorded effects back on and frees the state; null does nothing.
void KytSystemEx_RestoreVisualEffects(KytVisualEffectsState* state);

