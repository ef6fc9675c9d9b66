// Demo: an index of Fashion-MNIST's 60,000 training images, built and
// queried through the public interface: build rate, recall@10 against brute
// force, and queries per second from one calling thread and in bulk.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench/fashion_mnist.h"
#include "distance/l2.h"
#include "runtime/clock.h"
#include "runtime/cpu.h"
#include "runtime/log.h"
#include "runtime/textbox.h"
#include "zolvex.h"

namespace {

constexpr int kK = 10;

int cores() { return (int)std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

int main() {
    if (log_init(64000, 0) != 0) {
        fprintf(stderr, "logger failed to start\n");
        return 1;
    }
    cpu_core_init();
    const cpu_features* f = cpu_features_get();
    LOG_E("Zolvex demo: %s, %d cores, kernels chosen for %s\n", f->brand ? f->brand : "?", cpu_count(),
          get_cpu_architecture());

    std::vector<float> base, queries;
    int rows = 0, dim = 0, nq = 0, qdim = 0;
    if (!fashion_mnist_load(FASHION_MNIST_TRAIN, &base, &rows, &dim) ||
        !fashion_mnist_load(FASHION_MNIST_TEST, &queries, &nq, &qdim) || qdim != dim) {
        LOG_E("Fashion-MNIST not found in %s (Debian package dataset-fashion-mnist)\n", FASHION_MNIST_DIR);
        log_wait_empty(-1);
        return 1;
    }
    Zolvex* index = ZolvexInstance(dim);
    if (!index) return 1;

    // Build: add every training image, then wait until all are linked in.
    uint64_t t0 = time_usec();
    index->addVectors(base.data(), rows, dim);
    index->waitForIndexReady();
    double build_s = (double)(time_usec() - t0) / 1e6;

    // One calling thread, one query at a time, over 1,000 test images.
    const int single_n = std::min(1000, nq);
    std::vector<uint32_t> truth = fashion_mnist_truth(base, rows, queries, 0, single_n, dim, kK, l2_square_16, cores());
    ZolvexQuery* session = index->createQuerySession(0, kK);
    double r1 = 0;
    t0 = time_usec();
    for (int q = 0; q < single_n; q++) {
        session->query(&queries[(size_t)q * dim], dim, kK);
        zolvex_result_ids_s* ids = session->getResultIds(0);
        r1 += fashion_mnist_recall(ids->ids, ids->count, &truth[(size_t)q * kK], kK);
    }
    double single_s = (double)(time_usec() - t0) / 1e6;
    session->destroy();

    // Bulk: the next 2,000 test images in one call, on the search threads.
    const int bulk_from = single_n, bulk_n = std::min(2000, nq - single_n);
    std::vector<uint32_t> btruth =
        fashion_mnist_truth(base, rows, queries, bulk_from, bulk_from + bulk_n, dim, kK, l2_square_16, cores());
    ZolvexBulkQuery* bulk = index->createBulkQuerySession(0);
    t0 = time_usec();
    bulk->query(&queries[(size_t)bulk_from * dim], bulk_n, dim, kK);
    zolvex_result_ids_s* rows_ids = bulk->getResultIds(1);
    double bulk_s = (double)(time_usec() - t0) / 1e6;
    double r2 = 0;
    for (int q = 0; q < bulk_n; q++)
        r2 += fashion_mnist_recall(rows_ids->ids + (size_t)q * kK, kK, &btruth[(size_t)q * kK], kK);
    free(rows_ids->ids);
    bulk->destroy();
    index->destroy();

    char text[1024];
    snprintf(text, sizeof text,
             "Fashion-MNIST, %d images of %d pixels, default settings.\n"
             "Build: %.2f s, %.0f vectors/s added and indexed.\n"
             "One calling thread: %d queries, recall@10 %.3f, %.0f queries/s.\n"
             "Bulk query: %d queries, recall@10 %.3f, %.0f queries/s.",
             rows, dim, build_s, rows / build_s, single_n, r1 / single_n, single_n / single_s, bulk_n, r2 / bulk_n,
             bulk_n / bulk_s);
    text_box(80, "Zolvex demo", text);
    log_wait_empty(-1);
    return 0;
}
