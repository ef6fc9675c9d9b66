// test-label: threaded
#include "runtime/mmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/child_fixture.h"
#include "runtime/tests/logcapture_fixture.h"

namespace {

const size_t KiB = 1024;
const size_t MiB = 1024 * 1024;

// A failed ASSERT here leaves only this helper, not the calling test. Size 0 gives an empty file,
// and an existing file is truncated.
void make_file(const std::string& path, size_t size, unsigned char fill = 0x5a) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::vector<unsigned char> data(size, fill);
    if (size) {
        ASSERT_EQ((ssize_t)size, write(fd, data.data(), size));
    }
    close(fd);
}

// A missing file gives -1, the same value the tables use for "no file", so the two can be compared
// directly. stat follows links, so for a link this is the size of its target.
long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// The state a handle must be in after release. The fields existed and last_sync_us are not part of
// it.
void expect_cleared(const mmap_handle_t& h) {
    EXPECT_EQ(nullptr, h.addr);
    EXPECT_EQ(0u, h.len);
    EXPECT_EQ(-1, h.fd);
    EXPECT_EQ(0, h.locked);
    EXPECT_EQ(0, h.file_backed);
    EXPECT_EQ(0, h.mapped);
}

// Each test starts with its own directory and with the log text taken away, so a test can demand
// an exact log, often an empty one.
class MmapTest : public ::testing::Test {
   protected:
    scratch_dir_s dir;
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        logcap_start();
        log_text_take();
    }
};

TEST_F(MmapTest, ExistingFileIsMappedAtItsOwnSize) {
    std::string path = dir / "big";
    make_file(path, MiB, 0x3c);

    // The three flags ask for huge pages, for locking and for existing files only, in that order.
    // The length of 4 KiB gives way to the 1 MiB the file already has.
    mmap_handle_t h = platform_mmap_file(path.c_str(), 4 * KiB, false, false, false);
    ASSERT_NE(nullptr, h.addr);
    EXPECT_EQ(MiB, h.len);
    EXPECT_EQ(1, h.existed);
    EXPECT_EQ(1, h.file_backed);
    // This field is set for anonymous mappings alone; a file mapping is told by file_backed.
    EXPECT_EQ(0, h.mapped);
    EXPECT_GE(h.fd, 0);
    EXPECT_EQ(0u, h.last_sync_us);
    const unsigned char* p = (const unsigned char*)h.addr;
    EXPECT_EQ(0x3c, p[0]);
    EXPECT_EQ(0x3c, p[MiB - 1]);  // beyond the asked length, inside the file

    platform_munmap(&h);
    expect_cleared(h);
    EXPECT_EQ((long)MiB, file_size(path));
    EXPECT_EQ("", log_text_take());
}

TEST_F(MmapTest, ExistingOnlyMapsOnlyLargeEnoughFiles) {
    // The length is filled in on failure too. A missing file reports the 64 KiB asked for, while a
    // file that is too small reports its own 16 KiB and counts as existing, so a caller can tell
    // the two apart.
    struct row_s {
        const char* name;
        long file_bytes;  // -1: no file
        bool mapped;
        uint64_t len;
        int existed;
    } rows[] = {
        {"missing", -1, false, 64 * KiB, 0},
        {"smaller", 16 * KiB, false, 16 * KiB, 1},
        {"exact", 64 * KiB, true, 64 * KiB, 1},
        {"larger", 128 * KiB, true, 128 * KiB, 1},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir / r.name;
        if (r.file_bytes >= 0) make_file(path, (size_t)r.file_bytes);
        mmap_handle_t h = platform_mmap_file(path.c_str(), 64 * KiB, false, false, true);
        EXPECT_EQ(r.mapped, h.addr != nullptr);
        EXPECT_EQ(r.len, h.len);
        EXPECT_EQ(r.existed, h.existed);
        EXPECT_EQ(1, h.file_backed);
        if (!r.mapped) {
            EXPECT_EQ(-1, h.fd);
        }
        // Two of the rows release a handle that never got a mapping, which has to do nothing.
        platform_munmap(&h);
        EXPECT_EQ(r.file_bytes, file_size(path));  // never created nor resized
    }
    EXPECT_EQ("", log_text_take());
}

