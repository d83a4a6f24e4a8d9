/*
 * Checks the list of accepted certificate hashes, its text format, and the store that uses it to
 * judge certificates. The plain tests work on bare lists: one line, a whole buffer, list surgery,
 * then files with extreme content. The fixture tests issue leaves from a generated CA and expect a
 * certificate to pass either through an exception for that name or through the CA chain. The last
 * tests share one process-wide, counted store, so a test must release as often as it gets, or its
 * leftover reference and list carry over into the next test.
 */
#include "rtc/certstore.h"

#include "pki_fixture.h"
#include "rtc/crypto.h"
#include "support/temp_dir.h"
#include "utils/file.h"
#include "utils/string.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// 64 digits stand for 32 bytes. They are in lower case because that is how the list is written, so
// results can be compared with them directly, while the two different values show up a hash
// attached to the wrong host.
const std::string kHashA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kHashB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// A file as a user or an older version may have left it: upper-case digits, a run of blanks, a tab, a trailing
// token, the default port and port 0 (both dropped) and a kept port.
const char kGoldenInput[] = R"(alpha.example 00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff
beta.example:4489   ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100 comment
beta.example:5000	00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
10.1.2.3:0 ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100
)";
// The same list as the store writes it.
const char kGoldenOutput[] = R"(alpha.example 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
beta.example ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100
beta.example:5000 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
10.1.2.3 ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100
)";

