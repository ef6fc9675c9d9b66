// The smaller macOS bodies of the runtime layer: NUMA and drive-check stubs,
// mappings without huge pages, the thread id, the polling timed lock, the
// directories under "Library", uncached I/O and the module base from the
// image list.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/clock.h"
#include "runtime/cond.h"
#include "runtime/crash.h"
#include "runtime/diskperf.h"
#include "runtime/dyn_numa.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/mmap.h"
#include "runtime/nvme.h"
#include "runtime/thread.h"
#include "runtime/tests/child_fixture.h"
#include "runtime/tests/logcapture_fixture.h"
#include "platform/macos/macsys.h"

namespace {

// Both ends of a test drop the macsys fakes, so a thread id, image list or refused switch faked in
// one test cannot answer calls in the next. Capture starts afresh before each body, because
// several tests compare the whole log with an empty string.
struct RuntimeMacos : ::testing::Test {
    void SetUp() override {
        macsys_fake_reset();
        logcap_start();
    }
    void TearDown() override { macsys_fake_reset(); }
};

// The cast cuts to whole milliseconds, so 2499.9 ms counts as 2499 and a lower bound is met only
// once the full time has passed.
long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

}  // namespace

TEST_F(RuntimeMacos, NumaIsNeverUsableAndWarnsOnce) {
    // The lambda returns its count of failed checks, so a failure in the child shows here as a
    // nonzero rc.
    int rc = run_in_child([] {
        logcap_start();
        CHILD_CHECK(dyn_numa_is_available() == -1);
        for (int i = 0; i < 3; i++) CHILD_CHECK(dyn_numa_init() == -1);
        char block[64];
        dyn_numa_helper(block, sizeof(block), 0);
        dyn_numa_cleanup();
        std::string log = logcap_text();
        CHILD_CHECK(text_count(log, "Warning: NUMA support is not available on this platform. Using default memory "
                                    "allocation.\n") == 1,
                    log);
        // The only newline is the one ending the warning, so the availability check, the helper
        // and the cleanup logged nothing of their own.
        CHILD_CHECK(text_count(log, "\n") == 1, log);
        return child_failures();
    });
    EXPECT_EQ(0, rc);
}

TEST_F(RuntimeMacos, DriveCheckAndHugePagesAreSilentStubs) {
    EXPECT_EQ(0, nvme_check_disk("/"));
    // A path that does not exist gets the same 0, so the answer does not depend on the drive.
    EXPECT_EQ(0, nvme_check_disk("/no/such/path"));
    EXPECT_EQ(0, check_hugetlb_available());
    EXPECT_EQ(0, check_hugetlb_available());
    EXPECT_EQ("", logcap_text());
}

TEST_F(RuntimeMacos, MappingsIgnoreTheHugePageFlag) {
    // 3 MiB is not a multiple of 2 MiB, so rounding to huge pages would show in h.len.
    mmap_handle_t h = platform_mmap_anon(3 << 20, 4096, true, false, false);
    ASSERT_NE(nullptr, h.addr);
    EXPECT_EQ(3u << 20, h.len);  // not taken up to 4 MiB
    EXPECT_EQ(1, h.mapped);
    EXPECT_EQ(0, set_memory_advice(h.addr, h.len));
    platform_munmap(&h);

    scratch_dir_s dir;
    std::string path = dir / "mapped";
    // The test does not create the file itself. The write at offset 100 would fault if the call
    // had not given the file its 65536 bytes.
    mmap_handle_t f = platform_mmap_file(path.c_str(), 1 << 16, true, false, false);
    ASSERT_NE(nullptr, f.addr);
    EXPECT_EQ(1u << 16, f.len);
    ((char*)f.addr)[100] = 'x';
    platform_munmap(&f);
    EXPECT_EQ("", logcap_text());  // no huge-page retry message
}

