// test-label: threaded
#include "runtime/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/child_fixture.h"
#include "runtime/tests/logcapture_fixture.h"

namespace {

// A missing path and a path that can't be examined both give false, like a plain file. stat
// follows symbolic links, so a link to a directory counts as one.
bool is_dir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// failed stat gives 0, which matches none of the modes the tests expect, so a directory that was
// not made shows up as a mode mismatch.
unsigned mode_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0;
}

// The fatal assertion returns from this helper and not from the test that called it, so a failed
// write is reported while the caller carries on. The files are made with write_file, itself under
// test here.
void put(const std::string& path, const std::string& text) {
    ASSERT_EQ((int)text.size(), write_file(path.c_str(), text.data(), (int)text.size())) << path;
}

// The quotes keep a null pointer apart from a string that spells the word: null prints as null,
// the text prints as "null". Comparing two results of this function therefore compares pointers
// that may be null without reading through them.
std::string str_or_null(const char* s) { return s ? std::string("\"") + s + "\"" : "null"; }

// ---- per-user directories -------------------------------------------------

struct env_case_s {
    const char* name;
    const char* home;  // kUnset leaves the variable unset
    const char* xdg_data;
    const char* xdg_cache;
    const char* want_home;  // null: the lookup fails; kPasswd: the password entry
    // Both directory expectations are complete paths, null for a failed lookup, or kPasswd for the
    // password entry's home plus the usual suffix.
    const char* want_data;
    const char* want_cache;
    // Holds one entry for each expected log line, repeats included. Listing a message three times
    // means that it must be logged exactly three times.
    std::vector<std::string> messages;
};

// Recognised by address and not by text, so a row has to name this array itself. A literal with
// the same characters would be put into the environment as an ordinary value.
const char kUnset[] = "<unset>";
const char kPasswd[] = "<passwd>";

// Builds an absolute path of exactly n characters by appending nine-character pieces until there
// are enough and cutting the rest. For 4095 it grows to 1 + 455 * 9 = 4096 and loses the last
// slash; for 4082 it grows to 4087 and loses five characters. Neither of those ends in a slash, so
// a suffix can be appended directly.
std::string long_path(size_t n) {
    std::string s = "/";
    while (s.size() < n) s += "abcdefgh/";
    s.resize(n);
    return s;
}

