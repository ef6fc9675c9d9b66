// Helpers for the tests that drive whole indexes through the public objects:
// test vectors, a look at the record and the graph behind an index, scratch
// directories, child processes running the current test, and a watchdog
// that turns a hang into a failure.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "zolvex.h"

struct hnsw_s;

namespace ixf {

// Sanitizer and unoptimised builds run the engine many times slower: the
// tests that build large graphs scale their sizes by this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
inline int sized(int fast, int slow) { return kSlowBuild ? slow : fast; }

// The vector for `seed`: dim floats in [-1, 1), the same in every process.
void fill_vector(uint64_t seed, int dim, float* out);
// n vectors, seeds first_seed, first_seed + 1, ... one after another.
std::vector<float> make_vectors(uint64_t first_seed, int n, int dim);

hnsw_s* record_of(Zolvex* z);
// Stored ids 1..last-stored that are neither connected (list word 1) nor a
// partition entry point nor flagged as a failed add. Needs the layout.
std::vector<uint32_t> unconnected(hnsw_s* h);
// Stored ids 1..added, not hidden (deleted, duplicate, failed), that no
// path of neighbour lists reaches from a partition entry point: no search
// can find them. Needs the layout.
std::vector<uint32_t> unreachable(hnsw_s* h);
// Stored ids whose list names an id twice, names itself or an id beyond the store.
std::vector<uint32_t> malformed_lists(hnsw_s* h);
// The caller's id's stored vector equals v.
bool stored_equals(hnsw_s* h, uint32_t caller_id, const float* v);

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
};

// Starts this test again in a fresh process with var=value set; keep_fd, when
// not -1, stays open in the child under the same number.
pid_t spawn_self(const char* var, const std::string& value, int keep_fd = -1);
// spawn_self with the sanitizers' allocators told to report a failed
// allocation (null) rather than abort: for children that run short of memory.
pid_t spawn_self_allocations_may_fail(const char* var, const std::string& value);
// The child's gtest result (its exit code), or -1 when it died of a signal.
int wait_child(pid_t pid);
// Bytes of address space the process holds now (0 when unknown): a limit
// just above it leaves room for little more.
size_t address_space_in_use();

// Aborts the process, naming `what`, unless destroyed within `seconds`.
class Watchdog {
public:
    Watchdog(double seconds, const char* what);
    ~Watchdog();

private:
    struct state_s;
    state_s* s_;
};

}  // namespace ixf
