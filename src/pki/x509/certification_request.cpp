/*
 * Builds and signs certification requests, and converts them to and from DER. generate encodes the
 * info, signs those bytes and stores the info's fields beside the signature; to_der later encodes
 * the fields again, so both encodings must give the same bytes. Each encode and decode pair
 * handles its elements in the same order. The codecs report plain DerErrors, which generate,
 * to_der and from_der wrap with the name of the record that failed.
 */
#include "pki/x509/certification_request.h"

#include "pki/asn1/element_cursor.h"
#include "pki/asn1/tag_wrappers.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"

namespace pki::x509 {
namespace {

constexpr std::string_view kInfoElement = "certification request info";
constexpr std::string_view kRequestElement = "certification request";
// Context-specific class (0x80), constructed (0x20), tag number 0.
constexpr uint8_t kAttributesTag = 0xA0;

// The attribute set as written: [0] with no content.
struct EmptyAttributes {
    Result<uint64_t, DerError> encode(DerWriter& writer) const
    {
        // Only the header goes out, as A0 00; an explicit tag around a real NULL would give A0 02
        // 05 00.
        return HeaderOnly<ApplicationTag0<Null>>{}.encode(writer);
    }
    static Result<EmptyAttributes, DerError> decode(DerReader& reader)
    {
        // Peeking leaves the element unread, so a wrong tag is refused before anything of it is
        // consumed.
        PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
        if (tag != kAttributesTag)
            return Err{DerError::invalid_data()};
        PKI_TRY(reader.read_object());
        // content() refers to the object just read, so this check has to follow read_object. A0 00
        // passes, while A0 02 05 00 is refused.
        if (!reader.content().empty())
            return Err{DerError::invalid_value("[CertificationRequestInfo] attributes are not supported",
                                               "an empty attribute set")};
        return EmptyAttributes{};
    }
};

} // namespace

// This and the next three functions set the kind and the fields it uses. The other fields keep
// their defaults, so the defaulted equality, which compares every field, is decided by the
// meaningful ones.
CertificationRequestError CertificationRequestError::encode_failed(std::string_view element, DerError source)
{
    CertificationRequestError error{Kind::EncodeFailed, element};
    error.source = std::move(source);
    return error;
}

CertificationRequestError CertificationRequestError::decode_failed(std::string_view element, DerError source)
{
    CertificationRequestError error{Kind::DecodeFailed, element};
    error.source = std::move(source);
    return error;
}

CertificationRequestError CertificationRequestError::signature_failed(SignatureOpError source)
{
    CertificationRequestError error{Kind::SignatureFailed, {}};
    error.signature_error = std::move(source);
    return error;
}

CertificationRequestError CertificationRequestError::wrong_pem_label(std::string label)
{
    CertificationRequestError error{Kind::WrongPemLabel, {}};
    error.label = std::move(label);
    return error;
}

std::string CertificationRequestError::text() const
{
    switch (kind) {
    case Kind::EncodeFailed:
        return "(asn1) couldn't serialize " + std::string(element) + ": " + source.to_string();
    case Kind::DecodeFailed:
        return "(asn1) couldn't deserialize " + std::string(element) + ": " + source.to_string();
    case Kind::SignatureFailed:
        return "signature error: " + signature_error.text();
    case Kind::WrongPemLabel:
        return "invalid PEM label: " + label;
    }
    // Reached only if kind holds a value outside the enum, since each enumerator returns above.
    return {};
}

CertificationRequestInfo CertificationRequestInfo::make(Name subject, SubjectPublicKeyInfo subject_public_key_info)
{
    // The values are matched to the struct's fields by position, so this line depends on their
    // declaration order.
    return {0, std::move(subject), std::move(subject_public_key_info)};
}

// These are the bytes that get signed: a change in the order or form of an element changes what
// the signature covers, and decode must change with it.
Result<uint64_t, DerError> CertificationRequestInfo::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(version));
    PKI_TRY(seq.write_element(subject));
    PKI_TRY(seq.write_element(subject_public_key_info));
    PKI_TRY(seq.write_element(EmptyAttributes{}));
    return seq.end();
}

