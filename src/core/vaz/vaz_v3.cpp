/*
 * Gives C callers the version-3 broker operations: each entry point checks its arguments, loads
 * the key material, drives a vaz::Vaz built on the borrowed client and turns the outcome into a
 * status code and log lines. A peer-id request and a renewal both obtain a provider token, build a
 * certification request for the id and exchange the two for a certificate, copied as PEM into the
 * caller's buffer. They differ in what they start from: a request loads just a private key, a
 * renewal loads a signer with the current certificate as well. Both registrations run through one
 * helper that picks the peer id.
 */
#include "core/vaz/vaz_v3.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_api_v3.h"
#include "core/vaz/vaz_status.h"
#include "grell_ffi/error_conversions.h"
#include "pki/x509/name.h"
#include "pki/x509/pem.h"
#include "utils/file.h"
#include "utils/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* TAG = "KytVaz";
// This is 1048576 bytes. The test follows the append, so the text can exceed it by up to one chunk
// before the file is refused.
constexpr size_t kMaxKeyFileBytes = 1u << 20; // a key file is a few KiB

using vaz::VazError;

// A text argument: present and UTF-8.
bool Usable(const char* text)
{
    // The null test comes first, so the UTF-8 check is given only a real text.
    return text && KytFile_IsValidUtf8(text);
}

uint32_t RefuseArguments()
{
    KYT_LOG_E(TAG, "%s", VazError(KYT_VAZ_STATUS_INTERNAL).c_str());
    return KYT_VAZ_STATUS_INTERNAL;
}

std::string ErrnoText(int error)
{
    char scratch[256];
    // This form of strerror_r returns the message, which need not lie in scratch, so the returned
    // pointer is the one to read.
    const char* text = strerror_r(error, scratch, sizeof(scratch));
    return text ? text : "unknown error";
}

// The key file as text, or the system's error text.
pki::Result<std::string, std::string> ReadKeyFile(const char* path)
{
    // Closes the file on every return path; the deleter is not run when fopen gave null.
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path, "rb"), fclose);
    if (!file)
        return pki::Err{ErrnoText(errno)};
    std::string text;
    char chunk[4096];
    for (;;) {
        const size_t n = fread(chunk, 1, sizeof(chunk), file.get());
        // Appended before the short-read test so that the last partial chunk is kept: a file of
        // 5000 bytes arrives as 4096 and then 904.
        text.append(chunk, n);
        if (text.size() > kMaxKeyFileBytes) {
            std::fill(text.begin(), text.end(), '\0');
            return pki::Err{ErrnoText(EFBIG)};
        }
        // A short read means either the end or an error, and ferror tells them apart. A file of
        // exactly 4096 bytes takes a second read that returns 0.
        if (n < sizeof(chunk)) {
            if (ferror(file.get())) {
                std::fill(text.begin(), text.end(), '\0');
                // EIO stands in when errno is 0, so the log line does not report success as the
                // reason.
                return pki::Err{ErrnoText(errno ? errno : EIO)};
            }
            break;
        }
    }
    // The chunk still holds key text from the last reads, apart from the copy being returned.
    std::fill(chunk, chunk + sizeof(chunk), '\0');
    return text;
}

// The private key of a PEM key file; a failure is logged and answers nothing.
std::optional<pki::x509::PrivateKey> LoadPrivateKey(const char* path)
{
    auto text = ReadKeyFile(path);
    if (!text) {
        KYT_LOG_E(TAG, "IO error: %s", text.error().c_str());
        return std::nullopt;
    }
    auto pem = pki::x509::Pem::parse(text.value());
    // Cleared before the parse result is looked at, so the text of a malformed key file is
    // overwritten as well.
    std::fill(text.value().begin(), text.value().end(), '\0');
    if (!pem) {
        KYT_LOG_E(TAG, "PEM error: %s", pem.error().text().c_str());
        return std::nullopt;
    }
    auto key = pki::x509::PrivateKey::from_pem(pem.value());
    // The decoded key bytes are a second copy of the secret and are cleared in the same way,
    // whether or not the key was accepted.
    std::fill(pem.value().data.begin(), pem.value().data.end(), uint8_t{0});
    if (!key) {
        grell_ffi::utils::from_key_error(std::move(key.error()));
        return std::nullopt;
    }
    return std::move(key.value());
}

