/*
 * Builds and runs a modal dialog with a logo, the product name and version, a unique id with a
 * copy button, two text lines and a web link. A caller creates the object, may set the service
 * mode, runs it once and then frees it. The object is the user pointer of the control callbacks
 * and keeps the id that the copy button uses, so it has to outlive the window. A hook shared by
 * the whole process can look at the finished controls just before the modal loop starts.
 */
#include "app/about_window.h"

#include "app/dialog_look.h"
#include "utils/app.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/image.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "platform/x11/nt.h"
#include "utils/log.h"
#include "utils/version.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>


using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytAboutWindow";
// Both limits are passed on less one, so the title and the name line are cut at 255.
constexpr size_t TITLE_SIZE = 256;
constexpr size_t NAME_SIZE = 256;

// Plain globals without a lock, read by Run once the controls exist; set them before the dialog is
// run.
KytAboutHook g_hook = nullptr;
void* g_hookUser = nullptr;

// Opens a web address with the desktop's handler; only http and https addresses are opened.
void OpenAddress(const char* url)
{
    if (!url || (std::strncmp(url, "https://", 8) != 0 && std::strncmp(url, "http://", 7) != 0)) {
        KYT_LOG_W(TAG, "KytAboutWindow: not a web address; not opened");
        return;
    }
    // ShellExecute reports success with a value above 32; anything up to 32 is an error code.
    if (KytNt_ShellExecute(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL) <= 32)
        KYT_LOG_W(TAG, "KytAboutWindow: cannot open %s", url);
}

} // namespace

// Free deletes the window and the object itself; the layout and control pointers are only kept for
// access and are never deleted here.
struct KytAboutWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    bool serviceRunning = false;
    KytResource* theme = nullptr; // a reference while the window shows the theme's logo and brush
    // Also marks that Run has been called: it is never reset, which is why a second Run is
    // refused.
    KytUiWindow* window = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiImage* logo = nullptr;
    KytUiLabel* nameAndVersion = nullptr;
    KytUiLabel* uniqueIdLabel = nullptr;
    KytUiButton* copy = nullptr;
    KytUiLabel* line1 = nullptr;
    KytUiLabel* line2 = nullptr;
    KytUiSysLink* link = nullptr;
    std::string uniqueId; // empty when it could not be read
    std::string href;     // the link's address
};

// Returns true only for an id that could be read and is not nil. The text is cleared first, so it
// stays empty on failure; a null text just asks whether an id exists.
bool KytAboutWindow_UniqueId(const KytApp* app, bool serviceRunning, std::string* text)
{
    if (text)
        text->clear();
    const KytUniqueId* id = nullptr;
    if (!app || !KytApp_GetUniqueIdEx(app, serviceRunning ? 1 : 0, &id) || !id || KytGuid_IsNil(&id->guid))
        return false;
    // The length is bounded by the array, so an id that fills it without a terminator is not read
    // past its end.
    if (text)
        text->assign(id->text, strnlen(id->text, sizeof(id->text)));
    return true;
}

std::string KytAboutWindow_NameAndVersion()
{
    // A null version becomes an empty string, because appending a null pointer to a std::string is
    // undefined.
    const std::string line =
        std::string(KytDialogLook_Text("drex.productName")) + " " + (KytVersion_GetString() ? KytVersion_GetString() : "");
    return KytDialogLook_Cut(line, NAME_SIZE - 1);
}

// Returns null when memory runs out. The owner handle is only stored and is not destroyed by Free.
KytAboutWindow* KytAboutWindow_New(HWND owner)
{
    auto* w = new (std::nothrow) KytAboutWindow();
    if (w)
        w->owner = owner;
    return w;
}

// Has to be called before Run, since the flag is read once, while the controls are built.
void KytAboutWindow_SetServiceMode(KytAboutWindow* w, bool serviceRunning)
{
    if (w)
        w->serviceRunning = serviceRunning;
}

