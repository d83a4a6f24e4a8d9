// What the certificate windows show: the details of a certificate made here
// with the openssl tool, the tree order of a chain, and the rows of the
// exceptions dialog.
#include "app/cert_prompt.h"
#include "app/certificate_window.h"
#include "app/dialog_look.h"
#include "utils/app.h"
#include "dialog_driver.h"
#include "pki_fixture.h"
#include "ui/listview.h"
#include "ui/treeview.h"

#include "rtc/cert.h"
#include "rtc/certinfo.h"
#include "rtc/certstore.h"
#include "support/temp_dir.h"
#include "utils/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// A text as the windows show it (the key itself without a language table).
std::string K(const char* key)
{
    return KytDialogLook_Text(key);
}

// The key of a row in the test's map: its group's header and its name.
std::string R(const char* group, const char* name)
{
    // A group without a header is the empty string, so its key is just a slash and the name: R("",
    // "wndCertificateDetails.lblVersion") gives "/" plus that text. This must stay in step with
    // how the details test builds its map keys from g.header and the row's name.
    return (*group ? K(group) : std::string()) + "/" + K(name);
}

// A file that cannot be opened reads as an empty text, so a missing file and an empty one look the
// same to the callers.
std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns what the command wrote to standard output, without the line ends after it. The exit
// status is dropped: a command that fails or cannot be started shows up as a short or empty text,
// which then fails the comparison it is used in.
std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        // Appending by the count that fread returns keeps a final partial block right and does not
        // stop at a zero byte.
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    // Removing the final line ends lets the output be compared directly with a field of the
    // window, as $(...) does in a shell.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A self-signed certificate with every extension the list shows, made by openssl.
class OpensslCertificate : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so each one gets a fresh key and certificate. A failed
    // ASSERT here makes googletest skip the test's body, while TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        pem = dir.Path("cert.pem");
        const std::string key = dir.Path("key.pem");
        // The tests below expect exactly these values. Serial 4660 is 0x1234, the two DNS names
        // become two rows, and the certificate is a CA with path length 2 although its key usage
        // leaves out keyCertSign. -nodes leaves the key unencrypted, so openssl does not stop to
        // ask for a passphrase.
        const std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + pem +
            " -days 30 -set_serial 4660 -subj '/C=DE/ST=Berlin/L=Mitte/O=Kyt Test/OU=Viewers/CN=sharer.example'"
            " -addext 'keyUsage=critical,digitalSignature,keyEncipherment'"
            " -addext 'subjectAltName=DNS:sharer.example,DNS:alt.example'"
            " -addext 'basicConstraints=critical,CA:TRUE,pathlen:2'"
            " -addext 'extendedKeyUsage=serverAuth' 2>/dev/null";
        // Zero means that openssl ran and succeeded. Its error output is discarded by the command,
        // so a missing tool or an unknown option is seen here just as another status.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(pem);
        std::stringstream text;
        text << in.rdbuf();
        cert = KytCert_LoadPemData(text.str().c_str());
        ASSERT_NE(cert, nullptr);
    }
    void TearDown() override { KytCert_Free(cert); }

    // The option goes in front of -in, so one call asks openssl about the same PEM file the
    // fixture loaded. The answer is a line such as "serial=1234".
    std::string Openssl(const char* what) { return Shell("openssl x509 -noout " + std::string(what) + " -in " + pem); }

    kyt_test::TempDir dir;
    std::string pem;
    KytCert* cert = nullptr;
};

