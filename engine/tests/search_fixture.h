// Helpers of the search, bulk and teardown tests: indexes built through the
// public interface, data sets, brute-force answers and recall, and a guard
// that turns a hang into a test failure.
#pragma once

#include <stdint.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index_fixture.h"
#include "zolvex.h"

struct hnsw_s;

// Sanitizer builds run smaller cases.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SFX_SANITIZED 1
#else
#define SFX_SANITIZED 0
#endif
#if defined(__SANITIZE_THREAD__)
#define SFX_TSAN 1
#else
#define SFX_TSAN 0
#endif

namespace sfx {

// A case's size: full, under ASan, under TSan (the slowest).
constexpr int size(int full, int asan, int tsan) { return SFX_TSAN ? tsan : SFX_SANITIZED ? asan : full; }

struct Config {
    int partitions = 1;
    int index_threads = 0;     // 0: inline indexing
    int search_threads = 0;    // 0: leave the default
    int queue_limit = 0;
    bool inner_product = false;
};

// An in-memory index of dimension dim with every row of data added and indexed.
Zolvex* build(const std::vector<float>& data, int dim, const Config& c);
// The engine record behind an index object.
hnsw_s* record(Zolvex* index);

// n uniform vectors in [0, 1).
std::vector<float> uniform(int n, int dim, uint64_t seed);
// n unit-length vectors.
std::vector<float> unit(int n, int dim, uint64_t seed);
// Fashion-MNIST: the first n training images and the first nq test images.
// False when the data set is not installed (or zlib was not linked).
bool fashion(int n, int nq, std::vector<float>* base, std::vector<float>* queries);

// The k nearest rows of data to q (0-based ids, nearest first). inner
// product: the largest dot products first.
std::vector<uint32_t> exact(const std::vector<float>& data, int dim, const float* q, int k, bool inner_product = false,
                            const std::vector<uint32_t>& leave_out = {});
// Share of exact found among the first exact.size() ids of found.
double overlap(const uint32_t* found, int n, const std::vector<uint32_t>& exact);

// The ids of the session's last answer (waits for it).
std::vector<uint32_t> ids(ZolvexQuery* q);
// query(), then the answer; empty with ok false when the query was refused.
std::vector<uint32_t> ask(ZolvexQuery* q, const float* v, int dim, int k, bool* ok = nullptr);

// Runs fn on its own thread; false when it has not returned within seconds
// (the thread is then left running: the test has failed anyway).
bool finishes(double seconds, std::function<void()> fn);

// Runs each case of a table in a child of its own under a watchdog (a hang
// or a crash fails that case alone): in the child, var names the case.
template <class Case, size_t N, class Run>
void each_case_in_a_child(const char* var, const Case (&cases)[N], Run run) {
    if (const char* which = getenv(var)) {
        const Case& c = cases[atoi(which)];
        ixf::Watchdog dog(size(10, 30, 60), c.name);
        run(c);
        return;
    }
    for (size_t i = 0; i < N; i++)
        EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(var, std::to_string(i)))) << cases[i].name;
}

}  // namespace sfx
