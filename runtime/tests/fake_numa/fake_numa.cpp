// A stand-in for libnuma with the seven functions the library resolves. The
// node count comes from FAKE_NUMA_NODES (default 1; 0 or less: NUMA not
// available); FAKE_NUMA_NO_MASK makes mask allocation fail. Built without
// numa_tonode_memory when FAKE_NUMA_PARTIAL is defined.
#include "fake_numa.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

struct bitmask {
    unsigned long size;
    unsigned long* maskp;
};

namespace {

// Placement runs on many threads at once.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
fake_numa_stats_s g_stats;

struct locked_s {
    locked_s() { pthread_mutex_lock(&g_lock); }
    ~locked_s() { pthread_mutex_unlock(&g_lock); }
};

int nodes() {
    const char* v = getenv("FAKE_NUMA_NODES");
    return v ? atoi(v) : 1;
}

}  // namespace

extern "C" {

int numa_available(void) { return nodes() > 0 ? 0 : -1; }

int numa_max_node(void) { return nodes() - 1; }

struct bitmask* numa_allocate_nodemask(void) {
    if (getenv("FAKE_NUMA_NO_MASK")) return NULL;
    struct bitmask* b = (struct bitmask*)calloc(1, sizeof(*b));
    if (!b) return NULL;
    b->size = 64;
    b->maskp = (unsigned long*)calloc(1, sizeof(unsigned long));
    locked_s l;
    g_stats.masks_allocated++;
    return b;
}

struct bitmask* numa_bitmask_setbit(struct bitmask* b, unsigned int n) {
    if (n < b->size) b->maskp[0] |= 1UL << n;
    return b;
}

void numa_set_membind(struct bitmask* b) {
    locked_s l;
    g_stats.last_membind_bits = b->maskp[0];
    g_stats.membind_calls++;
}

void numa_bitmask_free(struct bitmask* b) {
    if (!b) return;
    free(b->maskp);
    free(b);
    locked_s l;
    g_stats.masks_freed++;
}

#ifndef FAKE_NUMA_PARTIAL
void numa_tonode_memory(void* start, size_t size, int node) {
    locked_s l;
    g_stats.last_tonode_addr = start;
    g_stats.last_tonode_len = size;
    g_stats.last_tonode_node = node;
    g_stats.tonode_calls++;
}
#endif

void fake_numa_stats(struct fake_numa_stats_s* out) {
    locked_s l;
    memcpy(out, &g_stats, sizeof(*out));
}

}  // extern "C"
