// test-label: threaded
#include "storage/pmalloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logcap_fixture.h"
#include "storefile_fixture.h"

namespace {

// Content of a record: a pattern that depends on its id and size.
void fill(void* p, uint64_t id, size_t size) {
    uint8_t* b = (uint8_t*)p;
    // The sum is cut to 8 bits: id 1 with size 100 starts at 131 + 700 = 831, which is stored as
    // 63, and goes up by 1 per byte.
    for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(id * 131 + size * 7 + i);
}

// The size is part of the pattern, so it has to be the size given to fill; checking just the front
// of a record with a smaller size would fail.
bool intact(const void* p, uint64_t id, size_t size) {
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < size; i++)
        if (b[i] != (uint8_t)(id * 131 + size * 7 + i)) return false;
    return true;
}

// Space a record takes in the file: its size rounded up to 16, plus 48. So 1 byte takes 64, 100
// take 112 + 48 = 160 and 300 take 304 + 48 = 352.
uint64_t bsize(uint64_t size) { return ((size + 15) & ~15ULL) + 48; }

// Reads the file directly and not through the allocator, which could compact it on opening. A file
// shorter than the header gives all zeros.
pmalloc_file_header_s read_header(const std::string& path) {
    pmalloc_file_header_s h;
    memset(&h, 0, sizeof(h));
    std::string bytes = store_read(path);
    if (bytes.size() >= sizeof(h)) memcpy(&h, bytes.data(), sizeof(h));
    return h;
}

// Offset in the file of the block holding data pointer p.
uint64_t block_offset(persistent_malloc_s* pm, void* p) { return (uint64_t)((char*)p - pm->base) - 40; }

// Overwrites one 8-byte word in place. In the file header the magic is at 0, the total size at 8,
// the used size at 16, the deleted count and bytes at 24 and 32, and the 1024 chain heads start at
// 40, which makes 40 + 8192 = 8232 bytes.
void put64(const std::string& path, uint64_t off, uint64_t v) { ASSERT_TRUE(store_patch(path, (long)off, &v, 8)); }

// Writes a file with records id -> size (each filled with its pattern) and closes it.
void make_file(const std::string& path, unsigned size, const std::vector<std::pair<uint64_t, size_t>>& recs) {
    persistent_malloc_s* pm = persistent_malloc_init(path.c_str(), size);
    // An ASSERT in a helper leaves just the helper, not the test that called it.
    ASSERT_NE(nullptr, pm);
    for (auto& r : recs) {
        void* p = persistent_malloc(pm, r.first, r.second, nullptr);
        ASSERT_NE(nullptr, p);
        fill(p, r.first, r.second);
    }
    persistent_malloc_destroy(pm);
}

// Child: writes records sharing chains and ends without closing the file.
int child_write_records(const std::string& path) {
    // The nonzero exit codes tell the parent which step failed.
    persistent_malloc_s* pm = persistent_malloc_init(path.c_str(), 1 << 20);
    if (!pm) return 2;
    for (uint64_t k = 0; k < 8; k++) {
        // The chain is the id modulo 1024, so steps of 1024 keep the eight ids in chain 5.
        uint64_t id = 5 + k * 1024;  // one chain
        size_t size = 10 + k * 13;
        void* p = persistent_malloc(pm, id, size, nullptr);
        if (!p) return 3;
        fill(p, id, size);
    }
    void* p = persistent_malloc(pm, 1, 2280, nullptr);
    if (!p) return 4;
    fill(p, 1, 2280);
    return 0;  // the process ends with the file still mapped
}

// Child: opens (and so compacts) the file, says when it starts.
int child_open(const std::string& path) {
    // Sent before the opening, so that the parent can time its wait or its kill from this point.
    store_child_report("start");
    persistent_malloc_s* pm = persistent_malloc_init(path.c_str(), 0);
    // Tests that expect a refusal look for this exit code.
    if (!pm) return 2;
    persistent_malloc_destroy(pm);
    return 0;
}

// Stands in for a slow disk: it stretches the moment when a new file exists but isn't ready, so
// that other openers fall into it.
void slow_reserve(const char*) { usleep(50000); }

bool wait_file(const std::string& path, int timeout_ms) {
    for (int waited = 0; !store_exists(path); waited++) {
        // One pass sleeps 100 microseconds, so ten passes make a millisecond of the timeout. The
        // real wait can be longer, as usleep may oversleep.
        if (waited >= timeout_ms * 10) return false;
        usleep(100);
    }
    return true;
}

// Child: one of several openings of a new name. Arguments "path|go|release|
// delay in ms|slow": says "ready", waits for the file `go`, then the delay,
// and opens (each reservation 50 ms long when slow); reports "result got" or
// "result null". The one that got the file writes its pid under id 9 and
// keeps the file until `release` exists.
int child_race(const std::string& arg) {
    std::vector<std::string> a;
    std::stringstream in(arg);
    // The separator is a bar, so the paths passed must not contain one.
    for (std::string part; std::getline(in, part, '|');) a.push_back(part);
    if (a.size() != 5) return 2;
    // The hook is set in the child's own memory and doesn't reach the parent or the other openers.
    if (a[4] == "1") pmalloc_reserve_hook = slow_reserve;
    store_child_report("ready");
    if (!wait_file(a[1], 60000)) return 3;
    usleep((useconds_t)atoi(a[3].c_str()) * 1000);
    persistent_malloc_s* pm = persistent_malloc_init(a[0].c_str(), 1 << 20);
    store_child_report("result %s", pm ? "got" : "null");
    // Being refused is a valid outcome of the race and so ends with 0; the parent counts it from
    // the reported line.
    if (!pm) return 0;
    int32_t* rec = (int32_t*)persistent_malloc(pm, 9, sizeof(int32_t), nullptr);
    if (!rec) return 4;
    *rec = (int32_t)getpid();
    // The winner keeps the file open until the parent has heard from all openers. If it closed
    // earlier, a late opener would find a finished, unlocked file and get it too.
    if (!wait_file(a[2], 60000)) return 5;
    persistent_malloc_destroy(pm);
    return 0;
}

// The roles are registered during static initialisation, before a test can run. Adding the results
// just gives the calls an initialiser to stand in.
const int roles = store_child_role("pm-write", child_write_records) + store_child_role("pm-open", child_open) +
                  store_child_role("pm-race", child_race);

class PmallocTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)roles;
        logcap_init();
        logcap_take();
    }
    store_tmpdir_s dir;
    // Must stay below dir, because members are initialised in the order of their declaration and
    // this one uses the directory's path.
    std::string file = dir / "index.zolvex";
};

