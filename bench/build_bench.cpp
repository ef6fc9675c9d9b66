// Index build rate on Fashion-MNIST beside hnswlib's.
//
// The 60,000 training images (784 floats each) go into an in-memory index
// through the public objects (constellation 16, radius 200, one indexing
// thread per core): the time from the first add until waitForIndexReady
// returns. The same data goes into an hnswlib index (M 16, ef_construction
// 200) with as many threads taking the next row and calling addPoint. Both
// report vectors per second and the process's resident memory after the
// build (rss_MB) with its growth over the build (rss_growth_MB); each index
// is released before the other is built. It ends with
//   ratio build <our vectors/s / hnswlib vectors/s>
// from the best of the repetitions of each. This file alone is built for the
// local CPU (hnswlib picks its SIMD code at compile time); the library is
// built as shipped.
//
// Environment: BUILD_BENCH_THREADS (default: every core), BUILD_BENCH_REPS
// (default 1), BUILD_BENCH_ROWS (default: all 60,000).

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/hnswlib_side.h"

#include "bench/fashion_mnist.h"
#include "runtime/meminfo.h"
#include "runtime/cpu.h"
#include "zolvex.h"

namespace {

const int kConstellation = 16, kRadius = 200;

struct data_s {
    int rows = 0, dim = 0, threads = 0;
    std::vector<float> base;
};

// Resident memory of the process in bytes.
double resident_bytes() {
    memory_usage_s m;
    return memory_usage_get(&m) == 0 ? (double)m.resident_size : 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct best_s {
    double ours = 0, hnswlib = 0;  // vectors per second
} g_best;

void report(benchmark::State& st, const data_s& d, double secs, double rss_before, double* best) {
    double rate = (double)d.rows / secs;
    if (rate > *best) *best = rate;
    st.SetIterationTime(secs);
    st.counters["vectors/s"] = rate;
    st.counters["rss_MB"] = resident_bytes() / 1e6;
    st.counters["rss_growth_MB"] = (resident_bytes() - rss_before) / 1e6;
    st.counters["threads"] = d.threads;
}

void build_ours(benchmark::State& st, const data_s* d) {
    for (auto _ : st) {
        double rss_before = resident_bytes();
        Zolvex* z = ZolvexInstance(d->dim);
        if (z == nullptr) {
            st.SkipWithError("no index");
            return;
        }
        z->setConstellationSize(kConstellation);
        z->setRadius(kRadius);
        z->setThreads(d->threads);
        auto t0 = std::chrono::steady_clock::now();
        zolvex_ids_s ids = z->addVectors(d->base.data(), d->rows);
        z->waitForIndexReady();
        double secs = seconds_since(t0);
        if (ids.end != (uint32_t)d->rows - 1) st.SkipWithError("not every vector was added");
        report(st, *d, secs, rss_before, &g_best.ours);
        z->destroy();
    }
}

#ifdef HAVE_HNSWLIB
void build_hnswlib(benchmark::State& st, const data_s* d) {
    for (auto _ : st) {
        double rss_before = resident_bytes();
        hnswlib::L2Space space(d->dim);
        auto* hn = new hnswlib::HierarchicalNSW<float>(&space, (size_t)d->rows, kConstellation, kRadius, 100);
        auto t0 = std::chrono::steady_clock::now();
        hnswlib_add_rows(hn, d->base.data(), d->rows, d->dim, d->threads);
        double secs = seconds_since(t0);
        report(st, *d, secs, rss_before, &g_best.hnswlib);
        delete hn;
    }
}
#endif

int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef HAVE_HNSWLIB
    (void)argc;
    (void)argv;
    fprintf(stderr, "hnswlib headers not found (Debian package libhnswlib-dev)\n");
    return 1;
#else
    static data_s d;
    if (!fashion_mnist_load(FASHION_MNIST_TRAIN, &d.base, &d.rows, &d.dim, env_int("BUILD_BENCH_ROWS", 0))) {
        fprintf(stderr, "cannot read Fashion-MNIST from %s (Debian package dataset-fashion-mnist)\n",
                FASHION_MNIST_DIR);
        return 1;
    }
    d.threads = env_int("BUILD_BENCH_THREADS", (int)sysconf(_SC_NPROCESSORS_ONLN));
    printf("CPU: %s (%s)\n", detect_cpu_features().brand, get_cpu_architecture());
    printf("Fashion-MNIST: %d vectors of %d floats; building with %d threads\n", d.rows, d.dim, d.threads);
    const int reps = env_int("BUILD_BENCH_REPS", 1);
    for (int r = 0; r < reps; r++) {
        // Alternating, so that a busy moment of the machine does not land on one side only.
        benchmark::RegisterBenchmark("build/ours", build_ours, &d)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("build/hnswlib", build_hnswlib, &d)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("vectors/s ours %.0f hnswlib %.0f\n", g_best.ours, g_best.hnswlib);
    if (g_best.hnswlib > 0) printf("ratio build %.3f\n", g_best.ours / g_best.hnswlib);
    return 0;
#endif
}
