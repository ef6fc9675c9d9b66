/*
 * Gives the storage tests scratch directories, raw file access and child processes that can be
 * killed. A child is the same executable started again, with its role and argument passed in
 * environment variables; store_child_role recognises the role, runs its function and exits.
 * Reports travel through a pipe into the pending buffer of store_child_s, from which
 * store_child_readline cuts lines. Killing or waiting ends in reap, which collects the exit status
 * and moves the remaining output into pending, so lines can still be read afterwards.
 */
#include "storefile_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace {

const char* const ROLE_VAR = "ZOLVEX_STORE_CHILD";
const char* const ARG_VAR = "ZOLVEX_STORE_ARG";
// A child reports on this descriptor, a pipe to its parent of its own: its
// standard output carries the library's log, which may land inside a line.
const int REPORT_FD = 3;

// Returns 0 even when remove fails, because a nonzero result would stop nftw and leave the
// remaining entries behind.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

store_tmpdir_s::store_tmpdir_s() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/zolvex_store_XXXXXX";
    // mkdtemp fills in the X characters in place. On failure path stays empty, and the destructor
    // then removes nothing.
    if (mkdtemp(&tmpl[0])) path = tmpl;
}

store_tmpdir_s::~store_tmpdir_s() {
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string store_read(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

bool store_write(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked. If it takes 4 of 10, the next turn starts at
        // byte 4 with 6 left.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
    return done == bytes.size();
}

bool store_patch(const std::string& path, long off, const void* data, size_t len) {
    // Without O_CREAT a missing file is an error, and without O_TRUNC the bytes outside the patch
    // stay as they were.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = pwrite(fd, data, len, off);
    close(fd);
    return n == (ssize_t)len;
}

long store_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

bool store_exists(const std::string& path) { return store_size(path) >= 0; }

int store_child_role(const char* role, store_child_fn fn) {
    const char* want = getenv(ROLE_VAR);
    if (!want || strcmp(want, role) != 0) return 0;
    const char* arg = getenv(ARG_VAR);
    int rc = fn(arg ? arg : "");
    // _exit skips the flushing of stdio buffers, static destructors and exit handlers, hence the
    // explicit flushes. The parent sees just the low 8 bits of rc, so a result of -1 would arrive
    // as 255.
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

bool store_child_spawn(store_child_s* c, const char* role, const std::string& arg) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return false;
    // readlink adds no terminating zero; the buffer size passed above leaves room for it.
    exe[n] = 0;
    int fds[2];
    // Close-on-exec keeps the original descriptors out of spawned programs. The child gets the
    // write end through the dup2 action below, whose copy on REPORT_FD stays open across exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;

    std::vector<std::string> env;
    std::string tsan;
    for (char** e = environ; *e; e++) {
        // Inherited copies are dropped, since getenv could otherwise find an old value before the
        // one appended below.
        if (strncmp(*e, ROLE_VAR, strlen(ROLE_VAR)) == 0 || strncmp(*e, ARG_VAR, strlen(ARG_VAR)) == 0) continue;
        if (strncmp(*e, "TSAN_OPTIONS=", 13) == 0) {
            // Existing options are kept and the new one is joined with a colon: halt_on_error=1
            // becomes halt_on_error=1:atexit_sleep_ms=0.
            tsan = *e + 13;
            continue;
        }
        env.emplace_back(*e);
    }
    env.push_back(std::string(ROLE_VAR) + "=" + role);
    env.push_back(std::string(ARG_VAR) + "=" + arg);
    // ThreadSanitizer otherwise waits a second at every child's exit.
    env.push_back("TSAN_OPTIONS=" + tsan + (tsan.empty() ? "" : ":") + "atexit_sleep_ms=0");
    std::vector<char*> envp;
    // Pointers are taken once env is complete, as a later push_back could move the strings.
    for (auto& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    char* argv[] = {exe, nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], REPORT_FD);
    pid_t pid;
    int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held a write end, reading would never reach the end of the output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    c->pid = pid;
    c->out = fds[0];
    c->pending.clear();
    return true;
}

bool store_child_readline(store_child_s* c, std::string* line, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    for (;;) {
        // Buffered lines come first, before the pipe and the deadline are looked at, so a timeout
        // of 0 still returns them. From "b 1 20\nv 3" the caller gets "b 1 20", and "v 3" waits
        // for its newline.
        size_t nl = c->pending.find('\n');
        if (nl != std::string::npos) {
            *line = c->pending.substr(0, nl);
            c->pending.erase(0, nl + 1);
            return true;
        }
        if (c->out < 0) return false;
        long long left = end - now_ms();
        if (left <= 0) return false;
        struct pollfd p = {c->out, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(c->out, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(c->out);
            c->out = -1;
            continue;  // hand out a last line without a newline? none expected
        }
        c->pending.append(buf, (size_t)n);
    }
}

static int reap(store_child_s* c, int timeout_ms) {
    if (c->pid <= 0) return -1;
    long long end = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(c->pid, &status, WNOHANG);
        if (r == c->pid) break;
        if (r < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        // On time-out the child is killed and then waited for without a limit, so no zombie
        // remains, and the result is -1.
        if (now_ms() >= end) {
            kill(c->pid, SIGKILL);
            waitpid(c->pid, &status, 0);
            status = -1;
            break;
        }
        usleep(1000);
    }
    // Clearing pid makes a second call return -1 and keeps a recycled process id from being
    // signalled.
    c->pid = -1;
    if (c->out >= 0) {
        // Keep what the child wrote last for a caller that still reads.
        char buf[4096];
        ssize_t n;
        while ((n = read(c->out, buf, sizeof(buf))) > 0) c->pending.append(buf, (size_t)n);
        close(c->out);
        c->out = -1;
    }
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int store_child_kill(store_child_s* c) {
    // A child that has already exited keeps its process id until it is reaped, so the signal has
    // no effect on it and its exit code survives.
    if (c->pid > 0) kill(c->pid, SIGKILL);
    return reap(c, 10000);
}

int store_child_wait(store_child_s* c, int timeout_ms) { return reap(c, timeout_ms); }

void store_child_report(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf) - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what fitted. A 600-character text is cut to 510,
    // and the newline replaces the terminating zero, for 511 bytes in all.
    if (n > (int)sizeof(buf) - 2) n = (int)sizeof(buf) - 2;
    buf[n++] = '\n';
    ssize_t done = 0;
    while (done < n) {
        ssize_t w = write(REPORT_FD, buf + done, (size_t)(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += w;
    }
}

vectpool_conf_s store_memory_conf() {
    vectpool_conf_s c;
    memset(&c, 0, sizeof c);
    c.numa_node = -1;
    return c;
}

vectpool_conf_s store_file_conf(const std::string& dir, const char* prefix) {
    vectpool_conf_s c = store_memory_conf();
    // Stores pointers, not copies, so prefix has to outlive the configuration just as dir does.
    c.dir = dir.c_str();
    c.prefix = prefix;
    c.ext = "zolvex";
    c.persistent = 1;
    return c;
}