TEST_F(PmallocTest, HeapMode) {
    // An arbitrary value that shows whether a call wrote to existing; the failing calls here have
    // to leave it alone.
    unsigned existing = 77;
    EXPECT_EQ(nullptr, persistent_malloc(nullptr, 1, 10, &existing));
    EXPECT_EQ(77u, existing);
    // A null path chooses the heap instead of a file.
    persistent_malloc_s* pm = persistent_malloc_init(nullptr, 0);
    ASSERT_NE(nullptr, pm);
    EXPECT_EQ(nullptr, persistent_malloc(pm, 1, 0, &existing));
    EXPECT_EQ(77u, existing);

    void* a = persistent_malloc(pm, 1, 100, &existing);
    void* b = persistent_malloc(pm, 1, 100, &existing);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);  // ids mean nothing on the heap
    EXPECT_EQ(0u, existing);
    EXPECT_EQ(0u, (uintptr_t)a % 16);
    memset(a, 1, 100);
    // With no file behind it the allocator has no sizes to report and takes no file lock, so these
    // give 0 and false.
    EXPECT_EQ(0u, persistent_malloc_total_size(pm));
    EXPECT_EQ(0u, persistent_malloc_used_size(pm));
    EXPECT_FALSE(persistent_malloc_is_locked(pm));
    EXPECT_EQ(nullptr, persistent_malloc_init("  ", 0));  // a blank path is no heap request

    persistent_free(pm, a);
    persistent_free(pm, b);
    uint64_t foreign[4] = {1, 2, 3, 4};
    // A pointer that this allocator did not hand out is refused with one log line, and the memory
    // it points to stays as it was.
    persistent_free(pm, &foreign[2]);
    EXPECT_EQ(1, logcap_count(logcap_take(), "Invalid memory pointer passed to free"));
    EXPECT_EQ(3u, foreign[2]);
    persistent_malloc_destroy(pm);
}

TEST_F(PmallocTest, NewAndExistingFileSizes) {
    struct {
        unsigned initial;
        long size;
    } cases[] = {{0, 12328}, {12327, 12328}, {100000, 100000}};
    for (auto& c : cases) {
        // Removes the file of the row before, since an existing file would keep its size and
        // ignore the initial one.
        unlink(file.c_str());
        persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), c.initial);
        ASSERT_NE(nullptr, pm) << c.initial;
        EXPECT_EQ((uint64_t)c.size, persistent_malloc_total_size(pm));
        // A new file counts its header as used: 8232 bytes. The smallest file adds 4096 for
        // blocks, which gives the 12328 that 0 and 12327 are raised to.
        EXPECT_EQ(8232u, persistent_malloc_used_size(pm));
        persistent_malloc_destroy(pm);
        EXPECT_EQ(c.size, store_size(file));
        // A new file is made under this temporary name, which must be gone once the file is in
        // place.
        EXPECT_FALSE(store_exists(file + ".tmp"));
        // Reopened with another initial size, the file keeps its own.
        pm = persistent_malloc_init(file.c_str(), 5000000);
        ASSERT_NE(nullptr, pm);
        EXPECT_EQ((uint64_t)c.size, persistent_malloc_total_size(pm));
        persistent_malloc_destroy(pm);
        EXPECT_EQ(c.size, store_size(file));
    }
}

TEST_F(PmallocTest, LookupReplaceAndShrinkRequests) {
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 1 << 20);
    ASSERT_NE(nullptr, pm);
    unsigned existing = 99;
    void* a = persistent_malloc(pm, 42, 100, &existing);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, existing);
    EXPECT_EQ(0u, (uintptr_t)a % 16);
    // Blocks start right after the 8232 bytes of file header, and data follows 40 bytes into the
    // block. 8272 is 517 * 16, which is how data comes out aligned to 16.
    EXPECT_EQ(8272u, block_offset(pm, a) + 40);  // first block's data
    fill(a, 42, 100);

    EXPECT_EQ(a, persistent_malloc(pm, 42, 100, &existing));
    EXPECT_EQ(100u, existing);
    EXPECT_EQ(a, persistent_malloc(pm, 42, 10, &existing));  // smaller: the stored block
    EXPECT_EQ(100u, existing);

    // 300 bytes don't fit the stored 100, so a new block is appended and the old one is marked
    // deleted. The size reported in existing is that of the old block, not of the new one.
    void* b = persistent_malloc(pm, 42, 300, &existing);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    EXPECT_EQ(100u, existing);
    EXPECT_TRUE(intact(a, 42, 100));  // the old data stays in place
    EXPECT_EQ(1u, pm->header->deleted_count);
    EXPECT_EQ(bsize(100), pm->header->deleted_bytes);
    // The block header lies in the 40 bytes before the data, and a deleted block is recognised by
    // the id in it.
    EXPECT_EQ(PMALLOC_DELETED_ID, ((pmalloc_block_s*)((char*)a - 40))->id);
    EXPECT_EQ(b, persistent_malloc(pm, 42, 300, &existing));
    EXPECT_EQ(300u, existing);
    // Deleted space still counts as used until a compaction: 8232 + 160 + 352 = 8744.
    EXPECT_EQ(8232 + bsize(100) + bsize(300), persistent_malloc_used_size(pm));

    // The id that marks deleted blocks is never handed out.
    EXPECT_EQ(nullptr, persistent_malloc(pm, PMALLOC_DELETED_ID, 8, &existing));
    persistent_malloc_destroy(pm);
}

TEST_F(PmallocTest, IdsSharingAChainStayApart) {
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 1 << 20);
    ASSERT_NE(nullptr, pm);
    std::vector<void*> ptrs;
    for (uint64_t k = 0; k < 5; k++) {
        // The low ten bits are 9 for all five ids, so they share a chain. They differ at bits 10
        // and 40, so a comparison of the low 32 bits alone is not put to the test by itself, but
        // the full ids are distinct.
        uint64_t id = 9 + (k << 10) + (k << 40);
        void* p = persistent_malloc(pm, id, 24, nullptr);
        ASSERT_NE(nullptr, p);
        fill(p, id, 24);
        ptrs.push_back(p);
    }
    for (uint64_t k = 0; k < 5; k++) {
        uint64_t id = 9 + (k << 10) + (k << 40);
        unsigned existing = 0;
        EXPECT_EQ(ptrs[k], persistent_malloc(pm, id, 24, &existing));
        EXPECT_EQ(24u, existing);
        EXPECT_TRUE(intact(ptrs[k], id, 24));
    }
    persistent_malloc_destroy(pm);
}

