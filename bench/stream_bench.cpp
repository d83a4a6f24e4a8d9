// 1 MiB written and read as 32-bit little-endian fields through KytStream,
// against a plain memcpy of the same bytes.
#include "utils/stream.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBytes = 1 << 20;
constexpr size_t kValues = kBytes / sizeof(uint32_t);

std::vector<uint32_t> Values()
{
    std::vector<uint32_t> values(kValues);
    for (size_t i = 0; i < kValues; ++i)
        values[i] = static_cast<uint32_t>(i * 2654435761u);
    return values;
}

void Write32Kyt(benchmark::State& state)
{
    const std::vector<uint32_t> values = Values();
    std::vector<uint8_t> storage(kBytes);
    KytStream s;
    KytStream_Init(&s, storage.data(), storage.size(), false);
    for (auto _ : state) {
        KytStream_SetPosition(&s, 0);
        if (!KytStream_CheckSafeWrite(&s, kBytes)) {
            state.SkipWithError("no room");
            break;
        }
        for (uint32_t v : values)
            KytStream_Write_UINT32(&s, v);
        benchmark::DoNotOptimize(s.buffer);
        benchmark::ClobberMemory();
    }
    KytStream_Uninit(&s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void Write32Baseline(benchmark::State& state)
{
    const std::vector<uint32_t> values = Values();
    std::vector<uint8_t> storage(kBytes);
    for (auto _ : state) {
        std::memcpy(storage.data(), values.data(), kBytes);
        benchmark::DoNotOptimize(storage.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void Read32Kyt(benchmark::State& state)
{
    std::vector<uint32_t> values = Values();
    std::vector<uint8_t> storage(kBytes);
    std::memcpy(storage.data(), values.data(), kBytes);
    KytStream s;
    KytStream_Init(&s, storage.data(), storage.size(), false);
    for (auto _ : state) {
        KytStream_SetPosition(&s, 0);
        if (!KytStream_CheckSafeRead(&s, kBytes)) {
            state.SkipWithError("short input");
            break;
        }
        for (uint32_t& v : values)
            v = KytStream_Read_UINT32(&s);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    KytStream_Uninit(&s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void Read32Baseline(benchmark::State& state)
{
    std::vector<uint32_t> values = Values();
    std::vector<uint8_t> storage(kBytes);
    std::memcpy(storage.data(), values.data(), kBytes);
    for (auto _ : state) {
        std::memcpy(values.data(), storage.data(), kBytes);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

} // namespace

BENCHMARK(Write32Kyt)->Name("Stream_Write32/kyt");
BENCHMARK(Write32Baseline)->Name("Stream_Write32/baseline");
BENCHMARK(Read32Kyt)->Name("Stream_Read32/kyt");
BENCHMARK(Read32Baseline)->Name("Stream_Read32/baseline");
