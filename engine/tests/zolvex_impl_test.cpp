// The index object through its public operations: instance ids, setter
// refusals, batches, deletion marks, distances, the index-ready rule, and
// the shipped library's symbols and entry point.
// test-label: threaded
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/ann/zolvex_impl.h"
#include "engine/graph.h"
#include "engine/insert.h"
#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "storage/vectpool.h"
#include "zolvex.h"

extern char** environ;

namespace {

const int kDim = 16;

class ZolvexImplTest : public ::testing::Test {
protected:
    void SetUp() override { gfx_log_start(); }
};

Zolvex* small_index(int threads = 2) {
    Zolvex* z = ZolvexInstance(kDim);
    if (z) {
        z->setAllocationUnits(4096);
        z->setThreads(threads);
    }
    return z;
}

// ---- instance table ----

TEST_F(ZolvexImplTest, InstanceIdsAreUniqueRetiredUnlessReuseIsAllowed) {
    EXPECT_EQ(1, ZolvexInterfaceVersion());
    // Ids count from 1: the next fresh id is what the table says.
    const uint32_t fresh = ZolvexImpl::s_instance_manager.next_id;
    ASSERT_GE(fresh, 1u);
    Zolvex* a = ZolvexInstance(kDim);
    ASSERT_NE(nullptr, a);
    const int id_a = a->getId();
    EXPECT_EQ((int)fresh, id_a);
    EXPECT_EQ(a, ZolvexImpl::get_from_instance_id((uint32_t)id_a));
    a->destroy();
    EXPECT_EQ(nullptr, ZolvexImpl::get_from_instance_id((uint32_t)id_a));

    // validate left at 1: the id is retired.
    Zolvex* b = ZolvexInstance(kDim);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(id_a + 1, b->getId());
    // validateParameters(0): destroying b hands its id out next.
    const int id_b = b->getId();
    b->validateParameters(0);
    b->destroy();
    Zolvex* c = ZolvexInstance(kDim);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(id_b, c->getId());
    EXPECT_EQ(c, ZolvexImpl::get_from_instance_id((uint32_t)id_b));
    Zolvex* d = ZolvexInstance(kDim);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(id_b + 1, d->getId());
    c->destroy();
    d->destroy();

    EXPECT_EQ(nullptr, ZolvexImpl::get_from_instance_id(0));
    EXPECT_EQ(nullptr, ZolvexImpl::get_from_instance_id(0xFFFFFFFFu));
}

TEST_F(ZolvexImplTest, TableGrowsPast64Indexes) {
    std::vector<Zolvex*> all;
    std::set<int> ids;
    for (int i = 0; i < 150; i++) {
        Zolvex* z = ZolvexInstance(kDim);
        ASSERT_NE(nullptr, z) << i;
        all.push_back(z);
        ids.insert(z->getId());
    }
    EXPECT_EQ(all.size(), ids.size());
    EXPECT_GE(ZolvexImpl::s_instance_manager.capacity, 151u);
    // Every object is still found by its id after the growths.
    for (Zolvex* z : all) EXPECT_EQ(z, ZolvexImpl::get_from_instance_id((uint32_t)z->getId()));
    for (Zolvex* z : all) z->destroy();
    for (int id : ids) EXPECT_EQ(nullptr, ZolvexImpl::get_from_instance_id((uint32_t)id));
}

// ---- creation ----

TEST_F(ZolvexImplTest, DimensionsThatCannotBeStoredGiveNoIndex) {
    ixf::TempDir dir;
    for (int dim : {0, -1, -5, (int)0x80000000, 0x40000000, 0x7FFFFFFF}) {
        EXPECT_EQ(nullptr, ZolvexInstance(dim)) << dim;
        EXPECT_EQ(nullptr, ZolvexOnDiskInstance(dim, dir.path.c_str(), "bad")) << dim;
    }
    // A stored index of another dimension is refused; the process goes on.
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), "kept");
    ASSERT_NE(nullptr, z);
    z->destroy();
    EXPECT_EQ(nullptr, ZolvexOnDiskInstance(kDim + 1, dir.path.c_str(), "kept"));
    z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), "kept");
    ASSERT_NE(nullptr, z);
    z->destroyIndexOnDelete(1);
    z->destroy();
    z = ZolvexInstance(1);
    ASSERT_NE(nullptr, z);
    z->destroy();
}

