// Memory figures of the machine and of this process.
//
// The machine: total and available physical memory. The process: a snapshot
// of its virtual, resident, shared and private memory, peak resident size,
// stack and heap and a breakdown of its mappings, the difference of two
// snapshots, and a report of either through the logger. Files that cannot be
// read leave their figures 0; nothing here fails its caller.
//
// The macOS build takes the machine figures and the snapshot from the Mach
// host and task calls (platform/macos/meminfo_macos.cpp); its record ends in
// two task sizes instead of the resident page count.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

struct memory_usage_s {
    uint64_t virtual_size;
    uint64_t resident_size;
    uint64_t shared_size;
    uint64_t private_size;        // resident - shared, 0 when shared is not smaller
    uint64_t mapped_files_size;   // = data_files_size
    int32_t mapped_files_count;   // = file_mapping_count
    uint64_t stack_size;          // the main stack mapping
    uint64_t heap_size;           // the heap mapping, or an estimate without one
    uint64_t peak_resident_size;
    uint64_t private_dirty;
    uint64_t private_clean;
    uint64_t shared_dirty;
    uint64_t shared_clean;
    uint64_t swap_size;
    uint64_t physical_footprint;  // not measured on Linux; stays 0
    uint64_t code_size;           // executable mappings that are not libraries
    uint64_t library_size;        // executable mappings of libraries
    uint64_t data_files_size;     // readable, file-backed, non-executable mappings
    uint64_t anonymous_size;      // every other mapping except heap and stack
    int32_t mapping_count;
    int32_t file_mapping_count;
    int32_t library_mapping_count;
#if ZOLVEX_MACOS
    uint64_t task_resident_size;  // the task's basic information, bytes
    uint64_t task_virtual_size;
#else
    int64_t resident_pages;
#endif
    int32_t is_difference;        // 1 for the result of memory_usage_diff
};

// Total physical memory in bytes, cached after the first non-zero answer.
uint64_t get_total_memory();
// Available physical memory in bytes, never cached; 0 when nothing can be read.
uint64_t get_available_memory();
// "%.2f %s" with B, KB, MB, GB or TB, in a per-thread buffer valid until the
// thread's next call.
const char* format_memory_size(unsigned long long bytes);
// Total, available and used memory on standard output.
void print_memory_info();

// 0, or -1 for a null record.
int memory_usage_get(memory_usage_s* usage);
// out = now - before: sizes never wrap (a shrunk size is 0, the macOS task
// sizes too), counts are signed differences; the mapping breakdown is not
// carried. 0, or -1 for a null pointer.
int memory_usage_diff(const memory_usage_s* now, const memory_usage_s* before, memory_usage_s* out);
// Logs the report; detailed > 0 adds the categories and the mapping breakdown.
void memory_usage_print(const memory_usage_s* usage, const char* prefix, int detailed);

#if !ZOLVEX_MACOS
// Reads "/proc/..." under this directory instead of "/" (null or "" restores
// the real files). For tests; set it before probing.
void meminfo_set_root(const char* root);
#endif