TEST_F(PmallocTest, ReopenInAnotherProcessFindsEveryRecord) {
    store_child_s c;
    ASSERT_TRUE(store_child_spawn(&c, "pm-write", file));
    ASSERT_EQ(0, store_child_wait(&c, 60000));

    // Raw header on disk, as the child left it without closing.
    pmalloc_file_header_s h = read_header(file);
    EXPECT_EQ(PMALLOC_MAGIC, h.magic);
    EXPECT_EQ((uint64_t)(1 << 20), h.total_size);
    // The large record takes 2288 + 48 = 2336 bytes and the eight small ones 896 together, so the
    // header should say 8232 + 2336 + 896 = 11464.
    uint64_t used = 8232 + bsize(2280);
    for (uint64_t k = 0; k < 8; k++) used += bsize(10 + k * 13);
    EXPECT_EQ(used, h.used_size);
    EXPECT_EQ(0u, h.deleted_count);
    EXPECT_NE(0u, h.chain_heads[5]);
    EXPECT_NE(0u, h.chain_heads[1]);

    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 0);
    ASSERT_NE(nullptr, pm);
    EXPECT_EQ(used, persistent_malloc_used_size(pm));
    for (uint64_t k = 0; k < 8; k++) {
        uint64_t id = 5 + k * 1024;
        unsigned existing = 0;
        // A request for 1 byte serves as a lookup: the stored blocks are large enough, so the
        // existing one comes back with its recorded size.
        void* p = persistent_malloc(pm, id, 1, &existing);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(10 + k * 13, existing);
        EXPECT_TRUE(intact(p, id, existing)) << id;
    }
    unsigned existing = 0;
    void* p = persistent_malloc(pm, 1, 2280, &existing);
    EXPECT_EQ(2280u, existing);
    EXPECT_TRUE(intact(p, 1, 2280));
    EXPECT_EQ(used, persistent_malloc_used_size(pm));  // nothing appended by lookups
    persistent_malloc_destroy(pm);
}

TEST_F(PmallocTest, EmptyAndUnformattedFilesAreFormatted) {
    // A file of 0 bytes is replaced by a new one.
    ASSERT_TRUE(store_write(file, ""));
    // The empty file counts as new, so the initial size applies. The file of zeros below has a
    // size already and keeps its 30000 bytes.
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 20000);
    ASSERT_NE(nullptr, pm);
    persistent_malloc_destroy(pm);
    EXPECT_EQ(20000, store_size(file));

    // All-zero header: created but never written.
    ASSERT_TRUE(store_write(file, std::string(30000, '\0')));
    pm = persistent_malloc_init(file.c_str(), 0);
    ASSERT_NE(nullptr, pm);
    EXPECT_EQ(30000u, persistent_malloc_total_size(pm));
    persistent_malloc_destroy(pm);
    EXPECT_EQ(PMALLOC_MAGIC, read_header(file).magic);

    // A formatting cut short before its magic was written.
    std::string bytes(30000, '\0');
    // The sizes are there but the magic at 0 is still zero. Such a header with nothing behind it
    // is taken for an unfinished formatting and is formatted again.
    uint64_t total = 30000, used = 8232;
    memcpy(&bytes[8], &total, 8);
    memcpy(&bytes[16], &used, 8);
    ASSERT_TRUE(store_write(file, bytes));
    pm = persistent_malloc_init(file.c_str(), 0);
    ASSERT_NE(nullptr, pm);
    void* p = persistent_malloc(pm, 3, 16, nullptr);
    EXPECT_NE(nullptr, p);
    persistent_malloc_destroy(pm);
}

TEST_F(PmallocTest, DamagedFilesAreRefusedAndLeftUnchanged) {
    const std::vector<std::pair<uint64_t, size_t>> recs = {{1, 2280}, {10, 500}, {20, 64}};
    struct damage_s {
        const char* name;
        // Changes the closed file on disk. The lambdas capture nothing, which is what lets them be
        // stored as plain function pointers.
        void (*apply)(const std::string& path);
        const char* message;
    } cases[] = {
        {"foreign first word",
         [](const std::string& p) { put64(p, 0, 0x1122334455667788ULL); }, "is not a block file"},
        {"magic wiped, records behind it",
         [](const std::string& p) { put64(p, 0, 0); }, "is not a block file"},
        {"total size disagrees",
         [](const std::string& p) { put64(p, 8, 99999); }, "header size mismatch: header says 99999"},
        {"file truncated",
         [](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), 50000)); }, "header size mismatch"},
        {"used above total",
         [](const std::string& p) { put64(p, 16, 1 << 21); }, "used size exceeds total size"},
        {"used below the header",
         [](const std::string& p) { put64(p, 16, 100); }, "used size too small: 100 < 8232"},
        {"used off a block boundary",
         [](const std::string& p) { put64(p, 16, 8236); }, "used size 8236 is not on a block boundary"},
        {"too small",
         [](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), 12327)); },
         "existing file size 12327 is too small (min: 12328)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(file.c_str());
        make_file(file, 1 << 20, recs);
        c.apply(file);
        // Taken after the damage, so the comparison below shows whether the refused opening wrote
        // to the file.
        std::string before = store_read(file);
        logcap_take();
        EXPECT_EQ(nullptr, persistent_malloc_init(file.c_str(), 1 << 20));
        EXPECT_EQ(1, logcap_count(logcap_take(), c.message));
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print a megabyte of bytes.
        EXPECT_TRUE(before == store_read(file));
    }
}

