// Children of every kind (forked without exec as by worker pools and
// pre-forking servers, forked then exec'd, vfork'd, posix_spawn'd) while
// on-disk indexes are open and openings are under way hold none of the
// parent's locks: the parent closes and reopens its indexes, and another
// process opens names in the same directory, while they live. Children that
// exit normally leave the parent's indexes as they were. A fork never waits
// for its child: held stopped by a debugger, the child keeps nothing from
// the parent's fork.
// test-label: threaded
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/record.h"
#include "engine/tests/index_fixture.h"
#include "zolvex.h"

namespace {

const int kDim = 8;
const char* kOtherVar = "ZOLVEX_TEST_FORK_OTHER";
const char* kTracedVar = "ZOLVEX_TEST_FORK_TRACED";
const int kNoTracing = 77;  // exit code of a child that cannot be traced here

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

// A child forked while an index is open starts with none of its locks: its
// opening of the index is refused while the parent holds it (by the
// parent's lock, not by anything the child inherited), and succeeds once
// the parent has destroyed it; the parent opens it again once the child is
// done.
TEST(ForkLocks, ForkedChildOpensItsParentsIndexOnceTheParentClosedIt) {
    ixf::TempDir dir;
    const int n = 100;
    std::vector<float> v = ixf::make_vectors(23, n, kDim);
    Zolvex* z = open_named(dir.path, "shared");
    ASSERT_NE(nullptr, z);
    z->setThreads(2);
    ASSERT_EQ(n - 1, (int)z->addVectors(v.data(), n).end);
    z->waitForIndexReady();
    int said[2], go[2];
    ASSERT_EQ(0, pipe(said));
    ASSERT_EQ(0, pipe(go));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        close(said[0]);
        close(go[1]);
        Zolvex* early = open_named(dir.path, "shared");
        char c = early ? 'x' : 'r';
        if (write(said[1], &c, 1) != 1 || early) _exit(2);
        if (read(go[0], &c, 1) != 1) _exit(3);  // the parent has destroyed its index
        Zolvex* mine = open_named(dir.path, "shared");
        if (!mine) _exit(4);
        const bool whole = ixf::record_of(mine)->added == (uint32_t)n;
        mine->destroy();
        _exit(whole ? 0 : 5);
    }
    close(said[1]);
    close(go[0]);
    char c = 0;
    EXPECT_EQ(1, read(said[0], &c, 1));
    EXPECT_EQ('r', c) << "the child opened the index its parent holds";
    z->destroy();
    EXPECT_EQ(1, write(go[1], "g", 1));
    close(said[0]);
    close(go[1]);
    EXPECT_EQ(0, ixf::wait_child(pid)) << "the child's opening once the parent let go";
    z = open_named(dir.path, "shared");
    ASSERT_NE(nullptr, z);
    EXPECT_TRUE(finds_all(z, v, n));
    z->destroy();
}

namespace {

// The traced process (this test started again): stops until its tracer has
// set itself to hold every child it forks stopped before the child runs an
// instruction, as gdb does with detach-on-fork off; then forks with an index
// open. Only once that fork has returned, closes the index and opens the
// name again while the child is still held. Exit code 0 when all of that
// happened; ends with _exit, so no exit-time check attaches to it.
int fork_while_traced(const std::string& dir) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return kNoTracing;
    raise(SIGSTOP);
    Zolvex* z = open_named(dir, "traced");
    if (!z) return 2;
    std::vector<float> v = ixf::make_vectors(31, 50, kDim);
    if ((int)z->addVectors(v.data(), 50).end != 49) return 3;
    z->waitForIndexReady();
    pid_t pid = fork();
    if (pid == 0) _exit(0);  // never runs while held
    if (pid < 0) return 4;
    fprintf(stderr, "fork returned with the child held\n");
    z->destroy();
    z = open_named(dir, "traced");
    if (!z) {
        fprintf(stderr, "the name did not open again while the child was held\n");
        return 5;
    }
    z->destroy();
    return 0;
}

// Starts /bin/true the way `how` says ("vfork", "posix_spawn", "fork");
// the child's pid, or -1.
pid_t start_true(const std::string& how) {
    static char prog[] = "/bin/true";
    char* argv[] = {prog, nullptr};
    pid_t pid = -1;
    if (how == "posix_spawn") {
        if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) return -1;
    } else {
        pid = how == "vfork" ? vfork() : fork();
        if (pid == 0) {
            execve(prog, argv, environ);
            _exit(127);
        }
    }
    return pid;
}

}  // namespace