Result<CertificationRequestInfo, DerError> CertificationRequestInfo::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<CertificationRequestInfo, DerError> {
        constexpr std::string_view kExpected = "struct CertificationRequestInfo with 4 elements";
        CertificationRequestInfo info;
        // The number passed with each element is its position counted from 0, and kExpected
        // describes the whole record for the error.
        PKI_TRY_ASSIGN(info.version, c.next_required_element<uint8_t>(0, kExpected));
        // Checked before the remaining elements are read, so another version is reported as such
        // and not as a failure in a later field.
        if (info.version != 0)
            return Err{DerError::invalid_value("[CertificationRequestInfo] unsupported version (valid version "
                                               "number: 0)",
                                               "a supported CertificationRequestInfo")};
        PKI_TRY_ASSIGN(info.subject, c.next_required_element<Name>(1, kExpected));
        PKI_TRY_ASSIGN(info.subject_public_key_info, c.next_required_element<SubjectPublicKeyInfo>(2, kExpected));
        // The result is dropped because the one accepted value carries no data. The element is
        // still required, so a request that ends after the public key is refused.
        PKI_TRY(c.next_required_element<EmptyAttributes>(3, kExpected));
        return info;
    });
}

Result<CertificationRequest, CertificationRequestError> CertificationRequest::generate(Name subject,
                                                                                       const PrivateKey& key,
                                                                                       SignatureAlgorithm algorithm)
{
    CertificationRequestInfo info = CertificationRequestInfo::make(std::move(subject), key.to_public_key());
    auto info_der = der::to_bytes(info);
    if (!info_der)
        return Err{CertificationRequestError::encode_failed(kInfoElement, std::move(info_der).error())};
    // Signs the encoded info alone; the algorithm identifier and the signature are added outside
    // the signed bytes.
    auto signature = signature_algorithm::sign(algorithm, *info_der, key);
    if (!signature)
        return Err{CertificationRequestError::signature_failed(std::move(signature).error())};
    BitStringAsn1 bits;
    bits.content.reserve(signature->size() + 1);
    // The first content byte of a BIT STRING counts the unused bits in its last byte. A signature
    // is whole bytes, so the count is 0; a 256-byte signature gives 257 content bytes.
    bits.content.push_back(0x00);
    bits.content.insert(bits.content.end(), signature->begin(), signature->end());
    // The identifier is derived from the same algorithm value that was passed to sign, so the two
    // agree.
    return CertificationRequest{std::move(info), signature_algorithm::to_algorithm_identifier(algorithm),
                                std::move(bits)};
}

Result<std::vector<uint8_t>, CertificationRequestError> CertificationRequest::to_der() const
{
    auto der = der::to_bytes(*this);
    if (!der)
        return Err{CertificationRequestError::encode_failed(kRequestElement, std::move(der).error())};
    return std::move(der).value();
}

Result<CertificationRequest, CertificationRequestError> CertificationRequest::from_der(std::span<const uint8_t> der)
{
    auto request = der::from_der<CertificationRequest>(der);
    if (!request)
        return Err{CertificationRequestError::decode_failed(kRequestElement, std::move(request).error())};
    return std::move(request).value();
}

Result<CertificationRequest, CertificationRequestError> CertificationRequest::from_pem(const Pem& pem)
{
    // The match is exact, so a block labelled "NEW CERTIFICATE REQUEST" is refused too. The label
    // is tested before the data is decoded, so a wrong label is reported even when the data is
    // also malformed.
    if (pem.label != "CERTIFICATE REQUEST")
        return Err{CertificationRequestError::wrong_pem_label(pem.label)};
    return from_der(pem.data);
}

// The info is encoded from its current fields, not from saved bytes, so changing a field after
// generate leaves a signature that no longer matches.
Result<uint64_t, DerError> CertificationRequest::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(certification_request_info));
    PKI_TRY(seq.write_element(signature_algorithm));
    PKI_TRY(seq.write_element(signature));
    return seq.end();
}

// Reads the structure without checking the signature against the info. A failure inside the nested
// info is returned as it is, and from_der then names the whole request as the element.
Result<CertificationRequest, DerError> CertificationRequest::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<CertificationRequest, DerError> {
        constexpr std::string_view kExpected = "struct CertificationRequest with 3 elements";
        CertificationRequest request;
        PKI_TRY_ASSIGN(request.certification_request_info,
                       c.next_required_element<CertificationRequestInfo>(0, kExpected));
        PKI_TRY_ASSIGN(request.signature_algorithm, c.next_required_element<AlgorithmIdentifier>(1, kExpected));
        PKI_TRY_ASSIGN(request.signature, c.next_required_element<BitStringAsn1>(2, kExpected));
        return request;
    });
}

} // namespace pki::x509