TEST_F(MmapTest, EmptyFileIsCreatedAgainAtTheRequestedLength) {
    std::string path = dir / "empty";
    make_file(path, 0);
    // The mode serves as a mark: had the old file just been resized, it would still be 0600 below.
    chmod(path.c_str(), 0600);

    // The mode of a new file depends on the process's umask, so it is fixed for the call and
    // restored right after.
    mode_t saved_mask = umask(022);
    mmap_handle_t h = platform_mmap_file(path.c_str(), 8 * KiB, false, false, false);
    umask(saved_mask);
    ASSERT_NE(nullptr, h.addr);
    EXPECT_EQ(0, h.existed);
    EXPECT_EQ(8 * KiB, h.len);
    EXPECT_EQ((long)(8 * KiB), file_size(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);  // a new file, not the old one resized
    platform_munmap(&h);
}

// Only an empty regular file is removed and made anew. Any other node at
// the path (a FIFO, a device, a link to an empty file, a dangling link whose
// target a create would make elsewhere) is refused with a log line and left
// exactly as it was; a link to a file with data is mapped as before.
TEST_F(MmapTest, OnlyRegularFilesAreReplacedOrMapped) {
    make_file(dir / "empty-target", 0);
    make_file(dir / "data-target", 8 * KiB, 0x11);
    struct row_s {
        const char* name;
        std::function<bool(const std::string&)> make;  // false: cannot be made here
        bool mapped;
    } rows[] = {
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, false},
        {"char device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; },
         false},
        {"link to an empty file",
         [this](const std::string& p) { return symlink((dir / "empty-target").c_str(), p.c_str()) == 0; }, false},
        {"dangling link",
         [this](const std::string& p) { return symlink((dir / "made-elsewhere").c_str(), p.c_str()) == 0; }, false},
        {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, false},
        {"link to a file with data",
         [this](const std::string& p) { return symlink((dir / "data-target").c_str(), p.c_str()) == 0; }, true},
    };
    for (const row_s& r : rows) {
        // The first node is left in place, so the second round needs a path of its own and adds a
        // suffix.
        for (bool existing_only : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (existing_only ? ", existing only" : ""));
            std::string path = dir / (std::string(r.name) + (existing_only ? "-eo" : ""));
            if (!r.make(path)) {
                // A node that cannot be made is passed over only for an ordinary user. As root the
                // same failure fails the test, so a row is not lost unnoticed.
                ASSERT_NE(0u, geteuid()) << "could not make " << path;
                continue;  // devices need root
            }
            struct stat before, after;
            // lstat looks at the link itself. With stat, a replaced link would go unseen as long
            // as its target was the same.
            ASSERT_EQ(0, lstat(path.c_str(), &before));
            log_text_take();
            mmap_handle_t h = platform_mmap_file(path.c_str(), 4 * KiB, false, false, existing_only);
            std::string log = log_text_take();
            EXPECT_EQ(r.mapped, h.addr != nullptr);
            EXPECT_EQ(1, h.file_backed);
            if (r.mapped) {
                EXPECT_EQ(8 * KiB, h.len);
                EXPECT_EQ(1, h.existed);
                EXPECT_EQ(0x11, ((unsigned char*)h.addr)[0]);
            } else {
                EXPECT_EQ(-1, h.fd);
                // A refusal has to name the path. The log was emptied just before the call, so the
                // text belongs to this row.
                EXPECT_NE(std::string::npos, log.find(path)) << log;
            }
            platform_munmap(&h);
            ASSERT_EQ(0, lstat(path.c_str(), &after)) << "removed";
            // Type, inode and device number together show that the node was neither removed and
            // made again nor turned into something else.
            EXPECT_EQ(before.st_mode, after.st_mode);
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(before.st_rdev, after.st_rdev);
        }
    }
    EXPECT_EQ(0, file_size(dir / "empty-target"));
    EXPECT_EQ((long)(8 * KiB), file_size(dir / "data-target"));
    struct stat st;
    EXPECT_NE(0, lstat((dir / "made-elsewhere").c_str(), &st)) << "created through a dangling link";
}

