// Zolvex beside hnswlib on Fashion-MNIST, one program, one run.
//
// Data: the 60,000 training images as the base, the 10,000 test images as
// queries (dimension 784, squared Euclidean). Exact top-10 neighbours are
// computed once with the library's own kernel and cached in
// build/fmnist-gt-10.bin.
//
// Build: Zolvex through its public interface (constellation 16, radius 200,
// indexing threads = cores) and hnswlib (M 16, ef_construction 200, one
// adding thread per core); build time and resident memory of each.
//
// Queries, recall@10: (1) one calling thread, one query at a time, sweeping
// Zolvex's radius and hnswlib's ef; (2) all cores: Zolvex bulk queries,
// hnswlib searchKnn from one thread per core. For every point, queries per
// wall-second and per CPU-second of the process (Zolvex searches its
// partitions on its own threads). Each point uses its own slice of the test
// images, so that Zolvex's result cache never sees a query twice and
// measures first-time queries only.
//
// Output: a table, build/ann-bench.csv, build/ann-bench.png (matplotlib) and
// closing lines, each Zolvex / hnswlib interpolated at that recall:
//   ann qps@0.95 <x>, ann qps@0.99 <x>, ann cpu@0.99 <x>, ann bulk@0.99 <x>,
//   ann build <x>, ann memory <x>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/fashion_mnist.h"
#include "distance/l2.h"
#include "runtime/meminfo.h"
#include "zolvex.h"

#include "bench/hnswlib_side.h"