TEST(FilesDirectories, EnvironmentTable) {
    // The table below stores c_str() pointers into these strings, so they have to outlive it and
    // must not be changed once it is built.
    static const std::string h4095 = long_path(4095);
    static const std::string h4096 = long_path(4096);
    static const std::string h4082 = long_path(4082);  // + "/.local/share" is 4095
    static const std::string data4082 = h4082 + "/.local/share";
    // The cache suffix has 7 characters, giving 4089, so the data path with its 13 is the tighter
    // of the two limits. A home of 4095 is accepted by itself, but neither suffix fits behind it.
    static const std::string cache4082 = h4082 + "/.cache";
    // The messages follow from three lookups per row. Data and cache need the home only when their
    // own XDG variable gives no usable path, so an unusable home is reported once for itself and
    // once more for each directory that falls back to it, followed by that directory's own
    // failure. "home dot-dot" has a good XDG_DATA_HOME, hence two home messages and only the cache
    // failure.
    const env_case_s cases[] = {
        {"plain", "/home/u", kUnset, kUnset, "/home/u", "/home/u/.local/share", "/home/u/.cache", {}},
        {"xdg set", "/home/u", "/x/data", "/x/cache", "/home/u", "/x/data", "/x/cache", {}},
        {"xdg empty", "/home/u", "", "", "/home/u", "/home/u/.local/share", "/home/u/.cache", {}},
        {"xdg without home",
         "",
         "/x/data",
         "/x/cache",
         NULL,
         "/x/data",
         "/x/cache",
         {"Failed to retrieve user home directory\n"}},
        // Each directory looks for the home again, and says so each time.
        {"home empty",
         "",
         kUnset,
         "",
         NULL,
         NULL,
         NULL,
         {"Failed to retrieve user home directory\n", "Failed to retrieve user home directory\n",
          "Failed to retrieve user home directory\n", "Failed to retrieve app data directory\n",
          "Failed to retrieve cache directory\n"}},
        {"home unset", kUnset, kUnset, kUnset, kPasswd, kPasswd, kPasswd, {}},
        // A relative home would put the per-user directories under whatever
        // the current directory is: it fails like an empty one.
        {"home relative",
         "relhome",
         kUnset,
         kUnset,
         NULL,
         NULL,
         NULL,
         {"Failed to retrieve user home directory\n", "Failed to retrieve user home directory\n",
          "Failed to retrieve user home directory\n", "Failed to retrieve app data directory\n",
          "Failed to retrieve cache directory\n"}},
        {"home dot-dot",
         "../up",
         "/x/data",
         kUnset,
         NULL,
         "/x/data",
         NULL,
         {"Failed to retrieve user home directory\n", "Failed to retrieve user home directory\n",
          "Failed to retrieve cache directory\n"}},
        // Relative XDG values are invalid and ignored: the home's directories stand.
        {"xdg relative", "/home/u", "rel/data", "../cache", "/home/u", "/home/u/.local/share", "/home/u/.cache", {}},
        {"home too long",
         h4096.c_str(),
         kUnset,
         kUnset,
         NULL,
         NULL,
         NULL,
         {"HOME path too long\n", "HOME path too long\n", "HOME path too long\n",
          "Failed to retrieve app data directory\n", "Failed to retrieve cache directory\n"}},
        {"home at the limit",
         h4095.c_str(),
         kUnset,
         kUnset,
         h4095.c_str(),
         NULL,
         NULL,
         {"HOME/.local/share path too long\n", "HOME/.cache path too long\n"}},
        {"suffix just fits", h4082.c_str(), kUnset, kUnset, h4082.c_str(), data4082.c_str(), cache4082.c_str(), {}},
        {"xdg too long",
         "/home/u",
         h4096.c_str(),
         h4096.c_str(),
         "/home/u",
         NULL,
         NULL,
         {"XDG_DATA_HOME path too long\n", "XDG_CACHE_HOME path too long\n"}},
    };
    for (const env_case_s& c : cases) {
        SCOPED_TRACE(c.name);
        // The body changes the environment and fills the directory caches, both of which last as
        // long as the process. A child for each row keeps one row's values out of the next.
        run_in_child([&c] {
            auto apply = [](const char* name, const char* v) {
                // This compares pointers. An empty string goes on to setenv and leaves the
                // variable set but empty, a different case from an unset variable: an empty HOME
                // fails, while an unset one falls back to the password entry.
                if (v == kUnset)
                    unsetenv(name);
                else
                    setenv(name, v, 1);
            };
            apply("HOME", c.home);
            apply("XDG_DATA_HOME", c.xdg_data);
            apply("XDG_CACHE_HOME", c.xdg_cache);
            logcap_start();

            std::string pw_home;
            struct passwd* pw = getpwuid(getuid());
            // Without a password entry or a directory in it, pw_home stays empty and want()
            // expects the lookups to fail, so the row with HOME unset also works for a user who
            // has no entry.
            if (pw && pw->pw_dir) pw_home = pw->pw_dir;
            // Turns an expectation into text, with "(null)" for a lookup that must fail. The
            // suffix is used for kPasswd alone, since the other rows already spell out the whole
            // path.
            auto want = [&](const char* w, const char* suffix) -> std::string {
                if (w != kPasswd) return w ? w : "(null)";
                return pw_home.empty() ? "(null)" : pw_home + suffix;
            };
            const char* home = get_os_home_directory();
            const char* data = get_os_app_data_directory();
            const char* cache = get_os_cache_directory();
            CHILD_CHECK(want(c.want_home, "") == (home ? home : "(null)"), str_or_null(home));
            CHILD_CHECK(want(c.want_data, "/.local/share") == (data ? data : "(null)"), str_or_null(data));
            CHILD_CHECK(want(c.want_cache, "/.cache") == (cache ? cache : "(null)"), str_or_null(cache));

            std::string log = log_text_take();
            // Repeated entries are checked once per repetition against the same total. For "home
            // empty" the home message is listed three times, so each of those passes expects three
            // occurrences in the log.
            for (const std::string& m : c.messages)
                CHILD_CHECK(text_count(log, m) == (int)std::count(c.messages.begin(), c.messages.end(), m),
                            "want '" + m + "' in:\n" + log);
            // Counting line ends catches messages that the row doesn't list. The row with HOME
            // unset is left out because its log depends on whether this machine has a password
            // entry for the user.
            if (c.home != kUnset) CHILD_CHECK(text_count(log, "\n") == (int)c.messages.size(), log);

            // Filled caches are returned unchanged, even after the environment moves.
            setenv("HOME", "/elsewhere", 1);
            setenv("XDG_DATA_HOME", "/elsewhere", 1);
            setenv("XDG_CACHE_HOME", "/elsewhere", 1);
            // These are pointer comparisons: the same string has to come back, not an equal copy.
            // Failed lookups are skipped because they are not cached and would now find the new
            // values.
            if (home) CHILD_CHECK(get_os_home_directory() == home);
            if (data) CHILD_CHECK(get_os_app_data_directory() == data);
            if (cache) CHILD_CHECK(get_os_cache_directory() == cache);
            free_os_directory_caches();
            return child_failures();
        });
    }
}

