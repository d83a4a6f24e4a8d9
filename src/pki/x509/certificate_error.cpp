/*
 * Turns the three error types into one-line messages and defines the box through which one
 * CertificateError holds another. Each text() picks its wording by the active variant case. Where
 * a case wraps an error, text() calls the wrapped error's own text(), so a nested failure reads
 * from the outermost context in to the cause.
 */
#include "pki/x509/certificate_error.h"

#include "pki/x509/base64.h"

namespace pki::x509 {

std::string ChainError::text() const
{
    // std::visit needs an overload for each alternative, so a case added to the variant without
    // one here does not compile.
    struct Text {
        std::string operator()(const PathLengthExceeded& e) const
        {
            // std::to_string prints the uint8_t as a number, not as a character, so a limit of 0
            // ends the message in "pathlen of 0".
            return "chain depth doesn't satisfy basic constraints extension: certificate '" + e.id +
                   "' has pathlen of " + std::to_string(e.path_length);
        }
        std::string operator()(const MissingRoot&) const { return "chain is missing a root certificate"; }
        std::string operator()(const IssuerNotCa& e) const { return "issuer certificate '" + e.id + "' is not a CA"; }
        std::string operator()(const AuthorityKeyIdMismatch& e) const
        {
            // Key identifiers are raw bytes; the bytes 01 02 03 show as AQID.
            return "authority key id doesn't match (expected: " + base64_encode(e.expected) +
                   ", got: " + base64_encode(e.actual) + ")";
        }
        std::string operator()(const IssuerNameMismatch& e) const
        {
            return "issuer name doesn't match (expected: " + e.expected + ", got: " + e.actual + ")";
        }
    };
    return std::visit(Text{}, value);
}

std::string KeyIdError::text() const
{
    if (const auto* e = std::get_if<EncodeFailed>(&value))
        return "(asn1) couldn't serialize " + std::string(e->element) + ": " + e->source.to_string();
    // With two cases, whatever is not EncodeFailed is InvalidKey; a third case would make std::get
    // throw here.
    return "invalid key: " + std::get<InvalidKey>(value).source.text();
}

// Defined here because the header only forward-declares CertificateError ahead of the box, and
// make_shared needs the complete type.
BoxedCertificateError::BoxedCertificateError(CertificateError error)
    : error_(std::make_shared<const CertificateError>(std::move(error)))
{
}

// Separately built boxes with equal contents are equal; for nested errors the comparison comes
// back here one level further in.
bool BoxedCertificateError::operator==(const BoxedCertificateError& other) const
{
    return *error_ == *other.error_;
}

// Wrapping a MissingRoot chain error under the id "CN=leaf" gives "invalid certificate 'CN=leaf':
// CA chain error: chain is missing a root certificate".
CertificateError CertificateError::invalid_certificate(std::string id, CertificateError source)
{
    return {InvalidCertificate{std::move(id), BoxedCertificateError(std::move(source))}};
}

std::string CertificateError::text() const
{
    struct Text {
        std::string operator()(const GenerationFailed& e) const
        {
            return "couldn't generate certificate: " + e.source->text();
        }
        std::string operator()(const InvalidCertificate& e) const
        {
            return "invalid certificate '" + e.id + "': " + e.source->text();
        }
        std::string operator()(const EncodeFailed& e) const
        {
            return "(asn1) couldn't serialize " + std::string(e.element) + ": " + e.source.to_string();
        }
        std::string operator()(const DecodeFailed& e) const
        {
            return "(asn1) couldn't deserialize " + std::string(e.element) + ": " + e.source.to_string();
        }
        std::string operator()(const SignatureFailed& e) const { return "signature error: " + e.source.text(); }
        std::string operator()(const KeyIdFailed& e) const { return "key id generation error: " + e.source.text(); }
        std::string operator()(const ChainFailed& e) const { return "CA chain error: " + e.source.text(); }
        std::string operator()(const RequestFailed& e) const { return "CSR error: " + e.source.text(); }
        std::string operator()(const ExtensionNotFound& e) const
        {
            return "extension not found: " + std::string(e.name);
        }
        std::string operator()(const MissingBuilderArgument& e) const
        {
            return "missing required builder argument `" + std::string(e.arg) + "`";
        }
        std::string operator()(const NotYetValid& e) const
        {
            return "certificate is not yet valid (not before: " + e.not_before.to_text() + ", now: " +
                   e.time.to_text() + ")";
        }
        std::string operator()(const Expired& e) const
        {
            return "certificate expired (not after: " + e.not_after.to_text() + ", now: " + e.time.to_text() + ")";
        }
        std::string operator()(const WrongPemLabel& e) const { return "invalid PEM label: " + e.label; }
    };
    return std::visit(Text{}, value);
}

} // namespace pki::x509
