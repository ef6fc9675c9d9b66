// What a fork costs the parent with on-disk indexes open, beside no index:
// the time from fork() to the parent's waitpid() of a child that exits at
// once (fork plus child exit as the parent sees it), median of many forks.
// Blocks of forks with none, one and four indexes open take turns, so that
// load on the machine falls on all three alike. Each index holds 2,000
// vectors of dimension 16, has answered a query and is idle (its indexing
// threads have ended).
//
//   fork_bench [blocks] [forks per block]   (defaults 10 and 50)
//
// Closing line:
//   fork none <ms> one <ms> four <ms> ratio one <x> four <x>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zolvex.h"

namespace {

constexpr int kDim = 16, kVectors = 2000;

double fork_ms() {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    waitpid(pid, nullptr, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

Zolvex* open_index(const std::string& dir, int k, const std::vector<float>& data, bool fill) {
    const std::string name = "fork" + std::to_string(k);
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), name.c_str());
    if (!z) {
        fprintf(stderr, "cannot open %s in %s\n", name.c_str(), dir.c_str());
        exit(1);
    }
    if (fill) {
        z->setAllocationUnits(64);
        z->addVectors(data.data(), kVectors);
        z->waitForIndexReady();
    }
    // Laid out as in use: its stores mapped, its search workers started.
    ZolvexQuery* q = z->createQuerySession();
    if (q) {
        q->query(data.data(), kDim, 10);
        q->destroy();
    }
    return z;
}

}  // namespace

int main(int argc, char** argv) {
    const int blocks = argc > 1 ? atoi(argv[1]) : 10;
    const int per_block = argc > 2 ? atoi(argv[2]) : 50;
    char dir[] = "/tmp/zolvex_fork_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::mt19937_64 g(7);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> data((size_t)kVectors * kDim);
    for (float& x : data) x = u(g);

    // Made once; the blocks below reopen them.
    for (int k = 0; k < 4; k++) open_index(dir, k, data, true)->destroy();
    // Idle threads of the last adds end within a few seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::vector<double> none, one, four;
    for (int b = 0; b < blocks; b++) {
        for (int i = 0; i < per_block; i++) none.push_back(fork_ms());
        Zolvex* z[4];
        z[0] = open_index(dir, 0, data, false);
        for (int i = 0; i < per_block; i++) one.push_back(fork_ms());
        for (int k = 1; k < 4; k++) z[k] = open_index(dir, k, data, false);
        for (int i = 0; i < per_block; i++) four.push_back(fork_ms());
        for (Zolvex* x : z) x->destroy();
    }
    for (int k = 0; k < 4; k++) {
        Zolvex* z = open_index(dir, k, data, false);
        z->destroyIndexOnDelete(1);
        z->destroy();
    }
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir);

    const double n = median(none), o = median(one), f = median(four);
    printf("fork none %.3f one %.3f four %.3f ratio one %.2f four %.2f\n", n, o, f, o / n, f / n);
    fprintf(stderr, "fork none %.3f one %.3f four %.3f ratio one %.2f four %.2f (ms, median of %d forks each)\n", n, o,
            f, o / n, f / n, blocks * per_block);
    return 0;
}
