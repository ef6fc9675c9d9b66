// Reopening copies of one on-disk index whose files were damaged, one edit
// at a time, each in a fresh process. A damaged record or a record that is
// gone is refused with nothing written; damaged chunk files cost at most the
// vectors they held, never an id nor an intact vector after them.
// test-label: threaded
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "runtime/strutil.h"
#include "storage/pmalloc.h"
#include "storage/vectpool.h"
#include "zolvex.h"

namespace fs = std::filesystem;

namespace {

const int kDim = 16;
// Vectors per chunk and vectors; fewer under sanitizers. Chunk k of a store
// holds stored ids kUnits * k .. kUnits * (k + 1) - 1: 8 vector chunks.
const uint32_t kUnits = (uint32_t)ixf::sized(256, 128);
const int kVectors = ixf::sized(2000, 1000);
const char* kName = "dmg";
const char* kChildVar = "ZOLVEX_DAMAGE_CHILD";

bool deleted_id(uint32_t id) { return id % 50 == 7; }

std::string index_dir(const std::string& base) { return base + "/brimto-zolvex/0"; }
std::string block_file(const std::string& base) { return index_dir(base) + "/" + kName + ".zolvex"; }

uint32_t next_pow2(uint32_t x) {
    uint32_t p = 1;
    while (p < x) p <<= 1;
    return p;
}

// Chunk file k of pool `pool` (slot bytes, chunk bytes as the layout asks).
std::string chunk_file(const std::string& base, int pool, uint32_t k) {
    uint32_t slot = 0;
    uint64_t chunk = 0;
    switch (pool) {
    case 1: slot = 4 * kDim, chunk = (uint64_t)slot * kUnits; break;
    case 2: slot = 33 * 4, chunk = (uint64_t)slot * kUnits; break;
    case 3: slot = 4, chunk = 4ull * kUnits; break;
    case 7: slot = 8, chunk = 0x320000; break;  // entry-point structure nodes
    default: slot = 1, chunk = 16ull * kUnits; break;
    }
    char a[16], b[16];
    string_hex_compress(((uint64_t)slot << 32) + next_pow2((uint32_t)(chunk / slot)), 1, a);
    string_hex_compress(((uint64_t)pool << 32) + k, 1, b);
    return index_dir(base) + "/" + kName + "-" + a + "-" + b + ".zolvex";
}

// A digest of every file under base (a copy holds a 50 MB block file).
std::map<std::string, std::string> snapshot(const std::string& base) {
    std::map<std::string, std::string> out;
    static std::vector<char> buf(1 << 20);
    for (const auto& e : fs::recursive_directory_iterator(base)) {
        if (!e.is_regular_file()) {
            out[e.path().string()] = "(not a file)";
            continue;
        }
        uint64_t digest = 1469598103934665603ull, size = 0;
        int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t n; fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0; size += (uint64_t)n)
            digest = digest * 1099511628211ull ^ std::hash<std::string_view>{}(std::string_view(buf.data(), (size_t)n));
        if (fd >= 0) close(fd);
        out[e.path().string()] = std::to_string(size) + ":" + std::to_string(digest);
    }
    return out;
}

bool write_at(const std::string& path, long off, const void* data, size_t len) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = pwrite(fd, data, len, off);
    close(fd);
    return n == (ssize_t)len;
}

bool zero_file(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    std::string zeros((size_t)st.st_size, '\0');
    return write_at(path, 0, zeros.data(), zeros.size());
}

// The index every row starts from: kVectors vectors (seeds 1...), every
// id with deleted_id() deleted, fully indexed, in `partitions` partitions.
struct original_s {
    ixf::TempDir dir;
    long record_offset = -1;
    explicit original_s(int partitions) {
        Zolvex* z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), kName);
        if (!z) return;
        z->setAllocationUnits(kUnits);
        z->setPatternProbes(partitions);
        z->setThreads(4);
        std::vector<float> v = ixf::make_vectors(1, kVectors, kDim);
        z->addVectors(v.data(), kVectors);
        for (uint32_t id = 0; id < (uint32_t)kVectors; id++)
            if (deleted_id(id)) z->deleteVector(id);
        z->waitForIndexReady();
        hnsw_s* h = ixf::record_of(z);
        record_offset = (long)((const char*)h - h->allocator->base);
        z->destroy();
    }
};

