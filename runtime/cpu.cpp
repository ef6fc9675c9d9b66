/*
 * Detects processor features and hands out performance cores to threads. Raw CPUID registers are
 * read first, then decoded into one process-wide record that later callers share. A second part
 * keeps a mutex-guarded table of performance cores with a pin count each: cpu_core_init must build
 * it before pinning can choose a core, cpu_bind_to_pcore claims an entry and moves the thread, and
 * release_pcore clears the count.
 */
#include "runtime/cpu.h"

#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/thread.h"

// The macOS bodies of the feature record, core types, table building and
// pinning live in platform/macos/cpu_macos.cpp.
#if !ZOLVEX_MACOS

// Code the kernel resolvers reach runs while the dynamic loader relocates the
// library, before any sanitizer runtime is ready: it must not be
// instrumented and must not call into libc (memcpy/memset included).
#define CPU_RESOLVER_SAFE __attribute__((no_sanitize("address", "undefined", "thread"), no_instrument_function))

static cpu_features g_features;  // zero at load, filled once
// Holds 48 characters and a terminator. The record's brand pointer refers to this buffer, so
// copies of the record share it.
static char g_brand[49];
static uint32_t g_max_leaf;      // kept for the core-type leaf

// Forced inline so that it takes on the uninstrumented state of its callers. The volatile keeps
// the compiler from reusing an earlier result, which matters in get_core_type, where the same leaf
// answers differently on each CPU.
CPU_RESOLVER_SAFE static inline __attribute__((always_inline)) void cpuid(uint32_t leaf, uint32_t sub, uint32_t* a,
                                                                           uint32_t* b, uint32_t* c, uint32_t* d) {
    __asm__ volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(sub));
}

CPU_RESOLVER_SAFE void cpu_read_regs(cpu_id_regs_s* r) {
    uint32_t a, b, c, d;
    // Cleared field by field, since a memset is not allowed here. Registers the processor does not
    // offer stay 0 and so decode as missing features.
    r->leaf1_ecx = r->leaf1_edx = r->leaf7_ebx = 0;
    r->leaf4_eax = r->leaf4_ebx = 0;
    r->xcr0 = 0;
    for (int i = 0; i < 12; i++) r->brand_regs[i] = 0;

    cpuid(0, 0, &a, &b, &c, &d);
    r->max_leaf = a;
    // Each leaf is asked for only within the reported maximum; Intel processors answer a higher
    // basic leaf with data from another one, which would decode as false features.
    if (r->max_leaf >= 1) {
        cpuid(1, 0, &a, &b, &c, &d);
        r->leaf1_ecx = c;
        r->leaf1_edx = d;
        // XGETBV faults unless the OS has enabled XSAVE.
        if ((c & (1u << 27)) && (c & (1u << 28))) {
            uint32_t lo, hi;
            // ECX 0 selects XCR0, returned in two halves: high in EDX, low in EAX.
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            r->xcr0 = ((uint64_t)hi << 32) | lo;
        }
    }
    if (r->max_leaf >= 4) {
        cpuid(4, 0, &a, &b, &c, &d);
        r->leaf4_eax = a;
        r->leaf4_ebx = b;
    }
    if (r->max_leaf >= 7) {
        cpuid(7, 0, &a, &b, &c, &d);
        r->leaf7_ebx = b;
    }
    // Extended leaves have a maximum of their own, and the brand string is taken only when all
    // three of its leaves exist.
    cpuid(0x80000000u, 0, &a, &b, &c, &d);
    r->max_ext_leaf = a;
    if (r->max_ext_leaf >= 0x80000004u) {
        for (uint32_t i = 0; i < 3; i++) {
            cpuid(0x80000002u + i, 0, &a, &b, &c, &d);
            r->brand_regs[4 * i] = a;
            r->brand_regs[4 * i + 1] = b;
            r->brand_regs[4 * i + 2] = c;
            r->brand_regs[4 * i + 3] = d;
        }
    }
}

CPU_RESOLVER_SAFE static inline __attribute__((always_inline)) uint8_t bit(uint32_t v, int n) {
    return (uint8_t)((v >> n) & 1u);
}