// Puts a carriage return before each line feed. The input must have bare line feeds, since a
// carriage return already there would be doubled.
std::string Crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The text comes from the heap and the caller frees it. An empty list gives null, which becomes ""
// here, so it compares equal to the content of an empty file.
std::string ListText(const KytCertException* head)
{
    char* text = KytCertException_ListToString(head);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// Gives "" when the hash is absent or has another length, so the caller's comparison fails instead
// of digits being made from a wrong size. The zeroed buffer keeps two characters beyond the
// digits, which leaves the text terminated.
std::string HashHex(const KytCertException* node)
{
    size_t length = 0;
    const uint8_t* hash = KytCertException_GetHash(node, &length);
    if (!hash || length != KYT_CERT_EXCEPTION_HASH_SIZE)
        return {};
    char digits[2 * KYT_CERT_EXCEPTION_HASH_SIZE + 2] = {};
    KytString_BinToHex(hash, digits, length, 0);
    return digits;
}

// "<missing>" tells a file that could not be loaded from one that is empty: an empty file must
// give a non-null buffer with size 0, and so "". The text is built from the size, so a zero byte
// inside does not cut it short.
std::string ReadFile(const std::string& path)
{
    size_t size = 0;
    uint8_t* data = KytFile_Load(path.c_str(), &size, 0);
    std::string text = data ? std::string(reinterpret_cast<const char*>(data), size) : std::string("<missing>");
    std::free(data);
    return text;
}

// Table of single lines with the expected result and stored host. The port is compared as a
// number, so "04489" counts as 4489 and is dropped, while 5000 stays part of the name. With more
// than one colon the text has a port only after a closing bracket: "[::1]:4489" becomes "[::1]",
// but "fe80::1:4489" stays whole.
TEST(KytCertException, ParseLineAppliesThePortRule)
{
    struct Case {
        std::string line;
        int result;
        std::string host;
    };
    // The longest host that fits. With ":4489" the token in the line has 260 characters and still
    // passes, because the port is cut before the length counts; one more "h" makes 256 and fails.
    const std::string longHost(255, 'h');
    const std::vector<Case> cases = {
        {"host.example " + kHashA, 1, "host.example"},
        {"host.example:4489 " + kHashA, 1, "host.example"},
        {"host.example:0 " + kHashA, 1, "host.example"},
        {"host.example: " + kHashA, 1, "host.example"},    // no digits: no port
        {"host.example:abc " + kHashA, 1, "host.example"}, // likewise
        {"host.example:5000 " + kHashA, 1, "host.example:5000"},
        {"host.example:04489 " + kHashA, 1, "host.example"},
        {"  \thost.example \t " + kHashA + " extra tokens", 1, "host.example"},
        {"::1 " + kHashA, 1, "::1"}, // a bare IPv6 address has no port
        {"fe80::1:4489 " + kHashA, 1, "fe80::1:4489"},
        {"[::1]:4489 " + kHashA, 1, "[::1]"},
        {"[::1]:5000 " + kHashA, 1, "[::1]:5000"},
        {longHost + " " + kHashA, 1, longHost},
        {longHost + ":4489 " + kHashA, 1, longHost},  // the stored text is what must fit
        {longHost + "h " + kHashA, -1, ""},           // 256 characters
        {"host.example " + kHashA.substr(1), -1, ""}, // 63 digits
        {"host.example " + kHashA + "0", -1, ""},     // 65 digits
        {"host.example", -1, ""},
        {"", -1, ""},
        {":4489 " + kHashA, -1, ""}, // no host left
        {"bad\x01host " + kHashA, -1, ""},
        {"host.example " + kHashA + "\r", -1, ""}, // a carriage return is only dropped before a line feed
    };
    for (const Case& c : cases) {
        // A fresh node for each row, so a host or hash left by an earlier row cannot make a later
        // one pass.
        KytCertException* node = KytCertException_New();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(KytCertException_ParseLine(node, c.line.c_str()), c.result) << c.line;
        // Host and hash are looked at only after success; for a rejected line the test asks
        // nothing of the node's content.
        if (c.result == 1) {
            EXPECT_EQ(KytCertException_GetHostname(node), c.host) << c.line;
            EXPECT_EQ(HashHex(node), kHashA) << c.line;
        }
        KytCertException_Free(node);
    }
    EXPECT_EQ(KytCertException_ParseLine(nullptr, ("h " + kHashA).c_str()), -1);
    KytCertException* node = KytCertException_New();
    EXPECT_EQ(KytCertException_ParseLine(node, nullptr), -1);
    // Non-hexadecimal digits count as 0.
    ASSERT_EQ(KytCertException_ParseLine(node, ("h " + std::string(62, 'z') + "1F").c_str()), 1);
    // The 62 letters give 31 zero bytes and the last pair gives 0x1f, printed in lower case. So it
    // is the number of digits that decides whether a line is accepted, not which characters they
    // are.
    EXPECT_EQ(HashHex(node), std::string(62, '0') + "1f");
    KytCertException_Free(node);
}

TEST(KytCertException, GoldenFileReadsAndWrites)
{
    // The same list with both kinds of line end must give the same four entries, so the carriage
    // return may not end up in a token.
    for (const std::string& input : {std::string(kGoldenInput), Crlf(kGoldenInput)}) {
        KytCertException* head = nullptr;
        EXPECT_EQ(KytCertException_ParseBuffer(&head, input.c_str()), 1);
        EXPECT_EQ(KytCertException_GetElementCount(head), 4);
        EXPECT_EQ(ListText(head), kGoldenOutput); // always LF, lower case
        KytCertException_FreeList(&head);
        EXPECT_EQ(head, nullptr);
    }

    // The output reads back to itself; text after the last line feed is ignored.
    KytCertException* head = nullptr;
    // The unfinished "gamma" line does not turn the result into a failure, because the four
    // complete lines before it were read.
    EXPECT_EQ(KytCertException_ParseBuffer(&head, (std::string(kGoldenOutput) + "gamma " + kHashA).c_str()), 1);
    EXPECT_EQ(ListText(head), kGoldenOutput);
    // Parsing appends.
    EXPECT_EQ(KytCertException_ParseBuffer(&head, ("gamma " + kHashB + "\n").c_str()), 1);
    // Four entries plus the one just parsed. A sixth would mean that the unfinished "gamma" line
    // of the first call had been stored after all.
    EXPECT_EQ(KytCertException_GetElementCount(head), 5);
    // One side is a std::string so that the characters are compared; two plain pointers would be
    // compared by address.
    EXPECT_EQ(KytCertException_GetHostname(KytCertException_FindLast(head)), std::string("gamma"));
    KytCertException_FreeList(&head);

    EXPECT_EQ(KytCertException_ListToString(nullptr), nullptr);
    // The list was freed above and head is null again, so the last check of this test also shows
    // that none of these failing calls leaves a node behind.
    EXPECT_EQ(KytCertException_ParseBuffer(&head, ""), -1); // no complete line
    EXPECT_EQ(KytCertException_ParseBuffer(&head, ("a " + kHashA).c_str()), -1);
    EXPECT_EQ(KytCertException_ParseBuffer(nullptr, kGoldenInput), -1);
    EXPECT_EQ(KytCertException_ParseBuffer(&head, nullptr), -1);
    EXPECT_EQ(head, nullptr);
}

// Reading stops at the first bad line instead of skipping it: of the good entry, the bad line and
// the good entry after it, only "a.example" ends up in the list, and the call reports -1 even so.
TEST(KytCertException, DamagedLineKeepsTheEntriesBeforeIt)
{
    const std::vector<std::string> damaged = {
        "b.example " + kHashB.substr(1) + "\n", // 63 digits
        "\n",                                   // empty line
        "b.example\n",                          // no hash
    };
    for (const std::string& bad : damaged) {
        const std::string text = "a.example " + kHashA + "\n" + bad + "c.example " + kHashA + "\n";
        KytCertException* head = nullptr;
        EXPECT_EQ(KytCertException_ParseBuffer(&head, text.c_str()), -1) << bad;
        ASSERT_EQ(KytCertException_GetElementCount(head), 1) << bad;
        EXPECT_EQ(KytCertException_GetHostname(head), std::string("a.example"));
        KytCertException_FreeList(&head);
    }
}

// Follows who owns a node. After Append it belongs to the list and FreeList frees it; Remove
// unlinks it and gives it back, and from then on the caller must free it.
TEST(KytCertException, ListFunctions)
{
    KytCertException* head = nullptr;
    KytCertException* nodes[3] = {};
    for (int i = 0; i < 3; ++i) {
        nodes[i] = KytCertException_New();
        ASSERT_NE(nodes[i], nullptr);
        const std::string line = "host" + std::to_string(i) + " " + kHashA;
        ASSERT_EQ(KytCertException_ParseLine(nodes[i], line.c_str()), 1);
        EXPECT_EQ(KytCertException_Append(&head, nodes[i]), 1);
    }
    EXPECT_EQ(KytCertException_Append(&head, nullptr), -1);
    // This call fails, so nodes[0] keeps its single place in the list and is not linked twice.
    EXPECT_EQ(KytCertException_Append(nullptr, nodes[0]), -1);
    EXPECT_EQ(KytCertException_GetElementCount(head), 3);
    EXPECT_EQ(KytCertException_GetElementCount(nullptr), 0);
    EXPECT_EQ(KytCertException_FindLast(head), nodes[2]);
    EXPECT_EQ(KytCertException_FindLast(nullptr), nullptr);
    EXPECT_EQ(KytCertException_FindPrev(head, nodes[2]), nodes[1]);
    EXPECT_EQ(KytCertException_FindPrev(head, nodes[0]), nullptr);
    EXPECT_EQ(KytCertException_FindElement(head, "host1"), nodes[1]);
    EXPECT_EQ(KytCertException_FindElement(head, "host1:4489"), nullptr); // exact text only
    EXPECT_EQ(KytCertException_FindElement(head, nullptr), nullptr);
    EXPECT_EQ(KytCertException_GetNext(nodes[0]), nodes[1]);
    EXPECT_EQ(KytCertException_GetNext(nullptr), nullptr);
    EXPECT_EQ(KytCertException_SetNext(nullptr, nodes[0]), -1);

    KytCertException* stranger = KytCertException_New();
    // A node that is not in the list gives null and stays with the caller, which is why it is
    // freed separately below.
    EXPECT_EQ(KytCertException_Remove(&head, stranger), nullptr);
    EXPECT_EQ(KytCertException_Remove(&head, nodes[1]), nodes[1]);
    // The removed node's link is cleared, so a loop that removes nodes must fetch the next one
    // beforehand. The neighbours are joined: 0, 1, 2 becomes 0, 2.
    EXPECT_EQ(KytCertException_GetNext(nodes[1]), nullptr);
    EXPECT_EQ(KytCertException_GetNext(nodes[0]), nodes[2]);
    EXPECT_EQ(KytCertException_Remove(&head, nodes[0]), nodes[0]);
    EXPECT_EQ(head, nodes[2]);
    // Success is 0 here, whereas Append reports 1. Linking nodes[0] behind nodes[2] also puts it
    // back under the list, so FreeList frees both and only nodes[1] and the stranger need a free
    // of their own.
    EXPECT_EQ(KytCertException_SetNext(nodes[2], nodes[0]), 0);
    EXPECT_EQ(KytCertException_GetElementCount(head), 2);
    KytCertException_Free(stranger);
    KytCertException_Free(nodes[1]);
    KytCertException_FreeList(&head);
    KytCertException_FreeList(nullptr);
    EXPECT_EQ(KytCertException_GetHostname(nullptr), nullptr);
    // Starts at a value other than 0, so the check below proves that the call writes the length
    // even when there is no node.
    size_t length = 7;
    EXPECT_EQ(KytCertException_GetHash(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(KytCertException, HostileFiles)
{
    kyt_test::TempDir dir("kyt_certstore_test");
    ASSERT_TRUE(dir.ok());
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(4489);
    std::string binary(64 * 1024, '\0');
    for (char& c : binary)
        c = static_cast<char>(random() & 0xFF);
    const std::string good = "a.example " + kHashA + "\n";
    const std::string hugeLine(4 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        std::string content;
        int result;
        int count;
    };
    // Where a good line stands first, a count of 1 shows that it survived what follows. The 4 MiB
    // token does no harm after the hash, where further tokens are ignored, or on a last line that
    // has no line feed. The zero byte hides the second good line, yet the result is 1, as the text
    // before it is complete. With only line feeds, the first empty line already fails and nothing
    // is stored.
    const std::vector<Case> cases = {
        {"long host", good + hugeLine + " " + kHashA + "\n" + good, -1, 1},
        {"long hash", good + "b " + hugeLine + "\n", -1, 1},
        {"long trailing token", "a " + kHashA + " " + hugeLine + "\n", 1, 1},
        {"long line without end", good + hugeLine, 1, 1},
        {"binary", good + binary, -1, 1},
        {"NUL ends the text", good + std::string(1, '\0') + good, 1, 1},
        {"only line feeds", std::string(100000, '\n'), -1, 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir.Path("known_hosts");
        // The same path is overwritten in each round. The size is passed along because the content
        // may hold zero bytes, at which a C string would end.
        ASSERT_TRUE(KytFile_Save(path.c_str(), c.content.data(), c.content.size()));
        KytCertException* head = nullptr;
        EXPECT_EQ(KytCertException_ParseFile(&head, path.c_str()), c.result) << c.name;
        EXPECT_EQ(KytCertException_GetElementCount(head), c.count) << c.name;
        // Strictly less, as the terminator needs a place within the size too.
        for (const KytCertException* node = head; node; node = KytCertException_GetNext(node))
            EXPECT_LT(std::strlen(KytCertException_GetHostname(node)), KYT_CERT_EXCEPTION_HOST_SIZE);
        KytCertException_FreeList(&head);
    }
    // The file variant empties the head first; a missing file gives an empty list.
    KytCertException* head = nullptr;
    // Fills the list first, so that the null head after the next call shows that the old entries
    // were dropped even though the file could not be read.
    ASSERT_EQ(KytCertException_ParseBuffer(&head, good.c_str()), 1);
    EXPECT_EQ(KytCertException_ParseFile(&head, dir.Path("missing").c_str()), -1);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(KytCertException_ParseFile(&head, nullptr), -1);
}

// Keys and certificates shared by the store tests (key generation is the slow part under the sanitizers).
class KytCertStoreTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Nothing is asserted here; SetUp checks the
    // results before each test.
    static void SetUpTestSuite()
    {
        caKey_ = kyt_test::GenerateEcKey();
        leafKey_ = kyt_test::GenerateEcKey();
        kyt_test::CertRequest ca;
        // Subject and issuer are the same and the key signs itself, which makes a self-signed CA.
        // Leaf() leaves the issuer at the same default, so the leaves name this CA as their
        // issuer.
        ca.subject = ca.issuer;
        ca.ca = true;
        caPem_ = kyt_test::MakeCertPem(caKey_, caKey_, ca);
    }
    static void TearDownTestSuite()
    {
        KytPkey_Free(caKey_);
        KytPkey_Free(leafKey_);
        caKey_ = leafKey_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so the tests can use the keys and the
    // folder without checking them again.
    void SetUp() override
    {
        ASSERT_NE(caKey_, nullptr);
        ASSERT_NE(leafKey_, nullptr);
        ASSERT_FALSE(caPem_.empty());
        ASSERT_TRUE(dir_.ok());
    }
    // A leaf signed by the CA; `serial` tells certificates of the same name apart.
    static KytCert* Leaf(const std::string& name, int serial)
    {
        // The leaves share one key, so two leaves of one name have different hashes only if their
        // serials differ.
        kyt_test::CertRequest request;
        request.subject = "CN=" + name;
        request.serial = serial;
        // The caller owns the result and frees it. The temporary PEM text lives until the end of
        // this statement, long enough for the load.
        return KytCert_LoadPemData(kyt_test::MakeCertPem(leafKey_, caKey_, request).c_str());
    }
    // Builds the expected file line without the store: SHA-256 over the signed part of the
    // certificate, written as 64 digits. The host is copied as given, so callers pass the stored
    // form, "b.example" and not "b.example:4489".
    static std::string Line(const std::string& host, const KytCert* certificate)
    {
        const uint8_t* tbs = nullptr;
        const size_t length = KytCert_GetSignData(certificate, &tbs);
        uint8_t hash[32] = {};
        char digits[66] = {};
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a string.
        EXPECT_TRUE(kyt_Digest(KYT_DIGEST_SHA256, tbs, length, hash));
        KytString_BinToHex(hash, digits, sizeof(hash), 0);
        return host + " " + digits + "\n";
    }
    std::string KnownHosts() const { return dir_.Path("known_hosts"); }

    // Owned by the suite and freed after its last test; a single test must not free them.
    static KytPkey* caKey_;
    static KytPkey* leafKey_;
    static std::string caPem_;
    // Made anew for each test, unlike the static keys: the tests count on starting without a
    // "known_hosts" file.
    kyt_test::TempDir dir_{"kyt_certstore_test"};
};

KytPkey* KytCertStoreTest::caKey_ = nullptr;
KytPkey* KytCertStoreTest::leafKey_ = nullptr;
std::string KytCertStoreTest::caPem_;

TEST_F(KytCertStoreTest, ExceptionsAreAddedReplacedAndSaved)
{
    KytCertStore* store = KytCertStore_New(KnownHosts().c_str());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(KytCertStore_GetCaChain(store), nullptr);
    // Same name, different serial: the second one shows that an exception is bound to the
    // certificate and not just to the name.
    KytCert* first = Leaf("a.example", 10);
    KytCert* second = Leaf("a.example", 11);
    KytCert* third = Leaf("b.example", 12);
    ASSERT_TRUE(first && second && third);

    // No CA chain and no exception: rejected.
    EXPECT_EQ(KytCertStore_VerifyCert(store, first, "a.example"), -1);
    EXPECT_EQ(KytCertStore_AddException(store, first, "a.example"), 1);
    EXPECT_EQ(KytCertStore_AddException(store, third, "b.example:4489"), 1); // stored without the default port
    EXPECT_EQ(KytCertStore_AddException(store, third, "b.example:5000"), 1);
    // AddException has already written the file; there was no call to save. "b.example" and
    // "b.example:5000" are separate entries although they hold the same hash.
    EXPECT_EQ(ReadFile(KnownHosts()),
              Line("a.example", first) + Line("b.example", third) + Line("b.example:5000", third));
    EXPECT_EQ(KytCertStore_VerifyCert(store, first, "a.example"), 0);
    EXPECT_EQ(KytCertStore_VerifyCert(store, second, "a.example"), -1); // another certificate
    EXPECT_EQ(KytCertStore_VerifyCert(store, first, "b.example"), -1);  // another name
    EXPECT_EQ(KytCertStore_VerifyCert(store, third, "b.example"), 0);
    EXPECT_EQ(KytCertStore_VerifyCert(store, third, "b.example:5000"), 0);

    // Re-adding replaces the name's entry and moves it to the end.
    EXPECT_EQ(KytCertStore_AddException(store, second, "a.example"), 1);
    // Still three lines: the old "a.example" entry is gone and the new one stands last, so the
    // first certificate is rejected from here on.
    EXPECT_EQ(ReadFile(KnownHosts()),
              Line("b.example", third) + Line("b.example:5000", third) + Line("a.example", second));
    EXPECT_EQ(KytCertStore_VerifyCert(store, first, "a.example"), -1);
    EXPECT_EQ(KytCertStore_VerifyCert(store, second, "a.example"), 0);

    // Names that cannot make an entry leave the list as it was.
    for (const std::string& bad : {std::string("two words"), std::string(300, 'n'), std::string("x\ny"),
                                   std::string(""), std::string("a.example 0000")}) {
        // In the file a blank ends the host and a line feed ends the entry, so "two words" would
        // read back with "words" in place of the hash. The 300 characters exceed the 255 that fit.
        EXPECT_EQ(KytCertStore_AddException(store, first, bad.c_str()), -1) << bad;
    }
    EXPECT_EQ(KytCertStore_AddException(store, nullptr, "a.example"), -1);
    EXPECT_EQ(KytCertStore_AddException(store, first, nullptr), -1);
    EXPECT_EQ(KytCertStore_VerifyCert(store, first, nullptr), -1);
    EXPECT_EQ(KytCertStore_VerifyCert(nullptr, first, "a.example"), -1);
    // The failed call with "a.example 0000" must not have displaced the real "a.example" entry.
    EXPECT_EQ(KytCertStore_VerifyCert(store, second, "a.example"), 0);

    // A new store reads the file back.
    KytCertStore* reread = KytCertStore_New(KnownHosts().c_str());
    ASSERT_NE(reread, nullptr);
    // The list is borrowed: GetExceptions hands out the head, and ReleaseExceptions gives it back
    // before the store is used again.
    KytCertException* head = KytCertStore_GetExceptions(reread);
    EXPECT_EQ(ListText(head), ReadFile(KnownHosts()));
    KytCertStore_ReleaseExceptions(reread, head);
    EXPECT_EQ(KytCertStore_VerifyCert(reread, third, "b.example:5000"), 0);
    KytCertStore_Free(reread);

    // Removing every exception in the dialog and saving leaves an empty file.
    head = KytCertStore_GetExceptions(store);
    EXPECT_EQ(KytCertException_GetElementCount(head), 3);
    KytCertException_FreeList(&head);
    // FreeList has set head to null, and handing that back makes the empty list the store's own.
    // Without this step the store would be left with nodes that were just freed.
    KytCertStore_ReleaseExceptions(store, head);
    EXPECT_EQ(KytCertStore_SaveExceptions(store), 1);
    EXPECT_EQ(ReadFile(KnownHosts()), "");
    EXPECT_EQ(KytCertStore_VerifyCert(store, second, "a.example"), -1);

    KytCert_Free(first);
    KytCert_Free(second);
    KytCert_Free(third);
    KytCertStore_Free(store);
}

TEST_F(KytCertStoreTest, CaChainAcceptsOnlyItsName)
{
    KytCertStore* store = KytCertStore_New(KnownHosts().c_str());
    ASSERT_NE(store, nullptr);
    KytCert* ca = KytCert_LoadPemData(caPem_.c_str());
    ASSERT_NE(ca, nullptr);
    // The store takes over the certificate: it returns this very pointer, and the test never frees
    // it.
    EXPECT_EQ(KytCertStore_AddCaChain(store, ca), 1);
    EXPECT_EQ(KytCertStore_GetCaChain(store), ca);
    KytCert* leaf = Leaf("peer.example", 20);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(KytCertStore_VerifyCert(store, leaf, "peer.example"), 0);
    EXPECT_EQ(KytCertStore_VerifyCert(store, leaf, "other.example"), -1);
    // The chain vouches for the leaf only under its own name; the exception adds exactly one more,
    // so "third.example" still fails below.
    EXPECT_EQ(KytCertStore_AddException(store, leaf, "other.example"), 1);
    EXPECT_EQ(KytCertStore_VerifyCert(store, leaf, "other.example"), 0);
    EXPECT_EQ(KytCertStore_VerifyCert(store, leaf, "third.example"), -1);

    // A replaced chain is freed (checked by the leak sanitizer); without one only the exceptions count.
    EXPECT_EQ(KytCertStore_AddCaChain(store, KytCert_LoadPemData(caPem_.c_str())), 1);
    // Null is a valid argument that drops the chain, so this reports success; only a missing store
    // gives -1.
    EXPECT_EQ(KytCertStore_AddCaChain(store, nullptr), 1);
    EXPECT_EQ(KytCertStore_VerifyCert(store, leaf, "peer.example"), -1);
    EXPECT_EQ(KytCertStore_VerifyCert(store, leaf, "other.example"), 0);
    EXPECT_EQ(KytCertStore_AddCaChain(nullptr, nullptr), -1);
    KytCert_Free(leaf);
    KytCertStore_Free(store);
}

TEST_F(KytCertStoreTest, HashCoversOnlyTheSignedPart)
{
    KytCert* original = Leaf("sig.example", 30);
    ASSERT_NE(original, nullptr);
    const uint8_t* raw = nullptr;
    const size_t length = KytCert_GetRawData(original, &raw);
    ASSERT_GT(length, 0u);
    std::vector<uint8_t> altered(raw, raw + length);
    // Flipping one bit keeps the length and structure, so the certificate still loads, while the
    // signed part and with it the hash stay the same. The change is made in a copy; the original
    // is untouched.
    altered.back() ^= 0x01; // the last byte belongs to the signature
    KytCert* forged = KytCert_LoadData(altered.data(), altered.size(), 1);
    ASSERT_NE(forged, nullptr);
    EXPECT_EQ(Line("h", original), Line("h", forged));

    KytCertStore* store = KytCertStore_New(KnownHosts().c_str());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(KytCertStore_AddException(store, original, "sig.example"), 1);
    // No CA chain is set, so this acceptance rests on the exception's hash alone.
    EXPECT_EQ(KytCertStore_VerifyCert(store, forged, "sig.example"), 0);
    KytCert_Free(original);
    KytCert_Free(forged);
    KytCertStore_Free(store);
}

TEST_F(KytCertStoreTest, FilesThatCannotBeReadOrWritten)
{
    // A damaged line keeps the entries before it until the file is next written.
    const std::string text = "a.example " + kHashA + "\nbroken\nc.example " + kHashA + "\n";
    // The second line has no hash, so only "a.example" is loaded. Saving writes the file from the
    // list, and "c.example" is then gone from it as well.
    ASSERT_TRUE(KytFile_Save(KnownHosts().c_str(), text.data(), text.size()));
    KytCertStore* store = KytCertStore_New(KnownHosts().c_str());
    ASSERT_NE(store, nullptr);
    KytCertException* head = KytCertStore_GetExceptions(store);
    EXPECT_EQ(KytCertException_GetElementCount(head), 1);
    KytCertStore_ReleaseExceptions(store, head);
    EXPECT_EQ(KytCertStore_SaveExceptions(store), 1);
    EXPECT_EQ(ReadFile(KnownHosts()), "a.example " + kHashA + "\n");
    KytCertStore_Free(store);

    // A file in a folder that does not exist: an empty list, and every save fails with the list kept.
    const std::string lost = dir_.Path("missing/known_hosts");
    KytCert* leaf = Leaf("w.example", 40);
    ASSERT_NE(leaf, nullptr);
    // A path that cannot be written and no path at all must behave alike. The cast gives both
    // items the same type, which the braced list needs.
    for (const char* path : {lost.c_str(), static_cast<const char*>(nullptr)}) {
        store = KytCertStore_New(path);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(KytCertStore_GetExceptions(store), nullptr);
        KytCertStore_ReleaseExceptions(store, nullptr);
        // Here -1 says that the file was not written, not that the entry is missing: the next
        // check accepts the certificate from memory.
        EXPECT_EQ(KytCertStore_AddException(store, leaf, "w.example"), -1);
        EXPECT_EQ(KytCertStore_VerifyCert(store, leaf, "w.example"), 0);
        EXPECT_EQ(KytCertStore_SaveExceptions(store), -1);
        KytCertStore_Free(store);
    }
    EXPECT_FALSE(KytFile_Exists(lost.c_str()));
    KytCert_Free(leaf);
}

TEST_F(KytCertStoreTest, ProcessWideStoreIsCounted)
{
    // Release returns the number of references left: two gets, then 1 and 0. After that, a new get
    // has to give a usable store again, with a count of one.
    KytCertStore* store = KytCertStore_Get(KnownHosts().c_str());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(KytCertStore_Get(nullptr), store); // the path only matters to the first call
    EXPECT_EQ(KytCertStore_Release(), 1);
    EXPECT_EQ(KytCertStore_Release(), 0);
    EXPECT_EQ(KytCertStore_Release(), 0); // never below 0
    store = KytCertStore_Get(KnownHosts().c_str());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(KytCertStore_Release(), 0);
}

// The broker client's certificate sets take the process-wide store before anything names the "known_hosts" file: the
// first caller that names it still gets the certificates the user accepted (the viewer's check did not, once).
TEST_F(KytCertStoreTest, AStoreMadeWithoutAFileTakesTheFirstFileNamed)
{
    KytCert* accepted = Leaf("a.example", 20);
    ASSERT_NE(accepted, nullptr);
    const std::string line = Line("a.example", accepted);
    ASSERT_TRUE(KytFile_Save(KnownHosts().c_str(), line.data(), line.size()));
    KytCertStore* early = KytCertStore_Get(nullptr);
    ASSERT_NE(early, nullptr);
    // No file has been named yet, so the store has no entry for this certificate.
    EXPECT_EQ(KytCertStore_VerifyCert(early, accepted, "a.example"), -1);
    // The file is read into the existing store, so whoever took the early pointer sees the
    // accepted certificates too.
    KytCertStore* store = KytCertStore_Get(KnownHosts().c_str());
    EXPECT_EQ(store, early);
    EXPECT_EQ(KytCertStore_VerifyCert(store, accepted, "a.example"), 0);
    // Another file named later changes nothing.
    const std::string other = KnownHosts() + ".other";
    // An empty file makes the point: if the store switched to it, "a.example" would no longer be
    // accepted.
    ASSERT_TRUE(KytFile_Save(other.c_str(), "", 0));
    EXPECT_EQ(KytCertStore_Get(other.c_str()), store);
    EXPECT_EQ(KytCertStore_VerifyCert(store, accepted, "a.example"), 0);
    // Three gets were made, including the one with the other file, so three releases lead to 0.
    EXPECT_EQ(KytCertStore_Release(), 2);
    EXPECT_EQ(KytCertStore_Release(), 1);
    EXPECT_EQ(KytCertStore_Release(), 0);
    KytCert_Free(accepted);
}

// Session threads verify while the dialog and the connect path change the list and take and drop references.
TEST_F(KytCertStoreTest, ReaderAndWriterThreadsShareTheList)
{
    // This reference is held until both threads are done. It keeps their releases from bringing
    // the count to 0, which would let the list change hands in the middle of the test.
    KytCertStore* store = KytCertStore_Get(KnownHosts().c_str());
    ASSERT_NE(store, nullptr);
    KytCert* stable = Leaf("stable.example", 50);
    KytCert* churn = Leaf("churn.example", 51);
    ASSERT_TRUE(stable && churn);
    ASSERT_EQ(KytCertStore_AddException(store, stable, "stable.example"), 1);

    constexpr int kRounds = 150;
    std::atomic<bool> done{false};
    std::atomic<int> rejected{0};
    std::atomic<int> failedWrites{0};
    std::thread reader([&] {
        while (!done.load()) {
            KytCertStore* shared = KytCertStore_Get(nullptr);
            // "stable.example" is in the list before the threads start and is only ever replaced,
            // so the reader must never catch the moment between removing the old node and adding
            // the new one.
            if (KytCertStore_VerifyCert(shared, stable, "stable.example") != 0)
                rejected.fetch_add(1);
            // The result is ignored, as the entry comes and goes; the call is there to walk the
            // list while it changes.
            KytCertStore_VerifyCert(shared, churn, "churn.example");
            KytCertStore_Release();
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            KytCertStore* shared = KytCertStore_Get(nullptr);
            // The connect path adds entries; re-adding "stable.example" replaces its node and moves it last, so
            // the reader walks the whole list while nodes are freed and appended.
            for (const char* name : {"churn.example:5000", "churn.example", "stable.example", "churn.example:6000"}) {
                if (KytCertStore_AddException(shared, std::strncmp(name, "churn", 5) == 0 ? churn : stable, name) != 1)
                    failedWrites.fetch_add(1);
            }
            // The dialog removes the churned entries again.
            KytCertException* head = KytCertStore_GetExceptions(shared);
            for (KytCertException* node = head; node;) {
                // Fetched before the node goes, since Remove clears its link and Free destroys it.
                // Remove may also move head, so the current head is what goes back to the store
                // below.
                KytCertException* next = KytCertException_GetNext(node);
                if (std::strncmp(KytCertException_GetHostname(node), "churn", 5) == 0)
                    KytCertException_Free(KytCertException_Remove(&head, node));
                node = next;
            }
            KytCertStore_ReleaseExceptions(shared, head);
            KytCertStore_Release();
        }
        done = true;
    });
    writer.join();
    reader.join();
    EXPECT_EQ(rejected.load(), 0);
    EXPECT_EQ(failedWrites.load(), 0);
    KytCertException* head = KytCertStore_GetExceptions(store);
    // Each round leaves only "stable.example": four names are added and the three that begin with
    // "churn" are removed.
    EXPECT_EQ(KytCertException_GetElementCount(head), 1);
    KytCertStore_ReleaseExceptions(store, head);
    // Reaches 0 only if the gets and releases in both threads balanced.
    EXPECT_EQ(KytCertStore_Release(), 0);
    KytCert_Free(stable);
    KytCert_Free(churn);
}

} // namespace