// The default partition count (2) unless a row set asks for another.
original_s& original(int partitions = 2) {
    static std::map<int, std::unique_ptr<original_s>> made;
    std::unique_ptr<original_s>& o = made[partitions];
    if (!o) o = std::make_unique<original_s>(partitions);
    return *o;
}

// ---- the reopening child ----

// Argument: dir|refuse, or dir|open|first lost caller id|end of the lost ids.
void reopen_row(const std::string& arg) {
    std::vector<std::string> a;
    size_t p = 0;
    for (size_t q; (q = arg.find('|', p)) != std::string::npos; p = q + 1) a.push_back(arg.substr(p, q - p));
    a.push_back(arg.substr(p));
    ASSERT_GE(a.size(), 2u);
    gfx_log_take();
    Zolvex* z = ZolvexOnDiskInstance(kDim, a[0].c_str(), kName);
    std::vector<std::string> log = gfx_log_take();
    if (a[1] == "refuse") {
        EXPECT_EQ(nullptr, z);
        EXPECT_GE(gfx_log_count(log, "**CRITICAL**"), 1);
        if (z) z->destroy();
        return;
    }
    ASSERT_GE(a.size(), 4u);
    const bool deletes_lost = a.size() > 4 && a[4] == "deletes-lost";
    const uint32_t lost_first = (uint32_t)atoi(a[2].c_str()), lost_end = (uint32_t)atoi(a[3].c_str());
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    const int extra = 20;
    std::vector<float> v = ixf::make_vectors(1, kVectors + extra, kDim);
    {
        ixf::Watchdog dog(60, "readiness after reopening");
        EXPECT_EQ(kVectors, z->addVector(v.data() + (size_t)kVectors * kDim)) << "an id was handed out again";
        for (int i = 1; i < extra; i++) EXPECT_EQ(kVectors + i, z->addVector(v.data() + (size_t)(kVectors + i) * kDim));
        z->waitForIndexReady();
    }
    EXPECT_EQ(h->added, h->completed);
    // A lost vector has no position: it is no neighbour, and nothing was
    // reachable only through it.
    uint32_t naming_lost = 0;
    for (uint32_t id = 1; id < h->lists->size(); id++) {
        const uint32_t* l = (const uint32_t*)h->lists->get(id);
        for (uint32_t i = 1; i <= h->neighbors && l[i]; i++)
            naming_lost += zolvex_is_flag_set_internal(h, l[i], ZOLVEX_FLAG_FAILED);
    }
    EXPECT_EQ(0u, naming_lost);
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(h));
    ZolvexQuery* q = z->createQuerySession(0, 10);
    ASSERT_NE(nullptr, q);
    int unreadable = 0, unfound = 0, lost_found = 0, deleted_found = 0;
    for (uint32_t id = 0; id < (uint32_t)(kVectors + extra); id++) {
        const float* x = v.data() + (size_t)id * kDim;
        const bool lost = id >= lost_first && id < lost_end;
        if (!lost && !(z->distance(id, x) == 0.0f)) unreadable++;
        ASSERT_EQ(0, q->query(x, kDim, 10));
        zolvex_result_ids_s* r = q->getResultIds(0);
        bool found = false;
        for (int j = 0; j < r->count; j++) found |= r->ids[j] == id;
        if (lost) lost_found += found;
        else if (id < (uint32_t)kVectors && deleted_id(id) && !deletes_lost) deleted_found += found;
        else unfound += !found;
    }
    EXPECT_EQ(0, unreadable);
    EXPECT_EQ(0, unfound);
    EXPECT_EQ(0, lost_found);
    EXPECT_EQ(0, deleted_found);
    // What an id's answer must hold: it, unless it is lost or deleted.
    auto answered = [&](uint32_t id) {
        if (id >= lost_first && id < lost_end) return false;
        return !(id < (uint32_t)kVectors && deleted_id(id) && !deletes_lost);
    };
    // Every row of one bulk query over all of them.
    const int all = kVectors + extra;
    ZolvexBulkQuery* b = z->createBulkQuerySession();
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(0, b->query(v.data(), all, kDim, 10));
    zolvex_result_ids_s* rows = b->getResultIds(1);
    ASSERT_NE(nullptr, rows);
    ASSERT_EQ(all, rows->outputs);
    int bulk_unfound = 0, bulk_wrong = 0;
    for (uint32_t id = 0; id < (uint32_t)all; id++) {
        bool found = false;
        for (int j = 0; j < rows->count; j++) {
            const uint32_t x = rows->ids[(size_t)id * rows->count + j];
            found |= x == id;
            bulk_wrong += x != ZOLVEX_NO_ID && !answered(x);
        }
        bulk_unfound += answered(id) && !found;
    }
    free(rows->ids);
    b->destroy();
    EXPECT_EQ(0, bulk_unfound);
    EXPECT_EQ(0, bulk_wrong);
    // Paging from one query to the end: each vector once, none of the others.
    ASSERT_EQ(0, q->query(v.data(), kDim, 100));
    std::vector<int> times(all, 0);
    int pages = 0, beyond = 0;
    for (zolvex_result_ids_s* r = q->getResultIds(0); r->count > 0 && pages <= all; r = q->getResultIds(0)) {
        for (int j = 0; j < r->count; j++) {
            if (r->ids[j] < (uint32_t)all) times[r->ids[j]]++;
            else beyond++;
        }
        pages++;
        ASSERT_EQ(0, q->more());
    }
    int paged_twice = 0, paged_unfound = 0, paged_wrong = 0;
    for (uint32_t id = 0; id < (uint32_t)all; id++) {
        paged_twice += times[id] > 1;
        if (answered(id)) paged_unfound += times[id] == 0;
        else paged_wrong += times[id] > 0;
    }
    EXPECT_EQ(0, paged_twice);
    EXPECT_EQ(0, paged_unfound);
    EXPECT_EQ(0, paged_wrong);
    EXPECT_EQ(0, beyond);
    q->destroy();
    z->destroy();
    log = gfx_log_take();
    EXPECT_LT(gfx_log_count(log, "null buffer"), 10);
    EXPECT_LT(gfx_log_count(log, "*** BUG ***"), 10);
    // What the repair left opens again.
    z = ZolvexOnDiskInstance(kDim, a[0].c_str(), kName);
    EXPECT_NE(nullptr, z) << "refused after its repair";
    if (z) z->destroy();
}

