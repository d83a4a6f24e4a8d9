/*
 * Runs the options dialog: a list of pages, one page window shown at a time, and a bar with OK,
 * Cancel and an unlock button. A window edits its own clone of the caller's settings; page
 * builders fill their groups with rows whose items hold the control together with the getter and
 * setter of one setting. OK first checks the shown rows, then lets the groups write, either into
 * the clone or, for machine-wide values while a service runs, through the config server that
 * unlocking created. The result is then saved, and a failure on the way puts the clone back as it
 * was. Callers create the window, run it once and free it; freeing follows a fixed order, because
 * callbacks and controls point into the items.
 */
#include "app/options_window.h"

#include "app/dialog_look.h"
#include "app/oauth_status.h"
#include "app/options_window_internal.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_thread.h"
#include "platform/linux/singleton.h"
#include "platform/ui/window.h"
#include "platform/x11/nt.h"
#include "services/config_command.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/combobox.h"
#include "ui/filedialog.h"
#include "ui/image.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/listbox.h"
#include "ui/message_window.h"
#include "ui/textbox.h"
#include "ui/trackbar.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/app.h"
#include "utils/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <sys/stat.h>

using namespace kyt::win;

namespace {

// A button's ideal width (0 when it has none) in pixels at 96 DPI, as sizes are set: the button measures it at its
// window's DPI, and SetSize/SetWidth scale it again.
int32_t IdealWidth(KytUiButton* button)
{
    int32_t width = 0;
    int32_t height = 0;
    if (!button->GetIdealSize(&width, &height) || width <= 0)
        return 0;
    // At 144 DPI a measured width of 150 pixels becomes 150 * 96 / 144 = 100, which the setter
    // scales back up to 150. Without this step the scaling would be applied twice.
    const int dpi = button->GetDpi();
    return dpi > 0 ? MulDiv(width, 96, dpi) : width;
}

constexpr const char* TAG = "KytOptionsWindow";
constexpr size_t TITLE_SIZE = 50;
constexpr size_t MESSAGE_SIZE = 256;
// Like an item's maxLength, this counts one byte for the terminator, so a text box with no limit
// of its own accepts 63 bytes.
constexpr size_t DEFAULT_TEXT_SIZE = 64;
constexpr int LABEL_WIDTH = 120;
constexpr int CONTROL_WIDTH = 240;
constexpr uint32_t SIID_LOCK_ICON = 47;

// Process-wide and shared by every options window. The first hook runs once the window is built
// and before its dialog loop starts; the launch hook takes the place of starting the elevated
// helper and also makes the unlock step skip its wait.
KytOptionsWindowHook g_hook = nullptr;
void* g_hookUser = nullptr;
KytOptionsWindowLaunchHook g_launch = nullptr;
void* g_launchUser = nullptr;

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

std::string TextOf(KytUiElement* element)
{
    // An element that is not a text box, a failed read and an empty box give the same empty
    // string, so callers cannot tell them apart. The duplicated text belongs to this function and
    // is released with free.
    auto* box = dynamic_cast<KytUiTextBox*>(element);
    char* text = nullptr;
    if (!box || box->DupText(&text) < 0 || !text)
        return std::string();
    std::string s(text);
    std::free(text);
    return s;
}

// The pages in their order, with their scopes and list texts.
struct PageDef {
    // Exact, case-sensitive key by which a page is looked up; it also becomes the group's name.
    const char* name;
    // Bit set tested against the window's scope; one shared bit is enough for the page to be
    // added.
    int scope;
    const char* key;
    int (*build)(KytOptionsWindow*, KytOptionsGroup*);
    // Must return 1 on success: any other result makes OK fail and brings the earlier settings
    // back.
    int (*apply)(KytOptionsWindow*, KytOptionsGroup*);
    // Member of the window that receives the group's pointer, or null for a page that is not
    // reached that way.
    KytOptionsGroup* KytOptionsWindow::*slot;
};

// For pages with no values to write when OK is pressed. It has to report 1, because any other
// answer would be taken as a failed write.
int NoApply(KytOptionsWindow*, KytOptionsGroup*)
{
    return 1;
}

// The order here is the order in the list and the order in which pages write their values. Pages
// outside the scope take no index: with scope 1 the list holds General (0), Advanced (1),
// Performance (2), Recording (3), Certificates (4) and Credentials (5).
const PageDef PAGES[] = {
    {"General", 3, "wndOptions.general.tabName", KytOptionsWindow_BuildGeneralPage, KytOptionsWindow_ApplyGeneralPage,
     &KytOptionsWindow::general},
    {"Security", 2, "wndOptions.security.tabName", KytOptionsWindow_BuildSecurityPage,
     KytOptionsWindow_ApplySecurityPage, &KytOptionsWindow::security},
    {"Connectivity", 2, "wndOptions.connectivity.tabName", KytOptionsWindow_BuildConnectivityPage,
     KytOptionsWindow_ApplyConnectivityPage, &KytOptionsWindow::connectivity},
    {"Advanced", 3, "wndOptions.advanced.tabName", KytOptionsWindow_BuildAdvancedPage,
     KytOptionsWindow_ApplyAdvancedPage, &KytOptionsWindow::advanced},
    {"Performance", 1, "wndOptions.performance.tabName", KytOptionsWindow_BuildPerformancePage,
     KytOptionsWindow_ApplyPerformancePage, &KytOptionsWindow::performance},
    {"Recording", 1, "wndOptions.recording.tabName", KytOptionsWindow_BuildRecordingPage,
     KytOptionsWindow_ApplyRecordingPage, &KytOptionsWindow::recording},
    {"Access Control", 2, "wndOptions.accessControl.tabName", KytOptionsWindow_BuildAccessControlPage,
     KytOptionsWindow_ApplyAccessControlPage, &KytOptionsWindow::accessControl},
    {"Certificates", 1, "wndOptions.certificates.tabName", KytOptionsWindow_BuildCertificatesPage, NoApply, nullptr},
    {"Credentials", 1, "wndOptions.credentials.tabName", KytOptionsWindow_BuildCredentialsPage, NoApply, nullptr},
};

// ---- rows ----

KytUiHLayout* NewRow(KytOptionsWindow* w, KytOptionsGroup* page, int height, int scope)
{
    // A row outside the window's scope is still created, only hidden. Its item therefore exists
    // and can be looked up, while checking and writing pass over it because it is not marked
    // visible.
    auto* row = new KytUiHLayout(page->layout);
    row->SetHeight(height);
    row->SetInnerVertAlign(KytUiAlignment_Center);
    if (!KytOptionsWindow_IsShown(w, scope))
        row->SetVisible(0);
    return row;
}

// A column of fixed width in a row: the row's layout hands its children the width that is left, so labels and
// lists, which take the width they are given, sit in a column of their own.
KytUiVLayout* Cell(KytUiElement* row, int width, int marginLeft, int32_t vertAlign = KytUiAlignment_Center)
{
    auto* cell = new KytUiVLayout(row);
    cell->SetWidth(width);
    cell->SetMarginLeft(marginLeft);
    cell->SetInnerVertAlign(vertAlign);
    return cell;
}

KytUiLabel* RowLabel(KytUiElement* row, const char* text, int32_t vertAlign = KytUiAlignment_Center)
{
    auto* label = new KytUiLabel(Cell(row, LABEL_WIDTH, 24, vertAlign));
    // Automatic width is off so that the label keeps to its column; a longer text then ends in an
    // ellipsis instead of pushing the control aside.
    label->SetAutoWidth(0);
    label->SetHeight(20);
    label->SetEllipsis(0x4000); // end ellipsis
    label->SetInnerVertAlign(KytUiAlignment_Center);
    label->SetText(text);
    return label;
}

// The row's error text, hidden until a value of the row is refused.
void AddErrorLabel(KytOptionsWindow* w, KytOptionsItem* item)
{
    // The label is placed in the item's row, so the item must already have been through Keep,
    // which sets that row.
    auto* error = new KytUiLabel(item->row);
    error->SetAutoWidth(1);
    error->SetMarginLeft(10);
    error->SetInnerVertAlign(KytUiAlignment_Center);
    // One brush is created on first use and shared by the error labels of this window. It is
    // deleted once the controls using it are gone.
    if (!w->errorBrush)
        w->errorBrush = CreateSolidBrush(RGB(0xC0, 0x10, 0x10));
    error->SetForeground(w->errorBrush);
    error->SetVisible(0);
    item->error = error;
}

// Hands the item over to the page, which owns it from here on and deletes it with the group.
// Button and link callbacks carry the raw item pointer, so the controls have to be gone before the
// group is.
KytOptionsItem* Keep(KytOptionsGroup* page, KytOptionsItem* item, KytUiHLayout* row, bool visible)
{
    item->row = row;
    item->visible = visible;
    page->items.emplace_back(item);
    return item;
}

// An empty text hides the label, which is how an earlier error disappears once the value is
// accepted. Rows created without an error label are left alone.
void SetError(KytOptionsItem* item, const std::string& text)
{
    if (!item->error)
        return;
    item->error->SetText(text.c_str());
    item->error->SetVisible(text.empty() ? 0 : 1);
}

size_t FieldSize(const KytOptionsItem* item)
{
    // A maxLength of 0 means no limit was given and selects the default. The result is a buffer
    // size, so the longest accepted text is one byte shorter.
    return item->maxLength ? item->maxLength : DEFAULT_TEXT_SIZE;
}

// ---- the machine-wide rule ----

bool GoesToServer(const KytOptionsWindow* w, const KytOptionsItem* item)
{
    // All three conditions are needed. Without a running service, for a user setting, or for an
    // item that has no server key, the value goes through the item's own setter into the cloned
    // settings.
    return w->serviceRunning && (item->scope & KYT_OPTIONS_SCOPE_MACHINE) && item->key;
}

// A machine-wide value while the window is still locked is not written; with a server, what it answers.
int WriteMachineBool(KytOptionsWindow* w, const KytOptionsItem* item, bool value)
{
    // Having no server counts as success, so OK can still save the user's own values while the
    // machine-wide ones stay locked and unchanged.
    if (!w->server)
        return 1;
    return KytConfigServer_SetGlobalBoolProperty(w->server, item->key, value) == 1 ? 1 : -1;
}

int WriteMachineInt(KytOptionsWindow* w, const KytOptionsItem* item, int32_t value)
{
    if (!w->server)
        return 1;
    return KytConfigServer_SetGlobalIntProperty(w->server, item->key, value) == 1 ? 1 : -1;
}

int WriteMachineText(KytOptionsWindow* w, const KytOptionsItem* item, const char* value)
{
    // Same contract as the other two machine writers: 1 when locked or accepted, -1 when the
    // server gives any other answer.
    if (!w->server)
        return 1;
    return KytConfigServer_SetGlobalProperty(w->server, item->key, value) == 1 ? 1 : -1;
}

// ---- checking what the user typed ----

int32_t ComboValue(const KytOptionsItem* item)
{
    auto* combo = static_cast<KytUiComboBox*>(item->control);
    // With no entry selected the index is -1, and that value also goes through writeTransform when
    // there is one. Without a transform the index itself is the setting's value.
    const int index = combo->GetSelection();
    return item->writeTransform ? item->writeTransform(index) : index;
}

// The text a text box writes, or the reason it may not.
bool CheckText(const KytOptionsItem* item, std::string* text, std::string* problem)
{
    std::string value = TextOf(item->control);
    // The transform runs before the checks, so length and characters are judged on the text that
    // would be written, not on what was typed.
    if (item->textTransform)
        value = item->textTransform(value);
    // The length is in bytes, not characters. With the default size of 64, a text of 63 bytes
    // passes and one of 64 is refused with a message naming 63 as the limit.
    if (value.size() >= FieldSize(item)) {
        char message[MESSAGE_SIZE];
        std::snprintf(message, sizeof(message), T("wndOptions.msgTextTooLong"), static_cast<int>(FieldSize(item) - 1));
        *problem = message;
        return false;
    }
    // Read as unsigned so that the bytes of multi-byte UTF-8 characters, 0x80 and above, pass. As
    // signed values they would be negative and would be refused as control characters.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) {
            *problem = T("wndOptions.msgInvalidText");
            return false;
        }
    }
    *text = value;
    return true;
}

