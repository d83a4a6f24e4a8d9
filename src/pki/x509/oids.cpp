/*
 * Turns constant dotted texts into object identifiers through accessor functions that a macro
 * generates, each with its own stored value. A new identifier needs a macro line here and a
 * declaration in the header.
 */
#include "pki/x509/oids.h"

#include <cstdlib>
#include <string_view>

namespace pki::oids {
namespace {

// Aborting instead of returning an error lets the accessors return a plain ObjectIdentifier. A
// mistyped text shows at the first call of its accessor, not at start-up.
ObjectIdentifier parse(std::string_view dotted)
{
    auto oid = ObjectIdentifier::from_text(dotted);
    if (!oid)
        std::abort(); // the texts below are constants that parse
    return std::move(oid).value();
}

} // namespace

// Each constant behind its own guard: the static's initialisation.
#define KYT_PKI_OID(name, dotted)                                                                                 \
    ObjectIdentifier name()                                                                                       \
    {                                                                                                             \
        static const ObjectIdentifier value = parse(dotted);                                                      \
        return value;                                                                                             \
    }

// Each line expands to a whole function. The text of at_common_name must match the CommonName row
// in name.cpp, or names built by new_common_name would not decode to that kind.
KYT_PKI_OID(rsa_encryption, "1.2.840.113549.1.1.1")
KYT_PKI_OID(sha1_with_rsa_encryption, "1.2.840.113549.1.1.5")
KYT_PKI_OID(sha256_with_rsa_encryption, "1.2.840.113549.1.1.11")
KYT_PKI_OID(sha384_with_rsa_encryption, "1.2.840.113549.1.1.12")
KYT_PKI_OID(sha512_with_rsa_encryption, "1.2.840.113549.1.1.13")
KYT_PKI_OID(sha224_with_rsa_encryption, "1.2.840.113549.1.1.14")
KYT_PKI_OID(at_common_name, "2.5.4.3")
KYT_PKI_OID(subject_key_identifier, "2.5.29.14")
KYT_PKI_OID(basic_constraints, "2.5.29.19")
KYT_PKI_OID(authority_key_identifier, "2.5.29.35")

#undef KYT_PKI_OID

} // namespace pki::oids
