/*
 * Opens libnuma at run time, looks up the seven functions used here and places a thread's memory
 * through them. The load runs once and fills one atomic slot per function; g_handle is stored last
 * and only when every check has passed, so a non-null handle is the sign that placement is usable.
 * Callers go through dyn_numa_init first; the placing functions then read the slots, and log
 * instead of calling when one is empty. Cleanup empties the slots and closes the library for good.
 */
#include "runtime/dyn_numa.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "runtime/log.h"
#include "platform/platform.h"

// macOS has no NUMA: its stubs are in platform/macos/dyn_numa_macos.cpp.
#if !ZOLVEX_MACOS

namespace {

struct bitmask;  // libnuma's node mask, only ever handled through its pointer

// No libnuma header is included, so the compiler cannot compare these signatures with the real
// functions. A wrong parameter type would build and go wrong only at the call.
typedef struct bitmask* (*allocate_nodemask_fn)(void);
typedef int (*available_fn)(void);
typedef struct bitmask* (*bitmask_setbit_fn)(struct bitmask*, unsigned int);
typedef void (*set_membind_fn)(struct bitmask*);
typedef void (*bitmask_free_fn)(struct bitmask*);
typedef void (*tonode_memory_fn)(void*, size_t, int);
typedef int (*max_node_fn)(void);

// Written by the one load (and by cleanup), read by placing threads later;
// atomics make the hand-over explicit.
std::atomic<void*> g_handle{nullptr};
std::atomic<allocate_nodemask_fn> g_allocate_nodemask{nullptr};
std::atomic<available_fn> g_available{nullptr};
std::atomic<bitmask_setbit_fn> g_bitmask_setbit{nullptr};
std::atomic<set_membind_fn> g_set_membind{nullptr};
std::atomic<bitmask_free_fn> g_bitmask_free{nullptr};
std::atomic<tonode_memory_fn> g_tonode_memory{nullptr};
std::atomic<max_node_fn> g_max_node{nullptr};

// Spent by the first load whatever its outcome and not reset by cleanup, which is why a later init
// cannot bring the library back.
pthread_once_t g_load_once = PTHREAD_ONCE_INIT;

void clear_functions() {
    g_allocate_nodemask.store(nullptr);
    g_available.store(nullptr);
    g_bitmask_setbit.store(nullptr);
    g_set_membind.store(nullptr);
    g_bitmask_free.store(nullptr);
    g_tonode_memory.store(nullptr);
    g_max_node.store(nullptr);
}

void close_library() {
    // The exchange hands the handle to one caller only, so a second cleanup finds null and skips
    // dlclose. The slots are emptied before the close because they point into code that may then
    // be unmapped.
    void* handle = g_handle.exchange(nullptr);
    clear_functions();
    if (handle) dlclose(handle);
}

// dlerror's text lives only until the next loader call: keep a copy.
template <typename F>
bool resolve(void* handle, const char* name, std::atomic<F>& slot, char* err, size_t err_size) {
    // A failed lookup leaves the slot as it was and overwrites err; without a dlerror text, the
    // symbol name is used.
    F fn = reinterpret_cast<F>(dlsym(handle, name));
    if (!fn) {
        const char* e = dlerror();
        snprintf(err, err_size, "%s", e ? e : name);
        return false;
    }
    slot.store(fn);
    return true;
}

void dyn_numa_load() {
    // Without the development package only the runtime name is installed.
    static const char* const kNames[] = {"libnuma.so", "libnuma.so.1"};
    void* handle = NULL;
    char err[512] = "unknown error";
    for (const char* name : kNames) {
        handle = dlopen(name, RTLD_LAZY);
        if (handle) break;
        const char* e = dlerror();
        if (e) snprintf(err, sizeof(err), "%s", e);
    }
    if (!handle) {
        LOG_E("Warning: NUMA requested but not available. Using default memory allocation.\n");
        LOG_E("Failed to load libnuma: %s, install numa libraries to enable numa support\n", err);
        return;
    }

    dlerror();
    // &= does not short-circuit: every symbol is looked up even after a miss, and err ends up with
    // the last failure. One missing symbol rejects the whole library.
    bool all = true;
    all &= resolve(handle, "numa_allocate_nodemask", g_allocate_nodemask, err, sizeof(err));
    all &= resolve(handle, "numa_available", g_available, err, sizeof(err));
    all &= resolve(handle, "numa_bitmask_setbit", g_bitmask_setbit, err, sizeof(err));
    all &= resolve(handle, "numa_set_membind", g_set_membind, err, sizeof(err));
    all &= resolve(handle, "numa_bitmask_free", g_bitmask_free, err, sizeof(err));
    all &= resolve(handle, "numa_tonode_memory", g_tonode_memory, err, sizeof(err));
    all &= resolve(handle, "numa_max_node", g_max_node, err, sizeof(err));

    if (!all) {
        LOG_E("Failed to load NUMA functions: %s\n", err);
    } else if (g_available.load()() < 0) {
        LOG_E("NUMA is not available on this system.\n");
    } else {
        int max_node = g_max_node.load()();
        // numa_max_node gives the highest node number, not a count: 0 means one node, and 1 is
        // logged as 2 nodes.
        if (max_node == 0) {
            LOG_E("Warning: NUMA is available but only a single NUMA node exists. There is no performance benefit "
                  "in using NUMA binding. Skipping NUMA optimizations.\n");
        } else {
            LOG_E("NUMA detected with %d nodes. Enabling NUMA optimizations.\n", max_node + 1);
            g_handle.store(handle);
            return;
        }
    }
    clear_functions();
    dlclose(handle);
}

void bind_thread_to_node(int node) {
    // Copied to locals first, so the pointers tested for null are the ones called below.
    allocate_nodemask_fn allocate = g_allocate_nodemask.load();
    bitmask_setbit_fn setbit = g_bitmask_setbit.load();
    set_membind_fn membind = g_set_membind.load();
    bitmask_free_fn release = g_bitmask_free.load();
    if (!allocate || !setbit || !membind || !release) {
        LOG_E("NUMA memory binding functions are unavailable.\n");
        return;
    }
    struct bitmask* mask = allocate();
    if (!mask) {
        LOG_E("Failed to allocate NUMA bitmask.\n");
        return;
    }
    setbit(mask, (unsigned)node);
    // The kernel takes over the mask's contents as the thread's policy, so the mask can be freed
    // straight after.
    membind(mask);
    release(mask);
}

}  // namespace

