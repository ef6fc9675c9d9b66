/*
 * Points the drive probe at a throwaway sysfs tree under /tmp and checks what it reports and logs
 * for a range of drives. A fixture test links the data directory's real device number to an
 * invented device name, writes controller files when needed, then compares the results and the
 * captured log lines. SetUp must set the sysfs root before a probe runs, and TearDown replaces it
 * before the tree is deleted. The DRAM scoring and advice tests pass their values straight in and
 * need no tree.
 */
#include "runtime/nvme.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/tests/logcapture_fixture.h"

namespace {


const char W1[] =
    "Warning: You are running on a non-NVMe drive, which may significantly slow down disk-based indexing and "
    "queries.";
const char W3[] = "Consider enabling drive cache using `Zolvex::enableDiskCache()` to improve performance.";
const char W4[] = "However, you may still need a faster drive (PCIe Gen4+ NVMe with DRAM) for best performance.";
const char W5[] = "Warning: Your drive likely lacks onboard DRAM, which may cause high latency during random reads.";

// The number goes in as given, so a drive whose link speed is unknown is expected to log "PCIe
// Gen0".
std::string w2(int gen) {
    return "Warning: Your drive uses PCIe Gen" + std::to_string(gen) +
           ". For optimal performance, PCIe Gen4 or above is recommended.";
}

// Logged lines, each as "E:text" or "C:text" after its time and thread prefix.
std::vector<std::string> logged_lines() {
    std::string text = logcap_text();
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then passes the size and
        // the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        size_t body = line.find("): ");
        std::string kind = line.rfind("**CRITICAL**", 0) == 0 ? "C:" : "E:";
        // A line without the "): " mark is kept whole, so stray output still breaks a comparison.
        out.push_back(kind + (body == std::string::npos ? line : line.substr(body + 3)));
        pos = nl + 1;
    }
    return out;
}

// A fake sysfs root, and a real directory whose device the fake tree names.
class NvmeTest : public ::testing::Test {
  protected:
    std::string root, data;

    void SetUp() override {
        logcap_start();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/zolvex_nvme_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        data = root + "/data";
        ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
        run("mkdir -p '" + root + "/sys/dev/block'");
        nvme_set_sys_root(root.c_str());
        logcap_reset();
    }
    void TearDown() override {
        nvme_set_sys_root(nullptr);
        run("rm -rf '" + root + "'");
    }
    // A failed ASSERT here returns from this helper only; the calling test goes on with the
    // failure recorded.
    void run(const std::string& cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }
    // rel must start with a slash because it is joined straight to root. Parent directories are
    // made first, since ofstream creates none.
    void put(const std::string& rel, const std::string& text) {
        run("mkdir -p \"$(dirname '" + root + rel + "')\"");
        std::ofstream(root + rel) << text;
    }
    // Points the data directory's device at a device of this name.
    void link_device(const std::string& name) {
        struct stat st;
        ASSERT_EQ(stat(data.c_str(), &st), 0);
        std::string link = root + "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                           std::to_string(minor(st.st_dev));
        // The result is ignored because the first call finds no link; later calls need the
        // removal, as symlink fails on an existing name.
        unlink(link.c_str());
        // The target does not exist, so only the link text can be read. Its directories say nvme1
        // for each name, even dm-0, so the expected results hold only if the last component
        // decides.
        std::string target = "../../devices/pci0000:00/0000:00:01.0/nvme/nvme1/" + name;
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }
};

