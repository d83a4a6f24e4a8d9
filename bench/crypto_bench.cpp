// SHA-256, MD5 and AES-GCM over 1 MiB through kyt_Digest and the cryptor. Each baseline is the bare mbed TLS
// call that does the same computation on the same bytes (one-shot digest; GCM set-up, start and one update with
// the same key and IV), so the ratio is what our wrapper adds: the digest-type lookup and context handling, the
// cryptor's argument checks and tag handling.
#include "rtc/cipher.h"
#include "rtc/crypto.h"

#include <benchmark/benchmark.h>

#include <mbedtls/gcm.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

#include <cstdint>
#include <vector>

namespace {

constexpr size_t kBytes = 1 << 20;

// Fills the buffer by a fixed formula, so every run and both sides hash or encrypt the same bytes.
// Multiplication binds tighter than the shift: i = 1 gives 2654435761 >> 13 = 324027, whose low
// byte is 0xBB.
std::vector<uint8_t> Data()
{
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return data;
}

// 16 bytes, matching the 128 bits that the baseline passes to mbedtls_gcm_setkey.
const uint8_t kKey[16] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c,
                          0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08};
// The baseline passes the length of this array to mbed TLS, while KytCCCrypt gets just the
// pointer. A change of its size would therefore reach one side and not the other.
const uint8_t kIv[16] = {0x93, 0x13, 0x22, 0x5d, 0xf8, 0x84, 0x06, 0xe5,
                         0x55, 0x90, 0x9c, 0x5a, 0xff, 0x52, 0x69, 0xaa};

void Sha256Kyt(benchmark::State& state)
{
    // Prepared outside the loop, so that filling the buffer is not timed.
    const std::vector<uint8_t> data = Data();
    uint8_t out[32];
    for (auto _ : state) {
        // kyt_Digest reports failure as zero, the opposite of the mbed TLS calls in the baselines,
        // where zero is success.
        if (!kyt_Digest(KYT_DIGEST_SHA256, data.data(), data.size(), out)) {
            state.SkipWithError("digest failed");
            break;
        }
        // Together these two make the digest count as used, so the compiler cannot remove the
        // work.
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    // Gives the report its bytes per second: 100 iterations count as 100 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void Sha256Baseline(benchmark::State& state)
{
    const std::vector<uint8_t> data = Data();
    uint8_t out[32];
    for (auto _ : state) {
        // The final 0 selects SHA-256; a 1 would give SHA-224.
        if (mbedtls_sha256_ret(data.data(), data.size(), out, 0) != 0) {
            state.SkipWithError("digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void Md5Kyt(benchmark::State& state)
{
    const std::vector<uint8_t> data = Data();
    // An MD5 digest is 16 bytes, half the SHA-256 size.
    uint8_t out[16];
    for (auto _ : state) {
        if (!kyt_Digest(KYT_DIGEST_MD5, data.data(), data.size(), out)) {
            state.SkipWithError("digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void Md5Baseline(benchmark::State& state)
{
    const std::vector<uint8_t> data = Data();
    uint8_t out[16];
    for (auto _ : state) {
        if (mbedtls_md5_ret(data.data(), data.size(), out) != 0) {
            state.SkipWithError("digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void AesGcmKyt(benchmark::State& state)
{
    const std::vector<uint8_t> data = Data();
    std::vector<uint8_t> out(kBytes);
    for (auto _ : state) {
        size_t moved = 0;
        // One call covers the whole operation, from key set-up to output. The output buffer is as
        // long as the input, since GCM does not lengthen the data.
        if (KytCCCrypt(KYT_CC_ENCRYPT, 0, KYT_CC_OPTION_GCM, kKey, sizeof kKey, kIv, data.data(), data.size(),
                       out.data(), out.size(), &moved) != KYT_CC_SUCCESS) {
            state.SkipWithError("encryption failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void AesGcmBaseline(benchmark::State& state)
{
    const std::vector<uint8_t> data = Data();
    std::vector<uint8_t> out(kBytes);
    for (auto _ : state) {
        // The context is made anew in each iteration because the one-shot call above has to set up
        // its key every time as well. Moving the set-up out of the loop would make the ratio
        // unfair to the wrapper.
        mbedtls_gcm_context gcm;
        mbedtls_gcm_init(&gcm);
        // The chain stops at the first call that fails, and the context is freed below either way.
        // The single update covers 1,048,576 / 16 = 65,536 whole blocks.
        const bool ok = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, kKey, 128) == 0 &&
                        mbedtls_gcm_starts(&gcm, MBEDTLS_GCM_ENCRYPT, kIv, sizeof kIv, nullptr, 0) == 0 &&
                        mbedtls_gcm_update(&gcm, data.size(), data.data(), out.data()) == 0;
        mbedtls_gcm_free(&gcm);
        if (!ok) {
            state.SkipWithError("encryption failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

} // namespace

BENCHMARK(Sha256Kyt)->Name("Sha256_1MiB/kyt");
BENCHMARK(Sha256Baseline)->Name("Sha256_1MiB/baseline");
BENCHMARK(Md5Kyt)->Name("Md5_1MiB/kyt");
BENCHMARK(Md5Baseline)->Name("Md5_1MiB/baseline");
BENCHMARK(AesGcmKyt)->Name("AesGcm_1MiB/kyt");
BENCHMARK(AesGcmBaseline)->Name("AesGcm_1MiB/baseline");
