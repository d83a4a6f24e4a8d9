// RSA-2048 signing and verification of a 1 KiB message with SHA-256 through the public-key library's
// SignatureAlgorithm, beside mbed TLS's mbedtls_pk_sign / mbedtls_pk_verify of the same key and message (digest
// included on both sides, no blinding on either). The ratio is what our side adds: building the RSA context from
// the key record's INTEGERs on every call (mbed TLS's side keeps a parsed context) and the record plumbing.
#include "pki/x509/keys.h"
#include "pki/x509/signature_algorithm.h"

#include <benchmark/benchmark.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

namespace sa = pki::x509::signature_algorithm;

// One 2048-bit key made once, held by mbed TLS and, through its PKCS #1 DER, as our record.
struct Key {
    mbedtls_pk_context pk;
    pki::x509::PrivateKey record;
    pki::x509::SubjectPublicKeyInfo public_record;
    std::vector<uint8_t> message;
    // Stays false when a step of the constructor fails; the benchmarks test it before they use the
    // key.
    bool ok = false;

    // Generates the key with mbed TLS, exports it as DER and reads it back into the records, so
    // both libraries work with the same numbers. A failure returns early with ok still false; pk
    // is initialised first, so the destructor can free it on that path too.
    Key() : message(1024)
    {
        mbedtls_pk_init(&pk);
        // Fills the message with a repeatable pattern: bytes 0, 1 and 2 are 7, 138 and 13 (269
        // modulo 256). As 131 is odd, all 256 byte values occur before the pattern repeats.
        for (size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<uint8_t>(i * 131 + 7);
        mbedtls_entropy_context entropy;
        mbedtls_ctr_drbg_context drbg;
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        std::vector<unsigned char> der(4096);
        int written = -1;
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
            mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg, 2048, 65537) == 0)
            written = mbedtls_pk_write_key_der(&pk, der.data(), der.size()); // at the buffer's end
        // The generator draws on the entropy context, so it is released first; both go before the
        // test of written, so the early return leaks neither.
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        if (written <= 0)
            return;
        // mbed TLS writes the DER backwards from the end of the buffer, so the key is its last
        // written bytes: a length of 1192 would span der[2904] to der[4095].
        auto rsa = pki::x509::RSAPrivateKey::from_der(std::span<const uint8_t>(der).last(static_cast<size_t>(written)));
        if (!rsa)
            return;
        record.info = {0, pki::x509::AlgorithmIdentifier::new_rsa_encryption(), std::move(rsa).value()};
        public_record = record.to_public_key();
        ok = true;
    }
    ~Key() { mbedtls_pk_free(&pk); }
};

// Built on the first call and shared by the four benchmarks, which call this before their timed
// loops, so key generation is not measured. Returned by reference because a copy would share pk's
// allocations and free them twice.
Key& TheKey()
{
    static Key key;
    return key;
}

void SignKyt(benchmark::State& state)
{
    Key& key = TheKey();
    if (!key.ok) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        auto signature = sa::sign(pki::x509::SignatureAlgorithm::RsaSha256, key.message, key.record);
        if (!signature) {
            state.SkipWithError("sign failed");
            break;
        }
        benchmark::DoNotOptimize(signature->data());
    }
}

void SignBaseline(benchmark::State& state)
{
    Key& key = TheKey();
    if (!key.ok) {
        state.SkipWithError("no key");
        return;
    }
    // Allocated once, outside the loop; a signature of the 2048-bit key fills 256 bytes of it, and
    // length receives that count.
    std::vector<unsigned char> signature(MBEDTLS_MPI_MAX_SIZE);
    for (auto _ : state) {
        unsigned char hash[32];
        size_t length = 0;
        if (mbedtls_sha256_ret(key.message.data(), key.message.size(), hash, 0) != 0 ||
            mbedtls_pk_sign(&key.pk, MBEDTLS_MD_SHA256, hash, sizeof hash, signature.data(), &length, nullptr,
                            nullptr) != 0) {
            state.SkipWithError("sign failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
}

// Makes the signature that both verification benchmarks check, ahead of their timed loops. An
// empty vector stands for failure, so the callers need one test for a missing key and a failed
// signing.
std::vector<uint8_t> Signature(Key& key)
{
    auto signature = sa::sign(pki::x509::SignatureAlgorithm::RsaSha256, key.message, key.record);
    return signature ? std::move(signature).value() : std::vector<uint8_t>{};
}

void VerifyKyt(benchmark::State& state)
{
    Key& key = TheKey();
    const std::vector<uint8_t> signature = key.ok ? Signature(key) : std::vector<uint8_t>{};
    if (signature.empty()) {
        state.SkipWithError("no signature");
        return;
    }
    for (auto _ : state) {
        auto verified = sa::verify(pki::x509::SignatureAlgorithm::RsaSha256, key.public_record, key.message, signature);
        if (!verified) {
            state.SkipWithError("verify failed");
            break;
        }
    }
}

// The signature comes from sa::sign, not from mbed TLS, so this also fails if the two libraries
// disagree on key, digest or padding.
void VerifyBaseline(benchmark::State& state)
{
    Key& key = TheKey();
    const std::vector<uint8_t> signature = key.ok ? Signature(key) : std::vector<uint8_t>{};
    if (signature.empty()) {
        state.SkipWithError("no signature");
        return;
    }
    for (auto _ : state) {
        unsigned char hash[32];
        if (mbedtls_sha256_ret(key.message.data(), key.message.size(), hash, 0) != 0 ||
            mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SHA256, hash, sizeof hash, signature.data(), signature.size()) != 0) {
            state.SkipWithError("verify failed");
            break;
        }
    }
}

} // namespace

BENCHMARK(SignKyt)->Name("RsaSign2048/kyt")->Unit(benchmark::kMicrosecond);
BENCHMARK(SignBaseline)->Name("RsaSign2048/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(VerifyKyt)->Name("RsaVerify2048/kyt")->Unit(benchmark::kMicrosecond);
BENCHMARK(VerifyBaseline)->Name("RsaVerify2048/baseline")->Unit(benchmark::kMicrosecond);
