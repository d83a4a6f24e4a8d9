/*
 * Reads and writes a DER algorithm identifier: an object identifier followed by the parameters
 * that algorithm takes. Decoding is driven by kAlgorithms: the dotted text picks a row, the row's
 * Demand picks the parameter type to read, and the outcome lands in the parameters variant. Curve
 * and AES parameters are choices themselves, settled in read_choice by the next tag. Encoding
 * consults no table and follows the variant alone, so whoever builds a value must keep algorithm
 * and parameters in agreement. A new algorithm needs a row; a new kind of parameter also needs a
 * Demand and a case in decode.
 */
#include "pki/x509/algorithm_identifier.h"

#include "pki/asn1/element_cursor.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"
#include "pki/x509/oids.h"

#include <string>
#include <string_view>

namespace pki::x509 {
namespace {

// What decode must find after the identifier. Null and ShaNull both require a NULL element and
// both give AlgorithmParameters::Null; they differ only in the wording of the error when the
// element is absent.
enum class Demand : uint8_t { Null, Nothing, EcParameters, AesParameters, ShaNull };

struct Row {
    std::string_view dotted;
    // True when dotted names a whole branch and a match on its beginning is enough; false when the
    // text must be equal.
    bool prefix;
    Demand demand;
};

// The RSA rows have to match exactly, because "1.2.840.113549.1.1.1" is also the beginning of
// "1.2.840.113549.1.1.11". The two branch rows end in a dot so that "...3.4.1." takes
// "...3.4.1.42" but not "...3.4.10". No identifier fits two rows, so their order carries no
// meaning.
constexpr Row kAlgorithms[] = {
    {"1.2.840.113549.1.1.1", false, Demand::Null},   // rsaEncryption
    {"1.2.840.113549.1.1.5", false, Demand::Null},   // sha1WithRSAEncryption
    {"1.2.840.113549.1.1.14", false, Demand::Null},  // sha224WithRSAEncryption
    {"1.2.840.113549.1.1.11", false, Demand::Null},  // sha256WithRSAEncryption
    {"1.2.840.113549.1.1.12", false, Demand::Null},  // sha384WithRSAEncryption
    {"1.2.840.113549.1.1.13", false, Demand::Null},  // sha512WithRSAEncryption
    {"1.2.840.10045.4.3.2", false, Demand::Nothing}, // ecdsa-with-SHA256
    {"1.2.840.10045.4.3.3", false, Demand::Nothing}, // ecdsa-with-SHA384
    {"1.2.840.10045.2.1", false, Demand::EcParameters},
    {"2.16.840.1.101.3.4.1.", true, Demand::AesParameters},
    {"2.16.840.1.101.3.4.2.", true, Demand::ShaNull},
};

// The pointer leads into the constant table and not into the argument, so it stays good after a
// temporary string passed in is gone. Null means the algorithm is unsupported.
const Row* find_row(const std::string& dotted)
{
    for (const Row& row : kAlgorithms) {
        if (row.prefix ? dotted.starts_with(row.dotted) : dotted == row.dotted)
            return &row;
    }
    return nullptr;
}

// One noun fills both halves of the error: "algorithm oid" gives "[AlgorithmIdentifier] algorithm
// oid is missing" and, as the expectation, "valid algorithm oid".
DerError missing(std::string_view what)
{
    return DerError::invalid_value("[AlgorithmIdentifier] " + std::string(what) + " is missing",
                                   "valid " + std::string(what));
}

// A choice: the next value's whole size becomes the budget of one element, whose reader the tag picks.
template <typename T, typename Pick> Result<T, DerError> read_choice(DerReader& reader, Pick&& pick)
{
    PKI_TRY_ASSIGN(const uint64_t size, reader.peek_value_size());
    ElementCursor cursor(reader, size);
    // The tag is only peeked at, because the decoder that pick chooses reads the complete element,
    // tag included. Consuming it here would leave that decoder starting at the length.
    PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
    PKI_TRY_ASSIGN(std::optional<T> value, cursor.next_element_with([&](DerReader& r) { return pick(tag, r); }));
    if (!value)
        return Err{DerError::truncated_data()}; // not reached: a value's size is at least 2
    return std::move(*value);
}

} // namespace

// Neither case gets a wrapper of its own, so the first byte written, 06 for a named curve or 05
// for the implicit one, is the very tag decode branches on.
Result<uint64_t, DerError> ECParameters::encode(DerWriter& writer) const
{
    if (const auto* named = std::get_if<NamedCurve>(&value))
        return encode_value(writer, ObjectIdentifierAsn1{named->curve});
    return writer.write_null();
}

Result<ECParameters, DerError> ECParameters::decode(DerReader& reader)
{
    return read_choice<ECParameters>(reader, [](uint8_t tag, DerReader& r) -> Result<ECParameters, DerError> {
        if (tag == 0x06) {
            PKI_TRY_ASSIGN(ObjectIdentifier curve, read_object_identifier(r));
            return ECParameters{NamedCurve{std::move(curve)}};
        }
        if (tag == 0x05) {
            PKI_TRY(read_null(r));
            return ECParameters{ImplicitCurve{}};
        }
        return Err{DerError::invalid_value("[ECParameters] unsupported or unknown elliptic curve parameter",
                                           "a supported elliptic curve parameter")};
    });
}

// The nonce goes first because decode tells the two elements apart by position.
Result<uint64_t, DerError> AesAuthEncParams::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(nonce));
    PKI_TRY(seq.write_element(icv_len));
    return seq.end();
}