// Rows separated by ';', run one after another in this process.
void child(const std::string& arg) {
    size_t p = 0;
    for (size_t q; p <= arg.size(); p = q + 1) {
        q = arg.find(';', p);
        if (q == std::string::npos) q = arg.size();
        const std::string row = arg.substr(p, q - p);
        SCOPED_TRACE(row);
        reopen_row(row);
    }
}

struct row_s {
    const char* what;
    std::function<bool(const std::string& base, long record)> damage;
    bool refused;
    uint32_t lost_first = 0, lost_end = 0;  // caller ids lost with a damaged vector chunk
    bool deletes_lost = false;              // the delete marks went with a flag chunk
};

template <class T>
std::function<bool(const std::string&, long)> record_word(size_t offset, T value) {
    return [offset, value](const std::string& base, long rec) {
        return write_at(block_file(base), rec + (long)offset, &value, sizeof(value));
    };
}

// Each row on a copy of the original, a few rows per child process (a copy
// holds a 50 MB block file).
void run_rows(const std::vector<row_s>& rows, int partitions = 2) {
    original_s& o = original(partitions);
    ASSERT_GE(o.record_offset, 0);
    const size_t per_child = 4;
    for (size_t first = 0; first < rows.size(); first += per_child) {
        ixf::TempDir work;
        std::vector<std::map<std::string, std::string>> before;
        std::string arg;
        const size_t end = std::min(rows.size(), first + per_child);
        for (size_t k = first; k < end; k++) {
            const row_s& r = rows[k];
            const std::string base = work.path + "/" + std::to_string(k);
            fs::copy(o.dir.path, base, fs::copy_options::recursive);
            ASSERT_TRUE(r.damage(base, o.record_offset)) << r.what;
            before.push_back(r.refused ? snapshot(base) : std::map<std::string, std::string>{});
            if (!arg.empty()) arg += ";";
            arg += base + (r.refused ? "|refuse" : "|open|" + std::to_string(r.lost_first) + "|" +
                                                      std::to_string(r.lost_end) + (r.deletes_lost ? "|deletes-lost" : ""));
        }
        std::string names;
        for (size_t k = first; k < end; k++) names += std::string(k > first ? ", " : "") + rows[k].what;
        EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kChildVar, arg))) << names;
        for (size_t k = first; k < end; k++) {
            if (rows[k].refused) {
                EXPECT_TRUE(before[k - first] == snapshot(work.path + "/" + std::to_string(k)))
                    << rows[k].what << ": the refused opening wrote";
            }
        }
    }
}

