// test-label: threaded
#include "runtime/utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "runtime/tests/child_fixture.h"
#include "runtime/thread.h"

namespace {

// Checks start-up, reallocation, string slots, line reading, duplicate search and the data
// directory against fixed expected results. Bodies that change the one-time initialisation, the
// environment, the working directory, standard input or the alarm go through run_in_child and
// report with CHILD_CHECK and child_failures; the others use the gtest macros directly. The string
// slots are shared by the whole process, so a new test must leave slot 9 unset.
TEST(UtilsInit, RunsOnceEvenWhenFirstCalledConcurrently) {
    run_in_child([] {
        const int kThreads = 8;
        std::atomic<int> ready{0};
        // -2 marks an element no thread has written. Each thread writes just its own element and
        // the reads come after the joins, so the vectors need no lock.
        std::vector<int> results(kThreads, -2), logged(kThreads, -2);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([&, i] {
                // A starting gate: utils_init is called once all eight threads have counted
                // themselves in, so that the calls overlap instead of running one after another.
                ready++;
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                results[i] = utils_init();
                // Whoever returns finds the logger running.
                logged[i] = log_async(1 << 30, NULL, "quiet\n");
            });
        }
        for (std::thread& t : threads) t.join();
        int first = 0, later = 0;
        for (int i = 0; i < kThreads; i++) {
            first += results[i] == 0;
            later += results[i] == 1;
            CHILD_CHECK(logged[i] == 0, "log_async after utils_init returned " + std::to_string(logged[i]));
        }
        CHILD_CHECK(first == 1 && later == kThreads - 1);
        CHILD_CHECK(utils_init() == 1);
        CHILD_CHECK(log_init(64000, 0) == -1);  // no second logger
        return child_failures();
    });
}

TEST(Utils, ThreadHandle) { EXPECT_TRUE(pthread_equal(pthread_self(), get_thread_id_old())); }

TEST(Utils, SafeRealloc) {
    EXPECT_EQ(nullptr, safe_realloc(NULL, 0, 0));
    char* p = (char*)malloc(100);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(nullptr, safe_realloc(p, 100, 0));  // freed (the sanitizer build would see a leak)

    p = (char*)safe_realloc(NULL, 0, 16);
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 16; i++) p[i] = (char)i;
    // The second argument must be the size the block really has, since the fallback path copies by
    // it.
    p = (char*)safe_realloc(p, 16, 1 << 20);
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 16; i++) EXPECT_EQ((char)i, p[i]);
    p = (char*)safe_realloc(p, 1 << 20, 4);
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 4; i++) EXPECT_EQ((char)i, p[i]);
    free(p);
}

TEST(Utils, GlobalStrings) {
    EXPECT_EQ(nullptr, get_global_string(9));  // no test sets slot 9
    // Slots run from 0 to 31, so 32 and -1 are the nearest indexes outside. The rows run in order:
    // slot 5 refuses blank, empty and null text, then takes "first" and has it replaced by
    // "second".
    struct row_s {
        int index;
        const char* text;
        int want;
    } rows[] = {
        {32, "x", -1},   {-1, "x", -1},    {5, "  ", -1},  {5, "", -1},     {5, NULL, -1},
        {5, "first", 0}, {5, "second", 0}, {0, "zero", 0}, {31, "last", 0},
    };
    for (const row_s& r : rows) EXPECT_EQ(r.want, set_global_string(r.index, r.text)) << r.index;
    char local[] = "copied";
    EXPECT_EQ(0, set_global_string(7, local));
    local[0] = 'X';
    EXPECT_STREQ("copied", get_global_string(7));
    EXPECT_STREQ("second", get_global_string(5));
    EXPECT_STREQ("zero", get_global_string(0));
    EXPECT_STREQ("last", get_global_string(31));
    EXPECT_EQ(nullptr, get_global_string(32));
    EXPECT_EQ(nullptr, get_global_string(-1));
}

TEST(Utils, FgetsNonEmpty) {
    // Seven lines, of which three survive: "word" loses its padding, and "last" counts although no
    // line feed ends it.
    char text[] = "  # a comment\n\n \t\n  word  \n#x\nnext\n   last";
    FILE* f = fmemopen(text, strlen(text), "r");
    ASSERT_NE(nullptr, f);
    char buf[64];
    const char* want[] = {"word", "next", "last"};
    for (const char* w : want) {
        char* line = fgets_nonempty(buf, sizeof(buf), f);
        ASSERT_NE(nullptr, line);
        EXPECT_STREQ(w, line);
    }
    EXPECT_EQ(nullptr, fgets_nonempty(buf, sizeof(buf), f));
    fclose(f);
}

// A buffer of one byte holds no character: fgets then reads nothing and
// succeeds for ever. Sizes below 2 are refused; the watchdog ends a hang.
TEST(Utils, FgetsNonEmptyRefusesBuffersTooSmallForALine) {
    run_in_child([] {
        alarm(10);
        char text[] = "word\n";
        FILE* f = fmemopen(text, strlen(text), "r");
        if (!CHILD_CHECK(f != NULL)) return 1;
        char buf[4];
        for (int size : {1, 0, -1}) CHILD_CHECK(fgets_nonempty(buf, size, f) == NULL, "size " + std::to_string(size));
        // The refused calls consumed nothing.
        CHILD_CHECK(fgets_nonempty(buf, 2, f) != NULL && std::string(buf) == "w");
        fclose(f);
        return child_failures();
    });
}

