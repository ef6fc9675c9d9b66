// Memory figures and the process snapshot of the macOS build, from faked
// system calls. A failed call must give the fallback or 0: the stand-ins
// leave junk in the outputs of a failed call, which a body that did not
// check the result would report.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "runtime/meminfo.h"
#include "runtime/tests/child_fixture.h"
#include "runtime/tests/logcapture_fixture.h"
#include "platform/macos/macsys.h"

namespace {

// The last test to set a fake must not leak into the next: ThisProcess sets none and needs the
// machine's real figures, which the reset brings back.
struct MeminfoMacos : ::testing::Test {
    void SetUp() override { macsys_fake_reset(); }
    void TearDown() override { macsys_fake_reset(); }
};

// Unsigned 64-bit, so products such as 64 * GiB do not overflow an int.
const uint64_t GiB = 1ULL << 30;

}  // namespace

// The total is cached once found, so each case runs in a fresh process.
TEST_F(MeminfoMacos, TotalMemoryFallsBackCallByCall) {
    // One row per step of the fallback chain. The sources give different amounts (7 GiB from
    // hw.memsize, 5 GiB from the host), so the result shows which one answered. A page size of 0
    // makes the sysconf product useless and must fall through as a failure does.
    struct case_s {
        long pages, page_size;
        bool memsize_fails;
        uint64_t memsize;
        bool host_fails;
        uint64_t want;
    } cases[] = {
        {1000, 16384, false, 7 * GiB, false, 1000 * 16384ULL},  // sysconf first
        {-1, 16384, false, 7 * GiB, false, 7 * GiB},             // then hw.memsize
        {1000, 0, false, 7 * GiB, false, 7 * GiB},
        {-1, -1, true, 0, false, 5 * GiB},                       // then the host's basic information
        {-1, -1, false, 0, false, 5 * GiB},                      // a zero memsize is no answer
        {-1, -1, true, 0, true, 0},                              // nothing: 0
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(testing::Message() << "pages " << c.pages << " want " << c.want);
        int rc = run_in_child([&] {
            macsys_fake_sysconf(_SC_PHYS_PAGES, c.pages);
            macsys_fake_sysconf(_SC_PAGESIZE, c.page_size);
            macsys_fake_sysctl("hw.memsize", c.memsize_fails, c.memsize);
            macsys_fake_host_max_mem(c.host_fails, 5 * GiB);
            CHILD_CHECK(get_total_memory() == c.want, std::to_string(get_total_memory()));
            // Cached: the calls are not asked again.
            macsys_fake_host_max_mem(false, 9 * GiB);
            // 9 GiB matches no row's answer, so a total that was looked up again would stand out.
            macsys_fake_sysctl("hw.memsize", false, 9 * GiB);
            // Only a found total is cached. In the last row the first lookup gives 0, so the
            // second one asks again: sysconf still fails and hw.memsize now answers 9 GiB.
            CHILD_CHECK(get_total_memory() == (c.want ? c.want : 9 * GiB), std::to_string(get_total_memory()));
            return child_failures();
        });
        EXPECT_EQ(0, rc);
    }
}

// The two page counts are added and multiplied by the page size: 1500 * 16384 = 24,576,000 bytes.
// Then each of the two calls fails in turn while the other works, and either failure alone must
// give 0.
TEST_F(MeminfoMacos, AvailableMemoryFromHostStatistics) {
    macsys_fake_vm_stats(false, 1000, 500);
    macsys_fake_sysctl("hw.pagesize", false, 16384);
    EXPECT_EQ(1500ULL * 16384, get_available_memory());

    macsys_fake_vm_stats(true, 1000, 500);
    EXPECT_EQ(0u, get_available_memory());

    macsys_fake_vm_stats(false, 1000, 500);
    macsys_fake_sysctl("hw.pagesize", true, 16384);
    EXPECT_EQ(0u, get_available_memory());

    // The page size lookup is still set to fail, so the real figures need this reset first.
    macsys_fake_reset();
    EXPECT_GT(get_available_memory(), 0u);  // this machine's own figures
    EXPECT_LE(get_available_memory(), get_total_memory());
}

