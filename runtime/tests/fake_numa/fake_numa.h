// What the stand-in libnuma saw, read by tests through fake_numa_stats.
#pragma once

#include <stddef.h>

struct fake_numa_stats_s {
    int masks_allocated;
    int masks_freed;
    int membind_calls;
    unsigned long last_membind_bits;
    int tonode_calls;
    void* last_tonode_addr;
    size_t last_tonode_len;
    int last_tonode_node;
};

typedef void (*fake_numa_stats_fn)(struct fake_numa_stats_s*);