// The leaf limits are tested again here, so hand-made registers with stray values in an
// unsupported leaf decode the same way as real ones.
CPU_RESOLVER_SAFE void cpu_features_decode(const cpu_id_regs_s* r, cpu_features* f, char* brand_buf) {
    uint32_t ecx = r->max_leaf >= 1 ? r->leaf1_ecx : 0;
    uint32_t edx = r->max_leaf >= 1 ? r->leaf1_edx : 0;
    uint32_t ebx7 = r->max_leaf >= 7 ? r->leaf7_ebx : 0;

    f->sse = bit(edx, 25);
    f->sse2 = bit(edx, 26);
    f->sse3 = bit(ecx, 0);
    f->ssse3 = bit(ecx, 9);
    f->sse4_1 = bit(ecx, 19);
    f->sse4_2 = bit(ecx, 20);
    f->fma = bit(ecx, 12);

    uint8_t avx = 0, avx2 = 0, avx512 = 0;
    // AVX needs the OS to save both SSE and AVX state (mask 0x6); AVX-512 needs three further
    // state bits (0xe6). With xcr0 0x7 the first test passes and the second fails, so AVX is
    // reported and the AVX-512 fields stay 0, whatever leaf 7 says.
    if (bit(ecx, 27) && bit(ecx, 28) && (r->xcr0 & 0x6) == 0x6) {
        avx = 1;
        avx2 = bit(ebx7, 5);
        avx512 = (r->xcr0 & 0xe6) == 0xe6;
    }
    f->avx = avx;
    f->avx2 = avx2;
    f->avx512f = avx512 & bit(ebx7, 16);
    f->avx512dq = avx512 & bit(ebx7, 17);
    f->avx512ifma = avx512 & bit(ebx7, 21);
    f->avx512pf = avx512 & bit(ebx7, 26);
    f->avx512er = avx512 & bit(ebx7, 27);
    f->avx512cd = avx512 & bit(ebx7, 28);
    f->avx512bw = avx512 & bit(ebx7, 30);
    f->avx512vl = avx512 & bit(ebx7, 31);

    // Leaf 4 is Intel's; other vendors leave it empty (cache type 0).
    f->cache_line_size = 64;
    f->cache_levels = 0;
    if (r->max_leaf >= 4 && (r->leaf4_eax & 0x1f) != 0) {
        // The field holds the line size minus one: 0x3f gives 64. When leaf 4 is empty the default
        // of 64 stays.
        f->cache_line_size = (r->leaf4_ebx & 0xfff) + 1;
        f->cache_levels = (r->leaf4_eax >> 5) & 0x7;
    }

    brand_buf[0] = 0;
    if (r->max_ext_leaf >= 0x80000004u) {
        for (int i = 0; i < 12; i++) {
            // Characters are packed lowest byte first: 0x65746e49 unpacks to "Inte".
            uint32_t v = r->brand_regs[i];
            brand_buf[4 * i] = (char)(v & 0xff);
            brand_buf[4 * i + 1] = (char)((v >> 8) & 0xff);
            brand_buf[4 * i + 2] = (char)((v >> 16) & 0xff);
            brand_buf[4 * i + 3] = (char)(v >> 24);
        }
    }
    // Ends the string even when the processor fills all 48 characters. Without brand leaves the
    // string is empty, because the first byte was cleared above.
    brand_buf[48] = 0;
    f->brand = brand_buf;
    f->detected = 0;
}

CPU_RESOLVER_SAFE const cpu_features* cpu_features_get() {
    // Filled while the library loads (the kernel resolvers ask first), so
    // later readers never race with the fill.
    if (!g_features.detected) {
        // Left without an initialiser, which could turn into a memset call; cpu_read_regs writes
        // each field itself.
        cpu_id_regs_s regs;
        cpu_read_regs(&regs);
        cpu_features_decode(&regs, &g_features, g_brand);
        g_max_leaf = regs.max_leaf;
        // Set last, after the record and g_max_leaf are complete.
        g_features.detected = 1;
    }
    return &g_features;
}

cpu_features detect_cpu_features() {
    return *cpu_features_get();
}

const char* cpu_architecture_name(const cpu_features* f) {
    // Tested from the highest level down, so the first match is the best one. AVX2 without FMA
    // falls through the second test and gives "AVX2".
    if (f->avx512f) return "AVX512";
    if (f->avx2 && f->fma) return "AVX2,FMA";
    if (f->avx2) return "AVX2";
    if (f->avx && f->fma) return "AVX,FMA";
    if (f->avx) return "AVX";
    if (f->sse4_2) return "SSE4.2";
    return "Intel Generic";
}

const char* get_cpu_architecture() {
    return cpu_architecture_name(cpu_features_get());
}