TEST_F(MmapTest, DataSurvivesFlushUnmapAndRemap) {
    std::string path = dir / "data";
    mmap_handle_t h = platform_mmap_file(path.c_str(), 64 * KiB, false, false, false);
    ASSERT_NE(nullptr, h.addr);
    EXPECT_EQ(0, h.existed);
    unsigned char* p = (unsigned char*)h.addr;
    // The value depends on the offset, so misplaced data shows. It wraps at 256: offset 4096 holds
    // 1 and offset 4097 holds 8.
    for (size_t i = 0; i < h.len; i++) p[i] = (unsigned char)(i * 7 + 1);

    // A successful flush also stamps last_sync_us, which is zero in a handle that was just mapped.
    EXPECT_EQ(0, sync_persistent_memory(&h));
    EXPECT_GT(h.last_sync_us, 0u);
    platform_munmap(&h);
    expect_cleared(h);

    // Through the file itself, then through a new mapping.
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char buf[256];
    ASSERT_EQ((ssize_t)sizeof(buf), pread(fd, buf, sizeof(buf), 4096));
    close(fd);
    for (size_t i = 0; i < sizeof(buf); i++) ASSERT_EQ((unsigned char)((4096 + i) * 7 + 1), buf[i]);

    // Asking for an existing file only means the call cannot create one: it maps just when the
    // earlier mapping left a file of at least 64 KiB.
    h = platform_mmap_file(path.c_str(), 64 * KiB, false, false, true);
    ASSERT_NE(nullptr, h.addr);
    EXPECT_EQ(1, h.existed);
    p = (unsigned char*)h.addr;
    for (size_t i = 0; i < h.len; i++) ASSERT_EQ((unsigned char)(i * 7 + 1), p[i]) << i;
    platform_munmap(&h);
}

TEST_F(MmapTest, FileFailuresAreLoggedAndGiveEmptyHandles) {
    std::string missing_dir = dir / "nodir/file";
    std::string sub = dir / "subdir";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    std::string big = dir / "big";
    std::string zero = dir / "zero";
    // Each row names the one line its failure logs. A name made up of blanks is treated like a
    // null one. The last two rows fail after the file has been created, so an empty file stays
    // behind.
    struct row_s {
        const char* path;
        size_t len;
        uint64_t handle_len;  // 0: not checked
        std::string message;
        bool file_left;
    } rows[] = {
        {NULL, 4096, 4096, "platform_mmap_file: NULL filename provided\n", false},
        {"", 4096, 4096, "platform_mmap_file: NULL filename provided\n", false},
        {" \t ", 4096, 4096, "platform_mmap_file: NULL filename provided\n", false},
        {missing_dir.c_str(), 4096, 4096, "Failed to open file " + missing_dir + ": No such file or directory\n",
         false},
        {sub.c_str(), 4096, 0, "Failed to open file " + sub + ": Is a directory\n", false},
        {big.c_str(), 2 * MiB, 2 * MiB, "ftruncate failed for file " + big + ": File too large\n", true},
        {zero.c_str(), 0, 0, "mmap failed: Invalid argument\n", true},
    };
    // A file-size limit makes setting the size of the new file fail.
    struct rlimit saved_fsize, low_fsize;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved_fsize));
    low_fsize = saved_fsize;
    // Only the soft limit is lowered, so it can be raised again afterwards. The rows asking for
    // 4096 bytes fit below 1 MiB; the one asking for 2 MiB does not, and its ftruncate fails.
    low_fsize.rlim_cur = MiB;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &low_fsize));
    // By default this signal ends the process when the limit is exceeded. Ignored, it lets the
    // call return the "File too large" error instead.
    sighandler_t saved_sig = signal(SIGXFSZ, SIG_IGN);
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.path ? r.path : "(null)");
        mmap_handle_t h = platform_mmap_file(r.path, r.len, false, false, false);
        EXPECT_EQ(nullptr, h.addr);
        EXPECT_EQ(-1, h.fd);
        EXPECT_EQ(1, h.file_backed);
        if (r.handle_len) {
            EXPECT_EQ(r.handle_len, h.len);
        }
        std::string log = log_text_take();
        EXPECT_EQ(1, text_count(log, r.message)) << log;
        // Counting line ends as well proves that the expected message is the whole log, with no
        // second complaint.
        EXPECT_EQ(1, text_count(log, "\n")) << log;
        if (r.file_left) {
            EXPECT_EQ(0, file_size(r.path));  // created before the failure, and left
        }
        platform_munmap(&h);  // harmless on a failed handle
    }
    // Both settings belong to the process. The next test makes a 3 MiB file, which the lowered
    // limit would refuse.
    signal(SIGXFSZ, saved_sig);
    setrlimit(RLIMIT_FSIZE, &saved_fsize);
}

