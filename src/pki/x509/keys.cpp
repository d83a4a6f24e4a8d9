/*
 * Converts public and private key records between DER, PEM and their typed forms. The PEM entry
 * points choose a record by label, run its from_der, and wrap a DerError in a KeyRecordError that
 * names the record. A bare RSA key is put into the same structure as one that came with its
 * algorithm, so later code meets a single form. RSA is handled for both kinds of key; elliptic
 * curve keys are taken only as public keys, with their bits left undecoded.
 */
#include "pki/x509/keys.h"

#include "pki/asn1/element_cursor.h"
#include "pki/asn1/tag_wrappers.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"
#include "pki/x509/oids.h"

namespace pki::x509 {
namespace {

// The id-ecPublicKey algorithm, compared as dotted text in SubjectPublicKeyInfo::decode. It names
// no curve; that belongs to the algorithm's parameters, which are not examined there.
constexpr std::string_view kEcPublicKey = "1.2.840.10045.2.1";
// Counts the version at index 0 along with the key's numbers: modulus, public exponent, private
// exponent, two primes, two exponents and the coefficient.
constexpr size_t kRsaPrivateKeyIntegers = 9;

} // namespace

KeyRecordError KeyRecordError::encode_failed(std::string_view element, DerError source)
{
    return {Kind::EncodeFailed, element, std::move(source), {}};
}

KeyRecordError KeyRecordError::decode_failed(std::string_view element, DerError source)
{
    return {Kind::DecodeFailed, element, std::move(source), {}};
}

// There is no DER failure behind this kind or the next one, so invalid_data only fills the source
// field; text() prints just the detail for them.
KeyRecordError KeyRecordError::rsa_failure(std::string context)
{
    return {Kind::RsaFailure, {}, DerError::invalid_data(), std::move(context)};
}

KeyRecordError KeyRecordError::wrong_pem_label(std::string label)
{
    return {Kind::WrongPemLabel, {}, DerError::invalid_data(), std::move(label)};
}

std::string KeyRecordError::text() const
{
    switch (kind) {
    case Kind::EncodeFailed:
        return "(asn1) couldn't serialize " + std::string(element) + ": " + source.to_string();
    case Kind::DecodeFailed:
        return "(asn1) couldn't deserialize " + std::string(element) + ": " + source.to_string();
    case Kind::RsaFailure:
        return "RSA error: " + detail;
    case Kind::WrongPemLabel:
        return "invalid PEM label: " + detail;
    }
    // Reached only if kind holds a value outside the four cases, and then the text is empty.
    return {};
}

Result<RSAPublicKey, DerError> RSAPublicKey::from_der(std::span<const uint8_t> der)
{
    return der::from_der<RSAPublicKey>(der);
}

Result<uint64_t, DerError> RSAPublicKey::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(modulus));
    PKI_TRY(seq.write_element(public_exponent));
    return seq.end();
}

Result<RSAPublicKey, DerError> RSAPublicKey::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<RSAPublicKey, DerError> {
        constexpr std::string_view kExpected = "struct RSAPublicKey with 2 elements";
        RSAPublicKey key;
        // The first argument is the number of fields already read, which the length error reports:
        // a record that ends after the modulus fails with length 1.
        PKI_TRY_ASSIGN(key.modulus, c.next_required_element<IntegerAsn1>(0, kExpected));
        PKI_TRY_ASSIGN(key.public_exponent, c.next_required_element<IntegerAsn1>(1, kExpected));
        return key;
    });
}

// Sets the algorithm to rsaEncryption itself, so algorithm and key agree in the result. The
// integers are moved in as given, with no check of their values.
SubjectPublicKeyInfo SubjectPublicKeyInfo::from_rsa_components(IntegerAsn1 modulus, IntegerAsn1 public_exponent)
{
    return {AlgorithmIdentifier::new_rsa_encryption(),
            {SubjectPublicKey::Rsa{RSAPublicKey{std::move(modulus), std::move(public_exponent)}}}};
}

Result<SubjectPublicKeyInfo, DerError> SubjectPublicKeyInfo::from_der(std::span<const uint8_t> der)
{
    return der::from_der<SubjectPublicKeyInfo>(der);
}

Result<uint64_t, DerError> SubjectPublicKeyInfo::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(algorithm));
    // The stored case decides how the key is written, while the algorithm goes out as stored
    // without being compared with it. An RSA key is encoded as a record inside the BIT STRING; an
    // elliptic curve key already is the BIT STRING.
    if (const auto* rsa = std::get_if<SubjectPublicKey::Rsa>(&subject_public_key.value))
        PKI_TRY(seq.write_element(BitStringAsn1Container<RSAPublicKey>{rsa->key}));
    else
        PKI_TRY(seq.write_element(std::get<SubjectPublicKey::Ec>(subject_public_key.value).key));
    return seq.end();
}

