// Visual effects switched off and restored exactly.
#include <gtest/gtest.h>

#include "platform/x11/visual_effects.h"

#include <cstdlib>
#include <string>

namespace {

// Turns visual effects off as a set of performance flags asks and checks that restoring gives back
// the earlier state. Apply switches off only what was on and notes it in the state it returns;
// Restore goes by those notes alone. The settings outlive a single test, so SetUp puts them all
// back to known values first. DREX_OS_VERSION decides how the wallpaper is removed. Each state
// goes to Restore once and is not used afterwards.
struct Effects : ::testing::Test {
    void SetUp() override
    {
        unsetenv("DREX_OS_VERSION");
        KytVisualEffects_Set(KYT_EFFECT_FULL_WINDOW_DRAG, true);
        KytVisualEffects_Set(KYT_EFFECT_MENU_ANIMATION, true);
        KytVisualEffects_Set(KYT_EFFECT_CURSOR_SHADOW, true);
        KytVisualEffects_Set(KYT_EFFECT_WALLPAPER_ENABLED, true);
        KytVisualEffects_SetWallpaper("/usr/share/backgrounds/hills.png");
    }
    void TearDown() override { unsetenv("DREX_OS_VERSION"); }

    static bool On(KytVisualEffect effect)
    {
        bool on = false;
        EXPECT_TRUE(KytVisualEffects_Get(effect, &on));
        return on;
    }
    static std::string Wallpaper()
    {
        char path[KYT_WALLPAPER_PATH_MAX];
        EXPECT_TRUE(KytVisualEffects_GetWallpaper(path, sizeof(path)));
        return path;
    }
};

TEST_F(Effects, OnlyWhatWasOnIsSwitchedOffAndBackOn)
{
    KytVisualEffects_Set(KYT_EFFECT_MENU_ANIMATION, false); // the user has it off
    KytVisualEffectsState* state =
        KytSystemEx_ApplyVisualEffects(KYT_PERF_DISABLE_FULLWINDOWDRAG | KYT_PERF_DISABLE_MENUANIMATIONS);
    ASSERT_NE(state, nullptr);
    // Only the effect that was really changed is noted; the menu animation was asked for too but
    // was off already, so its mark stays 0.
    EXPECT_EQ(state->fullWindowDragOff, 1);
    EXPECT_EQ(state->menuAnimationOff, 0);
    EXPECT_FALSE(On(KYT_EFFECT_FULL_WINDOW_DRAG));
    EXPECT_TRUE(On(KYT_EFFECT_CURSOR_SHADOW));
    KytSystemEx_RestoreVisualEffects(state);
    EXPECT_TRUE(On(KYT_EFFECT_FULL_WINDOW_DRAG));
    EXPECT_FALSE(On(KYT_EFFECT_MENU_ANIMATION)) << "Restore never turns on what the user had off";
}

TEST_F(Effects, WallpaperPathIsSavedAndPutBack)
{
    setenv("DREX_OS_VERSION", "10.0.19045", 1);
    KytVisualEffectsState* state = KytSystemEx_ApplyVisualEffects(KYT_PERF_DISABLE_WALLPAPER);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->wallpaperRemoved, 1);
    EXPECT_STREQ(state->wallpaper, "/usr/share/backgrounds/hills.png");
    // With version 10.0 the wallpaper is removed by emptying its path, so the saved copy in the
    // state is the only source for putting it back.
    EXPECT_EQ(Wallpaper(), "");
    KytSystemEx_RestoreVisualEffects(state);
    EXPECT_EQ(Wallpaper(), "/usr/share/backgrounds/hills.png");
}

TEST_F(Effects, BeforeSixTwoTheWallpaperIsSwitchedInstead)
{
    // 6.1 is below 6.2, so the wallpaper's switch goes off and its path stays as it was.
    setenv("DREX_OS_VERSION", "6.1.7601", 1);
    KytVisualEffectsState* state = KytSystemEx_ApplyVisualEffects(KYT_PERF_DISABLE_WALLPAPER);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->wallpaperRemoved, 1);
    EXPECT_FALSE(On(KYT_EFFECT_WALLPAPER_ENABLED));
    EXPECT_EQ(Wallpaper(), "/usr/share/backgrounds/hills.png");
    KytSystemEx_RestoreVisualEffects(state);
    EXPECT_TRUE(On(KYT_EFFECT_WALLPAPER_ENABLED));
}

TEST_F(Effects, OtherFlagsAndANullStateChangeNothing)
{
    // None of these bits belongs to a handled effect, yet a state comes back, with no marks in it.
    KytVisualEffectsState* state = KytSystemEx_ApplyVisualEffects(0x08 | 0x10 | 0x40);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->fullWindowDragOff | state->menuAnimationOff | state->cursorShadowOff | state->wallpaperRemoved, 0);
    EXPECT_TRUE(On(KYT_EFFECT_FULL_WINDOW_DRAG));
    EXPECT_TRUE(On(KYT_EFFECT_MENU_ANIMATION));
    EXPECT_TRUE(On(KYT_EFFECT_CURSOR_SHADOW));
    EXPECT_EQ(Wallpaper(), "/usr/share/backgrounds/hills.png");
    KytSystemEx_RestoreVisualEffects(state);
    KytSystemEx_RestoreVisualEffects(nullptr);
    // A path of KYT_WALLPAPER_PATH_MAX characters leaves no room for the closing zero, so it is
    // refused, not cut.
    EXPECT_FALSE(KytVisualEffects_SetWallpaper(std::string(KYT_WALLPAPER_PATH_MAX, 'x').c_str()));
}

TEST_F(Effects, CursorShadowIsRecordedToo)
{
    KytVisualEffectsState* state = KytSystemEx_ApplyVisualEffects(KYT_PERF_DISABLE_CURSORSHADOW);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->cursorShadowOff, 1);
    EXPECT_FALSE(On(KYT_EFFECT_CURSOR_SHADOW));
    KytSystemEx_RestoreVisualEffects(state);
    EXPECT_TRUE(On(KYT_EFFECT_CURSOR_SHADOW));
}

} // namespace