TEST_F(MmapTest, HugePagesOnARegularFileFallBackToPlainPages) {
    std::string path = dir / "huge_pages";
    // An ordinary file system cannot back a mapping with huge pages. The first attempt fails, is
    // logged once, and is followed by a plain one.
    mmap_handle_t h = platform_mmap_file(path.c_str(), 3 * MiB, true, false, false);
    ASSERT_NE(nullptr, h.addr);
    EXPECT_EQ(3 * MiB, h.len);  // files are never rounded up
    ((char*)h.addr)[h.len - 1] = 1;
    std::string log = log_text_take();
    EXPECT_EQ(1, text_count(log, "Failed with hugepages, retrying without: ")) << log;
    platform_munmap(&h);
    EXPECT_EQ((long)(3 * MiB), file_size(path));
}

TEST_F(MmapTest, AnonymousSizes) {
    // With huge pages the length is rounded up to a multiple of 2 MiB: 1 byte becomes 2 MiB, 2 MiB
    // stays, and one byte more becomes 4 MiB. Without them it is kept as asked, even 4097, which
    // is no multiple of a page.
    struct row_s {
        size_t len;
        bool huge;
        uint64_t want;
    } rows[] = {
        {3 * MiB, true, 4 * MiB}, {3 * MiB, false, 3 * MiB}, {1, true, 2 * MiB},
        {2 * MiB, true, 2 * MiB}, {4097, false, 4097},       {2 * MiB + 1, true, 4 * MiB},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(testing::Message() << r.len << (r.huge ? " huge" : ""));
        mmap_handle_t h = platform_mmap_anon(r.len, 64, r.huge, false, false);
        ASSERT_NE(nullptr, h.addr);
        EXPECT_EQ(r.want, h.len);
        EXPECT_EQ(1, h.mapped);
        EXPECT_EQ(0, h.file_backed);
        EXPECT_EQ(-1, h.fd);
        unsigned char* p = (unsigned char*)h.addr;
        EXPECT_EQ(0, p[0]);
        // Fresh anonymous memory reads as zero. The last byte asked for is probed, as the handle
        // may report a longer, rounded length.
        EXPECT_EQ(0, p[r.len - 1]);
        p[0] = p[r.len - 1] = 0xff;
        platform_munmap(&h);
        expect_cleared(h);
    }
    // Huge pages may be lacking on the machine, but for anonymous memory that must not be logged.
    EXPECT_EQ("", log_text_take());
}

TEST_F(MmapTest, AnonymousFallbackToTheHeap) {
    // A zero length is refused by mmap: the fallback's heap block stands in.
    mmap_handle_t h = platform_mmap_anon(0, 256, false, false, true);
    ASSERT_NE(nullptr, h.addr);
    EXPECT_EQ(0u, (uintptr_t)h.addr % 256);
    // Zero here, with an address present, marks a heap block. Release depends on it to pick
    // aligned_free, since the address never came from mmap.
    EXPECT_EQ(0, h.mapped);
    EXPECT_EQ(0u, h.len);
    platform_munmap(&h);  // must go back through aligned_free
    expect_cleared(h);

    // An alignment that is not a power of two leaves the fallback empty.
    h = platform_mmap_anon(0, 3, false, false, true);
    EXPECT_EQ(nullptr, h.addr);

    // Without the fallback nothing is returned; the length is the size asked.
    h = platform_mmap_anon(0, 64, false, false, false);
    EXPECT_EQ(nullptr, h.addr);
    // 2^62 bytes is more than a process can address, so mmap refuses it. It is already a multiple
    // of 2 MiB, so rounding leaves the length as it was.
    h = platform_mmap_anon((size_t)1 << 62, 64, true, false, false);
    EXPECT_EQ(nullptr, h.addr);
    EXPECT_EQ((uint64_t)1 << 62, h.len);
    EXPECT_EQ(0, h.mapped);
    EXPECT_EQ("", log_text_take());
}

