/*
 * Checks that PeerSigner derives the right key id and certificate value from PEM files, signs
 * requests within the right time window, and produces signatures that the loopback broker accepts
 * or refuses as expected. Fresh keys and certificates come from openssl, and Python computes the
 * expected values separately, so the code is not measured against itself. The order of calls
 * matters: headers that the signature covers must be on the request before it is signed, and what
 * is added later must either lie outside the signature or make the broker refuse. The last tests
 * cover log contents, status names and the host's DNS domain.
 */
#include "core/vaz/peer_signer.h"

#include "broker_fixture.h"
#include "core/vaz/curl_helper.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace {

using kyt_vaz_test::BrokerTest;
using kyt_vaz_test::CommandOutput;
using nlohmann::json;
using vaz::CurlRequest;
using vaz::HttpMethod;
using vaz::PeerSigner;

// The same id goes into the certificate's subject and into every load, and the broker is expected
// to report it for accepted requests.
constexpr const char* kPeerId = "2f1c9a6e-8d2b-4c1e-9f3a-5b7d0e4a6c21";

// A peer certificate with its key as PKCS #8 and as PKCS #1, and a second key that does not belong to it, made by
// openssl in a folder of the test's own.
class PeerFiles {
public:
    PeerFiles()
    {
        // Quoted so that the shell takes the folder as one word. The commands are chained with &&,
        // so ok_ becomes true only when each of them succeeded.
        const std::string d = "'" + dir_.path() + "'";
        ok_ = kyt_test::RunShell("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key8.pem "
                                 "-out cert.pem -subj /CN=" + std::string(kPeerId) + " -days 2 >/dev/null 2>&1 && "
                                 "openssl rsa -in key8.pem -traditional -out key1.pem >/dev/null 2>&1 && "
                                 "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem "
                                 ">/dev/null 2>&1") == 0;
    }
    bool ok() const { return ok_; }
    std::string Path(const std::string& name) const { return dir_.Path(name); }

private:
    // Members are initialised before the constructor's body runs, so the folder exists by the time
    // openssl writes into it. It belongs to this object, which must therefore outlive every use of
    // the paths.
    kyt_test::TempDir dir_{"kyt_vaz_peer"};
    bool ok_ = false;
};

// What Python computes from the certificate file alone: the multibase (base64url, "u") multihash (0x12, 0x20,
// SHA-256) of the DER, and the DER in standard base64.
std::string PythonOfCertificate(const std::string& path, const char* what)
{
    // Prints without a trailing newline, so the output can be compared as it is. A command that
    // fails leaves an empty string, which the size check of the key id catches.
    return CommandOutput("/usr/bin/python3 -c \"import base64,hashlib,ssl,sys; "
                         "der=ssl.PEM_cert_to_DER_cert(open(sys.argv[1]).read()); "
                         "print('u'+base64.urlsafe_b64encode(b'\\x12\\x20'+hashlib.sha256(der).digest())"
                         ".rstrip(b'=').decode() if sys.argv[2]=='keyid' else base64.b64encode(der).decode(), "
                         "end='')\" '" + path + "' " + what);
}

// For tests in which loading is only a preparation: a failure is recorded and ends the program, as
// there is no signer to return.
PeerSigner Load(const PeerFiles& files, const std::string& key = "key8.pem")
{
    auto signer = PeerSigner::load(kPeerId, files.Path("cert.pem"), files.Path(key));
    if (!signer) {
        ADD_FAILURE() << signer.error();
        std::abort();
    }
    return std::move(signer.value());
}

CurlRequest Create(const std::string& url)
{
    auto request = CurlRequest::create(url);
    if (!request) {
        ADD_FAILURE() << request.error().to_string();
        std::abort();
    }
    return std::move(request.value());
}

// A request that has not been signed gives an empty string, which the searches on the result then
// fail to match.
std::string AuthorizationOf(const CurlRequest& request)
{
    auto value = request.joined_header("authorization");
    return value ? value.value() : "";
}

int64_t Parameter(const std::string& authorization, const std::string& name)
{
    std::smatch match;
    // Requires a space or comma before the name, so that it cannot match the end of a longer
    // parameter name. Only unquoted digits are accepted; a missing or quoted value gives -1, which
    // no expected time equals.
    if (!std::regex_search(authorization, match, std::regex("[ ,]" + name + "=([0-9]+)")))
        return -1;
    return std::stoll(match[1]);
}