// A debugger that holds the forked child stopped before it runs (gdb with
// detach-on-fork off) does not hold up the parent's fork: the parent, with
// an on-disk index open, gets its fork back, and the held child keeps no
// lock of its. The tracer is this process; the traced one a child started
// anew, judged by its exit within the deadline.
TEST(ForkLocks, ForkReturnsWhileADebuggerHoldsTheChild) {
    if (const char* dir = getenv(kTracedVar)) {
        const int rc = fork_while_traced(dir);
        fflush(stderr);
        _exit(rc);
    }
    ixf::TempDir dir;
    pid_t traced = ixf::spawn_self(kTracedVar, dir.path);
    ASSERT_GT(traced, 0);
    int status = 0;
    ASSERT_EQ(traced, waitpid(traced, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoTracing) GTEST_SKIP() << "no tracing here";
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    ASSERT_EQ(0, ptrace(PTRACE_SETOPTIONS, traced, nullptr, (void*)(long)(PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL)));
    ASSERT_EQ(0, ptrace(PTRACE_CONT, traced, nullptr, nullptr));

    std::vector<pid_t> held;  // its children, each stopped from its start
    int verdict = -1000;      // exit code, minus the signal, or unset: still running
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ixf::sized(30, 60));
    while (verdict == -1000 && std::chrono::steady_clock::now() < deadline) {
        pid_t p = waitpid(-1, &status, __WALL | WNOHANG);
        if (p == 0) {
            usleep(1000);
            continue;
        }
        ASSERT_GT(p, 0) << strerror(errno);
        if (p != traced) {
            // A held child's first stop: it stays stopped.
            if (std::find(held.begin(), held.end(), p) == held.end()) held.push_back(p);
            continue;
        }
        if (WIFEXITED(status)) {
            verdict = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            verdict = -WTERMSIG(status);
        } else if (WIFSTOPPED(status)) {
            int sig = WSTOPSIG(status);
            if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_FORK) {
                unsigned long child = 0;
                ptrace(PTRACE_GETEVENTMSG, traced, nullptr, &child);
                if (std::find(held.begin(), held.end(), (pid_t)child) == held.end()) held.push_back((pid_t)child);
                sig = 0;
            }
            ptrace(PTRACE_CONT, traced, nullptr, (void*)(long)sig);
        }
    }
    const bool hung = verdict == -1000;
    if (hung) {
        kill(traced, SIGKILL);
        waitpid(traced, &status, __WALL);
    }
    for (pid_t p : held) {
        kill(p, SIGKILL);
        waitpid(p, &status, __WALL);
    }
    EXPECT_FALSE(hung) << "the fork did not return while its child was held";
    EXPECT_EQ(1u, held.size()) << "children forked";
    if (!hung) {
        EXPECT_EQ(0, verdict);
    }
}

// One thread starts short-lived children that exec (vfork then exec,
// posix_spawn, fork then exec) in a loop, while another destroys its
// on-disk index and opens the name again at once, many times: a child
// between its start and its exec holds no lock, so no reopening is refused.
TEST(ForkLocks, ChildrenThatExecHoldNoLocks) {
    const int n = 100, rounds = ixf::sized(300, 60);
    std::vector<float> v = ixf::make_vectors(17, n, kDim);
    for (const std::string how : {"vfork", "posix_spawn", "fork"}) {
        SCOPED_TRACE(how);
        ixf::TempDir dir;
        Zolvex* z = open_named(dir.path, "spawning");
        ASSERT_NE(nullptr, z);
        z->setThreads(2);
        ASSERT_EQ(n - 1, (int)z->addVectors(v.data(), n).end);
        z->waitForIndexReady();

        std::atomic<bool> stop{false};
        std::atomic<int> started{0}, failed{0};
        std::thread spawner([&] {
            while (!stop.load()) {
                pid_t pid = start_true(how);
                if (pid < 0) {
                    failed++;
                    continue;
                }
                waitpid(pid, nullptr, 0);
                started++;
            }
        });
        while (started.load() == 0 && failed.load() < 100) std::this_thread::yield();
        int refused = 0;
        {
            ixf::Watchdog w(100, "reopening while children are started");
            for (int r = 0; r < rounds; r++) {
                z->destroy();
                z = open_named(dir.path, "spawning");
                if (!z) {
                    refused++;
                    while (!(z = open_named(dir.path, "spawning"))) usleep(1000);
                }
            }
        }
        stop.store(true);
        spawner.join();
        EXPECT_EQ(0, refused) << "reopenings of " << rounds << " refused, with " << started.load()
                              << " children started";
        EXPECT_EQ(0, failed.load());
        EXPECT_TRUE(finds_all(z, v, n));
        z->destroy();
    }
}
