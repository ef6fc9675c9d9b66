// Per-thread draws and bump-pool allocation: the costs the hot paths pay.
#include <benchmark/benchmark.h>

#include "runtime/allocpool.h"
#include "runtime/random.h"

static void BM_random64(benchmark::State& state) {
    random_init(1);
    for (auto _ : state) benchmark::DoNotOptimize(random64());
}
// Runs twice, with one thread and with four; in the second run every thread executes the whole
// function, random_init(1) included.
BENCHMARK(BM_random64)->Threads(1)->Threads(4);

static void BM_random32_max(benchmark::State& state) {
    random_init(1);
    for (auto _ : state) benchmark::DoNotOptimize(random32_max(1000u));
}
BENCHMARK(BM_random32_max);

static void BM_random_double(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(random_double());
}
BENCHMARK(BM_random_double);

static void BM_allocpool_alloc_reset(benchmark::State& state) {
    void* pool = allocpool_init(32, 1024);
    for (auto _ : state) {
        // One iteration is a batch of 1024 allocations and one reset, so the time printed per
        // iteration covers the batch. SetItemsProcessed multiplies by 1024 to give a rate per
        // allocation, which includes its share of the reset.
        for (int i = 0; i < 1024; i++) benchmark::DoNotOptimize(allocpool_alloc(pool));
        allocpool_reset(pool);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
    allocpool_destroy(pool);
}
BENCHMARK(BM_allocpool_alloc_reset);
BENCHMARK_MAIN();
