// The gallery's pictures of the connection road: the connect window, the credentials window (SRP with the failure
// text, SRD, and the permission prompt a sharer shows), the certificate prompt, the certificate details window over a
// chain of two, the certificate exceptions dialog and the credential store dialog. The certificates are made with
// openssl in a folder of the gallery's own (removed afterwards); the exceptions and credentials go into the gallery's
// data folder and are removed again.
#include "gallery.h"

#include "app/cert_prompt.h"
#include "app/certificate_window.h"
#include "app/connect_window.h"
#include "app/credentials_window.h"
#include "app/credstore_dialog.h"
#include "auth/auth.h"
#include "auth/credstore.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "rtc/cert.h"
#include "ui/element.h"
#include "ui/listview.h"
#include "ui/textbox.h"
#include "ui/window.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace kyt::win;

namespace {

// Real dialogs are opened one after another, and each is photographed from inside its own loop.
// Because a dialog blocks its caller, a test hook is set first; the hook saves the picture and
// posts the click or close that lets the dialog return, and is then cleared so that it cannot fire
// for a later one. GalleryConnection makes one certificate chain, lends it to the three
// certificate functions and frees it; without a chain those pictures are left out and the others
// still come. This host name appears in the leaf, the prompt, the exceptions and the vault, so the
// pictures agree.
constexpr const char* kHost = "office-desktop.example.net";

// The click is posted, not made at once, so the hook that asks for it can return before the
// button's handler starts to end the dialog.
void Click(HWND button)
{
    PostToUiThread([button] { SendMessageW(button, BM_CLICK, 0, 0); });
}

// Posted for the same reason as in Click; WM_CLOSE then goes through the window's own queue.
void Close(HWND window)
{
    PostToUiThread([window] { PostMessageW(window, WM_CLOSE, 0, 0); });
}

// A root CA and a leaf it signed, with the extensions the details window shows; the leaf first. Null when openssl
// fails.
KytCert* MakeChain(const std::string& folder)
{
    // The steps are joined by &&, so the first failure ends the script with a non-zero status.
    // They make a self-signed CA, a request for the leaf, its extension file and the signed leaf,
    // then join the two with the leaf first. The doubled backslashes reach the shell as \n, which
    // printf turns into line ends. The serial is fixed at 0x1A2B3C, 1715004 in decimal, so it is
    // the same in each run, while the keys are new.
    const std::string script =
        "cd '" + folder +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 3650 -subj '/C=DE/O=Drex Kyt Gallery/CN=Drex Kyt Gallery Root CA'"
        " -addext basicConstraints=critical,CA:TRUE,pathlen:1 -addext keyUsage=critical,keyCertSign,cRLSign"
        " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr"
        " -subj '/C=DE/ST=Bayern/L=Munich/O=Drex Kyt Gallery/OU=Desktops/CN=" +
        std::string(kHost) +
        "' && printf 'subjectAltName=DNS:" + kHost +
        ",DNS:office.example.net\\nkeyUsage=critical,digitalSignature,keyEncipherment\\n"
        "extendedKeyUsage=serverAuth,clientAuth\\nbasicConstraints=CA:FALSE\\n' > leaf.ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x1A2B3C -days 825 -extfile leaf.ext"
        " -out leaf.pem && cat leaf.pem ca.pem > chain.pem";
    // The parentheses let one redirection silence all the commands, not just the last.
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "openssl could not make the gallery's certificates\n");
        return nullptr;
    }
    std::ifstream in(folder + "/chain.pem");
    std::stringstream text;
    text << in.rdbuf();
    // The temporary string lives until the call returns. The caller frees the chain.
    return KytCert_LoadPemChain(text.str().c_str());
}

void ConnectWindow()
{
    // The hook captures nothing, so it converts to a plain function pointer; state would have to
    // travel through the user pointer, which is null here.
    KytConnectWindow_SetTestHook(
        [](void*, HWND window) {
            GallerySaveWindow(window, "connect_window");
            Close(window);
        },
        nullptr);
    if (KytConnectWindow* w = KytConnectWindow_New(nullptr)) {
        KytConnectWindow_RunDialog(w);
        KytConnectWindow_Free(w);
    }
    KytConnectWindow_SetTestHook(nullptr, nullptr);
}

