// The message window: button sets and their ids, the default button, the
// icons, Escape and Enter, the fixed layout, and the system message box
// before the theme exists.
#include "ui/message_window.h"

#include "control_fixture.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/utilities.h"
#include "utils/i18n.h"
#include "platform/x11/nt.h"
#include "utils/os.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

// What the test does once the window runs its loop.
using Action = std::function<void(const KytMessageWindowView&)>;

// Hook fills this in while the window is up, and the test reads it once Show has returned. The
// lists are appended to and not cleared, so every Show call needs a fresh one.
struct Seen {
    std::vector<int> ids;
    int defaultId = 0;
    UINT iconKind = 0xFFFF;
    HBITMAP icon = nullptr;
    std::string title;
    int contentHeight = 0;
    int labelWidth = 0;
    int labelHeight = 0;
    std::vector<bool> shield;
    std::vector<std::string> texts;
    Action action;
};

// user must point to the live Seen that Show registered. The window is read first and the action
// is queued last, because the action answers the window and its buttons may then be gone.
void Hook(void* user, const KytMessageWindowView* view)
{
    auto* seen = static_cast<Seen*>(user);
    for (int i = 0; i < view->buttonCount; ++i) {
        seen->ids.push_back(view->buttons[i]->GetControlId());
        seen->shield.push_back(view->shield[i]);
        seen->texts.push_back(view->buttons[i]->GetText());
    }
    seen->defaultId = view->defaultButton ? view->defaultButton->GetControlId() : 0;
    seen->iconKind = view->iconKind;
    seen->icon = view->icon1x;
    char title[256] = {};
    GetWindowTextX(view->window->GetHandle(), title, sizeof title);
    seen->title = title;
    // This rests on the window's own tree: the root's first child is the content, and the
    // content's second child is the text label.
    KytUiElement* content = view->window->GetRootElement()->GetChild(0);
    seen->contentHeight = content->GetActualHeight();
    seen->labelWidth = content->GetChild(1)->GetContentSize().GetWidth();
    seen->labelHeight = content->GetChild(1)->GetContentSize().GetHeight();
    // The queued call runs after Hook has returned, so it takes copies of the view and the action.
    // The copied view still points to the same window and buttons, so it is good only while the
    // window is up.
    const KytMessageWindowView copy = *view;
    Action action = seen->action;
    PostToUiThread([copy, action] { action(copy); });
}

// The theme set and the English texts for a test.
struct Theme {
    // Members are initialised in the order they are declared, so the texts are made before the
    // resources are fetched; the destructor gives them back in reverse.
    KytI18n* i18n = KytI18n_New(true);
    KytResource* resources = KytResource_Get();
    Theme() { KytMessageWindow_SetTestHook(&Hook, nullptr); }
    ~Theme()
    {
        // The hook goes first, so that a box shown later cannot call Hook with the address of a
        // Seen that has left its scope.
        KytMessageWindow_SetTestHook(nullptr, nullptr);
        KytResource_Release();
        KytI18n_Free(i18n);
    }
};

// Registers seen as the hook's data before the window is built, then returns the window's answer.
// The action in seen has to answer the window, or this call does not come back.
int Show(Seen* seen, const char* text, const char* caption, UINT type, UINT flags = 0)
{
    KytMessageWindow_SetTestHook(&Hook, seen);
    return KytMessageWindow_ShowEx(nullptr, text, caption, type, flags);
}

Action ClickButton(int index)
{
    return [index](const KytMessageWindowView& v) { kyt_test::ClickAt(v.buttons[index]->GetHandle(), QPoint(10, 10)); };
}

Action Key(UINT vk)
{
    return [vk](const KytMessageWindowView& v) { test::SendKey(v.window->GetHandle(), vk); };
}

} // namespace

