// Signed broker requests: the signing material of one peer (PeerSigner: its id, its certificate and the certificate's
// key id, its RSA private key), the signing of a CurlRequest, the names of the broker statuses in log lines
// (VazError) and the computer's DNS domain as the host registration reads it.
//
// Contract:
// - PeerSigner::load reads a PEM certificate file (the block's content is taken as the certificate's DER and not
//   parsed here) and a PEM key file (PKCS #8 "PRIVATE KEY" or PKCS #1 "RSA PRIVATE KEY"); its failure is a text
//   ("couldn't read <path> cert file: ...", "couldn't parse <path> pem: ...", "invalid key <path>: ...") that the
//   caller logs at error level before it fails with INTERNAL. The texts never hold key material.
// - sign_request adds "Vaz-Peer-Certificate" (the DER in base64), "Vaz-Peer-Id" and "Authorization" (the signature
//   header value: keyId, rsa-sha256, created, expires = created + 60, headers "(request-target) (created)
//   (expires) vaz-peer-id vaz-peer-certificate") to the request. created is the local UTC time in seconds, moved by
//   the broker's clock difference when that is 10 seconds or more either way. Head lines added after signing are
//   not covered. A failure logs "couldn't generate http signature: <error>" and answers INTERNAL.
// - The signer holds a private key: it is built per call and dropped after it; nothing here logs it, the
//   Authorization value or a token.
#pragma once

#include "core/vaz/curl_helper.h"
#include "core/vaz/vaz_status.h"
#include "pki/result.h"
#include "pki/x509/keys.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaz {

constexpr uint64_t kSignatureLifetimeSeconds = 60;
constexpr int64_t kClockDiffThresholdSeconds = 10; // smaller clock differences are ignored

class PeerSigner {
public:
    static pki::Result<PeerSigner, std::string> load(std::string_view peer_id, const std::string& certificate_path,
                                                     const std::string& key_path);

    // Signs with the clock difference in seconds (positive when the broker's clock is ahead): SUCCESS or INTERNAL.
    KytVazStatusCode sign_request(CurlRequest& request, int64_t clock_diff) const;
    // The same at a given local time (seconds since 1970-01-01 UTC), for callers that hold the time already.
    KytVazStatusCode sign_request_at(CurlRequest& request, int64_t local_now, int64_t clock_diff) const;

    const std::string& peer_id() const { return peer_id_; }
    const std::string& certificate_value() const { return certificate_value_; } // base64 of the DER, padded
    const std::string& key_id() const { return key_id_; } // "u" + base64url(0x12 0x20 SHA-256(DER)), 47 characters
    // The peer's key, for a certification request that keeps the key pair (a renewal).
    const pki::x509::PrivateKey& private_key() const { return private_key_; }

    // The key id of a certificate's DER bytes.
    static std::string key_id_of(const std::vector<uint8_t>& der);

private:
    PeerSigner() = default;

    std::string peer_id_;
    std::string certificate_value_;
    std::string key_id_;
    pki::x509::PrivateKey private_key_;
};

// The signing time of a request: the local time, plus the clock difference when it is 10 seconds or more either
// way; nothing when the result lies before 1970.
std::optional<uint64_t> SigningTime(int64_t local_now, int64_t clock_diff);

// The broker status names of log lines: "Success", "Internal", ..., "PeerNotFound"; "Unknown" outside 0..22.
const char* VazStatus_CamelName(uint32_t status);
// "vaz error: " followed by the status's camel-case name.
std::string VazError(uint32_t status);

// The computer's DNS domain (what follows the first dot of its host name), or nothing when it has none, it is
// longer than 127 bytes or it is not UTF-8.
std::optional<std::string> get_dns_domain();

} // namespace vaz
