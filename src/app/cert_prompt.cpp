/*
 * Runs two modal dialogs over the process-wide store of certificate exceptions: one asks whether
 * to accept an untrusted peer certificate, the other lists the stored exceptions and removes them.
 * For the prompt, Run calls New, which loads the certificate's details and builds the window, then
 * waits for a button and frees everything; Accept stores an exception first if the box is ticked.
 * The exceptions dialog holds a store reference from New to Free, and Show builds its window. Its
 * removals reach the store at each click, not on closing. Whoever gets the exception list from the
 * store must hand it back with ReleaseExceptions.
 */
#include "app/cert_prompt.h"

#include "app/certificate_window.h"
#include "app/dialog_look.h"
#include "utils/app.h"
#include "platform/ui/listview.h"
#include "rtc/certinfo.h"
#include "rtc/certstore.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/image.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/listview.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <strings.h>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytCertificateExceptionWindow";
constexpr size_t ROW_HOST_SIZE = 400; // host text kept in a row, its zero included

// The process-wide store over the application's "known_hosts".
KytCertStore* TakeStore()
{
    KytApp* app = KytApp_Get();
    // Without an application the path is null. A caller that gets a store owes one
    // KytCertStore_Release for it.
    KytCertStore* store = KytCertStore_Get(app ? KytApp_GetKnownHostsFile(app) : nullptr);
    KytApp_Release();
    return store;
}

// Lower-case hex without separators, high half of each byte first: the bytes 0x0A 0xFF give
// "0aff".
std::string HexOf(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

} // namespace

// Returns 1 when the exception was stored, 0 when none was asked for and -1 on failure. The wish
// is tested first, so an unticked box gives 0 even without a certificate or host.
int KytCertificateExceptionWindow_StoreException(KytCert* peer, const char* host, bool alwaysTrust)
{
    if (!alwaysTrust)
        return 0;
    if (!peer || !host)
        return -1;
    KytCertStore* store = TakeStore();
    if (!store)
        return -1;
    const int rc = KytCertStore_AddException(store, peer, host);
    KytCertStore_Release();
    if (rc != 1)
        KYT_LOG_W(TAG, "the exception for %s could not be stored", host);
    return rc == 1 ? 1 : -1;
}

// Turns the store's list into sorted, independent text rows. Since everything is copied, the
// caller can hand the list back before it touches the user interface.
std::vector<KytCertExceptionRow> KytCertExceptionDlg_Rows(const KytCertException* head)
{
    std::vector<KytCertExceptionRow> rows;
    for (const KytCertException* e = head; e; e = KytCertException_GetNext(e)) {
        size_t length = 0;
        const uint8_t* hash = KytCertException_GetHash(e, &length);
        std::string host = KytCertException_GetHostname(e) ? KytCertException_GetHostname(e) : "";
        // Keeps at most 399 bytes of the host.
        if (host.size() > ROW_HOST_SIZE - 1)
            host.resize(ROW_HOST_SIZE - 1);
        rows.push_back({std::move(host), hash ? HexOf(hash, length) : std::string()});
    }
    // Sorts by host without regard to case, then by hash, so "alpha" comes before "Beta" and
    // several certificates of one host stand together. Rows equal in both keep the store's order.
    std::stable_sort(rows.begin(), rows.end(), [](const KytCertExceptionRow& a, const KytCertExceptionRow& b) {
        const int byHost = strcasecmp(a.host.c_str(), b.host.c_str());
        return byHost != 0 ? byHost < 0 : a.hash < b.hash;
    });
    return rows;
}

// State of one prompt, made by KytCertificateExceptionWindow_New and released by its Free. The
// controls belong to the window and are not freed one by one.
struct KytCertificateExceptionWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytUiWindow* window = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiListView* info = nullptr;
    KytUiButton* accept = nullptr;
    KytUiButton* decline = nullptr;
    KytUiButton* view = nullptr;
    KytUiCheckBox* alwaysTrust = nullptr;
    // Null when the certificate gives no SHA-256 text.
    KytUiLabel* fingerprint = nullptr;
    KytCert* peer = nullptr;         // borrowed
    KytCertInfo* document = nullptr; // owned
    // A copy of the caller's text, empty when none was given. It is shown beside the check box and
    // is the host the exception is stored under.
    std::string host;
};