// A failed lookup must leave nothing behind that blocks a later one. The app data directory is
// asked for first after HOME is repaired, so it has to find the home by itself and not profit from
// an earlier successful home lookup.
TEST(FilesDirectories, FailureIsNotCached) {
    run_in_child([] {
        setenv("HOME", "", 1);
        unsetenv("XDG_DATA_HOME");
        CHILD_CHECK(get_os_home_directory() == NULL);
        CHILD_CHECK(get_os_app_data_directory() == NULL);
        setenv("HOME", "/home/again", 1);
        const char* data = get_os_app_data_directory();
        CHILD_CHECK(data && std::string(data) == "/home/again/.local/share", str_or_null(data));
        const char* home = get_os_home_directory();
        CHILD_CHECK(home && std::string(home) == "/home/again", str_or_null(home));

        // A filled cache ignores changes to the environment, so the new HOME can be seen only
        // after the caches are dropped.
        free_os_directory_caches();
        setenv("HOME", "/home/third", 1);
        home = get_os_home_directory();
        CHILD_CHECK(home && std::string(home) == "/home/third", str_or_null(home));
        free_os_directory_caches();
        return child_failures();
    });
}

TEST(FilesDirectories, ConcurrentColdLookupsShareOneString) {
    run_in_child([] {
        // The environment is settled before the threads start, because setenv must not run while
        // other threads may be reading it.
        setenv("HOME", "/home/racer", 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
        const int kThreads = 16;
        for (int round = 0; round < 20; round++) {
            // Emptying the caches makes the round's lookups start cold. It is done here because
            // the threads of the previous round have been joined, so nobody is using the old
            // strings.
            free_os_directory_caches();
            std::atomic<int> ready{0};
            // Each thread writes only the slot with its own index, and the main thread reads the
            // slots after the joins, so the vectors need no lock.
            std::vector<const char*> data(kThreads), cache(kThreads), home(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; i++) {
                threads.emplace_back([&, i] {
                    ready++;
                    // A start gate: no thread goes on until all 16 have arrived, which makes the
                    // first lookups overlap. Without it the early threads could fill the caches
                    // before the later ones even exist.
                    while (ready.load() < kThreads) {
                        std::this_thread::yield();
                    }
                    data[i] = get_os_app_data_directory();
                    cache[i] = get_os_cache_directory();
                    home[i] = get_os_home_directory();
                });
            }
            for (std::thread& t : threads) t.join();
            for (int i = 0; i < kThreads; i++) {
                // Equal text would not be enough. Equal pointers show that the racing threads
                // agreed on one string and that no caller was left holding another.
                CHILD_CHECK(data[i] != NULL && data[i] == data[0]);
                CHILD_CHECK(cache[i] != NULL && cache[i] == cache[0]);
                CHILD_CHECK(home[i] != NULL && home[i] == home[0]);
            }
            CHILD_CHECK(std::string(data[0]) == "/home/racer/.local/share");
            // One bad round is enough to fail the test, and stopping here avoids repeating the
            // same failure for the remaining rounds.
            if (child_failures()) break;
        }
        free_os_directory_caches();
        return child_failures();
    });
}

// ---- joining and creating paths ----------------------------------------------

class FilesPathTest : public ::testing::Test {
   protected:
    // The test framework builds a new fixture object for each test, so files made by one test are
    // not seen by another. Within a test, though, table rows share this directory.
    scratch_dir_s dir;
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test builds its paths
        // from an empty root.
        ASSERT_FALSE(dir.path.empty());
        logcap_start();
        // Drops what was logged so far, because several tests compare the entire log with the
        // empty string or count its lines.
        log_text_take();
    }
};