TEST(PeerSignerLoad, KeyIdAndCertificateValueAgreeWithPython)
{
    PeerFiles files;
    ASSERT_TRUE(files.ok());
    const std::string keyId = PythonOfCertificate(files.Path("cert.pem"), "keyid");
    const std::string value = PythonOfCertificate(files.Path("cert.pem"), "der");
    // Two prefix bytes and a 32-byte SHA-256 make 34 bytes, which are 46 base64url characters
    // without padding; the leading "u" brings it to 47.
    ASSERT_EQ(keyId.size(), 47u) << keyId;
    for (const char* key : {"key8.pem", "key1.pem"}) { // PKCS #8 and PKCS #1
        PeerSigner signer = Load(files, key);
        EXPECT_EQ(signer.key_id(), keyId) << key;
        EXPECT_EQ(signer.certificate_value(), value) << key;
        EXPECT_EQ(signer.peer_id(), kPeerId);
    }
}

TEST(PeerSignerLoad, FailuresNameTheFileAndTheReason)
{
    PeerFiles files;
    ASSERT_TRUE(files.ok());
    ASSERT_TRUE(kyt_test::WriteFileText(files.Path("garbage.pem"), "no pem here"));
    const std::string cert = files.Path("cert.pem");
    const std::string missing = files.Path("missing.pem");
    const std::string garbage = files.Path("garbage.pem");
    // Each row has just one bad file, so the message must name that one. Only the beginning is
    // compared where a reason from the parser follows.
    struct Case {
        std::string certificate;
        std::string key;
        std::string prefix;
    } cases[] = {
        {missing, files.Path("key8.pem"), "couldn't read " + missing + " cert file: No such file or directory"},
        {garbage, files.Path("key8.pem"), "couldn't parse " + garbage + " pem: "},
        {cert, missing, "couldn't read " + missing + " key file: No such file or directory"},
        {cert, garbage, "couldn't parse " + garbage + " pem: "},
        {cert, cert, "invalid key " + cert + ": "}, // a certificate block is no key
    };
    for (const Case& c : cases) {
        auto signer = PeerSigner::load(kPeerId, c.certificate, c.key);
        ASSERT_FALSE(signer) << c.prefix;
        EXPECT_EQ(signer.error().rfind(c.prefix, 0), 0u) << signer.error();
    }
}

TEST(PeerSignerSign, CreatedAndExpiresFollowTheClockDifference)
{
    PeerFiles files;
    ASSERT_TRUE(files.ok());
    PeerSigner signer = Load(files);
    constexpr int64_t now = 1700000000;
    // A difference counts from 10 seconds up, in both directions: 9 and -9 leave the creation time
    // at now, while 10 and -10 move it by the full amount. The expiry follows the shifted time, so
    // for 3600 it is now + 3660.
    const struct {
        int64_t diff;
        int64_t created;
    } cases[] = {{0, now}, {9, now}, {-9, now}, {10, now + 10}, {-10, now - 10}, {3600, now + 3600}};
    for (const auto& c : cases) {
        // The request is signed and inspected but not performed, so nothing needs to listen on
        // this port.
        CurlRequest request = Create("https://127.0.0.1:9/v3/peer");
        request.set_method(HttpMethod::Post);
        ASSERT_EQ(signer.sign_request_at(request, now, c.diff), KYT_VAZ_STATUS_SUCCESS);
        const std::string authorization = AuthorizationOf(request);
        EXPECT_EQ(Parameter(authorization, "created"), c.created) << c.diff;
        EXPECT_EQ(Parameter(authorization, "expires"), c.created + 60) << c.diff;
        EXPECT_NE(authorization.find("keyId=\"" + signer.key_id() + "\""), std::string::npos) << authorization;
        EXPECT_NE(authorization.find("algorithm=\"rsa-sha256\""), std::string::npos) << authorization;
        EXPECT_NE(authorization.find("headers=\"(request-target) (created) (expires) vaz-peer-id "
                                     "vaz-peer-certificate\""),
                  std::string::npos)
            << authorization;
        std::vector<std::string> names;
        for (const auto& [name, values] : request.headers())
            names.push_back(name);
        // Signing itself adds these three headers. The certificate and the peer id come before the
        // authorization line because the signature inside that line covers them.
        EXPECT_EQ(names, (std::vector<std::string>{"vaz-peer-certificate", "vaz-peer-id", "authorization"}));
    }

    // A signing time before 1970 is refused.
    CurlRequest request = Create("https://127.0.0.1:9/v3/peer");
    request.set_method(HttpMethod::Post);
    kyt_test::LogCapture log;
    // The difference of -10 is large enough to count, so the signing time would be 5 - 10 = -5.
    // The request must come back without an authorization header, not with a half-made one.
    EXPECT_EQ(signer.sign_request_at(request, 5, -10), KYT_VAZ_STATUS_INTERNAL);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "couldn't generate http signature: "), 1);
    EXPECT_FALSE(request.joined_header("authorization"));
}

