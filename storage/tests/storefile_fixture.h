// Helpers for the tests of the persistent stores: scratch directories, raw
// file access, and child processes that are this test binary started anew
// (so they share no locks or threads with the parent) and can be killed at
// any moment.
#pragma once

#include <sys/types.h>

#include <string>

#include "storage/vectpool.h"

// A fresh directory under TMPDIR (or /tmp), removed with its contents at the
// end of the scope.
struct store_tmpdir_s {
    std::string path;
    store_tmpdir_s();
    ~store_tmpdir_s();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Store configurations: in memory, or file-backed in dir (which must outlive
// the configuration) with the given file prefix.
vectpool_conf_s store_memory_conf();
vectpool_conf_s store_file_conf(const std::string& dir, const char* prefix);

// Whole file as bytes; empty when it cannot be read.
std::string store_read(const std::string& path);
// Creates or replaces the file with exactly these bytes.
bool store_write(const std::string& path, const std::string& bytes);
// Overwrites len bytes at off of an existing file.
bool store_patch(const std::string& path, long off, const void* data, size_t len);
// Size in bytes, -1 when missing.
long store_size(const std::string& path);
bool store_exists(const std::string& path);

// Roles a child can play. Each test file registers its roles at static
// initialisation: store_child_role("name", fn) returns 0 in the test process;
// in a child started for that role it runs fn(arg) and ends the process with
// its result before any test runs.
typedef int (*store_child_fn)(const std::string& arg);
int store_child_role(const char* role, store_child_fn fn);

// A running child; its reports (store_child_report) are readable line by line.
struct store_child_s {
    pid_t pid = -1;
    int out = -1;
    std::string pending;
};
bool store_child_spawn(store_child_s* c, const char* role, const std::string& arg);
// Next line (without its newline) within timeout_ms; false at the end of its
// output or on time-out.
bool store_child_readline(store_child_s* c, std::string* line, int timeout_ms);
// Kills with SIGKILL (when still running) and reaps it: -1 when the kill
// ended it, else the exit code it had ended with.
int store_child_kill(store_child_s* c);
// Waits (bounded) and reaps: the exit code, or -1 when it did not exit normally.
int store_child_wait(store_child_s* c, int timeout_ms);
// Reports a line to the parent at once, on a pipe of its own (not standard
// output, where the library logs).
void store_child_report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