TEST_F(RuntimeMacos, ThreadIdIsTheSystemIdCutTo32Bits) {
    // The fake id needs more than 32 bits: the cut drops 0x1234 and keeps 0x56789abc, which is
    // 1450744508 in the decimal form of the log line.
    macsys_fake_thread_id(0x123456789abcULL);
    EXPECT_EQ(0x56789abcu, get_thread_id());
    EXPECT_EQ(0x56789abcu, getThreadId());
    EXPECT_EQ(0x56789abcu, log_threadid());
    LOG_E("hello\n");
    EXPECT_NE(std::string::npos, logcap_text().find(" (1450744508): hello\n"));
    // Without a fake, each thread has its own id, the same at every call.
    macsys_fake_reset();
    unsigned mine = get_thread_id();
    EXPECT_NE(0x56789abcu, mine);
    EXPECT_EQ(mine, get_thread_id());
    // Starting from the same value makes the last check fail if the thread never stores its id.
    unsigned other = mine;
    std::thread([&] { other = get_thread_id(); }).join();
    EXPECT_NE(mine, other);
}

// The main thread keeps the mutex until the join, so both timed calls find it taken from start to
// end.
TEST_F(RuntimeMacos, TimedLockOnAHeldMutexGivesUpAfterTheWholeTimeout) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    std::thread holder_check([&] {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, mutex_lock(&m, 1));  // fewer than 2 ms: at once
        EXPECT_LT(elapsed_ms(t0), 500);
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, mutex_lock(&m, 2500));  // sleeps 1000, 1000, 500
        long ms = elapsed_ms(t0);
        // Giving up after the two sleeps of 1000 ms would take about 2000 ms and fail here. The
        // upper bound leaves room for a slow scheduler.
        EXPECT_GE(ms, 2500);
        EXPECT_LT(ms, 4000);
    });
    holder_check.join();
    pthread_mutex_unlock(&m);
    // A timeout of 0 still takes a free mutex, so the lock is tried before the timeout is
    // considered.
    EXPECT_EQ(0, mutex_lock(&m, 0));
    pthread_mutex_unlock(&m);
}

TEST_F(RuntimeMacos, TimedLockTakesALockReleasedDuringASleepWhenTheSleepEnds) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    // The clock starts before the thread does, so the 200 ms of holding the lock lie within the
    // measured time.
    auto t0 = std::chrono::steady_clock::now();
    long took = -1;
    int rc = 1;
    std::thread waiter([&] {
        rc = mutex_lock(&m, 2500);
        took = elapsed_ms(t0);
        // The waiter unlocks by itself, since a mutex must be released by the thread that locked
        // it.
        if (rc == 0) pthread_mutex_unlock(&m);
    });
    zolvex::msleep(200);
    pthread_mutex_unlock(&m);
    waiter.join();
    EXPECT_EQ(0, rc);
    EXPECT_GE(took, 1000);  // not at 200 ms: the first sleep runs to its end
    // The second try, at about 1000 ms, gets the lock; a second full sleep would bring the time to
    // 2000.
    EXPECT_LT(took, 2000);
}

TEST_F(RuntimeMacos, DirectoriesUnderLibrary) {
    struct case_s {
        const char* home;
        const char* cache;
        const char* data;
        const char* message;
    };
    // With this HOME the two directories part ways: "/Library/Caches" adds 15 characters and gives
    // 1015, while "/Library/Application Support" adds 28 and gives 1028, over the limit of 1023.
    std::string long_home = "/" + std::string(999, 'h');  // 1000 characters
    const case_s cases[] = {
        {"/Users/ann", "/Users/ann/Library/Caches", "/Users/ann/Library/Application Support", ""},
        {long_home.c_str(), long_home.c_str(), nullptr, "HOME/Library/Application Support path too long\n"},
        {"", nullptr, nullptr, "Failed to retrieve app data directory\n"},
    };
    scoped_env_s xdg_data("XDG_DATA_HOME", "/xdg/data");  // never read on macOS
    scoped_env_s xdg_cache("XDG_CACHE_HOME", "/xdg/cache");
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.home);
        scoped_env_s home("HOME", c.home);
        // Results kept from the previous HOME have to go first, or a case could be given the
        // answer of the one before it.
        free_os_directory_caches();
        logcap_reset();
        const char* data = get_os_app_data_directory();
        if (c.data)
            EXPECT_STREQ(c.data, data);
        else
            EXPECT_EQ(nullptr, data);
        EXPECT_NE(std::string::npos, logcap_text().find(c.message));
        const char* cache = get_os_cache_directory();
        // This compares pointers, not text: the long HOME in the cache column only marks the case
        // whose expected path is built here.
        if (c.cache == long_home.c_str()) {
            // 1000 + 15 characters still fit in 1023.
            EXPECT_STREQ((long_home + "/Library/Caches").c_str(), cache);
        } else if (c.cache) {
            EXPECT_STREQ(c.cache, cache);
        } else {
            EXPECT_EQ(nullptr, cache);
            EXPECT_NE(std::string::npos, logcap_text().find("Failed to retrieve cache directory\n"));
        }
    }
    // 1024 characters, one over the limit, so HOME is refused by itself before any directory is
    // added to it.
    std::string too_long = "/" + std::string(1023, 'h');
    scoped_env_s home("HOME", too_long.c_str());
    free_os_directory_caches();
    logcap_reset();
    EXPECT_EQ(nullptr, get_os_home_directory());
    EXPECT_NE(std::string::npos, logcap_text().find("HOME path too long\n"));
    free_os_directory_caches();
}