namespace {

constexpr int kK = 10;

struct data_s {
    std::vector<float> base, queries;
    int rows = 0, nq = 0, dim = 0;
    std::vector<uint32_t> truth;  // nq x kK
};

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_s() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double resident_mb() {
    memory_usage_s m;
    return memory_usage_get(&m) == 0 ? (double)m.resident_size / 1e6 : 0;
}

double recall_of(const data_s& d, int q, const uint32_t* ids, int n) {
    return fashion_mnist_recall(ids, n, &d.truth[(size_t)q * kK], kK);
}

struct point_s {
    std::string lib, mode;
    int param;
    double recall, qps, qps_cpu;
};

// qps of a curve at recall r: linear between the two points around it (the
// curve is sorted by recall; outside it, the nearest end).
double at_recall(std::vector<point_s> pts, double r, bool cpu) {
    std::sort(pts.begin(), pts.end(), [](const point_s& a, const point_s& b) { return a.recall < b.recall; });
    if (pts.empty()) return NAN;
    auto val = [&](const point_s& p) { return cpu ? p.qps_cpu : p.qps; };
    if (r <= pts.front().recall) return val(pts.front());
    if (r >= pts.back().recall) return NAN;  // not reached
    for (size_t i = 1; i < pts.size(); i++)
        if (pts[i].recall >= r) {
            const point_s &a = pts[i - 1], &b = pts[i];
            if (b.recall == a.recall) return val(b);
            double t = (r - a.recall) / (b.recall - a.recall);
            return exp(log(val(a)) + t * (log(val(b)) - log(val(a))));
        }
    return NAN;
}

std::vector<point_s> select(const std::vector<point_s>& all, const char* lib, const char* mode) {
    std::vector<point_s> out;
    for (const auto& p : all)
        if (p.lib == lib && p.mode == mode) out.push_back(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out_dir = argc > 1 ? argv[1] : "build";
    int threads = (int)std::thread::hardware_concurrency();
    if (threads < 2) threads = 2;
    data_s d;
    int qdim = 0;
    if (!fashion_mnist_load(FASHION_MNIST_TRAIN, &d.base, &d.rows, &d.dim) ||
        !fashion_mnist_load(FASHION_MNIST_TEST, &d.queries, &d.nq, &qdim) || qdim != d.dim) {
        fprintf(stderr, "Fashion-MNIST not found under %s (Debian package dataset-fashion-mnist)\n", FASHION_MNIST_DIR);
        return 1;
    }
#ifndef HAVE_HNSWLIB
    fprintf(stderr, "hnswlib headers not found (Debian package libhnswlib-dev)\n");
    return 1;
#else
    printf("Fashion-MNIST: %d base vectors, %d queries, dimension %d; %d threads\n", d.rows, d.nq, d.dim, threads);
    std::string cache = std::string(out_dir) + "/fmnist-gt-10.bin";
    d.truth = fashion_mnist_truth(d.base, d.rows, d.queries, 0, d.nq, d.dim, kK, l2_square_16, threads, cache.c_str());

    std::vector<point_s> pts;

    // ---- builds: Zolvex as configured by default (2 partitions) and with one
    // partition, then hnswlib.
    auto build_zolvex = [&](int partitions, double* seconds, double* mb) {
        double rss = resident_mb(), t = now_s();
        Zolvex* z = ZolvexInstance(d.dim);
        z->setConstellationSize(16);
        z->setRadius(200);
        z->setThreads(threads);
        z->setQueryThreads(threads, 0);
        z->setPatternProbes(partitions);
        z->addVectors(d.base.data(), d.rows, d.dim);
        z->waitForIndexReady();
        *seconds = now_s() - t;
        *mb = resident_mb() - rss;
        return z;
    };
    double zbuild, zmem, z1build, z1mem;
    Zolvex* z = build_zolvex(2, &zbuild, &zmem);
    Zolvex* z1 = build_zolvex(1, &z1build, &z1mem);

    double rss1 = resident_mb();
    double t0 = now_s();
    hnswlib::L2Space space((size_t)d.dim);
    auto* hn = new hnswlib::HierarchicalNSW<float>(&space, (size_t)d.rows, 16, 200, 100);
    hnswlib_add_rows(hn, d.base.data(), d.rows, d.dim, threads);
    double hbuild = now_s() - t0;
    double hmem = resident_mb() - rss1;
    printf("build: zolvex %.2f s (%.0f vectors/s, %.1f MB), 1 partition %.2f s (%.1f MB); hnswlib %.2f s (%.0f vectors/s, %.1f MB)\n",
           zbuild, d.rows / zbuild, zmem, z1build, z1mem, hbuild, d.rows / hbuild, hmem);

    // ---- one calling thread. Every library and index sees the same slices;
    // within one index no slice is used twice, so its result cache only ever
    // sees first-time queries.
    const int radii[] = {10, 40, 64, 100, 150, 250, 400, 700};
    const int efs[] = {10, 16, 24, 32, 48, 64, 100, 200};
    const int single_n = 500, bulk_n = 1500, bulk_from = 8 * single_n;
    printf("\n%-10s %-7s %6s %8s %10s %12s\n", "library", "mode", "param", "recall", "qps", "qps/cpu-s");
    auto report = [&](const point_s& p) {
        printf("%-10s %-7s %6d %8.4f %10.0f %12.0f\n", p.lib.c_str(), p.mode.c_str(), p.param, p.recall, p.qps,
               p.qps_cpu);
        pts.push_back(p);
    };
    auto zolvex_single = [&](Zolvex* zi, const char* name) {
        for (int k = 0; k < 8; k++) {
            int a = k * single_n, b = a + single_n;
            ZolvexQuery* q = zi->createQuerySession(radii[k], kK);
            double r = 0, w0 = now_s(), c0 = cpu_s();
            for (int i = a; i < b; i++) {
                q->query(&d.queries[(size_t)i * d.dim], d.dim, kK);
                zolvex_result_ids_s* ids = q->getResultIds(0);
                r += recall_of(d, i, ids->ids, ids->count);
            }
            double w = now_s() - w0, c = cpu_s() - c0;
            q->destroy();
            report({name, "single", radii[k], r / (b - a), (b - a) / w, (b - a) / c});
        }
    };
    zolvex_single(z, "zolvex");
    zolvex_single(z1, "zolvex-p1");
    for (int k = 0; k < 8; k++) {
        int a = k * single_n, b = a + single_n;
        hn->setEf((size_t)efs[k]);
        double r = 0, w0 = now_s(), c0 = cpu_s();
        uint32_t ids[kK];
        for (int i = a; i < b; i++) {
            auto res = hn->searchKnn(&d.queries[(size_t)i * d.dim], kK);
            int n = (int)res.size();
            for (int j = n - 1; j >= 0; j--) {
                ids[j] = (uint32_t)res.top().second;
                res.pop();
            }
            r += recall_of(d, i, ids, n);
        }
        double w = now_s() - w0, c = cpu_s() - c0;
        report({"hnswlib", "single", efs[k], r / (b - a), (b - a) / w, (b - a) / c});
    }

    // ---- all cores
    const int bulk_radii[] = {10, 64, 150, 400};
    const int bulk_efs[] = {16, 32, 64, 150};
    auto zolvex_bulk = [&](Zolvex* zi, const char* name) {
        for (int k = 0; k < 4; k++) {
            int a = bulk_from + k * bulk_n, b = a + bulk_n;
            ZolvexBulkQuery* bq = zi->createBulkQuerySession(bulk_radii[k]);
            double w0 = now_s(), c0 = cpu_s();
            bq->query(&d.queries[(size_t)a * d.dim], b - a, d.dim, kK);
            zolvex_result_ids_s* ids = bq->getResultIds(1);
            double w = now_s() - w0, c = cpu_s() - c0;
            double r = 0;
            for (int i = a; i < b; i++) r += recall_of(d, i, ids->ids + (size_t)(i - a) * kK, kK);
            free(ids->ids);
            bq->destroy();
            report({name, "bulk", bulk_radii[k], r / (b - a), (b - a) / w, (b - a) / c});
        }
    };
    zolvex_bulk(z, "zolvex");
    zolvex_bulk(z1, "zolvex-p1");
    for (int k = 0; k < 4; k++) {
        int a = bulk_from + k * bulk_n, b = a + bulk_n;
        hn->setEf((size_t)bulk_efs[k]);
        std::vector<double> rs((size_t)(b - a));
        double w0 = now_s(), c0 = cpu_s();
        std::atomic<int> next{a};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&] {
                uint32_t ids[kK];
                for (int i; (i = next.fetch_add(1)) < b;) {
                    auto res = hn->searchKnn(&d.queries[(size_t)i * d.dim], kK);
                    int n = (int)res.size();
                    for (int j = n - 1; j >= 0; j--) {
                        ids[j] = (uint32_t)res.top().second;
                        res.pop();
                    }
                    rs[(size_t)(i - a)] = recall_of(d, i, ids, n);
                }
            });
        for (auto& t : pool) t.join();
        double w = now_s() - w0, c = cpu_s() - c0;
        double r = 0;
        for (double x : rs) r += x;
        report({"hnswlib", "bulk", bulk_efs[k], r / (b - a), (b - a) / w, (b - a) / c});
    }

