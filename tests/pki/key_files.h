// The committed test keys of tests/pki/data (keys/, rfc7515/), read once through the PEM and key records and kept
// for the test program's life. A fixture that cannot be read fails the calling test.
#pragma once

#include <string>

#include "pki/x509/keys.h"

namespace kyt_test {

const pki::x509::PrivateKey& FixturePrivateKey(const std::string& name); // "keys/rsa2048.pk8.pem"
const pki::x509::SubjectPublicKeyInfo& FixturePublicKey(const std::string& name); // "keys/rsa2048.pub.pem"

} // namespace kyt_test
