/*
 * Runs test bodies in child processes and holds the small helpers such tests share. run_in_child
 * goes through gtest's EXPECT_EXIT and gets the exit code back through a pointer kept in the
 * predicate, while run_forked forks directly and decodes the waitpid status itself. Inside a
 * child, child_check adds to a per-process counter that child_failures reads, so the parent learns
 * of failures through the exit code the body returns. The two scope types undo their work in their
 * destructors.
 */
#include "runtime/tests/child_fixture.h"

#include <errno.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/tests/logcapture_fixture.h"

namespace {

int g_child_failures;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    // The result is ignored and 0 returned, so nftw goes on with the rest of the tree when one
    // entry cannot be deleted.
    remove(path);
    return 0;
}

struct exit_code_s {
    int* code;
    bool operator()(int status) const {
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The code is stored before the verdict, so run_in_child can return it even when the
        // expectation fails.
        return *code == 0 || *code == CHILD_SKIP;
    }
};

}  // namespace

int run_in_child(const std::function<int()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int code = -1;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer waits a second at every exit, _exit included; children
    // are many and have no stray threads to wait for.
    const char* tsan = getenv("TSAN_OPTIONS");
    scoped_env_s fast_exit("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0").c_str());
#endif
    EXPECT_EXIT(
        {
            int rc = body();
            fflush(stdout);
            fflush(stderr);
            _exit(rc);
        },
        exit_code_s{&code}, "");
    return code;
}

int run_forked(const std::function<int()>& body, unsigned watchdog_s) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(watchdog_s);
        int rc = body();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the atexit handlers and static destructors inherited from the parent.
        _exit(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

bool child_check(bool ok, const char* what, const char* file, int line, const std::string& detail) {
    if (!ok) {
        g_child_failures++;
        fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
        if (!detail.empty()) fprintf(stderr, "  detail: %s\n", detail.c_str());
    }
    return ok;
}

int child_failures() { return g_child_failures; }

std::string log_text_take() {
    std::string text;
    for (const std::string& line : logcap_lines()) text += line;
    logcap_clear();
    return text;
}

int text_count(const std::string& text, const std::string& needle) {
    if (needle.empty()) return 0;
    int n = 0;
    // The search resumes behind the match: "aa" is found twice in "aaaa", not three times.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
    return n;
}

scoped_env_s::scoped_env_s(const char* n, const char* value) : name(n) {
    // The old value is copied before setenv or unsetenv, which may invalidate the pointer getenv
    // gave.
    const char* v = getenv(n);
    had = v != NULL;
    if (had) old = v;
    if (value)
        setenv(n, value, 1);
    else
        unsetenv(n);
}

scoped_env_s::~scoped_env_s() {
    if (had)
        setenv(name.c_str(), old.c_str(), 1);
    else
        unsetenv(name.c_str());
}

scratch_dir_s::scratch_dir_s() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/zolvex_test_XXXXXX";
    if (mkdtemp(&tmpl[0])) path = tmpl;
}

scratch_dir_s::~scratch_dir_s() {
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS deletes symbolic links instead of following them.
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