class PeerSignerBrokerTest : public BrokerTest {
protected:
    void SetUp() override
    {
        // The base part starts the checks of the services and the trust store. A fatal failure in
        // it returns only from that function, so the next line still runs, but gtest then skips
        // the test body.
        BrokerTest::SetUp();
        ASSERT_TRUE(files_.ok());
    }
    PeerFiles files_;
};

TEST_F(PeerSignerBrokerTest, TheBrokerVerifiesSignedRequestsAndRefusesTamperedOnes)
{
    // The alternatives differ in when the request is changed. RelayedTarget is applied before
    // signing and is covered by the signature; the two AfterSigning ones change signed content
    // afterwards; ForeignKey marks the row whose key file does not match the certificate.
    enum class Tamper { None, PeerIdAfterSigning, RequestTargetAfterSigning, ForeignKey, RelayedTarget };
    struct Case {
        const char* name;
        const char* key;
        int64_t diff;
        int64_t brokerOffset;
        Tamper tamper;
        bool accepted;
    } cases[] = {
        {"PKCS #8 key", "key8.pem", 0, 0, Tamper::None, true},
        {"PKCS #1 key", "key1.pem", 0, 0, Tamper::None, true},
        {"broker an hour ahead, known", "key8.pem", 3600, 3600, Tamper::None, true},
        {"broker an hour behind, known", "key8.pem", -3600, -3600, Tamper::None, true},
        {"broker an hour ahead, unknown", "key8.pem", 0, 3600, Tamper::None, false},
        {"difference below the threshold", "key8.pem", 9, 0, Tamper::None, true},
        {"a second peer id after signing", "key8.pem", 0, 0, Tamper::PeerIdAfterSigning, false},
        {"a request target after signing", "key8.pem", 0, 0, Tamper::RequestTargetAfterSigning, false},
        {"a key that is not the certificate's", "other.pem", 0, 0, Tamper::ForeignKey, false},
        {"a relayed method and path", "key8.pem", 0, 0, Tamper::RelayedTarget, true},
    };
    Script({{"method", "*"}, {"path", "/v3/*"}, {"status", 200}, {"body", "{}"}});
    for (const Case& c : cases) {
        services_.Control("DELETE", "/broker/requests");
        // Sent in each round even when it is 0, because the rows after the hour-off ones need the
        // broker's clock back in step.
        Faults({{"clock_offset", c.brokerOffset}});
        // Loading is expected to succeed for the foreign key as well. The mismatch shows only when
        // the broker checks the signature against the certificate sent along.
        auto signer = PeerSigner::load(kPeerId, files_.Path("cert.pem"), files_.Path(c.key));
        ASSERT_TRUE(signer) << signer.error();
        CurlRequest request = Create(Url("/v3/peers/resolve?x=1"));
        request.set_method(HttpMethod::Put);
        request.add_header("Content-Type", "application/json");
        request.set_body(R"({"peer_id": "x"})");
        // Added before signing, so the signature covers "POST /v3/sessions/abc/message" although
        // the request travels as a PUT to another path. The broker must verify against this header
        // and accept.
        if (c.tamper == Tamper::RelayedTarget)
            request.add_header("Request-Target", "POST /v3/sessions/abc/message");
        const int64_t before = static_cast<int64_t>(std::time(nullptr));
        ASSERT_EQ(signer.value().sign_request(request, c.diff), KYT_VAZ_STATUS_SUCCESS) << c.name;
        const int64_t after = static_cast<int64_t>(std::time(nullptr));
        // Joined with the signed line, the peer id now reads as two values and no longer matches
        // what was signed.
        if (c.tamper == Tamper::PeerIdAfterSigning)
            request.add_header("Vaz-Peer-Id", "someone-else");
        if (c.tamper == Tamper::RequestTargetAfterSigning)
            request.add_header("Request-Target", "delete /v3/peers/x");
        // This header is not in the signed list, so adding it late leaves the signature valid.
        request.add_header("Http-Authorization", "Bearer access-token"); // after signing, as the callers add it
        auto reply = request.perform();

        json records = Requests();
        // A refused request must be recorded too, since the signature's verdict is read from the
        // record and not just from the reply.
        ASSERT_EQ(records.size(), 1u) << c.name;
        const json& signature = records[0]["signature"];
        ASSERT_TRUE(signature.is_object()) << c.name;
        EXPECT_EQ(signature["valid"].get<bool>(), c.accepted) << c.name << ": " << signature.dump();
        if (c.accepted) {
            EXPECT_EQ(signature["peer_id"], kPeerId) << c.name;
        }
        // Repeats the signer's threshold: a difference of 9 gives a shift of 0, one of 3600 a
        // shift of 3600. The clock readings around the signing call then bound the creation time,
        // whichever second it fell in.
        const int64_t shift = std::abs(c.diff) >= 10 ? c.diff : 0;
        EXPECT_GE(signature["created"].get<int64_t>(), before + shift) << c.name;
        EXPECT_LE(signature["created"].get<int64_t>(), after + shift) << c.name;
        if (c.accepted) {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error().to_string();
            EXPECT_EQ(reply.value(), "{}");
        } else {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error().to_status(), KYT_VAZ_STATUS_UNAUTHORIZED) << c.name;
        }
    }
}

