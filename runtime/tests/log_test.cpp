// test-label: threaded
#include "runtime/log.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/tests/child_fixture.h"

namespace {

// Collects what the worker hands to the callback; can hold the worker.
struct Capture {
    std::mutex mu;
    std::vector<std::string> lines;
    std::atomic<bool> hold{false};
    std::atomic<int> calls{0};
};
Capture* g_cap;

// Waits (bounded) until the worker has handed over n lines; returns a copy.
std::vector<std::string> wait_lines(size_t n) {
    for (int i = 0; i < 100000; i++) {
        {
            std::lock_guard<std::mutex> g(g_cap->mu);
            if (g_cap->lines.size() >= n) return g_cap->lines;
        }
        zolvex::usleep(100);
    }
    std::lock_guard<std::mutex> g(g_cap->mu);
    return g_cap->lines;
}

void capture_cb(int, const char*, const char* text, const char*) {
    g_cap->calls++;
    while (g_cap->hold.load()) zolvex::usleep(200);
    std::lock_guard<std::mutex> g(g_cap->mu);
    g_cap->lines.emplace_back(text);
}

// Redirects standard output to a temporary file, to see the logger's own
// diagnostics that bypass the ring.
struct StdoutCapture {
    int saved = -1;
    char path[64] = "/tmp/zolvex_stdout_XXXXXX";
    int fd = -1;
    StdoutCapture() {
        fflush(stdout);
        fd = mkstemp(path);
        saved = dup(1);
        dup2(fd, 1);
    }
    std::string finish() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::string out;
        char buf[4096];
        lseek(fd, 0, SEEK_SET);
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        close(fd);
        unlink(path);
        return out;
    }
};

class LogTest : public ::testing::Test {
  protected:
    Capture cap;
    void SetUp() override { g_cap = &cap; }
    void TearDown() override {
        cap.hold = false;
        log_shutdown();
    }
    void start(size_t ring) {
        ASSERT_EQ(0, log_init(ring, 0));
        log_setfd(0);  // no descriptor output; the callback sees everything
        ASSERT_EQ(0, log_set_callback(capture_cb));
    }
};

TEST_F(LogTest, LifecycleErrors) {
    EXPECT_EQ(-1, log_async(0, NULL, "x\n"));
    EXPECT_EQ(-1, log_sync(0, NULL, "x\n"));
    EXPECT_EQ(-1, log_wait_empty(0));
    EXPECT_EQ(-1, log_set_callback(capture_cb));
    EXPECT_EQ(-1, log_shutdown());
    EXPECT_EQ(0, log_setfd(1));
    EXPECT_EQ(-1, log_init(0, 0));

    ASSERT_EQ(0, log_init(64000, 0));
    EXPECT_EQ(1024u, log_sync_buffer_size());
    EXPECT_EQ(-1, log_init(64000, 0));
    EXPECT_EQ(0, log_shutdown());
    EXPECT_EQ(-1, log_async(0, NULL, "x\n"));

    ASSERT_EQ(0, log_init(200000, 0));
    EXPECT_EQ(2000u, log_sync_buffer_size());
}

TEST_F(LogTest, LevelMask) {
    start(64000);
    struct {
        int mask, level;
        bool passes;
    } cases[] = {{0, 0, true}, {0, 4, false}, {4, 4, true}, {4, 5, true}, {4, 12, true}, {4, 2, false}, {4, 0, true}};
    for (auto& c : cases) {
        log_setlevel(c.mask);
        int before = cap.calls.load();
        EXPECT_EQ(0, log_async(c.level, NULL, "level %d\n", c.level));
        ASSERT_EQ(0, log_wait_empty(5000));
        EXPECT_EQ(c.passes, cap.calls.load() > before) << "mask " << c.mask << " level " << c.level;
        EXPECT_EQ(0, log_sync(c.level, NULL, "sync\n"));
    }
}

TEST_F(LogTest, FirstLinesInOrderWithoutSequenceComplaint) {
    StdoutCapture out;
    start(64000);
    for (int i = 0; i < 100; i++) log_async(0, "tag", "line %d\n", i);
    ASSERT_EQ(0, log_wait_empty(5000));
    std::string diag = out.finish();
    EXPECT_EQ(std::string::npos, diag.find("out of sequence")) << diag;
    auto lines = wait_lines(100);
    ASSERT_EQ(100u, lines.size());
    for (int i = 0; i < 100; i++) EXPECT_EQ("line " + std::to_string(i) + "\n", lines[i]);
}

