/*
 * Checks what the info object reads out of a certificate, using openssl both to make the
 * certificates and as the second opinion on fingerprints, dates, DER bytes and listed extensions.
 * The fixture runs openssl in a temporary folder, loads the resulting cert.pem and fills an info
 * object from it, which the getters then answer from. Across the tests -1 or a null pointer marks
 * something the certificate lacks, as distinct from an empty or zero value. The last test needs no
 * certificate: it uses the object as a tree of texts addressed by dotted paths.
 */
#include "rtc/certinfo.h"

#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <mbedtls/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using kyt_test::ReadFileText;
using kyt_test::RunShell;

// Removes line ends at the back only; blanks stay. The check for empty keeps back() from being
// called on a text that was nothing but line ends.
std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// openssl's answer for the certificate file, after "<prefix>=" and without colons.
std::string OpensslField(const std::string& dir, const std::string& arguments, bool dropColons)
{
    const std::string out = dir + "/field.txt";
    if (RunShell("openssl x509 -in '" + dir + "/cert.pem' -noout " + arguments + " > '" + out + "' 2>/dev/null") != 0)
        return "";
    std::string text = Trim(ReadFileText(out));
    // Cuts up to and including the first equals sign: "notAfter=2030-01-02 03:04:05Z" leaves the
    // date. Without an equals sign find returns npos, and npos + 1 wraps to 0, so the whole text
    // is kept.
    text = text.substr(text.find('=') + 1);
    // Fingerprints come as "AB:CD" and are compared as "ABCD". Dates pass false, since their
    // colons are part of the time.
    if (dropColons) {
        std::string plain;
        for (char c : text)
            if (c != ':')
                plain += c;
        text = plain;
    }
    return text;
}

// Holds one certificate and the info object filled from it. A test calls Load first, with the
// openssl arguments that describe the certificate it wants, and TearDown frees both.
class CertInfoTest : public ::testing::Test {
protected:
    // Makes cert.pem with openssl and loads it into an info object.
    void Load(const std::string& opensslArguments)
    {
        ASSERT_TRUE(dir_.ok());
        // The subshell changes into the temporary folder, so plain names such as key.pem and
        // cert.pem end up there. The parentheses also let the arguments chain a second openssl
        // command with &&, with the output of both discarded.
        ASSERT_EQ(RunShell("(cd '" + dir_.path() + "' && openssl " + opensslArguments + ") >/dev/null 2>&1"), 0)
            << opensslArguments;
        const std::string pem = ReadFileText(dir_.Path("cert.pem"));
        cert_ = KytCert_LoadPemData(pem.c_str());
        ASSERT_NE(cert_, nullptr);
        info_ = KytCertInfo_New();
        ASSERT_NE(info_, nullptr);
        ASSERT_EQ(KytCertInfo_Load(info_, cert_), 1);
    }
    void TearDown() override
    {
        KytCertInfo_Free(info_);
        KytCert_Free(cert_);
    }
    kyt_test::TempDir dir_{"kyt_certinfo"};
    KytCert* cert_ = nullptr;
    KytCertInfo* info_ = nullptr;
};

