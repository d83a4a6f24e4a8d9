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