TEST_F(PmallocTest, ZeroedHeaderOverDataIsNeverFormatted) {
    // With the header area all zero, anything past it is data to keep.
    struct {
        const char* name;
        bool records;
    } cases[] = {{"records behind the header", true}, {"one byte at the end", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(file.c_str());
        if (c.records) {
            make_file(file, 1 << 20, {{1, 2280}, {10, 500}});
        } else {
            ASSERT_TRUE(store_write(file, std::string(1 << 20, '\0')));
            // The one byte sits at the very end, so it is found only if the check reads the whole
            // file and not just the start of the block area.
            ASSERT_TRUE(store_patch(file, (1 << 20) - 1, "x", 1));
        }
        // 8232 bytes is the whole file header, chain heads included, so nothing in it still points
        // to the records.
        ASSERT_TRUE(store_patch(file, 0, std::string(8232, '\0').data(), 8232));
        const std::string before = store_read(file);
        logcap_take();
        EXPECT_EQ(nullptr, persistent_malloc_init(file.c_str(), 1 << 20));
        EXPECT_EQ(1, logcap_count(logcap_take(), "holds data behind an unformatted header"));
        EXPECT_TRUE(before == store_read(file));
    }
}

TEST_F(PmallocTest, DamagedChainsAreLoggedAndNeverHandOutBadData) {
    // Chain 7 holds ids 7, 1031, 2055 (newest first).
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 1 << 20);
    ASSERT_NE(nullptr, pm);
    void* p7 = persistent_malloc(pm, 7, 32, nullptr);
    void* p1031 = persistent_malloc(pm, 1031, 32, nullptr);
    void* p2055 = persistent_malloc(pm, 2055, 32, nullptr);
    ASSERT_TRUE(p7 && p1031 && p2055);
    // Blocks of 32 bytes take 80 each, so ids 7, 1031 and 2055 lie at 8232, 8312 and 8392. New
    // blocks go to the head of the chain, so a sound next offset points to a lower address; one
    // that points higher is reported as a possible cycle.
    uint64_t o7 = block_offset(pm, p7), o1031 = block_offset(pm, p1031), o2055 = block_offset(pm, p2055);
    persistent_malloc_destroy(pm);
    const std::string pristine = store_read(file);

    // Each row overwrites one word. Within a block the recorded size is at 8, the next offset at
    // 16, the magic at 24 and the block size at 32; the chain head of chain 7 is at 40 + 7 * 8 in
    // the file header.
    struct damage_s {
        const char* name;
        uint64_t off;
        uint64_t value;
        uint64_t lookup;  // an id the damage hides (or spoils)
        const char* message;
    } cases[] = {
        {"next offset into the header", o2055 + 16, 100, 7, "invalid next_offset 100 in chain"},
        {"next offset past the used size", o2055 + 16, 900000, 1031, "invalid next_offset 900000 in chain"},
        {"next offset pointing forward", o1031 + 16, o2055, 7, "possible chain cycle detected for ID 7"},
        // Offsets between block starts would be read as misaligned headers.
        {"next offset off a block boundary", o1031 + 16, o7 + 4, 7, "invalid next_offset"},
        {"chain head off a block boundary", 40 + 7 * 8, o2055 - 4, 1031, "invalid next_offset"},
        {"magic lost", o1031 + 24, 0, 7, "corrupted header detected at offset"},
        {"block size too small", o1031 + 32, 16, 7, "invalid block size at offset"},
        {"recorded size beyond its block", o1031 + 8, 4096, 1031, "invalid block size at offset"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the undamaged bytes, so that the rows don't add up and blocks appended
        // by one row are gone in the next.
        ASSERT_TRUE(store_write(file, pristine));
        put64(file, c.off, c.value);
        pm = persistent_malloc_init(file.c_str(), 0);
        ASSERT_NE(nullptr, pm);
        uint64_t used = persistent_malloc_used_size(pm);
        logcap_take();
        unsigned existing = 5;
        void* p = persistent_malloc(pm, c.lookup, 32, &existing);
        // Damage in a chain doesn't fail the request. The walk stops there with a log line, and
        // the id is treated as not found.
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(1, logcap_count(logcap_take(), c.message));
        // A fresh block is appended for the id; nothing damaged is handed out.
        EXPECT_EQ(0u, existing);
        EXPECT_EQ(used + bsize(32), persistent_malloc_used_size(pm));
        // The new block starts exactly where the used area ended, so it can't overlap the damaged
        // ones.
        EXPECT_EQ(used, block_offset(pm, p));
        // The new block shadows the damage from now on.
        EXPECT_EQ(p, persistent_malloc(pm, c.lookup, 32, &existing));
        EXPECT_EQ(32u, existing);
        // The new block is at the head of the chain, so the second lookup ends before it gets to
        // the damage and logs nothing about it.
        EXPECT_EQ(0, logcap_count(logcap_take(), "chain"));
        persistent_malloc_destroy(pm);
    }
}

TEST_F(PmallocTest, LongChainsKeepEveryIdReachable) {
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 4 << 20);
    ASSERT_NE(nullptr, pm);
    // All 1500 ids fall into chain 3, so the first one written is found only after passing the
    // 1499 newer ones. Such a length must not be mistaken for a cycle.
    const uint64_t n = 1500;
    for (uint64_t k = 0; k < n; k++) {
        void* p = persistent_malloc(pm, 3 + k * 1024, 8, nullptr);
        ASSERT_NE(nullptr, p);
        fill(p, 3 + k * 1024, 8);
    }
    persistent_malloc_destroy(pm);
    pm = persistent_malloc_init(file.c_str(), 0);
    ASSERT_NE(nullptr, pm);
    uint64_t used = persistent_malloc_used_size(pm);
    for (uint64_t k = 0; k < n; k++) {
        unsigned existing = 0;
        void* p = persistent_malloc(pm, 3 + k * 1024, 8, &existing);
        // Stops at the first missing id, since a lookup that finds nothing would append a new
        // block and report 0.
        ASSERT_EQ(8u, existing) << k;
        ASSERT_TRUE(intact(p, 3 + k * 1024, 8));
    }
    EXPECT_EQ(used, persistent_malloc_used_size(pm));
    EXPECT_EQ(0, logcap_count(logcap_take(), "cycle"));
    persistent_malloc_destroy(pm);
}

TEST_F(PmallocTest, FullFileFailsAndKeepsTheOldBlock) {
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 0);  // 12328 bytes: 4096 for blocks
    ASSERT_NE(nullptr, pm);
    void* small = persistent_malloc(pm, 77, 100, nullptr);
    ASSERT_NE(nullptr, small);
    fill(small, 77, 100);
    // The two records take 160 and 3008 + 48 = 3056 of the 4096 bytes, which leaves 880. The 1000
    // bytes asked for below need 1056.
    ASSERT_NE(nullptr, persistent_malloc(pm, 78, 3000, nullptr));
    uint64_t used = persistent_malloc_used_size(pm);
    const std::string before = store_read(file);
    logcap_take();
    unsigned existing = 0;
    // Space has to be found before the old block is given up; in the other order a full file would
    // lose record 77.
    EXPECT_EQ(nullptr, persistent_malloc(pm, 77, 1000, &existing));
    // Far larger than the file, to check that the size test also holds for huge requests.
    EXPECT_EQ(nullptr, persistent_malloc(pm, 79, (size_t)1 << 40, &existing));
    auto lines = logcap_take();
    EXPECT_EQ(2, logcap_count(lines, "**CRITICAL**"));
    EXPECT_EQ(2, logcap_count(lines, "Failed to allocate memory: file size limit reached"));
    EXPECT_EQ(used, persistent_malloc_used_size(pm));
    EXPECT_EQ(0u, pm->header->deleted_count);
    EXPECT_EQ(small, persistent_malloc(pm, 77, 100, &existing));
    EXPECT_EQ(100u, existing);
    EXPECT_TRUE(intact(small, 77, 100));
    persistent_malloc_destroy(pm);
    // The two failed requests changed no byte of the file, the header included.
    EXPECT_TRUE(before == store_read(file));
}