TEST_F(CertInfoTest, MembersOfACertificateWithTheCommonExtensions)
{
    // Self-signed, so the issuer carries the same name as the subject. Two OU entries and an IP
    // address between two DNS names are there for the cases where the getters have to choose.
    Load("req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 -set_serial 0x1234AB"
         " -subj '/C=DE/ST=Bayern/L=Munich/O=Kyt Org/OU=First/OU=Second/CN=kyt.example'"
         " -addext 'subjectAltName=DNS:kyt.example,IP:127.0.0.1,DNS:www.kyt.example'"
         " -addext 'keyUsage=critical,digitalSignature,keyEncipherment'"
         " -addext 'extendedKeyUsage=serverAuth,clientAuth'"
         " -addext 'basicConstraints=critical,CA:TRUE,pathlen:0'");
    // Value and expected text by row. For the repeated OU the single value is the last one,
    // "Second"; the serial 0x1234AB appears as byte pairs joined by colons.
    struct Text {
        const char* what;
        const char* value;
        const char* expected;
    } texts[] = {
        {"serial", KytCertInfo_GetSerialNumber(info_), "12:34:AB"},
        {"key type", KytCertInfo_GetKeyType(info_), "RSA"},
        {"signature", KytCertInfo_GetSignatureAlgorithm(info_), "RSA with SHA-256"},
        {"subject CN", KytCertInfo_GetSubjectValue(info_, KYT_CERT_INFO_NAME_CN), "kyt.example"},
        {"subject C", KytCertInfo_GetSubjectValue(info_, KYT_CERT_INFO_NAME_C), "DE"},
        {"subject O", KytCertInfo_GetSubjectValue(info_, KYT_CERT_INFO_NAME_O), "Kyt Org"},
        {"subject OU", KytCertInfo_GetSubjectValue(info_, KYT_CERT_INFO_NAME_OU), "Second"},
        {"subject L", KytCertInfo_GetSubjectValue(info_, KYT_CERT_INFO_NAME_L), "Munich"},
        {"subject ST", KytCertInfo_GetSubjectValue(info_, KYT_CERT_INFO_NAME_ST), "Bayern"},
        {"issuer CN", KytCertInfo_GetIssuerValue(info_, KYT_CERT_INFO_NAME_CN), "kyt.example"},
        {"SAN 0", KytCertInfo_GetSubjectAltName(info_, 0), "kyt.example"},
        {"SAN 1", KytCertInfo_GetSubjectAltName(info_, 1), "www.kyt.example"},
        {"EKU 0", KytCertInfo_GetExtendedKeyUsage(info_, 0), "TLS Web Server Authentication"},
        {"EKU 1", KytCertInfo_GetExtendedKeyUsage(info_, 1), "TLS Web Client Authentication"},
    };
    for (const Text& t : texts) {
        ASSERT_NE(t.value, nullptr) << t.what;
        EXPECT_STREQ(t.value, t.expected) << t.what;
    }
    // The raw name is where both OU entries can still be found, since the single getter returns
    // just one of them.
    const char* raw = KytCertInfo_GetSubjectValue(info_, KYT_CERT_INFO_NAME_RAW);
    ASSERT_NE(raw, nullptr);
    EXPECT_NE(std::strstr(raw, "OU=First"), nullptr) << raw;
    EXPECT_NE(std::strstr(raw, "OU=Second"), nullptr) << raw;
    // An index that stands for no name part gives null, for the subject and the issuer alike.
    EXPECT_EQ(KytCertInfo_GetSubjectValue(info_, 7), nullptr);
    EXPECT_EQ(KytCertInfo_GetIssuerValue(info_, 7), nullptr);

    EXPECT_EQ(KytCertInfo_GetVersion(info_), 3);
    EXPECT_EQ(KytCertInfo_GetKeySize(info_), 2048);
    EXPECT_EQ(KytCertInfo_GetKeyUsage(info_), MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_ENCIPHERMENT);
    EXPECT_TRUE(KytCertInfo_GetBasicConstraintsCA(info_));
    EXPECT_EQ(KytCertInfo_GetPathLenConstraint(info_), 1);   // pathlen 0 is kept as 1
    EXPECT_EQ(KytCertInfo_GetSubjectAltNameCount(info_), 2); // the IP entry is no DNS name
    // The two DNS names are numbered without a gap although the IP entry stands between them, so
    // index 2 is already past the end. A negative index is answered with null as well.
    EXPECT_EQ(KytCertInfo_GetSubjectAltName(info_, 2), nullptr);
    EXPECT_EQ(KytCertInfo_GetSubjectAltName(info_, -1), nullptr);
    EXPECT_EQ(KytCertInfo_GetExtendedKeyUsageCount(info_), 2);

    // The comparisons below build on a std::string, which must not be compared with a null
    // pointer, so null has to end the test here.
    ASSERT_NE(KytCertInfo_GetSha1Fingerprint(info_), nullptr);
    ASSERT_NE(KytCertInfo_GetSha256Fingerprint(info_), nullptr);
    EXPECT_EQ(KytCertInfo_GetSha1Fingerprint(info_), OpensslField(dir_.path(), "-fingerprint -sha1", true));
    EXPECT_EQ(KytCertInfo_GetSha256Fingerprint(info_), OpensslField(dir_.path(), "-fingerprint -sha256", true));
    EXPECT_EQ(std::strlen(KytCertInfo_GetSha256Fingerprint(info_)), 64u);

    char date[64];
    // The result is the number of characters written without the terminating zero: 10 for the
    // date, 1 for the blank and 8 for the time make 19.
    EXPECT_EQ(KytCertInfo_FormatNotAfter(info_, date, sizeof(date), "%Y-%m-%d %H:%M:%S"), 19);
    // openssl ends its ISO date with Z for UTC. Adding the same letter to the formatted text makes
    // the two equal only if the object formats in UTC and not in local time.
    EXPECT_EQ(std::string(date) + "Z", OpensslField(dir_.path(), "-enddate -dateopt iso_8601", false));
    EXPECT_EQ(KytCertInfo_FormatNotBefore(info_, date, sizeof(date), "%Y-%m-%d %H:%M:%S"), 19);
    EXPECT_EQ(std::string(date) + "Z", OpensslField(dir_.path(), "-startdate -dateopt iso_8601", false));
    EXPECT_EQ(KytCertInfo_FormatNotAfter(nullptr, date, sizeof(date), "%Y"), -1);
    EXPECT_EQ(KytCertInfo_FormatNotAfter(info_, nullptr, 0, "%Y"), -1);

    ASSERT_TRUE(KytCertInfo_SaveToFile(info_, dir_.Path("saved.der").c_str()));
    ASSERT_EQ(RunShell("openssl x509 -in '" + dir_.Path("cert.pem") + "' -outform DER -out '" +
                       dir_.Path("openssl.der") + "'"),
              0);
    // Both files are DER and may contain zero bytes; comparing strings covers their full length,
    // where a C string comparison would stop early.
    EXPECT_EQ(ReadFileText(dir_.Path("saved.der")), ReadFileText(dir_.Path("openssl.der")));
}

