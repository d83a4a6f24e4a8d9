/*
 * Shows a certificate chain in a modal window: a tree with the root at the top and the peer's
 * certificate deepest, and a grouped list with the details of the selected entry. New builds the
 * elements in OnCreate, loads one KytCertInfo document for each certificate and selects the last
 * one; the selection callback then fills the list from KytCertificateWindow_Details. The tree
 * items point at documents held by the record, so these must outlive the window. RunDialog follows
 * New, runs the modal loop and frees the record itself. The test hook is shared by all windows of
 * the process.
 */
#include "app/certificate_window.h"

#include "app/dialog_look.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/listview.h"
#include "platform/ui/monitor.h"
#include "platform/ui/treeview.h"
#include "rtc/cert.h"
#include "rtc/certinfo.h"
#include "ui/button.h"
#include "ui/filedialog.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/listview.h"
#include "ui/treeview.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytCertificateWindow";
// Gives ISO 8601 text such as 2031-05-01T12:00:00Z. The Z is a literal character, not a
// conversion, so the format itself does no shift to UTC.
constexpr const char* TIME_FORMAT = "%FT%TZ";
constexpr size_t TIME_SIZE = 128;
// Holds 15 characters and the terminator, enough for "4096 bits"; snprintf cuts a longer
// translated unit instead of overrunning the buffer.
constexpr size_t KEY_SIZE_TEXT = 16;

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

struct NameRow {
    int kind;
    const char* key;
};
// The attributes of a name, in the order they are listed.
constexpr NameRow NAME_ROWS[] = {
    {KYT_CERT_INFO_NAME_C, "distinguishedName.country"},  {KYT_CERT_INFO_NAME_ST, "distinguishedName.state"},
    {KYT_CERT_INFO_NAME_L, "distinguishedName.locality"}, {KYT_CERT_INFO_NAME_O, "distinguishedName.organization"},
    {KYT_CERT_INFO_NAME_OU, "distinguishedName.orgunit"}, {KYT_CERT_INFO_NAME_CN, "distinguishedName.common"},
};

// Each bit is tested on its own against the usage mask, so one certificate can match several rows.
// The order of the table is the order on screen.
struct UsageRow {
    int bit;
    const char* key;
};
// The key-usage bits (mbed TLS values), in the order they are listed.
constexpr UsageRow USAGE_ROWS[] = {
    {0x80, "wndCertificateDetails.lblKeyUsageDigitalSig"},
    {0x40, "wndCertificateDetails.lblKeyUsageNonRepudiation"},
    {0x20, "wndCertificateDetails.lblKeyUsageKeyEncipherment"},
    {0x10, "wndCertificateDetails.lblKeyUsageDataEncipherment"},
    {0x08, "wndCertificateDetails.lblKeyUsageKeyAgreement"},
    {0x04, "wndCertificateDetails.lblKeyUsageKeyCertSign"},
    {0x02, "wndCertificateDetails.lblKeyUsageCRLSign"},
    {0x01, "wndCertificateDetails.lblKeyUsageOnlyEncipher"},
    {0x8000, "wndCertificateDetails.lblKeyUsageOnlyDecipher"},
};

// Looks up the plural form for the count and falls back to the key itself when the lookup gives
// null or empty text, so the result is never empty for a non-empty key.
const char* T_P_OR(const char* key, int count)
{
    const char* text = KytT_P(key, count);
    return text && *text ? text : key;
}

// Turns a null text into an empty one, since building a std::string from a null pointer is
// undefined. Fields the document lacks therefore keep their row, with a blank value.
std::string Or(const char* text)
{
    return text ? text : "";
}

// Builds the subject or the issuer group from the same table. An attribute the name lacks comes
// back null and gets no row, while an empty but present value is still listed. The group is
// returned even when it has no rows.
KytCertificateDetailGroup NameGroup(const char* header, const KytCertInfo* info, bool subject)
{
    KytCertificateDetailGroup group{T(header), {}};
    for (const NameRow& row : NAME_ROWS) {
        const char* value =
            subject ? KytCertInfo_GetSubjectValue(info, row.kind) : KytCertInfo_GetIssuerValue(info, row.kind);
        if (value)
            group.rows.emplace_back(T(row.key), value);
    }
    return group;
}