// Builds a file where half the records were replaced once and a third again.
struct fragmented_s {
    std::map<uint64_t, size_t> live;  // id -> size
    // Whole blocks, with their overhead but without the file header, so 8232 plus this is the used
    // size of a compacted file.
    uint64_t live_bytes = 0;
};

fragmented_s make_fragmented(const std::string& path, unsigned file_size, int ids) {
    fragmented_s f;
    persistent_malloc_s* pm = persistent_malloc_init(path.c_str(), file_size);
    // ASSERT can't be used in a function that returns a value, so the null case is handled by
    // hand.
    EXPECT_NE(nullptr, pm);
    if (!pm) return f;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < ids; i++) {
            uint64_t id = (uint64_t)i * 37 + 2;
            // Round 0 writes all ids, round 1 those with even i and round 2 those with i divisible
            // by 3. Record i = 6 is written with 50, 150 and 250 bytes, and the first two blocks
            // end up deleted.
            if (round > 0 && i % (round + 1) != 0) continue;
            size_t size = 8 + (size_t)((i * 7) % 200) + (size_t)round * 100;  // replacements always grow
            unsigned existing = 0;
            void* p = persistent_malloc(pm, id, size, &existing);
            EXPECT_NE(nullptr, p);
            if (!p) break;
            if (existing >= size) size = existing;  // the stored block stays
            fill(p, id, size);
            // A later round overwrites the entry, so the map ends with the size that a lookup
            // should report.
            f.live[id] = size;
        }
    }
    for (auto& kv : f.live) f.live_bytes += bsize(kv.second);
    persistent_malloc_destroy(pm);
    return f;
}

void expect_records(const std::string& path, const fragmented_s& f) {
    // This opening may itself compact the file, so the check also covers what a compaction carried
    // over.
    persistent_malloc_s* pm = persistent_malloc_init(path.c_str(), 0);
    ASSERT_NE(nullptr, pm);
    for (auto& kv : f.live) {
        unsigned existing = 0;
        void* p = persistent_malloc(pm, kv.first, 1, &existing);
        ASSERT_EQ(kv.second, existing) << kv.first;
        ASSERT_TRUE(intact(p, kv.first, kv.second)) << kv.first;
    }
    persistent_malloc_destroy(pm);
}

TEST_F(PmallocTest, CompactionKeepsEveryLiveRecord) {
    fragmented_s f = make_fragmented(file, 4 << 20, 3000);
    pmalloc_file_header_s h = read_header(file);
    // The opening compacts above one fifth of deleted bytes, so the file must be past that for the
    // test to mean anything.
    ASSERT_GT((double)h.deleted_bytes / (double)h.used_size, 0.2);
    // A leftover from an earlier attempt must not stop the compaction or end up in the result.
    ASSERT_TRUE(store_write(file + ".tmp", "left over"));

    logcap_take();
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 0);
    ASSERT_NE(nullptr, pm);
    auto lines = logcap_take();
    EXPECT_EQ(1, logcap_count(lines, "fragmentation). compacting..."));
    // What is reclaimed is the old used size less the file header and the live blocks.
    EXPECT_EQ(1, logcap_count(lines, "Memory compaction complete. Reclaimed " +
                                         std::to_string(h.used_size - 8232 - f.live_bytes) + " bytes."));
    EXPECT_EQ(8232 + f.live_bytes, persistent_malloc_used_size(pm));
    EXPECT_EQ(0u, pm->header->deleted_count);
    EXPECT_EQ(0u, pm->header->deleted_bytes);
    // Compaction lowers the used size but keeps the size of the file, so the freed space serves
    // new records.
    EXPECT_EQ((uint64_t)(4 << 20), persistent_malloc_total_size(pm));
    persistent_malloc_destroy(pm);
    EXPECT_FALSE(store_exists(file + ".tmp"));
    EXPECT_EQ(4 << 20, store_size(file));
    expect_records(file, f);
}