Result<SubjectPublicKeyInfo, DerError> SubjectPublicKeyInfo::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<SubjectPublicKeyInfo, DerError> {
        // The algorithm has to be read first, because it alone tells what the BIT STRING after it
        // contains.
        PKI_TRY_ASSIGN(std::optional<AlgorithmIdentifier> algorithm, c.next_element<AlgorithmIdentifier>());
        if (!algorithm)
            return Err{DerError::invalid_value("[AlgorithmIdentifier] algorithm oid is missing", "valid algorithm oid")};
        const std::string dotted = algorithm->algorithm.to_dotted_string();
        if (dotted == kEcPublicKey) {
            // Taken as plain bits: the point inside is neither parsed nor checked against a curve.
            PKI_TRY_ASSIGN(std::optional<BitStringAsn1> key, c.next_element<BitStringAsn1>());
            if (!key)
                return Err{DerError::invalid_value("[SubjectPublicKeyInfo] elliptic curves key is missing",
                                                   "valid elliptic curves key")};
            return SubjectPublicKeyInfo{std::move(*algorithm), {SubjectPublicKey::Ec{std::move(*key)}}};
        }
        // Here the BIT STRING's content is decoded as well, so a malformed RSAPublicKey inside
        // makes the whole record fail.
        if (algorithm->algorithm == oids::rsa_encryption()) {
            PKI_TRY_ASSIGN(std::optional<BitStringAsn1Container<RSAPublicKey>> key,
                           c.next_element<BitStringAsn1Container<RSAPublicKey>>());
            if (!key)
                return Err{DerError::invalid_value("[SubjectPublicKeyInfo] rsa key is missing", "valid rsa key")};
            return SubjectPublicKeyInfo{std::move(*algorithm), {SubjectPublicKey::Rsa{std::move(key->value)}}};
        }
        // Ends the decode before the key bits are touched, since their layout is unknown for any
        // other algorithm.
        return Err{DerError::invalid_value("[SubjectPublicKeyInfo] unsupported algorithm (unknown oid)",
                                           "a supported algorithm")};
    });
}

// Never reads out of range: a key built with fewer integers, even none, gives a shared empty
// integer for the rest. With nine integers, element(8) is the last real one and element(9) is the
// empty one. The shared object is static, so a reference to it stays valid, whereas one to a real
// element lasts only as long as the key's list.
const IntegerAsn1& RSAPrivateKey::element(size_t index) const
{
    static const IntegerAsn1 kMissing{};
    return index < integers.size() ? integers[index] : kMissing;
}

Result<RSAPrivateKey, DerError> RSAPrivateKey::from_der(std::span<const uint8_t> der)
{
    return der::from_der<RSAPrivateKey>(der);
}

// All fields are INTEGERs, so writing them as a list gives the same SEQUENCE as writing them as a
// record.
Result<uint64_t, DerError> RSAPrivateKey::encode(DerWriter& writer) const
{
    return encode_value(writer, integers);
}

Result<RSAPrivateKey, DerError> RSAPrivateKey::decode(DerReader& reader)
{
    PKI_TRY_ASSIGN(std::vector<IntegerAsn1> integers, read_list<IntegerAsn1>(reader));
    // Must come before integers[0] is looked at, as an empty SEQUENCE gives an empty list; that
    // case fails here with length 0.
    if (integers.size() != kRsaPrivateKeyIntegers)
        return Err{DerError::invalid_length(integers.size(), "struct RSAPrivateKey with 9 elements")};
    // Compares the raw content, so only the single byte 00 passes. 02 01 00 is accepted, while 02
    // 01 01, the version of a multi-prime key, is refused.
    if (integers[0].content != std::vector<uint8_t>{0x00})
        return Err{DerError::invalid_value("[RSAPrivateKey] unsupported version (valid version number: 0)",
                                           "a supported RSAPrivateKey")};
    return RSAPrivateKey{std::move(integers)};
}

Result<PrivateKeyInfo, DerError> PrivateKeyInfo::from_der(std::span<const uint8_t> der)
{
    return der::from_der<PrivateKeyInfo>(der);
}