// Formats one end of the validity period. When the formatter reports zero or less, the buffer is
// ignored and the value is left blank.
std::string TimeText(const KytCertInfo* info, bool after)
{
    char buffer[TIME_SIZE] = {};
    const int n = after ? KytCertInfo_FormatNotAfter(info, buffer, sizeof(buffer), TIME_FORMAT)
                        : KytCertInfo_FormatNotBefore(info, buffer, sizeof(buffer), TIME_FORMAT);
    return n > 0 ? std::string(buffer) : std::string();
}

} // namespace

// Puts the certificates in display order, root first. With a chain of leaf and intermediate and a
// trust chain holding one root, the result is root, intermediate, leaf. The pointers are borrowed
// from the two chains and stay valid only as long as those do.
std::vector<const KytCert*> KytCertificateWindow_TreeOrder(const KytCert* chain, const KytCert* trustChain,
                                                           const KytCrl* crl, const char* expectedName)
{
    std::vector<const KytCert*> own;
    // The walk also ends at an entry whose count is zero, so an empty list head adds nothing.
    for (const KytCert* c = chain; c && KytCert_Count(c) > 0; c = KytCert_Next(c))
        own.push_back(c);
    std::vector<const KytCert*> trusted;
    // The trust chain is listed only when it makes the difference: verification has to fail
    // without it and succeed with it. Without an expected name no verification takes place and
    // just the peer's own chain is shown.
    if (expectedName && trustChain && KytCert_Verify(chain, nullptr, nullptr, expectedName) != 0 &&
        KytCert_Verify(chain, trustChain, crl, expectedName) == 0)
        for (const KytCert* c = trustChain; c && KytCert_Count(c) > 0; c = KytCert_Next(c))
            trusted.push_back(c);
    // From the root down: the trust chain's certificates (last first), then the chain's (the peer's own last).
    std::vector<const KytCert*> order(trusted.rbegin(), trusted.rend());
    order.insert(order.end(), own.rbegin(), own.rend());
    return order;
}

