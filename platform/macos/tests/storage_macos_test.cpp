// File space on macOS: a new block or chunk file has its blocks reserved
// with fcntl(F_PREALLOCATE) (contiguous first, then anywhere) and its size
// set with ftruncate. A file system that cannot reserve gets the file
// without the reservation; a full disk fails the creation.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/tests/child_fixture.h"
#include "runtime/tests/logcapture_fixture.h"
#include "storage/pmalloc.h"
#include "platform/macos/macsys.h"

namespace {

// Each test gets its own scratch directory, and the macsys fakes are reset around it, so neither
// files nor faked F_PREALLOCATE answers carry over.
struct StorageMacos : ::testing::Test {
    scratch_dir_s dir;
    void SetUp() override {
        macsys_fake_reset();
        logcap_start();
    }
    void TearDown() override { macsys_fake_reset(); }
};

}  // namespace

TEST_F(StorageMacos, NewFilesAreReservedTheMacWay) {
    const uint64_t size = 1 << 20;
    struct Case {
        const char* name;
        int contig_errno, all_errno;  // F_PREALLOCATE's answers
        int requests;                 // F_PREALLOCATE calls made
        bool reserved;                // the blocks are on the drive
    };
    // Each row gives the answers to the contiguous and then the scattered request. In "scattered"
    // the first fails with ENOSPC and the second succeeds, hence two requests and reserved blocks.
    // ENOTSUP or EINVAL to both still yields a file of full size.
    const Case cases[] = {
        {"contiguous", 0, 0, 1, true},
        {"scattered", ENOSPC, 0, 2, true},
        {"not-supported", ENOTSUP, ENOTSUP, 2, false},
        {"refused", EINVAL, EINVAL, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so the recorded requests are cleared here for each
        // row's count to start at zero.
        macsys_fake_reset();
        macsys_fake_preallocate(c.contig_errno, c.all_errno);
        std::string path = dir / c.name;
        ASSERT_EQ(0, persistent_file_create(path.c_str(), size));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ((off_t)size, st.st_size);
        if (c.reserved) {
            // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them. A size
            // set by ftruncate alone does not promise any.
            EXPECT_GE((uint64_t)st.st_blocks * 512, size);
        }
        unsigned flags[4] = {};
        ASSERT_EQ(c.requests, macsys_preallocate_calls(flags, 4));
        // The mask leaves just the two bits that tell the kinds of request apart, whatever else is
        // set.
        EXPECT_EQ((unsigned)F_ALLOCATECONTIG, flags[0] & (F_ALLOCATECONTIG | F_ALLOCATEALL));
        if (c.requests > 1) {
            EXPECT_EQ((unsigned)F_ALLOCATEALL, flags[1] & (F_ALLOCATECONTIG | F_ALLOCATEALL));
        }
    }
    // Falling back, even to no reservation at all, is not reported.
    EXPECT_EQ("", logcap_text());
}

TEST_F(StorageMacos, AFullDiskFailsTheCreationAndLeavesNoFile) {
    // ENOSPC to the second request is what makes this fatal; in the "scattered" row above the same
    // error came only from the first.
    macsys_fake_preallocate(ENOSPC, ENOSPC);
    std::string path = dir / "full";
    EXPECT_EQ(-1, persistent_file_create(path.c_str(), 1 << 20));
    EXPECT_NE(0, access(path.c_str(), F_OK));
    std::string log = logcap_text();
    EXPECT_NE(std::string::npos, log.find("Failed to reserve 1048576 bytes for " + path)) << log;
}

TEST_F(StorageMacos, BlockFileWorksWithAndWithoutTheReservation) {
    for (int refuse : {0, ENOTSUP}) {
        SCOPED_TRACE(refuse);
        macsys_fake_reset();
        macsys_fake_preallocate(refuse, refuse);
        // The errno in the name gives each pass its own file, so the second does not find block 7
        // already stored.
        std::string path = dir / ("blocks" + std::to_string(refuse));
        persistent_malloc_s* pm = persistent_malloc_init(path.c_str(), 65536);
        ASSERT_NE(nullptr, pm);
        EXPECT_EQ(65536u, persistent_malloc_total_size(pm));
        // Starts nonzero, so the 0 expected for a new block must have been written by the call.
        unsigned existing = 1;
        char* p = (char*)persistent_malloc(pm, 7, 1000, &existing);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, existing);
        p[999] = 'x';
        persistent_malloc_destroy(pm);
        // Opening the file again must find block 7 with its 1000 bytes, the last of which was set
        // above.
        pm = persistent_malloc_init(path.c_str(), 65536);
        ASSERT_NE(nullptr, pm);
        p = (char*)persistent_malloc(pm, 7, 1000, &existing);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(1000u, existing);
        EXPECT_EQ('x', p[999]);
        persistent_malloc_destroy(pm);
        // At least one, because an accepted reservation takes one request and a refused one takes
        // two.
        EXPECT_GE(macsys_preallocate_calls(nullptr, 0), 1);
    }
}
