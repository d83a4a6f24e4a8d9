/*
 * Tests the set of enrolment files kept under one base name: certificate, private key, signing
 * request and CA chain. The fixture points a set into a temporary folder; the tests then write
 * files through the set or straight to the paths it reports, and check them with openssl,
 * sha256sum or a plain read. Paths are state that a delete clears, so a set needs its paths
 * initialised again before it can save once more. The certificate store and the web PKI object
 * live outside the set, so the tests that use them release them at the end.
 */
#include "rtc/certdata.h"

#include "pki_fixture.h"
#include "rtc/certstore.h"
#include "rtc/webpki.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/file.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <mbedtls/pk.h>
#include <mbedtls/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

using kyt_test::ReadFileText;
using kyt_test::RunShell;
using kyt_test::WriteFileText;

// Gives an empty string when mbedtls cannot write the key, which includes a PEM text too long for
// the buffer. On success mbedtls ends the text with a zero byte, so the buffer converts to a
// string without a length.
std::string KeyPem(const KytPkey* key)
{
    unsigned char buffer[4096];
    if (mbedtls_pk_write_key_pem(KytPkey_GetHandle(key), buffer, sizeof(buffer)) != 0)
        return "";
    return reinterpret_cast<const char*>(buffer);
}

// Hashes with the sha256sum tool, so the expected value does not come from the code under test.
// The tool prints the digest before the file name; 32 bytes at two hex digits each make the 64
// characters kept. A failed run gives an empty string, which cannot equal a real digest.
std::string Sha256Hex(const std::string& path)
{
    const std::string out = path + ".sum";
    if (RunShell("sha256sum '" + path + "' > '" + out + "'") != 0)
        return "";
    return ReadFileText(out).substr(0, 64);
}

class CertDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        set_ = KytCertData_New();
        ASSERT_NE(set_, nullptr);
        // Nothing here creates this nested folder; the first test expects it to exist once
        // InitPaths has returned.
        folder_ = dir_.Path("enrol/peers");
        ASSERT_TRUE(KytCertData_InitPaths(set_, folder_.c_str(), "peer"));
    }
    void TearDown() override { KytCertData_Free(set_); }

    kyt_test::TempDir dir_{"kyt_certdata"};
    std::string folder_;
    KytCertData* set_ = nullptr;
};

TEST_F(CertDataTest, PathsFromTheBaseName)
{
    EXPECT_TRUE(KytFile_Exists(folder_.c_str()));
    EXPECT_EQ(KytCertData_GetCertPath(set_), folder_ + "/peer.crt");
    EXPECT_EQ(KytCertData_GetKeyFilePath(set_), folder_ + "/peer.key");
    EXPECT_EQ(KytCertData_GetCsrPath(set_), folder_ + "/peer.csr");
    EXPECT_EQ(KytCertData_GetCaChainPath(set_), folder_ + "/peer-ca-chain.pem");
    // A folder name of 600 characters is too long for the set and has to be refused with false.
    EXPECT_FALSE(KytCertData_InitPaths(set_, (std::string(600, 'a')).c_str(), "peer"));
}