TEST_F(NvmeTest, ProbeAndAdviceOverFakeTrees) {
    struct Case {
        const char* what;
        const char* device;
        const char* ctrl;   // controller whose files are written, or null
        const char* speed;  // null: no file
        const char* model;
        const char* vendor;
        int is_nvme, gen, dram, check;
        std::vector<std::string> lines;
    };
    // Speeds map to generations as 2.5 to 1, 5.0 to 2, 8.0 to 3, 16.0 to 4 and 32.0 to 5. Gen4
    // without DRAM expects W5 and W3 but not W4, while unreadable files give generation 0, DRAM -1
    // and no DRAM warning.
    const Case cases[] = {
        {"device mapper", "dm-0", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 1,
         {std::string("C:") + W1, std::string("E:") + W3, std::string("E:") + W4}},
        {"software RAID", "md0", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 1,
         {std::string("C:") + W1, std::string("E:") + W3, std::string("E:") + W4}},
        {"partition 3 of namespace 2 reads controller nvme1", "nvme1n2p3", "nvme1", "16.0 GT/s PCIe\n",
         "Samsung SSD 980 PRO 1TB   \n", "Samsung\n", 1, 4, 1, 0, {}},
        {"Gen3 without DRAM", "nvme0n1", "nvme0", "8.0 GT/s PCIe\n", "WDC SN550 500GB\n", "0x15b7\n", 1, 3, 0, 1,
         {"E:" + w2(3), std::string("E:") + W5, std::string("E:") + W3, std::string("E:") + W4}},
        {"Gen2 with DRAM", "nvme0n1", "nvme0", "5.0 GT/s PCIe\n", "970 EVO Plus\n", "", 1, 2, 1, 1,
         {"E:" + w2(2), std::string("E:") + W3, std::string("E:") + W4}},
        {"Gen1", "nvme0n1", "nvme0", "2.5 GT/s PCIe\n", "XPG GAMMIX\n", "", 1, 1, 1, 1,
         {"E:" + w2(1), std::string("E:") + W3, std::string("E:") + W4}},
        {"Gen4 without DRAM", "nvme2n1", "nvme2", "16.0 GT/s PCIe\n", "CT1000P2SSD8\n", "", 1, 4, 0, 1,
         {std::string("E:") + W5, std::string("E:") + W3}},
        {"Gen5 with DRAM passes", "nvme0n1", "nvme0", "32.0 GT/s PCIe\n", "Firecuda 540\n", "", 1, 5, 1, 0, {}},
        {"unreadable controller files", "nvme3n1", nullptr, nullptr, nullptr, nullptr, 1, 0, -1, 1,
         {"E:" + w2(0), std::string("E:") + W3, std::string("E:") + W4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases reuse nvme0, and the unreadable case needs its files absent, so nothing
        // may stay from the case before.
        run("rm -rf '" + root + "/sys/class'");
        link_device(c.device);
        if (c.ctrl) {
            std::string dir = std::string("/sys/class/nvme/") + c.ctrl;
            if (c.speed) put(dir + "/device/current_link_speed", c.speed);
            put(dir + "/model", c.model);
            put(dir + "/device/vendor", c.vendor);
        }
        // No case expects -9, so an output the probe leaves unwritten fails below.
        int is_nvme = -9, gen = -9, dram = -9;
        EXPECT_EQ(nvme_probe_disk(data.c_str(), &is_nvme, &gen, &dram), 0);
        EXPECT_EQ(is_nvme, c.is_nvme);
        EXPECT_EQ(gen, c.gen);
        EXPECT_EQ(dram, c.dram);
        EXPECT_EQ(nvme_probe_disk(data.c_str(), nullptr, nullptr, nullptr), 0);
        logcap_reset();
        EXPECT_EQ(nvme_check_disk(data.c_str()), c.check);
        EXPECT_EQ(logged_lines(), c.lines);
    }
}

TEST_F(NvmeTest, DeviceNameAndItsFailures) {
    char name[64];
    link_device("nvme1n2p3");
    EXPECT_EQ(block_device_name(data.c_str(), name, sizeof(name)), 0);
    EXPECT_STREQ(name, "nvme1n2p3");
    EXPECT_EQ(block_device_name(data.c_str(), name, 5), 0);  // cut to the buffer
    EXPECT_STREQ(name, "nvme");

    // A path that does not exist: -1 and nothing said.
    std::string missing = root + "/nowhere";
    EXPECT_EQ(block_device_name(missing.c_str(), name, sizeof(name)), -1);
    EXPECT_EQ(nvme_check_disk(missing.c_str()), -1);

    // No device link: "readlink failed" on standard error, no advice.
    run("rm -rf '" + root + "/sys/dev/block'/*");
    testing::internal::CaptureStderr();
    int rc = nvme_check_disk(data.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // This is the same return as when advice is given; the empty log is what tells the two apart.
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("readlink failed"), std::string::npos) << err;
    // The log has not been reset since SetUp, so this covers the missing path too.
    EXPECT_TRUE(logged_lines().empty());
}

TEST_F(NvmeTest, BlockDevicePathIsJudgedByItsName) {
    std::string dev = root + "/nvme0n1";
    // Making a device node needs privileges, so the test is skipped without them. The fake tree
    // has no link for 7:0, so the name has to come from the path itself.
    if (mknod(dev.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) GTEST_SKIP() << "cannot make a block device here";
    put("/sys/class/nvme/nvme0/device/current_link_speed", "16.0 GT/s PCIe\n");
    // No vendor file is written, so the DRAM result rests on the model.
    put("/sys/class/nvme/nvme0/model", "Samsung SSD 990 PRO\n");
    char name[64];
    ASSERT_EQ(block_device_name(dev.c_str(), name, sizeof(name)), 0);
    EXPECT_STREQ(name, "nvme0n1");
    int is_nvme = 0, gen = 0, dram = 0;
    ASSERT_EQ(nvme_probe_disk(dev.c_str(), &is_nvme, &gen, &dram), 0);
    EXPECT_EQ(is_nvme, 1);
    EXPECT_EQ(gen, 4);
    EXPECT_EQ(dram, 1);
}

TEST(NvmeDram, ModelScores) {
    struct Case {
        const char* model;
        const char* vendor;
        int dram;
    };
    // The notes add up the score: 2 or more expects DRAM, 1 or less does not. "Pro Lite" gives 2 -
    // 1 = 1 and falls short, and a matching vendor lifts it to 2.
    const Case cases[] = {
        {"970 EVO", "", 1},                         // 2
        {"SN570 1TB", "", 0},                       // 1
        {"SN570 1TB", "Western Digital", 1},        // 1 + 1
        {"SN570 1TB", "WD", 1},
        {"Pro Lite", "", 0},                        // 2 - 1
        {"PRO LITE", "Samsung", 1},                 // 2 - 1 + 1
        {"Crucial P1", "Samsung", 0},               // -1 + 1
        {"SX8200 Pro", "", 1},                      // 2 + 1
        {"BG4 Blue", "Seagate", 0},                 // -1 + 1
        {"Generic NVMe", "Samsung", 0},             // 1
        {"Samsung SSD 980 PRO", "Samsung", 1},      // 3
        {"XPG Gammix S70", "ADATA", 1},
        {"samsung ssd pro", "samsung", 0},          // case counts
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nvme_has_dram_by_model(c.model, c.vendor), c.dram) << c.model << " / " << c.vendor;
        EXPECT_EQ(nvme_has_dram(c.model, c.vendor), c.dram) << c.model;
    }
    EXPECT_EQ(nvme_has_dram_by_model("970", nullptr), 1);
    EXPECT_EQ(nvme_has_dram("", "Samsung"), -1);
    EXPECT_EQ(nvme_has_dram(nullptr, "Samsung"), -1);
}

TEST(NvmeAdvice, UndeterminedDramCountsAsDram) {
    logcap_start();
    logcap_reset();
    EXPECT_EQ(print_slow_disk_warning(1, 4, -1), 0);
    EXPECT_EQ(print_slow_disk_warning(1, 6, 1), 0);
    EXPECT_TRUE(logged_lines().empty());
    EXPECT_EQ(print_slow_disk_warning(1, 3, -1), 1);
    std::vector<std::string> lines = logged_lines();
    // The three are the generation, cache and faster-drive lines, which leaves no room for a DRAM
    // warning.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "E:" + w2(3));
}

}  // namespace