// 65,536 + 65,536 pages of 16,384 bytes are 2^31 bytes, printed as 2.00 GB, so a GB here is 2^30
// bytes.
TEST_F(MeminfoMacos, SummaryWithTheMacFigures) {
    macsys_fake_vm_stats(false, 1 << 16, 1 << 16);
    macsys_fake_sysctl("hw.pagesize", false, 16384);
    testing::internal::CaptureStdout();
    print_memory_info();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("Memory Information:\n"));
    EXPECT_NE(std::string::npos, out.find("  Available: 2.00 GB (2147483648 bytes)\n"));
    // Only the label is checked, because the total is not faked and the used amount therefore
    // depends on the machine.
    EXPECT_NE(std::string::npos, out.find("  Used:      "));
}

// Each region is counted by sharing and, separately, by write permission. The first one is private
// and read-only, so its 0x4000 bytes appear in both the private and the mapped-file size; the
// sizes overlap and do not add up to a total.
TEST_F(MeminfoMacos, SnapshotFromTaskAndRegions) {
    const macsys_region_s regions[] = {
        {0x1000, 0x4000, VM_PROT_READ | VM_PROT_EXECUTE, 0},  // read-only: counts as a mapped file
        {0x10000, 0x100000, VM_PROT_READ | VM_PROT_WRITE, 0},
        {0x200000, 0x20000, VM_PROT_READ, 1},                 // shared and read-only
        {0x400000, 0x8000, VM_PROT_READ | VM_PROT_WRITE, 1},
    };
    macsys_fake_regions(regions, 4);
    macsys_fake_task_sizes(false, 64 * GiB, 300ULL << 20);
    macsys_fake_stack_limit(false, 8 << 20);
    macsys_fake_max_rss(123456789);

    memory_usage_s u;
    // Filled with ones so that a field the call never writes cannot pass as 0 in the checks below.
    memset(&u, 0xff, sizeof(u));
    ASSERT_EQ(0, memory_usage_get(&u));
    EXPECT_EQ(64 * GiB, u.virtual_size);
    EXPECT_EQ(64 * GiB, u.task_virtual_size);
    EXPECT_EQ(300ULL << 20, u.resident_size);
    EXPECT_EQ(300ULL << 20, u.task_resident_size);
    EXPECT_EQ(0x4000u + 0x100000u, u.private_size);
    EXPECT_EQ(0x20000u + 0x8000u, u.shared_size);
    EXPECT_EQ(0x4000u + 0x20000u, u.mapped_files_size);
    EXPECT_EQ(2, u.mapped_files_count);
    EXPECT_EQ(8u << 20, u.stack_size);
    // Heap is private size less stack limit, 0x104000 - 0x800000 here. It must stop at 0, since
    // the unsigned subtraction would wrap to a huge size.
    EXPECT_EQ(0u, u.heap_size);  // the stack limit is above the private size
    EXPECT_EQ(123456789u, u.peak_resident_size);
    EXPECT_EQ(0u, u.private_dirty + u.private_clean + u.shared_dirty + u.shared_clean + u.swap_size);
    EXPECT_EQ(0u, u.physical_footprint + u.code_size + u.library_size + u.data_files_size + u.anonymous_size);
    EXPECT_EQ(0, u.mapping_count + u.file_mapping_count + u.library_mapping_count + u.is_difference);
    bool full = false;
    EXPECT_EQ(5, macsys_region_calls(&full));  // four regions and the call that ends the walk
    EXPECT_TRUE(full);

    // A smaller stack limit leaves the rest of the private memory as heap.
    macsys_fake_stack_limit(false, 0x4000);
    ASSERT_EQ(0, memory_usage_get(&u));
    // 0x104000 - 0x4000 = 0x100000. The record is used a second time, so its sums must start again
    // from 0: added to the first call's, they would give a heap of 0x204000.
    EXPECT_EQ(0x100000u, u.heap_size);
}

