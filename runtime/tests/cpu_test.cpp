// test-label: threaded
#include "runtime/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- decoding ----

enum : uint32_t {
    // The prefix names the CPUID register: EDX and ECX belong to leaf 1, EBX7 to leaf 7. The
    // unsigned underlying type leaves room for bit 31.
    EDX_SSE = 1u << 25,
    EDX_SSE2 = 1u << 26,
    ECX_SSE3 = 1u << 0,
    ECX_SSSE3 = 1u << 9,
    ECX_FMA = 1u << 12,
    ECX_SSE41 = 1u << 19,
    ECX_SSE42 = 1u << 20,
    ECX_OSXSAVE = 1u << 27,
    ECX_AVX = 1u << 28,
    EBX7_AVX2 = 1u << 5,
    EBX7_AVX512F = 1u << 16,
    EBX7_AVX512DQ = 1u << 17,
    EBX7_AVX512BW = 1u << 30,
    EBX7_AVX512VL = 1u << 31,
};

const uint32_t kSseAll = ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42;

// Builds a register set with SSE and SSE2 always present. Whatever is not passed in stays zero, so
// leaf 4 describes no cache and the brand leaves are not offered unless a test fills them in.
cpu_id_regs_s regs(uint32_t max_leaf, uint32_t ecx, uint32_t ebx7, uint64_t xcr0) {
    cpu_id_regs_s r = {};
    r.max_leaf = max_leaf;
    r.leaf1_ecx = ecx;
    r.leaf1_edx = EDX_SSE | EDX_SSE2;
    r.leaf7_ebx = ebx7;
    r.xcr0 = xcr0;
    return r;
}

// Decodes into a record of its own: the record points into its own brand buffer.
struct Decoded {
    cpu_features f;
    char brand[49];
    explicit Decoded(const cpu_id_regs_s& r) {
        // The filler makes a field the decoder forgets to write show up as 0x5a instead of passing
        // for a 0.
        memset(this, 0x5a, sizeof *this);
        cpu_features_decode(&r, &f, brand);
    }
};