TEST_F(PmallocTest, FileOpenElsewhereIsRefusedAndLeftUnchanged) {
    // A second allocator would rewrite the first one's records under it
    // (a compaction, a format, the records' own words).
    struct {
        const char* what;
        bool fragmented;
    } rows[] = {{"new file", false}, {"compacted when first opened", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        unlink(file.c_str());
        // In this row the first opening replaces the file by a compacted one, so the lock has to
        // hold for the new file and not just for the one first opened.
        if (r.fragmented) make_fragmented(file, 4 << 20, 3000);
        persistent_malloc_s* a = persistent_malloc_init(file.c_str(), 1 << 20);
        ASSERT_NE(nullptr, a);
        void* rec = persistent_malloc(a, 77, 100, nullptr);
        ASSERT_NE(nullptr, rec);
        fill(rec, 77, 100);
        // Make the second opening want to compact too, were it let in.
        for (int i = 0; i < 50; i++) persistent_malloc(a, 88, 1000 + 16 * i, nullptr);
        // Id 88 was asked for 50 times with 16 bytes more each time, so 49 of its blocks are
        // deleted by now.
        const std::string before = store_read(file);
        logcap_take();
        EXPECT_EQ(nullptr, persistent_malloc_init(file.c_str(), 1 << 20));
        EXPECT_EQ(1, logcap_count(logcap_take(), "in use by another process or index"));
        EXPECT_TRUE(before == store_read(file)) << "the refused opening wrote";
        // The holder still works, and its record has not moved.
        EXPECT_EQ(rec, persistent_malloc(a, 77, 100, nullptr));
        persistent_malloc_destroy(a);
        // Released with the allocator.
        persistent_malloc_s* b = persistent_malloc_init(file.c_str(), 1 << 20);
        ASSERT_NE(nullptr, b);
        unsigned size = 0;
        void* again = persistent_malloc_find(b, 77, &size);
        ASSERT_NE(nullptr, again);
        EXPECT_TRUE(intact(again, 77, 100));
        persistent_malloc_destroy(b);
    }
}

// Openings in one process are kept apart by the file itself, whatever name
// reaches it (a link to its directory, a hard link, a path through "..");
// each is refused, and closing its descriptors leaves the holder's lock in
// place: another process is refused too. Once let go, the file opens under
// any of its names.
TEST_F(PmallocTest, OneFileUnderOtherNamesIsOneFile) {
    // Record 77 is the mark by which the file is recognised later under its other names.
    make_file(file, 1 << 20, {{77, 100}});
    ASSERT_EQ(0, symlink(dir.path.c_str(), (dir / "linked").c_str()));
    ASSERT_EQ(0, link(file.c_str(), (dir / "other.zolvex").c_str()));
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    const std::string names[] = {file, dir / "linked/index.zolvex", dir / "other.zolvex",
                                 dir.path + "/sub/../index.zolvex"};
    persistent_malloc_s* a = persistent_malloc_init(file.c_str(), 1 << 20);
    ASSERT_NE(nullptr, a);
    for (const std::string& name : names) {
        logcap_take();
        EXPECT_EQ(nullptr, persistent_malloc_init(name.c_str(), 1 << 20)) << name;
        EXPECT_EQ(1, logcap_count(logcap_take(), "in use by another process or index")) << name;
    }
    // With classic POSIX record locks, closing any descriptor of a file drops the process's locks
    // on it, and the refused openings above did close theirs. Asking from another process shows
    // that the holder's lock outlived that.
    for (const std::string& name : names) {
        store_child_s c;
        ASSERT_TRUE(store_child_spawn(&c, "pm-open", name));
        EXPECT_EQ(2, store_child_wait(&c, 60000)) << "another process opened " << name;
    }
    // Written after all the refusals, to show that the holder can still add records; it is looked
    // up below under each name.
    EXPECT_NE(nullptr, persistent_malloc(a, 78, 10, nullptr));
    persistent_malloc_destroy(a);
    for (const std::string& name : names) {
        persistent_malloc_s* pm = persistent_malloc_init(name.c_str(), 1 << 20);
        ASSERT_NE(nullptr, pm) << name;
        unsigned size = 0;
        void* rec = persistent_malloc_find(pm, 77, &size);
        EXPECT_TRUE(rec && size == 100 && intact(rec, 77, 100)) << name;
        EXPECT_NE(nullptr, persistent_malloc_find(pm, 78, &size)) << name;
        persistent_malloc_destroy(pm);
    }
    EXPECT_FALSE(store_exists(dir / PMALLOC_DIR_LOCK));
}

// The directory's lock file: one a kill left behind is taken over and goes
// with the opening; one that someone holds makes the opening wait for it;
// a directory or a link under its name is left alone, and the opening goes
// on with the files' own locks.
TEST_F(PmallocTest, DirectoryLockFileLeftOverHeldOrForeign) {
    // The lock file has a fixed name within the directory, which lets the test put something there
    // first.
    const std::string lock = dir / PMALLOC_DIR_LOCK;
    const std::string target = dir / "target";
    ASSERT_TRUE(store_write(target, "kept"));
    struct {
        const char* what;
        int kind;  // 0 leftover file, 1 held file, 2 directory, 3 link
    } rows[] = {{"left over", 0}, {"held", 1}, {"a directory", 2}, {"a link", 3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        unlink(file.c_str());
        int held = -1;
        if (r.kind <= 1) {
            // The content is there just to make the file non-empty; nobody holds a lock on it in
            // the first row.
            ASSERT_TRUE(store_write(lock, "stale"));
        } else if (r.kind == 2) {
            ASSERT_EQ(0, mkdir(lock.c_str(), 0755));
        } else {
            ASSERT_EQ(0, symlink(target.c_str(), lock.c_str()));
        }
        if (r.kind == 1) {
            held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            // Zero start and length cover the whole file, and l_pid has to be 0 for a lock that
            // belongs to the open file description.
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            ASSERT_EQ(0, fcntl(held, F_OFD_SETLK, &fl));  // another holder, as far as the process's locks go
        }
        // Atomic because it is read while the thread runs. The pointer pm is a plain variable and
        // is read only after the join.
        std::atomic<bool> returned{false};
        persistent_malloc_s* pm = nullptr;
        std::thread opener([&] {
            pm = persistent_malloc_init(file.c_str(), 1 << 20);
            returned = true;
        });
        if (held >= 0) {
            usleep(100000);
            EXPECT_FALSE(returned.load()) << "opened while the directory's lock was held";
            // Closing the last descriptor releases the lock, which lets the waiting opener go on;
            // without it the join below would not end.
            close(held);
        }
        opener.join();
        ASSERT_NE(nullptr, pm);
        EXPECT_NE(nullptr, persistent_malloc(pm, 5, 10, nullptr));
        persistent_malloc_destroy(pm);
        struct stat st;
        if (r.kind <= 1) {
            // lstat looks at the name itself and not at what a link points to, so here it fails
            // only if nothing is left under the name.
            EXPECT_NE(0, lstat(lock.c_str(), &st)) << "the lock file stayed";
        } else {
            ASSERT_EQ(0, lstat(lock.c_str(), &st));
            EXPECT_TRUE(r.kind == 2 ? S_ISDIR(st.st_mode) : S_ISLNK(st.st_mode));
            // Had the opening followed the link, it could have written to or cut the target.
            EXPECT_TRUE(store_read(target) == "kept");
            // Clears the name for the next row.
            if (r.kind == 2) rmdir(lock.c_str());
            if (r.kind == 3) unlink(lock.c_str());
        }
    }
}

// Processes (or threads) that open one new name at once: exactly one gets
// it, every time, also when reserving the file's space is slow; the others
// are refused, none removes the file the winner is making, and a later
// opening finds what the winner wrote.
TEST_F(PmallocTest, OneOfSeveralOpeningsOfANewNameGetsIt) {
    const int kOpeners = 4;
    struct {
        const char* what;
        bool slow;
        bool processes;
        int delay_ms;  // between one opener and the next
        int rounds;
    } rows[] = {{"processes, slow disk", true, true, 7, 2},
                {"processes", false, true, 0, 3},
                {"threads, slow disk", true, false, 7, 2},
                {"threads", false, false, 0, 4}};
    const std::string go = dir / "go", release = dir / "release";
    for (const auto& r : rows) {
        for (int round = 0; round < r.rounds; round++) {
            SCOPED_TRACE(std::string(r.what) + ", round " + std::to_string(round));
            // The two signal files have to go as well, or the children of the next round would
            // start and end without waiting.
            unlink(file.c_str());
            unlink(go.c_str());
            unlink(release.c_str());
            logcap_take();
            int got = 0, refused = 0;
            // Identifies the winner in the record: its pid for processes, 1000 plus its index for
            // threads, which share one pid.
            int32_t winner = -1;
            if (r.processes) {
                store_child_s c[kOpeners];
                std::string line;
                for (int i = 0; i < kOpeners; i++) {
                    // The delays are multiples of 7 ms, so the last opener starts at 21 ms, well
                    // within the 50 ms that the first one's reservation takes on the slow disk.
                    std::string arg = file + "|" + go + "|" + release + "|" + std::to_string(i * r.delay_ms) + "|" +
                                      (r.slow ? "1" : "0");
                    ASSERT_TRUE(store_child_spawn(&c[i], "pm-race", arg));
                }
                // Waits until all children are up, so that starting a process doesn't decide who
                // comes first.
                for (int i = 0; i < kOpeners; i++) ASSERT_TRUE(store_child_readline(&c[i], &line, 60000));
                ASSERT_TRUE(store_write(go, ""));
                for (int i = 0; i < kOpeners; i++) {
                    // Skips other lines that a child may print before its result.
                    do {
                        ASSERT_TRUE(store_child_readline(&c[i], &line, 60000)) << "opener " << i;
                    } while (line.compare(0, 7, "result ") != 0);
                    if (line == "result got") {
                        got++;
                        winner = (int32_t)c[i].pid;
                    } else {
                        refused++;
                    }
                }
                // Given only after all four results are in, so the winner held the file during the
                // other attempts.
                ASSERT_TRUE(store_write(release, ""));
                for (int i = 0; i < kOpeners; i++) EXPECT_EQ(0, store_child_wait(&c[i], 60000)) << "opener " << i;
            } else {
                // The hook is one variable for the whole process, so it is set before the threads
                // start and cleared after they have ended.
                pmalloc_reserve_hook = r.slow ? slow_reserve : nullptr;
                std::atomic<int> waiting{kOpeners};
                persistent_malloc_s* pms[kOpeners] = {};
                std::vector<std::thread> threads;
                for (int i = 0; i < kOpeners; i++) {
                    threads.emplace_back([&, i] {
                        // Works as a barrier: a thread counts itself off and then spins until the
                        // last one has arrived.
                        waiting--;
                        while (waiting.load() > 0) std::this_thread::yield();
                        usleep((useconds_t)(i * r.delay_ms * 1000));
                        pms[i] = persistent_malloc_init(file.c_str(), 1 << 20);
                    });
                }
                for (auto& t : threads) t.join();
                pmalloc_reserve_hook = nullptr;
                // A temporary file that another thread is still filling must not be taken for a
                // leftover.
                EXPECT_EQ(0, logcap_count(logcap_take(), "removed leftover")) << "a file under creation was removed";
                for (int i = 0; i < kOpeners; i++) {
                    if (!pms[i]) {
                        refused++;
                        continue;
                    }
                    got++;
                    winner = 1000 + i;
                    int32_t* rec = (int32_t*)persistent_malloc(pms[i], 9, sizeof(int32_t), nullptr);
                    ASSERT_NE(nullptr, rec);
                    *rec = winner;
                }
                // Entries of refused openers are null, and destroy is called on them too. The
                // winner's file has to be closed before it is opened again below.
                for (int i = 0; i < kOpeners; i++) persistent_malloc_destroy(pms[i]);
            }
            EXPECT_EQ(1, got);
            EXPECT_EQ(kOpeners - 1, refused);
            EXPECT_FALSE(store_exists(file + ".tmp"));
            persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 1 << 20);
            EXPECT_NE(nullptr, pm);
            unsigned size = 0;
            int32_t* rec = (int32_t*)persistent_malloc_find(pm, 9, &size);
            EXPECT_TRUE(rec && *rec == winner) << "the winner's record";
            // The full size shows that the winner's file had its space reserved completely before
            // it was put in place.
            EXPECT_EQ((uint64_t)(1 << 20), persistent_malloc_total_size(pm));
            persistent_malloc_destroy(pm);
        }
    }
}

// The file a creation is making is taken from under it (removed, or another
// file put in its place, while its space is reserved): the creation fails
// and leaves no block file behind, and what took the place of its file is
// left as it is, neither formatted nor renamed into place.
TEST_F(PmallocTest, CreationWhoseFileIsTakenAwayFails) {
    // Static because the hook is a plain function pointer, so its lambda can't capture the row's
    // data.
    static bool replace;
    static std::string stranger;
    // As large as the file being made, so the size alone doesn't give the stranger away. The text
    // at 1000 lies where the file header would go, so a formatting would destroy it.
    stranger = std::string(1 << 20, '\0');
    memcpy(&stranger[1000], "stranger", 8);
    const bool rows[] = {false, true};
    for (bool r : rows) {
        SCOPED_TRACE(r ? "replaced" : "removed");
        unlink(file.c_str());
        unlink((file + ".tmp").c_str());
        replace = r;
        pmalloc_reserve_hook = [](const char* path) {
            // The path passed in is the temporary file. Its creator still has the old one open,
            // but the name now leads nowhere or to another file.
            unlink(path);
            if (replace) store_write(path, stranger);
        };
        persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 1 << 20);
        pmalloc_reserve_hook = nullptr;
        EXPECT_EQ(nullptr, pm);
        persistent_malloc_destroy(pm);
        // Nothing may appear under the real name, as it would be either incomplete or the
        // stranger's.
        EXPECT_FALSE(store_exists(file));
        if (r) EXPECT_TRUE(stranger == store_read(file + ".tmp"));
        // The next opening starts afresh.
        pm = persistent_malloc_init(file.c_str(), 1 << 20);
        // Nobody holds the stranger's file locked, so this opening treats it as a leftover and can
        // use the name.
        ASSERT_NE(nullptr, pm);
        EXPECT_NE(nullptr, persistent_malloc(pm, 3, 10, nullptr));
        persistent_malloc_destroy(pm);
        EXPECT_FALSE(store_exists(file + ".tmp"));
    }
}

