/*
 * Shows a modal message box in the application's theme and returns the id of the chosen button,
 * falling back to the system's MessageBoxA when no theme is available. The public call fills one
 * MessageWindow record, and Run builds the window from it, runs the dialog and reads the answer
 * back. The button and command handlers get that record as user pointer, store the id in it and
 * end the dialog. The record and the theme reference therefore have to outlive the window. A
 * process-wide hook can look at the finished box just before it starts waiting for input.
 */
#include "ui/message_window.h"

#include "ui/bitmap.h"
#include "ui/button.h"
#include "ui/image.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/resources.h"
#include "ui/theme.h"
#include "ui/window.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "platform/x11/nt.h"
#include "utils/os.h"

#include <memory>
#include <new>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytMessageWindow";

struct ButtonKind {
    int id;
    const char* key;
};

constexpr ButtonKind kButtons[] = {
    {IDOK, "btnOK"},
    {IDCANCEL, "btnCancel"},
    {IDABORT, "btnAbort"},
    {IDRETRY, "btnRetry"},
    {IDIGNORE, "btnIgnore"},
    {IDYES, "btnYes"},
    {IDNO, "btnNo"},
    {IDHELP, "btnHelp"},
    {IDTRYAGAIN, "btnTryAgain"},
    {IDCONTINUE, "btnContinue"},
};

// Looks up the translation key for a button id; an id outside the table gets the OK text rather
// than none.
const char* KeyOf(int id)
{
    for (const ButtonKind& b : kButtons)
        if (b.id == id)
            return b.key;
    return "btnOK";
}

// Shared by all message windows and read without a lock, so set it on the thread that shows them.
KytMessageWindowHook g_hook = nullptr;
void* g_hookUser = nullptr;

// The window record, owned by the call.
struct MessageWindow {
    HWND hwnd = nullptr;
    UINT iconKind = 0;
    // Stays -1 when the dialog ends without a handler having stored an id.
    int32_t result = -1;
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    int shield = 0;
    KytUiHLayout* buttonRow = nullptr;
    KytUiWindow* window = nullptr;
    KytUiButton* defaultButton = nullptr;
    KytUiBitmap* icon = nullptr; // owned by the image element once set
};

// The answer travels through the record, not through EndDialog: the 0 passed there only closes the
// dialog, and Run returns the stored id.
int OnButton(KytUiElement* button, void* user, intptr_t)
{
    auto* m = static_cast<MessageWindow*>(user);
    m->result = button->GetControlId();
    m->window->EndDialog(0);
    return 1;
}

int OnCommand(KytUiElement*, void* user, intptr_t arg)
{
    auto* m = static_cast<MessageWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    // A command without a control window (Escape turned into IDCANCEL on a
    // box without a Cancel button): its id is the answer. A button's own
    // command is left to the button's handler.
    const auto control = reinterpret_cast<HWND>(msg->lParam);
    if (msg->lParam != 0 && kyt::win::IsWindow(control))
        return 0;
    // The low word of wParam is the command id; the high word can carry a notification code and
    // must not reach the result.
    m->result = LOWORD(msg->wParam);
    m->window->EndDialog(0);
    return 1;
}

// The kind is already reduced to the icon bits of the type. Both MB_ICONINFORMATION and a type
// without any icon bits end in the default case, so such a box shows the Info icon.
void IconOf(const KytUiThemeRef& theme, UINT kind, HBITMAP* x1, HBITMAP* x2)
{
    KytUiThemeIcon icon = KytUiThemeIcon::Info;
    switch (kind) {
    case MB_ICONERROR:
        icon = KytUiThemeIcon::Error;
        break;
    case MB_ICONQUESTION:
        icon = KytUiThemeIcon::Question;
        break;
    case MB_ICONWARNING:
        icon = KytUiThemeIcon::Warning;
        break;
    default:
        break;
    }
    *x1 = theme.Icon(icon, false);
    *x2 = theme.Icon(icon, true);
}

// The theme set exists when the provider it answers for is up.
bool ThemeExists()
{
    KytUiResources* provider = KytUiResources_Current();
    return provider && KytUiResources_GetWindowBrush(provider) != nullptr;
}