namespace {

constexpr size_t PROMPT_TEXT_SIZE = 256;
KytCertPromptHook g_promptHook = nullptr;
void* g_promptHookUser = nullptr;

// Opens the certificate's details on top of the prompt. It decides nothing: the prompt stays open
// and still waits for Accept or Decline.
int OnPromptView(KytUiElement*, void* user, intptr_t)
{
    auto* p = static_cast<KytCertificateExceptionWindow*>(user);
    KytCertificateWindow* details = KytCertificateWindow_New(p->hwnd, p->peer, nullptr, nullptr, nullptr);
    KytCertificateWindow_RunDialog(details);
    return 0;
}

// Stores the exception before the dialog ends, while the check box still exists. The result of
// storing is not used: acceptance holds for this connection even if the exception could not be
// written, which StoreException logs.
int OnPromptAccept(KytUiElement*, void* user, intptr_t)
{
    auto* p = static_cast<KytCertificateExceptionWindow*>(user);
    KytCertificateExceptionWindow_StoreException(p->peer, p->host.c_str(), p->alwaysTrust->IsChecked());
    p->window->EndDialog(1);
    return 0;
}

// Ends the prompt with 2 and stores nothing, even when the box is ticked.
int OnPromptDecline(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytCertificateExceptionWindow*>(user)->window->EndDialog(2);
    return 0;
}

void AddInfoRow(KytUiListView* list, int index, const char* key, const char* value)
{
    LVITEMX item;
    item.mask = LVIF_TEXT | LVIF_GROUPID;
    item.iItem = index;
    item.pszText = KytDialogLook_Text(key);
    // Must be the id of the group that OnPromptCreate inserts, or the row would not belong to it.
    item.iGroupId = 0;
    const int at = list->InsertItem(&item);
    // The second column is addressed by the position the list reported, or by the requested index
    // if it reported none. A missing value, such as a name without a CN, shows as empty text.
    list->SetItemText(at < 0 ? index : at, 1, value ? value : "");
}

// "SHA-256: AA:BB:...", broken after each 16 bytes.
std::string FingerprintText(const char* hex)
{
    std::string out = KytDialogLook_Text("hashFunctions.sha256");
    out += ": ";
    int bytes = 0;
    for (const char* c = hex; *c; ++c) {
        // Counts the colons, each of which ends a byte, and turns each sixteenth into a line
        // break. The 32 bytes of a SHA-256 have 31 colons, so only the sixteenth is replaced and
        // two lines of 16 bytes result.
        if (*c == ':' && ++bytes % 16 == 0) {
            out += "\n";
            continue;
        }
        out += *c;
    }
    return out;
}

// Makes one button of the prompt's bottom bar. An id of 0 selects the constructor without an id;
// Accept and Decline pass IDOK and IDCANCEL.
KytUiButton* AddBarButton(KytUiElement* bar, int id, const char* key, int width, KytUiHandler onClick, void* user)
{
    auto* b = id ? new KytUiButton(bar, id) : new KytUiButton(bar);
    b->SetText(KytDialogLook_Text(key));
    b->SetSize(width, 24);
    b->SetVertAlign(KytUiAlignment_Center);
    b->SetMarginAll(4);
    b->RegisterCallback("OnClick", onClick, user);
    return b;
}

// Fills the prompt from top to bottom, in the order the parts are created. It runs inside
// w->Create(), so p->document must be loaded before, and New reads the controls made here
// afterwards.
int OnPromptCreate(KytUiElement* element, void* user, intptr_t)
{
    auto* p = static_cast<KytCertificateExceptionWindow*>(user);
    p->root = new KytUiVLayout(element);
    KytDialogLook_AddHeader(p->root, KytDialogLook_Text("wndCertificate.lblUntrustedCert"));
    auto* failed = new KytUiLabel(p->root);
    failed->SetText(KytDialogLook_Text("wndCertificate.lblFailed"));
    failed->SetMarginLeftRight(10, 10);
    failed->SetHeight(20);

    auto* row = new KytUiHLayout(p->root);
    row->SetHeight(130);
    row->SetInnerVertAlign(KytUiAlignment_Center);
    auto* warning = new KytUiImage(row);
    if (KytResource* theme = KytResource_Get()) {
        warning->SetImage(KytResource_GetMbWarning(theme), KytResource_GetMbWarning2x(theme));
        KytResource_Release();
    }
    warning->SetSize(64, 64);
    warning->SetMargin(20, 10, 20, 0);
    warning->SetHorzAlign(KytUiAlignment_Center);
    warning->SetVertAlign(KytUiAlignment_Center);
    p->info = new KytUiListView(row, 0);
    p->info->SetShowHeader(0);
    p->info->SetWidth(400);
    p->info->SetMargin(0, 10, 30, 0);
    // The native list has to exist before columns, the group and rows can go into it.
    p->info->Create();
    // Together these make up the list's width of 400.
    const int widths[2] = {100, 300};
    for (int i = 0; i < 2; ++i) {
        LVCOLUMNX c;
        c.mask = LVCF_WIDTH | LVCF_SUBITEM;
        c.cx = p->info->ScaleForDpi(widths[i]);
        c.iSubItem = i;
        p->info->InsertColumn(i, &c);
    }
    // The converted text is a heap buffer that this function owns and frees once the group has
    // been inserted.
    WCHAR* header = KytUiUtilities_Utf8ToUtf16(KytDialogLook_Text("wndCertificate.lblCertInfo"), nullptr);
    LVGROUP group;
    group.mask = LVGF_HEADER | LVGF_GROUPID;
    group.pszHeader = header;
    group.iGroupId = 0;
    p->info->InsertGroup(-1, &group);
    std::free(header);
    // The rows added below name group 0, which has been inserted by now.
    p->info->EnableGroupView(1);
    char validFrom[PROMPT_TEXT_SIZE] = {};
    char validTo[PROMPT_TEXT_SIZE] = {};
    // The pattern writes date and time in one fixed form, such as 2030-01-31T08:00:00Z, regardless
    // of the user's locale.
    KytCertInfo_FormatNotBefore(p->document, validFrom, sizeof(validFrom), "%FT%TZ");
    KytCertInfo_FormatNotAfter(p->document, validTo, sizeof(validTo), "%FT%TZ");
    AddInfoRow(p->info, 0, "wndCertificate.lblIssuedTo",
               KytCertInfo_GetSubjectValue(p->document, KYT_CERT_INFO_NAME_CN));
    AddInfoRow(p->info, 1, "wndCertificate.lblIssuedBy",
               KytCertInfo_GetIssuerValue(p->document, KYT_CERT_INFO_NAME_CN));
    AddInfoRow(p->info, 2, "wndCertificate.lblValidFrom", validFrom);
    AddInfoRow(p->info, 3, "wndCertificate.lblValidTo", validTo);

    // The fingerprint, what a user compares with the one the sharer shows before trusting: whole, in two lines
    // of 16 bytes under the list (a list column would cut it).
    if (const char* sha256 = KytCertInfo_GetSha256Fingerprint(p->document); sha256 && *sha256) {
        p->fingerprint = new KytUiLabel(p->root);
        p->fingerprint->SetText(FingerprintText(sha256).c_str());
        p->fingerprint->SetMargin(104, 0, 30, 8);
    }

    p->alwaysTrust = new KytUiCheckBox(p->root);
    // The label names the host, because a stored exception is bound to it and not to the
    // certificate alone.
    p->alwaysTrust->SetText(
        KytDialogLook_Format(KytDialogLook_Text("wndCertificate.lblAlwaysTrust"), p->host.c_str(), PROMPT_TEXT_SIZE)
            .c_str());
    p->alwaysTrust->SetHeight(24);
    p->alwaysTrust->SetMarginLeft(10);

    // Two bars share the bottom row, so that View stands on the left, apart from the two buttons
    // that end the prompt.
    auto* bottom = new KytUiHLayout(p->root);
    bottom->SetHeight(44);
    KytUiHLayout* left = KytDialogLook_AddButtonBar(bottom, KytUiAlignment_Left);
    left->SetHorzAlign(KytUiAlignment_Left);
    KytUiHLayout* right = KytDialogLook_AddButtonBar(bottom, KytUiAlignment_Right);
    right->SetHorzAlign(KytUiAlignment_Stretch);
    p->view = AddBarButton(left, 0, "wndCertificate.btnView", 130, OnPromptView, p);
    p->accept = AddBarButton(right, IDOK, "btnAccept", 96, OnPromptAccept, p);
    p->decline = AddBarButton(right, IDCANCEL, "btnDecline", 96, OnPromptDecline, p);
    return 0;
}

} // namespace