// ---- setters ----

TEST_F(ZolvexImplTest, SettersRefuseValuesOutOfRange) {
    Zolvex* z = small_index();
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    struct {
        int value;
        int result;
        uint32_t neighbors;  // after the call, starting from 32
    } constellation[] = {{0, -1, 32}, {-3, -1, 32}, {513, -1, 32}, {0x7FFFFFFF, -1, 32},
                         {1, 0, 2},   {512, 0, 1024}, {16, 0, 32}};
    for (const auto& r : constellation) {
        EXPECT_EQ(r.result, z->setConstellationSize(r.value)) << r.value;
        EXPECT_EQ(r.neighbors, h->neighbors) << r.value;
    }
    struct {
        int value;
        int result;
        uint32_t radius;  // after the call, starting from 100
    } radius[] = {{-5, -1, 100}, {0, -1, 100}, {65536, -1, 100}, {1, 0, 1}, {65535, 0, 65535}, {100, 0, 100}};
    for (const auto& r : radius) {
        EXPECT_EQ(r.result, z->setRadius(r.value)) << r.value;
        EXPECT_EQ(r.radius, h->radius) << r.value;
    }
    z->setThreads(3);
    z->setThreads(-1);
    EXPECT_EQ(3, h->index_threads);
    z->setThreads(0);
    EXPECT_EQ(0, h->index_threads);
    z->destroy();
}

// A session that cannot be had is no session: a room beyond the largest k
// a query takes, or memory that cannot be laid out, gives null, never an
// object whose every query is refused.
TEST_F(ZolvexImplTest, QuerySessionThatCannotBeHadIsNull) {
    const char* var = "ZOLVEX_TEST_SESSION_SPACE";
    if (getenv(var)) {
        // The first session lays the index out: a few hundred MB of address
        // space with the default allocation units, far more than is left.
        const size_t in_use = ixf::address_space_in_use();
        ASSERT_GT(in_use, 0u);
        struct rlimit was;
        ASSERT_EQ(0, getrlimit(RLIMIT_AS, &was));
        struct rlimit lim = was;
        lim.rlim_cur = (rlim_t)in_use + (64ull << 20);
        Zolvex* z = ZolvexInstance(kDim);
        ASSERT_NE(nullptr, z);
        ASSERT_EQ(0, setrlimit(RLIMIT_AS, &lim));
        EXPECT_EQ(nullptr, z->createQuerySession());
        ASSERT_EQ(0, setrlimit(RLIMIT_AS, &was));
        ZolvexQuery* q = z->createQuerySession();
        ASSERT_NE(nullptr, q);
        EXPECT_NE(0u, q->getSessionId());
        q->destroy();
        z->destroy();
        return;
    }
    Zolvex* z = small_index();
    ASSERT_NE(nullptr, z);
    struct {
        int count;
        bool made;
    } rows[] = {{-5, true}, {0, true}, {1, true}, {32767, true}, {32768, false}, {1000000, false}, {INT_MAX, false}};
    for (const auto& r : rows) {
        ZolvexQuery* q = z->createQuerySession(0, r.count);
        EXPECT_EQ(r.made, q != nullptr) << "count " << r.count;
        if (q) {
            EXPECT_NE(0u, q->getSessionId()) << "count " << r.count;
            q->destroy();
        }
    }
    z->destroy();
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self_allocations_may_fail(var, "1")));
}

// ---- adds ----

