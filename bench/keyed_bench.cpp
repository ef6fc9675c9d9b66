// Costs of the keyed structures: bloom-filter add and test of 512-byte items
// (the index's defaults: 16 slices, ratio 0.5), hash-table get of present keys
// and insert of new ones (the result cache's 920-byte payload).
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "storage/pers_hash.h"
#include "storage/sbf.h"

namespace {

vectpool_conf_s memory_conf() {
    vectpool_conf_s c;
    memset(&c, 0, sizeof c);
    c.numa_node = -1;
    return c;
}

// 512-byte items that differ in their first 8 bytes.
struct Items {
    std::vector<unsigned char> buf = std::vector<unsigned char>(512);
    Items() {
        for (size_t i = 0; i < buf.size(); i++) buf[i] = (unsigned char)(i * 31 + 7);
    }
    const void* at(uint64_t i) {
        memcpy(buf.data(), &i, sizeof i);
        return buf.data();
    }
};

void BM_sbf_add(benchmark::State& state) {
    vectpool_conf_s conf = memory_conf();
    scalable_bloom_filters_s* f = sbf_create(1000000, 0.001, 0.5, 16, &conf, 9);
    Items items;
    uint64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(sbf_add(f, items.at(i++), 512));
    state.SetItemsProcessed(state.iterations());
    sbf_destroy(f);
}
BENCHMARK(BM_sbf_add);

// Half the tested items were added, half were not.
void BM_sbf_exists(benchmark::State& state) {
    vectpool_conf_s conf = memory_conf();
    scalable_bloom_filters_s* f = sbf_create(1000000, 0.001, 0.5, 16, &conf, 9);
    Items items;
    const uint64_t added = 500000;
    for (uint64_t i = 0; i < added; i++) sbf_add(f, items.at(i * 2), 512);
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sbf_exists(f, items.at(i % (2 * added)), 512));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
    sbf_destroy(f);
}
BENCHMARK(BM_sbf_exists);

const uint64_t TABLE_ENTRIES = 10000;

void BM_pers_hash_get(benchmark::State& state) {
    vectpool_conf_s conf = memory_conf();
    pers_hash_table_s* t = pers_hash_table_init(920, 8, &conf);
    for (uint64_t k = 1; k <= TABLE_ENTRIES; k++) pers_hash_table_get(t, k * 0x9E3779B97F4A7C15ull);
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pers_hash_table_get(t, (1 + i % TABLE_ENTRIES) * 0x9E3779B97F4A7C15ull));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
    pers_hash_table_free(t);
}
BENCHMARK(BM_pers_hash_get);

// New keys into a table that grows from empty to TABLE_ENTRIES, again and again.
void BM_pers_hash_insert(benchmark::State& state) {
    vectpool_conf_s conf = memory_conf();
    pers_hash_table_s* t = pers_hash_table_init(920, 8, &conf);
    uint64_t k = 0;
    for (auto _ : state) {
        if (k == TABLE_ENTRIES) {
            state.PauseTiming();
            pers_hash_table_free(t);
            t = pers_hash_table_init(920, 8, &conf);
            k = 0;
            state.ResumeTiming();
        }
        k++;
        benchmark::DoNotOptimize(pers_hash_table_get(t, k * 0x9E3779B97F4A7C15ull));
    }
    state.SetItemsProcessed(state.iterations());
    pers_hash_table_free(t);
}
BENCHMARK(BM_pers_hash_insert);

}  // namespace

BENCHMARK_MAIN();