TEST_F(PeerSignerBrokerTest, NoSecretReachesTheLog)
{
    const std::string token = "secret-access-token-8c1f";
    // Opened before the signer is loaded, so that lines logged while the key is read are searched
    // as well.
    kyt_test::LogCapture log;
    PeerSigner signer = Load(files_);
    std::vector<std::string> secrets = {token};
    // Every line of the key file's base64 body.
    std::string keyText = kyt_test::ReadFileText(files_.Path("key8.pem"));
    std::string keyText1 = kyt_test::ReadFileText(files_.Path("key1.pem"));
    for (const std::string* text : {&keyText, &keyText1}) {
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos)
                end = text->size();
            const std::string line = text->substr(start, end - start);
            // Skips the BEGIN and END markers, which are not secret, and short remainders at the
            // end of the body, which could turn up in ordinary log text by chance.
            if (line.size() > 16 && line.find("-----") == std::string::npos)
                secrets.push_back(line);
            start = end + 1;
        }
    }

    for (int round = 0; round < 2; ++round) {
        // A problem-details record, then a body that is none: both are logged as errors.
        Faults(round ? json{{"status", 502}, {"error_body", {{"unrelated", 1}}}} : json{{"status", 500}});
        CurlRequest request = Create(Url("/v3/peers"));
        request.set_method(HttpMethod::Post);
        request.set_body("{}");
        ASSERT_EQ(signer.sign_request(request, 0), KYT_VAZ_STATUS_SUCCESS);
        request.add_header("Http-Authorization", "Bearer " + token);
        const std::string authorization = AuthorizationOf(request);
        const size_t at = authorization.find("signature=\"");
        ASSERT_NE(at, std::string::npos);
        // 11 is the length of the text signature=" that was searched for, so this takes the first
        // 40 characters of the value. Each round signs anew and adds its own piece to the list.
        secrets.push_back(authorization.substr(at + 11, 40));
        auto reply = request.perform();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().to_status(), KYT_VAZ_STATUS_INTERNAL); // logs the error
    }
    // A failing load and a failing signature log their texts too.
    (void)PeerSigner::load(kPeerId, files_.Path("cert.pem"), files_.Path("cert.pem"));
    CurlRequest refused = Create(Url("/v3/peers"));
    // The signing time would be 1 - 100 = -99, so signing fails and its log text is included in
    // the search below.
    EXPECT_EQ(signer.sign_request_at(refused, 1, -100), KYT_VAZ_STATUS_INTERNAL);

    // One line per round is the least expected. Without this check the search would also pass on a
    // capture that had recorded nothing.
    ASSERT_GE(log.Count(KYT_LOG_ERROR, "curl error: "), 2);
    for (const auto& record : log.Records())
        for (const std::string& secret : secrets)
            EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
}

TEST(VazError, NamesOfTheStatuses)
{
    const struct {
        uint32_t status;
        const char* text;
    } cases[] = {{0, "vaz error: Success"},        {1, "vaz error: Internal"},
                 {6, "vaz error: NotSupported"},   {7, "vaz error: NotFound"},
                 {11, "vaz error: UnexpectedValue"}, {15, "vaz error: BadRequest"},
                 {19, "vaz error: PeerIdConflict"}, {20, "vaz error: IncompatibleVersion"},
                 {22, "vaz error: PeerNotFound"},  {23, "vaz error: Unknown"}};
    // The numbers are written out instead of the enum names, so a status that is renumbered by
    // accident fails here. 23 is the row that reads "Unknown".
    for (const auto& c : cases)
        EXPECT_EQ(vaz::VazError(c.status), c.text) << c.status;
}

TEST(DnsDomain, WhatFollowsTheHostNamesFirstDot)
{
    const std::string python = CommandOutput(
        "/usr/bin/python3 -c \"import socket; print(socket.gethostname().partition('.')[2], end='')\"");
    const std::optional<std::string> domain = vaz::get_dns_domain();
    // Python's partition gives an empty text both for a name without a dot and for one that ends
    // in its first dot. In either case the result must be nullopt, not an empty string.
    if (python.empty())
        EXPECT_EQ(domain, std::nullopt);
    else
        EXPECT_EQ(domain, python);
}

} // namespace