TEST(ReopenDamage, UndamagedCopyOpens) {
    if (const char* arg = getenv(kChildVar)) return child(arg);
    run_rows({{"no damage", [](const std::string&, long) { return true; }, false}});
}

// Record words that size memory, bound loops or name ids are checked
// against each other and against the chunk files present.
TEST(ReopenDamage, RecordWordsThatDisagreeAreRefused) {
    if (const char* arg = getenv(kChildVar)) return child(arg);
    const size_t ep0 = offsetof(hnsw_s, partition_table) + offsetof(zolvex_partition_s, ep_id);
    run_rows({
        {"component_bytes 0", record_word(offsetof(hnsw_s, component_bytes), (uint32_t)0), true},
        {"component_bytes 8", record_word(offsetof(hnsw_s, component_bytes), (uint32_t)8), true},
        {"link_bytes 8", record_word(offsetof(hnsw_s, link_bytes), (uint32_t)8), true},
        {"vector_bytes 0", record_word(offsetof(hnsw_s, vector_bytes), (uint32_t)0), true},
        {"added 1,000,000", record_word(offsetof(hnsw_s, added), (uint32_t)1000000), true},
        {"entry point of partition 0 999,999", record_word(ep0, (uint32_t)999999), true},
        {"entry point of partition 0 is 2", record_word(ep0, (uint32_t)2), true},
        {"sharding 1", record_word(offsetof(hnsw_s, sharding), (int32_t)1), true},
        {"alloc_units of another chunk size", record_word(offsetof(hnsw_s, alloc_units), (uint64_t)kUnits / 2 - 10),
         true},
        // The same chunk geometry (a power of two slots per chunk): the same files.
        {"alloc_units of the same chunk size", record_word(offsetof(hnsw_s, alloc_units), (uint64_t)kUnits - 6),
         false},
        {"alloc_units 0", record_word(offsetof(hnsw_s, alloc_units), (uint64_t)0), true},
        {"alloc_units 2^40", record_word(offsetof(hnsw_s, alloc_units), (uint64_t)1 << 40), true},
        {"neighbors 64", record_word(offsetof(hnsw_s, neighbors), (uint32_t)64), true},
        {"entry_count 3", record_word(offsetof(hnsw_s, entry_count), (uint32_t)3), true},
        {"max_entry_id 5", record_word(offsetof(hnsw_s, max_entry_id), (uint32_t)5), true},
        // Outside the values the format defines: an unknown metric would be
        // taken for the inner product, an expansion the vectors were never
        // stored with would scale every query.
        {"metric 7", record_word(offsetof(hnsw_s, metric), (int32_t)7), true},
        {"expand 0x7fffffff", record_word(offsetof(hnsw_s, expand), (int32_t)0x7fffffff), true},
    });
}