TEST_F(FilesPathTest, JoinAndCreateTable) {
    put(dir / "file", "x");
    const std::string t = dir.path;
    // The scratch path, one slash and the filler add up to 4095, however long the scratch path is.
    // The next string is one character longer.
    const std::string long_base = t + "/" + std::string(4095 - t.size() - 1, 'b');  // exactly 4095
    const std::string base4096 = t + "/" + std::string(4096 - t.size() - 1, 'b');
    struct row_s {
        const char* name;
        std::string base;
        const char* sub;
        // Given relative to the scratch directory. It can differ from made: without a sub path the
        // slash of "/e/" is kept in the result, while the directory to look for is "/e".
        const char* want;  // null: failure
        std::vector<std::string> messages;
        const char* made;  // directory that must exist afterwards
    } rows[] = {
        {"join", t + "/a", "b", "/a/b", {}, "/a/b"},
        {"base ends in slash", t + "/c/", "d", "/c/d", {}, "/c/d"},
        {"no sub keeps the slash", t + "/e/", NULL, "/e/", {}, "/e"},
        {"empty sub", t + "/f", "", "/f", {}, "/f"},
        {"nested", t + "/g", "h/i/j", "/g/h/i/j", {}, "/g/h/i/j"},
        {"existing", t + "/a", "b", "/a/b", {}, "/a/b"},
        {"file as a prefix",
         t + "/file",
         "x",
         NULL,
         {"Path exists but is not a directory: " + t + "/file\n", "Failed to create directory: " + t + "/file/x\n"},
         NULL},
        {"4095 characters",
         long_base,
         NULL,
         NULL,
         {"Path too long: " + long_base + "\n", "Failed to create directory: " + long_base + "\n"},
         NULL},
        {"base too long", base4096, NULL, NULL, {"Path too long: " + base4096 + "\n"}, NULL},
        {"joined too long",
         t,
         long_base.c_str() + t.size() + 1,
         NULL,
         {"Path too long: " + t + "/" + (long_base.c_str() + t.size() + 1) + "\n"},
         NULL},
    };
    // The rows run in order in one directory, and "existing" relies on "join" having made a/b. The
    // lengths fail at different points: 4096 characters are refused with one message, a base of
    // 4095 gets a second message for the failed creation, and a base and sub path that join to
    // 4095 get one message.
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        // This overload returns an allocated string that the caller frees, or null on failure.
        // free accepts null, so the failing rows need no branch of their own further down.
        char* got = create_path(r.base.c_str(), r.sub);
        if (r.want) {
            ASSERT_NE(nullptr, got);
            EXPECT_EQ(t + r.want, got);
            EXPECT_TRUE(is_dir(t + r.made));
        } else {
            EXPECT_EQ(nullptr, got);
        }
        free(got);
        std::string log = log_text_take();
        for (const std::string& m : r.messages) EXPECT_EQ(1, text_count(log, m)) << m << "\nin: " << log;
        // The loop above finds the expected messages, and this total rules out additional ones. It
        // works because the log was taken, and so emptied, after the previous row.
        EXPECT_EQ((int)r.messages.size(), text_count(log, "\n")) << log;
    }
}

TEST_F(FilesPathTest, JoinEdgeCases) {
    struct row_s {
        const char* base;
        const char* sub;
        const char* want;
        // Matched as a part of the log. The /proc rows stop at "(error: " because the system's
        // error text follows, and they use /proc because directories can't be created there even
        // by root. Null means that nothing may be logged.
        const char* message;
    } rows[] = {
        {NULL, "x", NULL, "Invalid base path\n"},
        {"", "x", NULL, "Invalid base path\n"},
        {"/", NULL, "/", NULL},
        {"/", "", "/", NULL},
        {"/proc/zolvex_no_such_dir", NULL, NULL, "Failed to create final directory: /proc/zolvex_no_such_dir (error: "},
        {"/proc/zolvex_no_such_dir", "x", NULL, "Failed to create directory: /proc/zolvex_no_such_dir (error: "},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(testing::Message() << str_or_null(r.base) << " + " << str_or_null(r.sub));
        char* got = create_path(r.base, r.sub);
        EXPECT_EQ(str_or_null(r.want), str_or_null(got));
        free(got);
        std::string log = log_text_take();
        if (r.message) {
            EXPECT_EQ(1, text_count(log, r.message)) << log;
        } else {
            EXPECT_EQ("", log);
        }
    }
}

TEST_F(FilesPathTest, ModesIgnoreTheUmask) {
    // Under this umask a plain mkdir would turn 0755 and 0750 into 0700, so finding the full modes
    // below shows that the umask did not decide them. It covers the parent directories on the way
    // as well as the last one.
    mode_t saved = umask(077);
    char* joined = create_path((dir / "j1").c_str(), "j2");
    EXPECT_EQ(0, create_path((dir / "m1/m2/m3").c_str(), 0750));
    EXPECT_EQ(0, create_path_for_file((dir / "p1/p2/file.txt").c_str()));
    umask(022);
    // Here the umask would take nothing from 0700. The row checks the opposite direction: a
    // private mode must not be widened, neither on the parent n1 nor on n2.
    EXPECT_EQ(0, create_path((dir / "n1/n2").c_str(), 0700, 0));
    // The umask belongs to the whole process, so it is put back before the first fatal assertion,
    // which could leave the test early.
    umask(saved);

    ASSERT_NE(nullptr, joined);
    free(joined);
    EXPECT_EQ(0755u, mode_of(dir / "j1"));
    EXPECT_EQ(0755u, mode_of(dir / "j1/j2"));
    EXPECT_EQ(0750u, mode_of(dir / "m1"));
    EXPECT_EQ(0750u, mode_of(dir / "m1/m2/m3"));
    EXPECT_EQ(0755u, mode_of(dir / "p1/p2"));
    EXPECT_FALSE(is_dir(dir / "p1/p2/file.txt"));
    // Only the directories leading to the file are made. The last name must exist neither as a
    // directory nor as a file.
    EXPECT_NE(0, access((dir / "p1/p2/file.txt").c_str(), F_OK));
    EXPECT_EQ(0700u, mode_of(dir / "n1"));
    EXPECT_EQ(0700u, mode_of(dir / "n1/n2"));
}

