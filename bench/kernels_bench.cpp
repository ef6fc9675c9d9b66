// Distance kernels beside hnswlib's, on the same data.
//
// For dimensions 128, 784 and 960: ns per distance of the dispatched
// squared-Euclidean and inner-product entries, with the vectors in cache and
// with vectors drawn in random order from a 1 GiB array, against hnswlib's
// kernels for the same sums. This file alone is built for the local CPU
// (hnswlib picks its SIMD code at compile time); the library's kernels are
// built as shipped and chosen at load time. It ends with one line per
// kernel, dimension and case:
//   ratio <l2sq|ip> <dim> <cache|dram> <ours_ns/hnswlib_ns>
// Each figure is the best of several repetitions, as the machine is shared.
// Before them, for information: "unfused" lines put the AVX2 variants
// without fused multiply-add beside hnswlib in cache, and "ranking" lines
// the inner-product metric's 1 - product kernel beside hnswlib's.

#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <string>
#include <vector>

#include "bench/best_of.h"
#include "bench/hnswlib_side.h"

#include "distance/ip.h"
#include "distance/l2.h"
#include "runtime/cpu.h"

namespace {

const size_t kDramBytes = (size_t)1 << 30;
const size_t kCacheVectors = 32;    // 16 KiB at dim 128, 120 KiB at dim 960
const size_t kOrderLength = 1 << 22;
const int kDims[] = {128, 784, 960};

float* g_dram;                        // kDramBytes of vectors
std::vector<float> g_cache;           // kCacheVectors vectors of the largest dim
std::vector<float> g_query;
std::vector<uint32_t> g_order;        // random vector numbers, shared by both sides

uint64_t xorshift(uint64_t* s) {
    *s ^= *s << 13;
    *s ^= *s >> 7;
    *s ^= *s << 17;
    return *s;
}

void fill(float* v, size_t n, uint64_t seed) {
    uint64_t s = seed;
    for (size_t i = 0; i < n; i++) v[i] = (float)(xorshift(&s) >> 40) * 0x1p-24f * 2.0f - 1.0f;
}

bool prepare() {
    void* p = mmap(NULL, kDramBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    g_dram = (float*)p;
    fill(g_dram, kDramBytes / sizeof(float), 1);
    g_cache.resize(kCacheVectors * 960);
    fill(g_cache.data(), g_cache.size(), 2);
    g_query.resize(960);
    fill(g_query.data(), g_query.size(), 3);
    g_order.resize(kOrderLength);
    uint64_t s = 4;
    for (uint32_t& o : g_order) o = (uint32_t)(xorshift(&s) >> 32);
    return true;
}

// Both sides are called through a pointer, as an index calls its kernel.
typedef float (*hnsw_fn_t)(const void*, const void*, const void*);

struct Kernel {
    distance_fn_t ours;
    hnsw_fn_t theirs;
};

template <bool OURS, bool DRAM>
void run(benchmark::State& state, Kernel k, size_t dim) {
    const float* q = g_query.data();
    const float* base = DRAM ? g_dram : g_cache.data();
    size_t count = DRAM ? kDramBytes / (dim * sizeof(float)) : kCacheVectors;
    size_t i = 0;
    float sink = 0;
    for (auto _ : state) {
        size_t v = DRAM ? g_order[i & (kOrderLength - 1)] % count : i % count;
        const float* x = base + v * dim;
        if (OURS)
            sink += k.ours(q, x, dim);
        else
            sink += k.theirs(q, x, &dim);
        i++;
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
#ifndef HAVE_HNSWLIB
    (void)argc;
    (void)argv;
    fprintf(stderr, "hnswlib headers not found (Debian package libhnswlib-dev)\n");
    return 1;
#else
    if (!prepare()) {
        fprintf(stderr, "cannot map %zu bytes for the DRAM case\n", kDramBytes);
        return 1;
    }
    printf("CPU: %s (%s)\n", detect_cpu_features().brand, get_cpu_architecture());

    struct Metric {
        const char* name;
        Kernel k[3];
    } metrics[2];
    for (int d = 0; d < 3; d++) {
        hnswlib::L2Space l2(kDims[d]);
        hnswlib::InnerProductSpace ip(kDims[d]);  // sets hnswlib's SIMD choice for the raw sum
        (void)ip;
        metrics[0].k[d] = {l2_square_16, (hnsw_fn_t)l2.get_dist_func()};
        metrics[1].k[d] = {inner_product_16, (hnsw_fn_t)hnswlib::InnerProductSIMD16Ext};
    }
    metrics[0].name = "l2sq";
    metrics[1].name = "ip";

    // The ranking kernels (1 - product) beside hnswlib's inner-product distance.
    for (int d = 0; d < 3; d++) {
        hnswlib::InnerProductSpace ip(kDims[d]);
        Kernel k = {inner_product_distance_16, (hnsw_fn_t)ip.get_dist_func()};
        std::string base = "ip_ranking/" + std::to_string(kDims[d]);
        benchmark::RegisterBenchmark((base + "/cache/ours").c_str(), run<true, false>, k, (size_t)kDims[d]);
        benchmark::RegisterBenchmark((base + "/cache/hnswlib").c_str(), run<false, false>, k, (size_t)kDims[d]);
    }

    // The unfused AVX2 variants, in cache: what the fused step costs, as the
    // fused variants chain one multiply-add latency per vector.
    if (detect_cpu_features().avx2) {
        for (int d = 0; d < 3; d++) {
            size_t dim = (size_t)kDims[d];
            Kernel l2k = {l2_square_16_avx2, metrics[0].k[d].theirs}, ipk = {inner_product_16_avx2, metrics[1].k[d].theirs};
            benchmark::RegisterBenchmark(("l2sq/" + std::to_string(dim) + "/cache/ours_unfused").c_str(),
                                         run<true, false>, l2k, dim);
            benchmark::RegisterBenchmark(("ip/" + std::to_string(dim) + "/cache/ours_unfused").c_str(),
                                         run<true, false>, ipk, dim);
        }
    }

    for (const char* where : {"cache", "dram"}) {
        bool dram = !strcmp(where, "dram");
        for (const Metric& m : metrics) {
            for (int d = 0; d < 3; d++) {
                std::string base = std::string(m.name) + "/" + std::to_string(kDims[d]) + "/" + where;
                size_t dim = (size_t)kDims[d];
                if (dram) {
                    benchmark::RegisterBenchmark((base + "/ours").c_str(), run<true, true>, m.k[d], dim);
                    benchmark::RegisterBenchmark((base + "/hnswlib").c_str(), run<false, true>, m.k[d], dim);
                } else {
                    benchmark::RegisterBenchmark((base + "/ours").c_str(), run<true, false>, m.k[d], dim);
                    benchmark::RegisterBenchmark((base + "/hnswlib").c_str(), run<false, false>, m.k[d], dim);
                }
            }
        }
    }

    // Repetitions interleaved across benchmarks, so that a busy moment on
    // the machine does not land on one side only.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true",
                min_time = "--benchmark_min_time=0.2";
    bool has_reps = false, has_time = false;
    for (int i = 1; i < argc; i++) {
        has_reps |= !strncmp(argv[i], "--benchmark_repetitions", 23);
        has_time |= !strncmp(argv[i], "--benchmark_min_time", 20);
    }
    if (!has_reps) {
        args.push_back(&reps[0]);
        args.push_back(&interleave[0]);
    }
    if (!has_time) args.push_back(&min_time[0]);
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    BestOf reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto best = [&](const std::string& name) {
        auto it = reporter.best.find(name);
        return it == reporter.best.end() ? -1.0 : it->second;
    };
    for (const Metric& m : metrics) {
        for (int dim : kDims) {
            std::string base = std::string(m.name) + "/" + std::to_string(dim) + "/cache/";
            double unfused = best(base + "ours_unfused"), theirs = best(base + "hnswlib");
            if (unfused > 0 && theirs > 0) printf("unfused %s %d cache %.3f\n", m.name, dim, unfused / theirs);
        }
    }
    for (int dim : kDims) {
        std::string base = "ip_ranking/" + std::to_string(dim) + "/cache/";
        double ours = best(base + "ours"), theirs = best(base + "hnswlib");
        if (ours > 0 && theirs > 0) printf("ranking ip %d cache %.3f\n", dim, ours / theirs);
    }
    for (const Metric& m : metrics) {
        for (const char* where : {"cache", "dram"}) {
            for (int dim : kDims) {
                std::string base = std::string(m.name) + "/" + std::to_string(dim) + "/" + where;
                auto ours = reporter.best.find(base + "/ours"), theirs = reporter.best.find(base + "/hnswlib");
                if (ours == reporter.best.end() || theirs == reporter.best.end()) continue;
                printf("ratio %s %d %s %.3f\n", m.name, dim, where, ours->second / theirs->second);
            }
        }
    }
    munmap(g_dram, kDramBytes);
    return 0;
#endif
}
