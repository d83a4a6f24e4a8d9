#include "rtc/cert.h"

#include "pki_fixture.h"
#include "rtc/crypto.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/file.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// A CA, a leaf with serial 0x1001 signed by it, and a revocation list of the CA that revokes the leaf (EC P-256,
// valid for a hundred years), made once with the openssl command-line tool.
const char kCaPem[] = "-----BEGIN CERTIFICATE-----\n"
                      "MIIBlDCCATmgAwIBAgIUPssa29AYDWq3QbzpGHQN5gtI5vcwCgYIKoZIzj0EAwIw\n"
                      "FjEUMBIGA1UEAwwLS3l0IFRlc3QgQ0EwIBcNMjYxMjE2MDk1MjA4WhgPMjEyNjEx\n"
                      "MjIwOTUyMDhaMBYxFDASBgNVBAMMC0t5dCBUZXN0IENBMFkwEwYHKoZIzj0CAQYI\n"
                      "KoZIzj0DAQcDQgAEs02NZuwqh+loYSWZ7TA2FfMC6ZONWemEsVGrHDBPauEo91VL\n"
                      "c38MpIek2krkVVxE5wl6C7UVpJUGWdnO3FTvgqNjMGEwHQYDVR0OBBYEFNI/YhkY\n"
                      "IlwND6pLNYssa0UAyMRGMB8GA1UdIwQYMBaAFNI/YhkYIlwND6pLNYssa0UAyMRG\n"
                      "MA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMAoGCCqGSM49BAMCA0kA\n"
                      "MEYCIQCKPXWg0GTdusMKVqzPTBCJ9u4Us6FA9BZfZSKmJPLZSwIhAP53XtHiA3gt\n"
                      "RO7kOLD6NlRh0PjYCsJ3hL1LYyPy52O+\n"
                      "-----END CERTIFICATE-----\n";
const char kRevokedPem[] = "-----BEGIN CERTIFICATE-----\n"
                           "MIIBcDCCARWgAwIBAgICEAEwCgYIKoZIzj0EAwIwFjEUMBIGA1UEAwwLS3l0IFRl\n"
                           "c3QgQ0EwIBcNMjYxMjE2MDk1MjA4WhgPMjEyNjExMjIwOTUyMDhaMBoxGDAWBgNV\n"
                           "BAMMD3Jldm9rZWQuZXhhbXBsZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABCQ6\n"
                           "AJYIfvlLFvLCTP8La2/lRuDqfhFEq/vPmga3ok4oygeXypIR1BmCtJTSAolyfek2\n"
                           "po+2roHy6ZGHHcELiaajTTBLMAkGA1UdEwQCMAAwHQYDVR0OBBYEFCY5QIqzGQ/P\n"
                           "4LtUj4leSm2EXYIzMB8GA1UdIwQYMBaAFNI/YhkYIlwND6pLNYssa0UAyMRGMAoG\n"
                           "CCqGSM49BAMCA0kAMEYCIQD9BAEzpXUq0PCpY9MKvSIeZ4gKa2Cr7J6TM2iqH1t2\n"
                           "rwIhAPA3AilBI5+BH6EUz1TUUN2LICqsI9m2RqKMREOBeRqP\n"
                           "-----END CERTIFICATE-----\n";
const char kCrlPem[] = "-----BEGIN X509 CRL-----\n"
                       "MIHGMG8CAQEwCgYIKoZIzj0EAwIwFjEUMBIGA1UEAwwLS3l0IFRlc3QgQ0EXDTI2\n"
                       "MTIxNjA5NTIwOFoYDzIxMjYxMTIyMDk1MjA4WjAVMBMCAhABFw0yNjEyMTYwOTUy\n"
                       "MDhaoA8wDTALBgNVHRQEBAICEAAwCgYIKoZIzj0EAwIDRwAwRAIgQ1DmSNUsqgYN\n"
                       "CYH3LcTAEChC/sXBa5VYh69eTKqHbm0CIGO4VmdkwaIU0OTm3S62V84S+mU3rgT7\n"
                       "Uzdwkj2jgRYK\n"
                       "-----END X509 CRL-----\n";
// The private key of kRevokedPem, encrypted with the password "kyt-secret" (AES-256-CBC).
const char kEncryptedKeyPem[] = "-----BEGIN EC PRIVATE KEY-----\n"
                                "Proc-Type: 4,ENCRYPTED\n"
                                "DEK-Info: AES-256-CBC,850D067FBA7172AF323F7F6CC6F735A7\n"
                                "\n"
                                "r75aENFJpCBW1AZD0k+f/JOrC2tAgJtNFo42QyRSSfVb+N4Bfncdg1wLWf8Zi3UH\n"
                                "HB4mC9/NwtXSfUJ1uNCu4Vdh3UZ1QAaQRAq0y9hesfjLZfIjHyWKp5156oRy3Tch\n"
                                "MQmmJJUz0CQLLSHDJ2ODCy2MmryAstZbFwhwCsmHp1g=\n"
                                "-----END EC PRIVATE KEY-----\n";