TEST_F(FilesPathTest, CreateWithModeTable) {
    put(dir / "file", "x");
    const std::string too_long = dir.path + "/" + std::string(4100, 'z');
    struct row_s {
        const char* name;
        std::string path;
        // Nonzero means that the last component names a file, so just the part before it is
        // created. That is why an existing file gives 0 here but -1 when the same path is wanted
        // as a directory, and why a bare name without a slash fails.
        int is_file;
        int want;
        const char* made;
    } rows[] = {
        {"new directories", dir / "a/b/c", 0, 0, "a/b/c"},
        {"trailing slash", dir / "d/e/", 0, 0, "d/e"},
        {"repeated slashes", dir.path + "//f///g", 0, 0, "f/g"},
        {"existing directory", dir / "a", 0, 0, "a"},
        {"existing file", dir / "file", 0, -1, NULL},
        {"existing file for a file", dir / "file", 1, 0, NULL},
        {"directory part of a file", dir / "h/i/name.dat", 1, 0, "h/i"},
        {"file as a prefix", dir / "file/sub", 0, -1, NULL},
        {"file as the directory part", dir / "file/name.dat", 1, -1, NULL},
        {"file without a slash", "zolvex_plain_name.dat", 1, -1, NULL},
        {"empty", "", 0, -1, NULL},
        {"blank", "  \t", 0, -1, NULL},
        {"longer than a path", too_long, 0, -1, NULL},
    };
    // Order matters again: "existing directory" finds the a that "new directories" made.
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.want, create_path(r.path.c_str(), 0755, r.is_file));
        if (r.made) {
            EXPECT_TRUE(is_dir(dir / r.made));
        }
    }
    // The integer second argument selects the overload that takes a mode and returns a status, not
    // the one that joins two strings and returns a path.
    EXPECT_EQ(-1, create_path(NULL, 0755, 0));
    EXPECT_EQ(-1, create_path(NULL));
    EXPECT_EQ(-1, create_path_for_file(NULL));
    EXPECT_EQ(0, create_path((dir / "k").c_str()));
    EXPECT_TRUE(is_dir(dir / "k"));
    EXPECT_FALSE(is_dir(dir / "zolvex_plain_name.dat"));
    // Many of the calls above fail, yet nothing may be logged. This overload reports through its
    // result alone, unlike the joining one, which logs its failures.
    EXPECT_EQ("", log_text_take());
}

// ---- whole-file operations ----------------------------------------------------

TEST_F(FilesPathTest, OpenCreateReadWrite) {
    std::string p = dir / "data.txt";
    // Opening for reading must not create the file, so the first open of a missing file fails.
    EXPECT_EQ(-1, open_readonly(p.c_str()));

    // A fixed umask makes the expected 0644 independent of the environment in which the tests run.
    mode_t saved = umask(022);
    int fd = open_file(p.c_str(), 0);
    umask(saved);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0644u, mode_of(p));
    ASSERT_EQ(5, write(fd, "hello", 5));
    close(fd);

    fd = open_file(p.c_str(), 0);  // keeps the content
    close(fd);
    long size = -1;
    // Zero means that the file exists and -1 that it doesn't, so the result can't be used as a
    // truth value. The size started at -1 to show that the call fills it in.
    EXPECT_EQ(0, is_file_exists(p.c_str(), &size));
    EXPECT_EQ(5, size);
    fd = open_file(p.c_str(), 1);  // truncates
    close(fd);
    EXPECT_EQ(0, is_file_exists(p.c_str(), &size));
    EXPECT_EQ(0, size);

    EXPECT_EQ(5, write_file(p.c_str(), "world", 5));
    fd = create_file(p.c_str());
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(0, is_file_exists(p.c_str(), &size));
    EXPECT_EQ(0, size);
    // Missing parent directories are not created by a write; callers have to make them first.
    EXPECT_EQ(-1, write_file((dir / "no/such/dir").c_str(), "x", 1));
    EXPECT_EQ(-1, is_file_exists((dir / "missing").c_str(), &size));
    EXPECT_EQ(0, size);
    EXPECT_EQ(-1, is_file_exists("  ", &size));
    EXPECT_EQ(-1, is_file_exists(NULL, &size));
    EXPECT_EQ(0, is_file_exists(dir.path.c_str(), NULL));  // anything that exists
    EXPECT_EQ(0, is_directory_exists(dir.path.c_str()));
    EXPECT_EQ(-1, is_directory_exists(p.c_str()));
    EXPECT_EQ(-1, is_directory_exists((dir / "missing").c_str()));
}

