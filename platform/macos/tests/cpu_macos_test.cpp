// CPU description, core table and pinning of the macOS build.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "runtime/cpu.h"
#include "runtime/tests/logcapture_fixture.h"
#include "platform/macos/macsys.h"

namespace {

// The faked system values and the captured log outlive a single test, so both are set up afresh
// before each one. The second reset keeps a faked CPU count from reaching the tests of other
// suites.
struct CpuMacos : ::testing::Test {
    void SetUp() override {
        macsys_fake_reset();
        logcap_start();
    }
    void TearDown() override { macsys_fake_reset(); }
};

}  // namespace

TEST_F(CpuMacos, FixedRecordAndArchitecture) {
    EXPECT_STREQ("ARM NEON", get_cpu_architecture());  // before the record is read
    cpu_features f = detect_cpu_features();
    EXPECT_EQ(1, f.fma);
    EXPECT_EQ(1, f.neon);
    EXPECT_EQ(1, f.detected);
    // One sum covers all the x86 flags: as flags of 0 or 1 cannot cancel out, it is 0 only when
    // none is set.
    EXPECT_EQ(0, f.sse + f.sse2 + f.sse3 + f.ssse3 + f.sse4_1 + f.sse4_2 + f.avx + f.avx2 + f.avx512f + f.avx512dq +
                     f.avx512ifma + f.avx512pf + f.avx512er + f.avx512cd + f.avx512bw + f.avx512vl);
    EXPECT_EQ(0u, f.cache_line_size);
    EXPECT_EQ(0u, f.cache_levels);
    EXPECT_EQ(nullptr, f.brand);
    EXPECT_STREQ("ARM NEON", get_cpu_architecture());
    // f is the test's own copy, so clearing neon changes only what the explicit name lookup sees.
    // The name hangs on neon alone: fma is still 1 here.
    f.neon = 0;
    EXPECT_STREQ("ARM Unknown", cpu_architecture_name(&f));
    for (int cpu : {0, 5, 63}) EXPECT_EQ(1, get_core_type(cpu));
}

TEST_F(CpuMacos, PrintoutIsFixed) {
    testing::internal::CaptureStdout();
    print_cpu_features();
    EXPECT_EQ(
        "CPU Features detected:\nARM CPU Features:\nNEON:    Yes (mandatory in AArch64)\nCRC32:   Yes\n"
        "Crypto:  No\nFP16:    Yes\nDotProd: Yes\nI8MM:    No\nSVE:     No\n",
        testing::internal::GetCapturedStdout());
}

TEST_F(CpuMacos, TenCpusAreAllPerformanceCoresAndNeverPinned) {
    macsys_fake_sysconf(_SC_NPROCESSORS_ONLN, 10);
    cpu_core_init();
    EXPECT_EQ(10, cpu_count());
    ASSERT_EQ(10, cpu_core_entries());
    for (int i = 0; i < 10; i++) {
        // Starts at -1 so that an entry which leaves the output unwritten fails the check for 0.
        int pins = -1;
        EXPECT_EQ(i, cpu_core_entry(i, &pins));
        EXPECT_EQ(0, pins);
    }
    EXPECT_EQ(0, cpu_bind_to_pcore(pthread_self()));
    int calls = 0;
    macsys_affinity_tag(&calls);
    // Binding with 10 CPUs returned 0 without setting a tag, and the empty log below shows it also
    // reported nothing.
    EXPECT_EQ(0, calls);
    EXPECT_EQ("", logcap_text());
}

TEST_F(CpuMacos, BeyondThirtyTwoCpusThreadsSpreadByAffinityTag) {
    macsys_fake_sysconf(_SC_NPROCESSORS_ONLN, 40);
    cpu_core_init();
    EXPECT_EQ(40, cpu_count());
    // The table stops at 32 entries while cpu_count() still reports all 40.
    ASSERT_EQ(32, cpu_core_entries());
    EXPECT_EQ(31, cpu_core_entry(31, nullptr));

    // The first thread stays with the first entry; the next ones go to the
    // least-used entries, tagged with their CPU numbers.
    EXPECT_EQ(0, cpu_bind_to_pcore(pthread_self()));
    EXPECT_EQ(1, cpu_bind_to_pcore(pthread_self()));
    EXPECT_EQ(2, cpu_bind_to_pcore(pthread_self()));
    int calls = 0;
    EXPECT_EQ(2, macsys_affinity_tag(&calls));
    // Three binds make two tag calls, because the first thread stayed on entry 0 without one.
    EXPECT_EQ(2, calls);
    int pins = 0;
    cpu_core_entry(0, &pins);
    EXPECT_EQ(1, pins);
    release_pcore(1);
    // After the release entry 1 is back at 0 pins, level with the untouched entries from 3 up. The
    // lowest index wins the tie, so the answer is 1 and not 3.
    EXPECT_EQ(1, cpu_bind_to_pcore(pthread_self()));

    std::string log = logcap_text();
    EXPECT_NE(std::string::npos, log.find("current cpu: 0\n"));
    EXPECT_NE(std::string::npos, log.find("no need to update cpu\n"));
    EXPECT_NE(std::string::npos, log.find("updated cpu: 0\n"));
    EXPECT_EQ(std::string::npos, log.find("updated cpu: 1"));

    // A later table starts with every count at 0 again.
    cpu_core_init();
    // Entry 1 was bound again just above, and pins still holds 1, so a kept count or an unwritten
    // output would both show.
    cpu_core_entry(1, &pins);
    EXPECT_EQ(0, pins);
}

// A failed sysconf must end as a count of 0, not -1, and binding must still return 0 with no entry
// to choose.
TEST_F(CpuMacos, NoCpuCountGivesAnEmptyTable) {
    macsys_fake_sysconf(_SC_NPROCESSORS_ONLN, -1);
    cpu_core_init();
    EXPECT_EQ(0, cpu_count());
    EXPECT_EQ(0, cpu_core_entries());
    EXPECT_EQ(0, cpu_bind_to_pcore(pthread_self()));
}