TEST_F(MmapTest, MappingWithoutItsDescriptorFlushesAndUnmaps) {
    std::string path = dir / "nofd";
    mmap_handle_t h = platform_mmap_file(path.c_str(), 64 * KiB, false, false, false);
    ASSERT_NE(nullptr, h.addr);
    // The number is kept because closing overwrites it in the handle, and the check below needs
    // the old one.
    const int fd = h.fd;
    // A mapping stays valid after its descriptor is closed. Flushing and release must therefore
    // work from the address and length alone.
    platform_mmap_close_fd(&h);
    EXPECT_EQ(-1, h.fd);
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "the descriptor is closed";
    platform_mmap_close_fd(&h);  // harmless twice
    memset(h.addr, 0x5a, h.len);
    EXPECT_EQ(0, sync_persistent_memory(&h));
    // Written after the flush, so these 16 bytes depend on the one done by platform_munmap.
    memset((char*)h.addr + 4096, 0x6b, 16);
    platform_munmap(&h);  // flushes what was written since
    expect_cleared(h);
    int f = open(path.c_str(), O_RDONLY);
    ASSERT_GE(f, 0);
    unsigned char buf[32];
    // Reading starts 16 bytes before offset 4096 and so spans the border: the first half holds the
    // flushed fill, the second half the later bytes.
    ASSERT_EQ((ssize_t)sizeof(buf), pread(f, buf, sizeof(buf), 4096 - 16));
    close(f);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(0x5a, buf[i]);
    for (size_t i = 16; i < 32; i++) EXPECT_EQ(0x6b, buf[i]);
    EXPECT_EQ("", log_text_take());
}

TEST_F(MmapTest, ReleaseIsHarmlessTwiceAndOnEmptyHandles) {
    platform_munmap(NULL);
    mmap_handle_t empty;
    memset(&empty, 0, sizeof(empty));
    // Zero is a valid descriptor number, so an empty handle needs -1 here, or release could close
    // descriptor 0.
    empty.fd = -1;
    platform_munmap(&empty);
    expect_cleared(empty);

    std::string path = dir / "twice";
    mmap_handle_t f = platform_mmap_file(path.c_str(), 4096, false, false, false);
    mmap_handle_t a = platform_mmap_anon(4096, 64, false, false, false);
    // The three handles cover each way of release: a file mapping, an anonymous mapping and,
    // through the zero length, a heap block. The second release must find a cleared handle,
    // otherwise the block would be freed twice.
    mmap_handle_t b = platform_mmap_anon(0, 64, false, false, true);
    for (mmap_handle_t* h : {&f, &a, &b}) {
        ASSERT_NE(nullptr, h->addr);
        platform_munmap(h);
        expect_cleared(*h);
        platform_munmap(h);
        expect_cleared(*h);
    }
    // Flushing a released handle is reported as an error, whether it was a file or an anonymous
    // one.
    EXPECT_EQ(-1, sync_persistent_memory(&f));
    EXPECT_EQ(-1, sync_persistent_memory(&a));
}

TEST_F(MmapTest, LockedMappings) {
    // Locking is best effort; it must succeed when the limit has room for it.
    bool room = get_memory_lock_limits() >= 2 * MiB;
    std::string path = dir / "locked";
    mmap_handle_t f = platform_mmap_file(path.c_str(), 256 * KiB, false, true, false);
    mmap_handle_t a = platform_mmap_anon(256 * KiB, 64, false, true, false);
    ASSERT_NE(nullptr, f.addr);
    ASSERT_NE(nullptr, a.addr);
    // 2 MiB leaves ample room for the two locked mappings of 256 KiB. Below that, the test still
    // requires the mappings but not the locks.
    if (room) {
        EXPECT_EQ(1, f.locked);
        EXPECT_EQ(1, a.locked);
        EXPECT_TRUE(set_memory_lock_limits(256 * KiB));
    }
    // The memory has to be usable over its full length whether or not it could be locked.
    memset(f.addr, 1, f.len);
    memset(a.addr, 1, a.len);
    platform_munmap(&f);
    platform_munmap(&a);
    expect_cleared(f);
    expect_cleared(a);

    mmap_handle_t c = platform_mmap_anon(64 * KiB, 64, false, false, false);
    ASSERT_NE(nullptr, c.addr);
    EXPECT_EQ(0, set_memory_advice(c.addr, 64 * KiB));
    if (room) {
        EXPECT_EQ(0, lock_memory(c.addr, 64 * KiB));
        EXPECT_EQ(0, unlock_memory(c.addr, 64 * KiB));
    }
    platform_munmap(&c);
}