// Four producers flood a small ring while the worker is held: the oldest
// entries go, the rest come out in each producer's order, and the drops are
// accounted so the sequence check stays silent.
TEST_F(LogTest, FloodDropsOldestAndKeepsOrder) {
    StdoutCapture out;
    start(4096);
    cap.hold = true;
    log_async(0, NULL, "first\n");
    while (cap.calls.load() == 0) zolvex::usleep(100);  // worker now holds "first"
    const int kPerThread = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < kPerThread; i++) log_async(0, NULL, "t%d %06d\n", t, i);
        });
    for (auto& t : ts) t.join();
    EXPECT_GT(log_dropped_count(), 0u);
    cap.hold = false;
    ASSERT_EQ(0, log_wait_empty(10000));
    auto lines = wait_lines(1 + 4 * kPerThread - log_dropped_count());
    std::string diag = out.finish();
    EXPECT_EQ(std::string::npos, diag.find("out of sequence")) << diag;

    std::map<int, int> last;
    size_t got = 0;
    for (auto& l : lines) {
        int t, i;
        if (sscanf(l.c_str(), "t%d %d", &t, &i) != 2) continue;
        got++;
        auto it = last.find(t);
        if (it != last.end()) {
            EXPECT_LT(it->second, i) << "thread " << t;
        }
        last[t] = i;
    }
    EXPECT_EQ(got + log_dropped_count(), (size_t)4 * kPerThread);
    // The newest entries survive.
    for (int t = 0; t < 4; t++)
        if (last.count(t)) {
            EXPECT_EQ(kPerThread - 1, last[t]);
        }
}

TEST_F(LogTest, OversizedMessageIsCutToFillTheRing) {
    start(64000);
    cap.hold = true;
    log_async(0, NULL, "held\n");
    while (cap.calls.load() == 0) zolvex::usleep(100);
    log_async(0, NULL, "queued %d\n", 1);
    log_async(0, NULL, "queued %d\n", 2);
    std::string big(100000, 'x');
    EXPECT_EQ(0, log_async(0, NULL, "%s", big.c_str()));
    EXPECT_EQ(2u, log_dropped_count());
    cap.hold = false;
    auto lines = wait_lines(2);
    ASSERT_EQ(2u, lines.size());
    const std::string& cut = lines[1];
    ASSERT_EQ(63938u, cut.size());
    EXPECT_EQ("...", cut.substr(cut.size() - 3));
    EXPECT_EQ(std::string(63935, 'x'), cut.substr(0, 63935));
}

std::atomic<int> g_permits;
std::atomic<int> g_gate_calls;
std::vector<std::string> g_gate_lines;  // touched by the worker only until the test joins it
void gate_cb(int, const char*, const char* text, const char*) {
    g_gate_calls++;
    for (int i = 0; i < 100000 && g_permits.load() == 0; i++) zolvex::usleep(100);
    g_permits--;
    g_gate_lines.emplace_back(text);
}

// An entry with no room between the tail and the ring's end goes to offset 0
// when the space before the head holds it: nothing is dropped.
TEST_F(LogTest, EntryWrapsToTheStartWhenTheEndIsShort) {
    ASSERT_EQ(0, log_init(512, 0));
    log_setfd(0);
    g_permits = 0;
    g_gate_calls = 0;
    g_gate_lines.clear();
    ASSERT_EQ(0, log_set_callback(gate_cb));
    // 56 + 1 + 78 + 1 = 136 bytes per entry.
    auto line = [](char c) { return std::string(77, c) + "\n"; };
    log_async(0, NULL, "%s", line('a').c_str());
    while (g_gate_calls.load() < 1) zolvex::usleep(100);  // worker holds a; ring reset to empty
    for (char c : {'b', 'c', 'd'}) log_async(0, NULL, "%s", line(c).c_str());  // at 0, 136, 272; tail 408
    g_permits = 1;
    while (g_gate_calls.load() < 2) zolvex::usleep(100);  // worker holds b; head 136
    log_async(0, NULL, "%s", line('e').c_str());          // 104 bytes left at the end, 136 before the head
    EXPECT_EQ(0u, log_dropped_count());
    g_permits = 1000;
    ASSERT_EQ(0, log_wait_empty(10000));
    log_shutdown();  // joins the worker
    ASSERT_EQ(5u, g_gate_lines.size());
    for (int i = 0; i < 5; i++) EXPECT_EQ(line((char)('a' + i)), g_gate_lines[i]);
}

TEST_F(LogTest, MessageTooLargeForTinyRingIsDiscarded) {
    start(64);
    EXPECT_EQ(-1, log_async(0, "tag", "%s", std::string(200, 'y').c_str()));
    EXPECT_EQ(0, log_async(0, NULL, "ok"));  // 56 + 1 + 3 fits in 64
}

TEST_F(LogTest, SyncWriteIsCutWithoutDots) {
    start(64000);
    std::string big(3000, 'z');
    EXPECT_EQ(0, log_sync(0, NULL, "%s", big.c_str()));
    auto lines = wait_lines(1);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string(1023, 'z'), lines[0]);
}

