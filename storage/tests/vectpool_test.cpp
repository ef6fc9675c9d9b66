// test-label: threaded
#include "storage/vectpool.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logcap_fixture.h"
#include "runtime/dyn_numa.h"
#include "runtime/mmap.h"
#include "runtime/strutil.h"
#include "storefile_fixture.h"

namespace {

void fill(void* p, unsigned id, unsigned size) {
    uint8_t* b = (uint8_t*)p;
    for (unsigned i = 0; i < size; i++) b[i] = (uint8_t)(id * 29 + i * 3 + 1);
}

bool intact(const void* p, unsigned id, unsigned size) {
    const uint8_t* b = (const uint8_t*)p;
    for (unsigned i = 0; i < size; i++)
        if (b[i] != (uint8_t)(id * 29 + i * 3 + 1)) return false;
    return true;
}

// Chunk files of one store (pool 1) holding slots 0 .. count - 1, each
// filled from its id; false when the store cannot be made.
bool write_slots(vectpool_conf_s* conf, unsigned slot, unsigned per, unsigned count) {
    vector_manager_s* vm = vector_create(slot, slot * per, 0, 1, conf);
    if (!vm) return false;
    unsigned id = 0;
    for (unsigned i = 0; i < count; i++) fill(vector_add(vm, &id, 1), i, slot);
    vector_destroy(vm);
    return true;
}

vectpool_conf_s memory_conf() {
    vectpool_conf_s c = {};
    c.numa_node = -1;
    return c;
}

vectpool_conf_s file_conf(const std::string& dir) {
    vectpool_conf_s c = {};
    c.dir = dir.c_str();
    c.prefix = "idx";
    c.ext = "zolvex";
    c.numa_node = -1;
    c.persistent = 1;
    return c;
}

std::string code(uint64_t v) {
    char out[16];
    string_hex_compress(v, 1, out);
    return out;
}

// Path of chunk k of a store made by file_conf.
std::string chunk_file(const std::string& dir, unsigned slot, unsigned per_chunk, unsigned pool, unsigned k) {
    return dir + "/idx-" + code(((uint64_t)slot << 32) + per_chunk) + "-" + code(((uint64_t)pool << 32) + k) +
           ".zolvex";
}

vector_chunk_header_s chunk_header_on_disk(const std::string& path) {
    vector_chunk_header_s h;
    memset(&h, 0, sizeof(h));
    std::string bytes = store_read(path);
    if (bytes.size() >= sizeof(h)) memcpy(&h, bytes.data(), sizeof(h));
    return h;
}

// 1,000 slots of 64 bytes in chunks of 256, each filled with its pattern.
int child_write_slots(const std::string& dir) {
    vectpool_conf_s conf = file_conf(dir);
    vector_manager_s* vm = vector_create(64, 64 * 256, 0, 1, &conf);
    if (!vm) return 2;
    for (unsigned i = 0; i < 1000; i++) {
        unsigned id = 0;
        void* p = vector_add(vm, &id, 1);
        if (!p || id != i) return 3;
        fill(p, id, 64);
    }
    return 0;  // ends with every chunk still mapped
}

const int roles = store_child_role("vp-write", child_write_slots);

class VectpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)roles;
        logcap_init();
        logcap_take();
    }
    store_tmpdir_s dir;
};