TEST_F(CertInfoTest, CertificateWithoutExtensions)
{
    Load("req -newkey rsa:2048 -nodes -keyout key.pem -out req.csr -subj /CN=plain && openssl x509 -req -in req.csr"
         " -signkey key.pem -out cert.pem -days 5");
    EXPECT_EQ(KytCertInfo_GetVersion(info_), 1);
    // -1 says that the extension is absent, which a count or mask of 0 could not express. The CA
    // getter has no such third answer and is plain false.
    EXPECT_EQ(KytCertInfo_GetKeyUsage(info_), -1);
    EXPECT_EQ(KytCertInfo_GetSubjectAltNameCount(info_), -1);
    EXPECT_EQ(KytCertInfo_GetExtendedKeyUsageCount(info_), -1);
    EXPECT_FALSE(KytCertInfo_GetBasicConstraintsCA(info_));
    EXPECT_EQ(KytCertInfo_GetPathLenConstraint(info_), -1);
    EXPECT_EQ(KytCertInfo_GetExtendedKeyUsage(info_, 0), nullptr);
    EXPECT_STREQ(KytCertInfo_GetSubjectValue(info_, KYT_CERT_INFO_NAME_CN), "plain");
    EXPECT_EQ(KytCertInfo_GetSubjectValue(info_, KYT_CERT_INFO_NAME_OU), nullptr);
}

TEST_F(CertInfoTest, CaWithoutPathLimitAndAnUnnamedPurpose)
{
    // In place before Load, so that a warning raised while the certificate is read is counted.
    kyt_test::LogCapture log;
    Load("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out cert.pem -days 5"
         " -subj /CN=ca -addext basicConstraints=critical,CA:TRUE"
         " -addext extendedKeyUsage=1.3.6.1.4.1.99999.1,codeSigning");
    EXPECT_TRUE(KytCertInfo_GetBasicConstraintsCA(info_));
    // Together with the other tests this gives the scale of the path length: -1 without basic
    // constraints, 0 for a CA without a limit, and the limit plus one otherwise, so pathlen 0
    // reads as 1.
    EXPECT_EQ(KytCertInfo_GetPathLenConstraint(info_), 0);
    // The std::string makes this a comparison of text; two plain char pointers would be compared
    // by address.
    EXPECT_EQ(KytCertInfo_GetKeyType(info_), std::string("EC"));
    EXPECT_EQ(KytCertInfo_GetKeySize(info_), 256);
    EXPECT_EQ(KytCertInfo_GetExtendedKeyUsageCount(info_), 1); // the private OID has no name and is skipped
    // codeSigning stands second in the extension but gets index 0, because the skipped purpose
    // takes up no place.
    EXPECT_STREQ(KytCertInfo_GetExtendedKeyUsage(info_, 0), "Code Signing");
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "unknown OID name"), 1);
}