    // ---- CSV, plot, closing lines
    std::string csv = std::string(out_dir) + "/ann-bench.csv";
    if (FILE* f = fopen(csv.c_str(), "w")) {
        fprintf(f, "library,mode,param,recall,qps,qps_cpu\n");
        for (const auto& p : pts)
            fprintf(f, "%s,%s,%d,%.5f,%.1f,%.1f\n", p.lib.c_str(), p.mode.c_str(), p.param, p.recall, p.qps,
                    p.qps_cpu);
        fprintf(f, "zolvex,build,0,0,%.1f,%.1f\n", d.rows / zbuild, zmem);
        fprintf(f, "zolvex-p1,build,0,0,%.1f,%.1f\n", d.rows / z1build, z1mem);
        fprintf(f, "hnswlib,build,0,0,%.1f,%.1f\n", d.rows / hbuild, hmem);
        fclose(f);
    }
    std::string png = std::string(out_dir) + "/ann-bench.png";
    std::string cmd = "/usr/bin/python3.11 bench/ann_plot.py " + csv + " " + png + " >/dev/null 2>&1";
    printf("\ncsv %s\n", csv.c_str());
    if (system(cmd.c_str()) == 0) printf("plot %s\n", png.c_str());

    auto hs = select(pts, "hnswlib", "single"), hb = select(pts, "hnswlib", "bulk");
    for (const char* lib : {"zolvex", "zolvex-p1"}) {
        auto zs = select(pts, lib, "single"), zb = select(pts, lib, "bulk");
        const char* tag = strcmp(lib, "zolvex") == 0 ? "" : " (1 partition)";
        printf("\nann qps@0.95 %.3f%s\n", at_recall(zs, 0.95, false) / at_recall(hs, 0.95, false), tag);
        printf("ann qps@0.99 %.3f%s\n", at_recall(zs, 0.99, false) / at_recall(hs, 0.99, false), tag);
        printf("ann cpu@0.99 %.3f%s\n", at_recall(zs, 0.99, true) / at_recall(hs, 0.99, true), tag);
        printf("ann bulk@0.99 %.3f%s\n", at_recall(zb, 0.99, false) / at_recall(hb, 0.99, false), tag);
    }
    printf("ann build %.3f\n", hbuild / zbuild);
    printf("ann memory %.3f\n", zmem / hmem);
    z1->destroy();
    delete hn;
    z->destroy();
    return 0;
#endif
}