// A vector feature counts only when its CPUID bit is set and the system saves its registers, which
// xcr0 tells. 0x3 lacks bit 2, the YMM state, so AVX and AVX2 are both off. 0x7 has it. AVX-512
// needs bits 5 to 7 as well: 0xe7 has them, while 0x67 lacks bit 7 and falls back to AVX2. The
// name follows the highest level left, with FMA added only to AVX or AVX2.
TEST(CpuFeatures, DecodingFeatureCombinations) {
    const uint32_t avx_os = ECX_OSXSAVE | ECX_AVX;
    struct Case {
        const char* what;
        cpu_id_regs_s r;
        uint8_t avx, avx2, fma, avx512f;
        const char* arch;
    } cases[] = {
        {"SSE only", regs(7, kSseAll, 0, 0), 0, 0, 0, 0, "SSE4.2"},
        {"nothing past SSE2", regs(7, 0, 0, 0), 0, 0, 0, 0, "Intel Generic"},
        {"AVX2 without YMM state", regs(7, kSseAll | avx_os, EBX7_AVX2, 0x3), 0, 0, 0, 0, "SSE4.2"},
        {"AVX without OSXSAVE", regs(7, kSseAll | ECX_AVX, EBX7_AVX2, 0x7), 0, 0, 0, 0, "SSE4.2"},
        {"AVX without FMA", regs(7, kSseAll | avx_os, 0, 0x7), 1, 0, 0, 0, "AVX"},
        {"AVX and FMA", regs(7, kSseAll | avx_os | ECX_FMA, 0, 0x7), 1, 0, 1, 0, "AVX,FMA"},
        {"AVX2 without FMA", regs(7, kSseAll | avx_os, EBX7_AVX2, 0x7), 1, 1, 0, 0, "AVX2"},
        {"AVX2 and FMA", regs(7, kSseAll | avx_os | ECX_FMA, EBX7_AVX2, 0x7), 1, 1, 1, 0, "AVX2,FMA"},
        {"AVX-512 enabled", regs(7, kSseAll | avx_os | ECX_FMA, EBX7_AVX2 | EBX7_AVX512F, 0xe7), 1, 1, 1, 1,
         "AVX512"},
        {"AVX-512 without its state", regs(7, kSseAll | avx_os | ECX_FMA, EBX7_AVX2 | EBX7_AVX512F, 0x7), 1, 1,
         1, 0, "AVX2,FMA"},
        {"AVX-512 state incomplete", regs(7, kSseAll | avx_os | ECX_FMA, EBX7_AVX2 | EBX7_AVX512F, 0x67), 1, 1,
         1, 0, "AVX2,FMA"},
        {"AVX-512 whatever else", regs(7, avx_os, EBX7_AVX512F, 0xe7), 1, 0, 0, 1, "AVX512"},
        // Leaf 7 lies beyond the highest leaf: its register is not believed.
        {"leaf 7 not offered", regs(6, kSseAll | avx_os | ECX_FMA, EBX7_AVX2 | EBX7_AVX512F, 0xe7), 1, 0, 1, 0,
         "AVX,FMA"},
        // FMA is taken as reported.
        {"FMA without AVX state", regs(7, kSseAll | ECX_FMA, 0, 0), 0, 0, 1, 0, "SSE4.2"},
        {"no leaf 1", regs(0, kSseAll | avx_os | ECX_FMA, EBX7_AVX2, 0x7), 0, 0, 0, 0, "Intel Generic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d(c.r);
        EXPECT_EQ(c.avx, d.f.avx);
        EXPECT_EQ(c.avx2, d.f.avx2);
        EXPECT_EQ(c.fma, d.f.fma);
        EXPECT_EQ(c.avx512f, d.f.avx512f);
        EXPECT_STREQ(c.arch, cpu_architecture_name(&d.f));
        // Decoding alone leaves detected at 0; the record from cpu_features_get has it at 1.
        EXPECT_EQ(0, d.f.detected);
    }
}

// The bits written as shifts are those of avx512ifma (21), avx512pf (26), avx512er (27) and
// avx512cd (28). With everything switched on, a field read from the wrong bit can still pass here;
// the table above tells the main ones apart.
TEST(CpuFeatures, DecodingEveryBit) {
    cpu_id_regs_s r = regs(7, kSseAll | ECX_OSXSAVE | ECX_AVX | ECX_FMA,
                           EBX7_AVX2 | EBX7_AVX512F | EBX7_AVX512DQ | (1u << 21) | (1u << 26) | (1u << 27) |
                               (1u << 28) | EBX7_AVX512BW | EBX7_AVX512VL,
                           0xe7);
    Decoded d(r);
    uint8_t all[] = {d.f.sse,        d.f.sse2,     d.f.sse3,     d.f.ssse3,      d.f.sse4_1,   d.f.sse4_2,
                     d.f.avx,        d.f.avx2,     d.f.avx512f,  d.f.avx512dq,   d.f.avx512ifma, d.f.avx512pf,
                     d.f.avx512er,   d.f.avx512cd, d.f.avx512bw, d.f.avx512vl,   d.f.fma};
    for (size_t i = 0; i < sizeof all; i++) EXPECT_EQ(1, all[i]) << i;

    // max_leaf and xcr0 keep their values, so the zeros expected below come from the feature bits
    // and not from a missing leaf or state.
    r.leaf1_ecx = 0;
    r.leaf1_edx = 0;
    r.leaf7_ebx = 0;
    Decoded e(r);
    uint8_t none[] = {e.f.sse,        e.f.sse2,     e.f.sse3,     e.f.ssse3,      e.f.sse4_1,   e.f.sse4_2,
                      e.f.avx,        e.f.avx2,     e.f.avx512f,  e.f.avx512dq,   e.f.avx512ifma, e.f.avx512pf,
                      e.f.avx512er,   e.f.avx512cd, e.f.avx512bw, e.f.avx512vl,   e.f.fma};
    for (size_t i = 0; i < sizeof none; i++) EXPECT_EQ(0, none[i]) << i;
}

// In leaf 4, eax holds the cache type in bits 0 to 4 and the level in bits 5 to 7, and the low
// bits of ebx hold the line size minus one. 3 | (2 << 5) is thus type 3 at level 2, and 127 gives
// 128-byte lines. Without a usable answer the line size stays 64 and the level count 0.
TEST(CpuFeatures, CacheLineFromLeafFour) {
    struct Case {
        uint32_t max_leaf, eax, ebx;
        uint32_t line, levels;
    } cases[] = {
        {7, 1u | (1u << 5), 63, 64, 1},    // level-1 data cache, 64-byte lines
        {4, 3u | (2u << 5), 127, 128, 2},  // level-2 unified cache, 128-byte lines
        {7, 0, 0, 64, 0},                  // leaf answers nothing (not Intel): keep 64
        {3, 1u | (1u << 5), 127, 64, 0},   // leaf not offered
    };
    for (const Case& c : cases) {
        cpu_id_regs_s r = regs(c.max_leaf, 0, 0, 0);
        r.leaf4_eax = c.eax;
        r.leaf4_ebx = c.ebx;
        Decoded d(r);
        EXPECT_EQ(c.line, d.f.cache_line_size) << c.max_leaf << " " << c.eax;
        EXPECT_EQ(c.levels, d.f.cache_levels) << c.max_leaf << " " << c.eax;
    }
}

TEST(CpuFeatures, BrandString) {
    const char text[49] = "  Test Processor 9000 @ 1.00GHz                 ";
    cpu_id_regs_s r = regs(7, 0, 0, 0);
    r.max_ext_leaf = 0x80000008u;
    // Only the 48 characters are copied, without a terminator. The decoder has to add its own as
    // the 49th byte of brand, which the filler has made non-zero.
    memcpy(r.brand_regs, text, 48);
    Decoded d(r);
    // This compares addresses: the record refers to the buffer beside it, so a copied Decoded
    // would still point into the one it came from.
    EXPECT_EQ(d.brand, d.f.brand);
    EXPECT_EQ(std::string(text, 48), std::string(d.f.brand));  // leading blanks kept

    // The brand text comes from extended leaves 0x80000002 to 0x80000004. With a highest leaf of
    // 0x80000001 it must be ignored, although brand_regs is still filled.
    r.max_ext_leaf = 0x80000001u;
    Decoded without(r);
    EXPECT_STREQ("", without.f.brand);
}

TEST(CpuFeatures, ThisProcessor) {
    const cpu_features* f = cpu_features_get();
    EXPECT_EQ(1, f->detected);
    EXPECT_EQ(f, cpu_features_get());
    cpu_features copy = detect_cpu_features();
    // The comparison takes in the brand pointer itself, so both records must refer to the same
    // buffer, not just to equal text.
    EXPECT_EQ(0, memcmp(&copy, f, sizeof copy));
    ASSERT_NE(nullptr, f->brand);
    EXPECT_LE(strlen(f->brand), 48u);
    EXPECT_GE(f->cache_line_size, 16u);
    // The compiler's own detection agrees (it checks the OS state too).
    __builtin_cpu_init();
    // The builtin may return any non-zero value for yes; the double negation makes it 1, to match
    // the field.
    EXPECT_EQ(!!__builtin_cpu_supports("sse2"), f->sse2);
    EXPECT_EQ(!!__builtin_cpu_supports("sse4.1"), f->sse4_1);
    EXPECT_EQ(!!__builtin_cpu_supports("avx"), f->avx);
    EXPECT_EQ(!!__builtin_cpu_supports("avx2"), f->avx2);
    EXPECT_EQ(!!__builtin_cpu_supports("fma"), f->fma);
    EXPECT_EQ(!!__builtin_cpu_supports("avx512f"), f->avx512f);
    EXPECT_STREQ(cpu_architecture_name(f), get_cpu_architecture());
}

TEST(CpuFeatures, PrintoutGoesToStandardOutput) {
    // Text buffered earlier would otherwise be written to the temporary file and spoil the check
    // that the printout starts at position 0.
    fflush(stdout);
    char path[] = "/tmp/zolvex_cpu_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    int saved = dup(1);
    dup2(fd, 1);
    print_cpu_features();
    // The printout must leave the buffer while descriptor 1 is still the file; after the switch
    // back it would go to the real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out(4096, 0);
    // fd shares its file position with descriptor 1, so it now stands at the end; pread reads from
    // the start regardless.
    ssize_t n = pread(fd, &out[0], out.size(), 0);
    close(fd);
    unlink(path);
    ASSERT_GT(n, 0);
    out.resize((size_t)n);
    const cpu_features* f = cpu_features_get();
    char last[96];
    snprintf(last, sizeof last, "Cache Line Size: %u bytes, Cache Levels: %u\n", f->cache_line_size, f->cache_levels);
    EXPECT_EQ(0u, out.find("CPU Features detected:\nCPU: "));
    EXPECT_NE(std::string::npos, out.find("\nSSE: 1, SSE2: 1, SSE3: "));
    EXPECT_NE(std::string::npos, out.find("\nAVX512CD: "));
    // The line must be the very end of the printout, with nothing behind it.
    EXPECT_EQ(out.size() - strlen(last), out.find(last));
}

// ---- core types and the core table ----

TEST(CpuCores, CoreTypeDecoding) {
    // The type is in the top byte: 0x40 gives 1, a performance core, and 0x20 gives 0. Any other
    // value, zero included, gives -1 for unknown.
    EXPECT_EQ(1, cpu_core_type_decode(0x40000001u));
    EXPECT_EQ(0, cpu_core_type_decode(0x20000001u));
    EXPECT_EQ(-1, cpu_core_type_decode(0));
    EXPECT_EQ(-1, cpu_core_type_decode(0x10000000u));
    EXPECT_EQ(-1, get_core_type(-1));
    EXPECT_EQ(-1, get_core_type(1 << 20));
}

// Gives the CPUs this thread may run on in ascending order, or an empty list if the mask cannot be
// read, in which case the pinning tests skip themselves.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// CPUID describes the CPU it is executed on, so asking about another one can mean moving the
// thread there. The mask must be the same again after all the queries.
TEST(CpuCores, CoreTypeLeavesAffinityAsItWas) {
    cpu_set_t before, after;
    ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof before, &before));
    for (int cpu : allowed_cpus()) {
        int t = get_core_type(cpu);
        EXPECT_TRUE(t == -1 || t == 0 || t == 1) << cpu;
    }
    ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof after, &after));
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(CpuCores, TableFromCoreTypes) {
    // cpu_count reports all 40 CPUs even though the table stops at 32 entries.
    cpu_core_init_with(40, [](int) { return 1; });
    EXPECT_EQ(40, cpu_count());
    ASSERT_EQ(32, cpu_core_entries());  // the first 32 only
    EXPECT_EQ(31, cpu_core_entry(31, nullptr));
    EXPECT_EQ(-1, cpu_core_entry(32, nullptr));

    // CPUs 0, 3, 6 and 9 get type 1 and are the only ones entered, so entry i holds CPU 3 * i.
    // Both type 0 and unknown cores are left out.
    cpu_core_init_with(12, [](int cpu) { return cpu % 3 == 0 ? 1 : cpu % 3 == 1 ? 0 : -1; });
    ASSERT_EQ(4, cpu_core_entries());
    for (int i = 0; i < 4; i++) {
        // Starting from -1 shows that the call really stored the 0.
        int pins = -1;
        EXPECT_EQ(3 * i, cpu_core_entry(i, &pins));
        EXPECT_EQ(0, pins);
    }

    cpu_core_init_with(6, [](int) { return -1; });
    EXPECT_EQ(6, cpu_count());
    EXPECT_EQ(0, cpu_core_entries());

    // Replaces the made-up tables with one for the real machine, where the number of performance
    // cores is not known, only its limits.
    cpu_core_init();
    EXPECT_EQ((int)sysconf(_SC_NPROCESSORS_ONLN), cpu_count());
    EXPECT_LE(cpu_core_entries(), 32);
    EXPECT_LE(cpu_core_entries(), cpu_count());
}