bool CheckRange(const KytOptionsItem* item, int32_t value, std::string* problem)
{
    int32_t minimum = 0;
    int32_t maximum = 0;
    // Only settings known as integers are limited here; for another type any value passes, even
    // the -1 of an empty selection.
    if (KytSettings_GetOptionType(item->setting.c_str()) != KYT_SETTINGS_TYPE_INT)
        return true;
    // This comes before the limits are looked up, so a negative value is refused even where no
    // range is known. It catches a combo box with nothing selected.
    if (value < 0) {
        *problem = T("wndOptions.msgNoSelection");
        return false;
    }
    // Missing limits, or a maximum of 0 or less, mean that there is no range to enforce. Otherwise
    // both ends are allowed: with limits 1 and 10, the values 1 and 10 pass and 11 is refused.
    if (!KytSettings_GetOptionMinMaxValues(item->setting.c_str(), &minimum, &maximum) || maximum <= 0)
        return true;
    if (value >= minimum && value <= maximum)
        return true;
    char message[MESSAGE_SIZE];
    std::snprintf(message, sizeof(message), T("wndOptions.msgOutOfRange"), static_cast<int>(minimum),
                  static_cast<int>(maximum));
    *problem = message;
    return false;
}

// Checks one shown row; false (with the error shown) when its value may not be written.
bool CheckItem(KytOptionsItem* item)
{
    // Reads the control without writing anything, so it can run over the whole dialog before the
    // first value is stored.
    std::string problem;
    bool ok = true;
    switch (item->kind) {
    case KytOptionsRowKind::ComboBox:
        ok = CheckRange(item, ComboValue(item), &problem);
        break;
    case KytOptionsRowKind::Trackbar:
        ok = CheckRange(item, static_cast<KytUiTrackbar*>(item->control)->GetPosition(), &problem);
        break;
    case KytOptionsRowKind::TextBox: {
        // The resulting text is dropped here; the writer runs the same check again and takes the
        // text from that.
        std::string text;
        ok = CheckText(item, &text, &problem);
        break;
    }
    case KytOptionsRowKind::Path: {
        const std::string path = item->pathLabel ? item->pathLabel->GetText() : "";
        // Leaves room for a terminator in a 4096-byte path buffer: 4095 bytes pass, 4096 do not.
        if (path.size() > 4095) {
            problem = T("wndOptions.msgInvalidText");
            ok = false;
        }
        break;
    }
    // Check boxes, buttons and info labels have no state that could be refused.
    default:
        break;
    }
    // Called on success too, so that a message from an earlier press of OK goes away after the
    // user corrects the value.
    SetError(item, ok ? std::string() : problem);
    return ok;
}