const char kPassword[] = "kyt-secret";
constexpr uint32_t kVerifyNotRun = 0xFFFFFFFFu;

const uint8_t* Bytes(const char* text)
{
    return reinterpret_cast<const uint8_t*>(text);
}

using kyt_test::CertRequest;
using kyt_test::GenerateEcKey;
using kyt_test::GenerateRsaKey;
using kyt_test::kDay;
using kyt_test::MakeCertPem;

std::string KeyPem(const KytPkey* key)
{
    std::vector<unsigned char> pem(16000, 0);
    if (mbedtls_pk_write_key_pem(KytPkey_GetHandle(key), pem.data(), pem.size()) != 0)
        return {};
    return reinterpret_cast<const char*>(pem.data());
}

std::string PublicKeyPem(const KytPkey* key)
{
    std::vector<unsigned char> pem(4096, 0);
    if (mbedtls_pk_write_pubkey_pem(KytPkey_GetHandle(key), pem.data(), pem.size()) != 0)
        return {};
    return reinterpret_cast<const char*>(pem.data());
}

std::string SubjectOf(const KytCert* certificate)
{
    char name[256] = {};
    const mbedtls_x509_crt* node = KytCert_GetHandle(certificate);
    if (!node || mbedtls_x509_dn_gets(name, sizeof(name), &node->subject) < 0)
        return {};
    return name;
}

std::vector<uint8_t> RawOf(const KytCert* certificate)
{
    const uint8_t* data = nullptr;
    size_t length = KytCert_GetRawData(certificate, &data);
    return data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
}

std::vector<uint8_t> Sha256(const void* data, size_t length)
{
    std::vector<uint8_t> hash(32, 0);
    kyt_Digest(KYT_DIGEST_SHA256, data, length, hash.data());
    return hash;
}

// Generated keys shared by the tests (key generation is the slow part under the sanitizers).
class KytCertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rsaKey_ = GenerateRsaKey();
        caKey_ = GenerateEcKey();
        leafKey_ = GenerateEcKey();
        CertRequest spec;
        spec.subject = spec.issuer;
        spec.ca = true;
        caPem_ = MakeCertPem(caKey_, caKey_, spec);
    }
    static void TearDownTestSuite()
    {
        KytPkey_Free(rsaKey_);
        KytPkey_Free(caKey_);
        KytPkey_Free(leafKey_);
        rsaKey_ = caKey_ = leafKey_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(rsaKey_, nullptr);
        ASSERT_NE(caKey_, nullptr);
        ASSERT_NE(leafKey_, nullptr);
        ASSERT_FALSE(caPem_.empty());
        ASSERT_TRUE(dir_.ok());
    }
    static std::string LeafPem(const std::string& subject, int serial = 2)
    {
        CertRequest spec;
        spec.subject = subject;
        spec.serial = serial;
        return MakeCertPem(leafKey_, caKey_, spec);
    }
    std::string Save(const std::string& name, const std::string& data) const
    {
        std::string path = dir_.Path(name);
        EXPECT_TRUE(KytFile_Save(path.c_str(), data.data(), data.size()));
        return path;
    }

    static KytPkey* rsaKey_;
    static KytPkey* caKey_;
    static KytPkey* leafKey_;
    static std::string caPem_;
    kyt_test::TempDir dir_{"kyt_cert_test"};
};

KytPkey* KytCertTest::rsaKey_ = nullptr;
KytPkey* KytCertTest::caKey_ = nullptr;
KytPkey* KytCertTest::leafKey_ = nullptr;
std::string KytCertTest::caPem_;

const std::string kBlockA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
const std::string kBlockB = "-----BEGIN CERTIFICATE-----\nBBBBBBBB\n-----END CERTIFICATE-----\n";