TEST_F(FilesPathTest, ReadIntoBufferTable) {
    put(dir / "hello", "hello");
    put(dir / "empty", "");
    struct row_s {
        const char* file;
        int size;
        int want;
        const char* text;  // the buffer's start afterwards
        // A zero byte follows the data only if the buffer has room for it. Five bytes get one with
        // sizes 10 and 6, but not with size 5, and an empty file leaves the buffer untouched even
        // with size 10. Callers must go by the returned length.
        int zero_at;       // -1: the byte after the data must be untouched
    } rows[] = {
        {"hello", 10, 5, "hello", 5}, {"hello", 6, 5, "hello", 5}, {"hello", 5, 5, "hello", -1},
        {"hello", 3, 3, "hel", -1},   {"empty", 10, 0, "", -1},    {"missing", 10, -1, "", -1},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(testing::Message() << r.file << " size " << r.size);
        char buf[16];
        // The buffer is larger than any size passed, and the filler makes a byte written after the
        // data visible.
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(r.want, read_file((dir / r.file).c_str(), buf, r.size));
        EXPECT_EQ(0, memcmp(buf, r.text, strlen(r.text)));
        // A failed read returns -1, which is no index; for it and for the empty file the first
        // byte is checked instead.
        int after = r.want > 0 ? r.want : 0;
        if (r.zero_at >= 0)
            EXPECT_EQ(0, buf[r.zero_at]);
        else
            EXPECT_EQ('#', buf[after]);
    }
    char buf[8];
    EXPECT_EQ(5, read_textfile((dir / "hello").c_str(), buf, sizeof(buf)));
    EXPECT_STREQ("hello", buf);
}

TEST_F(FilesPathTest, ReadWholeFile) {
    std::string text(100000, 'q');
    // A different last byte exposes a read that stops early or returns the wrong end of the file.
    text[99999] = 'z';
    put(dir / "big", text);
    unsigned size = 7;
    char* data = read_file((dir / "big").c_str(), &size);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(100000u, size);
    // Building the string without a length reads up to the first zero byte, so this also requires
    // a terminator right behind the 100000 bytes. The caller must free the block.
    EXPECT_EQ(text, std::string(data));
    free(data);

    put(dir / "empty", "");
    size = 7;
    // An empty file gives null and size 0, just like a missing one, so a caller can't tell the two
    // apart from this result. The 7 put into size beforehand shows that it is reset in both cases.
    EXPECT_EQ(nullptr, read_file((dir / "empty").c_str(), &size));
    EXPECT_EQ(0u, size);
    size = 7;
    EXPECT_EQ(nullptr, read_file((dir / "missing").c_str(), &size));
    EXPECT_EQ(0u, size);
}

// The whole-file operations take regular files only. A FIFO would block
// the open (no writer, no reader) or the write (nobody reads); each call runs
// in a forked child under a watchdog, with the node in place and a writer
// or reader nowhere.
TEST_F(FilesPathTest, WholeFileOperationsRefuseFifosAndDevices) {
    std::string fifo = dir / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    struct op_s {
        const char* name;
        // Returns true when the operation gave its own failure value. The write passes 1 << 17 =
        // 131072 bytes, more than a pipe holds by default on Linux, so a write that got through to
        // a FIFO with no reader would block and not slip by.
        std::function<bool(const char*)> refused;
    } ops[] = {
        {"read_file into a buffer",
         [](const char* p) {
             char buf[16];
             return read_file(p, buf, sizeof buf) == -1;
         }},
        {"read_textfile",
         [](const char* p) {
             char buf[16];
             return read_textfile(p, buf, sizeof buf) == -1;
         }},
        {"read_file whole",
         [](const char* p) {
             unsigned size = 7;
             return read_file(p, &size) == NULL && size == 0;
         }},
        {"readlines_from_file", [](const char* p) { return readlines_from_file(p, 0, NULL, NULL) == -1; }},
        {"write_file", [](const char* p) { return write_file(p, std::string(1 << 17, 'w').data(), 1 << 17) == -1; }},
        {"open_regular_file O_RDONLY", [](const char* p) { return open_regular_file(p, O_RDONLY, 0) == -1; }},
        {"open_regular_file O_WRONLY|O_CREAT",
         [](const char* p) { return open_regular_file(p, O_WRONLY | O_CREAT, 0644) == -1; }},
    };
    // The devices fail in other ways than a FIFO if they are let through: /dev/null reads as empty
    // and swallows writes, and /dev/zero has no end.
    for (const char* node : {fifo.c_str(), "/dev/null", "/dev/zero"}) {
        for (const op_s& op : ops) {
            SCOPED_TRACE(std::string(op.name) + " on " + node);
            // The child exits with 0 if the operation refused the node and 1 if it did not. After
            // 10 seconds the alarm ends it, which arrives here as -SIGALRM and tells a hang from a
            // wrong result.
            int rc = run_forked([&] { return op.refused(node) ? 0 : 1; }, 10);
            EXPECT_EQ(0, rc) << (rc == -SIGALRM ? "hung" : "not refused");
        }
    }
    struct stat st;
    // lstat looks at the node itself, to make sure that the refused write did not replace the FIFO
    // with a regular file.
    EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    // Regular files, and links to them, still work.
    put(dir / "plain", "abc");
    ASSERT_EQ(0, symlink((dir / "plain").c_str(), (dir / "link").c_str()));
    char buf[8] = {};
    EXPECT_EQ(3, read_file((dir / "link").c_str(), buf, sizeof buf));
    // The caller's extra flags still count: a link that is otherwise followed is refused once
    // O_NOFOLLOW is given.
    EXPECT_EQ(-1, open_regular_file((dir / "link").c_str(), O_RDONLY | O_NOFOLLOW, 0));
    int fd = open_regular_file((dir / "new").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The descriptor must come back in blocking mode and closed on exec, though the caller asked
    // for neither.
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}

TEST_F(FilesPathTest, TouchSetsWholeSecondsNow) {
    std::string p = dir / "touched";
    put(p, "x");
    // Old times with odd nanoseconds, so that a touch that changes nothing, or leaves the fraction
    // alone, is noticed.
    struct timespec old[2] = {{1000000000, 123}, {1000000000, 456}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), old, 0));
    int fd = open_readonly(p.c_str());
    ASSERT_GE(fd, 0);
    // The precise clock, as the touch reads it: time() may lag it a tick.
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_EQ(0, file_touch(fd));
    clock_gettime(CLOCK_REALTIME, &after);
    close(fd);
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st));
    // The touched second must lie between the two clock readings. Comparing with a range and not
    // with one value allows for the second changing during the call.
    EXPECT_GE(st.st_mtim.tv_sec, before.tv_sec);
    EXPECT_LE(st.st_mtim.tv_sec, after.tv_sec);
    EXPECT_EQ(0, st.st_mtim.tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, st.st_atim.tv_sec);
    EXPECT_EQ(0, st.st_atim.tv_nsec);

    errno = 0;
    EXPECT_EQ(-1, file_touch(-1));
    EXPECT_EQ(EBADF, errno);
}

