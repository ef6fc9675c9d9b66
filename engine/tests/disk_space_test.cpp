// On-disk indexes when space runs out: an add that cannot have its space
// fails alone and leaves the record and its stores agreeing, so the index
// opens again, while space is still short and once it is free, with every
// acknowledged vector, and takes new adds once it can. A batch stops at its
// first refused row and answers the ids it added.
//
// Space runs out through the file-size limit (RLIMIT_FSIZE, SIGXFSZ
// ignored) in a child process of each case's own: a new chunk file of the
// vector store still fits under it, one of the neighbour lists does not,
// which is what a nearly full disk does to the larger file.
// test-label: threaded
#include <gtest/gtest.h>
#include <math.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "search_fixture.h"
#include "storage/vectpool.h"
#include "zolvex.h"

namespace {

const int kDim = 16;
// 64 vectors per chunk: a vector chunk file is 64 x 64 + 128 = 4,224 bytes,
// a neighbour-list chunk file 64 x 33 x 4 + 128 = 8,576 bytes.
const uint32_t kUnits = 64;
const rlim_t kFileLimit = 8192;
// Stored id 0 is the reference vector: the first list chunk holds the
// caller's ids 0 to 62, and the add of id 63 needs a second one.
const uint32_t kFit = kUnits - 1;  // vectors acknowledged before space runs out
const int kRows = 400;

Zolvex* open_index(const std::string& dir, int threads) {
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), "full");
    if (z) {
        z->setAllocationUnits(kUnits);
        z->setThreads(threads);
    }
    return z;
}

bool set_file_limit(rlim_t soft) {
    struct rlimit r;
    if (getrlimit(RLIMIT_FSIZE, &r) != 0) return false;
    r.rlim_cur = soft;
    return setrlimit(RLIMIT_FSIZE, &r) == 0;
}

// Caller's id -> row of the vectors acknowledged so far.
typedef std::map<uint32_t, uint32_t> acked_s;

// Every acknowledged row is stored under its id, readable and found by a
// query for itself; no query answers an id that was never acknowledged.
void expect_holds(Zolvex* z, const std::vector<float>& v, const acked_s& acked, const char* when) {
    {
        ixf::Watchdog dog(60, "indexing");
        z->waitForIndexReady();
    }
    hnsw_s* h = ixf::record_of(z);
    EXPECT_EQ(h->added, h->completed) << when;
    ZolvexQuery* q = z->createQuerySession(0, 10);
    ASSERT_NE(nullptr, q) << when;
    uint32_t unreadable = 0, unfound = 0, foreign = 0;
    for (uint32_t row = 0; row < (uint32_t)kRows; row++) {
        const float* x = v.data() + (size_t)row * kDim;
        ASSERT_EQ(0, q->query(x, kDim, 10)) << when;
        zolvex_result_ids_s* r = q->getResultIds(0);
        for (int j = 0; j < r->count; j++) foreign += acked.count(r->ids[j]) == 0;
    }
    for (const auto& [id, row] : acked) {
        const float* x = v.data() + (size_t)row * kDim;
        unreadable += !(z->distance(id, x) == 0.0f);
        ASSERT_EQ(0, q->query(x, kDim, 10)) << when;
        zolvex_result_ids_s* r = q->getResultIds(0);
        bool found = false;
        for (int j = 0; j < r->count; j++) found |= r->ids[j] == id;
        unfound += !found;
    }
    EXPECT_EQ(0u, unreadable) << when;
    EXPECT_EQ(0u, unfound) << when;
    EXPECT_EQ(0u, foreign) << when << ": an id never acknowledged was answered";
    q->destroy();
}

// Adds `count` rows from `row` on, singly or as one batch, until one is
// refused; the ids acknowledged must be first_id, first_id + 1, ... Returns
// how many were. After a refusal the rest (singly) or a further batch must
// be refused too: space is still short.
uint32_t add_until_full(Zolvex* z, const std::vector<float>& v, uint32_t row, uint32_t count, bool batch,
                        uint32_t first_id, acked_s* acked) {
    const float* rows = v.data() + (size_t)row * kDim;
    uint32_t n = 0;
    if (batch) {
        // The batch stops at its first refused row and answers what it added.
        zolvex_ids_s a = z->addVectors(rows, (int)count);
        if (a.start != 0 || a.end != 0) {
            EXPECT_EQ(first_id, a.start);
            EXPECT_GE(a.end, a.start);
            n = a.end - a.start + 1;
        }
        if (n < count) {
            zolvex_ids_s b = z->addVectors(rows + (size_t)n * kDim, (int)(count - n));
            EXPECT_EQ(0u, b.start) << "a batch that added nothing";
            EXPECT_EQ(0u, b.end) << "a batch that added nothing";
        }
    } else {
        bool refused = false;
        for (uint32_t i = 0; i < count; i++) {
            int id = z->addVector(rows + (size_t)i * kDim);
            if (!refused && id == (int)(first_id + i)) {
                n++;
                continue;
            }
            refused = true;
            EXPECT_EQ(0, id) << "row " << row + i << " after a refused add";
        }
    }
    for (uint32_t i = 0; i < n; i++) (*acked)[first_id + i] = row + i;
    return n;
}

