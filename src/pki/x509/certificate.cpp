/*
 * Maps an X.509 certificate between its DER or PEM form and a tree of plain structs, and answers
 * questions about its extensions. PEM goes through from_pem to from_der and then down the nested
 * decode functions, each reading its SEQUENCE strictly by position; the encode functions write the
 * same elements in the same order, so the two sides must change together. DER failures travel as
 * DerError and are wrapped into CertificateError at the PEM boundary. The extension getters share
 * find_extension and hand out views into the certificate, which must outlive them.
 */
#include "pki/x509/certificate.h"

#include "pki/asn1/element_cursor.h"
#include "pki/asn1/tag_wrappers.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"
#include "pki/x509/der_helpers.h"
#include "pki/x509/oids.h"

namespace pki::x509 {
namespace {

// Passed along with each read so that an error can name the record that was being decoded. They
// view string literals, so they stay valid for as long as an error may keep them.
constexpr std::string_view kCertificateRecord = "struct Certificate with 3 elements";
constexpr std::string_view kTbsRecord = "struct TBSCertificate";
constexpr std::string_view kValidityRecord = "struct Validity with 2 elements";
constexpr std::string_view kCertificateElement = "certificate";

// The single answer for a version element that is absent, unreadable or holds any number but V3's.
DerError unsupported_version()
{
    return DerError::invalid_value("[TBSCertificate] V1 certificates unsupported. Only V3 certificates are supported",
                                   "a supported certificate");
}

// The value of the first extension of this identifier when it is of the case Alternative; null otherwise.
template <typename Alternative> const Alternative* find_extension(const Extensions& extensions, const ObjectIdentifier& id)
{
    for (const Extension& extension : extensions) {
        // The first match decides, even when its value is of another case: the result is then null
        // and a later extension with the same identifier is not looked at. The pointer leads into
        // the given list and dies with it.
        if (extension.extn_id == id)
            return std::get_if<Alternative>(&extension.extn_value.value);
    }
    return nullptr;
}

CertificateError not_found(std::string_view name)
{
    return {CertificateError::ExtensionNotFound{name}};
}

} // namespace

// The reference points into this Time, whichever form it holds, so it must not be kept beyond it
// or across a change of value.
const Date& Time::date() const
{
    if (const auto* utc = std::get_if<UTCTimeAsn1>(&value))
        return utc->date;
    return std::get<GeneralizedTimeAsn1>(value).date;
}

Result<uint64_t, DerError> Time::encode(DerWriter& writer) const
{
    return std::visit([&](const auto& time) { return time.encode(writer); }, value);
}

// The variant remembers which of the two forms was read, so encoding the value again yields the
// same kind of time instead of converting one into the other.
Result<Time, DerError> Time::decode(DerReader& reader)
{
    return read_choice<Time>(reader, [](uint8_t tag, DerReader& r) -> Result<Time, DerError> {
        if (tag == UTCTimeAsn1::der_tag) {
            PKI_TRY_ASSIGN(UTCTimeAsn1 time, UTCTimeAsn1::decode(r));
            return Time{time};
        }
        if (tag == GeneralizedTimeAsn1::der_tag) {
            PKI_TRY_ASSIGN(GeneralizedTimeAsn1 time, GeneralizedTimeAsn1::decode(r));
            return Time{time};
        }
        return Err{DerError::invalid_value("[Time] invalid variant", "either UTCTime or GeneralizedTime")};
    });
}

Result<uint64_t, DerError> Validity::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(not_before));
    PKI_TRY(seq.write_element(not_after));
    return seq.end();
}

Result<Validity, DerError> Validity::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<Validity, DerError> {
        Validity validity;
        // The number given with each read is the element's position in the SEQUENCE, used for the
        // error; the reading order itself comes from the order of these lines.
        PKI_TRY_ASSIGN(validity.not_before, c.next_required_element<Time>(0, kValidityRecord));
        PKI_TRY_ASSIGN(validity.not_after, c.next_required_element<Time>(1, kValidityRecord));
        return validity;
    });
}

// Encodes the fields afresh instead of returning bytes kept from decoding. An X.509 signature is
// made over exactly this encoding, so a change to the order or form of what encode writes changes
// what gets signed.
Result<std::vector<uint8_t>, DerError> TBSCertificate::to_der() const
{
    return der::to_bytes(*this);
}

Result<uint64_t, DerError> TBSCertificate::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    const auto number = static_cast<uint8_t>(version);
    PKI_TRY(seq.write_element(TaggedRef<0xA0, uint8_t>{number}));
    PKI_TRY(seq.write_element(serial_number));
    PKI_TRY(seq.write_element(signature));
    PKI_TRY(seq.write_element(issuer));
    PKI_TRY(seq.write_element(validity));
    PKI_TRY(seq.write_element(subject));
    PKI_TRY(seq.write_element(subject_public_key_info));
    // Written even when the list is empty, since decode requires the A3 element.
    PKI_TRY(seq.write_element(TaggedRef<0xA3, Extensions>{extensions}));
    return seq.end();
}