// A thread that waits until told to stop, so that it can be pinned.
struct Parked {
    // Must stay ahead of t: members are initialised in this order, and the thread reads stop as
    // soon as it starts.
    std::atomic<bool> stop{false};
    std::thread t;
    Parked() : t([this] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }) {}
    ~Parked() {
        // The flag has to be set before the join, which would otherwise wait forever.
        stop = true;
        t.join();
    }
    cpu_set_t affinity() {
        cpu_set_t s;
        pthread_getaffinity_np(t.native_handle(), sizeof s, &s);
        return s;
    }
};

// Looks a CPU number up in the table and returns its pin count, or -1 if it has no entry. A count
// of 0 therefore still means that the core is listed.
int pins_of(int cpu) {
    for (int i = 0; i < cpu_core_entries(); i++) {
        int pins;
        if (cpu_core_entry(i, &pins) == cpu) return pins;
    }
    return -1;
}

// Two performance cores among more CPUs, both CPUs this process may use.
static int g_p0, g_p1;
// Reads the two globals at each call, so they must be set before cpu_core_init_with asks for the
// types.
int hybrid_type(int cpu) {
    return cpu == g_p0 || cpu == g_p1 ? 1 : 0;
}

TEST(CpuCores, PinningSpreadsOverPerformanceCores) {
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
    g_p0 = cpus[0];
    g_p1 = cpus[1];
    // The count reaches one CPU past g_p1, so at least one core is not a performance core. With
    // CPUs 0 and 1 it is 3, and CPU 2 has type 0. If all had type 1, no pinning would take place.
    cpu_core_init_with(g_p1 + 2, hybrid_type);
    ASSERT_EQ(2, cpu_core_entries());

    Parked a, b;
    int ca = cpu_bind_to_pcore(a.t.native_handle());
    int cb = cpu_bind_to_pcore(b.t.native_handle());
    ASSERT_TRUE(ca == g_p0 || ca == g_p1) << ca;
    ASSERT_TRUE(cb == g_p0 || cb == g_p1) << cb;
    EXPECT_NE(ca, cb);  // the second goes to the less used core
    EXPECT_EQ(1, pins_of(g_p0));
    EXPECT_EQ(1, pins_of(g_p1));
    // A thread that was moved runs on its core alone.
    for (Parked* p : {&a, &b}) {
        cpu_set_t s = p->affinity();
        int c = p == &a ? ca : cb;
        // A mask with several CPUs means that the thread was not moved, and the test accepts that;
        // the pin counts above are checked either way.
        if (CPU_COUNT(&s) == 1) {
            EXPECT_TRUE(CPU_ISSET(c, &s));
        }
    }

    // Takes the CPU number, not the index of the table entry.
    release_pcore(g_p0);
    EXPECT_EQ(0, pins_of(g_p0));
    EXPECT_EQ(1, pins_of(g_p1));
    release_pcore(12345);  // no entry: nothing changes
    EXPECT_EQ(1, pins_of(g_p1));
}

