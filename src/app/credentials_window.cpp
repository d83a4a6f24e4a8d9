#include "app/credentials_window.h"

#include "app/dialog_look.h"
#include "auth/auth.h"
#include "auth/credstore.h"
#include "core/settings.h"
#include "platform/ui/combobox.h"
#include "session/sharee.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/combobox.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/textbox.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

using namespace kyt::win;

struct KytCredentialsWindowParts;

namespace {

constexpr const char* TAG = "KytCredentialsWindow";

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

// Copies the text into the field, cut to its size (one byte kept for the zero).
void CopyField(char* field, size_t size, const char* text)
{
    if (!text)
        text = "";
    const size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(field, text, n);
    std::memset(field + n, 0, size - n);
}

} // namespace

struct KytCredentialsWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    bool promptMode = false;
    uint8_t authType = 0;
    uint8_t authTypes[KYT_CREDENTIALS_MAX_TYPES] = {};
    size_t authTypeCount = 0;
    bool remember = false;
    bool autoLogin = false;
    char targetId[KYT_CREDENTIALS_TEXT_SIZE] = {};
    char username[KYT_CREDENTIALS_TEXT_SIZE] = {};
    char password[KYT_CREDENTIALS_TEXT_SIZE] = {};
    char friendlyName[KYT_CREDENTIALS_FRIENDLY_NAME_SIZE] = {};
    char friendlyText[KYT_CREDENTIALS_TEXT_SIZE] = {};
    char message[KYT_CREDENTIALS_TEXT_SIZE] = {}; // why the window is shown again (a failed attempt), or empty
    KytUiWindow* window = nullptr;
    KytCredentialsWindowParts* parts = nullptr; // the elements while Run runs (owned by the window's tree)
};

KytCredentialsRows KytCredentialsWindow_RowsFor(uint32_t type, bool promptMode)
{
    KytCredentialsRows rows;
    switch (type) {
    case KYT_AUTH_TYPE_SRP:
        rows.known = rows.password = rows.remember = rows.authType = true;
        rows.mainButtonKey = "wndCredentials.btnLogin";
        break;
    case KYT_AUTH_TYPE_NTLM:
    case KYT_AUTH_TYPE_SRD:
        rows.known = rows.username = rows.password = rows.remember = rows.autoLogin = rows.authType = true;
        rows.mainButtonKey = "wndCredentials.btnLogin";
        break;
    case KYT_AUTH_TYPE_PFP:
        rows.known = rows.friendlyName = rows.friendlyText = true;
        rows.friendlyReadOnly = rows.deny = promptMode;
        rows.authType = !promptMode;
        rows.mainButtonKey = promptMode ? "wndCredentials.btnAccept" : "wndCredentials.btnRequest";
        break;
    default:
        break;
    }
    return rows;
}

KytCredentialsWindow* KytCredentialsWindow_New()
{
    return new (std::nothrow) KytCredentialsWindow();
}

void KytCredentialsWindow_SetOwner(KytCredentialsWindow* w, HWND owner)
{
    if (w)
        w->owner = owner;
}

void KytCredentialsWindow_SetAuthTypes(KytCredentialsWindow* w, const uint8_t* types, size_t count)
{
    if (!w)
        return;
    w->authTypeCount = types ? std::min(count, KYT_CREDENTIALS_MAX_TYPES) : 0;
    if (w->authTypeCount)
        std::memcpy(w->authTypes, types, w->authTypeCount);
}

void KytCredentialsWindow_SetAuthType(KytCredentialsWindow* w, uint32_t type)
{
    if (w)
        w->authType = static_cast<uint8_t>(type);
}

uint32_t KytCredentialsWindow_GetAuthType(const KytCredentialsWindow* w)
{
    return w ? w->authType : 0;
}

void KytCredentialsWindow_SetPromptMode(KytCredentialsWindow* w, bool prompt)
{
    if (w)
        w->promptMode = prompt;
}

int KytCredentialsWindow_SetFriendlyName(KytCredentialsWindow* w, const char* text)
{
    if (w)
        CopyField(w->friendlyName, sizeof(w->friendlyName), text);
    return 1;
}

int KytCredentialsWindow_SetFriendlyText(KytCredentialsWindow* w, const char* text)
{
    if (w)
        CopyField(w->friendlyText, sizeof(w->friendlyText), text);
    return 1;
}

void KytCredentialsWindow_SetMessage(KytCredentialsWindow* w, const char* text)
{
    if (w)
        CopyField(w->message, sizeof(w->message), text);
}