TEST(MmapLimits, SoftLimitIsReported) {
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_MEMLOCK, &rl));
    // An unlimited value is the largest 64-bit number, so the comparison holds for it too.
    EXPECT_EQ((uint64_t)rl.rlim_cur, get_memory_lock_limits());
    if (rl.rlim_cur != RLIM_INFINITY) {
        // A request equal to the present limit is enough to succeed, and so is zero.
        EXPECT_TRUE(set_memory_lock_limits(rl.rlim_cur));
        EXPECT_TRUE(set_memory_lock_limits(0));
    }
}

// Drops the right to raise hard limits, so that a lowered limit stays low
// even for root.
bool drop_sys_resource() {
    // Version 3 of the interface splits each set into two 32-bit words, hence two elements of
    // data. Process id 0 stands for the caller.
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    // The sets are read first and only one bit is cleared, so other rights stay. CAP_SYS_RESOURCE
    // is 24, which is bit 24 of word 0. It must leave the permitted set as well: otherwise it
    // could be made effective again, and a right in effect but not permitted is refused.
    data[CAP_SYS_RESOURCE / 32].effective &= ~(1u << (CAP_SYS_RESOURCE % 32));
    data[CAP_SYS_RESOURCE / 32].permitted &= ~(1u << (CAP_SYS_RESOURCE % 32));
    data[CAP_SYS_RESOURCE / 32].inheritable &= ~(1u << (CAP_SYS_RESOURCE % 32));
    return syscall(SYS_capset, &hdr, data) == 0;
}

// Builds the full warning for comparison. The needed size appears three times in the text, so it
// is passed three times after the present limit.
std::string memlock_warning(unsigned long have_kb, unsigned long need_kb) {
    char buf[2048];
    snprintf(buf, sizeof(buf),
             "\nWARNING: Insufficient memory lock limit detected. Memory locking is required to prevent page swapping "
             "and improve performance.\n"
             "Current memory lock limit: %lu KB\n"
             "Required memory lock size: %lu KB\n\n"
             "Recommended options to increase memory lock limit:\n"
             "1. Temporary (current session):\n"
             "   $ sudo ulimit -l %lu      # Set to required size\n"
             "   $ sudo ulimit -l unlimited  # <-- Recommended: Remove all limits\n\n"
             "2. Permanent (edit /etc/security/limits.conf):\n"
             "   Add these lines for your user or *:\n"
             "   * soft memlock %lu\n"
             "   * hard memlock unlimited  # <-- Recommended\n\n",
             have_kb, need_kb, need_kb, need_kb);
    return buf;
}

TEST(MmapLimits, WarningOncePerNewHighWaterMark) {
    // A lowered hard limit cannot be raised again once the right to do so is gone, so all this
    // happens in a child process and the other tests keep their limits.
    int code = run_in_child([] {
        if (!drop_sys_resource()) return (int)CHILD_SKIP;
        struct rlimit rl = {256 * KiB, MiB};
        if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0) return (int)CHILD_SKIP;
        logcap_start();

        // The soft limit is 256 KiB and the hard one 1 MiB. 128 KiB already fits; 512 KiB does
        // not, but can be reached by raising the soft limit, so it succeeds without a warning.
        CHILD_CHECK(set_memory_lock_limits(128 * KiB));
        CHILD_CHECK(set_memory_lock_limits(512 * KiB));  // raised up to the hard limit
        CHILD_CHECK(get_memory_lock_limits() == 512 * KiB);
        std::string log = log_text_take();
        CHILD_CHECK(log.empty(), log);

        // 64 MiB is beyond the hard limit, so the call fails, yet it still raises the soft limit
        // as far as it can go.
        CHILD_CHECK(!set_memory_lock_limits(64 * MiB));
        CHILD_CHECK(get_memory_lock_limits() == MiB);  // soft limit taken to the hard one
        log = log_text_take();
        // The warning counts in KB: the limit of 1 MiB is 1024 and the 64 MiB needed are 65536.
        // The limit shown is the one after raising, not the 512 KB from before.
        CHILD_CHECK(text_count(log, memlock_warning(1024, 64 * 1024)) == 1, log);
        CHILD_CHECK(text_count(log, "WARNING") == 1, log);

        // Not above the mark: silent, also through the mapping path.
        CHILD_CHECK(!set_memory_lock_limits(32 * MiB));
        CHILD_CHECK(!set_memory_lock_limits(64 * MiB));
        mmap_handle_t h = platform_mmap_anon(16 * MiB, 64, false, true, false);
        // A refused lock does not cost the caller the mapping; only locked tells that the memory
        // may be swapped.
        CHILD_CHECK(h.addr != nullptr && h.locked == 0);
        platform_munmap(&h);
        log = log_text_take();
        CHILD_CHECK(log.empty(), log);

        // 128 MiB exceeds the mark of 64 MiB and warns, which moves the mark. The mapping of 256
        // MiB exceeds that again, so two warnings come, each with its own size.
        CHILD_CHECK(!set_memory_lock_limits(128 * MiB));
        h = platform_mmap_anon(256 * MiB, 64, false, true, false);
        CHILD_CHECK(h.addr != nullptr && h.locked == 0);
        platform_munmap(&h);
        log = log_text_take();
        CHILD_CHECK(text_count(log, memlock_warning(1024, 128 * 1024)) == 1, log);
        CHILD_CHECK(text_count(log, memlock_warning(1024, 256 * 1024)) == 1, log);
        CHILD_CHECK(text_count(log, "WARNING") == 2, log);
        return child_failures();
    });
    // The child can only report through its exit code, so the skip is declared here in the parent.
    if (code == CHILD_SKIP) GTEST_SKIP() << "cannot lower the memory-lock limit for good here";
}