// Returns a prompt that is laid out and ready for its dialog loop. Null means that there was no
// certificate, that it could not be loaded, or that memory or the window failed. The certificate
// is only borrowed and must outlive the prompt.
KytCertificateExceptionWindow* KytCertificateExceptionWindow_New(HWND owner, KytCert* peer, const char* host)
{
    if (!peer)
        return nullptr;
    auto* p = new (std::nothrow) KytCertificateExceptionWindow();
    if (!p)
        return nullptr;
    p->owner = owner;
    p->peer = peer;
    p->host = host ? host : "";
    p->document = KytCertInfo_New();
    p->window = new (std::nothrow) KytUiWindow();
    // Loaded before the window is created, because OnPromptCreate fills the rows from the
    // document.
    if (!p->document || !p->window || KytCertInfo_Load(p->document, peer) != 1) {
        KytCertificateExceptionWindow_Free(p);
        return nullptr;
    }
    KytUiWindow* w = p->window;
    w->SetWindowClassName("KytCertificateExceptionWindow");
    w->SetTitle(KytDialogLook_Format(KytDialogLook_Text("wndCertificate.title"), KytDialogLook_Text("drex.productName"),
                                     PROMPT_TEXT_SIZE)
                    .c_str());
    w->SetOwnerWindow(owner);
    w->SetModal(1);
    w->SetExStyle(0x10001);
    w->SetStyle(0xC80000);
    // Has to be registered before Create, which is when the event arrives.
    w->RegisterCallback("OnCreate", OnPromptCreate, p);
    if (w->Create() != 1 || !w->GetHandle()) {
        KYT_LOG_W(TAG, "the certificate prompt could not be created");
        KytCertificateExceptionWindow_Free(p);
        return nullptr;
    }
    p->hwnd = w->GetHandle();
    w->Refresh();
    // The size depends on the content, for example on whether there is a fingerprint label, and
    // centring needs the final size. The order is therefore layout, size, position.
    w->SizeToContent();
    w->CenterOnOwner();
    // Called before the dialog loop starts, so that a test can arrange its clicks on the real
    // controls. The view is a local and must not be kept after the call.
    if (g_promptHook) {
        KytCertPromptView view;
        view.window = p->hwnd;
        view.accept = p->accept->GetHandle();
        view.decline = p->decline->GetHandle();
        view.view = p->view->GetHandle();
        view.fingerprint = p->fingerprint ? p->fingerprint->GetHandle() : nullptr;
        view.alwaysTrust = p->alwaysTrust->GetHandle();
        view.info = p->info->GetHandle();
        g_promptHook(g_promptHookUser, &view);
    }
    return p;
}