struct lines_s {
    std::vector<std::string> seen;
    int stop_at = -1;  // index whose call returns -1
    // When false, the callback returns 0 for empty lines, so that they are seen without being
    // counted.
    bool count_empty = true;
};

// The callback's result steers the reader: 1 counts the line, 0 passes over it and -1 ends the
// reading. The stop check comes before the line is stored, so with stop_at 1 the first line is
// kept, the second is refused and the total is 1. The default of -1 equals no size and so doesn't
// stop anything.
int collect_line(void* ctx, char* line) {
    lines_s* l = (lines_s*)ctx;
    if ((int)l->seen.size() == l->stop_at) return -1;
    l->seen.push_back(line);
    return line[0] || l->count_empty ? 1 : 0;
}

TEST_F(FilesPathTest, ReadLines) {
    std::string p = dir / "lines";
    put(p, "first\n  second  \n");
    lines_s all;
    // Blanks around a line are removed, and the newline at the end of the file is followed by one
    // more, empty, line: three in all. A limit of 0 reads the whole file.
    EXPECT_EQ(3, readlines_from_file(p.c_str(), 0, &all, collect_line));
    EXPECT_EQ((std::vector<std::string>{"first", "second", ""}), all.seen);

    lines_s skip_empty;
    skip_empty.count_empty = false;
    EXPECT_EQ(2, readlines_from_file(p.c_str(), 0, &skip_empty, collect_line));
    EXPECT_EQ(3u, skip_empty.seen.size());

    lines_s stop;
    stop.stop_at = 1;
    EXPECT_EQ(1, readlines_from_file(p.c_str(), 0, &stop, collect_line));
    EXPECT_EQ((std::vector<std::string>{"first"}), stop.seen);

    put(p, "abc\ndef\nghi");
    lines_s cut;
    // The limit counts bytes and can cut a line: the first five are "abc", the newline and "d". A
    // limit beyond the 11 bytes of the file, as below, changes nothing.
    EXPECT_EQ(2, readlines_from_file(p.c_str(), 5, &cut, collect_line));
    EXPECT_EQ((std::vector<std::string>{"abc", "d"}), cut.seen);
    lines_s whole;
    EXPECT_EQ(3, readlines_from_file(p.c_str(), 100, &whole, collect_line));
    EXPECT_EQ("", log_text_take());

    lines_s none;
    EXPECT_EQ(-1, readlines_from_file((dir / "missing").c_str(), 0, &none, collect_line));
    EXPECT_TRUE(none.seen.empty());
    std::string log = log_text_take();
    EXPECT_EQ(1, text_count(log, "readlines_from_file: unable to open " + (dir / "missing") + "\n")) << log;
}

// ---- sweeping a directory ---------------------------------------------------

struct sweep_file_s {
    const char* name;
    long age;  // seconds since last access; negative: accessed in the future
    // Made as a directory. Its name and age would match several rows, but a sweep must leave it
    // alone.
    bool dir;
};