TEST_F(ZolvexImplTest, AddsAndBatches) {
    Zolvex* z = small_index();
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    std::vector<float> v = ixf::make_vectors(1, 8, kDim);

    EXPECT_EQ(0, z->addVector(v.data()));
    EXPECT_EQ(1, z->addVector(v.data() + kDim, kDim));
    // Refused: nothing stored, 0 returned.
    EXPECT_EQ(0, z->addVector(nullptr));
    EXPECT_EQ(0, z->addVector(v.data(), kDim + 1));
    EXPECT_EQ(2u, h->added);

    struct {
        int agree;
        int count;
        int dim;
        zolvex_ids_s want;
        uint32_t added_after;
    } rows[] = {
        {1, 3, 0, {2, 4}, 5},     // three vectors: first id and first id + 2
        {1, 0, 0, {0, 0}, 5},     // nothing to add
        {1, -2, 0, {0, 0}, 5},
        {1, 1, kDim, {5, 5}, 6},  // one vector: both ids the same
        {1, 2, 3, {0, 0}, 6},     // wrong dimension
        {0, 2, 0, {0, 0}, 6},     // not agreed
        {1, 2, 0, {6, 7}, 8},     // agreed again
    };
    for (const auto& r : rows) {
        z->this_is_preproduction_software(r.agree);
        zolvex_ids_s ids = z->addVectors(v.data(), r.count, r.dim);
        EXPECT_EQ(r.want.start, ids.start) << r.count << " " << r.agree;
        EXPECT_EQ(r.want.end, ids.end) << r.count << " " << r.agree;
        EXPECT_EQ(r.added_after, h->added) << r.count << " " << r.agree;
    }
    z->waitForIndexReady();
    // With expand 0 the stored vector is the caller's.
    EXPECT_TRUE(ixf::stored_equals(h, 0, v.data()));
    EXPECT_TRUE(ixf::stored_equals(h, 4, v.data() + 2 * kDim));
    EXPECT_TRUE(ixf::stored_equals(h, 7, v.data() + kDim));
    EXPECT_EQ(8u, h->completed);
    z->destroy();
}

// The first two vectors seed the two partitions; their indexing thread counts
// them without a search, and a single vector is enough for readiness.
TEST_F(ZolvexImplTest, FirstVectorsSeedThePartitions) {
    Zolvex* z = small_index();
    ASSERT_NE(nullptr, z);
    z->setPatternProbes(2);
    hnsw_s* h = ixf::record_of(z);
    std::vector<float> v = ixf::make_vectors(3, 2, kDim);
    {
        ixf::Watchdog w(20, "readiness of a single vector");
        EXPECT_EQ(0, z->addVector(v.data()));
        z->waitForIndexReady();
    }
    EXPECT_EQ(1, z->isIndexReady());
    EXPECT_EQ(1u, h->completed);
    EXPECT_EQ(1, z->addVector(v.data() + kDim));
    z->waitForIndexReady();
    EXPECT_EQ(2u, h->completed);
    EXPECT_EQ(1u, h->partition_table[0].ep_id);
    EXPECT_EQ(2u, h->partition_table[1].ep_id);
    EXPECT_EQ(2u, h->entry_count);
    EXPECT_TRUE(zolvex_is_partition_entry(h, 1));
    EXPECT_TRUE(zolvex_is_partition_entry(h, 2));
    z->destroy();
}

// ---- deletion marks ----