// The certification request for the peer id with the key, SHA-256; a failure is logged.
std::optional<pki::x509::CertificationRequest> PeerRequest(const std::string& peer_id,
                                                          const pki::x509::PrivateKey& key)
{
    // The peer id becomes the subject's common name, and the request is signed with the same key
    // the certificate will be for.
    auto csr = pki::x509::CertificationRequest::generate(pki::x509::Name::new_common_name(peer_id), key,
                                                         pki::x509::SignatureAlgorithm::RsaSha256);
    if (!csr) {
        grell_ffi::utils::from_csr_error(std::move(csr.error()));
        return std::nullopt;
    }
    return std::move(csr.value());
}

// The certificate request to the PKI service and the copy into the caller's buffer: steps shared by the request
// and the renewal of a peer id.
uint32_t CertificateIntoBuffer(const vaz::Vaz& vaz, const pki::x509::CertificationRequest& csr,
                               std::string& provider_token, char* buffer, size_t size, uint32_t timeout)
{
    auto certificate = vaz.request_cert_to_grell_v3(csr, provider_token, timeout);
    // The token comes in by non-const reference so that the caller's own string can be cleared
    // here, after its single use and whatever the outcome.
    std::fill(provider_token.begin(), provider_token.end(), '\0');
    if (!certificate) {
        const std::string error = VazError(certificate.error());
        KYT_LOG_E(TAG, "Error on Vaz::request_cert_to_grell_v3: %s", error.c_str());
        KYT_LOG_E(TAG, "%s", error.c_str());
        return certificate.error();
    }
    // The buffer is measured only now, after both remote calls have succeeded, so callers must
    // size it beforehand.
    auto copied = vaz::v3_detail::CopyCertPem(certificate.value(), buffer, size);
    if (!copied) {
        KYT_LOG_E(TAG, "%s", copied.error().c_str());
        return KYT_VAZ_STATUS_INTERNAL;
    }
    return KYT_VAZ_STATUS_SUCCESS;
}

// The register entry points: the peer id, the signer, the call; any failure of the call answers INTERNAL.
uint32_t Register(KytVaz* client, const char* keyPath, const char* certPath, uint32_t timeout, bool host)
{
    if (!client || !Usable(keyPath) || !Usable(certPath))
        return RefuseArguments();
    // The id comes from the client rather than from the caller. If the client has none, the
    // registration is refused before any file is read.
    const char* peer_id = host ? KytVaz_GetServerUniqueId(client) : KytVaz_GetClientUniqueId(client);
    if (!Usable(peer_id))
        return RefuseArguments();
    // Loading comes before the broker call, so an unusable key or certificate file fails without
    // contacting the broker.
    auto signer = vaz::PeerSigner::load(peer_id, certPath, keyPath);
    if (!signer) {
        KYT_LOG_E(TAG, "%s", signer.error().c_str());
        return KYT_VAZ_STATUS_INTERNAL;
    }
    const vaz::Vaz vaz(client);
    auto registered = host ? vaz.register_host_v3(signer.value(), timeout)
                           : vaz.register_client_v3(signer.value(), timeout);
    if (!registered) {
        KYT_LOG_E(TAG, "Error on %s: %s", host ? "Vaz::register_host_v3" : "Vaz::register_client_v3",
                  VazError(registered.error()).c_str());
        return KYT_VAZ_STATUS_INTERNAL;
    }
    return KYT_VAZ_STATUS_SUCCESS;
}

} // namespace

namespace vaz::v3_detail {

pki::Result<void, std::string> CopyCertPem(const pki::x509::Certificate& certificate, char* buffer, size_t size)
{
    auto pem = certificate.to_pem();
    if (!pem)
        return pki::Err{"cert -> pem: " + pem.error().text()};
    const std::string text = pem.value().to_text();
    // The size includes the NUL: a PEM text of 1500 characters needs 1501 bytes. Testing before
    // the copy means a certificate is never cut.
    if (!buffer || size < text.size() + 1)
        return pki::Err{std::string("C-provided array isn't big enough to store certificate")};
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return {};
}

} // namespace vaz::v3_detail