TEST(Utils, ConsoleWaitReadsOneLine) {
    run_in_child([] {
        int fds[2];
        if (!CHILD_CHECK(pipe(fds) == 0)) return 1;
        const char text[] = "first line\nsecond line\n";
        // The 23 bytes fit in the pipe, so one thread can write before it reads. With the write
        // end closed, a read past the text meets end of input instead of blocking.
        CHILD_CHECK(write(fds[1], text, strlen(text)) == (ssize_t)strlen(text));
        close(fds[1]);
        dup2(fds[0], 0);
        close(fds[0]);
        console_wait_crlf();
        char buf[64];
        // Read through stdin and not descriptor 0: the stream may have buffered both lines during
        // the wait.
        CHILD_CHECK(fgets(buf, sizeof(buf), stdin) != NULL && std::string(buf) == "second line\n");
        return child_failures();
    });
}

std::vector<uint32_t> distinct(int n, uint32_t start = 1000) {
    std::vector<uint32_t> v(n);
    // The step is odd, so the values repeat only after 2^32 steps: 1000, 8919, 16838 and so on.
    for (int i = 0; i < n; i++) v[i] = start + (uint32_t)i * 7919u;
    return v;
}

TEST(Utils, FindDuplicateTable) {
    struct row_s {
        const char* name;
        std::vector<uint32_t> values;
        int want;
    };
    std::vector<row_s> rows;
    rows.push_back({"short form", {1, 2, 2, 1}, 3});
    rows.push_back({"short, none", {1, 2, 3}, -1});
    rows.push_back({"one value", {9}, -1});
    rows.push_back({"empty", {}, -1});

    // 1, 2, 2, ..., 1: at 128 values the short form answers 127, at 129 the long one 2.
    for (int n : {128, 129}) {
        // The inner pair sits at 1 and 2, the outer one at 0 and n - 1. The short form takes index
        // 0 first and looks for its partner; the long one stops at the first value already seen.
        std::vector<uint32_t> v = distinct(n);
        v[1] = v[2];
        v[n - 1] = v[0];
        rows.push_back({n == 128 ? "boundary, short" : "boundary, long", v, n == 128 ? n - 1 : 2});
    }
    std::vector<uint32_t> v = distinct(200);
    rows.push_back({"200 distinct", v, -1});
    v[199] = v[0];
    rows.push_back({"last repeats first", v, 199});
    v = distinct(200);
    // Two pairs, 10 with 150 and 5 with 190. The long form meets 150 first; a scan by first index
    // would answer 190.
    v[150] = v[10];
    v[190] = v[5];
    rows.push_back({"smallest later index", v, 150});
    // Same low 14 bits, different values: one chain, no duplicate.
    std::vector<uint32_t> chain;
    for (uint32_t i = 0; i < 300; i++) chain.push_back(42 + i * 16384u);
    rows.push_back({"one chain", chain, -1});
    // Index 300 repeats index 17. New nodes go in at the head, so the search passes 282 others
    // before the match.
    chain.push_back(42 + 17 * 16384u);
    rows.push_back({"one chain, repeat", chain, 300});

    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.want, find_duplicate(r.values.data(), (int)r.values.size()));
    }
    EXPECT_EQ(-1, find_duplicate(NULL, 10));
    uint32_t one[] = {1, 1};
    EXPECT_EQ(-1, find_duplicate(one, -1));
}

struct dup_job_s {
    std::vector<uint32_t> values;
    std::atomic<int> result{-2};
};

void* find_duplicate_job(void* arg) {
    dup_job_s* job = (dup_job_s*)arg;
    job->result = find_duplicate(job->values.data(), (int)job->values.size());
    return NULL;
}

TEST(Utils, FindDuplicateOnALibraryThreadStack) {
    dup_job_s job;
    // Needs far more than the 140 KiB stack: with 16-byte nodes the 100000 entries alone take 1.6
    // MB. The sole repeat is at the last index, so every earlier value is stored first.
    job.values = distinct(100000);
    job.values[99999] = job.values[12345];
    pthread_t handle;
    ASSERT_EQ(0, create_thread(&handle, find_duplicate_job, &job, 0));  // the library's default stack
    pthread_join(handle, NULL);
    EXPECT_EQ(99999, job.result.load());
}

TEST(Utils, MakerDirectory) {
    run_in_child([] {
        scratch_dir_s dir;
        // An empty HOME and no XDG_DATA_HOME leave no base directory. This has to come before the
        // successful call, whose result is kept for the rest of the process.
        setenv("HOME", "", 1);
        unsetenv("XDG_DATA_HOME");
        CHILD_CHECK(get_home_directory() == NULL);  // not cached: tried again below

        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        const char* maker = get_home_directory();
        CHILD_CHECK(maker && std::string(maker) == dir / "data/brimto", maker ? maker : "(null)");
        struct stat st;
        CHILD_CHECK(maker && stat(maker, &st) == 0 && S_ISDIR(st.st_mode));
        CHILD_CHECK(get_home_directory() == maker);
        return child_failures();
    });
}

// A relative HOME must not make the maker directory under the current one.
TEST(Utils, MakerDirectoryNeverRelativeToTheCurrentDirectory) {
    run_in_child([] {
        scratch_dir_s dir;
        // A path built from "relhome" or "./x" would land in this scratch directory, where the
        // stat calls below can find it.
        if (!CHILD_CHECK(chdir(dir.path.c_str()) == 0)) return 1;
        unsetenv("XDG_DATA_HOME");
        for (const char* home : {"relhome", "..", "./x"}) {
            setenv("HOME", home, 1);
            CHILD_CHECK(get_home_directory() == NULL, home);
        }
        struct stat st;
        CHILD_CHECK(stat("relhome", &st) != 0 && stat("x", &st) != 0 && stat(".local", &st) != 0);
        CHILD_CHECK(chdir("/") == 0);
        return child_failures();
    });
}

}  // namespace