TEST(UiMessageWindow, ButtonSetsDefaultsAndAnswers)
{
    Theme theme;
    ASSERT_NE(theme.resources, nullptr);
    const int windowsBefore = kyt::win::test::WindowCount();
    struct Case {
        const char* name;
        UINT type;
        std::vector<int> ids;
        int defaultId;
        Action action;
        int answer;
    };
    // A default that the set does not have falls back to the first button: a third default of Yes
    // and No gives IDYES, while a fourth default works once MB_HELP adds a fourth button. Set 0x7
    // is treated as OK alone. Escape answers IDCANCEL even without a Cancel button, but WM_CLOSE
    // answers -1 even with one.
    const std::vector<Case> cases = {
        {"ok", MB_OK, {IDOK}, IDOK, ClickButton(0), IDOK},
        {"unknown set", 0x7, {IDOK}, IDOK, Key(VK_RETURN), IDOK},
        {"ok cancel, second default",
         MB_OKCANCEL | MB_DEFBUTTON2,
         {IDOK, IDCANCEL},
         IDCANCEL,
         Key(VK_RETURN),
         IDCANCEL},
        {"abort retry ignore, third default",
         MB_ABORTRETRYIGNORE | MB_DEFBUTTON3,
         {IDABORT, IDRETRY, IDIGNORE},
         IDIGNORE,
         Key(VK_RETURN),
         IDIGNORE},
        {"yes no cancel, escape through Cancel",
         MB_YESNOCANCEL,
         {IDYES, IDNO, IDCANCEL},
         IDYES,
         Key(VK_ESCAPE),
         IDCANCEL},
        {"yes no with a third default", MB_YESNO | MB_DEFBUTTON3, {IDYES, IDNO}, IDYES, Key(VK_RETURN), IDYES},
        {"yes no, escape without Cancel", MB_YESNO, {IDYES, IDNO}, IDYES, Key(VK_ESCAPE), IDCANCEL},
        {"retry cancel", MB_RETRYCANCEL, {IDRETRY, IDCANCEL}, IDRETRY, ClickButton(0), IDRETRY},
        {"cancel try continue with help, fourth default",
         MB_CANCELTRYCONTINUE | MB_HELP | MB_DEFBUTTON4,
         {IDCANCEL, IDTRYAGAIN, IDCONTINUE, IDHELP},
         IDHELP,
         ClickButton(1),
         IDTRYAGAIN},
        {"fourth default of three",
         MB_YESNOCANCEL | MB_DEFBUTTON4,
         {IDYES, IDNO, IDCANCEL},
         IDYES,
         ClickButton(1),
         IDNO},
        {"closed",
         MB_OKCANCEL,
         {IDOK, IDCANCEL},
         IDOK,
         [](const KytMessageWindowView& v) { PostMessageW(v.window->GetHandle(), WM_CLOSE, 0, 0); },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        seen.action = c.action;
        EXPECT_EQ(Show(&seen, "Question?", "Caption", c.type), c.answer);
        EXPECT_EQ(seen.ids, c.ids);
        EXPECT_EQ(seen.defaultId, c.defaultId);
    }
    kyt::win::test::Flush();
    EXPECT_EQ(kyt::win::test::WindowCount(), windowsBefore); // each box is gone after its answer
}

TEST(UiMessageWindow, IconsCaptionTextsAndFixedLayout)
{
    Theme theme;
    struct Case {
        UINT type;
        HBITMAP icon;
    };
    const Case cases[] = {
        {MB_ICONERROR, KytResource_GetMbError(theme.resources)},
        {MB_ICONQUESTION, KytResource_GetMbQuestion(theme.resources)},
        {MB_ICONWARNING, KytResource_GetMbWarning(theme.resources)},
        {MB_ICONINFORMATION, KytResource_GetMbInfo(theme.resources)},
        {0, KytResource_GetMbInfo(theme.resources)},
        {0x70, KytResource_GetMbInfo(theme.resources)},
    };
    for (const Case& c : cases) {
        Seen seen;
        seen.action = ClickButton(0);
        EXPECT_EQ(Show(&seen, "Text", "Caption", c.type), IDOK);
        // The view reports the raw icon bits even where they name no icon: 0x70 stays 0x70 here,
        // while the bitmap falls back to the information icon.
        EXPECT_EQ(seen.iconKind, c.type & 0xF0);
        EXPECT_EQ(seen.icon, c.icon) << c.type;
        // Without this, two null bitmaps would count as a match above.
        EXPECT_NE(seen.icon, nullptr);
    }

    Seen named;
    named.action = Key(VK_ESCAPE);
    EXPECT_EQ(Show(&named, "Text", nullptr, MB_YESNO), IDCANCEL);
    const char* product = KytT("drex.productName");
    // A std::string cannot be made from a null pointer, so a missing product name is compared as
    // empty.
    EXPECT_EQ(named.title, product ? product : "");
    EXPECT_EQ(named.texts, (std::vector<std::string>{KytT("btnYes"), KytT("btnNo")}));
    // The line above holds in whatever language is loaded; this one pins it to English.
    EXPECT_EQ(named.texts[0], "Yes");

    // Ten words of six characters and twenty of seven, spaces included, give 200 characters. The
    // label has to wrap them within 500 and still use more than 300 of that width.
    std::string longText;
    for (int i = 0; i < 30; ++i)
        longText += "word" + std::to_string(i) + " ";
    Seen wrapped;
    wrapped.action = ClickButton(0);
    EXPECT_EQ(Show(&wrapped, longText.c_str(), "Long", MB_OK), IDOK);
    EXPECT_EQ(wrapped.title, "Long");
    EXPECT_LE(wrapped.labelWidth, 500);
    EXPECT_GT(wrapped.labelWidth, 300);
    EXPECT_EQ(wrapped.contentHeight, 88);
}

TEST(UiMessageWindow, ShieldOnOkAndYesOnlyWhenNotElevated)
{
    Theme theme;
    Seen seen;
    seen.action = ClickButton(1);
    EXPECT_EQ(Show(&seen, "Elevate?", "Shield", MB_YESNO, KYT_MESSAGE_WINDOW_SHIELD), IDNO);
    // The expected shield depends on the rights the test runs with: {true, false} without
    // elevation and {false, false} with it.
    const bool shown = !KytNt_IsElevated();
    EXPECT_EQ(seen.shield, (std::vector<bool>{shown, false}));
    Seen plain;
    plain.action = ClickButton(0);
    EXPECT_EQ(Show(&plain, "No shield", "Shield", MB_OKCANCEL), IDOK);
    EXPECT_EQ(plain.shield, (std::vector<bool>{false, false}));
}

TEST(UiMessageWindow, WithoutThemeTheSystemBoxAnswersOnStandardError)
{
    testing::internal::CaptureStderr();
    // No Theme is built here and no action is registered, so the default button gives the answer:
    // MB_DEFBUTTON2 on Yes and No makes it IDNO.
    const int answer = KytMessageWindow_Show(nullptr, "The theme is missing", "Early", MB_YESNO | MB_DEFBUTTON2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, IDNO);
    EXPECT_NE(err.find("Early: The theme is missing"), std::string::npos);
    EXPECT_EQ(KytMessageWindow_Show(nullptr, "x", nullptr, MB_OK), IDOK);
}
