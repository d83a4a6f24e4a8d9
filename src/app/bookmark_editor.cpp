/*
 * Shows a modal form that adds a bookmark or edits a given one, together with its credentials. New
 * creates the window, whose OnCreate makes the boxes, and in edit mode Fill loads the stored
 * values; RunDialog then runs the loop. Saving validates the boxes through their callbacks, copies
 * the texts into the bookmark, and writes the bookmark and then its entry in the credential store,
 * which is found by the bookmark's id. The chosen credential type decides which credential boxes
 * are enabled and which must be filled. The editor owns the bookmark only in add mode, until the
 * saved list takes it over.
 */
#include "app/bookmark_editor.h"

#include "app/bookmarks_window.h"
#include "app/connection.h"
#include "app/dialog_look.h"
#include "core/bookmark.h"
#include "platform/ui/dialog.h"
#include "ui/button.h"
#include "ui/combobox.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/message_window.h"
#include "ui/textbox.h"
#include "ui/window.h"
#include "utils/app.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytAddEditBookmarkWindow";
constexpr size_t TITLE_SIZE = 256;
// Compared with std::string::size, so these limits count bytes and not characters.
constexpr size_t NAME_MAX_BYTES = 255; // name and address
// One less than the buffers that Fill reads the entry back into, which leaves room for the
// terminating zero.
constexpr size_t USERNAME_MAX_BYTES = KYT_CREDSTORE_USERNAME_SIZE - 1;
constexpr size_t PASSWORD_MAX_BYTES = KYT_CREDSTORE_PASSWORD_SIZE - 1;
// The usual text of a GUID: 32 hexadecimal digits and 4 hyphens.
constexpr size_t UNIQUE_ID_MAX_CHARS = 36;

// The credential-type rows of the combo box.
struct AuthRow {
    KytCredStoreType type;
    const char* key;
};
// The position here is the row in the combo box: OnCreate adds the rows in this order, and
// SelectedType and AuthTypeToIndex translate both ways. The NONE row must stay first, because
// OnCreate selects row 0 and an unknown type falls back to it.
constexpr AuthRow AUTH_ROWS[] = {
    {KYT_CREDSTORE_TYPE_NONE, "wndAddEditBookmark.lblAuthTypeNone"},
    {KYT_CREDSTORE_TYPE_SRP, "wndAddEditBookmark.lblAuthTypeSRP"},
    {KYT_CREDSTORE_TYPE_SRD, "wndAddEditBookmark.lblAuthTypeSRD"},
};

KytAddEditBookmarkWindowHook g_hook = nullptr;
void* g_hookUser = nullptr;

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

} // namespace

struct KytAddEditBookmarkWindow {
    bool addMode = false;
    // A reference to the credential store, given back in Free. It may be null: the form still
    // opens then, but SaveCredentials fails.
    KytCredStore* vault = nullptr;
    KytBookmark* bookmark = nullptr; // owned in add mode until the list takes it
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytUiWindow* window = nullptr;
    KytUiTextBox* name = nullptr;
    KytUiTextBox* address = nullptr;
    KytUiTextBox* uniqueId = nullptr;
    KytUiComboBox* authType = nullptr;
    KytUiTextBox* username = nullptr;
    KytUiPasswordBox* password = nullptr;
    KytUiButton* save = nullptr;
    KytUiButton* cancel = nullptr;
};