// Failed system calls are not an error of the snapshot: it still returns 0, with zeros in the
// fields concerned. Only a null record gives -1.
TEST_F(MeminfoMacos, FailedCallsLeaveZeros) {
    macsys_fake_task_sizes(true, 1, 1);
    macsys_fake_regions(nullptr, 0);
    macsys_fake_stack_limit(true, 1);
    memory_usage_s u;
    ASSERT_EQ(0, memory_usage_get(&u));
    EXPECT_EQ(0u, u.virtual_size + u.task_virtual_size + u.resident_size + u.task_resident_size);
    EXPECT_EQ(0u, u.private_size + u.shared_size + u.mapped_files_size + u.stack_size + u.heap_size);
    EXPECT_EQ(-1, memory_usage_get(nullptr));
}

// The second region starts at 0xfffffffffffff000, so the address after it wraps to 0. A walk that
// went on from there would find the first region again and never end.
TEST_F(MeminfoMacos, RegionWalkStopsWhereTheAddressWraps) {
    const macsys_region_s regions[] = {
        {0x1000, 0x1000, VM_PROT_READ | VM_PROT_WRITE, 0},
        {~0ULL - 0xfff, 0x1000, VM_PROT_READ | VM_PROT_WRITE, 0},  // ends at the top of the address space
    };
    macsys_fake_regions(regions, 2);
    memory_usage_s u;
    ASSERT_EQ(0, memory_usage_get(&u));
    EXPECT_EQ(0x2000u, u.private_size);
    // Two calls for two regions: the wrap ends the walk without the extra call that finds nothing.
    EXPECT_EQ(2, macsys_region_calls(nullptr));
}

TEST_F(MeminfoMacos, ThisProcess) {
    memory_usage_s u;
    ASSERT_EQ(0, memory_usage_get(&u));
    EXPECT_GT(u.resident_size, 0u);
    EXPECT_EQ(u.resident_size, u.task_resident_size);
    EXPECT_GT(u.private_size, 0u);
    // A figure in kilobytes would be about a thousandth of the resident size and fail here.
    EXPECT_GT(u.peak_resident_size, u.resident_size / 2);  // bytes, not kilobytes
}

// Sizes are unsigned, so 10 - 50 is held at 0 instead of wrapping. Counts are signed and keep
// their sign: 1 - 3 = -2.
TEST_F(MeminfoMacos, DifferenceClampsTheTaskSizes) {
    memory_usage_s now = {}, before = {};
    now.task_resident_size = 100;
    before.task_resident_size = 40;
    now.task_virtual_size = 10;
    before.task_virtual_size = 50;
    now.mapped_files_count = 1;
    before.mapped_files_count = 3;
    memory_usage_s d;
    ASSERT_EQ(0, memory_usage_diff(&now, &before, &d));
    EXPECT_EQ(60u, d.task_resident_size);
    EXPECT_EQ(0u, d.task_virtual_size);
    EXPECT_EQ(-2, d.mapped_files_count);
    EXPECT_EQ(1, d.is_difference);
}

TEST_F(MeminfoMacos, ReportHasTheMacSection) {
    logcap_start();
    memory_usage_s u = {};
    u.physical_footprint = 3 << 20;
    // Not zero, so the missing Swap line below means that the report leaves swap out whatever its
    // value.
    u.swap_size = 5;
    for (int detailed : {0, 1}) {
        memory_usage_print(&u, "pfx ", detailed);
        std::string log = logcap_text();
        EXPECT_NE(std::string::npos, log.find("pfx macOS-Specific Memory Details:\n"));
        EXPECT_NE(std::string::npos, log.find("pfx   Physical Footprint: 3145728 bytes (3.00 MB)\n"));
        EXPECT_EQ(std::string::npos, log.find("Linux"));
        EXPECT_EQ(std::string::npos, log.find("Swap"));
        EXPECT_EQ(std::string::npos, log.find("Executable Code"));
        EXPECT_NE(std::string::npos, log.find("pfx ===========================================\n\n"));
        EXPECT_EQ(detailed > 0, log.find("Stack Size") != std::string::npos);
        // Without this the second pass would also search the first report, and could find there a
        // line that its own report lacks.
        logcap_reset();
    }
}