// The details are checked twice over: the headers as a list, because their order matters, and the
// rows through a map, because they are easier to find by name. The expected values come from the
// openssl command in SetUp or from asking openssl again about the finished file.
TEST_F(OpensslCertificate, TheDetailsListEveryFieldInItsGroup)
{
    KytCertInfo* info = KytCertInfo_New();
    ASSERT_EQ(KytCertInfo_Load(info, cert), 1);
    const auto groups = KytCertificateWindow_Details(info);
    std::vector<std::string> headers;
    std::map<std::string, std::string> rows;
    // The map folds rows of the same name in the same group into one, the last winning. The two
    // groups without a header also share the prefix "/", so their rows are told apart by name
    // alone.
    for (const auto& g : groups) {
        headers.push_back(g.header);
        for (const auto& [name, value] : g.rows)
            rows[g.header + "/" + name] = value;
    }
    // Without a language table the keys stand for their texts.
    EXPECT_EQ(headers, (std::vector<std::string>{
                           K("wndCertificateDetails.lblSubjectName"), K("wndCertificateDetails.lblIssuerName"), "", "",
                           K("wndCertificateDetails.lblPublicKeyInfo"), K("wndCertificateDetails.lblKeyUsage"),
                           K("wndCertificateDetails.lblSubjectAltName"), K("wndCertificateDetails.lblBasicConstraints"),
                           K("wndCertificateDetails.lblExtKeyUsage"), K("wndCertificateDetails.lblFingerprints")}));
    // A row that is not there makes operator[] return an empty string, so a missing field fails as
    // "" against "DE".
    EXPECT_EQ(rows[R("wndCertificateDetails.lblSubjectName", "distinguishedName.country")], "DE");
    EXPECT_EQ(rows[R("wndCertificateDetails.lblSubjectName", "distinguishedName.state")], "Berlin");
    EXPECT_EQ(rows[R("wndCertificateDetails.lblSubjectName", "distinguishedName.locality")], "Mitte");
    EXPECT_EQ(rows[R("wndCertificateDetails.lblSubjectName", "distinguishedName.organization")], "Kyt Test");
    EXPECT_EQ(rows[R("wndCertificateDetails.lblSubjectName", "distinguishedName.orgunit")], "Viewers");
    EXPECT_EQ(rows[R("wndCertificateDetails.lblSubjectName", "distinguishedName.common")], "sharer.example");
    // The certificate is self-signed, so its issuer is its own subject.
    EXPECT_EQ(rows[R("wndCertificateDetails.lblIssuerName", "distinguishedName.common")], "sharer.example");
    // Extensions exist only from X.509 version 3 on, and this certificate has several.
    EXPECT_EQ(rows[R("", "wndCertificateDetails.lblVersion")], "3");
    // openssl prints "serial=1234" (hex) and "notBefore=Dec 17 03:00:00 2026 GMT".
    std::string serial = rows[R("", "wndCertificateDetails.lblSerialNumber")];
    // The window may group the digits with colons while openssl prints them in one run, so the
    // colons go before the comparison: "12:34" becomes "1234".
    serial.erase(std::remove(serial.begin(), serial.end(), ':'), serial.end());
    // "serial=" is seven characters, so substr(7) leaves the bare hex digits.
    EXPECT_EQ(serial, Openssl("-serial").substr(7));
    const std::string before = rows[R("", "wndCertificateDetails.lblNotValidBefore")];
    // cut takes what follows the equals sign and date turns it into the window's format, in UTC:
    // "notBefore=Dec 17 03:00:00 2026 GMT" becomes "2026-12-17T03:00:00Z". The -d option with a
    // free-form date is that of GNU date.
    EXPECT_EQ(Shell("date -u -d \"$(openssl x509 -noout -startdate -in " + pem + " | cut -d= -f2)\" +%FT%TZ"), before);
    EXPECT_EQ(Shell("date -u -d \"$(openssl x509 -noout -enddate -in " + pem + " | cut -d= -f2)\" +%FT%TZ"),
              rows[R("", "wndCertificateDetails.lblNotValidAfter")]);
    // The unit is a plural text that depends on the number. When the lookup gives null or an empty
    // text the key stands in for it, so without a language table the row reads "2048 size.bit".
    EXPECT_EQ(rows[R("wndCertificateDetails.lblPublicKeyInfo", "wndCertificateDetails.lblPublicKeyBitSize")],
              "2048 " + std::string(KytT_P("size.bit", 2048) && *KytT_P("size.bit", 2048) ? KytT_P("size.bit", 2048)
                                                                                          : "size.bit"));
    // count looks for a row without creating it, which operator[] would do. These rows matter by
    // being there at all: the two usages asked for in SetUp have one each, and keyCertSign, which
    // was not asked for, has none.
    EXPECT_EQ(rows.count(R("wndCertificateDetails.lblKeyUsage", "wndCertificateDetails.lblKeyUsageDigitalSig")), 1u);
    EXPECT_EQ(rows.count(R("wndCertificateDetails.lblKeyUsage", "wndCertificateDetails.lblKeyUsageKeyEncipherment")),
              1u);
    EXPECT_EQ(rows.count(R("wndCertificateDetails.lblKeyUsage", "wndCertificateDetails.lblKeyUsageKeyCertSign")), 0u);
    EXPECT_EQ(rows[R("wndCertificateDetails.lblBasicConstraints", "wndCertificateDetails.lblIsCertAuthority")],
              K("lblYes"));
    EXPECT_EQ(rows[R("wndCertificateDetails.lblBasicConstraints", "wndCertificateDetails.lblMaxPathLength")], "2");
    // The alternative names are looked up in the groups, not in the map, since rows with equal
    // names would have replaced each other there. The second row must be the second DNS name of
    // the command, so the certificate's order is kept.
    const auto alt = std::find_if(groups.begin(), groups.end(), [](const auto& g) {
        return g.header == K("wndCertificateDetails.lblSubjectAltName");
    });
    ASSERT_NE(alt, groups.end());
    ASSERT_EQ(alt->rows.size(), 2u);
    EXPECT_EQ(alt->rows[1].second, "alt.example");
    // The fingerprints match openssl's ("sha256 Fingerprint=AB:CD:...").
    auto hex = [](std::string text) {
        // Keeps what follows the equals sign, so "sha256 Fingerprint=AB:CD" becomes "ABCD".
        // Without an equals sign find gives npos, npos + 1 wraps to 0 and the whole text stays.
        text = text.substr(text.find('=') + 1);
        text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
        return text;
    };
    // Brings the window's fingerprint to the form hex leaves: no colons and capital letters, as
    // openssl prints them. The cast to unsigned char is needed because toupper is undefined for
    // negative values other than EOF.
    auto plain = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
        for (char& ch : text)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return text;
    };
    EXPECT_EQ(plain(rows[R("wndCertificateDetails.lblFingerprints", "hashFunctions.sha256")]),
              hex(Openssl("-fingerprint -sha256")));
    EXPECT_EQ(plain(rows[R("wndCertificateDetails.lblFingerprints", "hashFunctions.sha1")]),
              hex(Openssl("-fingerprint -sha1")));
    KytCertInfo_Free(info);
}