// Turns a document into display groups without touching the window. A null document gives no
// groups at all, which is how ShowDetails ends up with an empty list when nothing is selected.
std::vector<KytCertificateDetailGroup> KytCertificateWindow_Details(const KytCertInfo* info)
{
    std::vector<KytCertificateDetailGroup> groups;
    if (!info)
        return groups;
    groups.push_back(NameGroup("wndCertificateDetails.lblSubjectName", info, true));
    groups.push_back(NameGroup("wndCertificateDetails.lblIssuerName", info, false));
    // The empty header keeps these rows in a group of their own without a caption.
    groups.push_back({"",
                      {{T("wndCertificateDetails.lblSerialNumber"), Or(KytCertInfo_GetSerialNumber(info))},
                       {T("wndCertificateDetails.lblVersion"), std::to_string(KytCertInfo_GetVersion(info))},
                       {T("wndCertificateDetails.lblSigAlgorithm"), Or(KytCertInfo_GetSignatureAlgorithm(info))}}});
    groups.push_back({"",
                      {{T("wndCertificateDetails.lblNotValidBefore"), TimeText(info, false)},
                       {T("wndCertificateDetails.lblNotValidAfter"), TimeText(info, true)}}});
    // The number serves twice, as the printed value and as the count that picks the plural form of
    // the unit.
    const int bits = KytCertInfo_GetKeySize(info);
    char keySize[KEY_SIZE_TEXT] = {};
    std::snprintf(keySize, sizeof(keySize), "%d %s", bits, T_P_OR("size.bit", bits));
    groups.push_back({T("wndCertificateDetails.lblPublicKeyInfo"),
                      {{T("wndCertificateDetails.lblPublicKeyAlgorithm"), Or(KytCertInfo_GetKeyType(info))},
                       {T("wndCertificateDetails.lblPublicKeyBitSize"), keySize}}});
    // The extension groups follow the document's extension mask.
    const uint32_t extensions = KytCertInfo_GetExtensions(info);
    // The extension mask decides whether the group appears, not the usage value, so an extension
    // with none of the known bits still shows its header. As an example, a usage of 0xA0 matches
    // 0x80 and 0x20 and lists digital signature and key encipherment.
    if (extensions & KYT_CERT_INFO_EXT_KEY_USAGE) {
        const int usage = KytCertInfo_GetKeyUsage(info);
        KytCertificateDetailGroup group{T("wndCertificateDetails.lblKeyUsage"), {}};
        for (const UsageRow& row : USAGE_ROWS)
            if (usage & row.bit)
                group.rows.emplace_back(T(row.key), "");
        groups.push_back(std::move(group));
    }
    if (extensions & KYT_CERT_INFO_EXT_SUBJECT_ALT_NAME) {
        const int names = KytCertInfo_GetSubjectAltNameCount(info);
        KytCertificateDetailGroup group{T("wndCertificateDetails.lblSubjectAltName"), {}};
        for (int i = 0; i < names; ++i)
            group.rows.emplace_back(T("wndCertificateDetails.lblDNSName"), Or(KytCertInfo_GetSubjectAltName(info, i)));
        groups.push_back(std::move(group));
    }
    // A stored count of 3 is listed as a path length of 2; counts of 0 and 1 add no path length
    // row.
    if (extensions & KYT_CERT_INFO_EXT_BASIC_CONSTRAINTS) {
        const int pathLength = KytCertInfo_GetPathLenConstraint(info);
        KytCertificateDetailGroup group{T("wndCertificateDetails.lblBasicConstraints"), {}};
        group.rows.emplace_back(T("wndCertificateDetails.lblIsCertAuthority"),
                                T(KytCertInfo_GetBasicConstraintsCA(info) ? "lblYes" : "lblNo"));
        // The document keeps mbed TLS's count, one more than the constraint.
        if (pathLength - 1 > 0)
            group.rows.emplace_back(T("wndCertificateDetails.lblMaxPathLength"), std::to_string(pathLength - 1));
        groups.push_back(std::move(group));
    }
    if (extensions & KYT_CERT_INFO_EXT_EXTENDED_KEY_USAGE) {
        const int usages = KytCertInfo_GetExtendedKeyUsageCount(info);
        KytCertificateDetailGroup group{T("wndCertificateDetails.lblExtKeyUsage"), {}};
        for (int i = 0; i < usages; ++i)
            group.rows.emplace_back(Or(KytCertInfo_GetExtendedKeyUsage(info, i)), "");
        groups.push_back(std::move(group));
    }
    groups.push_back({T("wndCertificateDetails.lblFingerprints"),
                      {{T("hashFunctions.sha256"), Or(KytCertInfo_GetSha256Fingerprint(info))},
                       {T("hashFunctions.sha1"), Or(KytCertInfo_GetSha1Fingerprint(info))}}});
    return groups;
}

// State of one window, handed to each callback as its user pointer. The chains and the revocation
// list are borrowed and not freed with the record, while the window, the icon and the documents
// are owned by it.
struct KytCertificateWindow {
    // Set only after Create has succeeded, so it is still null while OnCreate runs.
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytUiWindow* window = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiTreeView* tree = nullptr;
    KytUiListView* list = nullptr;
    KytUiButton* done = nullptr;
    KytUiButton* exportButton = nullptr;
    const KytCert* chain = nullptr;
    const KytCert* trustChain = nullptr;
    const KytCrl* crl = nullptr;
    std::string expectedName;
    // Keeps a missing name apart from an empty one, which the string alone cannot do. FillTree
    // passes null on when this is false, and that switches off the trust chain check.
    bool hasExpectedName = false;
    HICON icon = nullptr;                // the shell icon of ".cer" (owned)
    int groupCounter = 0;                // never reset
    std::vector<KytCertInfo*> documents; // one per tree item, freed with the record
};