Result<AesAuthEncParams, DerError> AesAuthEncParams::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<AesAuthEncParams, DerError> {
        constexpr std::string_view kExpected = "struct AesAuthEncParams with 2 elements";
        AesAuthEncParams params;
        PKI_TRY_ASSIGN(params.nonce, c.next_required_element<OctetStringAsn1>(0, kExpected));
        PKI_TRY_ASSIGN(params.icv_len, c.next_required_element<IntegerAsn1>(1, kExpected));
        return params;
    });
}

// The NULL at the end serves the one case left once the other two are ruled out. An alternative
// added to the variant would be written as NULL too, unless it gets its own branch here.
Result<uint64_t, DerError> AESParameters::encode(DerWriter& writer) const
{
    if (const auto* iv = std::get_if<InitializationVector>(&value))
        return encode_value(writer, OctetStringAsn1{iv->bytes});
    if (const auto* auth = std::get_if<AesAuthEncParams>(&value))
        return auth->encode(writer);
    return writer.write_null();
}

Result<AESParameters, DerError> AESParameters::decode(DerReader& reader)
{
    return read_choice<AESParameters>(reader, [](uint8_t tag, DerReader& r) -> Result<AESParameters, DerError> {
        if (tag == 0x05) {
            PKI_TRY(read_null(r));
            // Inside this member Null means AESParameters::Null, the case marker, and not
            // pki::Null, the element type that AlgorithmIdentifier reads and writes.
            return AESParameters{Null{}};
        }
        if (tag == 0x04) {
            PKI_TRY_ASSIGN(OctetStringAsn1 iv, OctetStringAsn1::decode(r));
            return AESParameters{InitializationVector{std::move(iv.content)}};
        }
        if (tag == 0x30) {
            PKI_TRY_ASSIGN(AesAuthEncParams auth, AesAuthEncParams::decode(r));
            return AESParameters{std::move(auth)};
        }
        return Err{DerError::invalid_value("[AESParameters] unsupported or unknown AES parameter",
                                           "a supported AES parameter")};
    });
}

// The RSA factories set Null explicitly because a default AlgorithmParameters holds None, its
// first alternative. None would be written without the 05 00 that decode demands for these
// identifiers, and would not compare equal to a decoded value.
AlgorithmIdentifier AlgorithmIdentifier::new_sha1_with_rsa_encryption()
{
    return {oids::sha1_with_rsa_encryption(), {AlgorithmParameters::Null{}}};
}

AlgorithmIdentifier AlgorithmIdentifier::new_sha224_with_rsa_encryption()
{
    return {oids::sha224_with_rsa_encryption(), {AlgorithmParameters::Null{}}};
}

