#include "app/cert_prompt.h"

#include "core/app.h"
#include "rtc/certstore.h"
#include "ui/window.h"
#include "utils/log.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <strings.h>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytCertificateExceptionWindow";
constexpr size_t ROW_HOST_SIZE = 400; // host text kept in a row, its zero included

// The process-wide store over the application's "known_hosts".
KytCertStore* TakeStore()
{
    KytApp* app = KytApp_Get();
    KytCertStore* store = KytCertStore_Get(app ? KytApp_GetKnownHostsFile(app) : nullptr);
    KytApp_Release();
    return store;
}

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

std::vector<KytCertExceptionRow> KytCertExceptionDlg_Rows(const KytCertException* head)
{
    std::vector<KytCertExceptionRow> rows;
    for (const KytCertException* e = head; e; e = KytCertException_GetNext(e)) {
        size_t length = 0;
        const uint8_t* hash = KytCertException_GetHash(e, &length);
        std::string host = KytCertException_GetHostname(e) ? KytCertException_GetHostname(e) : "";
        if (host.size() > ROW_HOST_SIZE - 1)
            host.resize(ROW_HOST_SIZE - 1);
        rows.push_back({std::move(host), hash ? HexOf(hash, length) : std::string()});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const KytCertExceptionRow& a, const KytCertExceptionRow& b) {
        const int byHost = strcasecmp(a.host.c_str(), b.host.c_str());
        return byHost != 0 ? byHost < 0 : a.hash < b.hash;
    });
    return rows;
}

KytCertificateExceptionWindow* KytCertificateExceptionWindow_New(HWND, KytCert*, const char*)
{
    return nullptr;
}

KytUiWindow* KytCertificateExceptionWindow_GetWindow(KytCertificateExceptionWindow*)
{
    return nullptr;
}

int KytCertificateExceptionWindow_Run(HWND owner, KytCert* peer, const char* host)
{
    KytCertificateExceptionWindow* prompt = KytCertificateExceptionWindow_New(owner, peer, host);
    KytUiWindow* window = KytCertificateExceptionWindow_GetWindow(prompt);
    return window ? window->RunDialog() : -1;
}

struct KytCertExceptionDlg {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytUiWindow* window = nullptr;
    KytCertStore* store = nullptr; // one reference, released by Free
};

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

int KytCertExceptionDlg_Show(KytCertExceptionDlg* dialog)
{
    return dialog ? 1 : -1;
}

void KytCertExceptionDlg_Free(KytCertExceptionDlg* dialog)
{
    if (!dialog)
        return;
    delete dialog->window;
    if (dialog->store)
        KytCertStore_Release();
    delete dialog;
}

KytUiWindow* KytCertExceptionDlg_GetWindow(KytCertExceptionDlg* dialog)
{
    return dialog ? dialog->window : nullptr;
}

// The store's list is edited under its lock and handed back at once, so that connections checking certificates
// meanwhile are not held up by an open dialog.
int KytCertExceptionDlg_RemoveHost(KytCertExceptionDlg* dialog, const char* host)
{
    if (!dialog || !dialog->store)
        return -1;
    KytCertException* head = KytCertStore_GetExceptions(dialog->store);
    if (KytCertException* node = host ? KytCertException_FindElement(head, host) : nullptr) {
        KytCertException_Remove(&head, node);
        KytCertException_Free(node);
    }
    const int left = KytCertException_GetElementCount(head);
    KytCertStore_ReleaseExceptions(dialog->store, head);
    if (KytCertStore_SaveExceptions(dialog->store) != 1)
        KYT_LOG_W(TAG, "the exceptions could not be written");
    return left;
}

int KytCertExceptionDlg_RemoveAll(KytCertExceptionDlg* dialog)
{
    if (!dialog || !dialog->store)
        return -1;
    KytCertException* head = KytCertStore_GetExceptions(dialog->store);
    KytCertException_FreeList(&head);
    KytCertStore_ReleaseExceptions(dialog->store, head);
    if (KytCertStore_SaveExceptions(dialog->store) != 1)
        KYT_LOG_W(TAG, "the exceptions could not be written");
    return 0;
}