const char* KytCredentialsWindow_GetMessage(const KytCredentialsWindow* w)
{
    return w ? w->message : "";
}

void KytCredentialsWindow_ClearPassword(KytCredentialsWindow* w)
{
    if (!w)
        return;
    volatile char* secret = w->password;
    for (size_t i = 0; i < sizeof(w->password); ++i)
        secret[i] = 0;
}

void KytCredentialsWindow_LoadFromSharee(KytCredentialsWindow* w, KytSharee* sharee)
{
    if (!w || !sharee)
        return;
    KytAuth* auth = KytSharee_GetAuth(sharee);
    if (const char* user = KytAuth_GetUsername(auth))
        CopyField(w->username, sizeof(w->username), user);
    if (const char* pass = KytAuth_GetPassword(auth))
        CopyField(w->password, sizeof(w->password), pass);
    const KytSettings* settings = KytSharee_GetSettings(sharee);
    const char* name = KytSettings_GetFriendlyName(settings);
    CopyField(w->friendlyName, sizeof(w->friendlyName), name && *name ? name : T("unknown"));
    CopyField(w->targetId, sizeof(w->targetId), KytSettings_GetTargetId(settings));
    w->remember = KytAuth_GetRememberPassword(auth);
    w->autoLogin = KytAuth_GetAutomaticLogin(auth);
}

namespace {

constexpr size_t TITLE_SIZE = 126;
KytCredentialsHook g_hook = nullptr;
void* g_hookUser = nullptr;

struct AuthItem {
    uint8_t type;
    const char* key;
};
constexpr AuthItem AUTH_ITEMS[] = {
    {KYT_AUTH_TYPE_SRP, "wndCredentials.cmbAuthSRP"},
    {KYT_AUTH_TYPE_SRD, "wndCredentials.cmbAuthSRD"},
    {KYT_AUTH_TYPE_PFP, "wndCredentials.cmbAuthPFP"},
    {KYT_AUTH_TYPE_NTLM, "wndCredentials.cmbAuthNTLM"},
};

const char* AuthItemKey(uint8_t type)
{
    for (const AuthItem& item : AUTH_ITEMS)
        if (item.type == type)
            return item.key;
    return nullptr;
}

void SetRowVisible(KytUiElement* label, KytUiElement* field, bool visible)
{
    if (label)
        label->SetVisible(visible ? 1 : 0);
    if (field)
        field->SetVisible(visible ? 1 : 0);
}

std::string TextOf(KytUiTextBox* box)
{
    char* text = nullptr;
    std::string out;
    if (box && box->DupText(&text) >= 0 && text)
        out = text;
    std::free(text);
    return out;
}

// The text in the field of an editable combo box.
std::string ComboText(KytUiElement* box)
{
    char buffer[KYT_CREDENTIALS_TEXT_SIZE] = {};
    if (box && box->GetHandle())
        GetWindowTextX(box->GetHandle(), buffer, sizeof(buffer));
    return buffer;
}

} // namespace

struct KytCredentialsWindowParts {
    KytUiVLayout* root = nullptr;
    KytUiLabel* message = nullptr;
    KytUiLabel* usernameLabel = nullptr;
    KytUiComboBox* usernameBox = nullptr;
    KytUiLabel* passwordLabel = nullptr;
    KytUiPasswordBox* passwordBox = nullptr;
    KytUiLabel* friendlyNameLabel = nullptr;
    KytUiTextBox* friendlyNameBox = nullptr;
    KytUiLabel* friendlyTextLabel = nullptr;
    KytUiTextBox* friendlyTextBox = nullptr;
    KytUiCheckBox* remember = nullptr;
    KytUiCheckBox* autoLogin = nullptr;
    KytUiLabel* authLabel = nullptr;
    KytUiComboBox* authBox = nullptr;
    KytUiHLayout* bar = nullptr;
    KytUiButton* mainButton = nullptr;
    KytUiButton* denyButton = nullptr;
};