TEST(KytPem, SplitFindAndCountAgree)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> blocks;
    };
    const std::vector<Case> cases = {
        {"two blocks filling the text", kBlockA + kBlockB, {kBlockA, kBlockB}},
        {"junk around and between", "junk\n" + kBlockA + "noise line\n\n" + kBlockB + "tail", {kBlockA, kBlockB}},
        {"two blocks and a lone BEGIN", kBlockA + kBlockB + "-----BEGIN CERTIFICATE-----\nCCCC\n", {kBlockA, kBlockB}},
        {"a cut-off block before a complete one", "-----BEGIN CERTIFICATE-----\nZZ\n" + kBlockA, {kBlockA}},
        {"CR LF line ends", "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n", {}},
        {"END without its line feed", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----", {}},
        {"END before BEGIN", "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nAAAA\n", {}},
        {"another PEM type", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n", {}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KytPem_CountCerts(c.text.c_str()), c.blocks.size());

        const char* begin = nullptr;
        const char* end = nullptr;
        ASSERT_EQ(KytPem_FindCert(c.text.c_str(), &begin, &end), !c.blocks.empty());
        if (!c.blocks.empty()) {
            EXPECT_EQ(std::string(begin, end), c.blocks[0]);
        }

        size_t count = 99;
        char** blocks = KytPem_SplitCerts(c.text.c_str(), &count);
        ASSERT_NE(blocks, nullptr);
        ASSERT_EQ(count, c.blocks.size());
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(std::string(blocks[i]), c.blocks[i]);
        EXPECT_EQ(blocks[count], nullptr);
        std::free(blocks);
    }
}

TEST(KytPem, NullText)
{
    size_t count = 5;
    EXPECT_EQ(KytPem_SplitCerts(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(KytPem_CountCerts(nullptr), 0u);
    EXPECT_FALSE(KytPem_FindCert(nullptr, nullptr, nullptr));
}

TEST_F(KytCertTest, PemChainIsLaidOutElementByElement)
{
    std::string text = "bundle header\n" + LeafPem("CN=one") + "between\n" + LeafPem("CN=two") +
                       "-----BEGIN CERTIFICATE-----\nMIIB\n" + LeafPem("CN=three") + "trailer";
    KytCert* chain = KytCert_LoadPemChain(text.c_str());
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(KytCert_Count(chain), 3);

    std::vector<std::string> subjects;
    for (const KytCert* it = chain; it; it = KytCert_Next(it))
        subjects.push_back(SubjectOf(it));
    EXPECT_EQ(subjects, (std::vector<std::string>{"CN=one", "CN=two", "CN=three"}));

    // An element belongs to its chain: freeing it does nothing.
    KytCert* second = KytCert_Next(chain);
    KytCert_Free(second);
    EXPECT_EQ(SubjectOf(KytCert_Next(chain)), "CN=two");

    KytCert* clone = KytCert_Clone(chain);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(KytCert_Count(clone), 1);
    EXPECT_EQ(KytCert_Next(clone), nullptr);
    EXPECT_EQ(RawOf(clone), RawOf(chain));
    EXPECT_EQ(KytCert_GetPkey(clone), nullptr);
    KytCert_Free(clone);

    KytCert* copy = KytCert_New();
    EXPECT_EQ(KytCert_Init(copy, KytCert_GetHandle(chain)), 1);
    EXPECT_EQ(KytCert_Count(copy), 3);
    EXPECT_EQ(SubjectOf(KytCert_Next(KytCert_Next(copy))), "CN=three");
    EXPECT_EQ(KytCert_Init(copy, nullptr), -1);
    EXPECT_EQ(KytCert_Init(KytCert_Next(copy), KytCert_GetHandle(chain)), -1); // an element has no chain of its own
    KytCert_Free(copy);
    KytCert_Free(chain);
}

TEST_F(KytCertTest, PemChainFailuresAndEmptyText)
{
    std::string bad = LeafPem("CN=bad");
    bad[bad.size() / 2] = '!';
    std::string withBad = LeafPem("CN=one") + bad;
    EXPECT_EQ(KytCert_LoadPemChain(withBad.c_str()), nullptr);
    EXPECT_EQ(KytCert_LoadPemChain(nullptr), nullptr);

    KytCert* none = KytCert_LoadPemChain("no certificates here");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(KytCert_Count(none), 0);
    EXPECT_EQ(KytCert_Next(none), nullptr);
    EXPECT_TRUE(RawOf(none).empty());
    EXPECT_EQ(KytCert_Verify(none, none, nullptr, nullptr), kVerifyNotRun);
    KytCert_Free(none);

    // CR LF text has no blocks for the splitter, though the library itself reads it.
    std::string crlf;
    for (char ch : LeafPem("CN=crlf")) {
        if (ch == '\n')
            crlf += '\r';
        crlf += ch;
    }
    KytCert* split = KytCert_LoadPemChain(crlf.c_str());
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(KytCert_Count(split), 0);
    KytCert_Free(split);
    KytCert* whole = KytCert_LoadPemData(crlf.c_str());
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(SubjectOf(whole), "CN=crlf");
    KytCert_Free(whole);
}

TEST_F(KytCertTest, LoadDataFormsAndRawParts)
{
    std::string pem = LeafPem("CN=forms");
    KytCert* fromPem = KytCert_LoadPemData(pem.c_str());
    ASSERT_NE(fromPem, nullptr);
    EXPECT_EQ(KytCert_Count(fromPem), 1);
    std::vector<uint8_t> der = RawOf(fromPem);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(der[0], 0x30);

    for (int form : {1, 2}) {
        KytCert* fromDer = KytCert_LoadData(der.data(), der.size(), form);
        ASSERT_NE(fromDer, nullptr) << form;
        EXPECT_EQ(RawOf(fromDer), der);
        KytCert_Free(fromDer);
    }
    // PEM must count its terminating zero; without it the text is taken for DER.
    EXPECT_EQ(KytCert_LoadData(Bytes(pem.c_str()), pem.size(), 2), nullptr);
    EXPECT_EQ(KytCert_LoadData(Bytes(pem.c_str()), pem.size() + 1, 1), nullptr);

    // The to-be-signed part lies inside the certificate and carries the issuer's signature.
    const uint8_t* tbs = nullptr;
    size_t tbsLength = KytCert_GetSignData(fromPem, &tbs);
    const uint8_t* raw = nullptr;
    size_t rawLength = KytCert_GetRawData(fromPem, &raw);
    ASSERT_GT(tbsLength, 0u);
    EXPECT_LT(tbsLength, rawLength);
    EXPECT_GE(tbs, raw);
    EXPECT_LE(tbs + tbsLength, raw + rawLength);
    std::vector<uint8_t> hash = Sha256(tbs, tbsLength);
    const mbedtls_x509_crt* node = KytCert_GetHandle(fromPem);
    EXPECT_EQ(KytPkey_Verify(caKey_, KYT_DIGEST_SHA256, hash.data(), hash.size(), node->sig.p, node->sig.len), 0);
    EXPECT_NE(KytPkey_Verify(leafKey_, KYT_DIGEST_SHA256, hash.data(), hash.size(), node->sig.p, node->sig.len), 0);
    KytCert_Free(fromPem);

    EXPECT_EQ(KytCert_Count(nullptr), -1);
    EXPECT_EQ(KytCert_GetRawData(nullptr, &raw), 0u);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(KytCert_GetSignData(nullptr, &tbs), 0u);
    EXPECT_EQ(KytCert_GetHandle(nullptr), nullptr);
    EXPECT_EQ(KytCert_Next(nullptr), nullptr);
    EXPECT_EQ(KytCert_Clone(nullptr), nullptr);
    EXPECT_EQ(KytCert_ParseData(nullptr, der.data(), der.size(), 1), -1);
    KytCert_Free(nullptr);
}

TEST_F(KytCertTest, HostileInputsFailCleanly)
{
    KytCert* good = KytCert_LoadPemData(LeafPem("CN=hostile").c_str());
    ASSERT_NE(good, nullptr);
    std::vector<uint8_t> der = RawOf(good);
    KytCert_Free(good);

    for (size_t cut = 1; cut < der.size(); cut += 3) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> truncated(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(KytCert_LoadData(truncated.data(), truncated.size(), 1), nullptr);
        EXPECT_EQ(KytCert_LoadData(truncated.data(), truncated.size(), 2), nullptr);
    }
    std::vector<uint8_t> garbage(300);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    garbage[0] = 0x30; // looks like a SEQUENCE
    garbage[1] = 0x82;
    EXPECT_EQ(KytCert_LoadData(garbage.data(), garbage.size(), 1), nullptr);
    EXPECT_EQ(KytCert_LoadData(garbage.data(), 0, 2), nullptr);
    EXPECT_EQ(KytCert_LoadData(nullptr, 10, 2), nullptr);
    EXPECT_EQ(KytCert_LoadPemData("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"), nullptr);
    EXPECT_EQ(KytCert_LoadPemData(nullptr), nullptr);

    KytPkey* key = KytPkey_New();
    std::string keyPem = KeyPem(leafKey_);
    KytPkey* parsed = KytPkey_New();
    ASSERT_EQ(KytPkey_ParseKeyData(parsed, Bytes(keyPem.c_str()), keyPem.size() + 1, nullptr, 0), 0);
    std::vector<unsigned char> keyDer(1024);
    int keyDerLength = mbedtls_pk_write_key_der(KytPkey_GetHandle(parsed), keyDer.data(), keyDer.size());
    ASSERT_GT(keyDerLength, 0);
    const unsigned char* keyDerStart = keyDer.data() + keyDer.size() - keyDerLength; // written at the buffer's end
    for (int cut = 1; cut < keyDerLength; cut += 5) {
        std::vector<uint8_t> truncated(keyDerStart, keyDerStart + cut);
        EXPECT_NE(KytPkey_ParseKeyData(key, truncated.data(), truncated.size(), nullptr, 0), 0) << cut;
        EXPECT_NE(KytPkey_ParsePublicKeyData(key, truncated.data(), truncated.size()), 0) << cut;
    }
    EXPECT_NE(KytPkey_ParseKeyData(key, garbage.data(), garbage.size(), nullptr, 0), 0);
    EXPECT_NE(KytPkey_ParsePublicKeyData(key, garbage.data(), garbage.size()), 0);
    EXPECT_EQ(KytPkey_ParseKeyData(nullptr, garbage.data(), garbage.size(), nullptr, 0), -1);
    EXPECT_EQ(KytPkey_ParseKeyData(key, nullptr, 10, nullptr, 0), -1);
    EXPECT_EQ(KytPkey_ParsePublicKeyData(key, nullptr, 10), -1);
    KytPkey_Free(parsed);
    KytPkey_Free(key);
    KytPkey_Free(nullptr);
}

TEST_F(KytCertTest, VerifyAgainstTrustNameAndLogsFailures)
{
    KytCert* ca = KytCert_LoadPemData(caPem_.c_str());
    KytCert* leaf = KytCert_LoadPemData(LeafPem("CN=leaf.example").c_str());
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(leaf, nullptr);

    EXPECT_EQ(KytCert_Verify(ca, ca, nullptr, nullptr), 0u);
    EXPECT_EQ(KytCert_Verify(leaf, ca, nullptr, nullptr), 0u);
    EXPECT_EQ(KytCert_Verify(leaf, ca, nullptr, "leaf.example"), 0u);
    EXPECT_EQ(KytCert_Verify(leaf, ca, nullptr, "other.example"),
              static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH));

    kyt_test::LogCapture log;
    uint32_t flags = KytCert_Verify(leaf, nullptr, nullptr, nullptr);
    EXPECT_NE(flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "mbedtls_x509_crt_verify failed: "), 1);
    EXPECT_EQ(KytCert_Verify(nullptr, ca, nullptr, nullptr), kVerifyNotRun);
    KytCert_Free(leaf);
    KytCert_Free(ca);
}

TEST_F(KytCertTest, FixValidFromTimeMovesOnlyFutureStarts)
{
    KytCert* ca = KytCert_LoadPemData(caPem_.c_str());
    CertRequest spec;
    spec.from = std::time(nullptr) + 60;
    KytCert* early = KytCert_LoadPemData(MakeCertPem(leafKey_, caKey_, spec).c_str());
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(KytCert_Verify(early, ca, nullptr, nullptr), static_cast<uint32_t>(MBEDTLS_X509_BADCERT_FUTURE));
    EXPECT_TRUE(KytCert_FixValidFromTime(early));
    EXPECT_EQ(KytCert_Verify(early, ca, nullptr, nullptr), 0u);
    EXPECT_FALSE(KytCert_FixValidFromTime(early));

    mbedtls_x509_time before = KytCert_GetHandle(ca)->valid_from;
    EXPECT_FALSE(KytCert_FixValidFromTime(ca));
    const mbedtls_x509_time& after = KytCert_GetHandle(ca)->valid_from;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_FALSE(KytCert_FixValidFromTime(nullptr));
    KytCert_Free(early);
    KytCert_Free(ca);
}

TEST_F(KytCertTest, RenewalMomentIsOneCalendarMonthBeforeTheEnd)
{
    struct Case {
        mbedtls_x509_time validTo;
        int64_t expected;
    };
    const Case cases[] = {
        {{2030, 3, 15, 12, 34, 56}, 1897389296}, // 2030-02-15 12:34:56
        {{2030, 1, 10, 8, 0, 0}, 1891584000},    // 2029-12-10 08:00:00
        {{2030, 3, 31, 23, 59, 59}, 1898812799}, // 31 February carries to 2030-03-03
        {{2028, 3, 31, 0, 0, 0}, 1835568000},    // leap year: to 2028-03-02
    };
    for (const Case& c : cases)
        EXPECT_EQ(kyt_cert_detail::RenewalTime(c.validTo), c.expected) << c.validTo.year << "-" << c.validTo.mon;

    std::time_t now = std::time(nullptr);
    struct Life {
        std::time_t to;
        bool renew;
    };
    for (const Life& life : {Life{now + 40 * kDay, false}, Life{now + 20 * kDay, true}, Life{now - kDay, true}}) {
        CertRequest spec;
        spec.from = now - 400 * kDay;
        spec.to = life.to;
        KytCert* certificate = KytCert_LoadPemData(MakeCertPem(leafKey_, caKey_, spec).c_str());
        ASSERT_NE(certificate, nullptr);
        EXPECT_EQ(KytCert_ShouldBeRenewed(certificate), life.renew) << (life.to - now) / kDay;
        KytCert_Free(certificate);
    }
    EXPECT_FALSE(KytCert_ShouldBeRenewed(nullptr));
}

TEST_F(KytCertTest, LoadFromFilesKeepsPathsAndMatchesKeys)
{
    CertRequest spec;
    spec.subject = "CN=rsa.example";
    std::string rsaCert = Save("rsa.crt", MakeCertPem(rsaKey_, caKey_, spec));
    std::string rsaKey = Save("rsa.key", KeyPem(rsaKey_));
    std::string ecCert = Save("ec.crt", kRevokedPem);
    std::string ecKey = Save("ec.key", kEncryptedKeyPem);

    KytCert* rsa = KytCert_Load(rsaCert.c_str(), rsaKey.c_str(), nullptr);
    ASSERT_NE(rsa, nullptr);
    EXPECT_STREQ(KytCert_GetCertificateFile(rsa), rsaCert.c_str());
    EXPECT_STREQ(KytCert_GetPrivateKeyFile(rsa), rsaKey.c_str());
    EXPECT_EQ(KytCert_Count(rsa), 1);
    EXPECT_TRUE(KytCert_ValidKey(rsa));

    KytCert* clone = KytCert_Clone(rsa);
    ASSERT_NE(clone, nullptr);
    EXPECT_STREQ(KytCert_GetCertificateFile(clone), rsaCert.c_str());
    EXPECT_STREQ(KytCert_GetPrivateKeyFile(clone), rsaKey.c_str());
    ASSERT_NE(KytCert_GetPkey(clone), nullptr);
    EXPECT_NE(KytCert_GetPkey(clone), KytCert_GetPkey(rsa));
    EXPECT_TRUE(KytCert_ValidKey(clone));
    KytCert_Free(clone);
    KytCert_Free(rsa);

    KytCert* ec = KytCert_Load(ecCert.c_str(), ecKey.c_str(), kPassword);
    ASSERT_NE(ec, nullptr);
    EXPECT_TRUE(KytCert_ValidKey(ec));
    KytCert_Free(ec);

    KytCert* mixed = KytCert_Load(rsaCert.c_str(), ecKey.c_str(), kPassword); // another certificate's key
    ASSERT_NE(mixed, nullptr);
    EXPECT_FALSE(KytCert_ValidKey(mixed));
    KytCert_SetPkey(mixed, nullptr);
    EXPECT_FALSE(KytCert_ValidKey(mixed));
    KytCert_Free(mixed);

    EXPECT_EQ(KytCert_Load(ecCert.c_str(), ecKey.c_str(), "wrong"), nullptr);
    EXPECT_EQ(KytCert_Load(ecCert.c_str(), ecKey.c_str(), nullptr), nullptr);
    EXPECT_EQ(KytCert_Load(dir_.Path("missing.crt").c_str(), rsaKey.c_str(), nullptr), nullptr);
    EXPECT_EQ(KytCert_Load(rsaCert.c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(KytCert_Load(rsaCert.c_str(), rsaCert.c_str(), nullptr), nullptr); // no key in it

    // A path past 511 characters is kept cut.
    std::string deep = dir_.path();
    for (int i = 0; i < 3; ++i) {
        deep += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    std::string longCert = deep + "/leaf.crt";
    ASSERT_TRUE(KytFile_Save(longCert.c_str(), kRevokedPem, std::strlen(kRevokedPem)));
    KytCert* cut = KytCert_Load(longCert.c_str(), ecKey.c_str(), kPassword);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(std::string(KytCert_GetCertificateFile(cut)), longCert.substr(0, KYT_CERT_PATH_SIZE - 1));
    KytCert_Free(cut);
}

TEST_F(KytCertTest, ParseFileAndFolder)
{
    ASSERT_EQ(mkdir(dir_.Path("certs").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Path("certs/sub").c_str(), 0700), 0);
    Save("certs/one.pem", LeafPem("CN=one"));
    Save("certs/ca.pem", kCaPem);
    Save("certs/junk.pem", "not a certificate");
    Save("certs/sub/skipped.pem", LeafPem("CN=skipped"));

    KytCert* folder = KytCert_New();
    EXPECT_EQ(KytCert_ParsePath(folder, dir_.Path("certs").c_str()), 1); // the junk file
    int nodes = 0;
    for (const mbedtls_x509_crt* node = KytCert_GetHandle(folder); node && node->raw.p; node = node->next)
        ++nodes;
    EXPECT_EQ(nodes, 2);
    EXPECT_EQ(KytCert_ParsePath(folder, dir_.Path("nowhere").c_str()), -1);
    EXPECT_EQ(KytCert_ParsePath(folder, nullptr), -1);
    KytCert_Free(folder);

    KytCert* file = KytCert_New();
    EXPECT_EQ(KytCert_ParseFile(file, dir_.Path("certs/missing.pem").c_str()), -1);
    EXPECT_EQ(KytCert_Count(file), 0);
    EXPECT_LT(KytCert_ParseFile(file, dir_.Path("certs/junk.pem").c_str()), 0);
    EXPECT_EQ(KytCert_ParseFile(file, dir_.Path("certs/one.pem").c_str()), 0);
    EXPECT_EQ(KytCert_Count(file), 1);
    EXPECT_EQ(SubjectOf(file), "CN=one");
    KytCert_Free(file);
}

TEST_F(KytCertTest, RevocationListFromFile)
{
    std::string crlPath = Save("ca.crl", kCrlPem);
    KytCrl* crl = KytCrl_New();
    ASSERT_EQ(KytCrl_LoadPath(crl, crlPath.c_str()), 0);
    const mbedtls_x509_crl* list = KytCrl_GetHandle(crl);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version, 2);
    ASSERT_EQ(list->entry.serial.len, 2u);
    EXPECT_EQ(list->entry.serial.p[0], 0x10);
    EXPECT_EQ(list->entry.serial.p[1], 0x01);

    KytCert* ca = KytCert_LoadPemData(kCaPem);
    KytCert* revoked = KytCert_LoadPemData(kRevokedPem);
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(revoked, nullptr);
    EXPECT_EQ(KytCert_Verify(revoked, ca, nullptr, "revoked.example"), 0u);
    EXPECT_EQ(KytCert_Verify(revoked, ca, crl, "revoked.example"), static_cast<uint32_t>(MBEDTLS_X509_BADCERT_REVOKED));
    KytCert_Free(revoked);
    KytCert_Free(ca);
    KytCrl_Free(crl);

    std::string text = kCrlPem;
    struct Case {
        const char* name;
        std::string path;
        bool readable;
    };
    const Case cases[] = {
        {"missing file", dir_.Path("missing.crl"), false},
        {"a folder", dir_.path(), false},
        {"garbage", Save("garbage.crl", "garbage\x30\x82\xff\xff"), true},
        {"cut in half", Save("half.crl", text.substr(0, text.size() / 2)), true},
        {"certificate, not a list", Save("cert.crl", kCaPem), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KytCrl* bad = KytCrl_New();
        int result = KytCrl_LoadPath(bad, c.path.c_str());
        if (c.readable) {
            EXPECT_LT(result, 0);
        } else {
            EXPECT_EQ(result, -1);
        }
        KytCrl_Free(bad);
    }
    EXPECT_EQ(KytCrl_LoadPath(nullptr, crlPath.c_str()), -1);
    EXPECT_EQ(KytCrl_GetHandle(nullptr), nullptr);
    KytCrl_Free(nullptr);
}

TEST_F(KytCertTest, SignAndVerifyPrecomputedHashes)
{
    const char message[] = "the quick brown fox";
    for (KytPkey* key : {rsaKey_, leafKey_}) {
        for (KytDigestType type : {KYT_DIGEST_SHA1, KYT_DIGEST_SHA256, KYT_DIGEST_SHA512}) {
            SCOPED_TRACE(static_cast<int>(type));
            std::vector<uint8_t> hash(kyt_Digest_Size(type));
            ASSERT_TRUE(kyt_Digest(type, message, sizeof(message), hash.data()));
            uint8_t signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE] = {};
            size_t length = sizeof(signature);
            ASSERT_EQ(KytPkey_Sign(key, type, hash.data(), hash.size(), signature, &length), 0);
            ASSERT_GT(length, 0u);
            EXPECT_EQ(KytPkey_Verify(key, type, hash.data(), hash.size(), signature, length), 0);
            hash[0] ^= 1;
            EXPECT_NE(KytPkey_Verify(key, type, hash.data(), hash.size(), signature, length), 0);
        }
    }
}

TEST_F(KytCertTest, RsaSigningUsesBlinding)
{
    KytPkey* fresh = KytPkey_Clone(rsaKey_); // a context that has made no private operation yet
    ASSERT_NE(fresh, nullptr);
    const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*KytPkey_GetHandle(fresh));
    ASSERT_EQ(mbedtls_mpi_cmp_int(&rsa->Vi, 0), 0);
    std::vector<uint8_t> hash = Sha256("data", 4);
    uint8_t signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE] = {};
    size_t length = sizeof(signature);
    ASSERT_EQ(KytPkey_Sign(fresh, KYT_DIGEST_SHA256, hash.data(), hash.size(), signature, &length), 0);
    EXPECT_NE(mbedtls_mpi_cmp_int(&rsa->Vi, 0), 0); // the blinding values exist only when a generator was given
    EXPECT_EQ(KytPkey_Verify(rsaKey_, KYT_DIGEST_SHA256, hash.data(), hash.size(), signature, length), 0);
    KytPkey_Free(fresh);
}

TEST_F(KytCertTest, SignRejectsBadLengthsAndTypes)
{
    // A hash length that is not the digest size of the type; with length 0 the library would read 32 bytes.
    std::vector<uint8_t> shortHash(20, 0x5A);
    std::vector<uint8_t> oneByte(1, 0x5A);
    uint8_t signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE] = {};
    size_t length = sizeof(signature);
    for (KytPkey* key : {rsaKey_, leafKey_}) {
        EXPECT_EQ(KytPkey_Sign(key, KYT_DIGEST_SHA256, shortHash.data(), shortHash.size(), signature, &length),
                  MBEDTLS_ERR_PK_BAD_INPUT_DATA);
        EXPECT_EQ(KytPkey_Sign(key, KYT_DIGEST_SHA256, oneByte.data(), 0, signature, &length),
                  MBEDTLS_ERR_PK_BAD_INPUT_DATA);
        EXPECT_EQ(KytPkey_Verify(key, KYT_DIGEST_SHA256, oneByte.data(), 0, signature, 128),
                  MBEDTLS_ERR_PK_BAD_INPUT_DATA);
    }
    for (KytDigestType type : {KYT_DIGEST_NONE, KYT_DIGEST_MD2, static_cast<KytDigestType>(42)})
        EXPECT_NE(KytPkey_Sign(rsaKey_, type, shortHash.data(), shortHash.size(), signature, &length), 0) << type;

    // A signature buffer that is too small is left untouched and the needed size reported.
    std::vector<uint8_t> hash = Sha256("data", 4);
    std::vector<uint8_t> small(64, 0xEE);
    length = small.size();
    EXPECT_EQ(KytPkey_Sign(rsaKey_, KYT_DIGEST_SHA256, hash.data(), hash.size(), small.data(), &length),
              MBEDTLS_ERR_PK_BAD_INPUT_DATA);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(std::count(small.begin(), small.end(), 0xEE), 64);

    EXPECT_EQ(KytPkey_Sign(nullptr, KYT_DIGEST_SHA256, hash.data(), hash.size(), signature, &length), -1);
    EXPECT_EQ(KytPkey_Sign(rsaKey_, KYT_DIGEST_SHA256, hash.data(), hash.size(), signature, nullptr), -1);
    EXPECT_EQ(KytPkey_Verify(rsaKey_, KYT_DIGEST_SHA256, hash.data(), hash.size(), nullptr, 0), -1);
    KytPkey* empty = KytPkey_New();
    length = sizeof(signature);
    EXPECT_NE(KytPkey_Sign(empty, KYT_DIGEST_SHA256, hash.data(), hash.size(), signature, &length), 0);
    KytPkey_Free(empty);
}

