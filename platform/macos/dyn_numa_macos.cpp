// macOS bodies of NUMA placement: the system has no NUMA interface, so
// placement is never usable and the default allocation is kept.
#include "runtime/dyn_numa.h"

#include <atomic>

#include "runtime/log.h"

static std::atomic<bool> g_warned{false};

int dyn_numa_init() {
    if (!g_warned.exchange(true))
        LOG_E("Warning: NUMA support is not available on this platform. Using default memory allocation.\n");
    return -1;
}

void dyn_numa_helper(void*, unsigned long, int) {}

int dyn_numa_is_available() { return -1; }

void dyn_numa_tonode_memory(void*, unsigned long, int) { LOG_E("NUMA memory binding not available.\n"); }

void dyn_numa_cleanup() {}

int dyn_numa_test() {
    dyn_numa_init();
    LOG_E("NUMA initialization failed\n");
    return -1;
}