TEST_F(CertDataTest, RequestAndPrivateKeyForEnrolment)
{
    // One call does three things the test relies on: it returns the request as text for the caller
    // to free, and leaves both the request and its new key in files at the set's paths.
    char* csr = KytCertData_GetCsr(set_, "machine-7", false);
    ASSERT_NE(csr, nullptr);
    EXPECT_NE(std::string(csr).find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos);
    std::free(csr);
    // The key is private to its owner from the first byte on, whatever the umask says.
    struct stat status {};
    ASSERT_EQ(stat(KytCertData_GetKeyFilePath(set_), &status), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string subject = dir_.Path("subject.txt");
    // With -verify openssl checks the request's signature against the public key inside it. Its
    // messages go to the same file as the subject, so a failing name check below prints them too.
    ASSERT_EQ(RunShell("openssl req -in '" + std::string(KytCertData_GetCsrPath(set_)) +
                       "' -noout -verify -subject > '" + subject + "' 2>&1"),
              0);
    EXPECT_NE(ReadFileText(subject).find("CN = machine-7"), std::string::npos) << ReadFileText(subject);
    // The exit status of a pipeline is that of its last command, so grep decides: zero means
    // openssl could read the key file and reported 2048 bits.
    ASSERT_EQ(RunShell("openssl rsa -in '" + std::string(KytCertData_GetKeyFilePath(set_)) +
                       "' -noout -text 2>/dev/null | grep -q 'Private-Key: (2048 bit'"),
              0);
    EXPECT_EQ(KytCertData_GetCsr(set_, nullptr, true), nullptr);
}

TEST_F(CertDataTest, CertificateLoadFlags)
{
    KytPkey* caKey = kyt_test::GenerateEcKey();
    KytPkey* key = kyt_test::GenerateEcKey();
    KytPkey* otherKey = kyt_test::GenerateEcKey();
    ASSERT_TRUE(caKey && key && otherKey);
    kyt_test::CertRequest caRequest;
    // Subject and issuer are made equal for a self-signed CA. The leaf requests keep the default
    // issuer, which is therefore this CA's subject, and the chain links up by name.
    caRequest.subject = caRequest.issuer;
    caRequest.ca = true;
    const std::string caPem = kyt_test::MakeCertPem(caKey, caKey, caRequest);
    kyt_test::CertRequest leaf;
    leaf.subject = "CN=peer-1";
    const std::string leafPem = kyt_test::MakeCertPem(key, caKey, leaf);
    kyt_test::CertRequest early = leaf;
    early.from = std::time(nullptr) + 2 * kyt_test::kDay; // the issuer's clock runs ahead
    const std::string earlyPem = kyt_test::MakeCertPem(key, caKey, early);
    ASSERT_FALSE(caPem.empty() || leafPem.empty() || earlyPem.empty());
    KytCert* trust = KytCert_LoadPemChain(caPem.c_str());
    ASSERT_NE(trust, nullptr);

    // One row per outcome of a load. An empty cert means that neither file is written, and flags
    // is the exact value expected, with 0 for a certificate that is accepted.
    struct Case {
        const char* what;
        std::string cert;
        std::string key;
        const char* name;
        bool fixStart;
        uint32_t flags;
    } cases[] = {
        {"no files", "", "", "peer-1", false, KYT_CERT_DATA_FLAG_MISSING},
        {"key of another enrolment", leafPem, KeyPem(otherKey), "peer-1", false, KYT_CERT_DATA_FLAG_BAD_KEY},
        {"valid", leafPem, KeyPem(key), "peer-1", false, 0},
        {"other name", leafPem, KeyPem(key), "peer-2", false, MBEDTLS_X509_BADCERT_CN_MISMATCH},
        {"future start", earlyPem, KeyPem(key), "peer-1", false, MBEDTLS_X509_BADCERT_FUTURE},
        {"future start fixed", earlyPem, KeyPem(key), "peer-1", true, 0},
    };
    for (const Case& c : cases) {
        // Each round starts without the files of the round before. Deleting also empties the paths
        // of the files it removed, so InitPaths has to follow before anything can be saved.
        KytCertData_CertificateDelete(set_);
        ASSERT_TRUE(KytCertData_InitPaths(set_, folder_.c_str(), "peer"));
        if (!c.cert.empty()) {
            ASSERT_TRUE(KytCertData_SaveCrtFile(set_, c.cert.c_str()));
            ASSERT_TRUE(WriteFileText(KytCertData_GetKeyFilePath(set_), c.key));
        }
        // A new capture for each row keeps the count of one below from including warnings of
        // earlier rows.
        kyt_test::LogCapture log;
        // Starts from a value no row expects, so a load that leaves flags unwritten fails, even in
        // the rows that expect 0.
        uint32_t flags = 0xDEAD;
        KytCert* loaded = KytCertData_CertificateLoad(set_, trust, c.name, c.fixStart, &flags);
        EXPECT_EQ(flags, c.flags) << c.what;
        EXPECT_EQ(loaded != nullptr, c.flags == 0) << c.what;
        if (c.flags == KYT_CERT_DATA_FLAG_BAD_KEY) {
            EXPECT_EQ(log.Count(KYT_LOG_WARN, "key pair didn't match"), 1);
        }
        KytCert_Free(loaded);
    }

    // The set keeps a copy of the checked certificate (here the early one, its start corrected), verified against
    // its own chain file.
    EXPECT_FALSE(KytCertData_CertLoadSet(set_, "peer-1", false)); // no chain file: nothing to chain to
    ASSERT_TRUE(KytCertData_SaveChainFile(set_, caPem.c_str()));
    EXPECT_TRUE(KytCertData_CertLoadSet(set_, "peer-1", true));
    ASSERT_NE(KytCertData_GetServerCertificate(set_), nullptr);
    // Verifying once more returns 0 although the file's start lies two days ahead, so the
    // correction is in the certificate the set holds and not just in the earlier result.
    EXPECT_EQ(KytCert_Verify(KytCertData_GetServerCertificate(set_), trust, nullptr, "peer-1"), 0u);
    // Hands the set the certificate it already holds. The result has to be the pointer the getter
    // gives afterwards, so it belongs to the set and is not freed here.
    KytCert* copy = KytCertData_SetServerCert(set_, KytCertData_GetServerCertificate(set_));
    EXPECT_EQ(copy, KytCertData_GetServerCertificate(set_));

    // The loads above only borrowed the trust chain, so it is still the test's to free.
    KytCert_Free(trust);
    KytPkey_Free(caKey);
    KytPkey_Free(key);
    KytPkey_Free(otherKey);
}

TEST_F(CertDataTest, ChainFileHashCompareCopyAndStore)
{
    char hash[KYT_CERT_DATA_HASH_SIZE] = "untouched";
    EXPECT_FALSE(KytCertData_GetChainHash(set_, hash));
    EXPECT_STREQ(hash, "untouched");
    EXPECT_NE(KytCertData_CompareCaChain(set_, "anything"), 0); // no chain file: always a difference
    EXPECT_EQ(KytCertData_GetTrustCa(set_), nullptr);

    KytPkey* caKey = kyt_test::GenerateEcKey();
    ASSERT_NE(caKey, nullptr);
    kyt_test::CertRequest request;
    request.subject = request.issuer;
    request.ca = true;
    const std::string pem = kyt_test::MakeCertPem(caKey, caKey, request);
    KytPkey_Free(caKey);
    ASSERT_TRUE(KytCertData_SaveChainFile(set_, pem.c_str()));
    EXPECT_EQ(ReadFileText(KytCertData_GetCaChainPath(set_)), pem);
    ASSERT_TRUE(KytCertData_GetChainHash(set_, hash));
    EXPECT_EQ(hash, Sha256Hex(KytCertData_GetCaChainPath(set_)));
    EXPECT_EQ(KytCertData_CompareCaChain(set_, pem.c_str()), 0);
    // The comparison is by exact text: one extra newline, which changes no certificate, already
    // counts as a difference.
    EXPECT_NE(KytCertData_CompareCaChain(set_, (pem + "\n").c_str()), 0);

    KytCertData* other = KytCertData_New();
    ASSERT_NE(other, nullptr);
    // A different folder and base name, so the copy must land at the target's own path,
    // relay-ca-chain.pem, and not beside the source.
    ASSERT_TRUE(KytCertData_InitPaths(other, dir_.path().c_str(), "relay"));
    EXPECT_TRUE(KytCertData_CopyChainFile(set_, other));
    EXPECT_EQ(KytCertData_CompareCaChain(other, pem.c_str()), 0);
    KytCertData_Free(other);

    KytCert* chain = KytCertData_GetTrustCa(set_);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(KytCert_Count(chain), 1);
    KytCertData_AddCaChainInCertStore(set_, chain); // the store takes it
    KytCertStore* store = KytCertStore_Get(nullptr);
    // The same pointer comes back, not a copy. That is why chain is not freed in this test.
    EXPECT_EQ(KytCertStore_GetCaChain(store), chain);
    KytCertStore_AddCaChain(store, nullptr);
    KytCertStore_Release();

    // Only the chain file exists by now, yet the delete reports 1: absent files are no failure.
    EXPECT_EQ(KytCertData_CertificateDelete(set_), 1);
    EXPECT_STREQ(KytCertData_GetCaChainPath(set_), "");
    EXPECT_EQ(KytCertData_GetCertPath(set_), folder_ + "/peer.crt"); // no such file: the path is kept
}

TEST_F(CertDataTest, DeleteRemovesEveryFileAndEmptiesThePaths)
{
    for (const char* path : {KytCertData_GetCertPath(set_), KytCertData_GetKeyFilePath(set_),
                             KytCertData_GetCsrPath(set_), KytCertData_GetCaChainPath(set_)})
        ASSERT_TRUE(WriteFileText(path, "x"));
    // Copied into a string before the delete, because the getter returns an empty text afterwards
    // and could no longer name the file to look for.
    const std::string cert = KytCertData_GetCertPath(set_);
    EXPECT_EQ(KytCertData_CertificateDelete(set_), 1);
    EXPECT_FALSE(KytFile_Exists(cert.c_str()));
    EXPECT_EQ(KytFile_Count(folder_.c_str()), 0);
    for (const char* path : {KytCertData_GetCertPath(set_), KytCertData_GetKeyFilePath(set_),
                             KytCertData_GetCsrPath(set_), KytCertData_GetCaChainPath(set_)})
        EXPECT_STREQ(path, "");
}

TEST_F(CertDataTest, BrokerChainOnlyFromA200Reply)
{
    kyt_test::HttpsServer server(KYT_SOURCE_DIR);
    ASSERT_TRUE(server.ok());
    KytWebPki* pki = KytWebPki_Get();
    ASSERT_NE(pki, nullptr);
    const std::string ca = server.caPem();
    // Adds the test server's CA to the trusted chain, without which its certificate would not
    // verify. For PEM input mbedtls wants the length to include the terminating zero, hence the +
    // 1.
    ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki),
                                     reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
              0);
    // The text between the markers is no real certificate; this test compares bytes and never
    // loads the chain.
    const std::string chain = "-----BEGIN CERTIFICATE-----\nchain one\n-----END CERTIFICATE-----\n";
    ASSERT_TRUE(server.PutFile("chain", chain));
    ASSERT_TRUE(server.PutFile("empty_chain", ""));

    bool changed = false;
    EXPECT_EQ(KytCertData_GetVazCaChain(set_, server.Url("/files").c_str(), &changed), 1);
    EXPECT_TRUE(changed); // the first chain is always new
    EXPECT_EQ(ReadFileText(KytCertData_GetCaChainPath(set_)), chain);
    // The same chain again still counts as success with 1. The flag was left true by the first
    // call, so false here proves that it was written.
    EXPECT_EQ(KytCertData_GetVazCaChain(set_, server.Url("/files").c_str(), &changed), 1);
    EXPECT_FALSE(changed);

    struct Case {
        const char* address;
    } failures[] = {{"/status/404"}, {"/status/500"}, {"/status/204"}, {"/status/201"}, {"/files/empty"}};
    // 201 and 204 are success codes in HTTP but count as failures here. The flag is set to true
    // before each call to show that a failure resets it, and the chain stored earlier must survive
    // each one.
    for (const Case& c : failures) {
        changed = true;
        EXPECT_EQ(KytCertData_GetVazCaChain(set_, server.Url(c.address).c_str(), &changed), -1) << c.address;
        EXPECT_FALSE(changed) << c.address;
        EXPECT_EQ(ReadFileText(KytCertData_GetCaChainPath(set_)), chain) << c.address;
    }
    EXPECT_EQ(KytCertData_GetVazCaChain(set_, "", &changed), -1);
    // The address works, so the missing flag pointer alone causes the -1.
    EXPECT_EQ(KytCertData_GetVazCaChain(set_, server.Url("/files").c_str(), nullptr), -1);
    KytWebPki_Release();
}

} // namespace