TEST_F(KytCertTest, KeyCloneAndPublicKeys)
{
    std::vector<uint8_t> hash = Sha256("clone", 5);
    for (KytPkey* key : {rsaKey_, leafKey_}) {
        KytPkey* copy = KytPkey_Clone(key);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(KeyPem(copy), KeyPem(key));
        uint8_t signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE] = {};
        size_t length = sizeof(signature);
        ASSERT_EQ(KytPkey_Sign(copy, KYT_DIGEST_SHA256, hash.data(), hash.size(), signature, &length), 0);

        std::string publicPem = PublicKeyPem(key);
        KytPkey* publicKey = KytPkey_New();
        ASSERT_EQ(KytPkey_ParsePublicKeyData(publicKey, Bytes(publicPem.c_str()), publicPem.size() + 1), 0);
        EXPECT_EQ(KytPkey_Verify(publicKey, KYT_DIGEST_SHA256, hash.data(), hash.size(), signature, length), 0);
        EXPECT_EQ(KytPkey_Clone(publicKey), nullptr); // there is no private key to write
        size_t again = sizeof(signature);
        EXPECT_NE(KytPkey_Sign(publicKey, KYT_DIGEST_SHA256, hash.data(), hash.size(), signature, &again), 0);
        KytPkey_Free(publicKey);

        std::string path = Save("public.pem", publicPem);
        KytPkey* fromFile = KytPkey_New();
        EXPECT_EQ(KytPkey_ParsePublicKeyFile(fromFile, path.c_str()), 0);
        EXPECT_EQ(PublicKeyPem(fromFile), publicPem);
        KytPkey_Free(fromFile);
        KytPkey_Free(copy);
    }
    KytPkey* missing = KytPkey_New();
    EXPECT_EQ(KytPkey_ParsePublicKeyFile(missing, dir_.Path("missing.pem").c_str()), -1);
    EXPECT_EQ(KytPkey_ParseKeyFile(missing, dir_.Path("missing.pem").c_str(), nullptr), -1);
    KytPkey_Free(missing);
    EXPECT_EQ(KytPkey_Clone(nullptr), nullptr);
    EXPECT_EQ(KytPkey_GetHandle(nullptr), nullptr);
}

