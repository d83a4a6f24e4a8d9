/*
 * Splits a PEM text into its blocks and decodes each into a certificate, stopping at the first
 * failure.
 */
#include "pki/x509/ca_chain.h"

namespace pki::x509 {

Result<std::vector<Certificate>, std::string> parse_ca_chain_pem(std::string_view text)
{
    constexpr std::string_view kBegin = "-----BEGIN";
    size_t at = text.find(kBegin);
    if (at == std::string_view::npos) // what Pem::parse says of a text without a block
        return Err{"couldn't parse pem: " + PemParseError::missing_header().text()};
    std::vector<Certificate> certificates;
    while (at != std::string_view::npos) {
        // The search starts behind the current marker, or it would find the same one again. With
        // markers at 0 and 1200 the first piece is characters 0 to 1199, and the last piece runs
        // to the end of the text.
        const size_t next = text.find(kBegin, at + kBegin.size());
        auto pem = Pem::parse(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (!pem)
            return Err{"couldn't parse pem: " + pem.error().text()};
        auto certificate = Certificate::from_pem(*pem);
        if (!certificate)
            return Err{"couldn't parse cert from Pem: " + certificate.error().text()};
        certificates.push_back(std::move(certificate).value());
        at = next;
    }
    return certificates;
}

} // namespace pki::x509
