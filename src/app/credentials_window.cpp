#include "app/credentials_window.h"

#include "auth/auth.h"
#include "auth/credstore.h"
#include "core/settings.h"
#include "session/sharee.h"
#include "ui/layout.h"
#include "ui/window.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytCredentialsWindow";

const char* T(const char* key)
{
    const char* text = KytT(key);
    return text && *text ? text : key;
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
    KytUiWindow* window = nullptr;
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

int KytCredentialsWindow_Run(KytCredentialsWindow* w)
{
    if (!w)
        return -1;
    KYT_LOG_W(TAG, "KytCredentialsWindow_Run: the window cannot be built");
    return -1;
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
    delete w->window;
    volatile char* secret = w->password;
    for (size_t i = 0; i < sizeof(w->password); ++i)
        secret[i] = 0;
    delete w;
}

HWND KytCredentialsWindow_GetHandle(const KytCredentialsWindow* w)
{
    return w ? w->hwnd : nullptr;
}