// The worker must write exactly what was queued even while producers reuse
// the ring bytes the entry occupied.
// Synchronous writers racing a shutdown must not format into the freed buffer.
TEST_F(LogTest, SyncWritesRaceShutdownSafely) {
    start(64000);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; t++)
        ts.emplace_back([&] {
            while (!stop.load()) {
                int rc = log_sync(0, NULL, "sync %s\n", "racing a shutdown");
                EXPECT_TRUE(rc == 0 || rc == -1);
            }
        });
    for (int i = 0; i < 300; i++) {
        log_shutdown();
        ASSERT_EQ(0, log_init(64000, 0));
    }
    stop = true;
    for (auto& t : ts) t.join();
}

TEST_F(LogTest, TextInFlightSurvivesRingReuse) {
    char path[] = "/tmp/zolvex_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    start(8192);
    log_setfd(fd);
    std::string payload;
    for (int i = 0; i < 3000; i++) payload += (char)('a' + i % 26);
    cap.hold = true;
    log_async(0, NULL, "BEGIN%sEND\n", payload.c_str());
    while (cap.calls.load() == 0) zolvex::usleep(100);
    for (int i = 0; i < 5000; i++) log_async(0, NULL, "flood %d ################################\n", i);
    cap.hold = false;
    ASSERT_EQ(0, log_wait_empty(10000));
    wait_lines(5001 - log_dropped_count());
    std::string written;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) written.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    EXPECT_EQ(0u, written.find("BEGIN" + payload + "END\n"));
}

TEST_F(LogTest, WaitEmptyNeverHangs) {
    start(64000);
    for (int i = 0; i < 10000; i++) {
        log_async(0, NULL, "loop %d\n", i);
        ASSERT_EQ(0, log_wait_empty(-1)) << i;
    }
    EXPECT_EQ(0, log_wait_empty(0));  // empty ring: at once
}

TEST_F(LogTest, WaitEmptyTimesOutWhileWorkerIsHeld) {
    start(64000);
    cap.hold = true;
    log_async(0, NULL, "a\n");
    while (cap.calls.load() == 0) zolvex::usleep(100);
    log_async(0, NULL, "b\n");
    EXPECT_EQ(1, log_wait_empty(20));
    cap.hold = false;
    EXPECT_EQ(0, log_wait_empty(-1));
}

TEST_F(LogTest, ConcurrentWaitersAndProducers) {
    start(16384);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) log_async(0, NULL, "p%d %d\n", t, i);
        });
    for (int t = 0; t < 2; t++)
        ts.emplace_back([&] {
            while (!stop.load()) EXPECT_NE(-1, log_wait_empty(-1));
        });
    for (int t = 0; t < 3; t++) ts[t].join();
    stop = true;
    EXPECT_EQ(0, log_wait_empty(-1));
    for (size_t t = 3; t < ts.size(); t++) ts[t].join();
}

TEST(LogFormat, TimestampPutsDayBeforeMonth) {
    struct tm tm = {};
    tm.tm_mday = 3;
    tm.tm_mon = 1;  // February
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    char buf[64];
    log_format_timestamp(buf, sizeof buf, &tm, 7);
    EXPECT_STREQ("0302-140509-007", buf);
    EXPECT_EQ(15u, strlen(log_timestamp()));
    EXPECT_EQ(23u, strlen(log_timestamp_iso8601()));
}

// A child forked while the logger runs has no worker; its exit must not wait for one.
TEST(LogFork, ChildExitsWithoutHanging) {
    ASSERT_EQ(0, log_init(64000, 0));
    log_setfd(0);
    log_async(0, NULL, "before fork\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // What exit() would run for the logger; _exit then skips the
        // sanitizers' own exit work, which is not fork-safe.
        log_async(0, NULL, "in child\n");
        log_exit_handler();
        _exit(0);
    }
    int status = 0;
    pid_t r = 0;
    for (int i = 0; i < 1000 && r == 0; i++) {
        r = waitpid(pid, &status, WNOHANG);
        if (r == 0) zolvex::msleep(10);
    }
    if (r == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    EXPECT_EQ(pid, r) << "child hung at exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0, log_async(0, NULL, "parent still logs\n"));
    log_shutdown();
}

// ---- stopping from inside the callback, and exiting ---------------------------
// Each case runs in a forked child under a watchdog (a hang ends it with
// SIGALRM) that logs into a file; the parent reads what was written.

struct exit_run_s {
    int rc;
    std::string out;
};

exit_run_s run_logging_child(const std::function<void()>& body) {
    char path[] = "/tmp/zolvex_logexit_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp";
        return {-1, ""};
    }
    exit_run_s r;
    r.rc = run_forked(
        [&] {
            if (log_init(64000, 0) != 0) return 90;
            log_setfd(fd);
            body();
            return 91;  // body must end the process itself
        },
        20);
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    return r;
}