// With no further certificates passed in, the order holds the certificate itself, and as the same
// pointer, not a copy.
TEST_F(OpensslCertificate, ASelfSignedCertificateIsTheOnlyTreeItem)
{
    const auto order = KytCertificateWindow_TreeOrder(cert, nullptr, nullptr, "sharer.example");
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(order[0], cert);
}

// The input has "Alpha.example" with the c hash before "alpha.example" with the b hash. Ignoring
// case the hosts are equal, so the hash decides and b comes first. Sorting by bytes would have put
// the capital A in front.
TEST(CertificateExceptions, RowsAreSortedByHostIgnoringCaseThenByHash)
{
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    const std::string text =
        "zeta.example " + a + "\nAlpha.example " + c + "\nalpha.example " + b + "\nbeta.example:5000 " + a + "\n";
    KytCertException* head = nullptr;
    ASSERT_EQ(KytCertException_ParseBuffer(&head, text.c_str()), 1);
    const auto rows = KytCertExceptionDlg_Rows(head);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].host, "alpha.example");
    EXPECT_EQ(rows[0].hash, b);
    EXPECT_EQ(rows[1].host, "Alpha.example");
    EXPECT_EQ(rows[1].hash, c);
    EXPECT_EQ(rows[2].host, "beta.example:5000");
    EXPECT_EQ(rows[3].host, "zeta.example");
    // A null head is an empty list, so it gives no rows.
    EXPECT_TRUE(KytCertExceptionDlg_Rows(nullptr).empty());
    KytCertException_FreeList(&head);
}

} // namespace

