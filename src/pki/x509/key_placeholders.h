// Stand-ins for the key records, until they land: empty types under the key records' names, so that the code
// which borrows keys (HTTP signatures, JSON web tokens) and its tests build. Nothing can sign or verify with them.
#pragma once

namespace pki::x509 {

struct PrivateKey {};
struct SubjectPublicKeyInfo {};

} // namespace pki::x509