// One picture of the credentials window: its file name, the authentication type selected, and
// whether it is the permission prompt. The message is used only outside the prompt, and null
// leaves it out.
struct CredentialsShot {
    const char* name;
    uint32_t type;
    bool prompt;
    const char* message;
};

void Credentials()
{
    const uint8_t offered[] = {KYT_AUTH_TYPE_SRP, KYT_AUTH_TYPE_SRD};
    const CredentialsShot shots[] = {
        {"credentials_srp", KYT_AUTH_TYPE_SRP, false, "The authentication sequence has failed."},
        {"credentials_srd", KYT_AUTH_TYPE_SRD, false, nullptr},
        {"credentials_permission_prompt", KYT_AUTH_TYPE_PFP, true, nullptr},
    };
    // Taken by reference because the hook receives the element's address; the array outlives every
    // Run.
    for (const CredentialsShot& shot : shots) {
        KytCredentialsWindow* w = KytCredentialsWindow_New();
        if (!w)
            continue;
        if (shot.prompt) {
            KytCredentialsWindow_SetAuthType(w, shot.type);
            KytCredentialsWindow_SetPromptMode(w, true);
            KytCredentialsWindow_SetFriendlyName(w, "Ann (help desk)");
            KytCredentialsWindow_SetFriendlyText(w, "May I check the printer settings?");
        } else {
            // Both types are offered before one is selected, so the SRP and SRD pictures differ in
            // the selection and not in the choices. The entries are single bytes, so sizeof gives
            // their count, 2.
            KytCredentialsWindow_SetAuthTypes(w, offered, sizeof(offered));
            KytCredentialsWindow_SetAuthType(w, shot.type);
            if (shot.message)
                KytCredentialsWindow_SetMessage(w, shot.message);
        }
        KytCredentialsWindow_SetTestHook(
            [](void* user, const KytCredentialsView* view) {
                const auto* s = static_cast<const CredentialsShot*>(user);
                GallerySaveWindow(view->window, s->name);
                // Run returns only once the window closes, so without this the loop would stop at
                // the first shot.
                Close(view->window);
            },
            const_cast<CredentialsShot*>(&shot));
        KytCredentialsWindow_Run(w);
        KytCredentialsWindow_SetTestHook(nullptr, nullptr);
        KytCredentialsWindow_Free(w);
    }
}

// Takes the chain's first certificate, the leaf, and borrows it. The prompt is answered with its
// decline button and the answer is not used.
void CertificatePrompt(KytCert* leaf)
{
    KytCertificateExceptionWindow_SetTestHook(
        [](void*, const KytCertPromptView* view) {
            GallerySaveWindow(view->window, "certificate_prompt");
            Click(view->decline);
        },
        nullptr);
    KytCertificateExceptionWindow_Run(nullptr, leaf, (std::string(kHost) + ":4489").c_str());
    KytCertificateExceptionWindow_SetTestHook(nullptr, nullptr);
}

// The chain stays the caller's, which goes on to use it for the exceptions.
void CertificateDetails(KytCert* chain)
{
    KytCertificateWindow_SetTestHook(
        [](void*, const KytCertificateWindowView* view) {
            GallerySaveWindow(view->window, "certificate_details");
            Click(view->done);
        },
        nullptr);
    if (KytCertificateWindow* w = KytCertificateWindow_New(nullptr, chain, nullptr, nullptr, nullptr))
        KytCertificateWindow_RunDialog(w); // freed as its loop ends
    KytCertificateWindow_SetTestHook(nullptr, nullptr);
}

