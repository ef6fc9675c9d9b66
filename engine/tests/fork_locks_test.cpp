// Children forked without exec (worker pools, pre-forking servers) while
// on-disk indexes are open and openings are under way hold none of the
// parent's locks: the parent closes and reopens its indexes, and another
// process opens names in the same directory, while they live. Children that
// exit normally leave the parent's indexes as they were.
// test-label: threaded
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/index_fixture.h"
#include "zolvex.h"

namespace {

const int kDim = 8;
const char* kOtherVar = "ZOLVEX_TEST_FORK_OTHER";

Zolvex* open_named(const std::string& dir, const std::string& name) {
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), name.c_str());
    if (z) z->setAllocationUnits(64);
    return z;
}

// Whether every vector of v (ids 0..n-1) is answered first by a query for itself.
bool finds_all(Zolvex* z, const std::vector<float>& v, int n) {
    z->waitForIndexReady();
    ZolvexQuery* q = z->createQuerySession(0, 10);
    if (!q) return false;
    bool all = true;
    for (int i = 0; i < n; i++) {
        if (q->query(v.data() + (size_t)i * kDim, kDim, 1) != 0) all = false;
        zolvex_result_ids_s* r = q->getResultIds(0);
        all = all && r->count >= 1 && r->ids[0] == (uint32_t)i;
    }
    q->destroy();
    return all;
}

// Forks every `every` until stopped; each child sleeps without touching
// any index, then ends: every other one at once through exit (its exit
// handlers run), the others after `life` with _exit. The parent ends what
// is left by pid.
struct Forker {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<pid_t> pids;
    std::thread thread;
    int forks = 0;

    Forker(std::chrono::microseconds every, std::chrono::microseconds life) {
        thread = std::thread([this, every, life] {
            while (!stop.load()) {
                const bool exits = forks % 2 == 0;
                pid_t pid = fork();
                if (pid == 0) {
                    if (exits) {
                        usleep(20000);
                        exit(0);
                    }
                    usleep((useconds_t)life.count());
                    _exit(0);
                }
                if (pid > 0) {
                    std::lock_guard<std::mutex> g(mu);
                    pids.push_back(pid);
                    forks++;
                }
                std::this_thread::sleep_for(every);
            }
        });
    }

    ~Forker() { finish(); }

    // Stops forking and ends every child still alive.
    void finish() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
        pids.clear();
    }
};

}  // namespace

TEST(ForkLocks, ChildrenForkedWithoutExecHoldNoLocks) {
    if (const char* dir = getenv(kOtherVar)) {
        // Another process, opening a new name and closing it while the children live.
        ixf::Watchdog w(30, "an opening in another process");
        Zolvex* z = open_named(dir, "other");
        ASSERT_NE(nullptr, z);
        z->destroyIndexOnDelete(1);
        z->destroy();
        return;
    }
    ixf::TempDir dir;
    const int n = 200, rounds = ixf::sized(12, 6);
    std::vector<float> v = ixf::make_vectors(11, n, kDim);
    Zolvex* z = open_named(dir.path, "kept");
    ASSERT_NE(nullptr, z);
    z->setThreads(2);
    ASSERT_EQ(n - 1, (int)z->addVectors(v.data(), n).end);
    z->waitForIndexReady();

    // Children live far longer than the test's rounds.
    Forker forker(std::chrono::microseconds(ixf::sized(5000, 20000)), std::chrono::microseconds(20000000));
    {
        ixf::Watchdog w(90, "closing, reopening and opening new names while children live");
        for (int r = 0; r < rounds; r++) {
            // Closed and reopened by its owner.
            z->destroy();
            z = open_named(dir.path, "kept");
            ASSERT_NE(nullptr, z) << "reopening " << r;
            z->setThreads(2);
            // A new name: the directory's lock and a new file's lock, taken
            // and given back while children are forked.
            Zolvex* fresh = open_named(dir.path, "fresh" + std::to_string(r));
            ASSERT_NE(nullptr, fresh) << "new name " << r;
            fresh->destroyIndexOnDelete(1);
            fresh->destroy();
        }
        EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kOtherVar, dir.path)));
    }
    forker.finish();
    EXPECT_GT(forker.forks, 0);
    EXPECT_TRUE(finds_all(z, v, n)) << "after the children ended";
    z->destroy();
    z = open_named(dir.path, "kept");
    ASSERT_NE(nullptr, z);
    EXPECT_TRUE(finds_all(z, v, n)) << "reopened after the children ended";
    z->destroy();
}
