// One million pointer-sized integer keys inserted into, and then looked up in, KytHashTable (identity hash, no
// lock) against std::unordered_map<uintptr_t, void*> doing the same inserts and lookups of the same keys. Both
// are chained tables with one heap node per entry, so the work is the same; the layout is not. KytHashTable
// starts at 64 buckets and only grows once the average chain holds more than 15 entries, then resizes to about
// 3 entries per bucket (it never shrinks), and it hashes through a function pointer and a modulo of a bucket
// count that is not a power of two. std::unordered_map keeps about one entry per bucket. Those thresholds and
// the growth rule are part of the table's contract, so a lookup walks several nodes where the map walks about
// one, and this case stays slower than its baseline by design; it is kept to catch regressions.
#include "utils/hashtable.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <unordered_map>

namespace {

constexpr uintptr_t kKeys = 1000000;

void* P(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

KytHashTable* FilledTable()
{
    KytHashTable* table = KytHashTable_New(false, 0);
    KytHashTable_SetHashFunction(table, &KytHashTable_IdentityHash);
    for (uintptr_t k = 1; k <= kKeys; ++k)
        KytHashTable_Add(table, P(k), P(k));
    return table;
}

std::unordered_map<uintptr_t, void*> FilledMap()
{
    std::unordered_map<uintptr_t, void*> map;
    for (uintptr_t k = 1; k <= kKeys; ++k)
        map.emplace(k, P(k));
    return map;
}

void Insert1MKyt(benchmark::State& state)
{
    for (auto _ : state) {
        KytHashTable* table = FilledTable();
        benchmark::DoNotOptimize(KytHashTable_Count(table));
        KytHashTable_Free(table);
    }
}

void Insert1MBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        auto map = FilledMap();
        benchmark::DoNotOptimize(map.size());
    }
}

void Lookup1MKyt(benchmark::State& state)
{
    KytHashTable* table = FilledTable();
    for (auto _ : state) {
        uintptr_t sum = 0;
        for (uintptr_t k = 1; k <= kKeys; ++k)
            sum += reinterpret_cast<uintptr_t>(KytHashTable_GetItemValue(table, P(k)));
        benchmark::DoNotOptimize(sum);
    }
    KytHashTable_Free(table);
}

void Lookup1MBaseline(benchmark::State& state)
{
    auto map = FilledMap();
    for (auto _ : state) {
        uintptr_t sum = 0;
        for (uintptr_t k = 1; k <= kKeys; ++k)
            sum += reinterpret_cast<uintptr_t>(map.find(k)->second);
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

BENCHMARK(Insert1MKyt)->Name("HashTable_Insert1M/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(Insert1MBaseline)->Name("HashTable_Insert1M/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(Lookup1MKyt)->Name("HashTable_Lookup1M/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(Lookup1MBaseline)->Name("HashTable_Lookup1M/baseline")->Unit(benchmark::kMillisecond);