namespace {

KytUiLabel* AddLabel(KytUiElement* parent, const char* key)
{
    auto* label = new KytUiLabel(parent);
    label->SetText(T(key));
    label->SetHeight(24);
    label->SetInnerVertAlign(KytUiAlignment_Bottom);
    label->SetMargin(20, 4, 20, 4);
    return label;
}

void FieldLook(KytUiElement* field)
{
    field->SetHeight(24);
    field->SetMargin(20, 0, 20, 10);
}

// Shows the rows of the selected type, sizes the window to them and moves the focus.
void ApplyType(KytCredentialsWindow* w)
{
    KytCredentialsWindowParts* p = w->parts;
    const KytCredentialsRows rows = KytCredentialsWindow_RowsFor(w->authType, w->promptMode);
    if (!rows.known)
        return;
    SetRowVisible(p->usernameLabel, p->usernameBox, rows.username);
    SetRowVisible(p->passwordLabel, p->passwordBox, rows.password);
    SetRowVisible(p->friendlyNameLabel, p->friendlyNameBox, rows.friendlyName);
    SetRowVisible(p->friendlyTextLabel, p->friendlyTextBox, rows.friendlyText);
    p->friendlyNameBox->SetReadOnly(rows.friendlyReadOnly ? 1 : 0);
    p->friendlyTextBox->SetReadOnly(rows.friendlyReadOnly ? 1 : 0);
    p->remember->SetVisible(rows.remember ? 1 : 0);
    p->autoLogin->SetVisible(rows.autoLogin ? 1 : 0);
    SetRowVisible(p->authLabel, p->authBox, rows.authType);
    p->mainButton->SetText(T(rows.mainButtonKey));
    p->denyButton->SetVisible(rows.deny ? 1 : 0);
    w->window->SetDefaultButton(p->mainButton);
    w->window->Refresh();
    w->window->SizeToContent();
    if (w->authType == KYT_AUTH_TYPE_SRP)
        SetFocus(p->passwordBox->GetHandle());
    else if (w->authType == KYT_AUTH_TYPE_NTLM || w->authType == KYT_AUTH_TYPE_SRD)
        SetFocus(p->usernameBox->GetHandle());
}

// The user names the vault holds for the target and the selected type.
void FillUsernames(KytCredentialsWindow* w)
{
    KytUiComboBox* box = w->parts->usernameBox;
    box->Clear();
    KytCredStore* store = KytCredStore_Get();
    if (!store)
        return;
    if (const KytCredStoreEntry* entry = KytCredStore_GetEntry(store, w->targetId)) {
        const KytCredStoreType type = KytCredStore_KytAuthTypeToCredStoreType(w->authType);
        const int count = KytCredStoreEntry_GetElementCount(store, entry, type);
        int added = 0;
        int match = -1;
        for (int i = 0; i < count; ++i) {
            KytCredStoreSrdRecord record{};
            if (!KytCredStoreEntry_GetData(store, entry, type, static_cast<size_t>(i), &record))
                continue;
            record.username[sizeof(record.username) - 1] = '\0';
            box->AddItem(record.username);
            if (match < 0 && strcasecmp(record.username, w->username) == 0)
                match = added;
            ++added;
        }
        if (match >= 0)
            box->SetSelection(match);
    }
    KytCredStore_Release();
}

int OnUsernameSelected(KytUiElement* element, void* user, int32_t*)
{
    auto* w = static_cast<KytCredentialsWindow*>(user);
    const int position = static_cast<KytUiComboBox*>(element)->GetSelection();
    if (position < 0)
        return 0;
    KytCredStore* store = KytCredStore_Get();
    if (!store)
        return 0;
    if (const KytCredStoreEntry* entry = KytCredStore_GetEntry(store, w->targetId)) {
        const KytCredStoreType type = KytCredStore_KytAuthTypeToCredStoreType(w->authType);
        KytCredStoreSrdRecord record{};
        char* password = nullptr;
        if (KytCredStoreEntry_GetData(store, entry, type, static_cast<size_t>(position), &record) &&
            KytCredStoreEntry_GetPassword(store, entry, type, &record.id, &password) && password) {
            w->parts->passwordBox->SetText(password);
        }
        if (password) {
            std::memset(password, 0, KYT_CREDSTORE_PASSWORD_SIZE);
            std::free(password);
        }
    }
    KytCredStore_Release();
    return 0;
}

int OnAuthSelected(KytUiElement* element, void* user, int32_t*)
{
    auto* w = static_cast<KytCredentialsWindow*>(user);
    const int position = static_cast<KytUiComboBox*>(element)->GetSelection();
    if (position < 0)
        return 0;
    // The items are the offered types that have one, in the offered order.
    int index = -1;
    for (size_t i = 0; i < w->authTypeCount; ++i)
        if (AuthItemKey(w->authTypes[i]) && ++index == position) {
            w->authType = w->authTypes[i];
            break;
        }
    ApplyType(w);
    FillUsernames(w);
    return 0;
}

int OnRemember(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytCredentialsWindow*>(user);
    const bool checked = w->parts->remember->IsChecked();
    w->parts->autoLogin->SetEnabled(checked ? 1 : 0);
    if (!checked)
        w->parts->autoLogin->SetChecked(0);
    return 0;
}

int OnMain(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytCredentialsWindow*>(user);
    KytCredentialsWindowParts* p = w->parts;
    if (p->usernameBox->IsVisible())
        CopyField(w->username, sizeof(w->username), ComboText(p->usernameBox).c_str());
    if (p->passwordBox->IsVisible()) {
        std::string secret = TextOf(p->passwordBox);
        CopyField(w->password, sizeof(w->password), secret.c_str());
        std::fill(secret.begin(), secret.end(), '\0');
    }
    if (p->friendlyNameBox->IsVisible())
        CopyField(w->friendlyName, sizeof(w->friendlyName), TextOf(p->friendlyNameBox).c_str());
    if (p->friendlyTextBox->IsVisible())
        CopyField(w->friendlyText, sizeof(w->friendlyText), TextOf(p->friendlyTextBox).c_str());
    if (p->remember->IsVisible())
        w->remember = p->remember->IsChecked();
    if (p->autoLogin->IsVisible())
        w->autoLogin = p->autoLogin->IsChecked();
    w->window->EndDialog(1);
    return 0;
}

int OnDeny(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytCredentialsWindow*>(user)->window->EndDialog(2);
    return 0;
}

int OnClose(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytCredentialsWindow*>(user)->window->EndDialog(2);
    return 0;
}

bool Build(KytCredentialsWindow* w)
{
    KytCredentialsWindowParts* p = w->parts;
    p->root = new KytUiVLayout(w->window);
    if (KytResource* theme = KytResource_Get()) {
        p->root->SetBackground(KytResource_GetWindowBrush(theme));
        KytResource_Release();
    }
    // Why the window comes again: the text of the failed attempt, above the fields (no row without one).
    if (w->message[0]) {
        p->message = new KytUiLabel(p->root);
        p->message->SetText(w->message);
        p->message->SetHeight(24);
        p->message->SetInnerVertAlign(KytUiAlignment_Bottom);
        p->message->SetMargin(20, 4, 20, 4);
    }
    p->usernameLabel = AddLabel(p->root, "wndCredentials.lblUsername");
    p->usernameBox = new KytUiComboBox(p->root, CBS_DROPDOWN | CBS_AUTOHSCROLL);
    FieldLook(p->usernameBox);
    p->usernameBox->RegisterCallback("OnSelectionChanged", KytUiFn(OnUsernameSelected), w);
    p->passwordLabel = AddLabel(p->root, "wndCredentials.lblPassword");
    p->passwordBox = new KytUiPasswordBox(p->root);
    FieldLook(p->passwordBox);
    p->passwordBox->SetText(w->password);
    p->friendlyNameLabel = AddLabel(p->root, "wndCredentials.lblFriendlyName");
    p->friendlyNameBox = new KytUiTextBox(p->root, 0);
    FieldLook(p->friendlyNameBox);
    p->friendlyNameBox->SetText(w->friendlyName);
    p->friendlyTextLabel = AddLabel(p->root, "wndCredentials.lblFriendlyText");
    p->friendlyTextBox = new KytUiTextBox(p->root, 0);
    FieldLook(p->friendlyTextBox);
    p->friendlyTextBox->SetText(w->friendlyText);
    p->remember = new KytUiCheckBox(p->root);
    p->remember->SetText(T("wndCredentials.cbRemember"));
    p->remember->SetHeight(24);
    p->remember->SetInnerVertAlign(KytUiAlignment_Center);
    p->remember->SetMargin(20, 2, 20, 2);
    p->remember->SetChecked(w->remember ? 1 : 0);
    p->remember->RegisterCallback("OnBoxChecked", OnRemember, w);
    p->autoLogin = new KytUiCheckBox(p->root);
    p->autoLogin->SetText(T("wndCredentials.cbAuto"));
    p->autoLogin->SetHeight(24);
    p->autoLogin->SetInnerVertAlign(KytUiAlignment_Center);
    p->autoLogin->SetMargin(20, 2, 20, 2);
    p->autoLogin->SetChecked(w->autoLogin ? 1 : 0);
    p->autoLogin->SetEnabled(w->remember ? 1 : 0);
    p->authLabel = new KytUiLabel(p->root);
    p->authLabel->SetText(T("wndCredentials.lblAuth"));
    p->authLabel->SetHeight(24);
    p->authLabel->SetInnerVertAlign(KytUiAlignment_Bottom);
    p->authLabel->SetMargin(20, 0, 20, 10);
    p->authBox = new KytUiComboBox(p->root, CBS_DROPDOWNLIST);
    FieldLook(p->authBox);
    int selected = -1;
    int index = 0;
    for (size_t i = 0; i < w->authTypeCount; ++i) {
        const char* key = AuthItemKey(w->authTypes[i]);
        if (!key)
            continue;
        p->authBox->AddItem(T(key));
        if (w->authTypes[i] == w->authType && selected < 0)
            selected = index;
        ++index;
    }
    if (selected >= 0)
        p->authBox->SetSelection(selected);
    p->authBox->RegisterCallback("OnSelectionChanged", KytUiFn(OnAuthSelected), w);
    p->bar = KytDialogLook_AddButtonBar(p->root);
    p->mainButton = new KytUiButton(p->bar, IDOK);
    p->mainButton->SetText(T("wndCredentials.btnLogin"));
    p->mainButton->SetSize(98, 24);
    p->mainButton->SetMarginAll(4);
    p->mainButton->RegisterCallback("OnClick", OnMain, w);
    p->denyButton = new KytUiButton(p->bar, IDCANCEL);
    p->denyButton->SetText(T("wndCredentials.btnDeny"));
    p->denyButton->SetSize(98, 24);
    p->denyButton->SetMarginAll(4);
    p->denyButton->RegisterCallback("OnClick", OnDeny, w);

    ApplyType(w);
    FillUsernames(w);
    SetWindowTextX(p->usernameBox->GetHandle(), w->username);
    return true;
}

} // namespace

