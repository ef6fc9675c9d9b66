// Queries from one calling thread on Fashion-MNIST beside hnswlib's searchKnn.
//
// Both indexes hold the 60,000 training images (Zolvex through its public
// objects with constellation 16 and radius 200 and its other settings as
// created; hnswlib with M 16 and ef_construction 200). Then, for radius 50,
// 100 and 200 against ef 50, 100 and 200: queries one at a time from one
// thread, k 10, recall@10 against exact neighbours (cached in
// build/fmnist-gt-10.bin). The two sides alternate over three rounds and each
// keeps its best rate; every round of Zolvex takes test images it has not
// seen before, so its result cache only ever sees first-time queries. Ends
// with one line per radius:
//   ratio query <radius> <our qps / hnswlib qps> <our recall> <hnswlib recall>
// This file alone is built for the local CPU (hnswlib picks its SIMD code at
// compile time); the library is built as shipped.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/hnswlib_side.h"

#include "bench/fashion_mnist.h"
#include "distance/l2.h"
#include "zolvex.h"

namespace {

constexpr int kK = 10;
constexpr int kRounds = 3;
constexpr int kPerRound = 1000;
const int kRadii[] = {50, 100, 200};

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct side_s {
    double qps = 0, recall = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* out_dir = argc > 1 ? argv[1] : "build";
    int threads = std::max(2, (int)std::thread::hardware_concurrency());
    std::vector<float> base, queries;
    int rows = 0, dim = 0, nq = 0, qdim = 0;
    if (!fashion_mnist_load(FASHION_MNIST_TRAIN, &base, &rows, &dim) ||
        !fashion_mnist_load(FASHION_MNIST_TEST, &queries, &nq, &qdim) || qdim != dim) {
        fprintf(stderr, "Fashion-MNIST not found under %s (Debian package dataset-fashion-mnist)\n", FASHION_MNIST_DIR);
        return 1;
    }
#ifndef HAVE_HNSWLIB
    fprintf(stderr, "hnswlib headers not found (Debian package libhnswlib-dev)\n");
    return 1;
#else
    const int used = 3 * kRounds * kPerRound;
    if (nq < used) return 1;
    std::string cache = std::string(out_dir) + "/fmnist-gt-10.bin";
    std::vector<uint32_t> truth =
        fashion_mnist_truth(base, rows, queries, 0, nq, dim, kK, l2_square_16, threads, cache.c_str());

    Zolvex* z = ZolvexInstance(dim);
    z->setConstellationSize(16);
    z->setRadius(200);
    z->setThreads(threads);
    z->addVectors(base.data(), rows, dim);
    z->waitForIndexReady();

    hnswlib::L2Space space((size_t)dim);
    hnswlib::HierarchicalNSW<float> hn(&space, (size_t)rows, 16, 200, 100);
    hnswlib_add_rows(&hn, base.data(), rows, dim, threads);

    std::vector<std::string> ratios;
    printf("\n%-8s %6s %8s %10s\n", "library", "param", "recall", "qps");
    for (int p = 0; p < 3; p++) {
        const int radius = kRadii[p];
        side_s ours, theirs;
        hn.setEf((size_t)radius);
        for (int r = 0; r < kRounds; r++) {
            const int a = (p * kRounds + r) * kPerRound, b = a + kPerRound;
            ZolvexQuery* q = z->createQuerySession(radius, kK);
            double rec = 0, t0 = now_s();
            for (int i = a; i < b; i++) {
                q->query(&queries[(size_t)i * dim], dim, kK);
                zolvex_result_ids_s* ids = q->getResultIds(0);
                rec += fashion_mnist_recall(ids->ids, ids->count, &truth[(size_t)i * kK], kK);
            }
            double qps = kPerRound / (now_s() - t0);
            q->destroy();
            if (qps > ours.qps) ours = {qps, rec / kPerRound};

            uint32_t ids[kK];
            rec = 0;
            t0 = now_s();
            for (int i = a; i < b; i++) {
                auto res = hn.searchKnn(&queries[(size_t)i * dim], kK);
                int n = (int)res.size();
                for (int j = n - 1; j >= 0; j--) {
                    ids[j] = (uint32_t)res.top().second;
                    res.pop();
                }
                rec += fashion_mnist_recall(ids, n, &truth[(size_t)i * kK], kK);
            }
            qps = kPerRound / (now_s() - t0);
            if (qps > theirs.qps) theirs = {qps, rec / kPerRound};
        }
        printf("%-8s %6d %8.4f %10.0f\n%-8s %6d %8.4f %10.0f\n", "zolvex", radius, ours.recall, ours.qps, "hnswlib",
               radius, theirs.recall, theirs.qps);
        char line[128];
        snprintf(line, sizeof line, "ratio query %d %.3f %.4f %.4f", radius, ours.qps / theirs.qps, ours.recall,
                 theirs.recall);
        ratios.push_back(line);
    }
    for (const std::string& l : ratios) printf("%s\n", l.c_str());
    z->destroy();
    return 0;
#endif
}