TEST_F(VectpoolTest, SlotsFollowFromTheirIds) {
    vectpool_conf_s conf = memory_conf();
    conf.persistent = 1;  // without a dir: in memory
    vector_manager_s* vm = vector_create(24, 24 * 100, 0, 3, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(0, conf.persistent);
    EXPECT_EQ(128u, vm->slots_per_chunk);  // next power of two of 100
    EXPECT_EQ(nullptr, conf.prefix);
    for (unsigned i = 0; i < 300; i++) {
        unsigned id = 99;
        char* p = (char*)vector_add(vm, &id, 0);
        ASSERT_EQ(i, id);
        ASSERT_EQ(vm->chunks[i >> 7].addr + 128 + (i & 127) * 24, p);
        ASSERT_EQ(p, vector_get(vm, i));
        fill(p, i, 24);
    }
    EXPECT_EQ(300u, vector_count(vm));
    EXPECT_EQ(3u, vm->nchunks);
    const vector_chunk_header_s* h = (const vector_chunk_header_s*)vm->chunks[2].addr;
    EXPECT_EQ(VECTPOOL_SIGNATURE, h->signature);
    EXPECT_EQ(1, h->version);
    EXPECT_EQ(128, h->header_size);
    EXPECT_EQ(0u, h->file_size);
    EXPECT_EQ(24u, h->slot_size);
    EXPECT_EQ(44u, h->appended);
    for (unsigned i = 0; i < 300; i++) ASSERT_TRUE(intact(vector_get(vm, i), i, 24));
    EXPECT_EQ(0, vector_sync(vm, 0));  // nothing to flush in memory
    vector_destroy(vm);
    EXPECT_EQ(nullptr, vector_create(8, 64, 0, 1, nullptr));
}

TEST_F(VectpoolTest, ManySlotsStayInOneChunk) {
    vectpool_conf_s conf = memory_conf();
    vector_manager_s* vm = vector_create(16, 16 * 8, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    EXPECT_EQ(nullptr, vector_add(vm, &id, 9));
    EXPECT_EQ(1, logcap_count(logcap_take(), "currently not supporting more than block boundry: 9"));
    ASSERT_NE(nullptr, vector_add(vm, &id, 5));
    EXPECT_EQ(0u, id);
    ASSERT_NE(nullptr, vector_add(vm, &id, 3));  // exactly the rest of the chunk
    EXPECT_EQ(5u, id);
    EXPECT_EQ(1u, vm->nchunks);
    ASSERT_NE(nullptr, vector_add(vm, &id, 8));  // a whole chunk
    EXPECT_EQ(8u, id);
    EXPECT_EQ(2u, vm->nchunks);
    vector_destroy(vm);
}

TEST_F(VectpoolTest, ChunkTailBecomesAFreeRun) {
    vectpool_conf_s conf = memory_conf();
    vector_manager_s* vm = vector_create(16, 16 * 8, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    ASSERT_NE(nullptr, vector_add(vm, &id, 6));
    ASSERT_NE(nullptr, vector_add(vm, &id, 3));  // 2 left: a new chunk
    EXPECT_EQ(8u, id);
    EXPECT_EQ(11u, vector_count(vm));
    EXPECT_EQ(1u, vm->free_runs);
    EXPECT_EQ(2u, vm->free_slots);
    ASSERT_NE(nullptr, vector_add(vm, &id, 2));
    EXPECT_EQ(6u, id);  // the tail of chunk 0
    EXPECT_EQ(0u, vm->free_runs);
    ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    EXPECT_EQ(11u, id);
    vector_destroy(vm);
}

TEST_F(VectpoolTest, FreeRunsAreTakenBestFitFirst) {
    vectpool_conf_s conf = memory_conf();
    vector_manager_s* vm = vector_create(16, 16 * 64, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    for (int i = 0; i < 40; i++) ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    vector_free(vm, 0, 4);   // run of 4 at 0
    vector_free(vm, 10, 2);  // run of 2 at 10
    vector_free(vm, 20, 3);  // run of 3 at 20
    vector_free(vm, 30, 2);  // another run of 2, nearer the head
    EXPECT_EQ(4u, vm->free_runs);
    EXPECT_EQ(11u, vm->free_slots);
    struct {
        unsigned n;
        unsigned first;
    } takes[] = {{2, 30}, {3, 20}, {2, 10}, {1, 0}, {3, 1}};
    for (auto& t : takes) {
        ASSERT_NE(nullptr, vector_add(vm, &id, t.n));
        EXPECT_EQ(t.first, id) << t.n;
    }
    EXPECT_EQ(0u, vm->free_runs);
    EXPECT_EQ(0u, vm->free_slots);
    ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    EXPECT_EQ(40u, id);
    vector_destroy(vm);
}

TEST_F(VectpoolTest, FreeRunsInSlotsOfAnyByteSize) {
    // 18-byte slots put most run records off a 4-byte boundary.
    vectpool_conf_s conf = memory_conf();
    vector_manager_s* vm = vector_create(18, 18 * 64, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    for (int i = 0; i < 300; i++) ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    vector_free(vm, 1, 1);
    vector_free(vm, 3, 3);
    vector_free(vm, 11, 2);
    ASSERT_NE(nullptr, vector_add(vm, &id, 3));
    EXPECT_EQ(3u, id);
    ASSERT_NE(nullptr, vector_add(vm, &id, 2));
    EXPECT_EQ(11u, id);
    // Enough single frees to merge the list (neighbours join in pairs).
    for (unsigned i = 20; i < 20 + 256; i++) vector_free(vm, i, 1);
    EXPECT_EQ(3u, vm->frees_since_merge);
    EXPECT_EQ(257u, vm->free_slots);
    ASSERT_NE(nullptr, vector_add(vm, &id, 2));
    EXPECT_TRUE(id >= 20 && id + 2 <= 276) << id;
    ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    EXPECT_EQ(275u, id);  // the newest single, freed after the merge
    vector_destroy(vm);
}

TEST_F(VectpoolTest, FreeIgnoresWhatItCannotKeep) {
    vectpool_conf_s conf = memory_conf();
    vector_manager_s* small = vector_create(8, 8 * 16, 0, 1, &conf);
    vector_manager_s* vm = vector_create(16, 16 * 8, 0, 1, &conf);
    ASSERT_TRUE(small && vm);
    unsigned id = 0;
    for (int i = 0; i < 4; i++) ASSERT_NE(nullptr, vector_add(small, &id, 1));
    vector_free(small, 1, 1);  // slots under 16 bytes keep no runs
    EXPECT_EQ(0u, small->free_runs);
    ASSERT_NE(nullptr, vector_add(small, &id, 1));
    EXPECT_EQ(4u, id);

    for (int i = 0; i < 12; i++) ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    vector_free(vm, 12, 1);  // at the count
    vector_free(vm, 500, 1);
    EXPECT_EQ(0u, vm->free_runs);
    vector_free(vm, 6, 5);  // cut at the end of chunk 0
    EXPECT_EQ(1u, vm->free_runs);
    EXPECT_EQ(2u, vm->free_slots);
    vector_free(vm, 10, 9);  // cut at the count
    EXPECT_EQ(4u, vm->free_slots);
    ASSERT_NE(nullptr, vector_add(vm, &id, 3));
    EXPECT_EQ(12u, id);  // no run of 3: the free from 6 stopped at the chunk's end
    vector_destroy(vm);
    vector_destroy(small);
}

TEST_F(VectpoolTest, MergingJoinsNeighboursWithinAChunk) {
    vectpool_conf_s conf = memory_conf();
    vector_manager_s* vm = vector_create(16, 16 * 512, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    for (int i = 0; i < 1024; i++) ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    // 256 single frees of neighbours in pairs: the merge joins each pair.
    for (unsigned i = 0; i < 128; i++) {
        vector_free(vm, 100 + i * 3, 1);
        vector_free(vm, 101 + i * 3, 1);
    }
    EXPECT_EQ(0u, vm->frees_since_merge);
    EXPECT_EQ(128u, vm->free_runs);
    EXPECT_EQ(256u, vm->free_slots);
    // The merged list runs from the highest first id down.
    EXPECT_EQ(100u + 127 * 3, vm->free_head);
    for (unsigned i = 0; i < 128; i++) {
        ASSERT_NE(nullptr, vector_add(vm, &id, 2));
        EXPECT_EQ(100u + (127 - i) * 3, id);
    }
    // Runs on both sides of a chunk boundary stay apart.
    for (unsigned i = 0; i < 256; i++) vector_free(vm, 511 - (i & 1), 1), vector_free(vm, 512 + (i & 1), 1);
    EXPECT_LE(vm->free_runs, 512u);
    ASSERT_NE(nullptr, vector_add(vm, &id, 4));
    EXPECT_EQ(1024u, id);
    vector_destroy(vm);
}

TEST_F(VectpoolTest, ChunkFilesRestoreEverySlot) {
    store_child_s c;
    ASSERT_TRUE(store_child_spawn(&c, "vp-write", dir.path));
    ASSERT_EQ(0, store_child_wait(&c, 60000));

    const unsigned appended[] = {256, 256, 256, 232};
    for (unsigned k = 0; k < 4; k++) {
        std::string f = chunk_file(dir.path, 64, 256, 1, k);
        EXPECT_EQ(64 * 256 + 128, store_size(f)) << f;
        vector_chunk_header_s h = chunk_header_on_disk(f);
        EXPECT_EQ(VECTPOOL_SIGNATURE, h.signature);
        EXPECT_EQ(1, h.version);
        EXPECT_EQ(128, h.header_size);
        EXPECT_EQ(64u * 256 + 128, h.file_size);
        EXPECT_EQ(64u, h.slot_size);
        EXPECT_EQ(appended[k], h.appended);
    }
    EXPECT_FALSE(store_exists(chunk_file(dir.path, 64, 256, 1, 4)));

    vectpool_conf_s conf = file_conf(dir.path);
    logcap_take();
    vector_manager_s* vm = vector_create(64, 64 * 256, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(1, logcap_count(logcap_take(), "restored 1000 vectors from 4 blocks"));
    ASSERT_EQ(1000u, vector_count(vm));
    for (unsigned i = 0; i < 1000; i++) ASSERT_TRUE(intact(vector_get(vm, i), i, 64)) << i;
    unsigned id = 0;
    void* p = vector_add(vm, &id, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1000u, id);
    vector_destroy(vm);
    EXPECT_EQ(233u, chunk_header_on_disk(chunk_file(dir.path, 64, 256, 1, 3)).appended);

    // Another pool id names other files; another geometry too.
    conf = file_conf(dir.path);
    vm = vector_create(64, 64 * 256, 0, 2, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(0u, vector_count(vm));
    vector_destroy(vm);
    vm = vector_create(64, 64 * 512, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(0u, vector_count(vm));
    vector_destroy(vm);
}

// A bad chunk file with chunk files after it held handed-out slots: it is
// set aside (bytes kept), a fresh chunk counts its slots as lost, and the
// chunks after it are restored, so no id is handed out twice.
TEST_F(VectpoolTest, BadChunkFilesAreSetAsideAndTheirSlotsCountedLost) {
    const unsigned slot = 64, per = 256;
    const long fsize = slot * per + 128;
    struct damage_s {
        const char* name;
        void (*apply)(const std::string& path);
        const char* message;
    } cases[] = {
        {"signature", [](const std::string& p) { uint16_t v = 0x1234; store_patch(p, 0, &v, 2); },
         "Invalid signature in existing file"},
        {"version", [](const std::string& p) { uint8_t v = 2; store_patch(p, 2, &v, 1); },
         "Invalid block header in block 2"},
        {"header length", [](const std::string& p) { uint16_t v = 64; store_patch(p, 6, &v, 2); },
         "Invalid block header in block 2"},
        {"slot size", [](const std::string& p) { uint32_t v = 32; store_patch(p, 24, &v, 4); },
         "Invalid block header in block 2"},
        {"appended above a chunk", [](const std::string& p) { uint32_t v = 257; store_patch(p, 28, &v, 4); },
         "Invalid slot count in block 2: 257 appended, 256 per chunk"},
        {"file size field", [](const std::string& p) { uint64_t v = 999; store_patch(p, 8, &v, 8); },
         "Invalid chunk file size in block 2"},
        {"truncated", [](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), 4096)); },
         "Invalid chunk file size in block 2: file 4096"},
        {"longer than a chunk", [](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), 1 << 20)); },
         "Invalid chunk file size in block 2"},
        {"shorter than a header", [](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), 100)); },
         "Invalid chunk file"},
        {"missing", [](const std::string& p) { ASSERT_EQ(0, unlink(p.c_str())); }, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_tmpdir_s d;
        vectpool_conf_s conf = file_conf(d.path);
        ASSERT_TRUE(write_slots(&conf, slot, per, 4 * per + 10));

        const std::string bad = chunk_file(d.path, slot, per, 1, 2);
        c.apply(bad);
        const bool present = store_exists(bad);
        const std::string damaged = store_read(bad);
        logcap_take();
        vector_manager_s* vm = vector_create(slot, slot * per, 0, 1, &conf);
        ASSERT_NE(nullptr, vm);
        auto lines = logcap_take();
        if (c.message) {
            EXPECT_EQ(1, logcap_count(lines, c.message));
        }
        EXPECT_EQ(1, logcap_count(lines, present ? "was damaged: its 256 slots are lost" : "was missing: its 256 slots are lost"));
        EXPECT_EQ(1, logcap_count(lines, "restored 1034 vectors from 5 blocks"));
        ASSERT_EQ(4 * per + 10, vector_count(vm));
        for (unsigned i = 0; i < 4 * per + 10; i++) {
            if (i < 2 * per || i >= 3 * per) {
                ASSERT_TRUE(intact(vector_get(vm, i), i, slot)) << i;
            }
        }
        unsigned first = 0, end = 0;
        ASSERT_EQ(1, vector_lost(vm, 0, &first, &end));
        EXPECT_EQ(2 * per, first);
        EXPECT_EQ(3 * per, end);
        EXPECT_EQ(0, vector_lost(vm, end, &first, &end));
        EXPECT_EQ(fsize, store_size(bad));
        EXPECT_EQ(per, chunk_header_on_disk(bad).appended);
        if (present) {
            EXPECT_TRUE(damaged == store_read(bad + ".bad1"));
        }

        // New ids follow the last one restored.
        unsigned id = 0;
        void* p = vector_add(vm, &id, 1);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(4 * per + 10, id);
        fill(p, id, slot);
        fill(vector_get(vm, 2 * per + 5), 2 * per + 5, slot);
        vector_destroy(vm);

        // Lost until the owner says it has dealt with them.
        vm = vector_create(slot, slot * per, 0, 1, &conf);
        ASSERT_NE(nullptr, vm);
        EXPECT_EQ(4 * per + 11, vector_count(vm));
        ASSERT_EQ(1, vector_lost(vm, 0, &first, &end));
        EXPECT_EQ(2 * per, first);
        vector_clear_lost(vm);
        EXPECT_EQ(0, vector_lost(vm, 0, &first, &end));
        vector_destroy(vm);
        vm = vector_create(slot, slot * per, 0, 1, &conf);
        ASSERT_NE(nullptr, vm);
        EXPECT_EQ(0, vector_lost(vm, 0, &first, &end));
        EXPECT_TRUE(intact(vector_get(vm, 2 * per + 5), 2 * per + 5, slot));
        EXPECT_TRUE(intact(vector_get(vm, 4 * per + 10), 4 * per + 10, slot));
        vector_destroy(vm);
    }
}

// Slots read from the chunk files without a store: only from a chunk that
// passes the restore's checks, handed out and not marked lost; what cannot
// be read is reported with how far it goes, and nothing is written.
TEST_F(VectpoolTest, ChunkFilesAreReadWithoutAStore) {
    const unsigned slot = 64, per = 256;
    store_tmpdir_s d;
    vectpool_conf_s conf = file_conf(d.path);
    ASSERT_TRUE(write_slots(&conf, slot, per, 3 * per + 10));
    const uint16_t bad_signature = 0x1234;
    ASSERT_TRUE(store_patch(chunk_file(d.path, slot, per, 1, 1), 0, &bad_signature, 2));
    const uint32_t lost[2] = {5, 20};  // slots 2 * per + 5 .. 2 * per + 19
    ASSERT_TRUE(store_patch(chunk_file(d.path, slot, per, 1, 2), 40, lost, sizeof(lost)));
    std::vector<std::string> before;
    for (unsigned k = 0; k < 4; k++) before.push_back(store_read(chunk_file(d.path, slot, per, 1, k)));

    struct {
        unsigned first, count;
        int readable;
        unsigned got;
    } rows[] = {
        {0, 10, 1, 10},
        {250, 20, 1, 6},                // to the end of the chunk
        {per, 40, 0, per},              // a chunk whose header fails the checks: all of it
        {per + 200, 100, 0, 56},
        {2 * per, 10, 1, 5},            // up to the lost slots
        {2 * per + 5, 1, 0, 15},        // the lost slots
        {2 * per + 20, 4, 1, 4},
        {3 * per + 9, 5, 1, 1},         // up to the last slot handed out
        {3 * per + 10, 5, 0, per - 10},
        {4 * per, 1, 0, per},           // no chunk file
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        std::vector<uint8_t> out((size_t)r.count * slot);
        unsigned got = 0;
        EXPECT_EQ(r.readable, vector_files_read(d.path.c_str(), conf.prefix, conf.ext, slot, slot * per, 1, r.first,
                                                r.count, out.data(), &got));
        EXPECT_EQ(r.got, got);
        for (unsigned i = 0; r.readable && i < got; i++) EXPECT_TRUE(intact(&out[(size_t)i * slot], r.first + i, slot));
    }
    unsigned got = 0;
    uint8_t one[64];
    EXPECT_EQ(0, vector_files_read(d.path.c_str(), conf.prefix, conf.ext, slot, slot * per, 2, 0, 1, one, &got))
        << "another pool's files";
    for (unsigned k = 0; k < 4; k++) EXPECT_TRUE(before[k] == store_read(chunk_file(d.path, slot, per, 1, k))) << k;
}

// A bad last chunk file stops the restore and is never written to; an owner
// that knows more slots were handed out reserves them as lost, and the bad
// file goes aside.
TEST_F(VectpoolTest, BadLastChunkStopsTheRestoreAndReserveCountsItLost) {
    const unsigned slot = 64, per = 256;
    store_tmpdir_s d;
    vectpool_conf_s conf = file_conf(d.path);
    ASSERT_TRUE(write_slots(&conf, slot, per, 4 * per + 10));
    const std::string bad = chunk_file(d.path, slot, per, 1, 4);
    ASSERT_EQ(0, truncate(bad.c_str(), 100));
    const std::string damaged = store_read(bad);

    logcap_take();
    vector_manager_s* vm = vector_create(slot, slot * per, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(1, logcap_count(logcap_take(), "restored 1024 vectors from 4 blocks"));
    EXPECT_EQ(4 * per, vector_count(vm));
    EXPECT_TRUE(damaged == store_read(bad));
    unsigned first = 0, end = 0;
    EXPECT_EQ(0, vector_lost(vm, 0, &first, &end));

    ASSERT_EQ(0, vector_reserve(vm, 4 * per + 10));
    EXPECT_EQ(4 * per + 10, vector_count(vm));
    ASSERT_EQ(1, vector_lost(vm, 0, &first, &end));
    EXPECT_EQ(4 * per, first);
    EXPECT_EQ(4 * per + 10, end);
    EXPECT_TRUE(damaged == store_read(bad + ".bad1"));
    // A reserve within the chunk widens the lost range.
    ASSERT_EQ(0, vector_reserve(vm, 4 * per + 12));
    ASSERT_EQ(1, vector_lost(vm, 0, &first, &end));
    EXPECT_EQ(4 * per, first);
    EXPECT_EQ(4 * per + 12, end);
    ASSERT_EQ(0, vector_reserve(vm, 3));  // below the count: nothing
    EXPECT_EQ(4 * per + 12, vector_count(vm));
    unsigned id = 0;
    ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    EXPECT_EQ(4 * per + 12, id);
    vector_destroy(vm);
}

TEST_F(VectpoolTest, SlotsTakenFromAChunkTailAreCountedByThatChunk) {
    // 4 slots per chunk: ids 0-2, then a pair in chunk 1 (ids 4-5) leaves
    // slot 3 as a free run, which the next single add takes.
    vectpool_conf_s conf = file_conf(dir.path);
    vector_manager_s* vm = vector_create(24, 24 * 4, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    const unsigned want[] = {0, 1, 2, 4, 3};
    const unsigned counts[] = {1, 1, 1, 2, 1};
    for (int i = 0; i < 5; i++) {
        unsigned id = 99;
        void* p = vector_add(vm, &id, counts[i]);
        ASSERT_NE(nullptr, p);
        ASSERT_EQ(want[i], id);
        for (unsigned j = 0; j < counts[i]; j++) fill(vector_get(vm, id + j), id + j, 24);
    }
    vector_destroy(vm);
    ASSERT_EQ(0, unlink(chunk_file(dir.path, 24, 4, 1, 1).c_str()));

    vm = vector_create(24, 24 * 4, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(4u, vector_count(vm));
    unsigned id = 0;
    void* p = vector_add(vm, &id, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(4u, id);
    fill(p, id, 24);
    for (unsigned i = 0; i < 4; i++) EXPECT_TRUE(intact(vector_get(vm, i), i, 24)) << i;
    vector_destroy(vm);
}

TEST_F(VectpoolTest, OnlyAllZeroChunkFilesAreRemoved) {
    // Chunk 0 with its header zeroed, chunk 1 sound, chunk 2 all zeros.
    vectpool_conf_s conf = file_conf(dir.path);
    vector_manager_s* vm = vector_create(64, 64 * 8, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    for (unsigned i = 0; i < 12; i++) fill(vector_add(vm, &id, 1), i, 64);
    vector_destroy(vm);
    const std::string c0 = chunk_file(dir.path, 64, 8, 1, 0), c2 = chunk_file(dir.path, 64, 8, 1, 2);
    ASSERT_TRUE(store_patch(c0, 0, std::string(128, '\0').data(), 128));
    ASSERT_TRUE(store_write(c2, std::string(64 * 8 + 128, '\0')));
    const std::string damaged = store_read(c0);

    vm = vector_create(64, 64 * 8, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(12u, vector_count(vm));
    EXPECT_TRUE(damaged == store_read(c0 + ".bad1"));  // its slots are kept
    for (unsigned i = 8; i < 12; i++) EXPECT_TRUE(intact(vector_get(vm, i), i, 64)) << i;
    for (unsigned i = 0; i < 5; i++) ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    EXPECT_EQ(16u, id);
    vector_destroy(vm);
    EXPECT_TRUE(store_exists(c2));
    EXPECT_FALSE(store_exists(c2 + ".bad1"));
}

TEST_F(VectpoolTest, PoolIdsThatCannotNameChunksOneToOneAreRefused) {
    // Pool 0 would give chunks 0 and 1 one name; 256 and up share names
    // with 0 to 255.
    for (int pool : {0, 256, 257, 260, -1, 100000}) {
        SCOPED_TRACE(pool);
        vectpool_conf_s conf = file_conf(dir.path);
        EXPECT_EQ(nullptr, vector_create(24, 24 * 4, 0, pool, &conf));
        EXPECT_EQ(1, logcap_count(logcap_take(), "cannot name chunk files"));
    }
    // In memory the id names nothing.
    vectpool_conf_s mem = memory_conf();
    vector_manager_s* vm = vector_create(24, 24 * 4, 0, 0, &mem);
    ASSERT_NE(nullptr, vm);
    vector_destroy(vm);
    // The accepted ids keep the names their files carry.
    for (int pool : {1, 9, 255}) {
        vectpool_conf_s conf = file_conf(dir.path);
        vm = vector_create(24, 24 * 4, 0, pool, &conf);
        ASSERT_NE(nullptr, vm);
        unsigned id = 0;
        for (int i = 0; i < 5; i++) ASSERT_NE(nullptr, vector_add(vm, &id, 1));
        vector_destroy(vm);
        EXPECT_TRUE(store_exists(chunk_file(dir.path, 24, 4, pool, 0)));
        EXPECT_TRUE(store_exists(chunk_file(dir.path, 24, 4, pool, 1)));
    }
    EXPECT_EQ("fndzfxb", code(1ULL << 32));

    // Code B of an accepted id p and chunk k is the base-32 text of
    // (p << 32 | k) XOR c for one constant c below 2^31: the masking depends
    // only on a value's bit width, and every such value is 33 to 40 bits wide.
    // Distinct (p, k) thus never share a name.
    auto decode = [](const std::string& s) {
        uint64_t v = 0;
        for (char ch : s) v = v << 5 | (uint64_t)(ch >= 'a' ? ch - 'a' : ch - '0' + 26);
        return v;
    };
    const uint64_t c = decode(code(1ULL << 32)) ^ (1ULL << 32);
    EXPECT_LT(c, 1ULL << 31);
    for (int w = 33; w <= 40; w++) {
        for (uint64_t v : {1ULL << (w - 1), (1ULL << w) - 1}) ASSERT_EQ(c, decode(code(v)) ^ v) << std::hex << v;
    }
    std::vector<uint64_t> chunks;
    for (uint64_t k = 0; k < 1024; k++) chunks.push_back(k);
    for (uint64_t k : {0x7FFFFFFFULL, 0x80000000ULL, 0xFFFFFFFEULL, 0xFFFFFFFFULL}) chunks.push_back(k);
    std::set<std::string> names;
    for (uint64_t p = 1; p <= 255; p++) {
        for (uint64_t k : chunks) {
            const uint64_t v = p << 32 | k;
            const std::string name = code(v);
            ASSERT_EQ(v ^ c, decode(name)) << p << " " << k;
            ASSERT_TRUE(names.insert(name).second) << p << " " << k;
        }
    }
}

TEST_F(VectpoolTest, NonRegularFilesAtChunkNamesNeverBlock) {
    // FIFOs at chunk 1 (the restore's end) and chunk 3 (a later file).
    vectpool_conf_s conf = file_conf(dir.path);
    vector_manager_s* vm = vector_create(64, 64 * 8, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    for (unsigned i = 0; i < 8; i++) fill(vector_add(vm, &id, 1), i, 64);
    vector_destroy(vm);
    const std::string c1 = chunk_file(dir.path, 64, 8, 1, 1), c3 = chunk_file(dir.path, 64, 8, 1, 3);
    ASSERT_EQ(0, mkfifo(c1.c_str(), 0644));
    ASSERT_EQ(0, mkfifo(c3.c_str(), 0644));

    // Should an open block on a FIFO, this opens its other end, so that the
    // test fails instead of hanging.
    std::atomic<bool> done{false};
    std::atomic<int> unblocked{0};
    std::thread watchdog([&] {
        for (int t = 0; t < 1000 && !done.load(); t++) {
            usleep(10000);
            if (t < 100) continue;  // a working add is long done after a second
            for (const std::string* f : {&c1, &c3}) {
                int fd = open(f->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    unblocked++;
                    close(fd);
                }
            }
        }
    });
    vm = vector_create(64, 64 * 8, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(8u, vector_count(vm));
    void* p = vector_add(vm, &id, 1);
    done = true;
    watchdog.join();
    EXPECT_EQ(0, unblocked.load());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(8u, id);
    vector_destroy(vm);
    EXPECT_EQ(1, logcap_count(logcap_take(), "not a regular file"));
    struct stat st;
    ASSERT_EQ(0, lstat(c1.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(64 * 8 + 128, st.st_size);
    for (const std::string& f : {c1, c3}) {
        ASSERT_EQ(0, lstat((f + ".bad1").c_str(), &st)) << f;
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_FALSE(store_exists(c3));
}

TEST_F(VectpoolTest, SoundChunkFilesThatCannotBeOpenedNowRefuseTheStore) {
    // No descriptor left (as with a permission the process lacks): sound
    // files are not damage. The store is refused and every file stays as
    // it was, so that a later opening finds every slot.
    vectpool_conf_s conf = file_conf(dir.path);
    vector_manager_s* vm = vector_create(64, 64 * 8, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    for (unsigned i = 0; i < 24; i++) fill(vector_add(vm, &id, 1), i, 64);
    vector_destroy(vm);
    std::vector<std::string> before;
    for (unsigned k = 0; k < 3; k++) before.push_back(store_read(chunk_file(dir.path, 64, 8, 1, k)));

    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit lim = old;
    lim.rlim_cur = (rlim_t)lowest;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    vm = vector_create(64, 64 * 8, 0, 1, &conf);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(nullptr, vm);
    if (vm) vector_destroy(vm);
    for (unsigned k = 0; k < 3; k++) {
        const std::string f = chunk_file(dir.path, 64, 8, 1, k);
        EXPECT_TRUE(before[k] == store_read(f)) << "chunk " << k << " changed";
        EXPECT_FALSE(store_exists(f + ".bad1")) << "chunk " << k << " set aside";
    }

    vm = vector_create(64, 64 * 8, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(24u, vector_count(vm));
    int damaged = 0;
    for (unsigned i = 0; i < 24; i++) damaged += !intact(vector_get(vm, i), i, 64);
    EXPECT_EQ(0, damaged);
    vector_destroy(vm);
}

// Descriptors open in this process: the lowest free one tells, as long as
// nothing else opens meanwhile; counted by probing every number below a bound.
static int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; fd++) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

TEST_F(VectpoolTest, MappedChunksHoldNoDescriptor) {
    // A store of many chunk files, made and restored with only a few
    // descriptors to spare: a mapped chunk keeps none open.
    const unsigned slot = 64, per = 8, chunks = 48;
    vectpool_conf_s conf = file_conf(dir.path);
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    const int before = open_descriptors();
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit lim = old;
    lim.rlim_cur = (rlim_t)lowest + 8;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    vector_manager_s* vm = vector_create(slot, slot * per, 0, 1, &conf);
    unsigned made = 0, id = 0;
    for (; vm && made < chunks * per; made++) {
        void* p = vector_add(vm, &id, 1);
        if (!p) break;
        fill(p, made, slot);
    }
    const int while_open = open_descriptors();
    if (vm) vector_destroy(vm);
    vm = vector_create(slot, slot * per, 0, 1, &conf);
    const int restored_open = open_descriptors();
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(chunks * per, made);
    EXPECT_EQ(before, while_open);
    EXPECT_EQ(before, restored_open);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(chunks * per, vector_count(vm));
    int damaged = 0;
    for (unsigned i = 0; i < vector_count(vm); i++) damaged += !intact(vector_get(vm, i), i, slot);
    EXPECT_EQ(0, damaged);
    // Flushing needs no descriptor either.
    EXPECT_EQ(0, vector_sync(vm, 0));
    vector_destroy(vm);
}

TEST_F(VectpoolTest, RemovingAPrefixsFilesTakesTheSetAsideOnesAndNothingElse) {
    vectpool_conf_s conf = file_conf(dir.path);
    vector_manager_s* vm = vector_create(64, 64 * 8, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    for (unsigned i = 0; i < 24; i++) ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    vector_destroy(vm);
    const std::string c0 = chunk_file(dir.path, 64, 8, 1, 0), c1 = chunk_file(dir.path, 64, 8, 1, 2);
    // Set aside by a restore, kept by another prefix, or not a chunk name.
    const std::string aside = c1 + ".bad3";
    ASSERT_TRUE(store_write(aside, "x"));
    std::string longer = c0;
    longer.replace(longer.rfind("/idx-"), 5, "/idx-b-");  // a chunk file of index "idx-b"
    const std::string kept[] = {c0 + ".bad", c0 + ".badx", c0 + ".bad3.old", dir / "other-x.zolvex", longer,
                                longer + ".bad1"};
    for (const std::string& f : kept) ASSERT_TRUE(store_write(f, "x")) << f;
    // A directory at a chunk's name is no store's: left, and no failure.
    const std::string as_dir = chunk_file(dir.path, 64, 8, 1, 7);
    ASSERT_EQ(0, mkdir(as_dir.c_str(), 0755));

    std::vector<std::string> seen;
    const int n = vector_remove_named_files(
        dir.path.c_str(), conf.prefix, conf.ext,
        [](void* ctx, const char* path) { ((std::vector<std::string>*)ctx)->push_back(path); }, &seen);
    EXPECT_EQ(4, n);  // chunks 0, 1, 2 and the one set aside
    EXPECT_EQ(4u, seen.size());
    for (unsigned k = 0; k < 3; k++) EXPECT_FALSE(store_exists(chunk_file(dir.path, 64, 8, 1, k))) << k;
    EXPECT_FALSE(store_exists(aside));
    for (const std::string& f : kept) EXPECT_TRUE(store_exists(f)) << f;
    struct stat st;
    EXPECT_EQ(0, stat(as_dir.c_str(), &st));
    rmdir(as_dir.c_str());

    // A directory that does not exist holds none; a file as the directory cannot be listed.
    EXPECT_EQ(0, vector_remove_named_files((dir / "missing").c_str(), conf.prefix, conf.ext));
    EXPECT_EQ(0, vector_files_present((dir / "missing").c_str(), conf.prefix, conf.ext));
    EXPECT_EQ(-1, vector_remove_named_files(kept[3].c_str(), conf.prefix, conf.ext));
    EXPECT_EQ(-1, vector_files_present(kept[3].c_str(), conf.prefix, conf.ext));
}

TEST_F(VectpoolTest, ChunkCreationFailsCleanlyWhenTheDiskIsFull) {
    // A file-size limit stands in for a full disk: the space is reserved when
    // the chunk is made, so the add fails there instead of a later write
    // faulting.
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    struct sigaction ign = {}, prev;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &prev);
    vectpool_conf_s conf = file_conf(dir.path);
    vector_manager_s* vm = vector_create(1024, 1 << 20, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    struct rlimit lim = old;
    lim.rlim_cur = 64 << 10;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
    unsigned id = 0;
    void* p = vector_add(vm, &id, 1);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &prev, nullptr);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, vector_count(vm));
    EXPECT_FALSE(store_exists(chunk_file(dir.path, 1024, 1024, 1, 0)));
    EXPECT_EQ(1, logcap_count(logcap_take(), "failed to map file"));
    p = vector_add(vm, &id, 1);  // room again
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, id);
    vector_destroy(vm);
}

TEST_F(VectpoolTest, SyncIsRateLimitedAndReportsFailure) {
    vectpool_conf_s conf = file_conf(dir.path);
    vector_manager_s* vm = vector_create(32, 32 * 64, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    unsigned id = 0;
    for (int i = 0; i < 100; i++) ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    vector_chunk_header_s* h = (vector_chunk_header_s*)vm->chunks[1].addr;
    EXPECT_EQ(0u, h->sync_time);
    EXPECT_EQ(0, vector_sync(vm, 60));
    EXPECT_NE(0u, h->sync_time);
    h->sync_time = 0;
    EXPECT_EQ(0, vector_sync(vm, 60));  // within the minute: no flush
    EXPECT_EQ(0u, h->sync_time);
    EXPECT_EQ(0, vector_sync_all(60));
    EXPECT_EQ(0u, h->sync_time);
    EXPECT_EQ(0, vector_sync(vm, 0));
    EXPECT_NE(0u, h->sync_time);
    EXPECT_EQ(0, vector_sync_all(0));

    // A flush the system refuses is a failure.
    uint64_t len = vm->chunks[1].map.len;
    vm->chunks[1].map.len = len + (1ULL << 40);
    EXPECT_EQ(-1, vector_sync(vm, 0));
    EXPECT_EQ(-1, vector_sync_all(0));
    vm->chunks[1].map.len = len;
    EXPECT_EQ(2, logcap_count(logcap_take(), "failed to flush vector store"));
    vector_destroy(vm);
}

TEST_F(VectpoolTest, ConfIsCorrectedForMissingFacilities) {
    vectpool_conf_s conf = memory_conf();
    conf.huge_pages = 1;
    conf.numa_node = 0;
    vector_manager_s* vm = vector_create(64, 64 * 16, 64, 1, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(check_hugetlb_available() ? 1 : 0, conf.huge_pages);
    EXPECT_EQ(dyn_numa_init() == 0 ? 0 : -1, conf.numa_node);
    unsigned id = 0;
    void* p = vector_add(vm, &id, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, ((uintptr_t)p - 128) % 64);
    vector_destroy(vm);

    conf = file_conf(dir.path);
    conf.prefix = nullptr;
    conf.ext = nullptr;
    vm = vector_create(8, 8 * 16, 0, 4, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_STREQ("brimto-zolvex", conf.prefix);
    EXPECT_STREQ("vp", conf.ext);
    ASSERT_NE(nullptr, vector_add(vm, &id, 1));
    vector_destroy(vm);
    EXPECT_TRUE(store_exists(dir.path + "/brimto-zolvex-" + code((8ULL << 32) + 16) + "-" + code(4ULL << 32) + ".vp"));
}

TEST_F(VectpoolTest, RegistryHoldsThirtyTwoStores) {
    std::vector<vector_manager_s*> stores;
    for (int i = 0; i < 33; i++) {
        vectpool_conf_s conf = file_conf(dir.path);
        vector_manager_s* vm = vector_create(16, 16 * 16, 0, i + 1, &conf);
        ASSERT_NE(nullptr, vm);
        unsigned id = 0;
        ASSERT_NE(nullptr, vector_add(vm, &id, 1));
        stores.push_back(vm);
    }
    auto lines = logcap_take();
    EXPECT_EQ(1, logcap_count(lines, "**CRITICAL**"));
    EXPECT_EQ(1, logcap_count(lines, "vector_manager pool limit reached!"));
    EXPECT_EQ(0, vector_sync_all(0));
    // The last store is not registered, but still flushes by itself.
    EXPECT_EQ(0, vector_sync(stores.back(), 0));
    vector_destroy(stores[0]);
    vectpool_conf_s conf = file_conf(dir.path);
    vector_manager_s* vm = vector_create(16, 16 * 16, 0, 40, &conf);  // takes the freed entry
    EXPECT_EQ(0, logcap_count(logcap_take(), "pool limit"));
    stores[0] = vm;
    for (auto* s : stores) vector_destroy(s);
}

TEST_F(VectpoolTest, ReadersRunDuringAppends) {
    vectpool_conf_s conf = memory_conf();
    vector_manager_s* vm = vector_create(16, 16 * 64, 0, 1, &conf);  // many chunks, table grows often
    ASSERT_NE(nullptr, vm);
    const unsigned total = 100000;
    std::atomic<bool> done{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&, t] {
            unsigned seed = (unsigned)t + 1;
            while (!done.load(std::memory_order_acquire)) {
                unsigned n = vector_count(vm);
                if (n == 0) continue;
                unsigned id = rand_r(&seed) % n;
                const uint32_t* p = (const uint32_t*)vector_get(vm, id);
                if (__atomic_load_n(p, __ATOMIC_ACQUIRE) == id + 1 && p[1] != ~id) bad++;
            }
        });
    }
    for (unsigned i = 0; i < total; i++) {
        unsigned id = 0;
        uint32_t* p = (uint32_t*)vector_add(vm, &id, 1 + (i % 3 == 0));
        ASSERT_NE(nullptr, p);
        p[1] = ~id;
        __atomic_store_n(&p[0], id + 1, __ATOMIC_RELEASE);
    }
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(vm->retired_count, 5u);
    vector_destroy(vm);
}

TEST_F(VectpoolTest, SyncAllWhileStoresComeAndGo) {
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread syncer([&] {
        while (!done.load())
            if (vector_sync_all(0) != 0) failures++;
    });
    std::vector<std::thread> makers;
    for (int t = 0; t < 2; t++) {
        makers.emplace_back([&, t] {
            for (int i = 0; i < 25; i++) {
                vectpool_conf_s conf = file_conf(dir.path);
                vector_manager_s* vm = vector_create(32, 32 * 32, 0, t * 100 + i + 1, &conf);
                if (!vm) {
                    failures++;
                    return;
                }
                unsigned id = 0;
                for (int k = 0; k < 40; k++) vector_add(vm, &id, 1);
                if (vector_sync(vm, 0) != 0) failures++;
                vector_destroy(vm);
            }
        });
    }
    for (auto& m : makers) m.join();
    done = true;
    syncer.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