TEST_F(ZolvexImplTest, DeleteMarksOnlyStoredVectors) {
    Zolvex* z = small_index();
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    // Before the first add there is nothing to mark.
    z->deleteVector(0);
    EXPECT_EQ(nullptr, h->flags);
    std::vector<float> v = ixf::make_vectors(5, 10, kDim);
    z->addVectors(v.data(), 10);
    z->waitForIndexReady();
    auto flag = [&](uint32_t stored) { return (int)(*(uint8_t*)h->flags->get(stored) & ZOLVEX_FLAG_DELETED); };

    z->deleteVector(5);
    EXPECT_EQ((int)ZOLVEX_FLAG_DELETED, flag(6));
    EXPECT_EQ(0, flag(5));
    z->deleteVector(5, 1);
    EXPECT_EQ(0, flag(6));

    // Ids that name no stored vector: nothing is marked anywhere.
    for (uint32_t id : {10u, 11u, 1000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) z->deleteVector(id);
    for (uint32_t s = 0; s < h->flags->size(); s++) EXPECT_EQ(0, flag(s)) << s;
    EXPECT_EQ(-1, zolvex_delete(h, 0xFFFFFFFFu, 0));
    EXPECT_EQ(-1, zolvex_delete(h, 10, 0));
    EXPECT_EQ(0, zolvex_delete(h, 9, 1));

    const uint32_t ids[] = {1, 3, 0xFFFFFFFFu, 9};
    z->deleteVectors(ids, 0);
    z->deleteVectors(ids, -3);
    z->deleteVectors(nullptr, 4);
    for (uint32_t s = 0; s < h->flags->size(); s++) EXPECT_EQ(0, flag(s)) << s;
    z->deleteVectors(ids, 4);
    for (uint32_t s = 0; s < h->flags->size(); s++)
        EXPECT_EQ((s == 2 || s == 4 || s == 10) ? (int)ZOLVEX_FLAG_DELETED : 0, flag(s)) << s;
    z->deleteVectors(ids, 2, 1);
    EXPECT_EQ(0, flag(2));
    EXPECT_EQ(0, flag(4));
    EXPECT_EQ((int)ZOLVEX_FLAG_DELETED, flag(10));
    z->destroy();
}

// ---- distances ----

TEST_F(ZolvexImplTest, DistanceByIdMeasuresTheStoredVector) {
    struct {
        Zolvex::DistanceType type;
    } rows[] = {{Zolvex::L2Square}, {Zolvex::L2}, {Zolvex::InnerProduct}};
    for (const auto& r : rows) {
        Zolvex* z = small_index();
        ASSERT_NE(nullptr, z);
        z->setDistanceType(r.type);
        std::vector<float> v = ixf::make_vectors(100, 6, kDim);
        const float* q = v.data() + 5 * kDim;
        // Nothing stored yet.
        EXPECT_TRUE(isnan(z->distance(0u, q)));
        for (int i = 0; i < 5; i++) EXPECT_EQ(i, z->addVector(v.data() + i * kDim));
        for (uint32_t i = 0; i < 5; i++) {
            float want = z->distance(v.data() + i * kDim, q);
            EXPECT_FALSE(isnan(want));
            EXPECT_EQ(want, z->distance(i, q)) << i;
        }
        EXPECT_TRUE(isnan(z->distance(5u, q)));
        EXPECT_TRUE(isnan(z->distance(0xFFFFFFFFu, q)));
        EXPECT_TRUE(isnan(z->distance(0u, nullptr)));
        EXPECT_TRUE(isnan(z->distance(nullptr, q)));
        z->destroy();
    }
}

// An id whose add failed names no stored vector: its distance is NaN, like
// that of a slot taken by an add that has not returned. Here the vector
// slot of an add cut short (no other slot, never counted), which the next
// add marks failed; inline and with indexing threads.
TEST_F(ZolvexImplTest, DistanceOfAFailedAddIsNaN) {
    for (int threads : {0, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Zolvex* z = small_index(threads);
        ASSERT_NE(nullptr, z);
        hnsw_s* h = ixf::record_of(z);
        std::vector<float> v = ixf::make_vectors(110, 5, kDim);
        const float* q = v.data() + 4 * kDim;
        for (int i = 0; i < 3; i++) ASSERT_EQ(i, z->addVector(v.data() + i * kDim));
        unsigned cut = 0;
        float* slot = (float*)h->vectors->alloc(&cut, 1);
        ASSERT_NE(nullptr, slot);
        ASSERT_EQ(4u, cut);  // caller's id 3
        memcpy(slot, v.data() + 3 * kDim, kDim * sizeof(float));
        EXPECT_TRUE(isnan(z->distance(3u, q))) << "a slot no add has handed out";
        ASSERT_EQ(4, z->addVector(v.data() + 3 * kDim));
        z->waitForIndexReady();
        EXPECT_EQ(1, zolvex_is_flag_set_internal(h, 4, ZOLVEX_FLAG_FAILED));
        EXPECT_TRUE(isnan(z->distance(3u, q))) << "the failed add";
        EXPECT_EQ(z->distance(v.data() + 3 * kDim, q), z->distance(4u, q));
        EXPECT_EQ(z->distance(v.data() + 2 * kDim, q), z->distance(2u, q));
        z->destroy();
    }
}

TEST_F(ZolvexImplTest, DiskTestOnAnUnusablePathWarnsWithoutFigures) {
    Zolvex* z = small_index();
    ASSERT_NE(nullptr, z);
    gfx_log_take();
    z->testDiskPerformance("/proc/zolvex/unusable", 0, 0, 1, 1);
    std::vector<std::string> lines = gfx_log_take();
    EXPECT_EQ(0, gfx_log_count(lines, "Disk IOPS"));
    EXPECT_EQ(1, gfx_log_count(lines, "Suboptimal Disk Performance"));
    z->destroy();
}

// ---- query sessions by id ----

TEST_F(ZolvexImplTest, QuerySessionsAreFoundByIdOnlyWhileTheyLive) {
    Zolvex* z = small_index();
    ASSERT_NE(nullptr, z);
    for (uint32_t sid : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(nullptr, z->getQuerySession(sid)) << sid;
    ZolvexQuery* a = z->createQuerySession();
    ZolvexQuery* b = z->createQuerySession();
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a->getSessionId(), b->getSessionId());
    EXPECT_EQ(a, z->getQuerySession(a->getSessionId()));
    EXPECT_EQ(b, z->getQuerySession(b->getSessionId()));
    EXPECT_EQ(z, a->getParent());
    const uint32_t gone = a->getSessionId();
    a->destroy();
    EXPECT_EQ(nullptr, z->getQuerySession(gone));
    for (uint32_t sid : {0u, 1000u, 0xFFFFFFFFu}) {
        if (sid != b->getSessionId()) {
            EXPECT_EQ(nullptr, z->getQuerySession(sid)) << sid;
        }
    }
    b->destroy();
    z->destroy();
}

// ---- the index-ready rule ----

struct Recorder : ZolvexIndexListener {
    struct call_s {
        Zolvex* index;
        uint32_t indexed, added;
        std::thread::id thread;
    };
    std::mutex mu;
    std::vector<call_s> calls;
    void ZolvexOnIndexUpdate(Zolvex* index, uint32_t indexed, uint32_t added) override {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back({index, indexed, added, std::this_thread::get_id()});
    }
    std::vector<call_s> take() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<call_s> out;
        out.swap(calls);
        return out;
    }
};

// Registration runs the rule on the caller's thread: with the counters set
// by hand, every case of the rule is seen there.
TEST_F(ZolvexImplTest, ReadyRuleAtRegistration) {
    Zolvex* z = small_index();
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    struct {
        uint32_t added, completed, notified, target;
        int32_t adding;
        bool fires;
    } rows[] = {
        {30, 5, 0, 10, 0, false},   // count not reached
        {30, 10, 0, 10, 0, true},   // count reached
        {30, 10, 0, 10, 1, true},   // ... also while a batch is adding
        {30, 29, 0, 0, 0, false},   // no count: waits for all
        {30, 30, 0, 0, 0, true},    // all indexed
        {30, 30, 0, 0, 1, false},   // ... but a batch is still adding
        {30, 30, 30, 0, 0, true},   // nothing indexed since the last call: still met
        {30, 12, 0, 40, 0, false},  // a count above added waits for the count
        {30, 30, 0, 40, 0, false},
        {40, 40, 0, 40, 0, true},
        {0, 0, 0, 0, 0, false},     // an empty index has nothing to tell
    };
    Recorder rec;
    for (const auto& r : rows) {
        h->added = r.added;
        h->completed = r.completed;
        h->ready_notified = r.notified;
        h->adding = r.adding;
        z->setIndexListener(&rec, r.target);
        auto calls = rec.take();
        if (!r.fires) {
            EXPECT_EQ(0u, calls.size()) << r.added << " " << r.completed << " " << r.target << " " << r.adding;
            // Still registered: the rule fires once the counters allow.
            EXPECT_NE(nullptr, h->ready_cb);
            continue;
        }
        ASSERT_EQ(1u, calls.size()) << r.added << " " << r.completed << " " << r.target << " " << r.adding;
        EXPECT_EQ(z, calls[0].index);
        EXPECT_EQ(r.completed, calls[0].indexed);
        EXPECT_EQ(r.added, calls[0].added);
        EXPECT_EQ(std::this_thread::get_id(), calls[0].thread);
        EXPECT_EQ(r.completed, h->ready_notified);
        EXPECT_EQ(nullptr, h->ready_cb);  // one-shot
    }
    // No listener: the engine callback runs, finds none and is used up.
    h->added = h->completed = 7;
    h->ready_notified = 0;
    h->adding = 0;
    z->setIndexListener(nullptr, 0);
    EXPECT_EQ(nullptr, h->ready_cb);
    EXPECT_EQ(7u, h->ready_notified);
    EXPECT_EQ(0u, rec.take().size());
    h->added = h->completed = h->ready_notified = 0;
    z->destroy();
}

// ---- the shipped library ----

#ifdef ZOLVEX_SHARED_LIBRARY
// Names of the defined global symbols of a shared object's dynamic symbol table.
std::vector<std::string> exported_symbols(const char* path) {
    std::vector<std::string> out;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    fstat(fd, &st);
    const uint8_t* base = (const uint8_t*)mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (base == MAP_FAILED) return out;
    const Elf64_Ehdr* eh = (const Elf64_Ehdr*)base;
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64) {
        const Elf64_Shdr* sh = (const Elf64_Shdr*)(base + eh->e_shoff);
        for (int i = 0; i < eh->e_shnum; i++) {
            if (sh[i].sh_type != SHT_DYNSYM) continue;
            const Elf64_Sym* sym = (const Elf64_Sym*)(base + sh[i].sh_offset);
            const char* names = (const char*)(base + sh[sh[i].sh_link].sh_offset);
            size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
            for (size_t k = 1; k < n; k++) {
                int bind = ELF64_ST_BIND(sym[k].st_info);
                if (sym[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
                out.push_back(names + sym[k].st_name);
            }
        }
    }
    munmap((void*)base, (size_t)st.st_size);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ZolvexLibrary, ExportsExactlyTheFiveFunctions) {
    std::vector<std::string> want = {"ZolvexInstance", "ZolvexInterfaceVersion", "ZolvexOnDiskInstance",
                                     "ZolvexUtilsInstance", "zolvex_info"};
    EXPECT_EQ(want, exported_symbols(ZOLVEX_SHARED_LIBRARY));
}

TEST(ZolvexLibrary, RunAsAProgramItNamesItselfAndExitsWith1) {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char path[] = ZOLVEX_SHARED_LIBRARY;
    char* argv[] = {path, nullptr};
    pid_t pid;
    ASSERT_EQ(0, posix_spawn(&pid, path, &fa, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ(0u, out.rfind("Zolvex\n", 0)) << out;
    EXPECT_NE(std::string::npos, out.find("\nPublished at ")) << out;
}
#endif

}  // namespace