TEST_F(RuntimeMacos, UncachedIo) {
    scratch_dir_s dir;
    std::string path = dir / "direct";
    int fd = open_with_direct_io(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, macsys_nocache_count());
    close(fd);

    // A refused switch closes the file again: the next descriptor is the same number.
    macsys_fake_nocache(true);
    // The file exists from the first open, so without O_CREAT the only cause of failure is the
    // refused switch.
    EXPECT_EQ(-1, open_with_direct_io(path.c_str(), O_RDWR, 0644));
    // open returns the lowest free number. A descriptor left open by the refused call would occupy
    // fd, and the probe would get another.
    int probe = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(fd, probe);
    close(probe);

    logcap_reset();
    // The refusal is still in force, so the measurement fails at opening its test file and never
    // gets to any I/O.
    EXPECT_EQ(-1, measure_iops((dir / "iops_test.inprogress").c_str(), 4096, 1 << 20, 1, 1));
    EXPECT_NE(std::string::npos, logcap_text().find("failed to open test file: "));
}

TEST_F(RuntimeMacos, ModuleBaseFromTheImageList) {
    // Two paths contain "libzolvex"; the expected base 0x20000 shows that the first in list order
    // wins.
    const macsys_image_s images[] = {
        {"/usr/lib/libSystem.B.dylib", (const void*)0x10000},
        {"/opt/app/libzolvex.dylib", (const void*)0x20000},
        {"/opt/other/libzolvex.dylib", (const void*)0x30000},
    };
    macsys_fake_images(images, 3);
    EXPECT_EQ((void*)0x20000, get_dylib_base("libzolvex"));
    EXPECT_EQ((void*)0x20000, get_module_base_address("libzolvex"));
    std::string log = logcap_text();
    // Walked and logged on every call.
    EXPECT_EQ(2, text_count(log, "Base address /opt/app/libzolvex.dylib: 0x20000\n"));
    logcap_reset();

    // A search without a match logs nothing and leaves the base of the last match in place, which
    // the backtrace below shows.
    EXPECT_EQ(nullptr, get_dylib_base("libnothing"));
    EXPECT_EQ("", logcap_text());
    char buffer[BACKTRACE_BUFFER_SIZE];
    print_backtrace(buffer);
    EXPECT_NE(std::string::npos, logcap_text().find("(based addr: 0x20000)"));  // kept

    // A later match replaces the kept base.
    EXPECT_EQ((void*)0x10000, get_dylib_base("libSystem"));
    logcap_reset();
    print_backtrace(buffer);
    log = logcap_text();
    EXPECT_NE(std::string::npos, log.find("(based addr: 0x10000)"));
    EXPECT_NE(std::string::npos, log.find("Frame #0: 0   "));
    // The kept base is a made-up address, so it is cleared before another test prints a backtrace.
    crash_keep_module_base(nullptr);
}

TEST_F(RuntimeMacos, RealImageList) {
    // Through this machine's loader: the C library is among the images.
    EXPECT_GT(_dyld_image_count(), 1u);
    // Part of the file name is enough for a match, so a version suffix after "libc.so" does not
    // matter.
    EXPECT_NE(nullptr, get_dylib_base("libc.so"));
    crash_keep_module_base(nullptr);
}