// ---- pages ----

void ShowPage(KytOptionsWindow* w, int index, bool fromList = false)
{
    // The index may come straight from the list, where -1 means no selection. Choosing the current
    // page again is ignored as well; otherwise the steps below would show it and then hide it as
    // the previous page.
    if (index < 0 || index >= static_cast<int>(w->groups.size()) || index == w->current)
        return;
    const int previous = w->current;
    w->current = index;
    KytOptionsGroup* page = w->groups[static_cast<size_t>(index)].get();
    // The new page appears before the old one is hidden, so the canvas is not left empty in
    // between. The pages are sibling windows in the same canvas, which is why the new one is also
    // raised to the top without moving or resizing it.
    page->page->SetVisible(1);
    page->page->Refresh();
    if (page->page->GetHandle())
        SetWindowPos(page->page->GetHandle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    if (previous >= 0)
        w->groups[static_cast<size_t>(previous)]->page->SetVisible(0);
    // When the change began in the list, the selection is already right. From elsewhere, such as a
    // refused value on another page, the list has to be brought into step.
    if (!fromList && w->list && w->list->GetSelection() != index) {
        w->selecting = true; // the list tells of the change it is told to make: nothing more to do then
        w->list->SetSelection(index);
        w->selecting = false;
    }
}

int OnPageSelected(KytUiElement*, void* user, int32_t*)
{
    auto* w = static_cast<KytOptionsWindow*>(user);
    // The flag is set while ShowPage itself moves the selection, and this notification then has
    // nothing left to do.
    if (!w->selecting)
        ShowPage(w, w->list->GetSelection(), true);
    return 0;
}

const PageDef* FindPage(const char* name)
{
    // Names are compared exactly. A null name matches nothing, and the caller gets null.
    for (const PageDef& def : PAGES)
        if (name && std::strcmp(def.name, name) == 0)
            return &def;
    return nullptr;
}

// "OnTimer" of the window: the URL box stood still long enough, the status lines check what it holds.
int OnTimer(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytOptionsWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    // Other timers of the window are reported as not handled.
    if (!w || !msg || msg->wParam != KYT_OPTIONS_URL_TIMER)
        return 0;
    // A window timer repeats until it is killed, so this makes it fire once for each time it is
    // started.
    KillTimer(w->hwnd, KYT_OPTIONS_URL_TIMER);
    KytOptionsWindow_UpdateVazStatus(w);
    return 1;
}

int OnClose(KytUiElement*, void* user, intptr_t)
{
    // Ends with the same result as Cancel, so closing the frame discards the edits.
    static_cast<KytOptionsWindow*>(user)->window->EndDialog(2);
    return 0;
}

int OnSetCursor(KytUiElement*, void* user, intptr_t)
{
    // While OK writes, the window keeps the cursor it has (the pointer does not change to a link's or a box's).
    return static_cast<KytOptionsWindow*>(user)->busy ? 1 : 0;
}

KytUiButton* BarButton(KytUiElement* bar, int id, const char* key, KytOptionsWindow* w)
{
    auto* b = new KytUiButton(bar, id);
    b->SetText(T(key));
    b->SetSize(96, 24);
    b->SetMarginAll(4);
    b->SetVertAlign(KytUiAlignment_Center);
    // The bar buttons share one handler with the unlock button; it tells them apart by comparing
    // the sender with the pointers stored in the window.
    b->RegisterCallback("OnClick", KytOptionsWindow_OnButtonClick, w);
    return b;
}

int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    // Runs during the window's creation and stores the list, canvas and button pointers that the
    // build and locking steps rely on.
    auto* w = static_cast<KytOptionsWindow*>(user);
    auto* root = new KytUiVLayout(element);
    auto* upper = new KytUiHLayout(root);
    w->list = new KytUiListBox(upper);
    w->list->SetMarginAll(12);
    w->list->SetWidth(175);
    w->list->RegisterCallback("OnSelectionChanged", KytUiFn(OnPageSelected), w);
    w->canvas = new KytUiCanvas(upper);
    w->canvas->SetMargin(0, 12, 12, 12);

    auto* lower = KytDialogLook_AddButtonBar(root, KytUiAlignment_Right);
    auto* left = KytDialogLook_AddButtonBar(lower, KytUiAlignment_Left);
    w->unlock = new KytUiButton(left, 0);
    w->unlock->SetText(T("wndOptions.btnUnlock"));
    w->unlock->SetShield(1);
    // Measured only after the text and the shield are set, since both take part in the width. If
    // no ideal width is known, the button keeps the width it has.
    if (const int32_t unlockWidth = IdealWidth(w->unlock); unlockWidth > 0)
        w->unlock->SetWidth(unlockWidth);
    w->unlock->SetHeight(24);
    w->unlock->SetMarginLeft(10);
    w->unlock->SetVertAlign(KytUiAlignment_Center);
    w->unlock->RegisterCallback("OnClick", KytOptionsWindow_OnButtonClick, w);
    // The button and the lock icon start hidden and appear when the window is first locked, which
    // happens only when a service is running.
    w->unlock->SetVisible(0);
    w->lockImage = new KytUiImage(left);
    w->lockImage->SetStockIcon(static_cast<int>(SIID_LOCK_ICON), 24, 24);
    w->lockImage->SetSize(24, 24);
    w->lockImage->SetMarginLeft(4);
    w->lockImage->SetVertAlign(KytUiAlignment_Center);
    w->lockImage->SetToolTipText(T("wndOptions.ttUnlock"));
    w->lockImage->SetVisible(0);
    w->ok = BarButton(lower, IDOK, "btnOK", w);
    w->cancel = BarButton(lower, IDCANCEL, "btnCancel", w);
    return 0;
}

std::string Title(int scope)
{
    // The general title stays when the window covers both scopes, as neither comparison below
    // matches then.
    const char* key = "wndOptions.title";
    if (scope == KYT_OPTIONS_SCOPE_USER)
        key = "wndOptions.titleUser";
    else if (scope == KYT_OPTIONS_SCOPE_MACHINE)
        key = "wndOptions.titleServer";
    return KytDialogLook_Format(T(key), T("drex.productName"), TITLE_SIZE);
}

// Creates the frame, then the pages, then the lock state. The order matters, because pages need
// the list and canvas made during creation, and locking walks the items the pages have added.
// Returns 1, or -1 when there is no window.
int Build(KytOptionsWindow* w)
{
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytOptionsWindow");
    window->SetTitle(Title(w->scope).c_str());
    window->SetOwnerWindow(w->owner);
    window->SetStyle(0xCA0000);
    window->SetResizable(1);
    window->SetMinimizeBox(1);
    window->SetClientSize(640, 480);
    window->SetMinimumSize(KytUiSize(440, 400));
    // Callbacks are registered before the window is created, as creation is what triggers the one
    // that builds the contents.
    window->RegisterCallback("OnCreate", OnCreate, w);
    window->RegisterCallback("OnClose", OnClose, w);
    window->RegisterCallback("OnSetCursor", OnSetCursor, w);
    window->RegisterCallback("OnTimer", OnTimer, w);
    // A missing list shows that the contents were not built, which is treated like a window that
    // failed to open.
    if (window->Create() != 1 || !window->GetHandle() || !w->list) {
        KYT_LOG_W(TAG, "KytOptionsWindow_Build: the window could not be created");
        return -1;
    }
    w->hwnd = window->GetHandle();
    window->Refresh();
    // Redrawing is held back while the pages are added, so the user does not see them being put
    // together row by row.
    window->SuspendRedraw();
    for (const PageDef& def : PAGES)
        KytOptionsWindow_AddGroup(w, def.name, def.scope);
    window->ResumeRedraw();
    if (w->serviceRunning)
        KytOptionsWindow_SetLocked(w, true);
    window->Refresh();
    // Set to no page so that showing page 0 does its full work instead of returning early because
    // that page already counts as current.
    w->current = -1;
    ShowPage(w, 0);
    window->CenterOnOwner();
    return 1;
}

