/*
 * Turns a peer's PEM certificate and key files into a signer, then uses it to put identity headers
 * and an HTTP signature on a CurlRequest. load fills the signer's four fields from the two files.
 * sign_request takes the current time and hands over to sign_request_at, which adds the peer
 * headers, lets the signature builder read them back from the request and adds the Authorization
 * header last. The status names and the DNS domain lookup stand apart and share no state with the
 * signer.
 */
#include "core/vaz/peer_signer.h"

#include "pki/http/http_signature.h"
#include "pki/http/parsed_request.h"
#include "pki/x509/base64.h"
#include "pki/x509/pem.h"
#include "pki/x509/rsa.h"
#include "utils/file.h"
#include "utils/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace vaz {

namespace {

constexpr const char* TAG = "KytVaz";
constexpr size_t kMaxPemFileBytes = 1u << 20; // a certificate or key file is a few KiB
constexpr size_t kDnsDomainBufferSize = 128;

// The two bytes that key_id_of puts before the digest: the hash function's code and the digest's
// length. They describe SHA-256, so another digest there needs both changed.
constexpr uint8_t kMultihashSha256 = 0x12;
constexpr uint8_t kMultihashSha256Length = 32;
constexpr char kMultibaseBase64Url = 'u';

constexpr const char* kPeerCertificateHeader = "Vaz-Peer-Certificate";
constexpr const char* kPeerIdHeader = "Vaz-Peer-Id";
constexpr const char* kAuthorizationHeader = "Authorization";

// Indexed by KytVazStatusCode.
constexpr const char* kCamelNames[] = {
    "Success",        "Internal",      "Version",         "Timeout",         "Protocol",     "Capabilities",
    "NotSupported",   "NotFound",      "NotAvailable",    "Unresolved",      "Unreachable",  "UnexpectedValue",
    "UnexpectedType", "InvalidArgument", "InvalidFlags",  "BadRequest",      "Unauthorized", "Forbidden",
    "Loopback",       "PeerIdConflict", "IncompatibleVersion", "BadCertificate", "PeerNotFound",
};
// Catches a status added without a name, but not two names in the wrong order.
static_assert(sizeof(kCamelNames) / sizeof(kCamelNames[0]) == KYT_VAZ_STATUS_COUNT);

// Uses the strerror_r form that returns a pointer, which may lie in scratch or elsewhere;
// returning a std::string copies the text before scratch goes out of scope.
std::string ErrnoText(int error)
{
    char scratch[256];
    const char* text = strerror_r(error, scratch, sizeof(scratch));
    return text ? text : "unknown error";
}

// The whole file as text, or the system's error text.
pki::Result<std::string, std::string> ReadText(const std::string& path)
{
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "rb"), fclose);
    if (!file)
        return pki::Err{ErrnoText(errno)};
    std::string text;
    char chunk[4096];
    for (;;) {
        const size_t n = fread(chunk, 1, sizeof(chunk), file.get());
        if (n > 0) {
            // Tested before the append, so text never grows past the limit; a file of exactly 1
            // MiB is still accepted.
            if (text.size() + n > kMaxPemFileBytes)
                return pki::Err{ErrnoText(EFBIG)};
            text.append(chunk, n);
        }
        // A short count means end of file or an error, and ferror tells them apart. A file of 8192
        // bytes takes two full reads and a third of 0 bytes to end the loop.
        if (n < sizeof(chunk)) {
            if (ferror(file.get()))
                return pki::Err{ErrnoText(errno ? errno : EIO)};
            break;
        }
    }
    return text;
}

} // namespace

// The 2 prefix bytes and 32 digest bytes make 34, which base64url without padding writes as 46
// characters; the leading "u" makes 47.
std::string PeerSigner::key_id_of(const std::vector<uint8_t>& der)
{
    std::vector<uint8_t> multihash{kMultihashSha256, kMultihashSha256Length};
    const std::vector<uint8_t> digest = pki::x509::digest(pki::x509::DigestAlgorithm::Sha256, der);
    multihash.insert(multihash.end(), digest.begin(), digest.end());
    return std::string(1, kMultibaseBase64Url) + pki::x509::base64url_encode(multihash);
}