TEST(CpuCores, NoPinningWhenEveryCpuIsAPerformanceCoreOrNoneIsKnown) {
    std::vector<int> cpus = allowed_cpus();
    Parked a;
    cpu_set_t before = a.affinity();

    cpu_core_init_with(8, [](int) { return 1; });
    // With nothing but performance cores there is nothing to choose: the result is 0 and the
    // thread keeps its mask.
    EXPECT_EQ(0, cpu_bind_to_pcore(a.t.native_handle()));
    cpu_set_t now = a.affinity();
    EXPECT_TRUE(CPU_EQUAL(&before, &now));

    // No core types: the thread is left where it is, not sent to CPU 0.
    cpu_core_init_with(8, [](int) { return -1; });
    int c = cpu_bind_to_pcore(a.t.native_handle());
    // The exact CPU depends on where the thread happens to run, so only a valid number is asked
    // for.
    EXPECT_GE(c, 0);
    now = a.affinity();
    EXPECT_TRUE(CPU_EQUAL(&before, &now));
}

TEST(CpuCores, ConcurrentPinningKeepsTheTableConsistent) {
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
    g_p0 = cpus[0];
    g_p1 = cpus[1];
    cpu_core_init_with(g_p1 + 2, hybrid_type);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                int c = cpu_bind_to_pcore(pthread_self());
                if (c != g_p0 && c != g_p1) bad++;
                // Each thread binds 50 times and releases at i = 0, 5, ... 45, so 10 times;
                // binding, releasing and reading the table thus overlap between threads.
                if (i % 5 == 0) release_pcore(c);
                (void)cpu_core_entries();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(2, cpu_core_entries());
    // How the pins are shared out depends on timing, so the test asks only that both cores are
    // still listed and that no count has dropped below zero.
    EXPECT_GE(pins_of(g_p0), 0);
    EXPECT_GE(pins_of(g_p1), 0);
}

TEST(CpuCores, SelfTestRuns) {
    EXPECT_EQ(0, cpu_core_test());
}

}  // namespace