// Refreshes the first settings object chained to the copy, so the dialog starts from its present
// values. Returns false when nothing is chained, and with a running service the window is then not
// created.
bool ChainedSystemSettings(KytSettings* copy)
{
    KytSettings* system = KytSettings_GetChainedSettings(copy, 0);
    if (!system)
        return false;
    KytSettings_Refresh(system);
    return true;
}

} // namespace

// ---- shared helpers ----

const char* KytOptionsWindow_Text(const char* key)
{
    return T(key);
}

bool KytOptionsWindow_IsShown(const KytOptionsWindow* window, int scope)
{
    // One common bit is enough: a row of scope 3 is shown in a window of scope 1 as well as in one
    // of scope 2. A null window shows nothing.
    return window && (scope & window->scope) != 0;
}

KytOptionsItem* KytOptionsWindow_FindItem(const KytOptionsWindow* window, const char* setting)
{
    if (!window || !setting)
        return nullptr;
    // Returns the first match in page order, hidden rows included. Settings on a page outside the
    // scope are not found, because that page was never built.
    for (const auto& group : window->groups)
        for (const auto& item : group->items)
            if (item->setting == setting)
                return item.get();
    return nullptr;
}

// Removes whitespace everywhere, not just at the ends: " ab c " becomes "abc".
std::string KytOptionsWindow_TrimText(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f')
            out += c;
    return out;
}

// ---- pages and buttons ----

