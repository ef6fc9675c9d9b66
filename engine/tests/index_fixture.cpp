/*
 * Gives index tests reproducible vectors, checks on the stored graph, scratch directories, child
 * processes and a time limit. The graph checks read the record's stores with plain loads and no
 * lock, so they belong after indexing has settled; they return the offending ids. A test restarts
 * itself through spawn_self, which hands the child its role in an environment variable, and
 * collects the exit code with wait_child.
 */
#include "engine/tests/index_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/graph.h"
#include "engine/record.h"
#include "storage/vectpool.h"

extern char** environ;

namespace ixf {

// Component i depends only on seed + i, so component 1 for seed 5 equals component 0 for seed 6.
void fill_vector(uint64_t seed, int dim, float* out) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    for (int i = 0; i < dim; i++) {
        // splitmix64
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits become a fraction of 2^53, then stretch to the range: z >> 11 equal to
        // 2^52 gives 0.5, and so 0.
        out[i] = (float)((double)(z >> 11) / (double)(1ull << 53) * 2.0 - 1.0);
    }
}

std::vector<float> make_vectors(uint64_t first_seed, int n, int dim) {
    std::vector<float> v((size_t)n * (size_t)dim);
    for (int i = 0; i < n; i++) fill_vector(first_seed + (uint64_t)i, dim, &v[(size_t)i * (size_t)dim]);
    return v;
}

hnsw_s* record_of(Zolvex* z) { return z ? (hnsw_s*)z->get_base(0) : nullptr; }

// An empty result also comes back when the stores are not laid out, so callers check h->vectors
// first.
std::vector<uint32_t> unconnected(hnsw_s* h) {
    std::vector<uint32_t> out;
    if (!h || !h->vectors) return out;
    uint32_t n = h->vectors->size();
    for (uint32_t id = 1; id < n; id++) {
        if (zolvex_is_flag_set_internal(h, id, ZOLVEX_FLAG_FAILED) || zolvex_is_partition_entry(h, id)) continue;
        // Word 1 is the first neighbour, and 0 there means an empty list; an id the list store
        // does not reach counts as unconnected too.
        if (id >= h->lists->size() || ((const uint32_t*)h->lists->get(id))[1] == 0) out.push_back(id);
    }
    return out;
}

// Walks the lists depth first from all partition entry points at once, within the ids that both
// stores hold.
std::vector<uint32_t> unreachable(hnsw_s* h) {
    std::vector<uint32_t> out;
    if (!h || !h->vectors) return out;
    const uint32_t n = h->lists->size() < h->vectors->size() ? h->lists->size() : h->vectors->size();
    std::vector<uint8_t> seen(n, 0);
    std::vector<uint32_t> todo;
    for (const zolvex_partition_s& p : h->partition_table)
        if (p.ep_id && p.ep_id < n && !seen[p.ep_id]) {
            seen[p.ep_id] = 1;
            todo.push_back(p.ep_id);
        }
    while (!todo.empty()) {
        uint32_t id = todo.back();
        todo.pop_back();
        const uint32_t* w = (const uint32_t*)h->lists->get(id);
        for (uint32_t i = 1; i <= h->neighbors && w[i] != 0; i++)
            if (w[i] < n && !seen[w[i]]) {
                // Marked when queued, not when visited, so cycles end and no id is queued twice.
                seen[w[i]] = 1;
                todo.push_back(w[i]);
            }
    }
    // Hidden ids are left out of the report only; the walk above still passes through them.
    for (uint32_t id = 1; id <= h->added && id < n; id++)
        if (!seen[id] && !zolvex_is_flag_set_internal(h, id, ZOLVEX_FLAG_HIDDEN)) out.push_back(id);
    return out;
}

std::vector<uint32_t> malformed_lists(hnsw_s* h) {
    std::vector<uint32_t> out;
    if (!h || !h->vectors) return out;
    uint32_t n = h->lists->size();
    std::vector<uint32_t> seen;
    for (uint32_t id = 1; id < n; id++) {
        const uint32_t* w = (const uint32_t*)h->lists->get(id);
        seen.clear();
        bool bad = false;
        for (uint32_t i = 1; i <= h->neighbors && w[i] != 0; i++) {
            // For id 7 with the list 3, 9, 3 the second 3 is already in seen, so 7 is reported.
            if (w[i] == id || w[i] >= n || std::find(seen.begin(), seen.end(), w[i]) != seen.end()) bad = true;
            seen.push_back(w[i]);
        }
        if (bad) out.push_back(id);
    }
    return out;
}