Result<TBSCertificate, DerError> TBSCertificate::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<TBSCertificate, DerError> {
        // An empty SEQUENCE is reported as a length error. Without this check it would fall into
        // the next one and be reported as an unsupported version.
        if (c.at_end())
            return Err{DerError::invalid_length(0, kTbsRecord)};
        // PKI_TRY_ASSIGN is deliberately not used: it would pass on the decoder's own error. X.509
        // leaves the version out of V1 certificates, so their first element is the serial number
        // instead of A0, and that has to be answered as an unsupported version. The three tests
        // cover a failed read, no element, and a different number, in the order that makes each
        // dereference valid.
        auto version = c.next_element<ApplicationTag0<uint8_t>>();
        if (!version || !*version || (*version)->value != static_cast<uint8_t>(Version::V3))
            return Err{unsupported_version()};
        TBSCertificate tbs;
        tbs.version = Version::V3;
        // Positions start at 1 because the version was element 0.
        PKI_TRY_ASSIGN(tbs.serial_number, c.next_required_element<IntegerAsn1>(1, kTbsRecord));
        PKI_TRY_ASSIGN(tbs.signature, c.next_required_element<AlgorithmIdentifier>(2, kTbsRecord));
        PKI_TRY_ASSIGN(tbs.issuer, c.next_required_element<Name>(3, kTbsRecord));
        PKI_TRY_ASSIGN(tbs.validity, c.next_required_element<Validity>(4, kTbsRecord));
        PKI_TRY_ASSIGN(tbs.subject, c.next_required_element<Name>(5, kTbsRecord));
        PKI_TRY_ASSIGN(tbs.subject_public_key_info, c.next_required_element<SubjectPublicKeyInfo>(6, kTbsRecord));
        PKI_TRY_ASSIGN(ApplicationTag3<Extensions> extensions,
                       c.next_required_element<ApplicationTag3<Extensions>>(7, kTbsRecord));
        // Only the list is kept; the A3 wrapper is put back by encode.
        tbs.extensions = std::move(extensions.value);
        return tbs;
    });
}

Result<Certificate, DerError> Certificate::from_der(std::span<const uint8_t> der)
{
    return der::from_der<Certificate>(der);
}

Result<std::vector<uint8_t>, DerError> Certificate::to_der() const
{
    return der::to_bytes(*this);
}

Result<Certificate, CertificateError> Certificate::from_pem(const Pem& pem)
{
    // The label is compared exactly, case included, and before the data is touched, so a private
    // key block is reported as a wrong label and not as a decoding failure.
    if (pem.label != "CERTIFICATE")
        return Err{CertificateError{CertificateError::WrongPemLabel{pem.label}}};
    auto certificate = from_der(pem.data);
    if (!certificate)
        return Err{CertificateError{CertificateError::DecodeFailed{kCertificateElement, std::move(certificate).error()}}};
    // The local Result carries a DerError and the function returns a CertificateError, so the
    // certificate is moved out and wrapped anew.
    return std::move(certificate).value();
}

Result<Pem, CertificateError> Certificate::to_pem() const
{
    auto der = to_der();
    if (!der)
        return Err{CertificateError{CertificateError::EncodeFailed{kCertificateElement, std::move(der).error()}}};
    return Pem{"CERTIFICATE", std::move(der).value()};
}

// The span views the bytes held in this certificate and copies nothing; it is valid only while the
// certificate lives and its extensions stay unchanged.
Result<std::span<const uint8_t>, CertificateError> Certificate::subject_key_identifier() const
{
    const auto* found =
        find_extension<ExtensionValue::SubjectKeyIdentifier>(tbs_certificate.extensions, oids::subject_key_identifier());
    if (!found)
        return Err{not_found("subject key identifier")};
    return std::span<const uint8_t>(found->key_identifier);
}

// A successful result holds a pointer that is never null, leading into this certificate's
// extensions.
Result<const AuthorityKeyIdentifier*, CertificateError> Certificate::authority_key_identifier() const
{
    const auto* found = find_extension<ExtensionValue::AuthorityKeyIdentifier>(tbs_certificate.extensions,
                                                                               oids::authority_key_identifier());
    if (!found)
        return Err{not_found("authority key identifier")};
    return &found->value;
}

Result<const BasicConstraints*, CertificateError> Certificate::basic_constraints() const
{
    const auto* found =
        find_extension<ExtensionValue::BasicConstraints>(tbs_certificate.extensions, oids::basic_constraints());
    if (!found)
        return Err{not_found("basic constraints")};
    return &found->value;
}

// The ca flag is optional, hence the double dereference: the first reaches the field, the second
// its value. No basic constraints, or constraints without the flag, give Undetermined; a flag of
// false gives EndEntity. With true, equal issuer and subject names give SelfIssuedAuthority. Only
// the names are compared, so this says nothing about who actually signed the certificate.
CertificateRole Certificate::role() const
{
    auto constraints = basic_constraints();
    if (!constraints || !(*constraints)->ca)
        return CertificateRole::Undetermined;
    if (!*(*constraints)->ca)
        return CertificateRole::EndEntity;
    return tbs_certificate.issuer == tbs_certificate.subject ? CertificateRole::SelfIssuedAuthority
                                                             : CertificateRole::Authority;
}

Result<uint64_t, DerError> Certificate::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(tbs_certificate));
    PKI_TRY(seq.write_element(signature_algorithm));
    PKI_TRY(seq.write_element(signature_value));
    return seq.end();
}

Result<Certificate, DerError> Certificate::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<Certificate, DerError> {
        Certificate certificate;
        PKI_TRY_ASSIGN(certificate.tbs_certificate, c.next_required_element<TBSCertificate>(0, kCertificateRecord));
        // This identifier is separate from tbs_certificate.signature, which was read inside the
        // first element. Both are kept as read, and nothing here compares them.
        PKI_TRY_ASSIGN(certificate.signature_algorithm,
                       c.next_required_element<AlgorithmIdentifier>(1, kCertificateRecord));
        PKI_TRY_ASSIGN(certificate.signature_value, c.next_required_element<BitStringAsn1>(2, kCertificateRecord));
        return certificate;
    });
}

} // namespace pki::x509