// Two hosts trusted for good, shown in the exceptions dialog, then taken out again.
void CertificateExceptions(KytCert* leaf)
{
    // Stored before the dialog is made, so that it has rows to show: one certificate under two
    // addresses, the first being office-desktop.example.net:4489.
    KytCertificateExceptionWindow_StoreException(leaf, (std::string(kHost) + ":4489").c_str(), true);
    KytCertificateExceptionWindow_StoreException(leaf, "192.168.1.20:5000", true);
    KytCertExceptionDlg* dialog = KytCertExceptionDlg_New(nullptr);
    if (!dialog)
        return;
    KytCertExceptionDlg_SetTestHook(
        [](void*, const KytCertExceptionDlgView* view) {
            // Row 0 exists only if the list has items; it is selected before the picture so that
            // the selection shows.
            if (view->list && view->list->GetItemCount() > 0)
                view->list->SetSelectedIndex(0);
            GallerySaveWindow(view->window, "certificate_exceptions");
            Close(view->window);
        },
        nullptr);
    KytCertExceptionDlg_Show(dialog);
    KytCertExceptionDlg_SetTestHook(nullptr, nullptr);
    // Runs after the dialog has closed, so the picture still has its rows, and before the free,
    // since it needs the dialog.
    KytCertExceptionDlg_RemoveAll(dialog);
    KytCertExceptionDlg_Free(dialog);
}

// A vault of two hosts (one with SRD credentials, one used for automatic login), the first row selected.
void CredentialStore()
{
    KytCredStore* store = KytCredStore_Get();
    if (!store)
        return;
    // Starts from an empty vault, so that earlier entries do not show up in the picture.
    KytCredStore_FreeEntries(store);
    KytCredStoreEntry* office = KytCredStore_AddEntry(store, kHost);
    KytCredStoreEntry* build = KytCredStore_AddEntry(store, "build.example.net:5000");
    // Both entries are needed for the picture; if either is missing, only the clean-up below runs.
    if (office && build) {
        KytCredStoreEntry_SetData(store, office, KYT_CREDSTORE_TYPE_SRP, nullptr, "office-password", false);
        KytCredStoreEntry_SetData(store, build, KYT_CREDSTORE_TYPE_SRP, nullptr, "build-password", false);
        // The build host ends up with three sets: one SRP password without a user name and two SRD
        // users, of which only the first passes true.
        KytCredStoreEntry_SetData(store, build, KYT_CREDSTORE_TYPE_SRD, "builder", "builder-password", true);
        KytCredStoreEntry_SetData(store, build, KYT_CREDSTORE_TYPE_SRD, "ann.admin", "admin-password", false);
        KytCredStore_Save(store);
        KytCredStoreDlg_SetTestHook(
            [](void*, const KytCredStoreDlgView* view) {
                if (view->list && view->list->GetItemCount() > 0)
                    view->list->SetSelectedIndex(0);
                GallerySaveWindow(view->window, "credential_store");
                Close(view->window);
            },
            nullptr);
        if (KytCredStoreDlg* dialog = KytCredStoreDlg_New(nullptr)) {
            KytCredStoreDlg_Show(dialog);
            KytCredStoreDlg_Free(dialog);
        }
        KytCredStoreDlg_SetTestHook(nullptr, nullptr);
    }
    // Saving the emptied vault overwrites what was saved for the picture. It also runs when an
    // entry could not be added, and the release then matches KytCredStore_Get.
    KytCredStore_FreeEntries(store);
    KytCredStore_Save(store);
    KytCredStore_Release();
}

} // namespace

void GalleryConnection()
{
    ConnectWindow();
    Credentials();
    const std::filesystem::path folder = std::filesystem::path(GalleryFolder()) / "certificates";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The error code keeps the folder call from throwing; a failure there gives a null chain, as a
    // failing openssl does.
    KytCert* chain = error ? nullptr : MakeChain(folder.string());
    if (chain) {
        // The prompt comes before CertificateExceptions, which stores an exception for the very
        // address the prompt asks about.
        CertificatePrompt(chain);
        CertificateDetails(chain);
        CertificateExceptions(chain);
        KytCert_Free(chain);
    }
    // The chain was read into memory, so the files and keys can go, whether or not the pictures
    // were made.
    std::filesystem::remove_all(folder, error);
    CredentialStore();
}