// A temporary file someone holds locked belongs to a creation under way:
// the opening is refused and leaves it; once no one holds it, it is a
// leftover and the next opening removes it. The holder is an open file
// description's lock, which the process's own locks meet as another
// process's.
TEST_F(PmallocTest, LockedTemporaryFileRefusesTheOpening) {
    const std::string tmp = file + ".tmp";
    // Anything but zeros, so that a formatting or a cut would show in the comparison.
    const std::string junk(20000, 'x');
    ASSERT_TRUE(store_write(tmp, junk));
    int fd = open(tmp.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &fl));
    logcap_take();
    EXPECT_EQ(nullptr, persistent_malloc_init(file.c_str(), 1 << 20));
    EXPECT_EQ(1, logcap_count(logcap_take(), "is being created by another process"));
    EXPECT_TRUE(junk == store_read(tmp));
    EXPECT_FALSE(store_exists(file));
    // Ends the lock together with the descriptor. The same bytes are now a leftover.
    close(fd);
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 1 << 20);
    ASSERT_NE(nullptr, pm);
    EXPECT_EQ(1, logcap_count(logcap_take(), "removed leftover temporary file"));
    EXPECT_FALSE(store_exists(tmp));
    persistent_malloc_destroy(pm);
}

TEST_F(PmallocTest, CompactionThresholdIsAboveOneFifth) {
    // used = 8232 + 64 n is a multiple of 5 for n = 7.
    std::vector<std::pair<uint64_t, size_t>> recs;
    for (uint64_t i = 0; i < 7; i++) recs.push_back({100 + i, 1});
    make_file(file, 1 << 20, recs);
    // Seven records of 1 byte take 64 each, so used is 8680 and a fifth of it is exactly 1736.
    // With 1736 deleted bytes the file is left alone, and with 1737 it is compacted.
    const uint64_t used = 8232 + 7 * 64;
    ASSERT_EQ(0u, used % 5);
    ASSERT_EQ(used, read_header(file).used_size);
    struct {
        uint64_t deleted_bytes;
        int compacts;
    } cases[] = {{used / 5, 0}, {used / 5 + 1, 1}};
    for (auto& c : cases) {
        // The deleted count and bytes are faked in the header while the blocks themselves stay
        // live, so the amount can be set to the byte.
        put64(file, 24, 1);
        put64(file, 32, c.deleted_bytes);
        logcap_take();
        persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 0);
        ASSERT_NE(nullptr, pm);
        EXPECT_EQ(c.compacts, logcap_count(logcap_take(), "compacting..."));
        // A compaction resets the faked count to 0; without one it stays 1.
        EXPECT_EQ((uint64_t)(1 - c.compacts), pm->header->deleted_count);
        EXPECT_EQ(used, persistent_malloc_used_size(pm));  // nothing was really deleted
        persistent_malloc_destroy(pm);
    }
}