namespace {

constexpr size_t WINDOW_TITLE_SIZE = 256;
constexpr size_t EXPORT_PATH_SIZE = 260;
KytCertificateWindowHook g_hook = nullptr;
void* g_hookUser = nullptr;

// Replaces the list's content with the details of one document; a null document just clears it.
void ShowDetails(KytCertificateWindow* w, const KytCertInfo* info)
{
    w->list->DeleteAllItems();
    // Counts rows across all groups, so each group's rows go in after those of the group before.
    int index = 0;
    for (const KytCertificateDetailGroup& group : KytCertificateWindow_Details(info)) {
        // The counter goes on from one selection to the next, so a new group never gets an id that
        // an earlier selection used. If the first certificate takes ids 0 to 7, the next one
        // starts at 8.
        const int id = w->groupCounter++;
        WCHAR* header = KytUiUtilities_Utf8ToUtf16(group.header.c_str(), nullptr);
        LVGROUP g;
        g.mask = LVGF_HEADER | LVGF_GROUPID;
        g.pszHeader = header;
        g.iGroupId = id;
        // Position -1 appends the group, which keeps the order of KytCertificateWindow_Details.
        // The header text is freed only after this call has used it.
        w->list->InsertGroup(-1, &g);
        std::free(header);
        for (const auto& [name, value] : group.rows) {
            LVITEMX item;
            item.mask = LVIF_TEXT | LVIF_GROUPID;
            item.iItem = index;
            item.pszText = name.c_str();
            item.iGroupId = id;
            const int at = w->list->InsertItem(&item);
            // The value belongs to the row the control reports, which need not be the requested
            // index; the requested one is used only when the insertion returns a negative result.
            w->list->SetItemText(at < 0 ? index : at, 1, value.c_str());
            ++index;
        }
    }
    // Autosizing measures the text present at the time, so it has to follow the insertions.
    w->list->SetColumnWidth(0, LVSCW_AUTOSIZE);
    w->list->SetColumnWidth(1, LVSCW_AUTOSIZE);
}

int OnTreeSelection(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytCertificateWindow*>(user);
    HTREEITEM item = w->tree->GetSelectedItem();
    ShowDetails(w, item ? static_cast<const KytCertInfo*>(w->tree->GetItemData(item)) : nullptr);
    return 0;
}

// Nests each certificate under the one before it, so the depth in the tree follows the issuing
// order. Needs the tree to exist already, which is why New calls it after Create. The first
// failure ends the loop and keeps the items added so far.
void FillTree(KytCertificateWindow* w)
{
    HTREEITEM parent = nullptr;
    HTREEITEM last = nullptr;
    for (const KytCert* cert : KytCertificateWindow_TreeOrder(w->chain, w->trustChain, w->crl,
                                                              w->hasExpectedName ? w->expectedName.c_str() : nullptr)) {
        KytCertInfo* info = KytCertInfo_New();
        if (!info)
            break;
        if (KytCertInfo_Load(info, cert) != 1) {
            KytCertInfo_Free(info);
            break;
        }
        // Handing the document to the record before the item is inserted means it is freed with
        // the record even if the insertion fails.
        w->documents.push_back(info);
        const char* name = KytCertInfo_GetSubjectValue(info, KYT_CERT_INFO_NAME_CN);
        HTREEITEM item = w->tree->InsertItem(parent, name ? name : "");
        if (!item)
            break;
        w->tree->SetItemData(item, info);
        parent = last = item;
    }
    // Selects the deepest item, the peer's own certificate when all were loaded. The details are
    // not filled in here but arrive through OnTreeSelection.
    if (last)
        w->tree->SelectItem(last);
}

// Exports the certificate selected in the tree, which may be an issuer and not the peer's. Does
// nothing without a selection.
int OnExport(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytCertificateWindow*>(user);
    HTREEITEM item = w->tree->GetSelectedItem();
    const auto* info = item ? static_cast<const KytCertInfo*>(w->tree->GetItemData(item)) : nullptr;
    if (!info)
        return 0;
    KytFileDialog* dialog = KytFileDialog_New(1);
    if (!dialog)
        return 0;
    KytFileDialog_AddFilter(dialog, KytDialogLook_Text("wndCertificateDetails.lblFileFilterCer"), "*.cer");
    KytFileDialog_AddFilter(dialog, KytDialogLook_Text("wndCertificateDetails.lblFileFilterAll"), "*.*");
    char path[EXPORT_PATH_SIZE] = {};
    // The write happens inside the condition, as its last operand: it is reached only when the
    // dialog reports success and a path was given. The warning is therefore logged for a failed
    // write and not for a cancelled dialog.
    if (KytFileDialog_Run(dialog, w->hwnd, path, sizeof(path)) && path[0] && !KytCertInfo_SaveToFile(info, path))
        KYT_LOG_W(TAG, "the certificate could not be written to %s", path);
    KytFileDialog_Free(dialog);
    return 0;
}

// Ends the modal loop with result 0, which KytCertificateWindow_RunDialog hands back to its
// caller. The record is not freed here, as the loop is still using it.
int OnDone(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytCertificateWindow*>(user)->window->EndDialog(0);
    return 0;
}

// A small image list at the window's scale holding the ".cer" icon; the tree takes it over.
void SetTreeImages(KytCertificateWindow* w)
{
    if (!w->tree || !w->icon)
        return;
    // The pixel size is set when the image list is made, so a change of DPI needs a new list;
    // OnDpiChanged calls this again for that reason.
    const int size = w->tree->ScaleForDpi(16);
    HIMAGELIST images = ImageList_Create(size, size, ILC_COLOR32, 1, 0);
    if (!images)
        return;
    // The image list makes its own copy of the icon, so the record keeps its handle and can use it
    // again at the next scale.
    ImageList_AddIcon(images, w->icon);
    w->tree->SetImageList(images);
}

// Rebuilds the tree's images and measures the columns again for the new scale. The null checks
// here and in SetTreeImages allow for a call before OnCreate has built both controls.
int OnDpiChanged(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytCertificateWindow*>(user);
    SetTreeImages(w);
    if (w->list) {
        w->list->SetColumnWidth(0, LVSCW_AUTOSIZE);
        w->list->SetColumnWidth(1, LVSCW_AUTOSIZE);
    }
    return 0;
}

KytUiButton* AddButton(KytUiElement* bar, const char* key, KytUiHandler onClick, void* user)
{
    auto* b = new KytUiButton(bar, IDOK);
    b->SetText(KytDialogLook_Text(key));
    b->SetSize(96, 24);
    b->SetVertAlign(KytUiAlignment_Center);
    b->SetMarginAll(4);
    b->RegisterCallback("OnClick", onClick, user);
    return b;
}

// Builds the content from top to bottom: header, tree, list, button bar. It leaves the tree empty;
// New fills it once the window exists.
int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    auto* w = static_cast<KytCertificateWindow*>(user);
    w->root = new KytUiVLayout(element);
    KytDialogLook_AddHeader(w->root, KytDialogLook_Text("wndCertificateDetails.lblCertInfo"));
    w->tree = new KytUiTreeView(w->root);
    w->tree->SetHeight(80);
    w->tree->SetMarginLeftRight(10, 10);
    // Registered before any item exists, so that the first selection made by FillTree already
    // reaches the list.
    w->tree->RegisterCallback("OnSelectionChanged", OnTreeSelection, w);
    w->tree->Create();
    SetTreeImages(w);
    w->list = new KytUiListView(w->root, 0);
    w->list->SetMarginAll(10);
    w->list->SetShowHeader(0);
    w->list->SetEmptyText(KytDialogLook_Text("wndCertificateDetails.lblNoSelection"));
    w->list->Create();
    // Needed for the rows to appear under their group headers, since ShowDetails gives each row a
    // group id.
    w->list->EnableGroupView(1);
    for (int i = 0; i < 2; ++i) {
        LVCOLUMNX c;
        c.mask = LVCF_FMT | LVCF_WIDTH | LVCF_SUBITEM;
        c.fmt = LVCFMT_LEFT;
        // Both columns start with no width and get their real one from ShowDetails, once there is
        // text to measure.
        c.cx = 0;
        c.iSubItem = i;
        w->list->InsertColumn(i, &c);
    }
    auto* bottom = new KytUiHLayout(w->root);
    bottom->SetHeight(44);
    KytUiHLayout* left = KytDialogLook_AddButtonBar(bottom, KytUiAlignment_Left);
    left->SetHorzAlign(KytUiAlignment_Left);
    KytUiHLayout* right = KytDialogLook_AddButtonBar(bottom, KytUiAlignment_Right);
    right->SetHorzAlign(KytUiAlignment_Stretch);
    w->exportButton = AddButton(left, "btnExport", OnExport, w);
    w->done = AddButton(right, "btnDone", OnDone, w);
    return 0;
}

