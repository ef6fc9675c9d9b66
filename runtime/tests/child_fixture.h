// Test cases that need a fresh process: once-only state (call-once loads,
// directory caches, the logger, warning flags) starts cold there, and the
// environment of the moment, loader search path included, applies from
// start-up.
#pragma once

#include <functional>
#include <string>

// Exit code of a child whose case cannot be run on this machine.
enum { CHILD_SKIP = 77 };

// Runs body in this test binary started anew (gtest's thread-safe death-test
// style: a new process image) and returns the exit code body returned, or -1 when
// the child did not exit normally. A code other than 0 or CHILD_SKIP fails
// the calling test and shows the child's standard error.
int run_in_child(const std::function<int()>& body);

// Runs body in a forked copy of this process (no new image: the caller's
// fixture state is there) under a watchdog: the child is ended by SIGALRM
// after watchdog_s seconds. Returns body's exit code, or minus the signal
// that ended the child (-SIGALRM: it hung).
int run_forked(const std::function<int()>& body, unsigned watchdog_s);

// For use inside a child: reports a false condition on standard error and
// counts it; the body returns child_failures() != 0.
bool child_check(bool ok, const char* what, const char* file, int line, const std::string& detail = "");
int child_failures();
#define CHILD_CHECK(cond, ...) child_check((cond), #cond, __FILE__, __LINE__, ##__VA_ARGS__)

// Everything logged since the last call, as one text (logcapture_fixture
// collects it; logcap_start first).
std::string log_text_take();
// Non-overlapping occurrences of needle in text.
int text_count(const std::string& text, const std::string& needle);

// Sets (value non-null) or unsets an environment variable for a scope.
struct scoped_env_s {
    std::string name;
    bool had;
    std::string old;
    scoped_env_s(const char* name, const char* value);
    ~scoped_env_s();
};

// A fresh directory under TMPDIR (or /tmp), removed with its contents at the
// end of the scope.
struct scratch_dir_s {
    std::string path;
    scratch_dir_s();
    ~scratch_dir_s();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};