bool stored_equals(hnsw_s* h, uint32_t caller_id, const float* v) {
    if (!h || !h->vectors || caller_id + 1 >= h->vectors->size()) return false;
    // Caller ids start at 0 and stored ids at 1, so caller id 0 is slot 1. The comparison is
    // bitwise: 0.0 and -0.0 differ.
    return memcmp(h->vectors->get(caller_id + 1), v, (size_t)h->dim * sizeof(float)) == 0;
}

TempDir::TempDir() {
    // In memory where the machine has it: a destroyed index flushes its files.
    char shm[] = "/dev/shm/zolvex_index_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so both templates are writable arrays. If both
    // calls fail, path stays empty and the destructor does nothing.
    char tmp[] = "/tmp/zolvex_index_XXXXXX";
    if (mkdtemp(shm))
        path = shm;
    else if (mkdtemp(tmp))
        path = tmp;
}

TempDir::~TempDir() {
    if (path.empty()) return;
    // FTW_DEPTH visits contents before their directory, which remove could not delete while full.
    // FTW_PHYS removes a symbolic link itself instead of following it, even one that points back
    // to this directory.
    nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// Works only inside a running test, since the filter is built from the current test's name. The
// caller must reap the returned pid; -1 means nothing was started.
pid_t spawn_self(const char* var, const std::string& value, int keep_fd) {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return -1;
    // readlink adds no terminator; the size passed above leaves room for this one.
    exe[n] = 0;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.emplace_back(*e);
    // The rest of the environment is inherited, so a child started by a child sees both variables,
    // and the test must check the inner one first.
    env.push_back(std::string(var) + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once env is complete, because a growing vector may move its strings.
    for (std::string& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    char* argv[] = {exe, &filter[0], nullptr};
    // Only keep_fd survives besides the standard ones: a descriptor the child
    // does not know about (the parent's end of a pipe) must not stay open.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Close-on-exec descriptors go by themselves at the exec. keep_fd is passed over here, but
    // must not carry that flag itself if it is to reach the child.
    for (int fd = 3; fd < 256; fd++)
        if (fd != keep_fd && fcntl(fd, F_GETFD) != -1 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            posix_spawn_file_actions_addclose(&fa, fd);
    pid_t pid;
    int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

pid_t spawn_self_allocations_may_fail(const char* var, const std::string& value) {
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    std::string tsan = getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "";
    // Set in this process just long enough for spawn_self to copy the environment, then put back;
    // no other thread should use the environment meanwhile.
    setenv("ASAN_OPTIONS", (asan + ":allocator_may_return_null=1").c_str(), 1);
    setenv("TSAN_OPTIONS", (tsan + ":allocator_may_return_null=1").c_str(), 1);
    pid_t pid = spawn_self(var, value);
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("TSAN_OPTIONS", tsan.c_str(), 1);
    return pid;
}

size_t address_space_in_use() {
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        // The first field of statm is the total size in pages: 1000 pages of 4096 bytes give
        // 4096000.
        if (fscanf(f, "%ld", &pages) != 1) pages = 0;
        fclose(f);
    }
    return pages > 0 ? (size_t)pages * (size_t)sysconf(_SC_PAGESIZE) : 0;
}

int wait_child(pid_t pid) {
    int status = 0;
    // A failed spawn's -1 must not reach waitpid, which would take it to mean whichever child ends
    // first.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Watchdog::state_s {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

Watchdog::Watchdog(double seconds, const char* what) : s_(new state_s) {
    // Copied, so the thread does not depend on the caller's string staying alive.
    std::string name = what;
    s_->thread = std::thread([s = s_, seconds, name] {
        std::unique_lock<std::mutex> g(s->mu);
        // The predicate absorbs spurious wakeups and a destructor that ran before the wait began;
        // false means the time passed with done still unset.
        if (!s->cv.wait_for(g, std::chrono::duration<double>(seconds), [s] { return s->done; })) {
            fprintf(stderr, "watchdog: %s did not finish within %.0f s\n", name.c_str(), seconds);
            fflush(stderr);
            abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        // Setting done under the mutex keeps the wakeup from falling between the thread's check
        // and its sleep. The lock must be released before the join, as the thread needs it to
        // leave its wait.
        std::lock_guard<std::mutex> g(s_->mu);
        s_->done = true;
    }
    s_->cv.notify_all();
    // The thread uses the state until it ends, so the delete has to follow the join.
    s_->thread.join();
    delete s_;
}

}  // namespace ixf
