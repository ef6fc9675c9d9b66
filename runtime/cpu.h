// What the processor can do and which CPUs the library may use.
//
// The feature record is filled once per process from CPUID and XGETBV. The
// distance kernels' load-time resolvers read it before the sanitizer runtimes
// exist, so the functions on that path are uninstrumented and call nothing
// else. Decoding is a pure function of the raw registers so that every
// feature combination can be checked without the matching CPU.
//
// The core table lists the performance cores of a hybrid processor; threads
// can be pinned to the least-used one.
//
// The macOS build (platform/macos) fills the record with fixed values for
// Apple processors (NEON, FMA) and counts every CPU as a performance core.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "platform/platform.h"

struct cpu_features {
    uint8_t sse;
    uint8_t sse2;
    uint8_t sse3;
    uint8_t ssse3;
    uint8_t sse4_1;
    uint8_t sse4_2;
    uint8_t avx;  // AVX and its register state enabled by the OS
    uint8_t avx2;
    uint8_t avx512f;  // AVX-512 fields need the OS to enable the AVX-512 state
    uint8_t avx512dq;
    uint8_t avx512ifma;
    uint8_t avx512pf;
    uint8_t avx512er;
    uint8_t avx512cd;
    uint8_t avx512bw;
    uint8_t avx512vl;
    uint8_t fma;  // as reported, without an OS condition
#if ZOLVEX_MACOS
    uint8_t neon;
#endif
    uint32_t cache_line_size;
    uint32_t cache_levels;
    const char* brand;  // 48 characters at most, leading blanks kept
    uint8_t detected;
};

#if !ZOLVEX_MACOS
// The registers detection reads. A leaf beyond the highest one the CPU
// reports is left zero; xcr0 is read only when OSXSAVE and AVX are set.
struct cpu_id_regs_s {
    uint32_t max_leaf;       // leaf 0 EAX
    uint32_t leaf1_ecx;
    uint32_t leaf1_edx;
    uint32_t leaf7_ebx;      // leaf 7 sub-leaf 0
    uint64_t xcr0;
    uint32_t leaf4_eax;      // leaf 4 sub-leaf 0
    uint32_t leaf4_ebx;
    uint32_t max_ext_leaf;   // leaf 0x80000000 EAX
    uint32_t brand_regs[12]; // leaves 0x80000002..4, EAX EBX ECX EDX each
};

// Executes CPUID/XGETBV for the leaves the CPU has.
void cpu_read_regs(cpu_id_regs_s* regs);
// Fills *out from the registers; brand_buf (49 bytes) receives the brand
// string and out->brand points at it. Leaves `detected` at 0.
void cpu_features_decode(const cpu_id_regs_s* regs, cpu_features* out, char* brand_buf);
#endif
// The process-wide record, filled on first use. Safe to call from an
// indirect-function resolver.
const cpu_features* cpu_features_get();

// A copy of the process-wide record.
cpu_features detect_cpu_features();
// Name of the best instruction-set level: "AVX512", "AVX2,FMA", "AVX2",
// "AVX,FMA", "AVX", "SSE4.2" or "Intel Generic"; on macOS "ARM NEON" (or
// "ARM Unknown" without NEON).
const char* get_cpu_architecture();
const char* cpu_architecture_name(const cpu_features* f);
// Writes the record to standard output.
void print_cpu_features();

// Counts the online CPUs and rebuilds the core table (resets pin counts).
void cpu_core_init();
// Same with the core type of each CPU taken from core_type(cpu).
void cpu_core_init_with(int ncpus, int (*core_type)(int cpu));
// Online CPUs found by the last cpu_core_init, 0 before it.
int cpu_count();
// Entries in the core table (at most 32).
int cpu_core_entries();
// CPU number and pin count of table entry i; -1 when i is out of range.
int cpu_core_entry(int i, int* pins);

// 1 performance core, 0 efficiency core, -1 when the processor tells
// neither or the calling thread cannot run on that CPU.
int get_core_type(int cpu);
#if !ZOLVEX_MACOS
// The same decision for a CPUID leaf 0x1A EAX value.
int cpu_core_type_decode(uint32_t leaf1a_eax);
#endif

// Pins the thread to the least-used performance core. Returns the CPU it was
// pinned to or stays on; 0 when every CPU is a performance core; the current
// CPU, unpinned, when the table is empty; -1 when its affinity cannot be
// read or set.
int cpu_bind_to_pcore(pthread_t thread);
// Counts a thread on the core table: on the entry of CPU `current` when no
// entry is used less, else on the least-used entry (the first of equals).
// Returns that entry's CPU, with *stays 1 when it is `current`; -1 when the
// table is empty. For the pinning bodies.
int cpu_core_claim(int current, int* stays);
// Clears the pin count of that CPU's entry.
void release_pcore(int cpu);
// Pins four sleeping threads twice each, logging what happens. Returns 0.
int cpu_core_test();