struct case_s {
    const char* name;
    int threads;
    bool batch;
    // A vector slot beyond the other stores, as an earlier build's add that
    // failed for space left it: kept as a failed add, never answered.
    bool vector_ahead;
};

const case_s kCases[] = {
    {"single adds, two indexing threads", 2, false, false},
    {"single adds, inline indexing", 0, false, false},
    {"batches, two indexing threads", 2, true, false},
    {"batches, inline indexing", 0, true, false},
    {"a vector slot ahead of the lists, two indexing threads", 2, false, true},
    {"a vector slot ahead of the lists, inline indexing", 0, true, true},
};

void run_case(const case_s& c) {
    gfx_log_start();
    signal(SIGXFSZ, SIG_IGN);
    ixf::TempDir dir;
    const std::vector<float> v = ixf::make_vectors(1, kRows, kDim);
    acked_s acked;

    // The block file and the first chunk of every store are made under no limit.
    Zolvex* z = open_index(dir.path, c.threads);
    ASSERT_NE(nullptr, z);
    ASSERT_EQ(0, z->addVector(v.data()));
    acked[0] = 0;
    ASSERT_TRUE(set_file_limit(kFileLimit));
    EXPECT_EQ(kFit - 1, add_until_full(z, v, 1, 200, c.batch, 1, &acked));
    // The refused add took no id.
    EXPECT_TRUE(isnan(z->distance(kFit, v.data())));
    expect_holds(z, v, acked, "after the adds ran out of space");
    uint32_t next_id = kFit;
    if (c.vector_ahead) {
        unsigned taken = 0;
        ASSERT_NE(nullptr, ixf::record_of(z)->vectors->alloc(&taken, 1));
        ASSERT_EQ(kFit + 1, taken);
        next_id++;
    }
    z->destroy();

    // Still short of space: the index opens as it was, and adds still fail.
    z = open_index(dir.path, c.threads);
    ASSERT_NE(nullptr, z) << "reopened while space is short";
    expect_holds(z, v, acked, "reopened while space is short");
    EXPECT_EQ(0u, add_until_full(z, v, kFit, 20, c.batch, next_id, &acked));
    expect_holds(z, v, acked, "refused adds after reopening");
    z->destroy();

    // Space again: every acknowledged vector, and new adds take the next ids.
    ASSERT_TRUE(set_file_limit(RLIM_INFINITY));
    z = open_index(dir.path, c.threads);
    ASSERT_NE(nullptr, z) << "reopened with space free";
    expect_holds(z, v, acked, "reopened with space free");
    const uint32_t more = 150;
    EXPECT_EQ(more, add_until_full(z, v, kFit, more, c.batch, next_id, &acked));
    expect_holds(z, v, acked, "after new adds");
    z->destroy();

    z = open_index(dir.path, c.threads);
    ASSERT_NE(nullptr, z) << "reopened after new adds";
    expect_holds(z, v, acked, "reopened after new adds");
    EXPECT_EQ(next_id + more, ixf::record_of(z)->added);
    z->destroy();
}

}  // namespace

TEST(DiskSpace, FailedAddsLeaveAnIndexThatOpens) { sfx::each_case_in_a_child("ZOLVEX_DISK_SPACE_CASE", kCases, run_case); }

namespace {

int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; fd++) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

// Small chunks make hundreds of chunk files; the process may open only a
// few dozen descriptors more. The index adds, answers, and reopens all the
// same: it holds descriptors for its block file only.
void many_chunk_files(const std::string& arg) {
    (void)arg;
    gfx_log_start();
    ixf::TempDir dir;
    const int n = sfx::size(3000, 1500, 800);
    const std::vector<float> v = ixf::make_vectors(7, n, kDim);
    const int before = open_descriptors();
    struct rlimit r;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &r));
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    r.rlim_cur = (rlim_t)lowest + 48;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &r));
    acked_s acked;
    for (int round = 0; round < 2; round++) {
        Zolvex* z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), "many");
        ASSERT_NE(nullptr, z) << round;
        z->setAllocationUnits(8);
        z->setThreads(2);
        if (round == 0) {
            zolvex_ids_s ids = z->addVectors(v.data(), n);
            EXPECT_EQ(0u, ids.start);
            ASSERT_EQ((uint32_t)n - 1, ids.end) << "adds refused for want of descriptors";
            for (int i = 0; i < n; i++) acked[(uint32_t)i] = (uint32_t)i;
        }
        expect_holds(z, v, acked, round ? "reopened" : "added");
        // The block file's lock and mapping.
        EXPECT_LE(open_descriptors(), before + 2) << round;
        z->destroy();
        EXPECT_EQ(before, open_descriptors()) << round;
    }
}

}  // namespace

TEST(DiskSpace, ManyChunkFilesNeedNoDescriptorEach) {
    if (const char* arg = getenv("ZOLVEX_MANY_CHUNKS")) return many_chunk_files(arg);
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self("ZOLVEX_MANY_CHUNKS", "1")));
}