KytOptionsGroup* KytOptionsWindow_AddGroup(KytOptionsWindow* w, const char* name, int scope)
{
    const PageDef* def = FindPage(name);
    if (!w || !w->list || !def) {
        KYT_LOG_W(TAG, "KytOptionsWindow_AddGroup: no page %s", name ? name : "(null)");
        return nullptr;
    }
    // Not an error and not logged: the build loop offers every page and relies on this test to
    // leave out those of the other scope. The scope passed in decides, not the one in the table.
    if (!(scope & w->scope))
        return nullptr;
    auto group = std::make_unique<KytOptionsGroup>();
    group->name = def->name;
    // Taken before the group is appended, so it equals the group's position. The list entry is
    // added in step with it, which lets one number address both the list and the groups.
    group->index = static_cast<int>(w->groups.size());
    group->scope = scope;
    group->build = def->build;
    group->apply = def->apply;
    const int item = w->list->AddItem(T(def->key));
    w->list->SetItemHeight(item, 40);
    auto* page = new KytUiWindow(w->canvas);
    page->SetWindowClassName("KytOptionsGroup");
    page->SetBackground(reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    page->SetBorder(1);
    page->SetVerticalScroll(1);
    page->SetHorizontalScroll(1);
    // The page's native window exists before its rows are added, so the rows have a real window to
    // measure against.
    page->Create();
    page->SetVisible(group->index == 0 ? 1 : 0);
    group->page = page;
    group->layout = new KytUiVLayout(page);
    group->layout->SetVertAlign(KytUiAlignment_Top);
    group->layout->SetMarginBottom(10);
    // The group object stays where it is when its owner pointer moves into the vector, or when the
    // vector grows, so this pointer remains valid until the groups are destroyed.
    KytOptionsGroup* raw = group.get();
    w->groups.push_back(std::move(group));
    if (def->slot)
        w->*(def->slot) = raw;
    // The group is already stored, and its slot filled, before the builder runs. A builder can
    // therefore find its own page and rows through the window.
    raw->build(w, raw);
    // The page's window stood before its rows: controls that make their native window only when asked get it now.
    KytUiElement::WalkTree(nullptr, page, [](void*, KytUiElement* element) {
        if (!element->IsCreated())
            element->Create();
    });
    return raw;
}

int KytOptionsWindow_OnButtonClick(KytUiElement* sender, void* user, intptr_t)
{
    auto* w = static_cast<KytOptionsWindow*>(user);
    if (!w || !sender)
        return 0;
    if (sender == w->ok) {
        // The dialog closes only after a complete write. On a refused value or a failed save it
        // stays open with the user's input intact.
        if (KytOptionsWindow_Apply(w) == 1)
            w->window->EndDialog(1);
    } else if (sender == w->cancel) {
        w->window->EndDialog(2);
    } else if (sender == w->unlock) {
        KytOptionsWindow_Unlock(w);
    }
    return 0;
}

// ---- rows ----

void KytOptionsWindow_AddHeader(KytOptionsWindow* window, KytOptionsGroup* page, const char* text, int scope)
{
    // A header has no item: it is not checked, written or locked, and only its row's visibility
    // depends on the scope.
    auto* row = NewRow(window, page, 20, scope);
    row->SetMarginTop(10);
    KytUiLabel* label = KytDialogLook_AddHeader(row, text);
    label->SetMargin(10, 0, 0, 0);
    label->SetInnerHorzAlign(KytUiAlignment_Left);
}

KytOptionsItem* KytOptionsWindow_AddCheckBox(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item)
{
    item->kind = KytOptionsRowKind::CheckBox;
    auto* row = NewRow(window, page, 40, item->scope);
    auto* box = new KytUiCheckBox(row);
    box->SetWidth(355);
    box->SetMargin(24, 0, 10, 0);
    box->SetText(item->label.c_str());
    if (item->getBool)
        box->SetChecked(item->getBool(window->settings) ? 1 : 0);
    item->control = box;
    // No error label follows, because a check box has no value that could be refused.
    Keep(page, item, row, KytOptionsWindow_IsShown(window, item->scope));
    return item;
}

KytOptionsItem* KytOptionsWindow_AddComboBox(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item,
                                             int count, const char* const* keys)
{
    item->kind = KytOptionsRowKind::ComboBox;
    auto* row = NewRow(window, page, 44, item->scope);
    RowLabel(row, item->label.c_str());
    auto* combo = new KytUiComboBox(Cell(row, CONTROL_WIDTH, 10), CBS_DROPDOWNLIST);
    combo->SetHeight(24);
    for (int i = 0; i < count; ++i)
        combo->AddItem(T(keys[i]));
    if (item->getInt) {
        const int32_t value = item->getInt(window->settings);
        // readTransform turns the stored value into a list index and writeTransform does the
        // reverse, so the two must match. A value outside the list selects nothing: with 3
        // entries, a stored 5 becomes -1, and an integer setting is then refused on OK until the
        // user chooses.
        const int index = item->readTransform ? item->readTransform(value) : value;
        combo->SetSelection(index >= 0 && index < count ? index : -1);
    }
    item->control = combo;
    // Keep must come before the error label, which is placed in the row that Keep records in the
    // item.
    Keep(page, item, row, KytOptionsWindow_IsShown(window, item->scope));
    AddErrorLabel(window, item);
    return item;
}

KytOptionsItem* KytOptionsWindow_AddTextBox(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item)
{
    item->kind = KytOptionsRowKind::TextBox;
    auto* row = NewRow(window, page, 44, item->scope);
    RowLabel(row, item->label.c_str());
    auto* box = new KytUiTextBox(Cell(row, CONTROL_WIDTH, 10), 0);
    box->SetHeight(24);
    // Read from the window's clone, so the box shows the value as it was when the page was built.
    if (item->getText)
        box->SetText(item->getText(window->settings).c_str());
    item->control = box;
    Keep(page, item, row, KytOptionsWindow_IsShown(window, item->scope));
    AddErrorLabel(window, item);
    return item;
}

namespace {

int OnBrowse(KytUiElement*, void* user, intptr_t)
{
    // The item arrives as the callback's context; it belongs to the page and so outlives the
    // button. No window is passed, since the handler finds the dialog's owner through the item's
    // row.
    KytOptionsWindow_BrowseFolder(nullptr, static_cast<KytOptionsItem*>(user));
    return 0;
}

int OnOpenFolder(KytUiElement*, void* user, intptr_t)
{
    KytOptionsWindow_OpenFolder(static_cast<KytOptionsItem*>(user));
    return 0;
}

} // namespace

KytOptionsItem* KytOptionsWindow_AddPathRow(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item)
{
    item->kind = KytOptionsRowKind::Path;
    const bool shown = KytOptionsWindow_IsShown(window, item->scope);
    auto* row = NewRow(window, page, 44, item->scope);
    RowLabel(row, item->label.c_str());
    auto* path = new KytUiLabel(Cell(row, CONTROL_WIDTH, 10));
    path->SetAutoWidth(0);
    path->SetHeight(20);
    path->SetEllipsis(0x8000); // path ellipsis
    path->SetInnerVertAlign(KytUiAlignment_Center);
    std::string text = item->getText ? item->getText(window->settings) : std::string();
    // With no stored path the default is displayed, though not stored. The writer recognises this
    // case later and leaves the setting without a value.
    path->SetText(text.empty() ? item->defaultText.c_str() : text.c_str());
    auto* browse = new KytUiButton(row, 0);
    browse->SetText("...");
    const int32_t idealWidth = IdealWidth(browse);
    browse->SetSize(idealWidth > 0 ? idealWidth : 30, 24);
    browse->SetMargin(0, 10, 10, 10);
    browse->SetVertAlign(KytUiAlignment_Center);
    browse->RegisterCallback("OnClick", OnBrowse, item);
    item->control = path;
    // The same label serves as the row's control and as the place the path is kept: browsing
    // changes its text, and writing reads it back.
    item->pathLabel = path;
    item->browse = browse;
    Keep(page, item, row, shown);
    AddErrorLabel(window, item);

    // The link sits in a second row that has no item of its own. It takes its visibility from the
    // same scope and works on the path item above.
    auto* second = NewRow(window, page, 24, item->scope);
    RowLabel(second, "");
    auto* link = new KytUiSysLink(Cell(second, CONTROL_WIDTH, 10));
    char markup[256];
    std::snprintf(markup, sizeof(markup), "<a id=\"browse\">%s</a>", T("wndOptions.lnkOpenFolder"));
    link->SetText(markup, 1);
    link->SetHeight(20);
    link->RegisterCallback("OnAction", KytUiFn(OnOpenFolder), item);
    return item;
}

namespace {

int OnTrackbarMoved(KytUiElement*, void* user, intptr_t)
{
    KytOptionsWindow_UpdateFileSizeHint(static_cast<KytOptionsWindow*>(user));
    return 0;
}

} // namespace

KytOptionsItem* KytOptionsWindow_AddTrackbar(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item)
{
    item->kind = KytOptionsRowKind::Trackbar;
    auto* row = NewRow(window, page, 62, item->scope);
    RowLabel(row, item->label.c_str(), KytUiAlignment_Top)->SetMarginTop(14);
    auto* bar = new KytUiTrackbar(Cell(row, CONTROL_WIDTH, 10, KytUiAlignment_Top));
    bar->SetHeight(42);
    bar->SetMarginTop(10);
    int32_t minimum = 0;
    int32_t maximum = 0;
    // The same limits are used later when the position is checked. They are set before the
    // position so that the stored value is placed on the right scale.
    KytSettings_GetOptionMinMaxValues(item->setting.c_str(), &minimum, &maximum);
    bar->SetRange(minimum, maximum);
    bar->SetAutoTicks(1);
    if (item->getInt)
        bar->SetPosition(item->getInt(window->settings));
    // Receives the window rather than the item, because the hint it refreshes is updated for the
    // window as a whole.
    bar->RegisterCallback("OnPositionChanged", OnTrackbarMoved, window);
    item->control = bar;
    Keep(page, item, row, KytOptionsWindow_IsShown(window, item->scope));
    AddErrorLabel(window, item);
    return item;
}

namespace {

int OnRowButton(KytUiElement*, void* user, intptr_t)
{
    auto* item = static_cast<KytOptionsItem*>(user);
    // Looked up at the moment of the click, so the action may also be assigned after the row was
    // added. Without one the button does nothing.
    if (item->onClick)
        item->onClick();
    return 0;
}

} // namespace

KytOptionsItem* KytOptionsWindow_AddButtonRow(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item)
{
    item->kind = KytOptionsRowKind::Button;
    auto* row = NewRow(window, page, 44, item->scope);
    RowLabel(row, item->label.c_str());
    auto* button = new KytUiButton(row, 0);
    // For a button row, getText supplies the caption rather than a value. The text is set before
    // the width is measured, and a button without an ideal width gets 140.
    button->SetText(item->getText ? item->getText(window->settings).c_str() : "");
    const int32_t idealWidth = IdealWidth(button);
    button->SetSize(idealWidth > 0 ? idealWidth : 140, 24);
    button->SetMarginLeft(10);
    button->SetVertAlign(KytUiAlignment_Center);
    button->RegisterCallback("OnClick", OnRowButton, item);
    item->control = button;
    Keep(page, item, row, KytOptionsWindow_IsShown(window, item->scope));
    return item;
}

KytOptionsItem* KytOptionsWindow_AddInfoLabel(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item)
{
    item->kind = KytOptionsRowKind::InfoLabel;
    auto* row = NewRow(window, page, 44, item->scope);
    row->SetInnerHorzAlign(KytUiAlignment_Right);
    auto* label = new KytUiLabel(row);
    label->SetAutoWidth(1);
    label->SetMargin(24, 0, 10, 0);
    label->SetInnerVertAlign(KytUiAlignment_Center);
    item->control = label;
    // The label starts without text; page code fills it through this pointer, and the info text
    // lookup reads it from there.
    item->info = label;
    Keep(page, item, row, KytOptionsWindow_IsShown(window, item->scope));
    return item;
}

// ---- writers ----

int KytOptionsWindow_ApplyCheckBox(KytOptionsWindow* window, KytOptionsItem* item)
{
    const bool checked = static_cast<KytUiCheckBox*>(item->control)->IsChecked();
    // The server route ends here and leaves the cloned settings untouched, so a machine-wide value
    // is not stored in the user's file as well.
    if (GoesToServer(window, item))
        return WriteMachineBool(window, item, checked);
    // Only a negative result is a failure. An item without a setter has nothing to store and
    // counts as written.
    if (item->setBool && item->setBool(window->settings, checked) < 0)
        return -1;
    return 1;
}

int KytOptionsWindow_ApplyComboBox(KytOptionsWindow* window, KytOptionsItem* item)
{
    const int32_t value = ComboValue(item);
    std::string problem;
    // The range is checked again because page code may call this writer directly. The reason is
    // not displayed here; showing it is the job of the check made before writing.
    if (!CheckRange(item, value, &problem))
        return -1;
    if (GoesToServer(window, item))
        return WriteMachineInt(window, item, value);
    if (item->setInt && item->setInt(window->settings, value) < 0)
        return -1;
    return 1;
}

int KytOptionsWindow_ApplyTextBox(KytOptionsWindow* window, KytOptionsItem* item)
{
    // An empty box where empty is not allowed leaves the old value in place and is not an error.
    // The test looks at the typed text, before textTransform.
    if (!item->emptyAllowed && TextOf(item->control).empty())
        return 1;
    std::string text;
    std::string problem;
    if (!CheckText(item, &text, &problem))
        return -1;
    if (GoesToServer(window, item))
        return WriteMachineText(window, item, text.c_str());
    if (item->setText && item->setText(window->settings, text.c_str()) < 0)
        return -1;
    return 1;
}

int KytOptionsWindow_ApplyPath(KytOptionsWindow* window, KytOptionsItem* item)
{
    const std::string path = item->pathLabel->GetText();
    // A displayed default that was never stored stays unstored, so the setting goes on following
    // the default. Once a value exists, the path is written even if it equals the default.
    if (!item->defaultText.empty() && strcasecmp(path.c_str(), item->defaultText.c_str()) == 0 &&
        !KytSettings_HasValue(window->settings, item->setting.c_str()))
        return 1;
    if (GoesToServer(window, item))
        return WriteMachineText(window, item, path.c_str());
    if (item->setText && item->setText(window->settings, path.c_str()) < 0)
        return -1;
    return 1;
}

int KytOptionsWindow_ApplyTrackbar(KytOptionsWindow* window, KytOptionsItem* item)
{
    const int32_t position = static_cast<KytUiTrackbar*>(item->control)->GetPosition();
    std::string problem;
    if (!CheckRange(item, position, &problem))
        return -1;
    if (GoesToServer(window, item))
        return WriteMachineInt(window, item, position);
    if (item->setInt && item->setInt(window->settings, position) < 0)
        return -1;
    return 1;
}

int KytOptionsWindow_ApplyItems(KytOptionsWindow* window, KytOptionsGroup* page,
                                std::initializer_list<const char*> settings)
{
    // Values are written in the order the names are listed, which lets a page decide what is
    // stored first.
    for (const char* name : settings) {
        KytOptionsItem* item = nullptr;
        for (const auto& candidate : page->items)
            if (candidate->setting == name)
                item = candidate.get();
        // Hidden rows and names the page does not have are skipped without an error, so a page can
        // use one list for every scope.
        if (!item || !item->visible)
            continue;
        int result = 1;
        switch (item->kind) {
        case KytOptionsRowKind::CheckBox:
            result = KytOptionsWindow_ApplyCheckBox(window, item);
            break;
        case KytOptionsRowKind::ComboBox:
            result = KytOptionsWindow_ApplyComboBox(window, item);
            break;
        case KytOptionsRowKind::TextBox:
            result = KytOptionsWindow_ApplyTextBox(window, item);
            break;
        case KytOptionsRowKind::Path:
            result = KytOptionsWindow_ApplyPath(window, item);
            break;
        case KytOptionsRowKind::Trackbar:
            result = KytOptionsWindow_ApplyTrackbar(window, item);
            break;
        default:
            break;
        }
        // Stops at the first failure. Values already written to the clone are not undone here; the
        // OK handling restores its earlier copy.
        if (result != 1) {
            KYT_LOG_W(TAG, "KytOptionsWindow_Apply: the value of %s could not be written", item->setting.c_str());
            return -1;
        }
    }
    return 1;
}

// ---- shared handlers ----

void KytOptionsWindow_BrowseFolder(KytOptionsWindow*, KytOptionsItem* item)
{
    KytFileDialog* dialog = KytFileDialog_New(0);
    if (!dialog)
        return;
    KytFileDialog_AddOptions(dialog, 0x20);
    char folder[261] = {};
    // The dialog is opened over the window that contains the row; without such a window it has no
    // owner.
    HWND owner = item->row && item->row->GetParentWindow() ? item->row->GetParentWindow()->GetHandle() : nullptr;
    // Cancelling or an empty result keeps the present path. A chosen folder changes only the
    // label, and the setting follows when OK writes.
    if (KytFileDialog_Run(dialog, owner, folder, sizeof(folder)) && folder[0])
        item->pathLabel->SetText(folder);
    KytFileDialog_Free(dialog);
}

void KytOptionsWindow_OpenFolder(KytOptionsItem* item)
{
    // A row with no path to show has nothing to open, so the click is ignored.
    if (item && item->pathLabel && *item->pathLabel->GetText())
        KytNt_ShellExecute(nullptr, "open", item->pathLabel->GetText(), nullptr, nullptr, SW_SHOWNORMAL);
}

void KytOptionsWindow_ShowLogFile()
{
    KytApp* app = KytApp_Get();
    if (!app)
        return;
    const char* file = KytApp_GetLogFile(app);
    // The file is selected in its folder only if it exists. Before anything has been logged, the
    // log folder is opened instead.
    struct stat st {};
    if (file && ::stat(file, &st) == 0)
        KytUiUtilities_OpenFolderAndSelect(file);
    else if (const char* folder = KytApp_GetLogPath(app))
        KytNt_ShellExecute(nullptr, "open", folder, nullptr, nullptr, SW_SHOWNORMAL);
    // Released last, balancing the get above, because the file and folder names used here were
    // obtained from the application object.
    KytApp_Release();
}

// ---- the window ----

KytOptionsWindow* KytOptionsWindow_New(KytSettings* settings, int scope, HWND owner)
{
    // The answer about the service is taken before the singleton reference is given back. It is
    // asked once and fixed for the lifetime of the window.
    KytSingleton* guard = KytSingleton_Get();
    const bool service = KytSingleton_HasServiceInstance(guard);
    if (guard)
        KytSingleton_Release();
    return KytOptionsWindow_NewEx(settings, scope, owner, service);
}

KytOptionsWindow* KytOptionsWindow_NewEx(KytSettings* settings, int scope, HWND owner, bool serviceRunning)
{
    // Bits outside the two known scopes are masked off below, so at least one of those two must be
    // set; otherwise the window would have no pages.
    if (!settings || (scope & KYT_OPTIONS_SCOPE_BOTH) == 0)
        return nullptr;
    auto* w = new (std::nothrow) KytOptionsWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    w->scope = scope & KYT_OPTIONS_SCOPE_BOTH;
    w->serviceRunning = serviceRunning;
    w->theme = KytResource_Get();
    // The dialog works on its own copy, so a cancelled dialog leaves the caller's object
    // unchanged.
    w->settings = KytSettings_Clone(settings);
    if (!w->settings || (serviceRunning && !ChainedSystemSettings(w->settings))) {
        KYT_LOG_W(TAG, "KytOptionsWindow_New: no settings to edit");
        // The cleanup accepts a half-built window whose frame and pages do not exist yet, so this
        // path needs no separate teardown.
        KytOptionsWindow_Free(w);
        return nullptr;
    }
    return w;
}

bool KytOptionsWindow_RegisterCallback(KytOptionsWindow* window, const char* name, KytCallbackFunction function,
                                       void* context)
{
    if (!window || !name || std::strcmp(name, KYT_OPTIONS_ON_APPLY) != 0)
        return false;
    // The stored type must match the expected signature exactly, as the cast below gives up the
    // compiler's own check. A null function skips the test and thereby removes the callback.
    if (function.function && function.type != KytCallback_TypeOf<void(void*, KytOptionsWindow*)>())
        return false;
    window->onApply = reinterpret_cast<void (*)(void*, KytOptionsWindow*)>(function.function);
    window->onApplyContext = context;
    return true;
}

int KytOptionsWindow_Run(KytOptionsWindow* window)
{
    // A window runs once. A second call returns -1, and so does a call after a failed build, as
    // the frame pointer stays set until the window is freed.
    if (!window || window->window)
        return -1;
    window->window = new (std::nothrow) KytUiWindow();
    if (!window->window || Build(window) != 1)
        return -1;
    // Opens the edit section that a successful OK closes; the result of closing it tells whether
    // the user should be asked to restart.
    KytSettings_EditEnter(window->settings);
    if (g_hook)
        g_hook(g_hookUser, window);
    window->running = true;
    const int result = window->window->RunDialog();
    window->running = false;
    return result;
}

void KytOptionsWindow_Focus(KytOptionsWindow* window)
{
    if (window && window->hwnd) {
        ShowWindow(window->hwnd, SW_SHOW);
        SetForegroundWindow(window->hwnd);
    }
}

int KytOptionsWindow_Apply(KytOptionsWindow* window)
{
    // The busy flag keeps a second OK from starting while the first is still writing or showing
    // its message.
    if (!window || !window->window || window->busy)
        return -1;
    // What the user typed is checked before anything is written.
    KytOptionsItem* firstBad = nullptr;
    KytOptionsGroup* badPage = nullptr;
    // The loop continues past the first refused row so that all wrong values are marked together
    // and old messages are cleared. Only the first one decides which page is brought forward.
    for (const auto& group : window->groups) {
        for (const auto& item : group->items) {
            if (item->visible && !CheckItem(item.get()) && !firstBad) {
                firstBad = item.get();
                badPage = group.get();
            }
        }
    }
    if (firstBad) {
        KYT_LOG_W(TAG, "KytOptionsWindow_Apply: the value of %s is refused", firstBad->setting.c_str());
        ShowPage(window, badPage->index);
        window->window->Refresh();
        return -1;
    }

    window->busy = true;
    // The way back: pages write straight into the window's settings, and this copy replaces them
    // if a later step fails. If no copy can be made, nothing is written at all.
    KytSettings* kept = KytSettings_Clone(window->settings);
    bool ok = kept != nullptr;
    for (const auto& group : window->groups) {
        if (!ok)
            break;
        if (group->apply(window, group.get()) != 1)
            ok = false;
    }
    // The pages have sent their machine-wide values one by one by now; the schema version goes
    // last, and then the server is told to save everything. While the window is locked this is
    // skipped.
    if (ok && window->serviceRunning && window->server) {
        if (KytConfigServer_SetGlobalIntProperty(window->server, "SchemaVersion",
                                                 static_cast<int32_t>(KytSettings_GetSchemaVersion(window->settings))) !=
                1 ||
            KytConfigServer_SaveGlobalSettings(window->server) != 1) {
            KYT_LOG_W(TAG, "KytOptionsWindow_Apply: the machine's settings could not be saved");
            ok = false;
        }
        // The server stays until the window closes: a later failure keeps the dialog open, and the next OK must
        // reach the machine's file again.
    }
    if (ok) {
        KytApp* app = KytApp_Get();
        const char* file = app ? KytApp_GetConfigFile(app) : nullptr;
        // The user's file is written after the machine's settings, so a failure there leaves this
        // file as it was.
        if (!file || KytSettings_WriteFile(window->settings, file) != 1) {
            KYT_LOG_W(TAG, "KytOptionsWindow_Apply: the settings file could not be written");
            ok = false;
        }
        if (app)
            KytApp_Release();
    }
    if (!ok) {
        // No copy means that no page has written yet, so the present settings are still the
        // original ones and can stay.
        if (kept) {
            KytSettings_Free(window->settings);
            window->settings = kept;
        }
        // Cleared before the message so that the dialog is usable again and OK can be retried.
        window->busy = false;
        const std::string message =
            KytDialogLook_Format(T("wndOptions.msgConfigError"), T("drex.productName"), MESSAGE_SIZE);
        KytMessageWindow_Show(window->hwnd, message.c_str(), nullptr, MB_ICONWARNING);
        return -1;
    }
    KytSettings_Free(kept);

    // The process's broker client, when there is one (none is made here).
    if (KytVaz* vaz = KytVaz_GetRef(nullptr) > 0 ? KytVaz_Get(nullptr) : nullptr) {
        // Both values are set inside one edit section, and leaving it reports whether either
        // differs from what the client had. Unchanged settings therefore cause no reconnect.
        KytVaz_EditEnter(vaz);
        KytVaz_SetEnabled(vaz, KytSettings_GetVazEnabled(window->settings));
        KytVaz_SetUrl(vaz, KytSettings_GetVazUrl(window->settings));
        const bool changed = KytVaz_EditLeave(vaz); // always left: it ends the edit section
        // A login or logout through the Connectivity page changes what the broker client may ask for as well.
        const bool signIn = KytOAuthStatusElement_IsChangedByUser(window->signInStatus);
        if (changed || signIn) {
            // The broker thread reconnects with the new URL, switch or sign-in; one refresh for all of them.
            KYT_LOG_I(TAG, "KytOptionsWindow_Apply: the broker settings changed");
            KytVaz_Refresh(vaz);
        }
        KytVaz_Release(vaz);
    }
    // Reached only after the settings were saved, so the advice to restart refers to values
    // already on disk.
    if (KytSettings_EditLeave(window->settings))
        KytMessageWindow_Show(window->hwnd, T("wndOptions.msgRestartApplyChanges"), nullptr, MB_ICONINFORMATION);
    // The listener sees the final, saved settings. The window still counts as busy, so applying
    // again from inside the callback returns -1.
    if (window->onApply)
        window->onApply(window->onApplyContext, window);
    window->busy = false;
    return 1;
}

void KytOptionsWindow_SetLocked(KytOptionsWindow* window, bool locked)
{
    if (!window)
        return;
    window->locked = locked;
    // Only items marked lockable change; the user's own settings remain editable while the window
    // is locked.
    for (const auto& group : window->groups)
        for (const auto& item : group->items)
            if (item->lockable && item->control)
                item->control->SetEnabled(locked ? 0 : 1);
    KytMachineStatusElement_SetEnabled(window->machineStatus, !locked);
    if (window->lockImage)
        window->lockImage->SetVisible(locked ? 1 : 0);
    // Once shown, the button stays visible after unlocking but is disabled. It can be pressed only
    // while the window is locked and a service is there to unlock.
    if (window->unlock) {
        if (locked)
            window->unlock->SetVisible(1);
        window->unlock->SetEnabled(locked && window->serviceRunning ? 1 : 0);
    }
    // Locking may be called before the window exists, in which case there is nothing to redraw.
    if (window->window && window->hwnd)
        window->window->Refresh();
}

int32_t KytOptionsWindow_LaunchDrexKytConfigElevated(void* user, KytConfigServer* server, const KytGuid* pipe)
{
    // A launch hook replaces the whole step, and its result is passed on unchanged to the config
    // server.
    if (g_launch)
        return g_launch(g_launchUser, server, pipe);
    (void)user;
    std::string problem;
    // Called by the config server once it is listening, because the helper needs the pipe it is to
    // connect to. A missing pipe counts as a failed launch.
    if (!pipe || KytConfigServer_StartListener(server, pipe, &problem) != 1) {
        KYT_LOG_E(TAG, "KytOptionsWindow_LaunchDrexKytConfigElevated: Failed to launch drexkyt config. (error %d)",
                  errno);
        return -1;
    }
    return 1;
}

int KytOptionsWindow_Unlock(KytOptionsWindow* window)
{
    if (!window)
        return -1;
    // Disabled during the attempt so that a second click cannot start another one. Both outcomes
    // set the button's state again through the locking function.
    if (window->unlock)
        window->unlock->SetEnabled(0);
    // A server from an earlier unlock is dropped first, so the window holds at most one at a time.
    KytConfigServer_Free(window->server);
    window->server = KytConfigServer_New();
    int result = -1;
    // The callback is registered before the server runs, since it is the running server that asks
    // for the helper to be launched.
    if (window->server &&
        KytConfigServer_RegisterCallback(window->server, KYT_CONFIG_SERVER_ON_LISTENING,
                                         KytConfigServerOnListeningFn(KytOptionsWindow_LaunchDrexKytConfigElevated),
                                         window))
        result = KytConfigServer_Run(window->server);
    // A launch hook starts no process, so there is no one to wait for and the server's own result
    // stands.
    if (result == 1 && !g_launch && KytConfigServer_WaitForListener(window->server, KYT_CONFIG_ELEVATION_WAIT_MS) != 1) {
        // The elevated process did not come (the authentication was refused, or it failed).
        KYT_LOG_E(TAG, "KytOptionsWindow_LaunchDrexKytConfigElevated: Failed to launch drexkyt config. (error %d)", -1);
        result = -1;
    }
    if (result == 1) {
        // The server is kept after success: its presence is what lets the writers send
        // machine-wide values on OK.
        KytOptionsWindow_SetLocked(window, false);
        return 1;
    }
    KytConfigServer_Free(window->server);
    // Set to null so that later writes treat the window as locked. Locking it again below also
    // makes the unlock button available for another try.
    window->server = nullptr;
    KytMessageWindow_Show(window->hwnd, T("wndOptions.msgUnlockError"), "", MB_ICONWARNING);
    KytOptionsWindow_SetLocked(window, true);
    return -1;
}

void KytOptionsWindow_Free(KytOptionsWindow* window)
{
    if (!window)
        return;
    KytConfigServer_Free(window->server);
    window->server = nullptr;
    // The timer callback uses the window and its status lines, so it is stopped before either is
    // taken apart.
    if (window->hwnd)
        KillTimer(window->hwnd, KYT_OPTIONS_URL_TIMER);
    // The status lines end their workers and leave the Connectivity page before its tree goes; the machine's line
    // first, as it follows the sign-in line.
    KytMachineStatusElement_Free(window->machineStatus);
    window->machineStatus = nullptr;
    KytOAuthStatusElement_Free(window->signInStatus);
    window->signInStatus = nullptr;
    // The pages are windows of their own inside the canvas: they go with their controls before the frame.
    for (auto& group : window->groups) {
        delete group->page;
        group->page = nullptr;
    }
    // The frame goes before the brush, the settings and the items, as its controls still refer to
    // them. Deleting the window object at the end releases the groups and, with them, the items.
    KytDialogLook_Destroy(window->window, window->hwnd);
    if (window->errorBrush)
        DeleteObject(window->errorBrush);
    if (window->theme)
        KytResource_Release();
    KytSettings_Free(window->settings);
    delete window;
}

KytSettings* KytOptionsWindow_GetSettings(KytOptionsWindow* window)
{
    // The pointer is borrowed and remains the window's. A failed OK frees this object and puts its
    // earlier copy in place, so fetch it again instead of keeping it.
    return window ? window->settings : nullptr;
}

HWND KytOptionsWindow_GetHandle(const KytOptionsWindow* window)
{
    // Null until the dialog has been built by running it.
    return window ? window->hwnd : nullptr;
}

// ---- for tests ----

void KytOptionsWindow_SetTestHook(KytOptionsWindowHook hook, void* user)
{
    // Takes effect for every window run afterwards; passing null removes the hook.
    g_hook = hook;
    g_hookUser = user;
}

void KytOptionsWindow_SetLaunchHook(KytOptionsWindowLaunchHook hook, void* user)
{
    g_launch = hook;
    g_launchUser = user;
}

std::string KytOptionsWindow_GetPageNames(const KytOptionsWindow* window)
{
    std::string names;
    if (!window)
        return names;
    // Names in list order with no trailing separator. A window of scope 2 gives
    // "General|Security|Connectivity|Advanced|Access Control".
    for (const auto& group : window->groups) {
        if (!names.empty())
            names += '|';
        names += group->name;
    }
    return names;
}

bool KytOptionsWindow_SelectPage(KytOptionsWindow* window, const char* name)
{
    if (!window || !name)
        return false;
    for (const auto& group : window->groups) {
        // Also true when the page is already the current one; false means that this window has no
        // such page, for example because of its scope.
        if (group->name == name) {
            ShowPage(window, group->index);
            return true;
        }
    }
    return false;
}

KytUiElement* KytOptionsWindow_FindControl(const KytOptionsWindow* window, const char* setting)
{
    KytOptionsItem* item = KytOptionsWindow_FindItem(window, setting);
    // Unlike the plain item lookup this leaves out hidden rows, so null can also mean that the
    // setting is outside the window's scope.
    return item && item->visible ? item->control : nullptr;
}

std::string KytOptionsWindow_GetRowError(const KytOptionsWindow* window, const char* setting)
{
    KytOptionsItem* item = KytOptionsWindow_FindItem(window, setting);
    // The visibility test matters: a row that passed its check has a hidden label, and the answer
    // is then an empty string.
    return item && item->error && item->error->IsVisible() ? item->error->GetText() : "";
}

bool KytOptionsWindow_IsLocked(const KytOptionsWindow* window)
{
    return window && window->locked;
}

std::string KytOptionsWindow_GetInfoText(const KytOptionsWindow* window, const char* setting)
{
    KytOptionsItem* item = KytOptionsWindow_FindItem(window, setting);
    if (!item)
        return "";
    // The info label takes precedence over the path, and any other kind of row gives an empty
    // string.
    if (item->info)
        return item->info->GetText();
    if (item->pathLabel)
        return item->pathLabel->GetText();
    return "";
}

KytUiElement* KytOptionsWindow_FindButton(const KytOptionsWindow* window, const char* name)
{
    if (!window || !name)
        return nullptr;
    if (std::strcmp(name, "OK") == 0)
        return window->ok;
    if (std::strcmp(name, "Cancel") == 0)
        return window->cancel;
    if (std::strcmp(name, "Unlock") == 0)
        return window->unlock;
    // Any other name is taken as a setting. A path row gives its browse button, as its control is
    // only a label; other rows give their control, whether or not it is a button.
    KytOptionsItem* item = KytOptionsWindow_FindItem(window, name);
    return item ? (item->browse ? item->browse : item->control) : nullptr;
}
