// test-label: threaded
#include "runtime/crash.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/logcapture_fixture.h"
#include "runtime/thread.h"

namespace {


// The handler ends its process: crashes happen in child processes.
struct Child {
    std::string out;
    int status = 0;
};

Child run_child(const std::function<void()>& body) {
    Child c;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return c;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        body();
        fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) {
            ADD_FAILURE() << "child hangs";
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        c.out.append(buf, (size_t)n);
    }
    close(fds[0]);
    waitpid(pid, &c.status, 0);
    return c;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A page that may not be touched, mapped before the child is forked (which
// keeps it at the same address): the write faults like a wild pointer (a
// null pointer would be caught by the undefined-behaviour checks first).
void* no_access_page() { return mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

__attribute__((noinline)) void crash_by_wild_write(void* page) { *static_cast<volatile int*>(page) = 1; }

TEST(CrashTest, SegfaultIsReportedThenKillsTheProcess) {
    void* page = no_access_page();
    ASSERT_NE(MAP_FAILED, page);
    Child c = run_child([page] {
        setup_crash_signal_handler();
        get_module_base_address("libc.so");
        crash_by_wild_write(page);
    });
    munmap(page, 4096);
    ASSERT_TRUE(WIFSIGNALED(c.status)) << c.out;
    EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
    char address[32];
    snprintf(address, sizeof address, "%p", page);
    EXPECT_NE(c.out.find(std::string("): \nCaught signal 11 (Segmentation fault), address: ") + address + "\n"),
              std::string::npos)
        << c.out;
    EXPECT_EQ(count(c.out, "obtained "), 1u) << c.out;
    EXPECT_NE(c.out.find("**CRITICAL**"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("stack frames: (based addr: 0x"), std::string::npos) << c.out;
    EXPECT_GE(count(c.out, "): C: "), 3u) << c.out;  // frames and the raw line
    EXPECT_NE(c.out.find("): C (offset): 0x"), std::string::npos) << c.out;
    // Report lines are whole lines with their prefix.
    EXPECT_EQ(c.out.back(), '\n');
}

TEST(CrashTest, AbortIsReportedAndEndsByItsOwnSignal) {
    Child c = run_child([] {
        setup_crash_signal_handler();
        abort();
    });
    ASSERT_TRUE(WIFSIGNALED(c.status)) << c.out;
    EXPECT_EQ(WTERMSIG(c.status), SIGABRT);
    EXPECT_NE(c.out.find("Caught signal 6 (Aborted)"), std::string::npos) << c.out;
    // Without a known base: a null base and no offset line.
    EXPECT_NE(c.out.find("(based addr: (nil))"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("C (offset)"), std::string::npos) << c.out;
}

TEST(CrashTest, OnlyTheFirstSignalPrintsABacktrace) {
    void* page = no_access_page();
    ASSERT_NE(MAP_FAILED, page);
    Child c = run_child([page] {
        setup_crash_signal_handler();
        // A signal whose default action is to ignore it lets the handler return.
        signal_handler(SIGCHLD, nullptr, nullptr);
        signal_handler(SIGCHLD, nullptr, nullptr);
        setup_crash_signal_handler();
        crash_by_wild_write(page);
    });
    munmap(page, 4096);
    ASSERT_TRUE(WIFSIGNALED(c.status)) << c.out;
    EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
    EXPECT_EQ(count(c.out, "Caught signal "), 3u) << c.out;
    EXPECT_EQ(count(c.out, "obtained "), 1u) << c.out;
}

// Recursion that no compiler turns into a loop: each frame keeps a buffer.
__attribute__((noinline)) int overflow_stack(int depth) {
    volatile char frame[512];
    frame[0] = (char)depth;
    if (depth == INT32_MAX) return 0;  // never: the stack ends long before
    return overflow_stack(depth + 1) + frame[0];
}

void* overflow_on_this_thread(void*) {
    overflow_stack(0);
    return nullptr;
}

// An exhausted stack leaves the handler no room of its own: it runs on the
// thread's alternate signal stack, which the main thread gets when the
// handler is installed and every library thread when it starts.
TEST(CrashTest, StackOverflowIsReported) {
    for (bool library_thread : {false, true}) {
        SCOPED_TRACE(library_thread ? "library thread" : "installing thread");
        Child c = run_child([library_thread] {
            setup_crash_signal_handler();
            if (library_thread) {
                pthread_t t;
                if (create_thread(&t, overflow_on_this_thread, nullptr, 0) == 0) pthread_join(t, nullptr);
            } else {
                overflow_stack(0);
            }
        });
        ASSERT_TRUE(WIFSIGNALED(c.status)) << c.out;
        EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
        EXPECT_NE(c.out.find("Caught signal 11 (Segmentation fault)"), std::string::npos) << c.out;
        EXPECT_EQ(count(c.out, "obtained "), 1u) << c.out;
        EXPECT_NE(c.out.find("): C: 0x"), std::string::npos) << c.out;  // the raw-address line ends it
    }
}

// Threads that crash together: the first report is written whole before any
// other thread's re-raised signal can end the process.
TEST(CrashTest, ThreadsCrashingTogetherLeaveOneWholeReport) {
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        Child c = run_child([] {
            setup_crash_signal_handler();
            get_module_base_address("libc.so");
            static std::atomic<int> ready{0};
            const int kThreads = 4;
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            std::vector<std::thread> ts;
            for (int i = 0; i < kThreads; i++)
                ts.emplace_back([page] {
                    ready++;
                    while (ready.load() < kThreads) {
                    }
                    *static_cast<volatile int*>(page) = 1;
                });
            for (auto& t : ts) t.join();
        });
        ASSERT_TRUE(WIFSIGNALED(c.status)) << c.out;
        EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
        EXPECT_EQ(count(c.out, "obtained "), 1u) << c.out;
        // The report's last line is there, and no line was cut.
        EXPECT_NE(c.out.find("): C (offset): 0x"), std::string::npos) << c.out;
        EXPECT_EQ(c.out.back(), '\n') << c.out;
    }
}

// Calls print_backtrace from inside the C++ runtime library, so that one
// frame has a mangled name to demangle.
struct BacktraceBuf : std::streambuf {
    std::streamsize xsputn(const char*, std::streamsize n) override {
        print_backtrace();
        return n;
    }
};

extern "C" __attribute__((noinline)) void plain_c_frame() {
    BacktraceBuf buf;
    std::ostream os(&buf);
    os.write("x", 1);
}

// In this process, after the crash tests (whose children never share their
// module base): the base is looked up here once and then stays.
TEST(CrashTest, BacktraceAndModuleBaseThroughTheLogger) {
    logcap_start();
    logcap_reset();
    EXPECT_EQ(get_module_base_address("no-such-module-anywhere"), nullptr);
    plain_c_frame();
    std::string out = logcap_text();
    EXPECT_NE(out.find("**CRITICAL**"), std::string::npos) << out;
    EXPECT_NE(out.find("): obtained "), std::string::npos) << out;
    EXPECT_NE(out.find("(based addr: (nil))"), std::string::npos) << out;
    EXPECT_NE(out.find("): demangled: std::ostream::write(char const*, long) (0x"), std::string::npos) << out;
    EXPECT_NE(out.find("): C: "), std::string::npos) << out;
    EXPECT_EQ(out.find("offset"), std::string::npos) << out;

    logcap_reset();
    void* base = get_module_base_address("libc.so");
    ASSERT_NE(base, nullptr);
    // The first base found stays, whatever is asked next.
    EXPECT_EQ(get_module_base_address("libstdc++"), base);
    EXPECT_EQ(get_dylib_base("no-such-module-anywhere"), base);
    plain_c_frame();
    out = logcap_text();
    EXPECT_EQ(count(out, "): Base address "), 1u) << out;
    EXPECT_NE(out.find("libc.so"), std::string::npos) << out;
    EXPECT_NE(out.find(") offset (0x"), std::string::npos) << out;
    EXPECT_NE(out.find("): C (offset): 0x"), std::string::npos) << out;

    logcap_reset();
    log_module_base_address();
    out = logcap_text();
    EXPECT_NE(out.find("): Base address of "), std::string::npos) << out;
    EXPECT_NE(out.find("crash_test: 0x"), std::string::npos) << out;
}

}  // namespace