// The extension mask of certificates that openssl makes with each shown extension alone, all four and none: the
// four bits follow the extensions openssl itself lists for the file, and the groups they stand for answer only with
// their bit.
TEST(CertInfo, ExtensionMaskAgainstOpenssl)
{
    // Used to cut other extension bits out of the mask, so that the subjectKeyIdentifier row can
    // expect 0.
    const uint32_t four = KYT_CERT_INFO_EXT_KEY_USAGE | KYT_CERT_INFO_EXT_SUBJECT_ALT_NAME |
                          KYT_CERT_INFO_EXT_BASIC_CONSTRAINTS | KYT_CERT_INFO_EXT_EXTENDED_KEY_USAGE;
    // The first and the last row describe the same file in two ways: one leaves the \n sequences
    // to the shell's printf, the other carries real line breaks inside the quotes. Both have to
    // give the four bits.
    const struct Case {
        const char* extensions; // the lines of openssl's extension file
        uint32_t expected;      // of the four bits
    } cases[] = {
        {"keyUsage=digitalSignature\\nsubjectAltName=DNS:all.example\\nbasicConstraints=CA:TRUE,pathlen:2\\n"
         "extendedKeyUsage=clientAuth",
         four},
        {"", 0},
        {"keyUsage=critical,keyCertSign,cRLSign", KYT_CERT_INFO_EXT_KEY_USAGE},
        {"subjectAltName=DNS:one.example,DNS:two.example", KYT_CERT_INFO_EXT_SUBJECT_ALT_NAME},
        {"basicConstraints=critical,CA:FALSE", KYT_CERT_INFO_EXT_BASIC_CONSTRAINTS},
        {"extendedKeyUsage=serverAuth", KYT_CERT_INFO_EXT_EXTENDED_KEY_USAGE},
        {"subjectKeyIdentifier=hash", 0}, // an extension the window does not show
        {"keyUsage=digitalSignature\nsubjectAltName=DNS:all.example\nbasicConstraints=CA:TRUE,pathlen:2\n"
         "extendedKeyUsage=clientAuth",
         four},
    };
    // openssl's headings of the four, by bit.
    const struct {
        uint32_t bit;
        // Searched as a plain substring. "X509v3 Key Usage" does not occur inside "X509v3 Extended
        // Key Usage", as the word Extended comes in between, so the two bits cannot be confused.
        const char* heading;
    } headings[] = {{KYT_CERT_INFO_EXT_KEY_USAGE, "X509v3 Key Usage"},
                    {KYT_CERT_INFO_EXT_SUBJECT_ALT_NAME, "X509v3 Subject Alternative Name"},
                    {KYT_CERT_INFO_EXT_BASIC_CONSTRAINTS, "X509v3 Basic Constraints"},
                    {KYT_CERT_INFO_EXT_EXTENDED_KEY_USAGE, "X509v3 Extended Key Usage"}};
    // One document for all: each load starts its mask afresh.
    KytCertInfo* info = KytCertInfo_New();
    ASSERT_NE(info, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extensions);
        // A new folder for each row, so no key, request or extension file of an earlier row can be
        // picked up.
        kyt_test::TempDir dir("kyt_certinfo_ext");
        ASSERT_TRUE(dir.ok());
        // A version 3 certificate signed by its own key, with exactly the extensions of the file (none when empty).
        const std::string make = "cd '" + dir.path() + "' && printf '" + c.extensions +
                                 "\\n' > ext.cnf && openssl req -newkey rsa:2048 -nodes -keyout key.pem -out req.csr"
                                 " -subj /CN=ext.example && openssl x509 -req -in req.csr -signkey key.pem -days 5"
                                 " -out cert.pem" +
                                 (*c.extensions ? " -extfile ext.cnf" : "") + " && openssl x509 -in cert.pem -noout"
                                 " -text > text.txt";
        ASSERT_EQ(RunShell("(" + make + ") >/dev/null 2>&1"), 0);
        const std::string text = ReadFileText(dir.Path("text.txt"));
        uint32_t listed = 0;
        for (const auto& h : headings)
            if (text.find(h.heading) != std::string::npos)
                listed |= h.bit;
        // First makes sure that openssl produced the extensions the row asks for. The mask is then
        // compared with openssl's list, so a difference there points at the info object and not at
        // the making of the certificate.
        EXPECT_EQ(listed, c.expected) << text;

        KytCert* cert = KytCert_LoadPemData(ReadFileText(dir.Path("cert.pem")).c_str());
        ASSERT_NE(cert, nullptr);
        ASSERT_EQ(KytCertInfo_Load(info, cert), 1);
        // Freed before the getters are called: what they return here must not depend on the
        // certificate still being there.
        KytCert_Free(cert);
        const uint32_t mask = KytCertInfo_GetExtensions(info);
        EXPECT_EQ(mask & four, listed);
        EXPECT_EQ(KytCertInfo_GetKeyUsage(info) >= 0, (mask & KYT_CERT_INFO_EXT_KEY_USAGE) != 0);
        EXPECT_EQ(KytCertInfo_GetSubjectAltNameCount(info) >= 0, (mask & KYT_CERT_INFO_EXT_SUBJECT_ALT_NAME) != 0);
        // The path length stands for basic constraints because the CA flag cannot: it is false
        // both for CA:FALSE and for a missing extension. With CA:FALSE the length is still at
        // least 0.
        EXPECT_EQ(KytCertInfo_GetPathLenConstraint(info) >= 0, (mask & KYT_CERT_INFO_EXT_BASIC_CONSTRAINTS) != 0);
        EXPECT_EQ(KytCertInfo_GetExtendedKeyUsageCount(info) >= 0,
                  (mask & KYT_CERT_INFO_EXT_EXTENDED_KEY_USAGE) != 0);
    }
    KytCertInfo_Free(info);
    // Neither a missing object nor one that never loaded a certificate has a bit set.
    EXPECT_EQ(KytCertInfo_GetExtensions(nullptr), 0u);
    KytCertInfo* empty = KytCertInfo_New();
    EXPECT_EQ(KytCertInfo_GetExtensions(empty), 0u);
    KytCertInfo_Free(empty);
}