void KytAboutWindow_SetTestHook(KytAboutHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

namespace {

int OnCopy(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytAboutWindow*>(user);
    // An empty id leaves the clipboard as it was, whatever state the button is in.
    if (!w->uniqueId.empty() && !SetClipboardTextX(w->uniqueId.c_str()))
        KYT_LOG_W(TAG, "KytAboutWindow: the unique id could not be put on the clipboard");
    return 0;
}

int OnUrl(KytUiElement*, void*, const char* url)
{
    OpenAddress(url);
    return 0;
}

KytUiLabel* AddLine(KytUiElement* parent, const std::string& text, int height)
{
    auto* label = new KytUiLabel(parent);
    label->SetText(text.c_str());
    label->SetHeight(height);
    label->SetMarginHorizontal(10);
    label->SetHorzAlign(KytUiAlignment_Center);
    label->SetInnerHorzAlign(KytUiAlignment_Center);
    return label;
}

// The line is an empty layout of height 1 whose background brush gives it its colour; the brush is
// null when there is no theme.
void AddSeparator(KytUiElement* parent, HBRUSH brush, int top, int bottom)
{
    auto* line = new KytUiHLayout(parent);
    line->SetHeight(1);
    line->SetMargin(10, top, 10, bottom);
    line->SetBackground(brush);
}

void Build(KytAboutWindow* w, KytResource* theme)
{
    const HBRUSH panel = theme ? KytResource_GetPanelBrush(theme) : nullptr;
    w->root = new KytUiVLayout(w->window);
    w->root->SetHorzAlign(KytUiAlignment_Center);
    w->root->SetInnerHorzAlign(KytUiAlignment_Center);

    w->logo = new KytUiImage(w->root);
    if (theme)
        w->logo->SetImage(KytResource_GetLogo(theme), KytResource_GetLogo2x(theme));
    w->logo->SetInnerHorzAlign(KytUiAlignment_Center);
    w->logo->SetInnerVertAlign(KytUiAlignment_Center);
    w->logo->SetMargin(24, 16, 24, 16);
    w->logo->SetHeight(72);

    w->nameAndVersion = AddLine(w->root, KytAboutWindow_NameAndVersion(), 24);
    KytUiFontRecord font;
    font.pointSize = 12;
    font.weight = 700;
    font.face = "Tahoma";
    w->nameAndVersion->SetFont(font);

    AddSeparator(w->root, panel, 4, 2);

    // The id is copied into the object between Get and Release, so nothing here depends on the app
    // reference afterwards.
    KytApp* app = KytApp_Get();
    const bool known = KytAboutWindow_UniqueId(app, w->serviceRunning, &w->uniqueId);
    KytApp_Release();
    // Only the label gets the "unknown" text; uniqueId stays empty, so the placeholder can never
    // be copied as if it were an id.
    const std::string idLine = std::string(KytDialogLook_Text("wndAbout.txtUniqueId")) + ": " +
                               (known ? w->uniqueId : std::string(KytDialogLook_Text("unknown")));
    w->uniqueIdLabel = AddLine(w->root, idLine, 20);
    w->uniqueIdLabel->SetMarginTop(4);

    w->copy = new KytUiButton(w->root, 0);
    w->copy->SetText(KytDialogLook_Text("wndAbout.btnCopy"));
    w->copy->SetHorzAlign(KytUiAlignment_Center);
    w->copy->SetInnerHorzAlign(KytUiAlignment_Center);
    w->copy->SetMarginBottom(4);
    w->copy->SetEnabled(known ? 1 : 0);
    w->copy->RegisterCallback("OnClick", OnCopy, w);

    AddSeparator(w->root, panel, 2, 8);

    w->line1 = AddLine(w->root, KytDialogLook_Text("wndAbout.txtDescription"), 20);
    w->line2 = AddLine(w->root, KytDialogLook_Text("wndAbout.txtPlatform"), 20);

    w->href = KytDialogLook_Text("wndAbout.txtDrexKytWebSiteHref");
    const std::string markup =
        "<a href=\"" + w->href + "\">" + KytDialogLook_Text("wndAbout.txtDrexKytWebSite") + "</a>";
    w->link = new KytUiSysLink(w->root);
    w->link->SetText(markup.c_str(), 1);
    w->link->SetHorzAlign(KytUiAlignment_Center);
    w->link->SetInnerHorzAlign(KytUiAlignment_Center);
    w->link->SetMargin(24, 8, 24, 8);
    w->link->SetHeight(20);
    // OnUrl takes a string where OnCopy takes an integer, hence the conversion to the general
    // callback type.
    w->link->RegisterCallback("OnUrl", KytUiFn(OnUrl), w);

    // The size must be settled before centring, as the centred position depends on it.
    w->window->Refresh();
    w->window->SizeToContent();
    w->window->CenterOnOwner();
}

} // namespace

// Blocks until the dialog closes and then returns 1. It returns -1 for a null object, a repeated
// call, lack of memory or a window that could not be created. After a failed creation the window
// pointer stays set, so the object cannot be retried, only freed.
int KytAboutWindow_Run(KytAboutWindow* w)
{
    if (!w || w->window)
        return -1;
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window)
        return -1;
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytAboutWindow");
    window->SetTitle(KytDialogLook_Cut(KytDialogLook_WithText(KytDialogLook_Text("wndAbout.title"),
                                                              KytDialogLook_Text("drex.productName")),
                                       TITLE_SIZE - 1)
                         .c_str());
    window->SetOwnerWindow(w->owner);
    window->SetModal(1);
    window->SetStyle(0xC80000);
    if (window->Create() != 1 || !window->GetHandle()) {
        KYT_LOG_W(TAG, "KytAboutWindow_Run: the window could not be built");
        return -1;
    }
    w->hwnd = window->GetHandle();
    // Taken only after the window exists, so the early returns above leave no reference behind;
    // Free gives it back.
    w->theme = KytResource_Get();
    Build(w, w->theme);
    if (g_hook) {
        // The view lives on this stack frame, so the hook must not keep its address after
        // returning.
        KytAboutView view;
        view.window = w->hwnd;
        view.nameAndVersion = w->nameAndVersion;
        view.uniqueId = w->uniqueIdLabel;
        view.copy = w->copy;
        view.link = w->link;
        g_hook(g_hookUser, &view);
    }
    window->RunDialog();
    w->hwnd = nullptr;
    return 1;
}

void KytAboutWindow_Free(KytAboutWindow* w)
{
    if (!w)
        return;
    // The window goes first, because its controls show the theme's logo and brush and hold the
    // object as callback data; the theme reference and the object follow.
    delete w->window;
    if (w->theme)
        KytResource_Release();
    delete w;
}