void KytCertificateExceptionWindow_SetTestHook(KytCertPromptHook hook, void* user)
{
    g_promptHook = hook;
    g_promptHookUser = user;
}

KytUiWindow* KytCertificateExceptionWindow_GetWindow(KytCertificateExceptionWindow* p)
{
    return p ? p->window : nullptr;
}

// Also used for prompts that New could not finish. The window goes first, then the document; the
// peer certificate is the caller's and is left alone.
void KytCertificateExceptionWindow_Free(KytCertificateExceptionWindow* p)
{
    if (!p)
        return;
    delete p->window;
    KytCertInfo_Free(p->document);
    delete p;
}

// Shows the prompt and blocks until it ends: 1 for Accept, 2 for Decline, -1 when it could not be
// made. Both other results are non-zero too, so callers must compare with 1 and not test for
// truth.
int KytCertificateExceptionWindow_Run(HWND owner, KytCert* peer, const char* host)
{
    KytCertificateExceptionWindow* prompt = KytCertificateExceptionWindow_New(owner, peer, host);
    if (!prompt)
        return -1;
    const int rc = prompt->window->RunDialog();
    KytCertificateExceptionWindow_Free(prompt);
    return rc;
}

// State of the exceptions dialog. The store reference lasts as long as the object, whereas the
// window and the controls under it are made by each Show.
struct KytCertExceptionDlg {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytUiWindow* window = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiHLayout* listRow = nullptr;
    KytUiListView* list = nullptr;
    KytUiHLayout* buttonRow = nullptr;
    KytUiHLayout* innerRow = nullptr;
    KytUiButton* remove = nullptr;
    KytUiButton* removeAll = nullptr;
    KytCertStore* store = nullptr; // one reference, released by Free
};

