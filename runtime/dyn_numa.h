// NUMA placement through libnuma opened at run time (no link-time
// dependency).
//
// The library is loaded once per process, on the first dyn_numa_init (or
// dyn_numa_test), as "libnuma.so" or else its runtime name "libnuma.so.1".
// NUMA placement is usable only with more than one node; otherwise the
// library is closed again and every later dyn_numa_init answers -1 without
// retrying or logging. Problems are logged once, never failing the caller.
#pragma once

// 0 when NUMA placement is usable, else -1.
int dyn_numa_init();

// Binds the calling thread's memory policy to `node` (in force for all its
// later allocations) and moves [addr, addr + len) there. Nothing for a
// negative node or a null address.
void dyn_numa_helper(void* addr, unsigned long len, int node);

// numa_available() of the loaded library, -1 when none is loaded.
int dyn_numa_is_available();

// Moves a range to a node; logs when the library is not loaded.
void dyn_numa_tonode_memory(void* addr, unsigned long len, int node);

// Closes the library; NUMA stays unusable for the rest of the process. Only
// when no other thread is placing memory.
void dyn_numa_cleanup();

// Self-test: binds to node 0, moves 1 MiB there, then cleans up. 0 when
// NUMA was usable, else -1.
int dyn_numa_test();