int dyn_numa_init() {
    pthread_once(&g_load_once, dyn_numa_load);
    return g_handle.load() ? 0 : -1;
}

void dyn_numa_helper(void* addr, unsigned long len, int node) {
    if (node < 0 || !addr) return;
    bind_thread_to_node(node);
    dyn_numa_tonode_memory(addr, len, node);
}

int dyn_numa_is_available() {
    available_fn available = g_available.load();
    return available ? available() : -1;
}

void dyn_numa_tonode_memory(void* addr, unsigned long len, int node) {
    tonode_memory_fn tonode = g_tonode_memory.load();
    if (!tonode) {
        LOG_E("NUMA memory binding not available.\n");
        return;
    }
    tonode(addr, len, node);
}

void dyn_numa_cleanup() { close_library(); }

int dyn_numa_test() {
    if (dyn_numa_init() != 0) {
        LOG_E("NUMA initialization failed\n");
        return -1;
    }
    printf("NUMA is available\n");
    fflush(stdout);
    bind_thread_to_node(0);
    const unsigned long size = 1UL << 20;
    void* block = malloc(size);
    if (block) {
        dyn_numa_tonode_memory(block, size, 0);
        free(block);
    }
    // Uses up the process's one load: after a successful self-test dyn_numa_init answers -1.
    dyn_numa_cleanup();
    return 0;
}

#endif  // !ZOLVEX_MACOS