pki::Result<PeerSigner, std::string> PeerSigner::load(std::string_view peer_id, const std::string& certificate_path,
                                                      const std::string& key_path)
{
    auto certificate_text = ReadText(certificate_path);
    if (!certificate_text)
        return pki::Err{"couldn't read " + certificate_path + " cert file: " + certificate_text.error()};
    auto certificate_pem = pki::x509::Pem::parse(certificate_text.value());
    if (!certificate_pem)
        return pki::Err{"couldn't parse " + certificate_path + " pem: " + certificate_pem.error().text()};
    const std::vector<uint8_t> der = std::move(certificate_pem.value()).into_data();

    auto key_text = ReadText(key_path);
    if (!key_text)
        return pki::Err{"couldn't read " + key_path + " key file: " + key_text.error()};
    auto key_pem = pki::x509::Pem::parse(key_text.value());
    // The key file's text is wiped once parsed: the key lives on in the signer only.
    std::fill(key_text.value().begin(), key_text.value().end(), '\0');
    if (!key_pem)
        return pki::Err{"couldn't parse " + key_path + " pem: " + key_pem.error().text()};
    auto key = pki::x509::PrivateKey::from_pem(key_pem.value());
    // Comes after from_pem, which needs the bytes, and before the check, so the buffer is
    // overwritten on the failing path too.
    std::fill(key_pem.value().data.begin(), key_pem.value().data.end(), uint8_t{0});
    if (!key)
        return pki::Err{"invalid key " + key_path + ": " + key.error().to_string()};

    // Built only once both files have been accepted, so a caller never gets a half-filled signer.
    // The certificate value and the key id come from the same DER bytes.
    PeerSigner signer;
    signer.peer_id_ = std::string(peer_id);
    signer.certificate_value_ = pki::x509::base64_encode(der);
    signer.key_id_ = key_id_of(der);
    signer.private_key_ = std::move(key.value());
    return signer;
}

std::optional<uint64_t> SigningTime(int64_t local_now, int64_t clock_diff)
{
    int64_t seconds = local_now;
    // With a local time of 1000, a difference of 9 leaves 1000 and one of -10 gives 990. A sum
    // that overflows or falls below zero gives no time.
    if (clock_diff >= kClockDiffThresholdSeconds || clock_diff <= -kClockDiffThresholdSeconds) {
        if (__builtin_add_overflow(seconds, clock_diff, &seconds))
            return std::nullopt;
    }
    if (seconds < 0)
        return std::nullopt;
    return static_cast<uint64_t>(seconds);
}

KytVazStatusCode PeerSigner::sign_request(CurlRequest& request, int64_t clock_diff) const
{
    return sign_request_at(request, static_cast<int64_t>(std::time(nullptr)), clock_diff);
}

KytVazStatusCode PeerSigner::sign_request_at(CurlRequest& request, int64_t local_now, int64_t clock_diff) const
{
    // Both headers must be on the request before the builder runs, since it signs their values as
    // found there. They stay on the request if signing then fails, and signing the same request
    // twice adds second values.
    request.add_header(kPeerCertificateHeader, certificate_value_);
    request.add_header(kPeerIdHeader, peer_id_);

    const std::optional<uint64_t> created = SigningTime(local_now, clock_diff);
    // The upper bound keeps the addition for expires from wrapping.
    if (!created || *created > UINT64_MAX - kSignatureLifetimeSeconds) {
        // The format prints the difference with its sign: a local time of 5 and a difference of
        // -20 appear as "5-20 s".
        KYT_LOG_E(TAG, "couldn't generate http signature: the signing time %lld%+lld s lies outside the clock",
                  static_cast<long long>(local_now), static_cast<long long>(clock_diff));
        return KYT_VAZ_STATUS_INTERNAL;
    }
    pki::http::HttpSignatureBuilder builder;
    builder.key_id(key_id_)
        .signature_method(private_key_, pki::x509::SignatureAlgorithm::RsaSha256)
        .request_target()
        .created(*created)
        .expires(*created + kSignatureLifetimeSeconds)
        .header("vaz-peer-id")
        .header("vaz-peer-certificate")
        .request(request);
    auto signature = builder.build();
    if (!signature) {
        KYT_LOG_E(TAG, "couldn't generate http signature: %s", signature.error().to_string().c_str());
        return KYT_VAZ_STATUS_INTERNAL;
    }
    request.add_header(kAuthorizationHeader, signature.value().to_header_value());
    return KYT_VAZ_STATUS_SUCCESS;
}

const char* VazStatus_CamelName(uint32_t status)
{
    // Takes a plain number so that values from outside the enum can be logged; the bound keeps
    // them from indexing past the table.
    return status < KYT_VAZ_STATUS_COUNT ? kCamelNames[status] : "Unknown";
}

std::string VazError(uint32_t status)
{
    return std::string("vaz error: ") + VazStatus_CamelName(status);
}

std::optional<std::string> get_dns_domain()
{
    char buffer[kDnsDomainBufferSize] = {};
    size_t size = sizeof(buffer);
    if (!GetComputerNameExX(KytComputerNameDnsDomain, buffer, &size))
        return std::nullopt;
    // strnlen stops at the end of the buffer even if no NUL was written.
    const std::string domain(buffer, strnlen(buffer, sizeof(buffer)));
    // check_utf8 answers an error when the text is not UTF-8, so a value here means refusal.
    if (domain.empty() || pki::http::check_utf8(domain))
        return std::nullopt;
    return domain;
}

} // namespace vaz
