// The object identifiers that the X.509 records are built from or compared against. Each accessor parses its
// dotted text once, on its first call (a function-local static: concurrent first callers wait for the one that
// parses), and then returns a fresh copy of the stored value, which the caller owns. Cannot fail.
#pragma once

#include "pki/asn1/object_identifier.h"

namespace pki::oids {

ObjectIdentifier rsa_encryption();             // 1.2.840.113549.1.1.1
ObjectIdentifier sha1_with_rsa_encryption();   // 1.2.840.113549.1.1.5
ObjectIdentifier sha256_with_rsa_encryption(); // 1.2.840.113549.1.1.11
ObjectIdentifier sha384_with_rsa_encryption(); // 1.2.840.113549.1.1.12
ObjectIdentifier sha512_with_rsa_encryption(); // 1.2.840.113549.1.1.13
ObjectIdentifier sha224_with_rsa_encryption(); // 1.2.840.113549.1.1.14
ObjectIdentifier at_common_name();             // 2.5.4.3
ObjectIdentifier subject_key_identifier();     // 2.5.29.14
ObjectIdentifier basic_constraints();          // 2.5.29.19
ObjectIdentifier authority_key_identifier();   // 2.5.29.35

} // namespace pki::oids