namespace {

constexpr size_t DLG_HOST_SIZE = 512;
KytCertExceptionDlgHook g_dlgHook = nullptr;
void* g_dlgHookUser = nullptr;

// The list is held only while it is counted, so the number can be out of date as soon as another
// thread changes the store.
int ExceptionCount(KytCertExceptionDlg* d)
{
    KytCertException* head = KytCertStore_GetExceptions(d->store);
    const int count = KytCertException_GetElementCount(head);
    KytCertStore_ReleaseExceptions(d->store, head);
    return count;
}

void FillRows(KytCertExceptionDlg* d)
{
    KytCertException* head = KytCertStore_GetExceptions(d->store);
    const std::vector<KytCertExceptionRow> rows = KytCertExceptionDlg_Rows(head);
    // Handed back before the rows are inserted, so the store is not held during the work on the
    // control.
    KytCertStore_ReleaseExceptions(d->store, head);
    d->list->DeleteAllItems();
    int index = 0;
    for (const KytCertExceptionRow& row : rows) {
        LVITEMX item;
        item.mask = LVIF_TEXT;
        item.iItem = index;
        item.pszText = row.host.c_str();
        const int at = d->list->InsertItem(&item);
        d->list->SetItemText(at < 0 ? index : at, 1, row.hash.c_str());
        ++index;
    }
}

// Keeps Remove enabled exactly while a row is selected.
int OnListSelection(KytUiElement*, void* user, intptr_t)
{
    auto* d = static_cast<KytCertExceptionDlg*>(user);
    d->remove->SetEnabled(d->list->GetSelectedIndex() >= 0 ? 1 : 0);
    return 0;
}

// Removes the selected row's exception from the store and then the row from the list. It takes
// effect at once; closing the dialog afterwards does not undo it.
int OnRemove(KytUiElement*, void* user, intptr_t)
{
    auto* d = static_cast<KytCertExceptionDlg*>(user);
    const int selected = d->list->GetSelectedIndex();
    if (selected < 0 || d->list->GetItemCount() == 0)
        return 0;
    char host[DLG_HOST_SIZE] = {};
    d->list->GetItemText(selected, 0, host, sizeof(host));
    const int left = KytCertExceptionDlg_RemoveHost(d, host);
    d->list->DeleteItem(selected);
    // The number comes from the store and not from the rows. When it reaches 0, there is nothing
    // left for this button to remove.
    d->removeAll->SetEnabled(left > 0 ? 1 : 0);
    // The selection is read again after the row has gone, so Remove does not stay enabled without
    // one.
    d->remove->SetEnabled(d->list->GetSelectedIndex() >= 0 ? 1 : 0);
    return 0;
}

// Empties the store without a further question, then the rows. With no rows left, both buttons
// have nothing to act on and are switched off.
int OnRemoveAll(KytUiElement*, void* user, intptr_t)
{
    auto* d = static_cast<KytCertExceptionDlg*>(user);
    KytCertExceptionDlg_RemoveAll(d);
    d->list->DeleteAllItems();
    d->removeAll->SetEnabled(0);
    d->remove->SetEnabled(0);
    return 0;
}

// Column widths are in pixels and do not follow the DPI by themselves. At 150 percent, 130 and 460
// become 195 and 690. The two numbers repeat those in BuildDialog and have to be changed together
// with them.
int OnDlgDpiChanged(KytUiElement*, void* user, intptr_t)
{
    auto* d = static_cast<KytCertExceptionDlg*>(user);
    if (d->list) {
        d->list->SetColumnWidth(0, d->list->ScaleForDpi(130));
        d->list->SetColumnWidth(1, d->list->ScaleForDpi(460));
    }
    return 0;
}

// Ends the loop that Show is waiting in. Show does not use the 1 passed here.
int OnDlgClose(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytCertExceptionDlg*>(user)->window->EndDialog(1);
    return 0;
}

KytUiButton* AddDlgButton(KytUiElement* bar, const char* key, KytUiHandler onClick, void* user)
{
    auto* b = new KytUiButton(bar);
    b->SetText(KytDialogLook_Text(key));
    b->SetSize(96, 24);
    b->SetVertAlign(KytUiAlignment_Center);
    b->SetMarginAll(4);
    b->RegisterCallback("OnClick", onClick, user);
    return b;
}

// Builds the controls of the exceptions dialog. Unlike the prompt, it is called by Show after
// Create has succeeded and not from an OnCreate event.
void BuildDialog(KytCertExceptionDlg* d)
{
    d->root = new KytUiVLayout(d->window);
    d->listRow = new KytUiHLayout(d->root);
    d->listRow->SetHeight(236);
    d->list = new KytUiListView(d->listRow, LVS_SINGLESEL);
    d->list->SetMarginSymmetric(10, 10);
    d->list->SetEmptyText(KytDialogLook_Text("wndOptions.certificates.lblNoCertificates"));
    d->list->Create();
    const char* headers[2] = {KytDialogLook_Text("wndCertificates.txtHostname"),
                              KytDialogLook_Text("wndCertificates.txtSignature")};
    const int widths[2] = {130, 460};
    for (int i = 0; i < 2; ++i) {
        LVCOLUMNX c;
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        c.pszText = headers[i];
        c.cx = d->list->ScaleForDpi(widths[i]);
        c.iSubItem = i;
        d->list->InsertColumn(i, &c);
    }
    d->list->RegisterCallback("OnSelectionChanged", OnListSelection, d);
    FillRows(d);
    d->buttonRow = KytDialogLook_AddButtonBar(d->root);
    d->innerRow = KytDialogLook_AddButtonBar(d->buttonRow);
    d->remove = AddDlgButton(d->innerRow, "wndCertificates.btnRemove", OnRemove, d);
    // No row is selected at first; OnListSelection enables the button later.
    d->remove->SetEnabled(0);
    d->removeAll = AddDlgButton(d->innerRow, "wndCertificates.btnRemoveAll", OnRemoveAll, d);
    d->removeAll->SetEnabled(ExceptionCount(d) > 0 ? 1 : 0);
}

} // namespace