TEST_F(PmallocTest, CompactionMeetingDamageLeavesTheFileAsItIs) {
    fragmented_s f = make_fragmented(file, 1 << 20, 400);
    pmalloc_file_header_s h = read_header(file);
    ASSERT_GT((double)h.deleted_bytes / (double)h.used_size, 0.2);
    // Damage the last block: every chain walk still works, but a scan of the file meets it.
    std::string bytes = store_read(file);
    uint64_t off = 8232, last = 0;
    // Steps from block to block by the size stored 32 bytes into each, so last ends as the start
    // of the final block.
    while (off < h.used_size) {
        last = off;
        uint64_t bs;
        memcpy(&bs, &bytes[off + 32], 8);
        off += bs;
    }
    // 16 is less than the smallest block, 64, so a scan can't step over it.
    put64(file, last + 32, 0x10);
    const std::string before = store_read(file);
    logcap_take();
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 0);
    // A compaction that can't be completed doesn't fail the opening: the old file is used as it
    // is.
    ASSERT_NE(nullptr, pm);
    auto lines = logcap_take();
    EXPECT_EQ(1, logcap_count(lines, "Corrupted block at offset " + std::to_string(last)));
    EXPECT_EQ(0, logcap_count(lines, "compaction complete"));
    EXPECT_EQ(h.used_size, persistent_malloc_used_size(pm));
    persistent_malloc_destroy(pm);
    EXPECT_TRUE(before == store_read(file));
    EXPECT_FALSE(store_exists(file + ".tmp"));
}

TEST_F(PmallocTest, KillDuringCompactionNeverLosesARecord) {
    // Many records, so that the compaction lasts long enough to be interrupted at different
    // points.
    fragmented_s f = make_fragmented(file, 16 << 20, 25000);
    ASSERT_GT((double)read_header(file).deleted_bytes / (double)read_header(file).used_size, 0.2);
    const std::string fragmented = store_read(file);

    // How long an uninterrupted open (with its compaction) takes in a child.
    store_child_s c;
    std::string line;
    ASSERT_TRUE(store_child_spawn(&c, "pm-open", file));
    // Waits for the child's start line, so the time measured leaves out the launch of the process.
    ASSERT_TRUE(store_child_readline(&c, &line, 60000));
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_EQ(0, store_child_wait(&c, 60000));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long span_us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;
    // The measured run has to have included a whole compaction, or the span would be too short to
    // aim the kills by.
    ASSERT_EQ(0u, read_header(file).deleted_count);

    unsigned seed = (unsigned)time(nullptr);
    // Shown with a failure, so the same delays can be tried again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    int interrupted = 0;
    for (int round = 0; round < 20; round++) {
        ASSERT_TRUE(store_write(file, fragmented));
        ASSERT_TRUE(store_child_spawn(&c, "pm-open", file));
        ASSERT_TRUE(store_child_readline(&c, &line, 60000));
        // Picks a moment between the start and the measured end, so the kills are spread over
        // reading, writing and replacing.
        usleep((useconds_t)(rand_r(&seed) % (span_us + 1)));
        store_child_kill(&c);
        // A nonzero count means that the old file is still in place. If it is 0, the compacted one
        // had already taken over.
        if (read_header(file).deleted_count != 0) interrupted++;
        expect_records(file, f);  // opens (compacting when the child did not finish)
        EXPECT_FALSE(store_exists(file + ".tmp"));
    }
    // Recorded but not checked, because how many kills come in time depends on the machine.
    RecordProperty("interrupted", interrupted);
}

TEST_F(PmallocTest, ConcurrentRequestsOnOneFile) {
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), 8 << 20);
    ASSERT_NE(nullptr, pm);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([pm, t] {
            for (uint64_t i = 0; i < 2000; i++) {
                // The ids of the threads interleave without overlap and together cover 0 to 7999,
                // while neighbouring chains are in use by different threads at once.
                uint64_t id = i * 4 + (uint64_t)t;
                void* p = persistent_malloc(pm, id, 16 + i % 64, nullptr);
                if (!p) return;
                fill(p, id, 16 + i % 64);
                unsigned existing = 0;
                // A thread that meets a wrong result just stops. The ids it didn't write are then
                // found missing by the loop below.
                if (persistent_malloc(pm, id, 8, &existing) != p || existing != 16 + i % 64) return;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (uint64_t id = 0; id < 8000; id++) {
        unsigned existing = 0;
        void* p = persistent_malloc(pm, id, 1, &existing);
        // id / 4 gives back the i of the writing thread: id 4003 has i = 1000, and 1000 % 64 = 40,
        // so its size is 56.
        ASSERT_EQ(16 + (id / 4) % 64, existing) << id;
        ASSERT_TRUE(intact(p, id, existing));
    }
    persistent_malloc_destroy(pm);
}

}  // namespace
