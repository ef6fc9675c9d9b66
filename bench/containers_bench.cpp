// ns per operation of the containers on the graph walk's hot paths.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/random.h"
#include "storage/bitstore.h"
#include "storage/blockpool.h"
#include "storage/int32find.h"
#include "storage/sortedlist.h"

namespace {

std::vector<uint32_t> random_keys(size_t n, uint32_t max, uint64_t seed) {
    random_init(seed);
    std::vector<uint32_t> keys(n);
    for (auto& k : keys) k = random32_max(max);
    return keys;
}

// One graph walk visits a few thousand ids, then the set is reset.
void BM_bitstore_set(benchmark::State& state) {
    bitstore_s* s = bitstore_init(1000000);
    const size_t round = 4096;
    auto keys = random_keys(round * 16, 999999, 1);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bitstore_set(s, keys[i]));
        if (++i % round == 0) {
            bitstore_reset(s);
            if (i == keys.size()) i = 0;
        }
    }
    bitstore_free(s);
}
BENCHMARK(BM_bitstore_set);

// The index-wide visit map: 32,768 slots, a few thousand ids per generation.
void BM_int32find_get_set(benchmark::State& state) {
    int32find_s s;
    int32find_init(&s, 32768, "bench");
    const size_t round = 8192;
    auto keys = random_keys(round * 16, 2000000, 2);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(int32find_get_set(&s, keys[i], 0, 1));
        if (++i % round == 0) {
            int32find_reset(&s);
            if (i == keys.size()) i = 0;
        }
    }
    int32find_free(&s);
}
BENCHMARK(BM_int32find_get_set);

// One allocation and one free of a 44-byte candidate element.
void BM_blockpool_alloc_free(benchmark::State& state) {
    blockpool_s* p = blockpool_create(44, 400);
    void* held[64];
    for (int i = 0; i < 64; i++) held[i] = blockpool_alloc(p);
    size_t i = 0;
    for (auto _ : state) {
        blockpool_free(p, held[i & 63]);
        held[i & 63] = blockpool_alloc(p);
        benchmark::DoNotOptimize(held[i & 63]);
        i++;
    }
    blockpool_destroy(p);
}
BENCHMARK(BM_blockpool_alloc_free);

// Rounds as a search makes them: the list fills to its bound, then every
// further candidate is inserted and the farthest one dropped; a reset starts
// the next round after 2 x size inserts.
void BM_sortedlist_insert(benchmark::State& state) {
    const size_t size = (size_t)state.range(0);
    std::vector<linklist_link_s> links(size + 1);
    for (auto& l : links) l.data = &l;
    auto values = random_keys(1 << 16, 1000000, 3);
    sortedlist_c l(0, nullptr, nullptr);
    linklist_link_s* spare = &links[size];
    size_t i = 0, in_round = 0;
    for (auto _ : state) {
        if (in_round < size) {
            l.add(&links[in_round], (float)values[i++ & 0xFFFF]);
        } else {
            l.add(spare, (float)values[i++ & 0xFFFF]);
            spare = (linklist_link_s*)l.back();
        }
        if (++in_round == 2 * size) {
            l.reset();
            spare = &links[size];
            in_round = 0;
        }
    }
}
BENCHMARK(BM_sortedlist_insert)->Arg(32)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