// Only takes the store reference; the window is made by Show. Null when memory or the store is not
// available.
KytCertExceptionDlg* KytCertExceptionDlg_New(HWND owner)
{
    auto* dialog = new (std::nothrow) KytCertExceptionDlg();
    if (!dialog)
        return nullptr;
    dialog->owner = owner;
    dialog->store = TakeStore();
    if (!dialog->store) {
        delete dialog;
        return nullptr;
    }
    return dialog;
}

// Builds the window and blocks until it is closed. Returns -1 without a dialog and 1 otherwise,
// also when the window could not be made, so 1 does not prove that anything was shown.
int KytCertExceptionDlg_Show(KytCertExceptionDlg* d)
{
    if (!d)
        return -1;
    // Removes the window of an earlier Show; on the first call this is null and nothing happens.
    delete d->window;
    d->window = new (std::nothrow) KytUiWindow();
    if (!d->window)
        return 1;
    KytUiWindow* w = d->window;
    w->SetWindowClassName("KytCertExceptionDlg");
    w->SetTitle(KytDialogLook_Format(KytDialogLook_Text("wndCertificates.title"),
                                     KytDialogLook_Text("drex.productName"), PROMPT_TEXT_SIZE)
                    .c_str());
    w->SetOwnerWindow(d->owner);
    w->SetClientSize(610, 280);
    w->SetModal(1);
    w->SetStyle(0xC80000);
    w->RegisterCallback("OnDpiChanged", OnDlgDpiChanged, d);
    w->RegisterCallback("OnClose", OnDlgClose, d);
    if (w->Create() != 1 || !w->GetHandle()) {
        KYT_LOG_W(TAG, "the exceptions dialog could not be created");
        return 1;
    }
    d->hwnd = w->GetHandle();
    BuildDialog(d);
    w->Refresh();
    w->CenterOnOwner();
    // Comes after the rows are filled and before the loop starts, so a test sees the finished
    // dialog.
    if (g_dlgHook) {
        KytCertExceptionDlgView view;
        view.window = d->hwnd;
        view.list = d->list;
        view.remove = d->remove->GetHandle();
        view.removeAll = d->removeAll->GetHandle();
        g_dlgHook(g_dlgHookUser, &view);
    }
    w->RunDialog();
    // The native handle is forgotten, but the window object stays until the next Show or Free, and
    // GetWindow still returns it.
    d->hwnd = nullptr;
    return 1;
}

