/*
 * Checks the certificate store that vouches for web servers, through the mbedTLS chain it exposes.
 * The tests compare the number and subjects of the anchors with the bundle they come from, follow
 * the reference count of the process-wide store, and verify a made-up chain before and after its
 * root is parsed into that store. The last test names an extra CA file in the environment and
 * measures how many anchors it adds to a newly loaded store. Two helpers walk the chain by its
 * next pointers, so the tests read the same list that mbedTLS searches.
 */
#include "rtc/webpki.h"

#include "pki_fixture.h"
#include "rtc/cert.h"
#include "support/temp_dir.h"
#include "utils/bundle.h"

#include <gtest/gtest.h>

#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// An mbedTLS chain keeps its first element in place even when nothing was parsed, so a non-null
// head does not mean one certificate. The raw length tells them apart: an empty store counts 0,
// not 1.
int ChainLength(const mbedtls_x509_crt* chain)
{
    int count = 0;
    for (const mbedtls_x509_crt* node = chain; node && node->raw.len > 0; node = node->next)
        ++count;
    return count;
}

bool HasSubject(const mbedtls_x509_crt* chain, const std::string& subject)
{
    // One buffer serves each node in turn. A subject that does not fit makes mbedtls_x509_dn_gets
    // return a negative value, and that certificate is passed over without ending the search.
    char name[512] = {};
    for (const mbedtls_x509_crt* node = chain; node && node->raw.len > 0; node = node->next) {
        if (mbedtls_x509_dn_gets(name, sizeof(name), &node->subject) > 0 && subject == name)
            return true;
    }
    return false;
}

TEST(KytWebPki, LoadsTheBundledAnchors)
{
    KytWebPki* empty = KytWebPki_New(false);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ChainLength(KytWebPki_GetCaChainHandle(empty)), 0);
    // The two ways to a full store must agree: created empty and then initialised, or loaded on
    // creation. The count is kept in loaded because this store is freed before the second one
    // exists.
    EXPECT_EQ(KytWebPki_Init(empty), 0);
    const int loaded = ChainLength(KytWebPki_GetCaChainHandle(empty));
    KytWebPki_Free(empty);

    KytWebPki* store = KytWebPki_New(true);
    ASSERT_NE(store, nullptr);
    const mbedtls_x509_crt* chain = KytWebPki_GetCaChainHandle(store);
    EXPECT_GT(ChainLength(chain), 50); // the system's CA list has well over a hundred
    EXPECT_EQ(ChainLength(chain), loaded);
    // Every certificate of the bundle is an anchor.
    ASSERT_TRUE(ruvo_bundle_open(&ruvo_bundle_webpki));
    // The certificates are counted in the bundle's own PEM text while the bundle is open. A
    // certificate that the parser had skipped would leave the chain shorter than this count.
    uint32_t size = 0;
    const auto* text = reinterpret_cast<const char*>(ruvo_bundle_find(&ruvo_bundle_webpki, "certs.pem", &size));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(static_cast<size_t>(ChainLength(chain)), KytPem_CountCerts(text));
    ruvo_bundle_close(&ruvo_bundle_webpki);
    EXPECT_TRUE(HasSubject(chain, "C=US, O=Internet Security Research Group, CN=ISRG Root X1"));
    for (const mbedtls_x509_crt* node = chain; node && node->raw.len > 0; node = node->next)
        EXPECT_EQ(node->ca_istrue, 1);
    KytWebPki_Free(store);
    KytWebPki_Free(nullptr);
    EXPECT_EQ(KytWebPki_GetCaChainHandle(nullptr), nullptr);
    EXPECT_EQ(KytWebPki_Init(nullptr), -1);
}

TEST(KytWebPki, ProcessWideStoreIsCounted)
{
    // Two calls to Get return one pointer and leave the count at 2, so the releases report 1 and
    // then 0. The third has no matching Get.
    KytWebPki* store = KytWebPki_Get();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(KytWebPki_Get(), store);
    EXPECT_EQ(KytWebPki_Release(), 1);
    EXPECT_EQ(KytWebPki_Release(), 0);
    EXPECT_EQ(KytWebPki_Release(), 0); // never below 0
}