AlgorithmIdentifier AlgorithmIdentifier::new_sha256_with_rsa_encryption()
{
    return {oids::sha256_with_rsa_encryption(), {AlgorithmParameters::Null{}}};
}

AlgorithmIdentifier AlgorithmIdentifier::new_sha384_with_rsa_encryption()
{
    return {oids::sha384_with_rsa_encryption(), {AlgorithmParameters::Null{}}};
}

AlgorithmIdentifier AlgorithmIdentifier::new_sha512_with_rsa_encryption()
{
    return {oids::sha512_with_rsa_encryption(), {AlgorithmParameters::Null{}}};
}

AlgorithmIdentifier AlgorithmIdentifier::new_rsa_encryption()
{
    return {oids::rsa_encryption(), {AlgorithmParameters::Null{}}};
}

Result<uint64_t, DerError> AlgorithmIdentifier::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(ObjectIdentifierAsn1{algorithm}));
    // None has no branch, so the SEQUENCE then ends after the identifier. PKI_TRY can stand
    // unbraced between if and else because it expands to a single do/while statement;
    // PKI_TRY_ASSIGN expands to several and could not.
    if (std::holds_alternative<AlgorithmParameters::Null>(parameters.value))
        PKI_TRY(seq.write_element(pki::Null{}));
    else if (const auto* aes = std::get_if<AlgorithmParameters::Aes>(&parameters.value))
        PKI_TRY(seq.write_element(aes->parameters));
    else if (const auto* ec = std::get_if<AlgorithmParameters::Ec>(&parameters.value))
        PKI_TRY(seq.write_element(ec->parameters));
    return seq.end();
}

// For "1.2.840.113549.1.1.11" the row demands Null, so 05 00 is read and Null stored. For
// "2.16.840.1.101.3.4.1.42" the AES branch row matches, and a following tag 04 ends up as Aes
// holding an InitializationVector.
Result<AlgorithmIdentifier, DerError> AlgorithmIdentifier::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<AlgorithmIdentifier, DerError> {
        PKI_TRY_ASSIGN(std::optional<ObjectIdentifierAsn1> oid, c.next_element<ObjectIdentifierAsn1>());
        if (!oid)
            return Err{missing("algorithm oid")};
        const Row* row = find_row(oid->oid.to_dotted_string());
        if (!row)
            return Err{DerError::invalid_value("[AlgorithmIdentifier] unsupported algorithm (unknown oid)",
                                               "a supported algorithm")};
        // The identifier is moved out only now, after its dotted text has been used for the
        // lookup; oid must not be read below this point.
        AlgorithmIdentifier id{std::move(oid->oid), {}};
        switch (row->demand) {
        case Demand::Nothing:
            id.parameters.value = AlgorithmParameters::None{};
            break;
        case Demand::Null:
        // The braces around this case and the next two are required: PKI_TRY_ASSIGN declares
        // variables, and a jump to a later case label may not pass over their initialisation.
        case Demand::ShaNull: {
            PKI_TRY_ASSIGN(std::optional<pki::Null> null, c.next_element<pki::Null>());
            if (!null)
                return Err{missing(row->demand == Demand::Null ? "algorithm identifier parameters (null)"
                                                               : "sha algorithm identifier")};
            id.parameters.value = AlgorithmParameters::Null{};
            break;
        }
        case Demand::EcParameters: {
            PKI_TRY_ASSIGN(std::optional<ECParameters> ec, c.next_element<ECParameters>());
            if (!ec)
                return Err{missing("elliptic curves parameters")};
            id.parameters.value = AlgorithmParameters::Ec{std::move(*ec)};
            break;
        }
        case Demand::AesParameters: {
            PKI_TRY_ASSIGN(std::optional<AESParameters> aes, c.next_element<AESParameters>());
            if (!aes)
                return Err{missing("aes algorithm identifier")};
            id.parameters.value = AlgorithmParameters::Aes{std::move(*aes)};
            break;
        }
        }
        return id;
    });
}

} // namespace pki::x509
