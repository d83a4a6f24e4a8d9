// Keys and certificates made on the spot for the trust-store tests: EC P-256 keys and certificates signed by them
// (valid from yesterday for a year).
#pragma once

#include "rtc/cert.h"

#include <string>

namespace kyt_test {

KytPkey* GenerateEcKey(); // NULL on failure

struct CertRequest {
    std::string subject = "CN=leaf.example";
    std::string issuer = "CN=Kyt Trust CA";
    int serial = 1;
    bool ca = false;
};

// A certificate of `subjectKey` signed by `issuerKey`, as PEM; empty on failure.
std::string MakeCertPem(const KytPkey* subjectKey, const KytPkey* issuerKey, const CertRequest& request);

} // namespace kyt_test
