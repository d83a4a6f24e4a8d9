// Keys and certificates made on the spot for the trust-store tests: EC P-256 (or RSA 1024) keys and certificates
// signed by them (valid from yesterday for a year unless the request says otherwise).
#pragma once

#include "rtc/cert.h"

#include <mbedtls/ctr_drbg.h>

#include <ctime>
#include <string>

namespace kyt_test {

constexpr std::time_t kDay = 24 * 60 * 60;

// The fixture's random generator (a CTR-DRBG seeded from the system), for mbed TLS calls of the tests.
mbedtls_ctr_drbg_context* Drbg();

KytPkey* GenerateEcKey(); // NULL on failure
KytPkey*
GenerateRsaKey(); // 1024 bits, exponent 65537 (small so that it is quick under the sanitizers); NULL on failure

struct CertRequest {
    std::string subject = "CN=leaf.example";
    std::string issuer = "CN=Kyt Trust CA";
    int serial = 1;
    bool ca = false;
    std::time_t from = std::time(nullptr) - kDay; // validity, as UTC instants
    std::time_t to = std::time(nullptr) + 365 * kDay;
};

// A certificate of `subjectKey` signed by `issuerKey`, as PEM; empty on failure.
std::string MakeCertPem(const KytPkey* subjectKey, const KytPkey* issuerKey, const CertRequest& request);

// A self-signed EC P-256 certificate for CN=<commonName> holding its key, for TLS servers; NULL on failure.
KytCert* MakeIdentity(const std::string& commonName = "localhost");

} // namespace kyt_test