// The partition words of a 4-partition index: entry points, their count,
// the highest of them and the partition count itself. No kill leaves these
// values: the opening refuses them and writes nothing. A count one behind
// its entry points (left by an older build's kill between the two) opens
// with the count raised, so that every partition is searched.
TEST(ReopenDamage, PartitionWordsNoKillLeavesAreRefused) {
    if (const char* arg = getenv(kChildVar)) return child(arg);
    ASSERT_EQ(0, kVectors % 4) << "stored id added + 1 must lie in partition 1";
    const uint32_t added = (uint32_t)kVectors;
    auto ep = [](uint32_t k) {
        return offsetof(hnsw_s, partition_table) + k * sizeof(zolvex_partition_s) + offsetof(zolvex_partition_s, ep_id);
    };
    run_rows(
        {
            {"entry_count 0", record_word(offsetof(hnsw_s, entry_count), (uint32_t)0), true},
            {"entry point of partition 1 is added + 1", record_word(ep(1), added + 1), true},
            {"partitions 7", record_word(offsetof(hnsw_s, partitions), (uint32_t)7), true},
            {"partitions 3", record_word(offsetof(hnsw_s, partitions), (uint32_t)3), true},
            {"entry_count 5", record_word(offsetof(hnsw_s, entry_count), (uint32_t)5), true},
            {"entry point of partition 1 beyond added + 1", record_word(ep(1), added + 5), true},
            {"entry point of partition 1 is 3, of partition 2", record_word(ep(1), (uint32_t)3), true},
            {"entry points of partitions 1 and 2 swapped",
             [=](const std::string& b, long rec) {
                 return record_word(ep(1), (uint32_t)3)(b, rec) && record_word(ep(2), (uint32_t)2)(b, rec);
             },
             true},
            {"entry point of partition 1 is 9, a later vector of its own", record_word(ep(1), (uint32_t)9), true},
            {"entry point of partition 3 is 0", record_word(ep(3), (uint32_t)0), true},
            {"max_entry_id 3, below the highest entry point", record_word(offsetof(hnsw_s, max_entry_id), (uint32_t)3),
             true},
            {"max_entry_id added + 1", record_word(offsetof(hnsw_s, max_entry_id), added + 1), true},
            {"entry_count 3, one behind its entry points", record_word(offsetof(hnsw_s, entry_count), (uint32_t)3),
             false},
        },
        4);
}

// A record older than its stores (another copy's block file, counters
// written back): the vectors indexed above its count were acknowledged and
// are kept, not taken for unfinished adds.
TEST(ReopenDamage, RecordBehindItsStoresKeepsTheirVectors) {
    if (const char* arg = getenv(kChildVar)) return child(arg);
    const uint32_t behind = (uint32_t)kVectors / 2;
    run_rows({
        {"added, completed and next_to_index at half",
         [=](const std::string& b, long rec) {
             const uint32_t words[3] = {behind, behind, behind};  // added, next_to_index, completed
             return write_at(block_file(b), rec + (long)offsetof(hnsw_s, added), words, sizeof(words));
         },
         false},
    });
}

// The record gone while the index's chunk files are there: refused, not
// made anew over them.
TEST(ReopenDamage, IndexWithoutItsRecordIsRefused) {
    if (const char* arg = getenv(kChildVar)) return child(arg);
    run_rows({
        {"block file zeroed", [](const std::string& b, long) { return zero_file(block_file(b)); }, true},
        {"block file truncated to 0 bytes",
         [](const std::string& b, long) { return truncate(block_file(b).c_str(), 0) == 0; }, true},
        {"block file removed", [](const std::string& b, long) { return unlink(block_file(b).c_str()) == 0; }, true},
        {"record zeroed",
         [](const std::string& b, long rec) {
             std::string zeros(sizeof(hnsw_s), '\0');
             return write_at(block_file(b), rec, zeros.data(), zeros.size());
         },
         true},
    });
}

std::function<bool(const std::string&, long)> truncated(int pool, uint32_t k, off_t size) {
    return [=](const std::string& b, long) { return truncate(chunk_file(b, pool, k).c_str(), size) == 0; };
}

std::function<bool(const std::string&, long)> zeroed(int pool, uint32_t k) {
    return [=](const std::string& b, long) { return zero_file(chunk_file(b, pool, k)); };
}

