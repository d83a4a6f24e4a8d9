// The two modal windows around the certificate trust exceptions of the
// certificate store. The prompt is shown during a connection when the peer's
// certificate does not verify: who it was issued to and by, its validity, a
// view of the whole certificate, and Accept (once, or always for that host
// with "Always trust" ticked) or Decline. The exceptions dialog lists the
// stored exceptions ("known_hosts") and removes one or all of them. UI thread
// only.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>
#include <string>
#include <vector>

class KytUiWindow;
struct KytCert;
struct KytCertException;
struct KytCertificateExceptionWindow;
struct KytCertExceptionDlg;

// ---- The prompt ----

// Builds and creates the prompt for the peer certificate (borrowed) and host
// text (borrowed), sized to its content and centred on the owner; null when
// it cannot be made. The caller runs RunDialog on its window: 1 Accept, 2
// Decline, -1 closed otherwise, and frees the record after it.
KytCertificateExceptionWindow* KytCertificateExceptionWindow_New(kyt::win::HWND owner, KytCert* peer, const char* host);
KytUiWindow* KytCertificateExceptionWindow_GetWindow(KytCertificateExceptionWindow* prompt);
// Deletes the window element and the certificate document, then the record.
void KytCertificateExceptionWindow_Free(KytCertificateExceptionWindow* prompt);
// New, RunDialog, Free: the dialog's result, or -1 when the prompt could not be made.
int KytCertificateExceptionWindow_Run(kyt::win::HWND owner, KytCert* peer, const char* host);
// What a test sees of a prompt: called once it is laid out, before its loop
// runs (null removes the hook).
struct KytCertPromptView {
    kyt::win::HWND window = nullptr;
    kyt::win::HWND accept = nullptr;
    kyt::win::HWND decline = nullptr;
    kyt::win::HWND view = nullptr;
    kyt::win::HWND alwaysTrust = nullptr;
    kyt::win::HWND info = nullptr;        // the list of the four fields
    kyt::win::HWND fingerprint = nullptr; // the SHA-256 fingerprint under it
};
using KytCertPromptHook = void (*)(void* user, const KytCertPromptView* view);
void KytCertificateExceptionWindow_SetTestHook(KytCertPromptHook hook, void* user);
// What Accept stores: with "Always trust" ticked the host's exception for the
// certificate (saved to "known_hosts"); 1 stored, 0 nothing to store, -1 when
// storing failed.
int KytCertificateExceptionWindow_StoreException(KytCert* peer, const char* host, bool alwaysTrust);

// ---- The exceptions dialog ----

// One row of the dialog: the host and the hash as 64 lower-case hex digits.
struct KytCertExceptionRow {
    std::string host;
    std::string hash;
};
// The rows of an exception list, sorted by host without regard to case and,
// for equal hosts, by the hash text.
std::vector<KytCertExceptionRow> KytCertExceptionDlg_Rows(const KytCertException* head);

// Takes a reference to the process-wide certificate store; null on failure.
KytCertExceptionDlg* KytCertExceptionDlg_New(kyt::win::HWND owner);
// Builds the window and runs it modally: 1, or -1 for a null record.
int KytCertExceptionDlg_Show(KytCertExceptionDlg* dialog);
// Destroys the window element, releases the store and frees the record.
void KytCertExceptionDlg_Free(KytCertExceptionDlg* dialog);
// The window while Show runs (null otherwise), as the tests reach it.
KytUiWindow* KytCertExceptionDlg_GetWindow(KytCertExceptionDlg* dialog);
// What a test sees of the running dialog: called once it is laid out, before
// its loop runs (null removes the hook).
class KytUiListView;
struct KytCertExceptionDlgView {
    kyt::win::HWND window = nullptr;
    KytUiListView* list = nullptr;
    kyt::win::HWND remove = nullptr;
    kyt::win::HWND removeAll = nullptr;
};
using KytCertExceptionDlgHook = void (*)(void* user, const KytCertExceptionDlgView* view);
void KytCertExceptionDlg_SetTestHook(KytCertExceptionDlgHook hook, void* user);
// What Remove and Remove All do to the store: take the host's exception (or
// all of them) out of its list and write "known_hosts" (also when nothing
// matched). The number of exceptions left, -1 without a store.
int KytCertExceptionDlg_RemoveHost(KytCertExceptionDlg* dialog, const char* host);
int KytCertExceptionDlg_RemoveAll(KytCertExceptionDlg* dialog);