void KytCredentialsWindow_SetTestHook(KytCredentialsHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

int KytCredentialsWindow_Run(KytCredentialsWindow* w)
{
    if (!w || w->window)
        return -1;
    w->parts = new (std::nothrow) KytCredentialsWindowParts();
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->parts || !w->window) {
        delete w->window;
        w->window = nullptr;
        delete w->parts;
        w->parts = nullptr;
        return -1;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytCredentialsWindow");
    window->SetTitle(KytDialogLook_Format(T("wndCredentials.title"), T("drex.productName"), TITLE_SIZE).c_str());
    window->SetOwnerWindow(w->owner);
    window->SetClientSize(300, 100);
    window->SetModal(1);
    window->SetExStyle(0x10001);
    window->SetStyle(0x80C80000);
    window->RegisterCallback("OnClose", OnClose, w);
    int rc = -1;
    if (window->Create() == 1 && window->GetHandle()) {
        w->hwnd = window->GetHandle();
        Build(w);
        if (w->message[0])
            KYT_LOG_I(TAG, "asking again: \"%s\"", w->message);
        window->CenterOnOwner();
        if (g_hook) {
            KytCredentialsWindowParts* p = w->parts;
            KytCredentialsView view;
            view.window = w->hwnd;
            view.message = p->message;
            view.username = p->usernameBox;
            view.password = p->passwordBox;
            view.friendlyName = p->friendlyNameBox;
            view.friendlyText = p->friendlyTextBox;
            view.remember = p->remember;
            view.autoLogin = p->autoLogin;
            view.authType = p->authBox;
            view.mainButton = p->mainButton;
            view.denyButton = p->denyButton;
            g_hook(g_hookUser, &view);
        }
        rc = window->RunDialog();
    } else {
        KYT_LOG_W(TAG, "KytCredentialsWindow_Run: the window could not be built");
    }
    w->hwnd = nullptr;
    delete w->window;
    w->window = nullptr;
    delete w->parts;
    w->parts = nullptr;
    return rc;
}

const char* KytCredentialsWindow_GetUsername(const KytCredentialsWindow* w)
{
    return w ? w->username : "";
}

const char* KytCredentialsWindow_GetPassword(const KytCredentialsWindow* w)
{
    return w ? w->password : "";
}

const char* KytCredentialsWindow_GetFriendlyName(const KytCredentialsWindow* w)
{
    return w ? w->friendlyName : "";
}

const char* KytCredentialsWindow_GetFriendlyText(const KytCredentialsWindow* w)
{
    return w ? w->friendlyText : "";
}

bool KytCredentialsWindow_GetRemember(const KytCredentialsWindow* w)
{
    return w && w->remember;
}

bool KytCredentialsWindow_GetAutoLogin(const KytCredentialsWindow* w)
{
    return w && w->autoLogin;
}

void KytCredentialsWindow_Free(KytCredentialsWindow* w)
{
    if (!w)
        return;
    volatile char* secret = w->password;
    for (size_t i = 0; i < sizeof(w->password); ++i)
        secret[i] = 0;
    delete w;
}

HWND KytCredentialsWindow_GetHandle(const KytCredentialsWindow* w)
{
    return w ? w->hwnd : nullptr;
}
