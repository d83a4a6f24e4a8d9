// Certificates come from peers (a signed request's peer certificate), from the broker and from CA-chain files: any
// bytes may reach the certificate reader, its PEM form, the CA-chain reader and the extension and general-name
// readers under them. The first byte chooses the reader, the rest is its input. What reads must write back, what
// it writes must read back to the same value, and the chain check of what was read must end with an answer.
#include "pki/asn1/element_cursor.h"
#include "pki/x509/ca_chain.h"
#include "pki/x509/certificate.h"
#include "pki/x509/extension.h"
#include "pki/x509/general_name.h"
#include "pki/x509/pem.h"
#include "pki/x509/verifier.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

using namespace pki::x509;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// A record read from DER writes and reads back to itself. Only a date can fail to write: one whose digits are not
// digits may read as a year its form cannot be written with.
template <typename T> void FuzzRecord(std::span<const uint8_t> der, bool holds_dates = false)
{
    auto value = pki::der::from_der<T>(der);
    if (!value) {
        (void)value.error().to_string();
        return;
    }
    auto written = pki::der::to_bytes(*value);
    if (!written) {
        Check(holds_dates);
        return;
    }
    auto again = pki::der::from_der<T>(*written);
    Check(again && *again == *value);
}

void Verify(const Certificate& leaf, std::span<const Certificate> chain)
{
    CertificateVerifier verifier(leaf);
    verifier.set_time(VerificationTime::window({2026, 1, 1, 0, 0, 0}, {2026, 1, 1, 0, 2, 0})).set_chain(chain);
    auto result = verifier.verify();
    if (!result)
        (void)result.error().text();
}

void Inspect(const Certificate& certificate)
{
    (void)certificate.role();
    (void)certificate.subject_name().text();
    if (auto aki = certificate.authority_key_identifier(); !aki)
        (void)aki.error().text();
    if (auto ski = certificate.subject_key_identifier(); !ski)
        (void)ski.error().text();
    for (const Extension& extension : certificate.tbs_certificate.extensions)
        (void)extn_value_view(extension);
}

void FuzzCertificate(std::span<const uint8_t> der)
{
    auto certificate = Certificate::from_der(der);
    if (!certificate) {
        (void)certificate.error().to_string();
        return;
    }
    // When a date cannot be written back (FuzzRecord), the signature check below fails on it.
    auto written = certificate->to_der();
    Check(bool(written) == bool(certificate->tbs_certificate.to_der()));
    if (written) {
        auto again = Certificate::from_der(*written);
        Check(again && *again == *certificate);
    } else {
        (void)written.error().to_string();
    }
    Inspect(*certificate);
    // Its own issuer: the link, the signature over the re-encoded part and the root rule all run.
    Verify(*certificate, std::span<const Certificate>(&*certificate, 1));
}

void FuzzPem(std::string_view text)
{
    auto pem = Pem::parse(text);
    if (!pem)
        return;
    auto certificate = Certificate::from_pem(*pem);
    if (!certificate) {
        (void)certificate.error().text();
        return;
    }
    auto written = certificate->to_pem();
    if (!written) {
        (void)written.error().text();
        return;
    }
    auto again = Pem::parse(written->to_text());
    Check(bool(again));
    auto reread = Certificate::from_pem(*again);
    Check(reread && *reread == *certificate);
}

void FuzzCaChain(std::string_view text)
{
    auto chain = parse_ca_chain_pem(text);
    if (!chain) {
        (void)chain.error();
        return;
    }
    Check(!chain->empty());
    for (const Certificate& certificate : *chain)
        Inspect(certificate);
    Verify(chain->front(), std::span<const Certificate>(*chain).subspan(1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 6) {
    case 0:
        FuzzCertificate(rest);
        break;
    case 1:
        FuzzPem(text);
        break;
    case 2:
        FuzzCaChain(text);
        break;
    case 3:
        FuzzRecord<Extensions>(rest);
        break;
    case 4:
        FuzzRecord<GeneralNames>(rest);
        break;
    case 5:
        FuzzRecord<TBSCertificate>(rest, true);
        break;
    }
    return 0;
}
