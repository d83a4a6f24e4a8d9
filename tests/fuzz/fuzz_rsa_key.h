// An RSA public key for fuzz targets whose parsers end in a signature check (tests/pki/data/keys/rsa1024.pub.pem):
// the inputs cannot forge a signature, but they reach the RSA verification with every length of signature bytes.
#pragma once

#include "pki/x509/keys.h"

namespace kyt_fuzz {

inline constexpr const char* kFuzzPublicKeyPem = "-----BEGIN PUBLIC KEY-----\n"
                                                 "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC5drnSvqqYpxlfGdS1zGnJvL3u\n"
                                                 "1rzZxUDHtk/hgDLSiLUISfTe5KR63+YDAfV7XvjwtHQtmAVt9fU9Sv3Sw+1XYhpW\n"
                                                 "Dy1U1qUm7vAriKv9+SsnQ6oZZfBBqR6fQgTXHcCC01pvcql0x0jE0KwCmfHomLNZ\n"
                                                 "TgGX3zOUDS0hHR4A1QIDAQAB\n"
                                                 "-----END PUBLIC KEY-----";

inline const pki::x509::SubjectPublicKeyInfo& FuzzPublicKey()
{
    static const pki::x509::SubjectPublicKeyInfo key =
        pki::x509::PublicKey::from_pem(pki::x509::Pem::parse(kFuzzPublicKeyPem).value()).value().info;
    return key;
}

} // namespace kyt_fuzz