namespace {

// Works on the known hosts file that the app itself names, so the test writes its own content
// first and deletes the file at the end.
TEST(CertificateExceptions, RemoveAndRemoveAllRewriteKnownHosts)
{
    KytApp* app = KytApp_Get();
    ASSERT_NE(app, nullptr);
    // The path is copied into a string before the release, so it does not depend on the app object
    // afterwards.
    const std::string file = KytApp_GetKnownHostsFile(app);
    KytApp_Release();
    const std::string a(64, 'a'), b(64, 'b');
    ASSERT_EQ(KytCertException_WriteToFile(file.c_str(), ("one.example " + a + "\ntwo.example " + b + "\n").c_str()),
              1);

    KytCertExceptionDlg* dialog = KytCertExceptionDlg_New(nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(KytCertExceptionDlg_RemoveHost(dialog, "nothing.example"), 2); // nothing matched, still written
    EXPECT_EQ(FileText(file), "one.example " + a + "\ntwo.example " + b + "\n");
    // The result tells the cases apart: 1 for a host that was removed, 2 above when no entry
    // matched. RemoveAll below reports its success as 0.
    EXPECT_EQ(KytCertExceptionDlg_RemoveHost(dialog, "one.example"), 1);
    EXPECT_EQ(FileText(file), "two.example " + b + "\n");
    EXPECT_EQ(KytCertExceptionDlg_RemoveAll(dialog), 0);
    EXPECT_EQ(FileText(file), "");
    KytCertExceptionDlg_Free(dialog);
    std::remove(file.c_str());
}

} // namespace

namespace {

// Filled in by the hook while the dialog is open and checked after Show has returned. The flags
// start at the opposite of what the run with entries expects, so a hook that did not run fails the
// test.
struct DialogRun {
    std::vector<std::string> hosts; // the rows as shown
    bool removeAtStart = true;
    bool removeAllAtStart = false;
    bool removeSelected = false;
    std::string afterRemove;
    bool removeAllAfter = true;
    std::string knownHosts;
    bool empty = false;
};

// Runs the real dialog twice, first with three entries and then with an empty file, where neither
// button may be enabled.
TEST(CertificateExceptions, TheDialogShowsSortedRowsAndSavesEachRemoval)
{
    KytApp* app = KytApp_Get();
    const std::string file = KytApp_GetKnownHostsFile(app);
    KytApp_Release();
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    for (bool empty : {false, true}) {
        const std::string text =
            empty ? "" : "zeta.example " + a + "\nAlpha.example " + b + "\nmid.example:5000 " + c + "\n";
        ASSERT_EQ(KytCertException_WriteToFile(file.c_str(), text.c_str()), 1);
        DialogRun run;
        run.knownHosts = file;
        run.empty = empty;
        // The hook captures nothing and reaches the test's state through the user pointer. It
        // records how the dialog looks on opening, then posts the clicks for later.
        KytCertExceptionDlg_SetTestHook(
            [](void* user, const KytCertExceptionDlgView* view) {
                auto* r = static_cast<DialogRun*>(user);
                for (int i = 0; i < view->list->GetItemCount(); ++i) {
                    char host[512] = {};
                    view->list->GetItemText(i, 0, host, sizeof(host));
                    r->hosts.push_back(host);
                }
                r->removeAtStart = kyt::win::IsWindowEnabled(view->remove);
                r->removeAllAtStart = kyt::win::IsWindowEnabled(view->removeAll);
                // The posted step can run after this hook has returned, so it takes its own copy
                // of the view instead of the pointer.
                const KytCertExceptionDlgView v = *view;
                kyt_test::Soon([r, v] {
                    if (!r->empty) {
                        // Index 1 counts in the sorted list: Alpha.example, mid.example:5000,
                        // zeta.example. In the file that entry is the last one.
                        v.list->SetSelectedIndex(1); // "mid.example:5000"
                        r->removeSelected = kyt::win::IsWindowEnabled(v.remove);
                        kyt_test::Click(v.remove);
                        // The file is read between the two clicks, which shows that a removal is
                        // saved at once and not when the dialog closes.
                        r->afterRemove = FileText(r->knownHosts);
                        kyt_test::Click(v.removeAll);
                        r->removeAllAfter = kyt::win::IsWindowEnabled(v.removeAll);
                    }
                    // Sent in both passes, since the empty one also needs its dialog closed for
                    // Show to return.
                    kyt::win::SendMessageW(v.window, kyt::win::WM_CLOSE, 0, 0);
                });
            },
            &run);
        KytCertExceptionDlg* dialog = KytCertExceptionDlg_New(nullptr);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(KytCertExceptionDlg_Show(dialog), 1);
        KytCertExceptionDlg_Free(dialog);
        // The hook holds the address of run, which ends with this pass of the loop, so it is taken
        // away before the next dialog is made.
        KytCertExceptionDlg_SetTestHook(nullptr, nullptr);
        kyt::win::test::Flush();
        EXPECT_FALSE(run.removeAtStart);
        if (empty) {
            EXPECT_TRUE(run.hosts.empty());
            EXPECT_FALSE(run.removeAllAtStart);
            continue;
        }
        EXPECT_EQ(run.hosts, (std::vector<std::string>{"Alpha.example", "mid.example:5000", "zeta.example"}));
        EXPECT_TRUE(run.removeAllAtStart);
        EXPECT_TRUE(run.removeSelected);
        // The remaining entries keep the file's order, zeta before Alpha: sorting is for the list
        // and does not reach the file.
        EXPECT_EQ(run.afterRemove, "zeta.example " + a + "\nAlpha.example " + b + "\n");
        EXPECT_FALSE(run.removeAllAfter);
        EXPECT_EQ(FileText(file), "");
    }
    // Without a dialog Show reports -1, unlike the 1 of a normal run.
    EXPECT_EQ(KytCertExceptionDlg_Show(nullptr), -1);
    std::remove(file.c_str());
}

} // namespace

namespace {

struct DetailsRun {
    std::string exportPath;
    std::string selectedName;
    int rows = 0;
    std::string firstName, firstValue;
};

// Opens the window with just the certificate, lets a posted step read it and press its buttons,
// and compares the result with the details function and with the certificate's own bytes.
TEST_F(OpensslCertificate, TheWindowSelectsTheCertificateListsItsFieldsAndExportsItsDer)
{
    DetailsRun run;
    run.exportPath = dir.Path("exported.cer");
    KytCertificateWindow_SetTestHook(
        [](void* user, const KytCertificateWindowView* view) {
            auto* r = static_cast<DetailsRun*>(user);
            const KytCertificateWindowView v = *view;
            kyt_test::Soon([r, v] {
                // The test selects nothing itself, so an item found here was selected by the
                // window on opening. The item's data is the certificate's KytCertInfo, from which
                // the common name is read.
                if (kyt::win::HTREEITEM item = v.tree->GetSelectedItem()) {
                    const char* name = KytCertInfo_GetSubjectValue(
                        static_cast<const KytCertInfo*>(v.tree->GetItemData(item)), KYT_CERT_INFO_NAME_CN);
                    r->selectedName = name ? name : "";
                }
                r->rows = v.list->GetItemCount();
                char text[256] = {};
                v.list->GetItemText(0, 0, text, sizeof(text));
                r->firstName = text;
                v.list->GetItemText(0, 1, text, sizeof(text));
                r->firstValue = text;
                const std::string path = r->exportPath;
                // The hook has to be in place before the click, because the click opens the save
                // dialog that it answers. It is taken out right after, so that it does not answer
                // a later file dialog.
                kyt::win::test::SetFileDialogHook([path](kyt::win::test::FileDialogControl& dialog) {
                    EXPECT_TRUE(dialog.IsSave());
                    // Each byte of the path becomes one UTF-16 unit, which is right for an ASCII
                    // path.
                    dialog.Choose(std::u16string(path.begin(), path.end()));
                });
                kyt_test::Click(v.exportButton);
                kyt::win::test::SetFileDialogHook(nullptr);
                // Done ends the dialog, which lets RunDialog return 0 below.
                kyt_test::Click(v.done);
            });
        },
        &run);
    KytCertificateWindow* window = KytCertificateWindow_New(nullptr, cert, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(KytCertificateWindow_RunDialog(window), 0);
    KytCertificateWindow_SetTestHook(nullptr, nullptr);
    kyt::win::test::Flush();

    KytCertInfo* info = KytCertInfo_New();
    ASSERT_EQ(KytCertInfo_Load(info, cert), 1);
    // The list must have exactly as many items as the groups have rows together, so a header does
    // not count as an item.
    size_t rows = 0;
    for (const auto& group : KytCertificateWindow_Details(info))
        rows += group.rows.size();
    KytCertInfo_Free(info);
    EXPECT_EQ(run.selectedName, "sharer.example");
    EXPECT_EQ(run.rows, static_cast<int>(rows));
    EXPECT_EQ(run.firstName, K("distinguishedName.country"));
    EXPECT_EQ(run.firstValue, "DE");
    const uint8_t* der = nullptr;
    const size_t length = KytCert_GetRawData(cert, &der);
    // The length is passed along because DER is binary: a zero byte inside would otherwise cut the
    // expected string short.
    EXPECT_EQ(FileText(run.exportPath), std::string(reinterpret_cast<const char*>(der), length));
    // The exported file is the certificate openssl made.
    EXPECT_EQ(Shell("openssl x509 -inform DER -in " + run.exportPath + " -noout -subject"),
              Shell("openssl x509 -in " + pem + " -noout -subject"));
}

} // namespace

namespace {

// The same leaf is tried with the CA that signed it, with an unrelated CA and without a host name.
// Only the first case puts the CA in the tree.
TEST(CertificateTree, TheTrustChainJoinsOnlyWhenTheChainVerifiesWithIt)
{
    KytPkey* caKey = kyt_test::GenerateEcKey();
    KytPkey* otherKey = kyt_test::GenerateEcKey();
    KytPkey* leafKey = kyt_test::GenerateEcKey();
    ASSERT_TRUE(caKey && otherKey && leafKey);
    kyt_test::CertRequest caRequest;
    // Equal subject and issuer, together with the same key passed twice to MakeCertPem below, make
    // a self-signed root.
    caRequest.subject = caRequest.issuer = "CN=Kyt Trust CA";
    caRequest.ca = true;
    kyt_test::CertRequest otherRequest = caRequest;
    otherRequest.subject = otherRequest.issuer = "CN=Other CA";
    kyt_test::CertRequest leafRequest; // CN=leaf.example signed by "Kyt Trust CA"
    KytCert* ca = KytCert_LoadPemData(kyt_test::MakeCertPem(caKey, caKey, caRequest).c_str());
    KytCert* other = KytCert_LoadPemData(kyt_test::MakeCertPem(otherKey, otherKey, otherRequest).c_str());
    // The first key is the certificate's own and the second one signs, so the leaf carries leafKey
    // and is signed by caKey.
    KytCert* leaf = KytCert_LoadPemData(kyt_test::MakeCertPem(leafKey, caKey, leafRequest).c_str());
    ASSERT_TRUE(ca && other && leaf);

    // The root comes first and the leaf last, the order in which a tree is built from the top
    // down.
    EXPECT_EQ(KytCertificateWindow_TreeOrder(leaf, ca, nullptr, "leaf.example"),
              (std::vector<const KytCert*>{ca, leaf}));
    // The other CA is just as valid a root, but the leaf's signature does not verify with it, so
    // it stays out.
    EXPECT_EQ(KytCertificateWindow_TreeOrder(leaf, other, nullptr, "leaf.example"),
              (std::vector<const KytCert*>{leaf}));
    // Without a host name even the right CA is left out and the leaf stands alone.
    EXPECT_EQ(KytCertificateWindow_TreeOrder(leaf, ca, nullptr, nullptr), (std::vector<const KytCert*>{leaf}));
    KytCert_Free(ca);
    KytCert_Free(other);
    KytCert_Free(leaf);
    KytPkey_Free(caKey);
    KytPkey_Free(otherKey);
    KytPkey_Free(leafKey);
}

} // namespace