Result<uint64_t, DerError> PrivateKeyInfo::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(version));
    PKI_TRY(seq.write_element(private_key_algorithm));
    // The container encodes the complete RSAPrivateKey, with its own SEQUENCE header and version,
    // as the content of an OCTET STRING. The output thus holds two versions, this record's and the
    // key's.
    PKI_TRY(seq.write_element(OctetStringAsn1Container<RSAPrivateKey>{private_key}));
    return seq.end();
}

Result<PrivateKeyInfo, DerError> PrivateKeyInfo::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<PrivateKeyInfo, DerError> {
        PKI_TRY_ASSIGN(std::optional<uint8_t> version, c.next_element<uint8_t>());
        if (!version)
            return Err{DerError::invalid_value("[PrivateKeyInfo] version is missing", "valid version")};
        // Checked before anything else is read, so that a record of another version is reported as
        // such and not as a failure in a later field.
        if (*version != 0)
            return Err{DerError::invalid_value("[PrivateKeyInfo] unsupported version (valid version number: 0)",
                                               "a supported PrivateKeyInfo")};
        PKI_TRY_ASSIGN(std::optional<AlgorithmIdentifier> algorithm, c.next_element<AlgorithmIdentifier>());
        if (!algorithm)
            return Err{DerError::invalid_value("[PrivateKeyInfo] private key algorithm is missing",
                                               "valid private key algorithm")};
        // The key below is decoded as an RSAPrivateKey whatever it contains, so any other
        // algorithm has to stop here.
        if (algorithm->algorithm != oids::rsa_encryption())
            return Err{DerError::invalid_value("[PrivateKeyInfo] unsupported algorithm", "a supported algorithm")};
        PKI_TRY_ASSIGN(std::optional<OctetStringAsn1Container<RSAPrivateKey>> key,
                       c.next_element<OctetStringAsn1Container<RSAPrivateKey>>());
        if (!key)
            return Err{DerError::invalid_value("[PrivateKeyInfo] rsa oid is missing", "valid rsa oid")};
        return PrivateKeyInfo{*version, std::move(*algorithm), std::move(key->value)};
    });
}

// Labels are compared exactly, case included. One that matches neither form, such as "EC PRIVATE
// KEY", becomes the detail of a WrongPemLabel error and the data is not decoded.
Result<PrivateKey, KeyRecordError> PrivateKey::from_pem(const Pem& pem)
{
    if (pem.label == "PRIVATE KEY") {
        auto info = PrivateKeyInfo::from_der(pem.data);
        if (!info)
            return Err{KeyRecordError::decode_failed("private key info (pkcs8)", std::move(info).error())};
        return PrivateKey{std::move(info).value()};
    }
    if (pem.label == "RSA PRIVATE KEY") {
        auto key = RSAPrivateKey::from_der(pem.data);
        if (!key)
            return Err{KeyRecordError::decode_failed("rsa private key", std::move(key).error())};
        // This label carries the bare key without an algorithm, so version 0 and rsaEncryption are
        // supplied here. The result has the shape that the "PRIVATE KEY" branch gives for the same
        // key.
        return PrivateKey{PrivateKeyInfo{0, AlgorithmIdentifier::new_rsa_encryption(), std::move(key).value()}};
    }
    return Err{KeyRecordError::wrong_pem_label(pem.label)};
}

// Takes the two public numbers as they stand in the private key instead of computing them. They
// are passed by value, so the result does not depend on this key's lifetime.
SubjectPublicKeyInfo PrivateKey::to_public_key() const
{
    return SubjectPublicKeyInfo::from_rsa_components(rsa().modulus(), rsa().public_exponent());
}

// Under "PUBLIC KEY" the record names its own algorithm, so the key may be RSA or elliptic curve;
// "RSA PUBLIC KEY" can only be RSA.
Result<PublicKey, KeyRecordError> PublicKey::from_pem(const Pem& pem)
{
    if (pem.label == "PUBLIC KEY") {
        auto info = SubjectPublicKeyInfo::from_der(pem.data);
        if (!info)
            return Err{KeyRecordError::decode_failed("subject public key info", std::move(info).error())};
        return PublicKey{std::move(info).value()};
    }
    if (pem.label == "RSA PUBLIC KEY") {
        auto key = RSAPublicKey::from_der(pem.data);
        if (!key)
            return Err{KeyRecordError::decode_failed("rsa public key", std::move(key).error())};
        // Wraps the bare key with the rsaEncryption identifier, matching what from_rsa_components
        // builds from the same two integers.
        return PublicKey{{AlgorithmIdentifier::new_rsa_encryption(), {SubjectPublicKey::Rsa{std::move(key).value()}}}};
    }
    return Err{KeyRecordError::wrong_pem_label(pem.label)};
}

} // namespace pki::x509