namespace {

// The whole text of a box (empty when it has none).
std::string TextOf(KytUiTextBox* box)
{
    // DupText hands over a malloc copy, which is freed here once it is in the string. A failed
    // read looks the same as an empty box.
    char* text = nullptr;
    if (!box || box->DupText(&text) < 0 || !text)
        return std::string();
    std::string s(text);
    std::free(text);
    return s;
}

std::string Trim(const std::string& s)
{
    // For "  ab " the first kept position is 2 and the last is 3, so two characters are taken from
    // position 2. Text of blanks alone gives an empty string.
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const size_t last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

KytCredStoreType SelectedType(KytAddEditBookmarkWindow* w)
{
    // No selection (-1) or a row outside the table counts as no credentials.
    const int row = w->authType ? w->authType->GetSelection() : -1;
    return row >= 0 && row < static_cast<int>(sizeof(AUTH_ROWS) / sizeof(AUTH_ROWS[0])) ? AUTH_ROWS[row].type
                                                                                        : KYT_CREDSTORE_TYPE_NONE;
}

bool HasControlCharacters(const std::string& s)
{
    // The bytes are taken as unsigned: as a signed char, 0xC3 would be -61 and pass for a control
    // character, and names with non-ASCII letters would be refused. Tabs and line breaks are
    // refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// ---- validation ----

int ValidateName(KytUiElement*, void* user, intptr_t)
{
    // One of the OnValidate callbacks, which OnSave reaches through Validate: 1 accepts the box, 0
    // refuses it. A name is required and takes 1 to 255 bytes.
    const std::string name = TextOf(static_cast<KytAddEditBookmarkWindow*>(user)->name);
    return !name.empty() && name.size() <= NAME_MAX_BYTES && !HasControlCharacters(name) ? 1 : 0;
}

// Empty, or a target as the connection takes it; never longer than its field.
int ValidateAddress(KytUiElement*, void* user, intptr_t)
{
    const std::string address = TextOf(static_cast<KytAddEditBookmarkWindow*>(user)->address);
    // The length is tested on the untrimmed text, which is also what SaveBookmark stores, so 256
    // blanks are refused although they trim to nothing.
    if (address.size() > NAME_MAX_BYTES)
        return 0;
    if (Trim(address).empty())
        return 1;
    const KytTargetProblem problem = KytConnectionWindow_CheckTarget(address.c_str(), nullptr, 0);
    return problem == KytTargetProblem::None ? 1 : 0;
}

int ValidateUniqueId(KytUiElement*, void* user, intptr_t)
{
    const std::string text = TextOf(static_cast<KytAddEditBookmarkWindow*>(user)->uniqueId);
    // The unique id is optional; SaveBookmark passes null to the bookmark for an empty box.
    if (text.empty())
        return 1;
    KytGuid guid{};
    return text.size() <= UNIQUE_ID_MAX_CHARS && KytGuid_StrToBin(text.c_str(), &guid) ? 1 : 0;
}

int ValidateUsername(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytAddEditBookmarkWindow*>(user);
    const std::string name = TextOf(w->username);
    if (name.size() > USERNAME_MAX_BYTES)
        return 0;
    // Only the SRD type needs a user name. For the other types OnAuthTypeChanged has emptied the
    // box, and requiring one would block saving.
    return SelectedType(w) == KYT_CREDSTORE_TYPE_SRD && name.empty() ? 0 : 1;
}

int ValidatePassword(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytAddEditBookmarkWindow*>(user);
    const std::string password = TextOf(w->password);
    if (password.size() > PASSWORD_MAX_BYTES)
        return 0;
    // Both SRP and SRD need a password; only the NONE type goes without.
    return SelectedType(w) != KYT_CREDSTORE_TYPE_NONE && password.empty() ? 0 : 1;
}

void ShowError(KytAddEditBookmarkWindow* w, const char* key)
{
    KytMessageWindow_Show(w->hwnd, T(key), nullptr, MB_ICONERROR);
}

// ---- the credential type ----

int OnAuthTypeChanged(KytUiElement*, void* user, int32_t*)
{
    // Brings the two credential boxes in line with the chosen type. A box the type does not use is
    // emptied as well as disabled, so SaveCredentials stores no leftover from an earlier choice:
    // going from SRD to SRP drops the user name but keeps the password. The last argument is
    // unused, which lets New and Fill call this directly with null.
    auto* w = static_cast<KytAddEditBookmarkWindow*>(user);
    switch (SelectedType(w)) {
    case KYT_CREDSTORE_TYPE_SRP:
        w->username->SetText("");
        w->username->SetEnabled(0);
        w->password->SetEnabled(1);
        break;
    case KYT_CREDSTORE_TYPE_SRD:
        w->username->SetEnabled(1);
        w->password->SetEnabled(1);
        break;
    default:
        w->username->SetText("");
        w->password->SetText("");
        w->username->SetEnabled(0);
        w->password->SetEnabled(0);
        break;
    }
    return 0;
}

// ---- saving ----

bool SaveCredentials(KytAddEditBookmarkWindow* w)
{
    if (!w->vault)
        return false;
    KytGuid id{};
    // The bookmark's id is the key of the entry, so w->bookmark must still be alive here; in add
    // mode this runs before the list is freed.
    KytBookmark_GetId(w->bookmark, &id);
    const std::string username = TextOf(w->username);
    std::string password = TextOf(w->password);
    // Runs for the NONE type too, with both texts empty, so that choosing it replaces what was
    // stored before. Setting the entry alone is not enough for success: the store must also be
    // saved.
    const bool ok = KytCredStore_SetSharedEntry(w->vault, &id, SelectedType(w), username.c_str(), password.c_str()) &&
                    KytCredStore_Save(w->vault);
    // Overwrites this copy with zeros before its memory is released. The length stays the same, so
    // the string needs no new buffer and the old characters are the ones written over.
    password.assign(password.size(), '\0');
    return ok;
}

bool SaveBookmark(KytAddEditBookmarkWindow* w)
{
    const std::string name = TextOf(w->name);
    const std::string address = TextOf(w->address);
    // The texts go into the record itself, in edit mode the caller's bookmark, before anything is
    // written to disk.
    if (!KytBookmark_SetLabel(w->bookmark, name.c_str()) || !KytBookmark_SetTargetId(w->bookmark, address.c_str()))
        return false;
    const std::string unique = Trim(TextOf(w->uniqueId));
    KytGuid guid{};
    if (unique.empty()) {
        KytBookmark_SetUniqueId(w->bookmark, nullptr);
    } else if (KytGuid_StrToBin(unique.c_str(), &guid)) {
        KytBookmark_SetUniqueId(w->bookmark, &guid);
    } else {
        return false;
    }
    // In edit mode the credentials are written only after the bookmark itself was saved; a failure
    // there leaves the store as it was.
    if (!w->addMode)
        return KytBookmark_Save(w->bookmark, nullptr) && SaveCredentials(w);
    KytApp* app = KytApp_Get();
    // The path comes from the application object and is used until the list is saved, so the
    // reference is released only at the end, on the way out with or without a folder.
    const char* folder = app ? KytApp_GetBookmarkPath(app) : nullptr;
    bool ok = false;
    if (folder) {
        // A new bookmark is added by loading the stored list, appending to it and saving the whole
        // list again. The list's address is passed to Append, since the head may change.
        KytBookmark* list = KytBookmarkList_Load(folder);
        KytBookmarkList_Append(&list, w->bookmark);
        const bool listSaved = KytBookmarkList_Save(list, folder, KYT_BOOKMARK_SAVE_BY_ID);
        const bool credentialsSaved = SaveCredentials(w);
        ok = listSaved && credentialsSaved;
        KytBookmarkList_Free(&list); // the list owned the bookmark now
        // The bookmark was freed with the list. Without this, KytAddEditBookmarkWindow_Free would
        // free it a second time, as the editor is still in add mode.
        w->bookmark = nullptr;
    }
    if (app)
        KytApp_Release();
    return ok;
}

int OnSave(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytAddEditBookmarkWindow*>(user);
    struct Check {
        KytUiElement* box;
        const char* key;
    };
    // In the order of the boxes on the form. The first box refused is the one reported, and the
    // window stays open for a correction; nothing has been saved at that point.
    const Check checks[] = {
        {w->name, "wndAddEditBookmark.msgInvalidName"},         {w->address, "wndAddEditBookmark.msgInvalidAddress"},
        {w->uniqueId, "wndAddEditBookmark.msgInvalidUniqueId"}, {w->username, "wndAddEditBookmark.msgInvalidUsername"},
        {w->password, "wndAddEditBookmark.msgInvalidPassword"},
    };
    for (const Check& check : checks) {
        if (check.box->Validate() != 1) {
            ShowError(w, check.key);
            return 0;
        }
    }
    if (!w->bookmark || !SaveBookmark(w)) {
        KYT_LOG_W(TAG, "OnSave: the bookmark could not be saved");
        ShowError(w, "wndAddEditBookmark.msgSaveFailed");
    } else if (KytBookmarksWindow* bookmarks = KytBookmarksWindow_Current()) {
        // Tells an open bookmarks window that the data changed, after a successful save only. The
        // message is posted, so this dialog can end without waiting for the other window to handle
        // it.
        PostMessageW(KytBookmarksWindow_GetHandle(bookmarks), KYT_BOOKMARKS_WM_CHANGED, 0, 0);
    }
    w->window->EndDialog(1);
    return 0;
}

int OnCancel(KytUiElement*, void* user, intptr_t)
{
    // 2 is the value of IDCANCEL. OnClose gives the same result, so callers need not tell Cancel
    // from closing the window.
    static_cast<KytAddEditBookmarkWindow*>(user)->window->EndDialog(2);
    return 0;
}

// ---- construction ----

KytUiTextBox* AddBox(KytUiTextBox* box, const char* cueKey)
{
    // With the margins of 20 on both sides a box takes 320 across. The box is returned so that it
    // can be created, set up and stored in one expression.
    box->SetSize(280, 24);
    box->SetMargin(20, 0, 20, 10);
    box->SetCueBanner(T(cueKey));
    return box;
}

KytUiButton* AddButton(KytUiElement* bar, int id, const char* key, KytUiHandler onClick, void* user)
{
    auto* b = new KytUiButton(bar, id);
    b->SetText(T(key));
    b->SetSize(98, 24);
    b->SetMarginAll(4);
    b->RegisterCallback("OnClick", onClick, user);
    return b;
}

int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    // Runs inside KytUiWindow::Create, before New has stored the window handle in w->hwnd, so
    // nothing here may rely on that field.
    auto* w = static_cast<KytAddEditBookmarkWindow*>(user);
    auto* root = new KytUiVLayout(element);
    auto* content = new KytUiVLayout(root);
    content->SetMarginBottom(10);
    KytDialogLook_AddHeader(content, T("wndAddEditBookmark.lblBookmark"));
    w->name = AddBox(new KytUiTextBox(content, 0), "wndAddEditBookmark.lblBookmarkName");
    w->name->RegisterCallback("OnValidate", ValidateName, w);
    w->address = AddBox(new KytUiTextBox(content, 0), "wndAddEditBookmark.lblBookmarkAddress");
    w->address->RegisterCallback("OnValidate", ValidateAddress, w);
    w->uniqueId = AddBox(new KytUiTextBox(content, 0), "wndAddEditBookmark.lblBookmarkUniqueId");
    // Limits what can be typed; ValidateUniqueId tests the length again when saving.
    w->uniqueId->SetMaxLength(static_cast<int32_t>(UNIQUE_ID_MAX_CHARS));
    w->uniqueId->RegisterCallback("OnValidate", ValidateUniqueId, w);
    KytDialogLook_AddHeader(content, T("wndAddEditBookmark.lblCredentials"));
    w->authType = new KytUiComboBox(content, CBS_DROPDOWNLIST);
    w->authType->SetSize(250, 24);
    w->authType->SetMargin(20, 0, 20, 10);
    w->authType->SetHorzAlign(KytUiAlignment_Left);
    for (const AuthRow& row : AUTH_ROWS)
        w->authType->AddItem(T(row.key));
    // The first row is selected before the callback is registered, because OnAuthTypeChanged uses
    // the user name and password boxes, which are only created further down. New calls it once
    // they exist.
    w->authType->SetSelection(0);
    w->authType->RegisterCallback("OnSelectionChanged", KytUiFn(OnAuthTypeChanged), w);
    w->username = AddBox(new KytUiTextBox(content, 0), "wndAddEditBookmark.lblBookmarkUsername");
    w->username->RegisterCallback("OnValidate", ValidateUsername, w);
    // Created separately because AddBox returns the base type KytUiTextBox, which does not convert
    // back to the password box the field holds.
    w->password = new KytUiPasswordBox(content);
    AddBox(w->password, "wndAddEditBookmark.lblBookmarkPassword");
    w->password->RegisterCallback("OnValidate", ValidatePassword, w);
    KytUiHLayout* bar = KytDialogLook_AddButtonBar(root);
    w->save = AddButton(bar, IDOK, "btnSave", OnSave, w);
    w->cancel = AddButton(bar, IDCANCEL, "btnCancel", OnCancel, w);
    return 0;
}

int OnClose(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytAddEditBookmarkWindow*>(user)->window->EndDialog(2);
    return 0;
}

// Edit mode: the bookmark's values and its vault entry.
void Fill(KytAddEditBookmarkWindow* w)
{
    if (const char* label = KytBookmark_GetLabel(w->bookmark))
        w->name->SetText(label);
    if (const char* target = KytBookmark_GetTargetId(w->bookmark))
        w->address->SetText(target);
    KytGuid unique{};
    // A bookmark without a unique id leaves the box empty, which is valid when saving.
    if (KytBookmark_GetUniqueId(w->bookmark, &unique)) {
        char text[KYT_BOOKMARK_ID_TEXT_SIZE] = {};
        KytGuid_BinToStr(&unique, text, 0);
        w->uniqueId->SetText(text);
    }
    if (!w->vault)
        return;
    KytGuid id{};
    KytBookmark_GetId(w->bookmark, &id);
    char username[KYT_CREDSTORE_USERNAME_SIZE] = {};
    char password[KYT_CREDSTORE_PASSWORD_SIZE] = {};
    const KytCredStoreType type =
        KytCredStore_GetSharedEntry(w->vault, &id, username, sizeof(username), password, sizeof(password));
    // The order matters: the row is selected first, then the boxes are enabled or emptied to match
    // it, and only then filled. Filling them earlier would lose the texts for the types that clear
    // them. With SRP the user name box stays disabled and empty, whatever the entry holds.
    w->authType->SetSelection(KytAddEditBookmarkWindow_AuthTypeToIndex(type));
    OnAuthTypeChanged(w->authType, w, nullptr);
    if (w->username->IsEnabled())
        w->username->SetText(username);
    if (w->password->IsEnabled())
        w->password->SetText(password);
    // Clears the stack copy of the password once the box has its own text.
    std::memset(password, 0, sizeof(password));
}

} // namespace

int KytAddEditBookmarkWindow_AuthTypeToIndex(KytCredStoreType type)
{
    for (size_t i = 0; i < sizeof(AUTH_ROWS) / sizeof(AUTH_ROWS[0]); ++i)
        if (AUTH_ROWS[i].type == type)
            return static_cast<int>(i);
    // A type without a row is shown as the first row, NONE.
    return 0;
}

KytAddEditBookmarkWindow* KytAddEditBookmarkWindow_New(HWND owner, KytBookmark* bookmark)
{
    auto* w = new (std::nothrow) KytAddEditBookmarkWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    // A null bookmark means add mode. The new bookmark made below is the editor's own, while one
    // passed in stays the caller's and must outlive the editor.
    w->addMode = bookmark == nullptr;
    w->bookmark = bookmark ? bookmark : KytBookmark_New();
    w->vault = KytCredStore_Get();
    w->window = new (std::nothrow) KytUiWindow();
    // This and the later failure go through Free, which gives back the store reference and the
    // bookmark made for add mode but leaves a caller's bookmark alone.
    if (!w->bookmark || !w->window) {
        KytAddEditBookmarkWindow_Free(w);
        return nullptr;
    }
    // Two insertions: the inner one puts the product name into the title, the outer one the word
    // for adding or editing.
    const std::string title =
        KytDialogLook_WithText(KytDialogLook_WithText(T("wndAddEditBookmark.title"), T("drex.productName")).c_str(),
                               T(w->addMode ? "wndAddEditBookmark.titleAdd" : "wndAddEditBookmark.titleEdit"));
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytAddEditBookmarkWindow");
    window->SetTitle(KytDialogLook_Cut(title, TITLE_SIZE - 1).c_str());
    window->SetOwnerWindow(owner);
    window->SetModal(1);
    window->SetExStyle(0x10001);
    window->SetStyle(0xC80000);
    window->RegisterCallback("OnCreate", OnCreate, w);
    window->RegisterCallback("OnClose", OnClose, w);
    // The password box is the last one OnCreate makes, so its pointer tells whether the form was
    // built. The code below uses the boxes without testing them.
    if (window->Create() != 1 || !window->GetHandle() || !w->password) {
        KYT_LOG_W(TAG, "KytAddEditBookmarkWindow_New: the window could not be created");
        KytAddEditBookmarkWindow_Free(w);
        return nullptr;
    }
    w->hwnd = window->GetHandle();
    // Row 0 is selected at this point, so both credential boxes start disabled. In edit mode Fill
    // does this again for the stored type.
    OnAuthTypeChanged(w->authType, w, nullptr);
    if (!w->addMode)
        Fill(w);
    window->Refresh();
    // The size is settled before centring, because the centred position depends on it.
    window->SizeToContent();
    window->CenterOnOwner();
    SetFocus(w->name->GetHandle());
    // Called at the end of New and not when the loop starts, so the hook sees the filled form even
    // if RunDialog is never called.
    if (g_hook)
        g_hook(g_hookUser, w);
    return w;
}

void KytAddEditBookmarkWindow_SetAddress(KytAddEditBookmarkWindow* editor, const char* text)
{
    // Replaces the text without checking it; a bad address is reported only when the user saves.
    if (editor && text && editor->address)
        editor->address->SetText(text);
}

int KytAddEditBookmarkWindow_RunDialog(KytAddEditBookmarkWindow* editor)
{
    // -1 also covers a window that has already been destroyed. Otherwise the result is the value
    // given to EndDialog.
    if (!editor || !editor->window || !editor->window->GetHandle())
        return -1;
    return editor->window->RunDialog();
}

void KytAddEditBookmarkWindow_Free(KytAddEditBookmarkWindow* editor)
{
    if (!editor)
        return;
    // The window goes first, because its callbacks hold a pointer to this record.
    KytDialogLook_Destroy(editor->window, editor->hwnd);
    // In edit mode the bookmark belongs to the caller. In add mode the pointer is null once
    // SaveBookmark has handed the bookmark to the list, so only one that was not handed over is
    // freed here.
    if (editor->addMode)
        KytBookmark_Free(editor->bookmark);
    if (editor->vault)
        KytCredStore_Release();
    delete editor;
}

HWND KytAddEditBookmarkWindow_GetHandle(const KytAddEditBookmarkWindow* editor)
{
    return editor ? editor->hwnd : nullptr;
}

void KytAddEditBookmarkWindow_SetTestHook(KytAddEditBookmarkWindowHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

KytAddEditBookmarkWindowView KytAddEditBookmarkWindow_GetView(const KytAddEditBookmarkWindow* editor)
{
    // The boxes come in the order in which OnSave checks them, with the combo box apart. A null
    // editor gives the view's default values.
    KytAddEditBookmarkWindowView view;
    if (editor) {
        view.boxes[0] = editor->name;
        view.boxes[1] = editor->address;
        view.boxes[2] = editor->uniqueId;
        view.boxes[3] = editor->username;
        view.boxes[4] = editor->password;
        view.authType = editor->authType;
    }
    return view;
}