// root -> intermediate -> leaf, made here: the leaf and the intermediate verify once the root is in the store.
TEST(KytWebPki, VerifiesAChainAgainstAnAddedTestCa)
{
    // Each level has its own key. MakeCertPem gets the key of the certificate first and the key of
    // its issuer second, so the root, which signs itself, passes rootKey twice.
    KytPkey* rootKey = kyt_test::GenerateEcKey();
    KytPkey* midKey = kyt_test::GenerateEcKey();
    KytPkey* leafKey = kyt_test::GenerateEcKey();
    ASSERT_TRUE(rootKey && midKey && leafKey);
    kyt_test::CertRequest root;
    root.subject = root.issuer = "CN=Kyt Web Test Root";
    root.ca = true;
    kyt_test::CertRequest mid;
    mid.subject = "CN=Kyt Web Test Intermediate";
    mid.issuer = root.subject;
    mid.serial = 2;
    mid.ca = true;
    kyt_test::CertRequest leaf;
    leaf.subject = "CN=www.kyt.test";
    leaf.issuer = mid.subject;
    leaf.serial = 3;
    const std::string rootPem = kyt_test::MakeCertPem(rootKey, rootKey, root);
    // The leaf must come first: mbedTLS verifies the first certificate of the presented chain and
    // uses those behind it as possible intermediates. The root is left out, as it has to come from
    // the store.
    const std::string chainPem =
        kyt_test::MakeCertPem(leafKey, midKey, leaf) + kyt_test::MakeCertPem(midKey, rootKey, mid);
    KytCert* presented = KytCert_LoadPemChain(chainPem.c_str());
    ASSERT_NE(presented, nullptr);
    ASSERT_EQ(KytCert_Count(presented), 2);

    KytWebPki* store = KytWebPki_Get();
    ASSERT_NE(store, nullptr);
    mbedtls_x509_crt* anchors = KytWebPki_GetCaChainHandle(store);
    uint32_t flags = 0;
    EXPECT_NE(mbedtls_x509_crt_verify(KytCert_GetHandle(presented), anchors, nullptr, "www.kyt.test", &flags, nullptr,
                                      nullptr),
              0);
    EXPECT_NE(flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);

    // Parsing appends to the list behind the same head, so anchors stays valid and the count grows
    // by one. The length passed includes the terminating zero, which mbedTLS needs to recognise
    // PEM input.
    const int before = ChainLength(anchors);
    ASSERT_EQ(
        mbedtls_x509_crt_parse(anchors, reinterpret_cast<const unsigned char*>(rootPem.c_str()), rootPem.size() + 1),
        0);
    EXPECT_EQ(ChainLength(anchors), before + 1);
    flags = 0;
    EXPECT_EQ(mbedtls_x509_crt_verify(KytCert_GetHandle(presented), anchors, nullptr, "www.kyt.test", &flags, nullptr,
                                      nullptr),
              0);
    EXPECT_EQ(flags, 0u);
    flags = 0;
    EXPECT_NE(mbedtls_x509_crt_verify(KytCert_GetHandle(presented), anchors, nullptr, "other.kyt.test", &flags, nullptr,
                                      nullptr),
              0);
    EXPECT_NE(flags & MBEDTLS_X509_BADCERT_CN_MISMATCH, 0u);
    EXPECT_EQ(KytWebPki_Release(), 0);

    KytCert_Free(presented);
    KytPkey_Free(rootKey);
    KytPkey_Free(midKey);
    KytPkey_Free(leafKey);
}

// A file named by DREX_TRUSTED_CA_FILE adds its certificates to a loaded store, all or nothing; anything else about
// it (missing, a folder, too large, not PEM, a broken second certificate) leaves the bundle's anchors alone.
TEST(KytWebPki, AddsTheCertificatesOfTheExtraCaFile)
{
    kyt_test::TempDir dir("webpki_extra");
    ASSERT_TRUE(dir.ok());
    KytPkey* key = kyt_test::GenerateEcKey();
    ASSERT_NE(key, nullptr);
    kyt_test::CertRequest first;
    first.subject = first.issuer = "CN=Kyt Extra Root One";
    first.ca = true;
    // Starts as a copy to keep the CA flag; the subject and serial are then changed so the two
    // roots can be told apart in the chain.
    kyt_test::CertRequest second = first;
    second.subject = second.issuer = "CN=Kyt Extra Root Two";
    second.serial = 2;
    const std::string one = kyt_test::MakeCertPem(key, key, first);
    const std::string two = kyt_test::MakeCertPem(key, key, second);
    std::string broken = two;
    // An 'A' becomes 'B' and any other character becomes 'A', so the text surely changes while its
    // length stays the same.
    broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';

    KytWebPki* plain = KytWebPki_New(true);
    ASSERT_NE(plain, nullptr);
    // The bundle's own count is taken before the loop sets the variable, and each case is measured
    // against it.
    const int bundled = ChainLength(KytWebPki_GetCaChainHandle(plain));
    KytWebPki_Free(plain);

    auto write = [&](const std::string& name, const std::string& text) {
        const std::string path = dir.Path(name);
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        return path;
    };
    const struct {
        const char* what;
        std::string path;
        // Certificates expected beyond the bundle's. It also decides the subjects: 1 means root
        // one alone, 2 means both. The oversized file starts with a valid certificate, so its 0
        // comes from the size and not from the content.
        int added;
    } cases[] = {
        {"one CA", write("one.pem", one), 1},
        {"two CAs", write("two.pem", "# our CAs\n" + one + two), 2},
        {"a broken second certificate", write("broken.pem", one + broken), 0},
        {"no PEM", write("text.pem", "not a certificate\n"), 0},
        {"too large", write("large.pem", one + std::string(KYT_WEBPKI_EXTRA_CA_FILE_MAX, '\n')), 0},
        {"a folder", dir.path(), 0},
        {"missing", dir.Path("none.pem"), 0},
        {"empty name", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the store is created, because loading happens inside KytWebPki_New(true). The
        // last argument replaces the value of the previous case.
        ASSERT_EQ(::setenv(KYT_WEBPKI_EXTRA_CA_FILE_ENV, c.path.c_str(), 1), 0);
        KytWebPki* store = KytWebPki_New(true);
        ASSERT_NE(store, nullptr) << "the bundle is the store whatever the file holds";
        const mbedtls_x509_crt* chain = KytWebPki_GetCaChainHandle(store);
        EXPECT_EQ(ChainLength(chain), bundled + c.added);
        EXPECT_EQ(HasSubject(chain, "CN=Kyt Extra Root One"), c.added > 0);
        EXPECT_EQ(HasSubject(chain, "CN=Kyt Extra Root Two"), c.added > 1);
        KytWebPki_Free(store);
        // An empty store made without loading takes nothing from the file either.
        KytWebPki* bare = KytWebPki_New(false);
        EXPECT_EQ(ChainLength(KytWebPki_GetCaChainHandle(bare)), 0);
        KytWebPki_Free(bare);
    }
    ::unsetenv(KYT_WEBPKI_EXTRA_CA_FILE_ENV);
    KytPkey_Free(key);
}

} // namespace
