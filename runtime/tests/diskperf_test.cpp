#include "runtime/diskperf.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/tests/child_fixture.h"
#include "runtime/tests/logcapture_fixture.h"

namespace {


std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A scratch directory beside the build (not /tmp, which may be a file system
// without direct I/O); skipped where direct I/O is refused.
class DiskPerfTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        logcap_start();
        char tmpl[] = "./zolvex_diskperf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char* abs = realpath(tmpl, nullptr);
        dir = abs;
        free(abs);
        std::string probe = dir + "/probe";
        int fd = open_with_direct_io(probe.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) GTEST_SKIP() << "no direct I/O here: " << strerror(errno);
        close(fd);
        unlink(probe.c_str());
        logcap_reset();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string result() const { return dir + "/iops_result.txt"; }
    std::string scratch() const { return dir + "/iops_test.inprogress"; }
};

TEST(DiskPerfDuration, ZeroMeansTenAndTheMostIsAThousand) {
    struct Case {
        unsigned asked, runs;
    } cases[] = {{0, 10}, {1, 1}, {10, 10}, {1000, 1000}, {1001, 1000}, {5000, 1000}};
    for (const Case& c : cases) EXPECT_EQ(disk_perf_duration(c.asked), c.runs) << c.asked;
}

TEST_F(DiskPerfTest, MeasuresKeepsAndReusesTheResult) {
    disk_iops_s io;
    ASSERT_EQ(disk_perf_test(dir.c_str(), 4096, 0, 1, 0, &io), 0);
    EXPECT_GT(io.read_iops, 0);
    EXPECT_GT(io.write_iops, 0);
    EXPECT_FALSE(exists(scratch()));
    char expected[128];
    snprintf(expected, sizeof(expected), "%.2f\n%.2f\n", io.read_iops, io.write_iops);
    EXPECT_EQ(slurp(result()), expected);
    std::string log = logcap_text();
    EXPECT_NE(log.find("): loading resuls from " + result() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): starting disk performance test: block size 4096 file size 0 duration 1 secs\n"),
              std::string::npos)
        << log;

    // Later calls answer from the kept file.
    std::ofstream(result()) << "123.45\n678.90\n";
    disk_iops_s kept;
    EXPECT_EQ(disk_perf_test(dir.c_str(), 4096, 0, 1, 0, &kept), 1);
    EXPECT_DOUBLE_EQ(kept.read_iops, 123.45);
    EXPECT_DOUBLE_EQ(kept.write_iops, 678.90);

    // A forced run measures again and replaces it.
    ASSERT_EQ(disk_perf_test(dir.c_str(), 4096, 0, 1, 1, &io), 0);
    snprintf(expected, sizeof(expected), "%.2f\n%.2f\n", io.read_iops, io.write_iops);
    EXPECT_EQ(slurp(result()), expected);
    EXPECT_FALSE(exists(scratch()));
}

TEST_F(DiskPerfTest, PlantedLinksAreNotFollowed) {
    std::string outside = dir + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::string victim = outside + "/victim", kept = outside + "/kept";
    std::ofstream(victim) << "precious\n";
    std::ofstream(kept) << "1.00\n2.00\n";
    ASSERT_EQ(symlink(victim.c_str(), scratch().c_str()), 0);
    ASSERT_EQ(symlink(kept.c_str(), result().c_str()), 0);

    // Opens under the scratch name: the exclusive create must be the only
    // one, or a link planted between two opens would take the writes.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes are watched too: the kernel merges an event into an identical
    // one still queued, so bare opens would count as one.
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_OPEN | IN_CLOSE), 0);

    disk_iops_s io;
    // The linked result is not read (it would answer 1), the run's writes
    // do not reach the victim, and the result is not saved through the link.
    EXPECT_EQ(disk_perf_test(dir.c_str(), 4096, 0, 1, 0, &io), 0);
    int scratch_opens = 0;
    alignas(struct inotify_event) char events[16384];
    ssize_t len;
    while ((len = read(watch, events, sizeof(events))) > 0) {
        for (char* p = events; p < events + len;) {
            struct inotify_event* e = reinterpret_cast<struct inotify_event*>(p);
            if ((e->mask & IN_OPEN) && e->len && std::string(e->name) == "iops_test.inprogress") scratch_opens++;
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    close(watch);
    EXPECT_EQ(scratch_opens, 1);
    EXPECT_GT(io.read_iops, 0);
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_EQ(slurp(kept), "1.00\n2.00\n");
    EXPECT_FALSE(exists(scratch()));
    std::string log = logcap_text();
    EXPECT_NE(log.find("**CRITICAL**"), std::string::npos) << log;
    EXPECT_NE(log.find("): unable to save disk performance results\n"), std::string::npos) << log;
}

TEST_F(DiskPerfTest, FailuresReturnMinusOne) {
    // An incomplete kept result does not count; the scratch name is taken by
    // a directory, so the new run cannot start.
    std::ofstream(result()) << "5\n";
    ASSERT_EQ(mkdir(scratch().c_str(), 0755), 0);
    disk_iops_s io;
    EXPECT_EQ(disk_perf_test(dir.c_str(), 4096, 0, 1, 0, &io), -1);
    EXPECT_EQ(io.read_iops, -1);
    EXPECT_EQ(io.write_iops, -1);
    std::string log = logcap_text();
    EXPECT_NE(log.find("): failed to open test file: " + scratch() + "\n"), std::string::npos) << log;
    rmdir(scratch().c_str());

    logcap_reset();
    std::string path = dir + "/t";
    EXPECT_EQ(measure_iops(path.c_str(), 3000, 0, 1, 1), -1);  // not a power of two
    EXPECT_EQ(measure_iops(path.c_str(), 0, 0, 1, 1), -1);
    log = logcap_text();
    EXPECT_NE(log.find("): failed to allocate buffer for test\n"), std::string::npos) << log;
    std::string nowhere = dir + "/missing/t";
    EXPECT_EQ(measure_iops(nowhere.c_str(), 4096, 0, 1, 0), -1);
    log = logcap_text();
    EXPECT_NE(log.find("): failed to open test file: " + nowhere + "\n"), std::string::npos) << log;
}

// A FIFO under the result's name must neither hang the load (no writer)
// nor the save (no reader): it is not a file, so neither reads nor writes it.
TEST_F(DiskPerfTest, FifoUnderTheResultNameNeverHangs) {
    ASSERT_EQ(mkfifo(result().c_str(), 0644), 0);
    for (int force : {0, 1}) {
        SCOPED_TRACE(force);
        int rc = run_forked(
            [&] {
                disk_iops_s io;
                int r = disk_perf_test(dir.c_str(), 4096, 0, 1, force, &io);
                return r == 0 && io.read_iops > 0 && io.write_iops > 0 ? 0 : 1;
            },
            30);
        EXPECT_EQ(rc, 0) << (rc == -SIGALRM ? "hung" : "failed");
        struct stat st;
        EXPECT_TRUE(lstat(result().c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
        EXPECT_FALSE(exists(scratch()));
    }
}

TEST_F(DiskPerfTest, ReadsMeetAFullyWrittenFileOfAtLeast1024Blocks) {
    std::string path = dir + "/t";
    EXPECT_GT(measure_iops(path.c_str(), 4096, 1000, 1, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096 * 1024);
    // Not sparse: every block is on the drive before the timed reads.
    EXPECT_GE((long long)st.st_blocks * 512, 4096LL * 1024);
}

// Only whole blocks are ever read or written; a size that ends inside a
// block must not make the direct-I/O fill fail on its partial tail.
TEST_F(DiskPerfTest, FileSizeThatIsNotWholeBlocks) {
    const unsigned kBlock = 4096;
    const unsigned sizes[] = {1024 * kBlock + 100, 1500 * kBlock + 4095};
    for (unsigned size : sizes) {
        SCOPED_TRACE(size);
        std::string path = dir + "/t" + std::to_string(size);
        EXPECT_GT(measure_iops(path.c_str(), kBlock, size, 0, 1), 0);  // 0 s: one operation
        EXPECT_GT(measure_iops(path.c_str(), kBlock, size, 0, 0), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ((unsigned)st.st_size, size);
        EXPECT_GE((long long)st.st_blocks * 512, (long long)(size / kBlock) * kBlock);
    }
    EXPECT_EQ(logcap_text().find("failed"), std::string::npos) << logcap_text();
}

// An empty or blank directory would put the kept result and the scratch
// file in the file system's root (or a blank-named directory). Shown in a
// root of its own: a child chroots into a scratch directory holding a
// kept result that must not be read.
TEST(DiskPerfDirectory, EmptyOrBlankIsRefused) {
    run_in_child([] {
        if (geteuid() != 0) return (int)CHILD_SKIP;
        scratch_dir_s top;
        std::ofstream(top / "iops_result.txt") << "1.00\n2.00\n";
        int real_root = open("/", O_RDONLY | O_DIRECTORY);
        if (!CHILD_CHECK(real_root >= 0 && chroot(top.path.c_str()) == 0 && chdir("/") == 0)) return 1;
        const char* dirs[] = {"", "   ", "\t"};
        for (const char* d : dirs) {
            for (int force : {0, 1}) {
                disk_iops_s io = {5, 5};
                int rc = disk_perf_test(d, 4096, 0, 1, force, &io);
                std::string what = "dir '" + std::string(d) + "' force " + std::to_string(force);
                CHILD_CHECK(rc == -1 && io.read_iops == -1 && io.write_iops == -1, what + " rc " + std::to_string(rc));
            }
        }
        CHILD_CHECK(disk_perf_test(NULL, 4096, 0, 1, 0, NULL) == -1);
        struct stat st;
        CHILD_CHECK(lstat("/iops_test.inprogress", &st) != 0 && lstat("/   ", &st) != 0 && lstat("/\t", &st) != 0);
        CHILD_CHECK(slurp("/iops_result.txt") == "1.00\n2.00\n");
        // Back to the real root, so the scratch directory can go.
        CHILD_CHECK(fchdir(real_root) == 0 && chroot(".") == 0 && chdir("/") == 0);
        return child_failures();
    });
}

TEST(DiskPerfWarning, AdviceText) {
    logcap_start();
    logcap_reset();
    disk_perf_warning();
    std::string log = logcap_text();
    EXPECT_EQ(log.rfind("E", 0), 0u) << log;
    EXPECT_NE(log.find("): Warning: Suboptimal Disk Performance Detected\nYour disk may be too slow"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("--direct=1 --runtime=10s --time_based\nIf your random"), std::string::npos) << log;
    const std::string tail = "Enterprise NVMe SSD (PCIe Gen 4 and better)\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
}

}  // namespace
