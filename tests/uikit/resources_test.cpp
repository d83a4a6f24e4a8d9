/*
 * Exercises a provider of drawing handles that gets its answers from callbacks registered by name.
 * The callbacks here return fixed numbers cast to handle types, and some note their arguments in a
 * Calls record passed as the user pointer. Each getter is then compared with the number its
 * callback gives. The current provider is shared state, so a test that takes it has to release it
 * before it ends, or the check for no current provider fails in a test that runs later.
 */
#include "ui/resources.h"

#include <gtest/gtest.h>

using namespace kyt::win;

namespace {

struct Calls {
    int count = 0;
    // The -1 start values are never passed by these tests, so a callback that did not run can be
    // told from one that got 0.
    int lastId = -1;
    int lastFlag = -1;
};

HBITMAP NamedImage(void* user, int id, int doubleSize)
{
    auto* c = static_cast<Calls*>(user);
    ++c->count;
    c->lastId = id;
    c->lastFlag = doubleSize;
    // Id and size flag both go into the number, so a swapped or lost argument shows: id 2 with
    // flag 1 gives 0x1000 + 4 + 1 = 0x1005.
    return reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(0x1000 + id * 2 + doubleSize));
}

HICON Icon(void* user)
{
    ++static_cast<Calls*>(user)->count;
    return reinterpret_cast<HICON>(0x2000);
}

HPEN SelectedPen(void*)
{
    return reinterpret_cast<HPEN>(0x3000);
}

HBRUSH WindowBrush(void*)
{
    return reinterpret_cast<HBRUSH>(0x4000);
}

HBRUSH SelectedBrush(void*)
{
    return reinterpret_cast<HBRUSH>(0x5000);
}

HBRUSH UnselectedBrush(void* user, int hot)
{
    // Shares lastFlag with NamedImage but leaves count alone, so count covers only images and
    // icons.
    static_cast<Calls*>(user)->lastFlag = hot;
    return reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(hot ? 0x6001 : 0x6000));
}

TEST(UiResources, NullProviderAnswersNull)
{
    EXPECT_EQ(KytUiResources_Current(), nullptr);
    EXPECT_EQ(KytUiResources_GetIcon(nullptr), nullptr);
    EXPECT_EQ(KytUiResources_GetNamedImage(nullptr, 1, 0), nullptr);
    EXPECT_EQ(KytUiResources_GetSelectedPen(nullptr), nullptr);
    EXPECT_EQ(KytUiResources_GetWindowBrush(nullptr), nullptr);
    EXPECT_EQ(KytUiResources_GetSelectedBrush(nullptr), nullptr);
    EXPECT_EQ(KytUiResources_GetUnselectedBrush(nullptr, 1), nullptr);
}

TEST(UiResources, SixNamedCallbacks)
{
    KytUiResources* p = KytUiResources_Get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(KytUiResources_Current(), p);
    EXPECT_EQ(KytCallback_Count(p), 6u);
    // Nothing registered yet: null answers.
    EXPECT_EQ(KytUiResources_GetIcon(p), nullptr);
    EXPECT_EQ(KytUiResources_GetUnselectedBrush(p, 0), nullptr);

    Calls calls;
    ASSERT_TRUE(KytCallback_Register(p, "OnGetNamedHImage", NamedImage, &calls));
    ASSERT_TRUE(KytCallback_Register(p, "OnGetHIcon", Icon, &calls));
    ASSERT_TRUE(KytCallback_Register(p, "OnGetHSelectedPen", SelectedPen, nullptr));
    ASSERT_TRUE(KytCallback_Register(p, "OnGetHWindowBrush", WindowBrush, nullptr));
    ASSERT_TRUE(KytCallback_Register(p, "OnGetHSelectedBrush", SelectedBrush, nullptr));
    ASSERT_TRUE(KytCallback_Register(p, "OnGetHUnselectedBrush", UnselectedBrush, &calls));
    EXPECT_FALSE(KytCallback_Register(p, "OnGetHCursor", Icon, &calls)) << "only the six names exist";

    EXPECT_EQ(KytUiResources_GetNamedImage(p, 2, 1), reinterpret_cast<HBITMAP>(0x1005));
    EXPECT_EQ(calls.lastId, 2);
    EXPECT_EQ(calls.lastFlag, 1);
    EXPECT_EQ(KytUiResources_GetIcon(p), reinterpret_cast<HICON>(0x2000));
    // One named image and one icon so far.
    EXPECT_EQ(calls.count, 2);
    EXPECT_EQ(KytUiResources_GetSelectedPen(p), reinterpret_cast<HPEN>(0x3000));
    EXPECT_EQ(KytUiResources_GetWindowBrush(p), reinterpret_cast<HBRUSH>(0x4000));
    EXPECT_EQ(KytUiResources_GetSelectedBrush(p), reinterpret_cast<HBRUSH>(0x5000));
    EXPECT_EQ(KytUiResources_GetUnselectedBrush(p, 1), reinterpret_cast<HBRUSH>(0x6001));
    EXPECT_EQ(KytUiResources_GetUnselectedBrush(p, 0), reinterpret_cast<HBRUSH>(0x6000));
    EXPECT_EQ(calls.lastFlag, 0);

    // One Get and two Releases: the count stays at 0 and a fresh provider has no functions.
    KytUiResources_Release();
    KytUiResources_Release();
    EXPECT_EQ(KytUiResources_RefCount(), 0);
    EXPECT_EQ(KytUiResources_Current(), nullptr);
    KytUiResources* fresh = KytUiResources_Get();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(KytUiResources_GetIcon(fresh), nullptr);
    EXPECT_EQ(KytUiResources_GetNamedImage(fresh, 1, 0), nullptr);
    // Still 2: the fresh provider did not reach the callbacks of the released one.
    EXPECT_EQ(calls.count, 2);
    KytUiResources_Release();
}

} // namespace
