// AlgorithmIdentifier (RFC 5280) with its parameters, as the key records, the certification request and the
// certificate write and read it.
//
// Writing: SEQUENCE { OBJECT IDENTIFIER, parameters }, the parameters element chosen by the case (None writes
// nothing, Null 05 00). The writers check nothing: whatever the value holds is written.
//
// Reading is closed: the identifier's dotted text must be one of the table's, and the parameters the table
// demands for it are read:
//   rsaEncryption, sha1/224/256/384/512WithRSAEncryption   NULL required        -> Null
//   ecdsa-with-SHA256, ecdsa-with-SHA384                   nothing is read      -> None
//   id-ecPublicKey (1.2.840.10045.2.1)                     ECParameters required -> Ec
//   2.16.840.1.101.3.4.1.* (AES)                           AESParameters required -> Aes
//   2.16.840.1.101.3.4.2.* (SHA-2 hashes)                  NULL required        -> Null
// Any other identifier, and a missing required element, is a DerError Message ("invalid value: [AlgorithmIdentifier]
// ..., expected ..."). Nothing is read after the parameters and the SEQUENCE's rest is not skipped.
// ECParameters and AESParameters are choices decided by the next tag: 06 NamedCurve (any curve) or 05
// ImplicitCurve; 05 Null, 04 InitializationVector or 30 AuthenticatedEncryptionParameters.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "pki/asn1/object_identifier.h"
#include "pki/asn1/values.h"
#include "pki/der/der_error.h"
#include "pki/result.h"

namespace pki {
class DerReader;
class DerWriter;
} // namespace pki

namespace pki::x509 {

struct ECParameters {
    struct NamedCurve {
        ObjectIdentifier curve;
        bool operator==(const NamedCurve&) const = default;
    };
    struct ImplicitCurve {
        bool operator==(const ImplicitCurve&) const = default;
    };
    std::variant<NamedCurve, ImplicitCurve> value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<ECParameters, DerError> decode(DerReader& reader);
    bool operator==(const ECParameters&) const = default;
};

struct AesAuthEncParams {
    OctetStringAsn1 nonce;
    IntegerAsn1 icv_len; // the INTEGER's content bytes as held

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<AesAuthEncParams, DerError> decode(DerReader& reader);
    bool operator==(const AesAuthEncParams&) const = default;
};

struct AESParameters {
    struct Null {
        bool operator==(const Null&) const = default;
    };
    struct InitializationVector {
        std::vector<uint8_t> bytes;
        bool operator==(const InitializationVector&) const = default;
    };
    std::variant<Null, InitializationVector, AesAuthEncParams> value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<AESParameters, DerError> decode(DerReader& reader);
    bool operator==(const AESParameters&) const = default;
};

struct AlgorithmParameters {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Null {
        bool operator==(const Null&) const = default;
    };
    struct Aes {
        AESParameters parameters;
        bool operator==(const Aes&) const = default;
    };
    struct Ec {
        ECParameters parameters;
        bool operator==(const Ec&) const = default;
    };
    std::variant<None, Null, Aes, Ec> value;

    bool operator==(const AlgorithmParameters&) const = default;
};

struct AlgorithmIdentifier {
    ObjectIdentifier algorithm;
    AlgorithmParameters parameters;

    // The algorithm with NULL parameters.
    static AlgorithmIdentifier new_sha1_with_rsa_encryption();
    static AlgorithmIdentifier new_sha224_with_rsa_encryption();
    static AlgorithmIdentifier new_sha256_with_rsa_encryption();
    static AlgorithmIdentifier new_sha384_with_rsa_encryption();
    static AlgorithmIdentifier new_sha512_with_rsa_encryption();
    static AlgorithmIdentifier new_rsa_encryption();

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<AlgorithmIdentifier, DerError> decode(DerReader& reader);
    bool operator==(const AlgorithmIdentifier&) const = default;
};

} // namespace pki::x509