void print_cpu_features() {
    const cpu_features* f = cpu_features_get();
    printf("CPU Features detected:\n");
    printf("CPU: %s\n", f->brand);
    printf("SSE: %d, SSE2: %d, SSE3: %d, SSSE3: %d, SSE4.1: %d, SSE4.2: %d\n", f->sse, f->sse2, f->sse3, f->ssse3,
           f->sse4_1, f->sse4_2);
    printf("AVX: %d, AVX2: %d, AVX512F: %d, FMA: %d\n", f->avx, f->avx2, f->avx512f, f->fma);
    printf("AVX512DQ: %d, AVX512IFMA: %d, AVX512PF: %d, AVX512ER: %d\n", f->avx512dq, f->avx512ifma, f->avx512pf,
           f->avx512er);
    printf("AVX512CD: %d, AVX512BW: %d, AVX512VL: %d\n", f->avx512cd, f->avx512bw, f->avx512vl);
    printf("Cache Line Size: %u bytes, Cache Levels: %u\n", f->cache_line_size, f->cache_levels);
    fflush(stdout);
}

#endif  // !ZOLVEX_MACOS

// ---- core table ----

enum { CORE_TABLE_MAX = 32 };

// One performance core and the number of claims counted on it since the table was built or the
// core was released.
struct core_entry_s {
    int cpu;
    int pins;
};

// The mutex guards all the other fields. Static initialisation makes the table usable, though
// empty, before cpu_core_init has run.
static struct {
    pthread_mutex_t mutex;
    int ncpus;
    int entries;
    core_entry_s entry[CORE_TABLE_MAX];
} coreinfo = {PTHREAD_MUTEX_INITIALIZER, 0, 0, {}};

#if !ZOLVEX_MACOS
int cpu_core_type_decode(uint32_t eax) {
    // The core type sits in the top byte: 0x40000001 gives 0x40 and so 1, while an EAX of 0 gives
    // -1.
    switch (eax >> 24) {
        case 0x40: return 1;
        case 0x20: return 0;
        default: return -1;
    }
}

int get_core_type(int cpu) {
    // Makes sure g_max_leaf is filled before it is tested.
    cpu_features_get();
    if (g_max_leaf < 0x1a || cpu < 0 || cpu >= CPU_SETSIZE) return -1;
    pthread_t self = pthread_self();
    cpu_set_t saved, one;
    // The caller's affinity is saved first, because the probe below narrows it to a single CPU.
    if (pthread_getaffinity_np(self, sizeof(saved), &saved) != 0) return -1;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Leaf 0x1A describes the core the instruction runs on: without moving
    // there the answer would belong to another CPU.
    if (pthread_setaffinity_np(self, sizeof(one), &one) != 0) return -1;
    uint32_t a, b, c, d;
    cpuid(0x1a, 0, &a, &b, &c, &d);
    // Without this restore the calling thread would stay on the last CPU probed.
    pthread_setaffinity_np(self, sizeof(saved), &saved);
    return cpu_core_type_decode(a);
}
#endif

void cpu_core_init_with(int ncpus, int (*core_type)(int cpu)) {
    // Held across the core_type calls, so that callback must not use any function that locks the
    // table: the mutex is not recursive and the thread would block itself.
    pthread_mutex_lock(&coreinfo.mutex);
    // The full CPU count is kept even when the table stops at 32 entries.
    coreinfo.ncpus = ncpus > 0 ? ncpus : 0;
    coreinfo.entries = 0;
    for (int cpu = 0; cpu < coreinfo.ncpus && coreinfo.entries < CORE_TABLE_MAX; cpu++) {
        if (core_type(cpu) == 1) {
            coreinfo.entry[coreinfo.entries].cpu = cpu;
            coreinfo.entry[coreinfo.entries].pins = 0;
            coreinfo.entries++;
        }
    }
    pthread_mutex_unlock(&coreinfo.mutex);
}

#if !ZOLVEX_MACOS
void cpu_core_init() {
    // sysconf gives -1 on failure, which becomes a count of 0 and an empty table.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_core_init_with(n > 0 ? (int)n : 0, get_core_type);
}
#endif

int cpu_count() {
    pthread_mutex_lock(&coreinfo.mutex);
    int n = coreinfo.ncpus;
    pthread_mutex_unlock(&coreinfo.mutex);
    return n;
}

int cpu_core_entries() {
    pthread_mutex_lock(&coreinfo.mutex);
    int n = coreinfo.entries;
    pthread_mutex_unlock(&coreinfo.mutex);
    return n;
}

int cpu_core_entry(int i, int* pins) {
    int cpu = -1;
    pthread_mutex_lock(&coreinfo.mutex);
    if (i >= 0 && i < coreinfo.entries) {
        cpu = coreinfo.entry[i].cpu;
        // *pins is written only for a valid index, and a caller that wants just the CPU may pass
        // null.
        if (pins) *pins = coreinfo.entry[i].pins;
    }
    pthread_mutex_unlock(&coreinfo.mutex);
    return cpu;
}