void KytCertExceptionDlg_SetTestHook(KytCertExceptionDlgHook hook, void* user)
{
    g_dlgHook = hook;
    g_dlgHookUser = user;
}

// Deletes the window before giving back the store reference taken in New.
void KytCertExceptionDlg_Free(KytCertExceptionDlg* dialog)
{
    if (!dialog)
        return;
    delete dialog->window;
    if (dialog->store)
        KytCertStore_Release();
    delete dialog;
}

// Null until the first Show has made a window.
KytUiWindow* KytCertExceptionDlg_GetWindow(KytCertExceptionDlg* dialog)
{
    return dialog ? dialog->window : nullptr;
}

// The store's list is edited under its lock and handed back at once, so that connections checking certificates
// meanwhile are not held up by an open dialog.
int KytCertExceptionDlg_RemoveHost(KytCertExceptionDlg* dialog, const char* host)
{
    // Returns -1 without a store, otherwise the number of exceptions left. A null or unknown host
    // removes nothing, but the list is still saved and counted.
    if (!dialog || !dialog->store)
        return -1;
    KytCertException* head = KytCertStore_GetExceptions(dialog->store);
    if (KytCertException* node = host ? KytCertException_FindElement(head, host) : nullptr) {
        // The node may be the first of the list, so the head goes in by address, and the head left
        // afterwards is the one to hand back.
        KytCertException_Remove(&head, node);
        KytCertException_Free(node);
    }
    const int left = KytCertException_GetElementCount(head);
    KytCertStore_ReleaseExceptions(dialog->store, head);
    // Saving comes after the list has been handed back with the change in it. If writing fails,
    // the exception is still gone from the list in memory and the count is returned as usual.
    if (KytCertStore_SaveExceptions(dialog->store) != 1)
        KYT_LOG_W(TAG, "the exceptions could not be written");
    return left;
}

int KytCertExceptionDlg_RemoveAll(KytCertExceptionDlg* dialog)
{
    if (!dialog || !dialog->store)
        return -1;
    KytCertException* head = KytCertStore_GetExceptions(dialog->store);
    // The head goes in by address, and what is left in it is handed back as the store's new list.
    KytCertException_FreeList(&head);
    KytCertStore_ReleaseExceptions(dialog->store, head);
    if (KytCertStore_SaveExceptions(dialog->store) != 1)
        KYT_LOG_W(TAG, "the exceptions could not be written");
    // 0 is the number of exceptions left, in line with RemoveHost; a failed write is only logged.
    return 0;
}