// Also used for a half-built record, where the window or the icon may still be null. The window
// goes first because its tree items point at the documents and its callbacks at the record.
void FreeRecord(KytCertificateWindow* w)
{
    delete w->window;
    if (w->icon)
        DestroyIcon(w->icon);
    for (KytCertInfo* info : w->documents)
        KytCertInfo_Free(info);
    delete w;
}

} // namespace

// Returns a window that is filled and centred but not yet running, or null when the chain is empty
// or something cannot be made; in that case everything made so far has been freed. The result is
// meant for KytCertificateWindow_RunDialog, which takes it over.
KytCertificateWindow* KytCertificateWindow_New(HWND owner, const KytCert* chain, const KytCert* trustChain,
                                               const KytCrl* crl, const char* expectedName)
{
    if (!chain || KytCert_Count(chain) < 1)
        return nullptr;
    auto* w = new (std::nothrow) KytCertificateWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    w->chain = chain;
    w->trustChain = trustChain;
    w->crl = crl;
    w->hasExpectedName = expectedName != nullptr;
    w->expectedName = expectedName ? expectedName : "";
    w->icon = KytUiUtilities_GetFileIcon(".cer", GetSystemMetrics(SM_CXICON) == 32);
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window) {
        FreeRecord(w);
        return nullptr;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytCertificateWindow");
    window->SetTitle(KytDialogLook_Format(KytDialogLook_Text("wndCertificateDetails.title"),
                                          KytDialogLook_Text("drex.productName"), WINDOW_TITLE_SIZE)
                         .c_str());
    window->SetClientSize(600, 480);
    window->SetResizable(1);
    window->SetOwnerWindow(owner);
    window->SetModal(1);
    window->SetExStyle(0x10001);
    window->SetStyle(0xC80000);
    // The callbacks have to be in place before Create, because OnCreate sets the tree that is
    // checked right after it.
    window->RegisterCallback("OnCreate", OnCreate, w);
    window->RegisterCallback("OnDpiChanged", OnDpiChanged, w);
    if (window->Create() != 1 || !window->GetHandle() || !w->tree) {
        KYT_LOG_W(TAG, "the certificate window could not be created");
        FreeRecord(w);
        return nullptr;
    }
    w->hwnd = window->GetHandle();
    FillTree(w);
    window->Refresh();
    window->CenterOnOwner();
    return w;
}

