// The theme table the toolkit's own windows take their icons and brushes from: a reference holds the set for as
// long as it lives, and without a table or a set there is nothing to draw with.
#include "ui/theme.h"

#include <gtest/gtest.h>

using namespace kyt::win;

namespace {

struct FakeSet {
    int acquired = 0;
    int released = 0;
    bool available = true;
};
FakeSet g_set;

void* Acquire()
{
    if (!g_set.available)
        return nullptr;
    ++g_set.acquired;
    return &g_set;
}

void Release(void* set)
{
    EXPECT_EQ(set, &g_set);
    ++g_set.released;
}

HBITMAP Icon(void*, KytUiThemeIcon icon, bool doubleSize)
{
    return reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(0x100 + static_cast<int>(icon) * 2 + doubleSize));
}

HBRUSH Brush(void*, KytUiThemeBrush brush)
{
    return reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(0x200 + static_cast<int>(brush)));
}

struct UiTheme : ::testing::Test {
    void SetUp() override { g_set = FakeSet{}; }
    void TearDown() override { KytUiTheme_Set(nullptr); }
};

TEST_F(UiTheme, AReferenceHoldsTheSetWhileItLives)
{
    const KytUiTheme table{Acquire, Release, Icon, Brush};
    KytUiTheme_Set(&table);
    {
        const KytUiThemeRef theme;
        ASSERT_TRUE(theme);
        EXPECT_EQ(g_set.acquired, 1);
        EXPECT_EQ(g_set.released, 0);
        EXPECT_EQ(theme.Icon(KytUiThemeIcon::Warning, true), Icon(nullptr, KytUiThemeIcon::Warning, true));
        EXPECT_EQ(theme.Brush(KytUiThemeBrush::ButtonBar), Brush(nullptr, KytUiThemeBrush::ButtonBar));
        // Emptying the table does not take the reference away.
        KytUiTheme_Set(nullptr);
        EXPECT_EQ(theme.Icon(KytUiThemeIcon::Error, false), Icon(nullptr, KytUiThemeIcon::Error, false));
    }
    EXPECT_EQ(g_set.released, 1);
}

TEST_F(UiTheme, NothingWithoutATableOrASet)
{
    const struct {
        const char* what;
        KytUiTheme table;
        bool available;
    } cases[] = {
        {"no table", KytUiTheme{}, true},
        {"no acquire", KytUiTheme{nullptr, Release, Icon, Brush}, true},
        {"no set", KytUiTheme{Acquire, Release, Icon, Brush}, false},
    };
    for (const auto& c : cases) {
        g_set = FakeSet{};
        g_set.available = c.available;
        KytUiTheme_Set(&c.table);
        {
            const KytUiThemeRef theme;
            EXPECT_FALSE(theme) << c.what;
            EXPECT_EQ(theme.Icon(KytUiThemeIcon::Info, false), nullptr) << c.what;
            EXPECT_EQ(theme.Brush(KytUiThemeBrush::Panel), nullptr) << c.what;
        }
        EXPECT_EQ(g_set.released, 0) << c.what;
    }
}

} // namespace