TEST_F(KytCertTest, KeyWithPassword)
{
    struct Case {
        const char* password;
        int expected;
    };
    const Case cases[] = {
        {kPassword, 0},
        {"kyt-secreT", MBEDTLS_ERR_PK_PASSWORD_MISMATCH},
        {nullptr, MBEDTLS_ERR_PK_PASSWORD_REQUIRED},
    };
    std::string path = Save("encrypted.key", kEncryptedKeyPem);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password ? c.password : "(none)");
        KytPkey* fromData = KytPkey_New();
        EXPECT_EQ(KytPkey_ParseKeyData(fromData, Bytes(kEncryptedKeyPem), sizeof(kEncryptedKeyPem), Bytes(c.password),
                                       c.password ? std::strlen(c.password) : 0),
                  c.expected);
        KytPkey_Free(fromData);
        KytPkey* fromFile = KytPkey_New();
        EXPECT_EQ(KytPkey_ParseKeyFile(fromFile, path.c_str(), c.password), c.expected);
        KytPkey_Free(fromFile);
    }
    KytPkey* key = KytPkey_New();
    EXPECT_EQ(KytPkey_ParseKeyData(key, Bytes(kEncryptedKeyPem), sizeof(kEncryptedKeyPem), nullptr, 4), -1);
    KytPkey_Free(key);
}

// The library's published test server key and certificates are not linked into the program: nothing refers to them.
TEST(KytCertBuild, LibraryTestDataIsNotLinked)
{
    size_t size = 0;
    uint8_t* image = KytFile_Load("/proc/self/exe", &size, 0);
    ASSERT_NE(image, nullptr);
    std::string binary(reinterpret_cast<const char*>(image), size);
    std::free(image);
    ASSERT_NE(binary.find("mbedtls_x509_crt_parse_der"), std::string::npos); // the scan sees the imported names
    // Spelled backwards so that this test does not carry the names it looks for.
    for (std::string name : {"yek_vrs_tset_slsdebm", "mep_sac_tset_slsdebm", "trc_vrs_tset_slsdebm"}) {
        std::reverse(name.begin(), name.end());
        EXPECT_EQ(binary.find(name), std::string::npos) << name;
    }
}

} // namespace
