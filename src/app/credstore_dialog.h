// The credential store dialog: a modal window, opened from the options
// window's Credentials page, listing what the credential vault holds, one
// group per host and one row per stored credential (the host's SRP password,
// each NTLM and SRD credential) with the password masked. The user can reveal
// the selected row's password, pick the credential used for automatic login
// and remove a credential; each change is written to the vault at once, and
// the list changes only when the write succeeded. Only the selected row's
// password is ever shown in clear (decrypted by the store, which checks its
// master password first); it is masked again when the selection moves.
// UI thread only.
#pragma once

#include "platform/ui/win_types.h"

struct KytCredStoreDlg;
class KytUiWindow;
class KytUiListView;
class KytUiCheckBox;
class KytUiButton;

// The mask text of a password cell.
constexpr const char* KYT_CREDSTORE_DLG_MASK = "\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F"
                                               "\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F";

// Takes a reference to the process-wide credential store; null on failure.
KytCredStoreDlg* KytCredStoreDlg_New(kyt::win::HWND owner);
// Builds the window, fills the list and runs it modally: 1, or -1 for a null record.
int KytCredStoreDlg_Show(KytCredStoreDlg* dialog);
// Releases the store reference, destroys the window element, frees the record.
void KytCredStoreDlg_Free(KytCredStoreDlg* dialog);

// What a test sees of the running dialog: called once it is laid out, before
// its loop runs (null removes the hook).
struct KytCredStoreDlgView {
    KytCredStoreDlg* dialog = nullptr;
    kyt::win::HWND window = nullptr;
    KytUiListView* list = nullptr;
    KytUiCheckBox* reveal = nullptr;
    KytUiCheckBox* autoLogin = nullptr;
    KytUiButton* remove = nullptr;
};
using KytCredStoreDlgHook = void (*)(void* user, const KytCredStoreDlgView* view);
void KytCredStoreDlg_SetTestHook(KytCredStoreDlgHook hook, void* user);
