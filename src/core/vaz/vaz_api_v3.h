// The broker's HTTPS API of version 3, sessions aside: capabilities with the clock-difference estimate, resolve,
// peer-id request and renewal, the certificate request to the PKI service and the registration of the client and
// host peers. Each call is one CurlRequest made synchronously on the caller's thread.
//
// Contract:
// - Vaz and VazHttpClient are borrowed views of a KytVaz and its KytVazHttpClient: dropping a view never releases
//   the object. Every address, id, token and version is read from and written to the broker client through its
//   getters and setters; the calls keep no state of their own and never retry.
// - A call answers its value or a KytVazStatusCode. A URL getter answering NULL or a text that is not UTF-8 is
//   INTERNAL before any request is made. Transfer failures and every HTTP status but 200 go through
//   CurlRequestError::to_status (400, 401, 403, 404 give BAD_REQUEST, UNAUTHORIZED, FORBIDDEN, NOT_FOUND; anything
//   else INTERNAL): an error status or an error body is a failure, never data. A 200 reply that is not the
//   expected record is UNEXPECTED_VALUE.
// - Signed calls (resolve, renew, both registrations) are signed with the peer signer and the stored clock
//   difference before the call's own headers and body are added, so the signature covers method, target and the
//   signer's headers only.
// - capabilities_v3 stores the version (only 2 or 3), the login-required flag, the clock difference and the
//   branding in the client; a failed call changes none of them. register_host_v3 stores the broker id ("Vaz-Id")
//   and then the proof-of-possession token ("Pop-Token").
// - Logging under "KytVaz": "Entered <call>" and "Exited <call> successfully" at debug level, the clock estimate,
//   the branding and the resolved peer at info level. No key, provider token, access token or proof-of-possession
//   token is ever logged.
// - Every call blocks its thread for at most its time-out (milliseconds, the whole transfer).
#pragma once

#include "core/vaz/peer_signer.h"
#include "core/vaz/records.h"
#include "core/vaz/vaz_status.h"
#include "pki/result.h"
#include "pki/x509/certificate.h"
#include "pki/x509/certification_request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct KytVaz;
struct KytVazHttpClient;

namespace vaz {

template <typename T> using VazResult = pki::Result<T, KytVazStatusCode>;

// The capabilities reply and the clock difference it gives (seconds, positive when the broker's clock is ahead).
struct CapabilitiesV3 {
    CapabilitiesResponse response;
    int64_t clock_diff = 0;
};

class VazHttpClient {
public:
    explicit VazHttpClient(KytVazHttpClient* client) : client_(client) {}

    // POST <HTTP URL>/drex/capabilities {"vaz_version": n}, unsigned.
    VazResult<CapabilitiesV3> capabilities_v3(uint64_t timeout_ms) const;

private:
    KytVazHttpClient* client_;
    bool owned_ = false; // views never release the object
};

class Vaz {
public:
    explicit Vaz(KytVaz* client) : client_(client) {}

    KytVaz* client() const { return client_; }

    // The capabilities call through the client's KytVazHttpClient, its results stored in the client.
    VazResult<void> capabilities_v3(uint64_t timeout_ms) const;
    // POST <HTTP URL>/drex/resolve, signed.
    VazResult<ResolveResponse> resolve_v3(const ResolveRequest& request, const PeerSigner& signer,
                                          uint64_t timeout_ms) const;
    // POST <HTTP URL>/drex/peer/<id>/request, unsigned: the provider token.
    VazResult<std::string> request_peer_id_v3(std::string_view peer_id, uint64_t timeout_ms) const;
    // POST <HTTP URL>/drex/peer/<id>/renew, signed: the provider token.
    VazResult<std::string> renew_peer_id_v3(std::string_view peer_id, const PeerSigner& signer,
                                            uint64_t timeout_ms) const;
    // POST <PKI URL>/sign with the request's DER, authorised by the provider token: the issued certificate.
    VazResult<pki::x509::Certificate> request_cert_to_grell_v3(const pki::x509::CertificationRequest& request,
                                                               std::string_view provider_token,
                                                               uint64_t timeout_ms) const;
    // PUT <HTTP URL>/drex/peer/<signer's id>/register, signed, with the client or host form of the body.
    VazResult<void> register_client_v3(const PeerSigner& signer, uint64_t timeout_ms) const;
    VazResult<void> register_host_v3(const PeerSigner& signer, uint64_t timeout_ms) const;

    // The access token of broker requests, or nothing when there is none.
    std::optional<std::string> access_token() const;
    // Stores the branding texts (nothing, or a text holding a NUL, clears them): SUCCESS, or INTERNAL when the
    // client refused the text.
    KytVazStatusCode set_branding_url(const std::optional<std::string>& url) const;
    KytVazStatusCode set_branding_hash(const std::optional<std::string>& hash) const;

private:
    KytVaz* client_;
    bool owned_ = false; // views never release the object
};

namespace v3_detail {

// (2 x server - s0 - s1) / 2, truncated toward zero, for the whole Unix seconds s0 and s1 before and after the
// transfer; saturated at the int64_t range for a server time far outside it.
int64_t ClockDifference(int64_t server_seconds, int64_t s0, int64_t s1);

// The reply of a peer-id request or renewal: a JSON object with a text member "provider_token".
VazResult<std::string> ReadProviderToken(std::string_view reply);

// The PKI service's reply: the standard base64 (padded, nothing else in the text) of a DER certificate.
VazResult<pki::x509::Certificate> ReadCertificateReply(std::string_view reply);

// The two domains of the host registration: both when both are known, else neither. The user domain is unknown
// when absent or not UTF-8 (an empty one is known); the DNS domain when the reader's result is negative or the
// text is empty; the DNS domain is lower-cased (ASCII).
struct HostDomains {
    std::optional<std::string> user_domain;
    std::optional<std::string> user_dns_domain;
};
HostDomains MakeHostDomains(const char* user_domain, int dns_result, const char* dns_domain);

// Writes the certificate's PEM text and its NUL into the buffer. Fails with "cert -> pem: <error>" when it cannot
// be written and with "C-provided array isn't big enough to store certificate" when the size is less than the text
// length plus 1 (or there is no buffer); nothing is written then. (Defined with the entry points.)
pki::Result<void, std::string> CopyCertPem(const pki::x509::Certificate& certificate, char* buffer, size_t size);

// The debug form of a branding record, for the capabilities log line.
std::string BrandingDebugString(const BrandingInfo& branding);

} // namespace v3_detail

} // namespace vaz
