// 64 KiB chunks written into and read out of a 1 MiB KytBipBuffer that keeps 8 chunks in flight, so the ring
// wraps. The baseline moves the same chunks through a plain 1 MiB ring with two memcpy calls per chunk and the
// same lag: the bytes copied are the same, so the ratio is the cost of the buffer's bookkeeping.
#include "utils/bipbuffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBuffer = 1024 * 1024;
constexpr size_t kLag = 8; // chunks kept in flight so that the ring wraps

void WriteReadKyt(benchmark::State& state)
{
    KytBipBuffer* buffer = KytBipBuffer_New(kBuffer, false);
    std::vector<uint8_t> in(kChunk, 0x5A);
    std::vector<uint8_t> out(kChunk);
    for (size_t i = 0; i < kLag; ++i)
        KytBipBuffer_Write(buffer, in.data(), kChunk);
    for (auto _ : state) {
        int64_t written = KytBipBuffer_Write(buffer, in.data(), kChunk);
        int64_t read = KytBipBuffer_Read(buffer, out.data(), kChunk);
        if (written != static_cast<int64_t>(kChunk) || read != static_cast<int64_t>(kChunk)) {
            state.SkipWithError("short write or read");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
    KytBipBuffer_Free(buffer);
}

void WriteReadBaseline(benchmark::State& state)
{
    std::vector<uint8_t> ring(kBuffer);
    std::vector<uint8_t> in(kChunk, 0x5A);
    std::vector<uint8_t> out(kChunk);
    size_t writeAt = kLag * kChunk;
    size_t readAt = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + writeAt, in.data(), kChunk);
        std::memcpy(out.data(), ring.data() + readAt, kChunk);
        writeAt = (writeAt + kChunk) % kBuffer;
        readAt = (readAt + kChunk) % kBuffer;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

} // namespace

BENCHMARK(WriteReadKyt)->Name("BipBuffer_WriteRead/kyt");
BENCHMARK(WriteReadBaseline)->Name("BipBuffer_WriteRead/baseline");
