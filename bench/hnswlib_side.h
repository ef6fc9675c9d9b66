// hnswlib, for the benchmarks that run it side by side with Zolvex (Debian
// package libhnswlib-dev, header-only). HAVE_HNSWLIB is defined when it is
// there. Its headers are not warning-clean under our flags.
#pragma once

#if __has_include(<hnswlib/hnswlib.h>)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <hnswlib/hnswlib.h>
#pragma GCC diagnostic pop
#define HAVE_HNSWLIB 1
#endif

#ifdef HAVE_HNSWLIB
#include <atomic>
#include <thread>
#include <vector>

// Adds the `rows` rows of `base` as its own build does it: `threads` threads
// each taking the next row. Row i gets the label i + label_base.
inline void hnswlib_add_rows(hnswlib::HierarchicalNSW<float>* hn, const float* base, int rows, int dim, int threads,
                             size_t label_base = 0) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < rows;) hn->addPoint(base + (size_t)i * dim, (size_t)i + label_base);
        });
    for (auto& t : pool) t.join();
}
#endif