TEST(MmapLimits, ConcurrentRefusalsWarnOnce) {
    int code = run_in_child([] {
        if (!drop_sys_resource()) return (int)CHILD_SKIP;
        struct rlimit rl = {MiB, MiB};
        if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0) return (int)CHILD_SKIP;
        logcap_start();
        const int kThreads = 8;
        std::atomic<int> ready{0}, refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([&] {
                // Each thread counts itself in and spins until all eight are there, so the calls
                // start close together. Without this the first could be done before the last has
                // begun, and they would not compete.
                ready++;
                while (ready.load() < kThreads) std::this_thread::yield();
                if (!set_memory_lock_limits(64 * MiB)) refused++;
            });
        }
        for (std::thread& t : threads) t.join();
        // Every thread must be refused, even those that do not warn. The threads are joined first,
        // so both the count and the log are final.
        CHILD_CHECK(refused.load() == kThreads);
        std::string log = log_text_take();
        // All threads ask for the same size. Comparing with the mark and raising it must act as
        // one step, or two threads could both find it too low and warn twice.
        CHILD_CHECK(text_count(log, "WARNING: Insufficient memory lock limit detected.") == 1, log);
        return child_failures();
    });
    if (code == CHILD_SKIP) GTEST_SKIP() << "cannot lower the memory-lock limit for good here";
}

// Reads the number of huge pages from the running system. It gives 0 when the file cannot be
// opened or has no such line, which the caller treats as having none.
int meminfo_huge_pages() {
    FILE* f = fopen("/proc/meminfo", "r");
    int total = 0;
    char line[256];
    while (f && fgets(line, sizeof(line), f))
        if (sscanf(line, "HugePages_Total: %d", &total) == 1) break;
    if (f) fclose(f);
    return total;
}

TEST(MmapHugePages, AvailabilityWarnsOnce) {
    // The warning is given once in a process, so a child of its own keeps this test's repeated
    // calls from using it up for others.
    run_in_child([] {
        logcap_start();
        bool have = meminfo_huge_pages() > 0;
        // The answer is compared with an independent reading of the system, so the test works on
        // machines with and without huge pages.
        CHILD_CHECK(check_hugetlb_available() == (have ? 1 : 0));
        std::string log = log_text_take();
        if (have) {
            CHILD_CHECK(log.empty(), log);
        } else {
            CHILD_CHECK(
                log.find("Warning: Huge pages requested but not available on this system.\n") != std::string::npos,
                log);
            CHILD_CHECK(text_count(log, "To enable huge pages: echo N > /proc/sys/vm/nr_hugepages (as root)\n") == 1,
                        log);
        }
        // The second call must give the same answer but stay silent.
        CHILD_CHECK(check_hugetlb_available() == (have ? 1 : 0));
        log = log_text_take();
        CHILD_CHECK(log.empty(), log);
        return child_failures();
    });
}

}  // namespace