int cpu_core_claim(int current, int* stays) {
    *stays = 0;
    pthread_mutex_lock(&coreinfo.mutex);
    if (coreinfo.entries == 0) {
        pthread_mutex_unlock(&coreinfo.mutex);
        return -1;
    }
    int best = 0, least = 10000, here = -1;
    for (int i = 0; i < coreinfo.entries; i++) {
        // The strict comparison keeps the first of equally used entries.
        if (coreinfo.entry[i].pins < least) {
            least = coreinfo.entry[i].pins;
            best = i;
        }
        if (coreinfo.entry[i].cpu == current) here = i;
    }
    // Staying put wins a tie. With CPUs 0, 2 and 4 holding 1, 0 and 0 pins, a thread on CPU 4
    // stays there although the scan picked CPU 2; a thread on CPU 0 is sent to CPU 2.
    if (here >= 0 && coreinfo.entry[here].pins <= least) {
        best = here;
        *stays = 1;
    }
    // Counted under the same lock as the choice, so two threads claiming at once see each other's
    // pins and spread out.
    coreinfo.entry[best].pins++;
    int cpu = coreinfo.entry[best].cpu;
    pthread_mutex_unlock(&coreinfo.mutex);
    return cpu;
}

#if !ZOLVEX_MACOS
int cpu_bind_to_pcore(pthread_t thread) {
    pthread_mutex_lock(&coreinfo.mutex);
    // Also true before the table is built, when both numbers are 0, so pinning does nothing until
    // cpu_core_init has run.
    int all_pcores = coreinfo.entries == coreinfo.ncpus;
    pthread_mutex_unlock(&coreinfo.mutex);
    if (all_pcores) return 0;

    cpu_set_t set;
    if (pthread_getaffinity_np(thread, sizeof(set), &set) != 0) {
        LOG_E("pthread_getaffinity_np failed\n");
        return -1;
    }
    int current = sched_getcpu();
    LOG_E("current cpu: %d\n", current);

    int stays = 0;
    int target = cpu_core_claim(current, &stays);
    // No core types: every thread would land on the first CPU.
    if (target < 0) return current;
    // The claim stays counted, but the thread's affinity is left as it was.
    if (stays) {
        LOG_E("no need to update cpu\n");
        return current;
    }

    CPU_ZERO(&set);
    CPU_SET(target, &set);
    if (pthread_setaffinity_np(thread, sizeof(set), &set) != 0) {
        // Takes back the claim made above, or the core would look busier than it is. The entry is
        // searched by CPU number because the lock was free meanwhile and the table may have been
        // rebuilt; the pins test keeps a count reset in between from going below 0.
        pthread_mutex_lock(&coreinfo.mutex);
        for (int i = 0; i < coreinfo.entries; i++) {
            if (coreinfo.entry[i].cpu == target && coreinfo.entry[i].pins > 0) {
                coreinfo.entry[i].pins--;
                break;
            }
        }
        pthread_mutex_unlock(&coreinfo.mutex);
        LOG_E("pthread_setaffinity_np failed\n");
        return -1;
    }
    LOG_E("updated cpu: %d\n", sched_getcpu());
    return target;
}
#endif

void release_pcore(int cpu) {
    pthread_mutex_lock(&coreinfo.mutex);
    for (int i = 0; i < coreinfo.entries; i++) {
        if (coreinfo.entry[i].cpu == cpu) {
            // Drops all claims on this core at once, not just one. Thread affinities do not
            // change, and a CPU outside the table is ignored.
            coreinfo.entry[i].pins = 0;
            break;
        }
    }
    pthread_mutex_unlock(&coreinfo.mutex);
}

static void* core_test_thread(void* arg) {
    LOG_E("Thread %d started\n", (int)(intptr_t)arg);
    // Keeps the thread alive while cpu_core_test pins it in both rounds.
    zolvex::msleep(2000);
    return NULL;
}

int cpu_core_test() {
    enum { THREADS = 4 };
    cpu_core_init();
    LOG_E("Found %d P-cores\n", cpu_core_entries());
    pthread_t threads[THREADS];
    int started[THREADS];
    for (int i = 0; i < THREADS; i++) {
        // The index travels inside the pointer itself, so the thread never reads the loop
        // variable. Threads that failed to start are skipped below, as their handles are not
        // valid.
        started[i] = create_thread(&threads[i], core_test_thread, (void*)(intptr_t)i, 0) == 0;
        if (started[i]) cpu_bind_to_pcore(threads[i]);
    }
    LOG_E("-------------------------\n");
    for (int i = 0; i < THREADS; i++)
        if (started[i]) cpu_bind_to_pcore(threads[i]);
    for (int i = 0; i < THREADS; i++)
        if (started[i]) pthread_join(threads[i], NULL);
    return 0;
}
