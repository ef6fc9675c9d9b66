/*
 * Checks memory figures read from proc-style files, their text form, the difference of two
 * snapshots and the report logged from one. The fixture builds a temporary root and points the
 * code under test at it, so the expected figures follow from text the test itself wrote. Tests
 * without the fixture use the machine's real figures or structs filled by hand. The report test
 * reads its lines back through the log collector, which must be started before the first report.
 */
#include "runtime/meminfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/tests/logcapture_fixture.h"

namespace {


// The statm file counts in pages, so expected sizes are multiples of this value and hold on
// machines with other page sizes.
const uint64_t kPage = (uint64_t)sysconf(_SC_PAGESIZE);

// A fake root with proc/meminfo, proc/self/statm and proc/self/smaps.
class MeminfoTest : public ::testing::Test {
  protected:
    std::string root;

    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zolvex_meminfo_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(mkdir((root + "/proc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/proc/self").c_str(), 0755), 0);
        meminfo_set_root(root.c_str());
    }
    void TearDown() override {
        // The root is process-wide state. It is put back before the tree is deleted, because later
        // tests such as RealProcess expect the real files.
        meminfo_set_root(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void put(const char* rel, const std::string& text) {
        // The stream is a temporary: it is flushed and closed at the end of the statement, so the
        // text is on file before the code under test reads it. Opening it truncates, so a second
        // put replaces the first.
        std::ofstream(root + rel) << text;
    }
    void remove(const char* rel) { unlink((root + rel).c_str()); }
};

TEST_F(MeminfoTest, AvailableMemoryFromMeminfo) {
    struct Case {
        const char* what;
        const char* text;
        uint64_t expected;  // 0: any non-zero figure from the system
    };
    // Figures are in kB and come back in bytes. Without MemAvailable the sum is 100 + 20 + 3 = 123
    // kB; the 999 kB of SwapCached would show up in the result if the label Cached were matched
    // inside the longer name, whichever of the two comes first.
    const Case cases[] = {
        {"MemAvailable wins", "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 300 kB\nBuffers: 1 kB\nCached: 2 kB\n",
         300 * 1024},
        {"old kernel: free + cached + buffers",
         "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 3 kB\nSwapCached: 999 kB\n", 123 * 1024},
        {"SwapCached before Cached is not Cached",
         "MemTotal: 1000 kB\nSwapCached: 999 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 3 kB\n", 123 * 1024},
        {"a label missing: system figures", "MemTotal: 1000 kB\nMemFree: 100 kB\nCached: 3 kB\n", 0},
        {"MemAvailable unreadable: system figures", "MemAvailable: lots\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("/proc/meminfo", c.text);
        uint64_t got = get_available_memory();
        if (c.expected)
            EXPECT_EQ(got, c.expected);
        else
            EXPECT_GT(got, 0u);
    }
    // With no file at all the figure must still come from the system, as it does for a missing
    // label.
    remove("/proc/meminfo");
    EXPECT_GT(get_available_memory(), 0u);
}

TEST(MeminfoFormat, SizeText) {
    struct Case {
        unsigned long long bytes;
        const char* text;
    };
    // The unit changes at exactly 1024 of the one below, so 1023 stays in bytes. 3 << 29 is one
    // and a half times 2^30, hence 1.50 GB. TB is the last unit, so 2^50 bytes reads 1024.00 TB.
    const Case cases[] = {
        {0, "0.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1ULL << 20, "1.00 MB"},
        {3ULL << 29, "1.50 GB"},
        {1ULL << 40, "1.00 TB"},
        {1ULL << 50, "1024.00 TB"},
    };
    for (const Case& c : cases) EXPECT_STREQ(format_memory_size(c.bytes), c.text) << c.bytes;
}

TEST(MeminfoMachine, TotalIsCachedAndAboveAvailable) {
    uint64_t total = get_total_memory();
    EXPECT_GT(total, 0u);
    EXPECT_EQ(get_total_memory(), total);
    EXPECT_LE(get_available_memory(), total);
}

TEST_F(MeminfoTest, MachineSummaryOnStandardOutput) {
    // 2048 kB is 2097152 bytes, or 2.00 MB. Total and Used are matched by label alone; just the
    // available figure is tied to the fake file.
    put("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 2048 kB\n");
    testing::internal::CaptureStdout();
    print_memory_info();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Memory Information:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Total:     "), std::string::npos) << out;
    EXPECT_NE(out.find("  Available: 2.00 MB (2097152 bytes)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Used:      "), std::string::npos) << out;
}

// Nine mappings, each a header line followed by none or more counter lines. FilePmdMapped begins
// with a letter that is also a hex digit, yet must not be taken for an address. The two libc lines
// differ in their permissions, and that decides how each is counted.
const char kSmaps[] =
    "55d0c0000000-55d0c0002000 r-xp 00000000 fd:01 1234                       /usr/bin/prog\n"
    "Size:                  8 kB\n"
    "Private_Clean:         4 kB\n"
    "Shared_Clean:          4 kB\n"
    "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0                          [heap]\n"
    "Private_Dirty:        12 kB\n"
    "Swap:                  8 kB\n"
    "7f0000000000-7f0000004000 r-xp 00000000 fd:01 99                         /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "Shared_Clean:         16 kB\n"
    "7f0000004000-7f0000005000 r--p 00004000 fd:01 99                         /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7f0000010000-7f0000013000 r--p 00000000 fd:01 77                         /usr/share/zolvex/data.bin\n"
    "Shared_Dirty:          1 kB\n"
    "VmFlags: rd mr mw me sd\n"
    "7f0000020000-7f0000021000 rw-p 00000000 00:00 0 \n"
    "FilePmdMapped:         0 kB\n"
    "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]\n"
    "Private_Dirty:         4 kB\n"
    "7ffc00100000-7ffc00102000 r-xp 00000000 00:00 0                          [vdso]\n"
    "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";

TEST_F(MeminfoTest, SnapshotFromProcessFiles) {
    put("/proc/self/statm", "100 50 20 3 0 40 0\n");
    put("/proc/self/smaps", kSmaps);
    memory_usage_s u;
    ASSERT_EQ(memory_usage_get(&u), 0);

    // The first three statm fields are total, resident and shared pages. Private memory is derived
    // from them: 50 - 20 = 30 pages.
    EXPECT_EQ(u.virtual_size, 100 * kPage);
    EXPECT_EQ(u.resident_size, 50 * kPage);
    EXPECT_EQ(u.resident_pages, 50);
    EXPECT_EQ(u.shared_size, 20 * kPage);
    EXPECT_EQ(u.private_size, 30 * kPage);
    EXPECT_GT(u.peak_resident_size, 0u);  // this process's own figure

    EXPECT_EQ(u.mapping_count, 9);
    EXPECT_EQ(u.code_size, 0x2000u + 0x2000u);  // the program and the vdso
    EXPECT_EQ(u.heap_size, 0x21000u);
    // Only the executable libc mapping counts as library, 0x4000 bytes. Its read-only part of
    // 0x1000 bytes goes to the data files together with the 0x3000 bytes of data.bin, which makes
    // two file mappings.
    EXPECT_EQ(u.library_size, 0x4000u);
    EXPECT_EQ(u.library_mapping_count, 1);
    EXPECT_EQ(u.data_files_size, 0x1000u + 0x3000u);
    EXPECT_EQ(u.file_mapping_count, 2);
    EXPECT_EQ(u.mapped_files_size, u.data_files_size);
    EXPECT_EQ(u.mapped_files_count, 2);
    EXPECT_EQ(u.stack_size, 0x21000u);
    // The nameless mapping and the vsyscall page, whose address starts with a letter.
    EXPECT_EQ(u.anonymous_size, 0x1000u + 0x1000u);

    // Counters are summed over the mappings and turned from kB into bytes. Private_Dirty is 12 kB
    // in the heap plus 4 kB in the stack, and Shared_Clean is 4 kB in the program plus 16 kB in
    // libc.
    EXPECT_EQ(u.private_clean, 4 * 1024u);
    EXPECT_EQ(u.private_dirty, 16 * 1024u);
    EXPECT_EQ(u.shared_clean, 20 * 1024u);
    EXPECT_EQ(u.shared_dirty, 1 * 1024u);
    EXPECT_EQ(u.swap_size, 8 * 1024u);
    EXPECT_EQ(u.physical_footprint, 0u);
    EXPECT_EQ(u.is_difference, 0);
}

TEST_F(MeminfoTest, HeapEstimateWithoutAHeapMapping) {
    struct Case {
        const char* what;
        std::string smaps;
        uint64_t heap;
    };
    // Resident less shared pages, 50 - 20, is what the estimate starts from when smaps has no
    // [heap] line.
    const uint64_t priv = 30 * kPage;
    const std::string stack =
        "7ffc00000000-7ffc00002000 rw-p 00000000 00:00 0                          [stack]\n";
    const std::string three =
        "00400000-00401000 r-xp 00000000 fd:01 1 /usr/bin/prog\n"
        "a0000000-a0001000 rw-p 00000000 00:00 0\n"
        "b0000000-b0002000 rw-p 00000000 00:00 0\n";
    // A path longer than a line buffer must not start a phantom mapping.
    // The cut falls right where the text reads like a mapping line.
    const std::string head = "c0000000-c0001000 r--p 00000000 fd:01 5 /data/";
    // The padding makes the first part 511 characters long, as many as fgets stores in a 512-byte
    // buffer. A reader that took the rest for a new line would then see 0-fffff r-xp and count a
    // library.
    const std::string long_path = head + std::string(511 - head.size(), 'x') + "0-fffff r-xp 0 0:0 0 /lib/phantom.so\n";
    // With 4 KiB pages the private size is 120 KiB, and taking off the 8 KiB stack leaves 112 KiB.
    // Private counters of 8 + 4 = 12 kB are smaller and win, while counters that add up to zero
    // are not used.
    const Case cases[] = {
        {"private minus stack", stack + "Private_Dirty: 0 kB\n", priv - 0x2000},
        {"private sums when smaller", stack + "Private_Dirty: 8 kB\nPrivate_Clean: 4 kB\n", 12 * 1024},
        {"no stack either", three, priv},
        {"long path", three + long_path, priv},
    };
    put("/proc/self/statm", "100 50 20 3 0 40 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("/proc/self/smaps", c.smaps);
        memory_usage_s u;
        ASSERT_EQ(memory_usage_get(&u), 0);
        EXPECT_EQ(u.heap_size, c.heap);
    }
    // The files still hold the last case: three mappings and the one with the long path. No
    // library and a single file mapping show that the cut path was counted once.
    memory_usage_s u;
    memory_usage_get(&u);
    EXPECT_EQ(u.mapping_count, 4);
    EXPECT_EQ(u.library_mapping_count, 0);
    EXPECT_EQ(u.file_mapping_count, 1);
}

TEST_F(MeminfoTest, MissingFilesLeaveZeros) {
    memory_usage_s u;
    // Every byte is set beforehand, so the zeros below must have been written by the call and not
    // left over.
    memset(&u, 0xff, sizeof(u));
    ASSERT_EQ(memory_usage_get(&u), 0);
    EXPECT_EQ(u.virtual_size, 0u);
    EXPECT_EQ(u.resident_size, 0u);
    EXPECT_EQ(u.mapping_count, 0);
    EXPECT_EQ(u.heap_size, 0u);
    put("/proc/self/statm", "1 2 3\n");  // incomplete: ignored
    ASSERT_EQ(memory_usage_get(&u), 0);
    EXPECT_EQ(u.virtual_size, 0u);
    EXPECT_EQ(memory_usage_get(nullptr), -1);
}

TEST(MeminfoSnapshot, RealProcess) {
    memory_usage_s u;
    ASSERT_EQ(memory_usage_get(&u), 0);
    EXPECT_GT(u.virtual_size, 0u);
    EXPECT_GT(u.resident_size, 0u);
    EXPECT_GT(u.mapping_count, 3);
    EXPECT_GT(u.library_mapping_count, 0);
    EXPECT_GT(u.stack_size, 0u);
    EXPECT_GT(u.heap_size, 0u);
}

TEST(MeminfoDiff, SizesNeverWrapAndCountsAreSigned) {
    // The inputs start at zero, but d is uninitialised, so each value checked in it has to be
    // stored by memory_usage_diff.
    memory_usage_s before{}, now{}, d;
    before.virtual_size = 1000;
    now.virtual_size = 1500;
    before.resident_size = 900;
    now.resident_size = 100;  // shrank
    before.swap_size = 7;
    now.peak_resident_size = 64;
    before.mapped_files_count = 5;
    now.mapped_files_count = 2;
    before.resident_pages = 10;
    now.resident_pages = 4;
    now.code_size = now.library_size = now.anonymous_size = 99;
    now.mapping_count = 12;
    // Sizes are unsigned and stop at zero: 1500 - 1000 gives 500, while 100 - 900 gives 0. Counts
    // keep their sign: 2 - 5 is -3 and 4 - 10 is -6.
    ASSERT_EQ(memory_usage_diff(&now, &before, &d), 0);
    EXPECT_EQ(d.is_difference, 1);
    EXPECT_EQ(d.virtual_size, 500u);
    EXPECT_EQ(d.resident_size, 0u);
    EXPECT_EQ(d.swap_size, 0u);
    EXPECT_EQ(d.peak_resident_size, 64u);
    EXPECT_EQ(d.mapped_files_count, -3);
    EXPECT_EQ(d.resident_pages, -6);
    // The sizes by category and the mapping count are not carried into a difference. They stay
    // zero although now holds 99 and 12.
    EXPECT_EQ(d.code_size, 0u);
    EXPECT_EQ(d.library_size, 0u);
    EXPECT_EQ(d.anonymous_size, 0u);
    EXPECT_EQ(d.mapping_count, 0);
    // The result may overwrite one of its inputs.
    ASSERT_EQ(memory_usage_diff(&now, &before, &now), 0);
    EXPECT_EQ(now.virtual_size, 500u);
    EXPECT_EQ(memory_usage_diff(nullptr, &before, &d), -1);
    EXPECT_EQ(memory_usage_diff(&now, nullptr, &d), -1);
    EXPECT_EQ(memory_usage_diff(&now, &before, nullptr), -1);
}

// Lines of the report without their time and thread prefix.
std::vector<std::string> report_lines(const memory_usage_s* u, const char* prefix, int detailed) {
    // Lines collected earlier are dropped first, so the result holds this report alone.
    logcap_reset();
    memory_usage_print(u, prefix, detailed);
    std::string text = logcap_text();
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        size_t body = line.find("): ");
        // Only a line that starts with E and contains "): " has a prefix to cut. Blank lines and
        // further lines of an entry are kept whole; indexing an empty string at 0 is defined and
        // yields a null character.
        lines.push_back(line[0] == 'E' && body != std::string::npos ? line.substr(body + 3) : line);
        pos = nl + 1;
    }
    return lines;
}

TEST(MeminfoReport, LinesOfSnapshotAndDifference) {
    logcap_start();
    memory_usage_s u{};
    u.virtual_size = 3 << 20;
    u.resident_size = 1 << 20;
    u.swap_size = 512 * 1024;
    u.mapping_count = 3;
    u.file_mapping_count = 1;
    u.library_mapping_count = 2;

    std::vector<std::string> brief = report_lines(&u, "after init: ", 0);
    // The prefix goes before each line with text, but not before the blank lines that open and
    // close the report.
    const std::vector<std::string> expected = {
        "",
        "after init: === Memory Analysis ===",
        "after init: Process Memory Summary:",
        "after init:   Virtual Size Total: 3145728 bytes (3.00 MB)",
        "after init:   Resident Size: 1048576 bytes (1.00 MB)",
        "after init:   Peak Resident Size: 0 bytes (0.00 MB)",
        "after init: Memory Ownership:",
        "after init:   Private Memory: 0 bytes (0.00 MB)",
        "after init:   Shared Memory: 0 bytes (0.00 MB)",
        "after init: Linux-Specific Memory Details:",
        "after init:   Swap: 524288 bytes (0.50 MB)",
        "after init: ===========================================",
        "",
    };
    EXPECT_EQ(brief, expected);

    std::vector<std::string> full = report_lines(&u, nullptr, 1);
    // The brief form has 13 lines. The detailed one adds 12 more from index 6 to 17, in front of
    // the ownership part.
    EXPECT_EQ(full.size(), 25u);
    EXPECT_EQ(full[1], "=== Memory Analysis ===");
    EXPECT_EQ(full[6], "Memory Categories:");
    EXPECT_EQ(full[16], "  Anonymous Mappings: 0 bytes (0.00 MB)");
    EXPECT_EQ(full[17], "  Mapping Counts: Total: 3, Files: 1, Libraries: 2");

    memory_usage_s d;
    // A snapshot less itself is all zeros but is marked as a difference, and that mark selects the
    // other heading.
    memory_usage_diff(&u, &u, &d);
    std::vector<std::string> diff = report_lines(&d, "", 0);
    ASSERT_GT(diff.size(), 2u);
    EXPECT_EQ(diff[1], "=== Memory Difference Analysis - THESE ARE NOT ABSOLUTE VALUES ===");

    EXPECT_TRUE(report_lines(nullptr, "x", 1).empty());
}

}  // namespace
