// The vector store's hot read, its append rate, and the time to reopen a
// store of 1,000,000 slots of 512 bytes from its chunk files.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "storage/vectpool.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

struct scratch_s {
    std::string path;
    scratch_s() {
        const char* tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/zolvex_bench_XXXXXX";
        if (mkdtemp(&t[0])) path = t;
    }
    ~scratch_s() {
        if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

vectpool_conf_s conf_for(const char* dir) {
    vectpool_conf_s c = {};
    c.dir = dir;
    c.prefix = "bench";
    c.ext = "zolvex";
    c.numa_node = -1;
    c.persistent = dir != nullptr;
    return c;
}

// Random reads over a million 512-byte slots, as a graph walk does.
void BM_vector_get(benchmark::State& state) {
    vectpool_conf_s conf = conf_for(nullptr);
    vector_manager_s* vm = vector_create(512, 512ULL * 8192, 64, 1, &conf);
    const unsigned n = 1000000;
    unsigned id = 0;
    for (unsigned i = 0; i < n; i++) vector_add(vm, &id, 1);
    std::vector<unsigned> ids(1 << 16);
    unsigned seed = 1;
    for (auto& x : ids) x = rand_r(&seed) % n;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vector_get(vm, ids[i++ & 0xFFFF]));
    }
    vector_destroy(vm);
}
BENCHMARK(BM_vector_get);

// Appends to a file-backed store, chunk files made as it grows.
void BM_vector_add_file(benchmark::State& state) {
    scratch_s dir;
    vectpool_conf_s conf = conf_for(dir.path.c_str());
    vector_manager_s* vm = vector_create(512, 512ULL * 8192, 64, 1, &conf);
    unsigned id = 0;
    for (auto _ : state) {
        void* p = vector_add(vm, &id, 1);
        if (!p) {
            state.SkipWithError("append failed");
            break;
        }
        memset(p, (int)id, 64);
    }
    state.SetItemsProcessed(state.iterations());
    vector_destroy(vm);
}
BENCHMARK(BM_vector_add_file)->Iterations(500000)->Unit(benchmark::kMillisecond);

// Restore of 1,000,000 slots of 512 bytes (123 chunk files of 4 MiB).
void BM_vector_reopen_1M(benchmark::State& state) {
    scratch_s dir;
    vectpool_conf_s conf = conf_for(dir.path.c_str());
    vector_manager_s* vm = vector_create(512, 512ULL * 8192, 64, 1, &conf);
    unsigned id = 0;
    for (unsigned i = 0; i < 1000000; i++) vector_add(vm, &id, 1);
    vector_destroy(vm);
    for (auto _ : state) {
        conf = conf_for(dir.path.c_str());
        vm = vector_create(512, 512ULL * 8192, 64, 1, &conf);
        if (!vm || vector_count(vm) != 1000000) state.SkipWithError("restore incomplete");
        state.PauseTiming();
        vector_destroy(vm);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_vector_reopen_1M)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
