// test-label: threaded
#include "runtime/dyn_numa.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/child_fixture.h"
#include "runtime/tests/fake_numa/fake_numa.h"
#include "runtime/tests/logcapture_fixture.h"

// Every case runs in its own child: the library is loaded once per process,
// and the loader reads its search path only at start-up. The fake libraries
// live in FAKE_NUMA_DIR (see fake_numa/CMakeLists.txt).

namespace {

// The texts end with their newline, so a match also proves that nothing follows on that line.
// Whatever precedes the text on its line is left open. The tests pair these matches with a count
// of newlines to show that no other line was logged.
const char kDetected2[] = "NUMA detected with 2 nodes. Enabling NUMA optimizations.\n";
const char kSingle[] =
    "Warning: NUMA is available but only a single NUMA node exists. There is no performance benefit in using NUMA "
    "binding. Skipping NUMA optimizations.\n";
const char kNotAvailable[] = "NUMA is not available on this system.\n";
const char kNoLibrary[] = "Warning: NUMA requested but not available. Using default memory allocation.\n";
const char kNoBindingFns[] = "NUMA memory binding functions are unavailable.\n";
const char kNoTonode[] = "NUMA memory binding not available.\n";

// The subdirectory picks which fake the child's loader meets, for instance "broken" for one that
// cannot be loaded or "partial" for one that lacks a function.
std::string fake_dir(const char* sub) { return std::string(FAKE_NUMA_DIR) + "/" + sub; }

// What the loaded stand-in saw; all zero when none is loaded under that name.
fake_numa_stats_s fake_stats(const char* soname) {
    fake_numa_stats_s s = {};
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking for the
    // counters cannot itself load a fresh copy with zeroed ones.
    void* h = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return s;
    fake_numa_stats_fn fn = (fake_numa_stats_fn)dlsym(h, "fake_numa_stats");
    if (fn) fn(&s);
    // The dlopen above took a reference of its own. Without giving it back, the library would stay
    // loaded after dyn_numa_cleanup and the later library_loaded checks would fail.
    dlclose(h);
    return s;
}

// Probes without loading, and drops the reference the probe took, so that asking does not change
// the answer of the next call.
bool library_loaded(const char* soname) {
    void* h = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != NULL;
}

// One row of LoadOutcomes: the environment the child starts with, and what dyn_numa_init must then
// return and log.
struct load_case_s {
    const char* name;
    const char* dir;    // search path of the child
    const char* nodes;  // FAKE_NUMA_NODES
    int result;
    // An entry may be just the start of a line, as with "Failed to load libnuma: ", where the
    // loader's own text follows.
    std::vector<std::string> messages;  // exactly these lines, in order
};

TEST(DynNuma, LoadOutcomes) {
    const load_case_s cases[] = {
        {"two nodes", "dev", "2", 0, {kDetected2}},
        {"four nodes", "dev", "4", 0, {"NUMA detected with 4 nodes. Enabling NUMA optimizations.\n"}},
        {"runtime name only", "soname", "2", 0, {kDetected2}},
        {"single node", "dev", "1", -1, {kSingle}},
        {"not available", "dev", "0", -1, {kNotAvailable}},
        {"no loadable library", "broken", "2", -1, {kNoLibrary, "Failed to load libnuma: "}},
        {"function missing", "partial", "2", -1, {"Failed to load NUMA functions: "}},
    };
    for (const load_case_s& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables have to be set out here, before the child starts. Setting the path inside
        // the child's body would come too late for its loader.
        scoped_env_s path("LD_LIBRARY_PATH", fake_dir(c.dir).c_str());
        scoped_env_s nodes("FAKE_NUMA_NODES", c.nodes);
        run_in_child([&c] {
            logcap_start();
            CHILD_CHECK(dyn_numa_is_available() == -1);  // nothing loaded yet
            CHILD_CHECK(dyn_numa_init() == c.result);
            std::string log = log_text_take();
            // Each search starts after the line of the previous match, which is what enforces the
            // order. In the "broken" row the load error is looked for only behind the end of the
            // kNoLibrary line.
            size_t pos = 0;
            for (const std::string& m : c.messages) {
                size_t at = log.find(m, pos);
                CHILD_CHECK(at != std::string::npos, "missing '" + m + "' in:\n" + log);
                if (at != std::string::npos) pos = log.find('\n', at) + 1;
            }
            // The loop proves that the expected lines are there, and the count proves that there
            // are no others: two messages must mean exactly two newlines.
            CHILD_CHECK(text_count(log, "\n") == (int)c.messages.size(), log);

            // The answer is kept: no second load, no second message.
            CHILD_CHECK(dyn_numa_init() == c.result);
            CHILD_CHECK(dyn_numa_is_available() == (c.result == 0 ? 0 : -1));
            log = log_text_take();
            CHILD_CHECK(log.empty(), log);
            // A library found unusable is closed again.
            if (c.result != 0) CHILD_CHECK(!library_loaded("libnuma.so") && !library_loaded("libnuma.so.1"));
            return child_failures();
        });
    }
}

TEST(DynNuma, FailureTextsNameTheCause) {
    {
        // Both names were tried: the error is the one of the runtime name.
        scoped_env_s path("LD_LIBRARY_PATH", fake_dir("broken").c_str());
        run_in_child([] {
            logcap_start();
            dyn_numa_init();
            std::string log = log_text_take();
            // The match begins with the file name, so the error of the first attempt, which would
            // read "libnuma.so: ", does not satisfy it.
            CHILD_CHECK(log.find("libnuma.so.1: undefined symbol: zolvex_fake_numa_missing_symbol, install numa "
                                 "libraries to enable numa support\n") != std::string::npos,
                        log);
            return child_failures();
        });
    }
    {
        scoped_env_s path("LD_LIBRARY_PATH", fake_dir("partial").c_str());
        scoped_env_s nodes("FAKE_NUMA_NODES", "2");
        run_in_child([] {
            logcap_start();
            dyn_numa_init();
            std::string log = log_text_take();
            // numa_tonode_memory is the one function the fake leaves out when built with
            // FAKE_NUMA_PARTIAL, so the message has to name it.
            CHILD_CHECK(log.find("Failed to load NUMA functions: ") != std::string::npos &&
                            log.find("numa_tonode_memory") != std::string::npos,
                        log);
            return child_failures();
        });
    }
}

TEST(DynNuma, PlacementBindsAndMoves) {
    scoped_env_s path("LD_LIBRARY_PATH", fake_dir("soname").c_str());
    scoped_env_s nodes("FAKE_NUMA_NODES", "2");
    run_in_child([] {
        logcap_start();
        if (!CHILD_CHECK(dyn_numa_init() == 0)) return 1;
        // Drops the detection message, so that the empty log expected further down speaks for the
        // placement calls alone.
        log_text_take();
        std::vector<char> block(8192);

        dyn_numa_helper(block.data(), block.size(), 1);
        fake_numa_stats_s s = fake_stats("libnuma.so.1");
        CHILD_CHECK(s.membind_calls == 1);
        // The mask has one bit per node, so node 1 gives 1UL << 1 = 2.
        CHILD_CHECK(s.last_membind_bits == 2);
        // Equal counts show that the helper frees the mask it allocated for the binding.
        CHILD_CHECK(s.masks_allocated == 1 && s.masks_freed == 1);
        CHILD_CHECK(s.tonode_calls == 1);
        CHILD_CHECK(s.last_tonode_addr == block.data() && s.last_tonode_len == 8192 && s.last_tonode_node == 1);

        // A negative node or a null address does nothing at all.
        dyn_numa_helper(block.data(), block.size(), -1);
        dyn_numa_helper(NULL, block.size(), 0);
        // The fake's counters add up over the life of the child and are not reset. Both still
        // being 1 means that neither of the two calls got through.
        s = fake_stats("libnuma.so.1");
        CHILD_CHECK(s.membind_calls == 1 && s.tonode_calls == 1);

        // Called directly, this moves the range without binding: tonode_calls goes from 1 to 2
        // while membind_calls stays at 1.
        dyn_numa_tonode_memory(block.data(), 4096, 0);
        s = fake_stats("libnuma.so.1");
        CHILD_CHECK(s.membind_calls == 1 && s.tonode_calls == 2 && s.last_tonode_node == 0);
        std::string log = log_text_take();
        CHILD_CHECK(log.empty(), log);

        // After cleanup NUMA stays unusable and placement only logs.
        dyn_numa_cleanup();
        // The fake's counters went away with the library, so from here on the log is the only
        // witness.
        CHILD_CHECK(!library_loaded("libnuma.so.1"));
        CHILD_CHECK(dyn_numa_init() == -1);
        CHILD_CHECK(dyn_numa_is_available() == -1);
        dyn_numa_helper(block.data(), block.size(), 0);
        log = log_text_take();
        // The helper logs one line for the binding and one for the move. A total of two therefore
        // also shows that the dyn_numa_init call after cleanup logged nothing.
        CHILD_CHECK(log.find(kNoBindingFns) != std::string::npos && log.find(kNoTonode) != std::string::npos &&
                        text_count(log, "\n") == 2,
                    log);
        return child_failures();
    });
}

TEST(DynNuma, MaskAllocationFailureStillMovesTheRange) {
    scoped_env_s path("LD_LIBRARY_PATH", fake_dir("dev").c_str());
    scoped_env_s nodes("FAKE_NUMA_NODES", "2");
    // With this set the fake's numa_allocate_nodemask returns NULL. The helper must then skip the
    // binding, since the fake's numa_set_membind reads through the mask it is given.
    scoped_env_s nomask("FAKE_NUMA_NO_MASK", "1");
    run_in_child([] {
        logcap_start();
        if (!CHILD_CHECK(dyn_numa_init() == 0)) return 1;
        log_text_take();
        char block[4096];
        dyn_numa_helper(block, sizeof(block), 1);
        fake_numa_stats_s s = fake_stats("libnuma.so");
        CHILD_CHECK(s.membind_calls == 0 && s.tonode_calls == 1 && s.last_tonode_node == 1);
        std::string log = log_text_take();
        CHILD_CHECK(log.find("Failed to allocate NUMA bitmask.\n") != std::string::npos, log);
        CHILD_CHECK(text_count(log, "\n") == 1, log);
        return child_failures();
    });
}

TEST(DynNuma, WithoutALibraryPlacementOnlyLogs) {
    scoped_env_s path("LD_LIBRARY_PATH", fake_dir("broken").c_str());
    run_in_child([] {
        logcap_start();
        char block[64];
        // Runs before any dyn_numa_init: a negative node is turned down before the missing
        // functions are noticed, so not even a warning appears.
        dyn_numa_helper(block, sizeof(block), -1);
        CHILD_CHECK(log_text_take().empty());
        CHILD_CHECK(dyn_numa_init() == -1);
        log_text_take();
        dyn_numa_tonode_memory(block, sizeof(block), 0);
        std::string log = log_text_take();
        CHILD_CHECK(log.find(kNoTonode) != std::string::npos && text_count(log, "\n") == 1, log);
        // The self-test meets the failure kept from the dyn_numa_init above, so it adds its own
        // single line and the load errors are not repeated.
        CHILD_CHECK(dyn_numa_test() == -1);
        log = log_text_take();
        CHILD_CHECK(log.find("NUMA initialization failed\n") != std::string::npos && text_count(log, "\n") == 1, log);
        return child_failures();
    });
}

TEST(DynNuma, SelfTest) {
    scoped_env_s path("LD_LIBRARY_PATH", fake_dir("dev").c_str());
    scoped_env_s nodes("FAKE_NUMA_NODES", "2");
    run_in_child([] {
        logcap_start();
        // The self-test prints on standard output: catch it in a file.
        char out_path[] = "/tmp/zolvex_numa_out_XXXXXX";
        int out = mkstemp(out_path);
        if (!CHILD_CHECK(out >= 0)) return 1;
        // Text still buffered from earlier must go to the old output now, or it would land in the
        // file and break the exact comparison below.
        fflush(stdout);
        int saved = dup(1);
        dup2(out, 1);
        int rc = dyn_numa_test();
        // Output to a file is held in the stdio buffer, so it has to be flushed while descriptor 1
        // still points to the file.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        char text[128] = {0};
        // Descriptor 1 shared its file offset with out, which now stands behind the printed text.
        // pread starts at 0 regardless, and the spare byte keeps the text terminated.
        ssize_t got = pread(out, text, sizeof(text) - 1, 0);
        close(out);
        unlink(out_path);

        CHILD_CHECK(rc == 0);
        CHILD_CHECK(got > 0);
        CHILD_CHECK(std::string(text) == "NUMA is available\n", text);
        CHILD_CHECK(!library_loaded("libnuma.so"));  // the self-test closes the library
        CHILD_CHECK(dyn_numa_init() == -1);
        std::string log = log_text_take();
        // The one line comes from the load inside the self-test; the dyn_numa_init after it is
        // silent.
        CHILD_CHECK(text_count(log, kDetected2) == 1 && text_count(log, "\n") == 1, log);
        return child_failures();
    });
}

TEST(DynNuma, ConcurrentFirstCallsLoadOnce) {
    scoped_env_s path("LD_LIBRARY_PATH", fake_dir("dev").c_str());
    scoped_env_s nodes("FAKE_NUMA_NODES", "2");
    run_in_child([] {
        logcap_start();
        const int kThreads = 8;
        std::atomic<int> ready{0};
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([&] {
                ready++;
                // Holds every thread until all eight have started, so that their first
                // dyn_numa_init calls overlap as much as possible.
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                if (dyn_numa_init() == 0 && dyn_numa_is_available() == 0) ok++;
                char block[256];
                dyn_numa_helper(block, sizeof(block), 1);
            });
        }
        for (std::thread& t : threads) t.join();
        CHILD_CHECK(ok.load() == kThreads);
        fake_numa_stats_s s = fake_stats("libnuma.so");
        // Each thread places one block, so eight moves and eight freed masks mean that no call was
        // lost or found the library half set up.
        CHILD_CHECK(s.tonode_calls == kThreads && s.masks_freed == kThreads);
        std::string log = log_text_take();
        // A second load would have logged the detection line again.
        CHILD_CHECK(text_count(log, kDetected2) == 1 && text_count(log, "\n") == 1, log);
        return child_failures();
    });
}

// Whatever libnuma the machine has (if any) must load or be refused cleanly.
TEST(DynNuma, SystemLibrary) {
    scoped_env_s path("LD_LIBRARY_PATH", NULL);
    run_in_child([] {
        logcap_start();
        int rc = dyn_numa_init();
        std::string log = log_text_take();
        bool detected = log.find("NUMA detected with ") != std::string::npos;
        // What the machine has is not known here, so the expected result is taken from the log: 0
        // and the detection line must come together.
        CHILD_CHECK(rc == (detected ? 0 : -1), log);
        // A refusal must give one of the four known reasons.
        CHILD_CHECK(detected || log.find(kSingle) != std::string::npos || log.find(kNoLibrary) != std::string::npos ||
                        log.find(kNotAvailable) != std::string::npos ||
                        log.find("Failed to load NUMA functions: ") != std::string::npos,
                    log);
        if (rc == 0) {
            CHILD_CHECK(dyn_numa_is_available() >= 0);
            std::vector<char> block(1 << 16);
            // Where the pages end up is not checked; the call has only to get through the real
            // library without crashing.
            dyn_numa_helper(block.data(), block.size(), 0);
            dyn_numa_cleanup();
        }
        return child_failures();
    });
}

}  // namespace
