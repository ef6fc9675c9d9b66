// macOS bodies of the CPU feature record, core types, core table and pinning.
//
// Every arm64 Apple processor has NEON and fused multiply-add, so the record
// is fixed. The system names no current CPU and offers no CPU sets: every CPU
// counts as a performance core, and pinning sets a Mach affinity tag, which
// is only a placement hint.
#include "runtime/cpu.h"

#include <stdio.h>

#include "runtime/log.h"
#include "platform/macos/macsys.h"

static const cpu_features g_features = [] {
    cpu_features f = {};
    f.fma = 1;
    f.neon = 1;
    f.brand = NULL;
    f.detected = 1;
    return f;
}();

const cpu_features* cpu_features_get() { return &g_features; }

cpu_features detect_cpu_features() { return g_features; }

const char* cpu_architecture_name(const cpu_features* f) { return f->neon ? "ARM NEON" : "ARM Unknown"; }

const char* get_cpu_architecture() { return cpu_architecture_name(cpu_features_get()); }

void print_cpu_features() {
    // The same lines on every Apple processor.
    printf("CPU Features detected:\n");
    printf("ARM CPU Features:\n");
    printf("NEON:    Yes (mandatory in AArch64)\n");
    printf("CRC32:   Yes\n");
    printf("Crypto:  No\n");
    printf("FP16:    Yes\n");
    printf("DotProd: Yes\n");
    printf("I8MM:    No\n");
    printf("SVE:     No\n");
    fflush(stdout);
}

int get_core_type(int) { return 1; }

void cpu_core_init() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_core_init_with(n > 0 ? (int)n : 0, get_core_type);
}

int cpu_bind_to_pcore(pthread_t thread) {
    if (cpu_core_entries() == cpu_count()) return 0;
    // No call names the CPU a thread runs on.
    LOG_E("current cpu: %d\n", 0);
    int stays = 0;
    int cpu = cpu_core_claim(0, &stays);
    if (cpu < 0) return 0;
    if (stays) {
        LOG_E("no need to update cpu\n");
        return 0;
    }
    thread_affinity_policy_data_t policy = {cpu};
    // A hint the system may ignore (Apple silicon does): its result changes nothing.
    thread_policy_set(pthread_mach_thread_np(thread), THREAD_AFFINITY_POLICY, (thread_policy_t)&policy,
                      THREAD_AFFINITY_POLICY_COUNT);
    LOG_E("updated cpu: %d\n", 0);
    return cpu;
}