uint32_t KytVaz_CapabilitiesV3(KytVaz* client, uint32_t timeout)
{
    KYT_LOG_I(TAG, "Entered KytVaz_CapabilitiesV3");
    if (!client)
        return RefuseArguments();
    auto result = vaz::Vaz(client).capabilities_v3(timeout);
    if (!result) {
        KYT_LOG_E(TAG, "Error on Vaz::capabilities_v3: %s", VazError(result.error()).c_str());
        // The status of the call is passed on unchanged, whereas the register entry points reduce
        // it to INTERNAL.
        return result.error();
    }
    return KYT_VAZ_STATUS_SUCCESS;
}

uint32_t KytVaz_RequestPeerIdV3(KytVaz* client, const char* peerId, const char* keyPath, char* certBuffer,
                                size_t certBufferSize, uint32_t timeout)
{
    KYT_LOG_I(TAG, "Entered KytVaz_RequestPeerIdV3");
    if (!client || !Usable(peerId) || !Usable(keyPath))
        return RefuseArguments();
    // Loaded before the broker is asked, so a bad key file cannot leave a peer id requested with
    // no key to certify it.
    const std::optional<pki::x509::PrivateKey> key = LoadPrivateKey(keyPath);
    if (!key)
        return KYT_VAZ_STATUS_INTERNAL;
    const vaz::Vaz vaz(client);
    auto token = vaz.request_peer_id_v3(peerId, timeout);
    if (!token) {
        KYT_LOG_E(TAG, "%s", VazError(token.error()).c_str());
        return token.error();
    }
    const std::optional<pki::x509::CertificationRequest> csr = PeerRequest(peerId, *key);
    if (!csr) {
        // The token is already held at this point, so this exit has to clear it; on the normal
        // path CertificateIntoBuffer does that.
        std::fill(token.value().begin(), token.value().end(), '\0');
        return KYT_VAZ_STATUS_INTERNAL;
    }
    return CertificateIntoBuffer(vaz, *csr, token.value(), certBuffer, certBufferSize, timeout);
}

uint32_t KytVaz_RenewPeerIdV3(KytVaz* client, const char* peerId, const char* keyPath, const char* certPath,
                              char* certBuffer, size_t certBufferSize, uint32_t timeout)
{
    KYT_LOG_I(TAG, "Entered KytVaz_RenewPeerIdV3");
    if (!client || !Usable(peerId) || !Usable(certPath) || !Usable(keyPath))
        return RefuseArguments();
    // The signer needs the current certificate together with its key, because the renewal call is
    // signed with them.
    auto signer = vaz::PeerSigner::load(peerId, certPath, keyPath);
    if (!signer) {
        KYT_LOG_E(TAG, "%s", signer.error().c_str());
        return KYT_VAZ_STATUS_INTERNAL;
    }
    const vaz::Vaz vaz(client);
    auto token = vaz.renew_peer_id_v3(peerId, signer.value(), timeout);
    if (!token) {
        KYT_LOG_E(TAG, "%s", VazError(token.error()).c_str());
        return token.error();
    }
    // The key is taken from the signer instead of being read again, so the new certificate is for
    // the very key that signed the renewal.
    const std::optional<pki::x509::CertificationRequest> csr = PeerRequest(peerId, signer.value().private_key());
    if (!csr) {
        // As in the request, leaving before CertificateIntoBuffer means clearing the token here.
        std::fill(token.value().begin(), token.value().end(), '\0');
        return KYT_VAZ_STATUS_INTERNAL;
    }
    return CertificateIntoBuffer(vaz, *csr, token.value(), certBuffer, certBufferSize, timeout);
}

uint32_t KytVaz_RegisterClientV3(KytVaz* client, const char* keyPath, const char* certPath, uint32_t timeout)
{
    KYT_LOG_I(TAG, "Entered KytVaz_RegisterClientV3");
    // The last argument selects the client's unique id and the client registration call.
    return Register(client, keyPath, certPath, timeout, false);
}

uint32_t KytVaz_RegisterHostV3(KytVaz* client, const char* keyPath, const char* certPath, uint32_t timeout)
{
    KYT_LOG_I(TAG, "Entered KytVaz_RegisterHostV3");
    // Here it selects the server's unique id and the host registration call; checks and failure
    // handling are the same.
    return Register(client, keyPath, certPath, timeout, true);
}
