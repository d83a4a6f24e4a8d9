// The digest and RSASSA-PKCS1-v1_5 facility on its own, with keys parsed by mbed TLS: digests against FIPS 180
// vectors, leading zero bytes, and the keys and signatures it refuses. Signatures against openssl and RFC 7515's
// example go through the key records in signature_algorithm_test.cpp.
#include "pki/x509/rsa.h"

#include "pki_files.h"

#include <gtest/gtest.h>

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <string>
#include <vector>

namespace {

using kyt_test::Bytes;
using kyt_test::FromHex;
using pki::x509::DigestAlgorithm;

// A key's components as big-endian magnitudes, read from a PEM fixture by mbed TLS's own key parser.
struct Components {
    // Load fills these at fixed widths, so a number shorter than its buffer keeps leading zero
    // bytes. The tests change members on a copy and build the component structs from that copy.
    std::vector<uint8_t> n, e, d, p, q;

    // Both views are built by position: modulus, public exponent, private exponent, then the two
    // primes. All five have the same type, so a swapped argument would still compile and give a
    // different key.
    pki::x509::RsaPrivateComponents private_key() const { return {n, e, d, p, q}; }
    pki::x509::RsaPublicComponents public_key() const { return {n, e}; }
};

// Parses a PEM fixture and exports its numbers. A parse failure is recorded against the running
// test and gives back empty components, so the caller goes on with an unusable key instead of
// stopping here.
Components Load(const std::string& fixture)
{
    Components c;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    const std::string text = kyt_test::PkiFixture(fixture);
    // mbed TLS recognises PEM input by its terminating zero byte and wants that byte counted in
    // the length, hence c_str() with size() + 1.
    const int parsed = mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(text.c_str()),
                                            text.size() + 1, nullptr, 0);
    EXPECT_EQ(parsed, 0) << fixture;
    if (parsed == 0) {
        mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
        const size_t len = mbedtls_rsa_get_len(rsa);
        // The export writes into buffers sized beforehand. n and d get the modulus length and the
        // primes half of it: 128 and 64 bytes for a 1024-bit key.
        for (auto* part : {&c.n, &c.e, &c.d, &c.p, &c.q})
            part->resize(part == &c.n || part == &c.d ? len : len / 2);
        // Replaces the half length the loop gave e. Three bytes are enough for an exponent such as
        // 65537 (01 00 01); the export fails when a number does not fit its buffer.
        c.e.resize(3);
        EXPECT_EQ(mbedtls_rsa_export_raw(rsa, c.n.data(), c.n.size(), c.p.data(), c.p.size(), c.q.data(),
                                         c.q.size(), c.d.data(), c.d.size(), c.e.data(), c.e.size()),
                  0);
    }
    mbedtls_pk_free(&pk);
    return c;
}

struct Digest {
    DigestAlgorithm algorithm;
    const char* name;
    const char* abc; // the digest of "abc" (FIPS 180-2 appendix examples)
};