// Ages of 7200 and 10 lie far from the limit of 3600, so the time the test itself takes can't move
// a file across it. The names cover upper case, no extension, a hidden file and a name where only
// the last extension counts.
const sweep_file_s kSweepFiles[] = {
    {"old.tmp", 7200, false},   {"OLD2.TMP", 7200, false}, {"new.tmp", 10, false}, {"future.tmp", -100, false},
    {"old.log", 7200, false},   {"new.log", 10, false},    {"noext", 7200, false}, {".hidden.tmp", 7200, false},
    {"x.tmp.bak", 7200, false}, {"sub.tmp", 7200, true},
};

// Asks for the table's names one by one and doesn't read the directory, so a file that isn't in
// the table would go unnoticed.
std::set<std::string> listing(const std::string& d) {
    std::set<std::string> names;
    for (const sweep_file_s& f : kSweepFiles)
        if (access((d + "/" + f.name).c_str(), F_OK) == 0) names.insert(f.name);
    return names;
}

TEST_F(FilesPathTest, DeleteFilesByExtensionAndAge) {
    struct row_s {
        int age;
        const char* ext;
        int flags;
        // What is not listed must survive, which in every row includes the hidden file and the
        // directory. With age 0 the plain sweep ignores age and takes even future.tmp, whereas
        // with DELETE_FILES_YOUNGER it takes future.tmp alone. An empty, blank or null extension
        // matches all extensions.
        std::set<std::string> removed;
    } rows[] = {
        {3600, "tmp", 0, {"old.tmp", "OLD2.TMP"}},
        {3600, "tmp", DELETE_FILES_YOUNGER, {"new.tmp", "future.tmp"}},
        {3600, "tmp", DELETE_FILES_OTHER_EXT, {"old.log", "noext", "x.tmp.bak"}},
        {3600, "tmp", DELETE_FILES_OTHER_EXT | DELETE_FILES_YOUNGER, {"new.log"}},
        {0, "tmp", 0, {"old.tmp", "OLD2.TMP", "new.tmp", "future.tmp"}},
        {0, "tmp", DELETE_FILES_YOUNGER, {"future.tmp"}},
        {0, "LOG", 0, {"old.log", "new.log"}},
        {3600, "", 0, {"old.tmp", "OLD2.TMP", "old.log", "noext", "x.tmp.bak"}},
        {3600, " ", DELETE_FILES_YOUNGER, {"new.tmp", "new.log", "future.tmp"}},
        {3600, NULL, 0, {"old.tmp", "OLD2.TMP", "old.log", "noext", "x.tmp.bak"}},
        {100000, "tmp", 0, {}},
    };
    int n = 0;
    for (const row_s& r : rows) {
        SCOPED_TRACE(testing::Message() << "age " << r.age << " ext " << str_or_null(r.ext) << " flags " << r.flags);
        // A new directory for each row, so the files deleted by one row are there again for the
        // next.
        std::string d = dir / ("sweep" + std::to_string(n++));
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        time_t now = time(NULL);
        std::set<std::string> all;
        for (const sweep_file_s& f : kSweepFiles) {
            std::string p = d + "/" + f.name;
            if (f.dir)
                ASSERT_EQ(0, mkdir(p.c_str(), 0755));
            else
                put(p, "x");
            // Set after the file is written, since writing would renew the modification time. An
            // age of -100 gives a time 100 seconds ahead.
            struct timespec times[2] = {{now - f.age, 0}, {now - f.age, 0}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), times, 0));
            all.insert(f.name);
        }
        // With a trailing slash every other time: both forms name the directory.
        std::string arg = n % 2 ? d + "/" : d;
        EXPECT_EQ((int)r.removed.size(), delete_files(arg.c_str(), r.age, r.ext, r.flags));
        std::set<std::string> want;
        // set_difference needs sorted input, which std::set provides. The result is what should be
        // left after the sweep.
        std::set_difference(all.begin(), all.end(), r.removed.begin(), r.removed.end(),
                            std::inserter(want, want.begin()));
        EXPECT_EQ(want, listing(d));
    }
}

TEST_F(FilesPathTest, DeleteFilesRefusesBadDirectories) {
    put(dir / "file", "x");
    EXPECT_EQ(-1, delete_files(NULL, 0, "tmp", 0));
    EXPECT_EQ(-1, delete_files("", 0, NULL, 0));  // never "/"
    EXPECT_EQ(-1, delete_files("  ", 0, NULL, 0));
    EXPECT_EQ(-1, delete_files((dir / "file").c_str(), 0, NULL, 0));
    EXPECT_EQ(-1, delete_files((dir / "missing").c_str(), 0, NULL, 0));
    EXPECT_EQ(-1, delete_files(std::string(4095, 'd').c_str(), 0, NULL, 0));
    // A valid directory with nothing to delete gives 0, so callers can tell it from a refusal. The
    // file must still be there afterwards, although its own path was passed as a directory above.
    EXPECT_EQ(0, delete_files(dir.path.c_str(), 100000, "tmp", 0));
    EXPECT_EQ(0, access((dir / "file").c_str(), F_OK));
}

}  // namespace