// Consumes the record on every path, also when it returns -1 for a missing window, so the caller
// must not use the pointer afterwards. Otherwise the result is that of the modal loop.
int KytCertificateWindow_RunDialog(KytCertificateWindow* w)
{
    if (!w || !w->window || !w->window->GetHandle()) {
        if (w)
            FreeRecord(w);
        return -1;
    }
    // Runs before the loop starts, when the tree is filled and the first selection made. The view
    // lives on the stack, so the hook must not keep its address.
    if (g_hook) {
        KytCertificateWindowView view;
        view.window = w->hwnd;
        view.tree = w->tree;
        view.list = w->list;
        view.exportButton = w->exportButton->GetHandle();
        view.done = w->done->GetHandle();
        g_hook(g_hookUser, &view);
    }
    const int rc = w->window->RunDialog();
    FreeRecord(w);
    return rc;
}

// Replaces the hook and its user pointer together; a null hook turns the call in
// KytCertificateWindow_RunDialog off. There is no locking.
void KytCertificateWindow_SetTestHook(KytCertificateWindowHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

// Accepts null. The handle is of use only until KytCertificateWindow_RunDialog returns, as the
// record is freed there.
HWND KytCertificateWindow_GetHandle(const KytCertificateWindow* w)
{
    return w ? w->hwnd : nullptr;
}