const Digest kDigests[] = {
    {DigestAlgorithm::Sha1, "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DigestAlgorithm::Sha224, "sha224", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {DigestAlgorithm::Sha256, "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestAlgorithm::Sha384, "sha384",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {DigestAlgorithm::Sha512, "sha512",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
     "80e2a9ac94fa54ca49f"},
};

TEST(Rsa, DigestsMatchTheStandardVectors)
{
    for (const auto& d : kDigests) {
        SCOPED_TRACE(d.name);
        const auto digest = pki::x509::digest(d.algorithm, Bytes("abc"));
        EXPECT_EQ(digest.size(), pki::x509::digest_length(d.algorithm));
        EXPECT_EQ(kyt_test::ToHex(digest), d.abc);
    }
}

TEST(Rsa, LeadingZeroBytesDoNotChangeTheKey)
{
    const Components key = Load("keys/rsa1024.pk8.pem");
    Components padded = key;
    // Two zero bytes in front leave a big-endian value alone: 01 00 01 becomes 00 00 01 00 01.
    for (auto* part : {&padded.n, &padded.e, &padded.d, &padded.p, &padded.q})
        part->insert(part->begin(), {0, 0});
    const auto digest = pki::x509::digest(DigestAlgorithm::Sha256, Bytes("x"));
    auto plain = pki::x509::rsa_pkcs1_v15_sign(key.private_key(), DigestAlgorithm::Sha256, digest);
    auto zeros = pki::x509::rsa_pkcs1_v15_sign(padded.private_key(), DigestAlgorithm::Sha256, digest);
    ASSERT_TRUE(plain && zeros);
    // PKCS #1 v1.5 signing uses no random padding, so equal keys must give equal bytes.
    EXPECT_EQ(*plain, *zeros);
    EXPECT_TRUE(pki::x509::rsa_pkcs1_v15_verify(padded.public_key(), DigestAlgorithm::Sha256, digest, *plain).value());
}

TEST(Rsa, VerificationFailsForAnyOtherSignature)
{
    const Components key = Load("keys/rsa1024.pk8.pem");
    const auto digest = pki::x509::digest(DigestAlgorithm::Sha256, Bytes("message"));
    const auto signature = pki::x509::rsa_pkcs1_v15_sign(key.private_key(), DigestAlgorithm::Sha256, digest).value();
    auto flipped = signature;
    // A 1024-bit key gives a 128-byte signature, so index 77 lies inside it and the length stays
    // right.
    flipped[77] ^= 0x10;
    auto shorter = signature;
    shorter.resize(signature.size() - 1);
    auto longer = signature;
    longer.push_back(0);
    // Algorithm and digest are separate columns so that a row can pair SHA-512 with a 32-byte
    // SHA-256 digest.
    const struct {
        const char* what;
        DigestAlgorithm algorithm;
        std::vector<uint8_t> digest;
        std::vector<uint8_t> signature;
    } cases[] = {
        {"one bit flipped", DigestAlgorithm::Sha256, digest, flipped},
        {"other message", DigestAlgorithm::Sha256, pki::x509::digest(DigestAlgorithm::Sha256, Bytes("massage")),
         signature},
        {"other digest", DigestAlgorithm::Sha512, pki::x509::digest(DigestAlgorithm::Sha512, Bytes("message")),
         signature},
        {"digest of the wrong size", DigestAlgorithm::Sha512, digest, signature},
        {"signature one byte short", DigestAlgorithm::Sha256, digest, shorter},
        {"signature one byte long", DigestAlgorithm::Sha256, digest, longer},
        {"empty signature", DigestAlgorithm::Sha256, digest, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto verified = pki::x509::rsa_pkcs1_v15_verify(key.public_key(), c.algorithm, c.digest, c.signature);
        // Verification answers in two layers: an error for a key that cannot be used, and a bool
        // for the match. With a good key, even a wrong digest size or an empty signature must come
        // back as false.
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_FALSE(*verified);
    }
}

TEST(Rsa, RefusedKeysGiveMbedtlsDescriptions)
{
    const Components key = Load("keys/rsa1024.pk8.pem");
    const auto digest = pki::x509::digest(DigestAlgorithm::Sha256, Bytes("message"));
    const std::string bad_input = "RSA - Bad input parameters to function";
    const std::string key_check = "RSA - Key failed to pass the validity check of the library";

    // Returns a changed copy, so each row starts from the intact key.
    auto modify = [&](auto change) {
        Components c = key;
        change(c);
        return c;
    };
    // A missing number or an even modulus counts as bad input, while the other unfit numbers fail
    // the key check. In the last row a 01 byte in front of the 128-byte modulus makes the exponent
    // 2^1024 + n.
    const struct {
        const char* what;
        Components key;
        std::string error;
    } public_cases[] = {
        {"exponent 1", modify([](Components& c) { c.e = {1}; }), key_check},
        {"even exponent", modify([](Components& c) { c.e = {0x01, 0x00, 0x00}; }), key_check},
        {"exponent 0", modify([](Components& c) { c.e = {}; }), bad_input},
        {"no modulus", modify([](Components& c) { c.n = {}; }), bad_input},
        {"even modulus", modify([](Components& c) { c.n.back() &= 0xFE; }), bad_input},
        {"modulus of 64 bits", modify([](Components& c) { c.n.resize(8); }), key_check},
        {"exponent above the modulus", modify([](Components& c) { c.e = c.n; c.e.insert(c.e.begin(), 1); }),
         key_check},
    };
    for (const auto& c : public_cases) {
        SCOPED_TRACE(c.what);
        // The signature is zero bytes of the intact key's length. The key's own error must be
        // reported, not a false match.
        auto verified = pki::x509::rsa_pkcs1_v15_verify(c.key.public_key(), DigestAlgorithm::Sha256, digest,
                                                        std::vector<uint8_t>(128));
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), c.error);
        // Signing must refuse the same public parts although d, p and q are untouched. The text is
        // not compared here.
        auto signature = pki::x509::rsa_pkcs1_v15_sign(c.key.private_key(), DigestAlgorithm::Sha256, digest);
        ASSERT_FALSE(signature);
    }

    // A private key whose parts do not belong together is refused, not used for a wrong signature.
    const struct {
        const char* what;
        Components key;
    } private_cases[] = {
        {"other private exponent", modify([](Components& c) { c.d.back() ^= 2; })},
        {"other prime", modify([](Components& c) { c.p.back() ^= 2; })},
        {"no private exponent", modify([](Components& c) { c.d = {}; })},
        {"primes of another key", modify([&](Components& c) {
             // These primes are genuine, but their product is not this key's modulus.
             const Components other = Load("keys/rsa2048.pk8.pem");
             c.p = other.p;
             c.q = other.q;
         })},
    };
    for (const auto& c : private_cases) {
        SCOPED_TRACE(c.what);
        auto signature = pki::x509::rsa_pkcs1_v15_sign(c.key.private_key(), DigestAlgorithm::Sha256, digest);
        ASSERT_FALSE(signature);
        // Just the prefix is compared, so the rows do not depend on which RSA check reports the
        // mismatch.
        EXPECT_TRUE(signature.error().starts_with("RSA - ")) << signature.error();
    }

    // A SHA-384 digest has 48 bytes and this one has 32, so the intact key is refused because of
    // its digest argument.
    auto wrong_digest = pki::x509::rsa_pkcs1_v15_sign(key.private_key(), DigestAlgorithm::Sha384, digest);
    ASSERT_FALSE(wrong_digest);
    EXPECT_EQ(wrong_digest.error(), bad_input);
}

} // namespace
