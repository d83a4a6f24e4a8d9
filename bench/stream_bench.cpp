// 1 MiB written and read as 32-bit little-endian fields through KytStream.
//
// Each side's work sits in a function of its own that takes the stream (or the
// raw pointers), the way a message writer or reader is compiled.
//
// Stream_Write32 / Stream_Read32: one KytStream_CheckSafeWrite/Read for the whole
// field group, then 262144 field accesses, as a writer or reader of a message
// does after checking the size of a fixed-size group. The baseline is a plain
// memcpy of the same 1 MiB between the same buffers: the same bytes land in the
// same place, so the ratio is what the cursor and the field accessors cost.
//
// Stream_CheckedWrite32 / Stream_CheckedRead32: a check before every field (the
// pattern of a reader walking fields one by one). The baseline is the same loop
// written by hand over a raw pointer and an end pointer, with the same bounds
// check per field and the same 4-byte copy, so the ratio is the cost of the
// stream record (cursor held in memory, out-of-line growth path) over locals.
#include "utils/stream.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBytes = 1 << 20;
constexpr size_t kValues = kBytes / sizeof(uint32_t);

#define KYT_BENCH_NOINLINE __attribute__((noinline))

std::vector<uint32_t> Values()
{
    std::vector<uint32_t> values(kValues);
    for (size_t i = 0; i < kValues; ++i)
        values[i] = static_cast<uint32_t>(i * 2654435761u);
    return values;
}

KYT_BENCH_NOINLINE bool WriteGroup(KytStream* s, const std::vector<uint32_t>& values)
{
    if (!KytStream_CheckSafeWrite(s, values.size() * sizeof(uint32_t)))
        return false;
    for (uint32_t v : values)
        KytStream_Write_UINT32(s, v);
    return true;
}

KYT_BENCH_NOINLINE bool ReadGroup(KytStream* s, std::vector<uint32_t>& values)
{
    if (!KytStream_CheckSafeRead(s, values.size() * sizeof(uint32_t)))
        return false;
    for (uint32_t& v : values)
        v = KytStream_Read_UINT32(s);
    return true;
}

KYT_BENCH_NOINLINE bool WriteEach(KytStream* s, const std::vector<uint32_t>& values)
{
    for (uint32_t v : values) {
        if (!KytStream_CheckSafeWrite(s, sizeof v))
            return false;
        KytStream_Write_UINT32(s, v);
    }
    return true;
}

KYT_BENCH_NOINLINE bool ReadEach(KytStream* s, std::vector<uint32_t>& values)
{
    for (uint32_t& v : values) {
        if (!KytStream_CheckSafeRead(s, sizeof v))
            return false;
        v = KytStream_Read_UINT32(s);
    }
    return true;
}

KYT_BENCH_NOINLINE bool WriteEachRaw(uint8_t* p, uint8_t* end, const std::vector<uint32_t>& values)
{
    for (uint32_t v : values) {
        if (static_cast<size_t>(end - p) < sizeof v)
            return false;
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    return true;
}

KYT_BENCH_NOINLINE bool ReadEachRaw(const uint8_t* p, const uint8_t* end, std::vector<uint32_t>& values)
{
    for (uint32_t& v : values) {
        if (static_cast<size_t>(end - p) < sizeof v)
            return false;
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
    }
    return true;
}

void Write32Kyt(benchmark::State& state)
{
    const std::vector<uint32_t> values = Values();
    std::vector<uint8_t> storage(kBytes);
    KytStream s;
    KytStream_Init(&s, storage.data(), storage.size(), false);
    for (auto _ : state) {
        KytStream_SetPosition(&s, 0);
        if (!WriteGroup(&s, values)) {
            state.SkipWithError("no room");
            break;
        }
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
        if (!ReadGroup(&s, values)) {
            state.SkipWithError("short input");
            break;
        }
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

void CheckedWrite32Kyt(benchmark::State& state)
{
    const std::vector<uint32_t> values = Values();
    std::vector<uint8_t> storage(kBytes);
    KytStream s;
    KytStream_Init(&s, storage.data(), storage.size(), false);
    for (auto _ : state) {
        KytStream_SetPosition(&s, 0);
        if (!WriteEach(&s, values)) {
            state.SkipWithError("no room");
            break;
        }
        benchmark::DoNotOptimize(s.buffer);
        benchmark::ClobberMemory();
    }
    KytStream_Uninit(&s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void CheckedWrite32Baseline(benchmark::State& state)
{
    const std::vector<uint32_t> values = Values();
    std::vector<uint8_t> storage(kBytes);
    for (auto _ : state) {
        if (!WriteEachRaw(storage.data(), storage.data() + storage.size(), values)) {
            state.SkipWithError("no room");
            break;
        }
        benchmark::DoNotOptimize(storage.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void CheckedRead32Kyt(benchmark::State& state)
{
    std::vector<uint32_t> values = Values();
    std::vector<uint8_t> storage(kBytes);
    std::memcpy(storage.data(), values.data(), kBytes);
    KytStream s;
    KytStream_Init(&s, storage.data(), storage.size(), false);
    for (auto _ : state) {
        KytStream_SetPosition(&s, 0);
        if (!ReadEach(&s, values)) {
            state.SkipWithError("short input");
            break;
        }
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    KytStream_Uninit(&s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void CheckedRead32Baseline(benchmark::State& state)
{
    std::vector<uint32_t> values = Values();
    std::vector<uint8_t> storage(kBytes);
    std::memcpy(storage.data(), values.data(), kBytes);
    for (auto _ : state) {
        if (!ReadEachRaw(storage.data(), storage.data() + storage.size(), values)) {
            state.SkipWithError("short input");
            break;
        }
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
BENCHMARK(CheckedWrite32Kyt)->Name("Stream_CheckedWrite32/kyt");
BENCHMARK(CheckedWrite32Baseline)->Name("Stream_CheckedWrite32/baseline");
BENCHMARK(CheckedRead32Kyt)->Name("Stream_CheckedRead32/kyt");
BENCHMARK(CheckedRead32Baseline)->Name("Stream_CheckedRead32/baseline");