// Chunk k holds stored ids kUnits * k to kUnits * (k + 1) - 1, the caller's
// ids one less; the last of the 8 vector chunks ends at stored id kVectors.
TEST(ReopenDamage, DamagedVectorChunksCostOnlyTheirOwnVectors) {
    if (const char* arg = getenv(kChildVar)) return child(arg);
    const uint32_t u = kUnits;
    run_rows({
        {"vector chunk 3 truncated to 100 bytes", truncated(1, 3, 100), false, 3 * u - 1, 4 * u - 1},
        {"vector chunk 3 removed", [](const std::string& b, long) { return unlink(chunk_file(b, 1, 3).c_str()) == 0; },
         false, 3 * u - 1, 4 * u - 1},
        {"vector chunk 0 zeroed", zeroed(1, 0), false, 0, u - 1},
        {"last vector chunk truncated to 100 bytes", truncated(1, 7, 100), false, 7 * u - 1, (uint32_t)kVectors},
        {"norm chunk 2 zeroed", zeroed(3, 2), false},
        {"flag chunk zeroed", zeroed(4, 0), false, 0, 0, true},
    });
}

// Lost flag bytes cost the marks of failed adds: those below their
// partition's entry point (here a failed seed, 2, whose partition a later
// vector of its own stands in for) are known all the same, marked failed
// again, and the index opens again.
TEST(ReopenDamage, LostFlagsBelowAnEntryPointMarkFailedAddsAgain) {
    if (const char* arg = getenv(kChildVar)) return child(arg);
    const size_t ep1 =
        offsetof(hnsw_s, partition_table) + sizeof(zolvex_partition_s) + offsetof(zolvex_partition_s, ep_id);
    // A failed add is never linked: no list names stored id 2, its own is empty.
    auto unlink_2 = [](const std::string& b) {
        const uint32_t words = 33;
        for (uint32_t k = 0; k * kUnits <= (uint32_t)kVectors; k++) {
            const std::string path = chunk_file(b, 2, k);
            std::vector<uint32_t> lists((size_t)kUnits * words);
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return false;
            const size_t bytes = lists.size() * sizeof(uint32_t);
            bool ok = pread(fd, lists.data(), bytes, 128) == (ssize_t)bytes;
            for (uint32_t i = 0; ok && i < kUnits; i++) {
                uint32_t* w = &lists[(size_t)i * words];
                if (k * kUnits + i == 2) {
                    for (uint32_t j = 1; j < words; j++) w[j] = 0;
                    continue;
                }
                uint32_t kept = 1;
                for (uint32_t j = 1; j < words && w[j]; j++)
                    if (w[j] != 2) w[kept++] = w[j];
                for (; kept < words && w[kept]; kept++) w[kept] = 0;
            }
            ok = ok && pwrite(fd, lists.data(), bytes, 128) == (ssize_t)bytes;
            close(fd);
            if (!ok) return false;
        }
        return true;
    };
    run_rows({
        {"flag chunk zeroed under a vector standing in for the seed of partition 1",
         [=](const std::string& b, long rec) {
             return unlink_2(b) && record_word(ep1, (uint32_t)3)(b, rec) &&
                    record_word(offsetof(hnsw_s, max_entry_id), (uint32_t)3)(b, rec) && zeroed(4, 0)(b, rec);
         },
         false, 1, 2, true},
    });
}

// Neighbour lists are derived from the vectors: a lost list chunk means
// indexing its vectors again.
TEST(ReopenDamage, DamagedListChunksAreRebuilt) {
    if (const char* arg = getenv(kChildVar)) return child(arg);
    run_rows({
        {"list chunk 2 zeroed", zeroed(2, 2), false},
        {"list chunk 0 zeroed", zeroed(2, 0), false},
        {"last list chunk truncated to 100 bytes", truncated(2, 7, 100), false},
    });
}

// The partitions' entry-point trees only suggest where a search starts: a
// lost node chunk drops the trees that led into it, and searches start from
// the partition entry points instead of following links to nothing.
TEST(ReopenDamage, DamagedEntryPointNodesAreDropped) {
    if (const char* arg = getenv(kChildVar)) return child(arg);
    run_rows({
        {"node chunk zeroed", zeroed(7, 0), false},
        {"node chunk truncated to 100 bytes", truncated(7, 0, 100), false},
    });
}

}  // namespace