int Run(MessageWindow& m, UINT type, UINT flags)
{
    // Declared before the window so that it is released after it: the brushes and icon bitmaps
    // used below come from this reference.
    const KytUiThemeRef theme; // held while the window runs
    if (!theme)
        return MessageBoxA(m.owner, m.text.c_str(), m.caption.c_str(), type);

    m.window = new (std::nothrow) KytUiWindow();
    if (!m.window)
        return -1;
    // Owns the window on every way out, including a failed Create. The plain pointer in the record
    // is only for the handlers.
    std::unique_ptr<KytUiWindow> window(m.window);
    window->SetWindowClassName("KytMessageWindow");
    window->SetTitle(m.caption.c_str());
    window->SetOwnerWindow(m.owner);
    window->SetModal(1);
    window->SetStyle(WS_CAPTION | WS_SYSMENU);
    window->SetExStyle(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT);
    window->SetClientSize(1, 1); // grows to the content at the first layout
    window->RegisterCallback("OnCommand", &OnCommand, &m);
    if (window->Create() != 1) {
        KYT_LOG_W(TAG, "KytMessageWindow_ShowEx: the window cannot be created");
        return -1;
    }
    m.hwnd = window->GetHandle();

    auto* root = new KytUiVLayout(window.get());
    auto* content = new KytUiHLayout(root);
    content->SetHeight(88);
    content->SetBackground(theme.Brush(KytUiThemeBrush::Panel));
    content->SetInnerVertAlign(KytUiAlignment_Center);
    auto* image = new KytUiImage(content);
    HBITMAP icon1x = nullptr, icon2x = nullptr;
    IconOf(theme, m.iconKind, &icon1x, &icon2x);
    m.icon = new KytUiBitmap();
    m.icon->LoadScaled(icon1x, icon2x, KytUiSize(32, 32));
    // Takes the scale of the image element, so the bitmap matches the element that shows it.
    m.icon->SetScale(image->GetScale());
    image->SetBitmap(m.icon);
    image->SetSize(32, 32);
    image->SetMarginAll(12);
    image->SetVertAlign(KytUiAlignment_Center);
    auto* label = new KytUiLabel(content, 1);
    label->SetText(m.text.c_str());
    label->SetMaxWidth(500);
    label->SetMargin(0, 8, 12, 8);
    label->SetInnerHorzAlign(KytUiAlignment_Left);
    label->SetInnerVertAlign(KytUiAlignment_Center);
    label->SetVertAlign(KytUiAlignment_Center);
    label->SetBackground(theme.Brush(KytUiThemeBrush::Panel));

    m.buttonRow = new KytUiHLayout(root);
    m.buttonRow->SetHeight(44);
    m.buttonRow->SetPaddingHorizontal(4);
    m.buttonRow->SetBackground(theme.Brush(KytUiThemeBrush::ButtonBar));
    m.buttonRow->SetInnerHorzAlign(KytUiAlignment_Right);
    m.buttonRow->SetInnerVertAlign(KytUiAlignment_Center);
    // Four places suffice for the largest standard set: three buttons, such as Abort, Retry and
    // Ignore, plus Help.
    int ids[4];
    const int count = GetMessageBoxButtons(type, ids);
    // Borrows the text, the window and the buttons, so a hook must not keep these pointers after
    // the box has closed.
    KytMessageWindowView view;
    view.window = window.get();
    view.text = m.text.c_str();
    view.buttonCount = count;
    view.iconKind = m.iconKind;
    view.icon1x = icon1x;
    const bool elevated = KytNt_IsElevated();
    for (int i = 0; i < count; ++i) {
        auto* b = new KytUiButton(m.buttonRow, ids[i]);
        const char* text = KytT(KeyOf(ids[i]));
        b->SetText(text ? text : "");
        b->SetSize(84, 24);
        b->SetMarginAll(4);
        b->RegisterCallback("OnClick", &OnButton, &m);
        // Only the confirming button can carry the shield, and only while the process is not
        // elevated. With the shield flag, a Yes/No box marks Yes and leaves No plain; in an
        // elevated process neither is marked.
        if ((ids[i] == IDOK || ids[i] == IDYES) && !elevated) {
            b->SetShield(flags & KYT_MESSAGE_WINDOW_SHIELD);
            view.shield[i] = (flags & KYT_MESSAGE_WINDOW_SHIELD) != 0;
        }
        view.buttons[i] = b;
    }
    // Used directly as an index into the view's buttons, so it has to lie between 0 and count - 1.
    const int chosen = GetMessageBoxDefaultIndex(type, count);
    m.defaultButton = view.buttons[chosen];
    view.defaultButton = m.defaultButton;
    // Only the chosen one looks like the default button.
    for (int i = 0; i < count; ++i)
        if (i != chosen && view.buttons[i]->GetHandle())
            SendMessageW(view.buttons[i]->GetHandle(), BM_SETSTYLE, BS_PUSHBUTTON, 1);

    // The layout has to run first: the window was created with a 1 by 1 client area, and centering
    // it before it has grown would place it by the wrong size.
    window->Refresh();
    window->CenterOnOwner();
    window->SetDefaultButton(m.defaultButton);
    if (g_hook)
        g_hook(g_hookUser, &view);
    // Blocks until a handler ends the dialog. Only -1 counts as a failure here; any other value
    // leads to the id in the record.
    const int rc = window->RunDialog();
    // Destroyed while the record and the theme are still alive, since the callbacks point to the
    // former and the elements use the latter.
    window.reset();
    if (rc == -1)
        return -1;
    return m.result;
}

} // namespace

int KytMessageWindow_Show(HWND owner, const char* text, const char* caption, UINT type)
{
    return KytMessageWindow_ShowEx(owner, text, caption, type, 0);
}

int KytMessageWindow_ShowEx(HWND owner, const char* text, const char* caption, UINT type, UINT flags)
{
    // Without the theme the caller's own strings go to the system box, so the product name does
    // not replace a missing caption here.
    if (!ThemeExists()) {
        KYT_LOG_I(TAG, "%s: %s", caption ? caption : "", text ? text : "");
        return MessageBoxA(owner, text, caption, type);
    }
    auto m = std::unique_ptr<MessageWindow>(new (std::nothrow) MessageWindow());
    if (!m)
        return -1;
    m->owner = owner;
    // Keeps just the icon bits: MB_YESNO with MB_ICONQUESTION is 0x24 and gives 0x20, the question
    // icon.
    m->iconKind = type & 0xF0;
    m->text = text ? text : "";
    if (caption && *caption) {
        m->caption = caption;
    } else {
        const char* product = KytT("drex.productName");
        m->caption = product ? product : "";
    }
    m->shield = static_cast<int>(flags & KYT_MESSAGE_WINDOW_SHIELD);
    // What the user is told goes to the log too (message texts carry no secrets).
    KYT_LOG_I(TAG, "%s: %s", m->caption.c_str(), m->text.c_str());
    // Run returns only after the dialog has closed, so the record can be freed right afterwards.
    return Run(*m, type, flags);
}

// Replaces the previous hook; null switches it off. The user pointer must stay valid for as long
// as the hook is set.
void KytMessageWindow_SetTestHook(KytMessageWindowHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}
