// What a fork costs the parent with on-disk indexes open, beside no index,
// median of many forks of a child that exits at once: the time until
// fork() returns in the parent ("call"), and until the parent's waitpid()
// has the child's exit ("reaped": fork plus child exit as the parent sees
// it). Blocks of forks with none, one and four indexes open take turns, so
// that load on the machine falls on all three alike. Each index holds 2,000
// vectors of dimension 16 (default allocation units: 270 MiB of files), has
// answered a query and is idle (its indexing threads have ended).
//
//   fork_bench [blocks] [forks per block]   (defaults 10 and 50)
//
// Closing lines (ms):
//   fork call none <ms> one <ms> four <ms> ratio one <x> four <x>
//   fork reaped none <ms> one <ms> four <ms> ratio one <x> four <x>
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

struct samples_s {
    std::vector<double> call, reaped;
};

void fork_once(samples_s* s) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    const auto t1 = clock::now();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    waitpid(pid, nullptr, 0);
    const auto t2 = clock::now();
    s->call.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    s->reaped.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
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

    samples_s none, one, four;
    for (int b = 0; b < blocks; b++) {
        for (int i = 0; i < per_block; i++) fork_once(&none);
        Zolvex* z[4];
        z[0] = open_index(dir, 0, data, false);
        for (int i = 0; i < per_block; i++) fork_once(&one);
        for (int k = 1; k < 4; k++) z[k] = open_index(dir, k, data, false);
        for (int i = 0; i < per_block; i++) fork_once(&four);
        for (Zolvex* x : z) x->destroy();
    }
    for (int k = 0; k < 4; k++) {
        Zolvex* z = open_index(dir, k, data, false);
        z->destroyIndexOnDelete(1);
        z->destroy();
    }
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir);

    const struct {
        const char* what;
        std::vector<double> samples_s::*of;
    } kinds[] = {{"call", &samples_s::call}, {"reaped", &samples_s::reaped}};
    for (const auto& k : kinds) {
        const double n = median(none.*k.of), o = median(one.*k.of), f = median(four.*k.of);
        printf("fork %s none %.3f one %.3f four %.3f ratio one %.2f four %.2f\n", k.what, n, o, f, o / n, f / n);
        fprintf(stderr, "fork %s none %.3f one %.3f four %.3f ratio one %.2f four %.2f (ms, median of %d forks each)\n",
                k.what, n, o, f, o / n, f / n, blocks * per_block);
    }
    return 0;
}