std::atomic<bool> g_all_queued{false};

void exit_on_fatal(int, const char*, const char* text, const char*) {
    if (!strstr(text, "FATAL")) return;
    // Lines queued behind the fatal one are there before the exit.
    for (int i = 0; i < 20000 && !g_all_queued.load(); i++) zolvex::usleep(100);
    exit(strstr(text, "sync") ? 4 : 3);
}

// exit() from the callback runs the exit drain on the worker's own thread:
// it must neither wait for the worker (itself) nor for the synchronous
// buffer a log_sync caller (itself) holds. The fatal line and the lines
// queued before the exit still reach the descriptor.
TEST(LogExit, ExitFromTheCallbackEnds) {
    struct case_s {
        const char* name;
        bool sync;
        int code;
        const char* out;
    } cases[] = {
        {"queued fatal line", false, 3, "before\nFATAL\nafter 1\nafter 2\n"},
        {"synchronous fatal line", true, 4, nullptr},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.name);
        exit_run_s r = run_logging_child([&c] {
            log_set_callback(exit_on_fatal);
            log_async(0, NULL, "before\n");
            if (c.sync) {
                log_wait_empty(5000);
                log_async(0, NULL, "after 1\n");
                log_async(0, NULL, "after 2\n");
                g_all_queued = true;
                // Its callback exits before the line reaches the descriptor:
                // the exit writes it, after what was queued.
                log_sync(0, NULL, "FATAL sync\n");
            } else {
                log_async(0, NULL, "FATAL\n");
                log_async(0, NULL, "after 1\n");
                log_async(0, NULL, "after 2\n");
                g_all_queued = true;
            }
            for (;;) pause();
        });
        EXPECT_EQ(c.code, r.rc) << (r.rc == -SIGALRM ? "hung at exit" : "") << "\n" << r.out;
        if (c.sync) {
            // The synchronous line's place among the queued ones is not fixed:
            // it is there once, and the queued lines keep their order.
            std::string queued = r.out;
            size_t at = queued.find("FATAL sync\n");
            ASSERT_NE(std::string::npos, at) << r.out;
            queued.erase(at, strlen("FATAL sync\n"));
            EXPECT_EQ("before\nafter 1\nafter 2\n", queued) << r.out;
        } else {
            EXPECT_EQ(c.out, r.out);
        }
    }
}

void shutdown_on_stop(int, const char*, const char* text, const char*) {
    if (strncmp(text, "STOP", 4) != 0) return;
    // Stopping from here must leave the text the worker writes next intact.
    log_shutdown();
    // Churn the heap, as other threads would, over what a stop might free.
    for (int i = 0; i < 64; i++) {
        void* p = malloc(64000);
        memset(p, 'g', 64000);
        free(p);
    }
}

TEST(LogExit, ShutdownFromTheCallbackKeepsTheLineInHand) {
    exit_run_s r = run_logging_child([] {
        log_set_callback(shutdown_on_stop);
        log_async(0, NULL, "STOP %s\n", std::string(3000, 's').c_str());
        // The old worker writes its line once the callback returns.
        struct stat st;
        for (int i = 0; i < 100000 && (fstat(log_fd(), &st) != 0 || st.st_size < 3006); i++) zolvex::usleep(100);
        // The logger starts anew and exits as usual.
        if (log_init(64000, 0) != 0) exit(92);
        log_async(0, NULL, "again\n");
        exit(0);
    });
    EXPECT_EQ(0, r.rc) << (r.rc == -SIGALRM ? "hung" : "");
    EXPECT_EQ("STOP " + std::string(3000, 's') + "\nagain\n", r.out);
}

void slow_writer(int, const char*, const char*, const char*) { zolvex::usleep(200); }

// With other threads logging all the time (faster than a slow output takes
// the lines) the queue is never seen empty: the exit drain waits only for
// what was queued when the exit began.
TEST(LogExit, ExitWhileOthersKeepLoggingEnds) {
    exit_run_s r = run_logging_child([] {
        log_set_callback(slow_writer);
        for (int t = 0; t < 4; t++)
            std::thread([t] {
                for (long i = 0;; i++) log_async(0, NULL, "producer %d line %ld\n", t, i);
            }).detach();
        zolvex::msleep(100);
        exit(0);
    });
    EXPECT_EQ(0, r.rc) << (r.rc == -SIGALRM ? "hung at exit" : "");
    EXPECT_NE(std::string::npos, r.out.find("producer ")) << r.out.substr(0, 200);
}

}  // namespace
