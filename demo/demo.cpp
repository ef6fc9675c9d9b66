// Demo: shows what the runtime offers so far, then builds an index of
// Fashion-MNIST's training images through the public interface.
#include <stdio.h>

#include "runtime/clock.h"
#include "distance/distance.h"
#include "distance/l2.h"
#include "distance/ip.h"
#include "runtime/cpu.h"
#include "runtime/log.h"
#include "runtime/meminfo.h"
#include "runtime/textbox.h"
#include "runtime/thread.h"
#include "bench/fashion_mnist.h"
#include "zolvex.h"

static void* worker(void* arg) {
    int n = *(int*)arg;
    LOG_E("worker %d started on thread %u\n", n, get_thread_id());
    zolvex::msleep(5);
    LOG_E("worker %d done\n", n);
    return NULL;
}

int main() {
    if (log_init(64000, 0) != 0) {
        fprintf(stderr, "logger failed to start\n");
        return 1;
    }
    LOG_E("Zolvex demo: asynchronous logger running\n");
    uint64_t t0 = time_usec();
    LOG_E("anchored clock %llu ms, real-time clock %llu ms\n", (unsigned long long)time_msec(),
          (unsigned long long)time_msec_realtime());

    pthread_t threads[4];
    int ids[4];
    for (int i = 0; i < 4; i++) {
        ids[i] = i;
        create_thread(&threads[i], worker, &ids[i], 0);
    }
    for (int i = 0; i < 4; i++) pthread_join(threads[i], NULL);
    LOG_E("4 threads with %lu KiB stacks ran in %llu us\n", thread_stack_size(0) / 1024,
          (unsigned long long)(time_usec() - t0));
    cpu_core_init();
    const cpu_features* f = cpu_features_get();
    LOG_E("CPU: %s, %d cores, %u-byte cache lines, kernels chosen for %s\n", f->brand ? f->brand : "?", cpu_count(),
          f->cache_line_size, get_cpu_architecture());
    {
        const int dim = 960, n = 2000;
        float* v = new float[(size_t)dim * n];
        for (size_t i = 0; i < (size_t)dim * n; i++) v[i] = (float)((i * 2654435761u) % 1000) / 1000.0f;
        distance_fn_t l2sq = space_l2_square_get_distance_function(dim);
        distance_fn_t ip = space_inner_product_get_distance_function(dim);
        float acc = 0;
        uint64_t t1 = time_nsec();
        for (int r = 0; r < 50; r++)
            for (int i = 1; i < n; i++) acc += l2sq(v, v + (size_t)i * dim, dim);
        uint64_t t2 = time_nsec();
        for (int r = 0; r < 50; r++)
            for (int i = 1; i < n; i++) acc += ip(v, v + (size_t)i * dim, dim);
        uint64_t t3 = time_nsec();
        LOG_E("dimension %d: squared Euclidean %.1f ns, inner product %.1f ns per distance (checksum %.3g)\n", dim,
              (double)(t2 - t1) / (50.0 * (n - 1)), (double)(t3 - t2) / (50.0 * (n - 1)), acc);
        delete[] v;
    }
    LOG_E("memory: %s total, %s available\n", format_memory_size(get_total_memory()),
          format_memory_size(get_available_memory()));
    memory_usage_s usage;
    if (memory_usage_get(&usage) == 0) memory_usage_print(&usage, "", 0);
    {
        std::vector<float> images;
        int rows = 0, dim = 0;
        if (!fashion_mnist_load(FASHION_MNIST_TRAIN, &images, &rows, &dim)) {
            LOG_E("Fashion-MNIST not found in %s: no index built\n", FASHION_MNIST_DIR);
        } else if (Zolvex* index = ZolvexInstance(dim)) {
            uint64_t b0 = time_usec();
            index->addVectors(images.data(), rows);
            uint64_t b1 = time_usec();
            index->waitForIndexReady();
            double secs = (double)(time_usec() - b0) / 1e6;
            LOG_E("Fashion-MNIST: %d vectors of %d floats added in %.2f s, added and indexed in %.2f s: %.0f vectors/s\n",
                  rows, dim, (double)(b1 - b0) / 1e6, secs, (double)rows / secs);
            index->destroy();
        }
    }
    text_box(80, "Zolvex runtime",
             "The asynchronous logger, events, clocks, threads, random numbers, strings, files, memory mapping, "
             "the job queue, the crash handler and the machine probes are in place, and an index can be built "
             "through the public interface. Queries come next.");
    log_wait_empty(-1);
    return 0;
}
