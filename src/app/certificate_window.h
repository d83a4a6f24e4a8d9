// A modal viewer for an X.509 certificate chain: a tree of the chain's
// certificates (root-most at the top, the peer's own certificate deepest and
// selected) and, for the selected certificate, a grouped list of its fields,
// with an export of the selected certificate as a DER file. UI thread only.
#pragma once

#include "platform/ui/win_types.h"

#include <string>
#include <vector>

struct KytCert;
struct KytCertInfo;
struct KytCrl;
struct KytCertificateWindow;

// Builds the window and fills the tree for the chain (the caller's, at least
// one certificate), a trust chain, a revocation list and an expected name
// (each may be null); null when memory is short.
KytCertificateWindow* KytCertificateWindow_New(kyt::win::HWND owner, const KytCert* chain, const KytCert* trustChain,
                                               const KytCrl* crl, const char* expectedName);
// The modal loop: 0 after Done, the loop's own result otherwise, -1 without a
// window. The record is freed when the loop ends.
int KytCertificateWindow_RunDialog(KytCertificateWindow* window);
// The window while it exists, as the tests reach it.
kyt::win::HWND KytCertificateWindow_GetHandle(const KytCertificateWindow* window);
// What a test sees of the window: called when its loop is about to run (null
// removes the hook).
class KytUiTreeView;
class KytUiListView;
struct KytCertificateWindowView {
    kyt::win::HWND window = nullptr;
    KytUiTreeView* tree = nullptr;
    KytUiListView* list = nullptr;
    kyt::win::HWND exportButton = nullptr;
    kyt::win::HWND done = nullptr;
};
using KytCertificateWindowHook = void (*)(void* user, const KytCertificateWindowView* view);
void KytCertificateWindow_SetTestHook(KytCertificateWindowHook hook, void* user);

// ---- What the window shows ----

// The certificates of the tree from the root down: the chain's in reverse
// order, preceded by the trust chain's (in reverse) when the chain does not
// verify on its own under the expected name but does with the trust chain.
std::vector<const KytCert*> KytCertificateWindow_TreeOrder(const KytCert* chain, const KytCert* trustChain,
                                                           const KytCrl* crl, const char* expectedName);

// One group of the field list: its header (empty for the unnamed groups) and
// {name, value} rows, texts translated.
struct KytCertificateDetailGroup {
    std::string header;
    std::vector<std::pair<std::string, std::string>> rows;
};
std::vector<KytCertificateDetailGroup> KytCertificateWindow_Details(const KytCertInfo* info);