TEST(CertInfo, DottedPathsAndMissingArguments)
{
    KytCertInfo* info = KytCertInfo_New();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(KytCertInfo_Load(info, nullptr), -1);
    EXPECT_EQ(KytCertInfo_Load(nullptr, nullptr), -1);
    // After the failed load the object is still empty: version 0, no serial, and nothing to save,
    // so SaveToFile returns false.
    EXPECT_EQ(KytCertInfo_GetVersion(info), 0);
    EXPECT_EQ(KytCertInfo_GetSerialNumber(info), nullptr);
    EXPECT_FALSE(KytCertInfo_SaveToFile(info, "/tmp/never-written.der"));
    // The rows run in order on one object: "a.b.c" creates a and b on its way, then "a.d" joins
    // the a that exists. An empty path or an empty part at the start, middle or end is refused.
    struct Case {
        const char* path;
        bool set;
    } sets[] = {{"a.b.c", true}, {"a.d", true}, {"top", true}, {"", false},
                {"a..b", false}, {".a", false}, {"a.", false}};
    for (const Case& c : sets)
        EXPECT_EQ(KytCertInfo_DotSetString(info, c.path, "v"), c.set) << c.path;
    EXPECT_STREQ(KytCertInfo_DotGetString(info, "a.b.c"), "v");
    EXPECT_STREQ(KytCertInfo_DotGetString(info, "a.d"), "v");
    EXPECT_EQ(KytCertInfo_DotGetString(info, "a.b"), nullptr); // an object, no text
    // c holds a text, so there is nothing below it to look up. Reading gives null and, unlike
    // setting, leaves the text in place.
    EXPECT_EQ(KytCertInfo_DotGetString(info, "a.b.c.d"), nullptr);
    EXPECT_TRUE(KytCertInfo_DotSetString(info, "top.x", "w")); // a text on the way becomes an object
    EXPECT_STREQ(KytCertInfo_DotGetString(info, "top.x"), "w");
    char* json = KytCertInfo_Serialize(info);
    ASSERT_NE(json, nullptr);
    // The exact text also shows that the refused paths and the failed loads left no members
    // behind. The v of "top" is gone, replaced by the object that holds x.
    EXPECT_STREQ(json, R"({"a":{"b":{"c":"v"},"d":"v"},"top":{"x":"w"}})");
    std::free(json);
    KytCertInfo_Free(info);
}

} // namespace
