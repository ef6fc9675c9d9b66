// On-disk indexes across processes: a clean reopen in a new process, a
// reopen after the adding process was killed at random moments, and a
// reopen that finishes the indexing its last process left pending.
// test-label: threaded
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph.h"
#include "engine/insert.h"
#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "storage/pmalloc.h"
#include "storage/vectpool.h"
#include "zolvex.h"

namespace {

const int kDim = 16;
const char* kName = "disk";

// Splits "a|b|c".
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    for (size_t q; (q = s.find('|', p)) != std::string::npos; p = q + 1) out.push_back(s.substr(p, q - p));
    out.push_back(s.substr(p));
    return out;
}

Zolvex* open_index(const std::string& dir) {
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), kName);
    if (z) z->setAllocationUnits(512);
    return z;
}

// ---- clean reopen in a new process ----

const char* kReopenVar = "ZOLVEX_TEST_REOPEN";

void reopened_in_child(const std::string& arg) {
    std::vector<std::string> a = split(arg);
    ASSERT_EQ(2u, a.size());
    const uint32_t n = (uint32_t)atoi(a[1].c_str());
    Zolvex* z = open_index(a[0]);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    EXPECT_EQ(n, h->added);
    EXPECT_EQ(n, h->completed);
    // The first query session lays the stores out.
    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    ASSERT_NE(nullptr, h->vectors);
    EXPECT_EQ(n + 1, h->vectors->size());
    EXPECT_EQ(n, h->added);
    EXPECT_EQ(n, h->completed);
    std::vector<float> v = ixf::make_vectors(1, (int)n, kDim);
    uint32_t differ = 0;
    for (uint32_t i = 0; i < n; i++) differ += !ixf::stored_equals(h, i, v.data() + (size_t)i * kDim);
    EXPECT_EQ(0u, differ);
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h));
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::malformed_lists(h));
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(h));
    q->destroy();
    z->destroy();
}

TEST(InsertDisk, ReopenedInANewProcessHoldsEverything) {
    gfx_log_start();
    if (const char* arg = getenv(kReopenVar)) {
        reopened_in_child(arg);
        return;
    }
    ixf::TempDir dir;
    const int n = ixf::sized(10000, 1000);
    Zolvex* z = open_index(dir.path);
    ASSERT_NE(nullptr, z);
    z->setThreads(4);
    std::vector<float> v = ixf::make_vectors(1, n, kDim);
    zolvex_ids_s ids = z->addVectors(v.data(), n);
    EXPECT_EQ(0u, ids.start);
    EXPECT_EQ((uint32_t)n - 1, ids.end);
    {
        ixf::Watchdog w(60, "indexing");
        z->waitForIndexReady();
    }
    z->destroy();
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kReopenVar, dir.path + "|" + std::to_string(n))));
}

// ---- killed while adding ----

const char* kKillVar = "ZOLVEX_TEST_KILL";

struct report_s {
    uint32_t id;
    uint32_t seed;
};

// The adder deletes these ids before it reports them.
bool deleted(uint32_t id) { return id % 13 == 5; }

// Adds until killed, telling the parent each id once its add returned.
void adder_in_child(const std::string& arg) {
    std::vector<std::string> a = split(arg);
    ASSERT_EQ(4u, a.size());
    const int fd = atoi(a[1].c_str());
    const uint32_t first_seed = (uint32_t)atoi(a[2].c_str());
    const int count = atoi(a[3].c_str());
    Zolvex* z = open_index(a[0]);
    ASSERT_NE(nullptr, z);
    z->setThreads(4);
    std::vector<float> v(kDim);
    for (int i = 0; i < count; i++) {
        report_s r;
        r.seed = first_seed + (uint32_t)i;
        ixf::fill_vector(r.seed, kDim, v.data());
        r.id = (uint32_t)z->addVector(v.data());
        if (deleted(r.id)) z->deleteVector(r.id);
        ASSERT_EQ((ssize_t)sizeof r, write(fd, &r, sizeof r));
        // Spread the adds so that the kill lands among them.
        if (i % 64 == 63) usleep(200);
    }
    z->waitForIndexReady();
    pause();
}

TEST(InsertDisk, KilledAdderLosesNoReportedAdd) {
    gfx_log_start();
    if (const char* arg = getenv(kKillVar)) {
        adder_in_child(arg);
        return;
    }
    ixf::TempDir dir;
    const int rounds = ixf::sized(40, 12), per_round = ixf::sized(1000, 150);
    std::mt19937 rng(12345);
    std::map<uint32_t, uint32_t> reported;  // caller id -> seed
    int killed_while_adding = 0, pending_at_reopen = 0;
    for (int round = 0; round < rounds; round++) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const uint32_t first_seed = 1000000u * (uint32_t)(round + 1);
        pid_t pid = ixf::spawn_self(kKillVar, dir.path + "|" + std::to_string(fds[1]) + "|" +
                                                  std::to_string(first_seed) + "|" + std::to_string(per_round),
                                   fds[1]);
        close(fds[1]);
        ASSERT_GT(pid, 0);
        // Three rounds in four are killed among the adds, after a random
        // number of them; the others once every add returned, while the
        // indexing goes on.
        const bool among_adds = round % 4 != 3;
        const size_t kill_after =
            among_adds ? (size_t)std::uniform_int_distribution<int>(1, per_round * 3 / 4)(rng) : (size_t)per_round;
        const int delay_us = among_adds ? 0 : std::uniform_int_distribution<int>(0, ixf::sized(20000, 60000))(rng);
        std::vector<report_s> got;
        auto deadline = std::chrono::steady_clock::time_point::max();
        while (std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 1) <= 0) continue;
            report_s buf[256];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            ASSERT_EQ(0, n % (ssize_t)sizeof(report_s));
            got.insert(got.end(), buf, buf + n / sizeof(report_s));
            if (got.size() >= kill_after && deadline == std::chrono::steady_clock::time_point::max())
                deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "the adder ended by itself, status " << status;
        report_s buf[256];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n / sizeof(report_s));
        close(fds[0]);
        if ((int)got.size() < per_round) killed_while_adding++;
        for (const report_s& r : got) {
            EXPECT_EQ(0u, reported.count(r.id)) << "id " << r.id << " handed out twice";
            reported[r.id] = r.seed;
        }

        Zolvex* z = open_index(dir.path);
        ASSERT_NE(nullptr, z) << round;
        hnsw_s* h = ixf::record_of(z);
        if (!reported.empty()) {
            EXPECT_GE(h->added, reported.rbegin()->first + 1) << round;
        }
        if (h->completed < h->added) pending_at_reopen++;
        {
            ixf::Watchdog w(60, "indexing after the kill");
            z->waitForIndexReady();
        }
        // Lays the stores out when the wait had no reason to; the slot of an
        // add cut short (never reported) is marked failed then.
        ZolvexQuery* q = z->createQuerySession();
        ASSERT_NE(nullptr, q);
        ASSERT_NE(nullptr, h->vectors) << round;
        {
            ixf::Watchdog w(60, "indexing after the layout");
            z->waitForIndexReady();
        }
        EXPECT_EQ(h->added, h->completed) << round;
        uint32_t lost = 0;
        std::vector<float> v(kDim);
        for (const auto& [id, seed] : reported) {
            ixf::fill_vector(seed, kDim, v.data());
            lost += !ixf::stored_equals(h, id, v.data());
        }
        EXPECT_EQ(0u, lost) << round;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h)) << round;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::malformed_lists(h)) << round;
        // Every acknowledged vector is reachable, and found by a query for itself.
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(h)) << round;
        // Deleted ones stay hidden.
        uint32_t unfound = 0, deleted_found = 0;
        for (const report_s& r : got) {
            ixf::fill_vector(r.seed, kDim, v.data());
            ASSERT_EQ(0, q->query(v.data(), kDim, 10));
            zolvex_result_ids_s* res = q->getResultIds(0);
            bool found = false;
            for (int j = 0; j < res->count; j++) found |= res->ids[j] == r.id;
            if (deleted(r.id))
                deleted_found += found;
            else
                unfound += !found;
        }
        EXPECT_EQ(0u, unfound) << round;
        EXPECT_EQ(0u, deleted_found) << round;
        q->destroy();
        z->destroy();
        if (HasFatalFailure()) return;
    }
    // The kills did cut adds short and leave indexing behind.
    EXPECT_GT(killed_while_adding, rounds / 2);
    EXPECT_GT(pending_at_reopen, 0);
}

// ---- killed while adding a partition's entry point ----

const char* kEntryKillVar = "ZOLVEX_TEST_ENTRY_KILL";

struct entry_kill_s {
    int partitions;
    int threads;
    uint32_t killed;  // stored id whose add is cut short (a partition's entry point)
    int point;        // where in that add
    bool again = false;  // after a reopening, the next entry point's add is cut short too
    int again_point = 0;  // there (0: `point`); ZOLVEX_REPAIR_AT_ENTRY_POINTS: in that reopening's repair
};

std::string entry_kill_name(const entry_kill_s& c) {
    return "ep" + std::to_string(c.partitions) + "-" + std::to_string(c.threads) + "-" + std::to_string(c.killed) +
           "-" + std::to_string(c.point) + (c.again ? "-again" + std::to_string(c.again_point) : "");
}

Zolvex* open_entry_index(const std::string& dir, const std::string& name, const entry_kill_s& c) {
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), name.c_str());
    if (z) {
        z->setAllocationUnits(512);
        z->setPatternProbes(c.partitions);
        z->setThreads(c.threads);
    }
    return z;
}

entry_kill_s g_entry_kill;
hnsw_s* g_entry_record;

// Adds until the add of c.killed (0: of the next vector that stands in for
// an entry point) reaches c.point, where it is killed. Vector j has seed `round` * 100 + j;
// each add that returned is written to "<name>-<round>" as "stored-id j".
void entry_adder_in_child(const std::string& arg) {
    std::vector<std::string> a = split(arg);
    ASSERT_EQ(7u, a.size());
    g_entry_kill = {atoi(a[2].c_str()), atoi(a[3].c_str()), (uint32_t)atoi(a[4].c_str()), atoi(a[5].c_str())};
    const int round = atoi(a[6].c_str());
    Zolvex* z = open_entry_index(a[0], a[1], g_entry_kill);
    ASSERT_NE(nullptr, z);
    g_entry_record = ixf::record_of(z);
    zolvex_add_hook = [](int point, uint32_t id) {
        if (point != g_entry_kill.point) return;
        // A vector standing in for an entry point: at ZOLVEX_ADD_AT_ENTRY it
        // is not the entry point yet.
        const bool stand_in = id > (uint32_t)g_entry_kill.partitions &&
                              (point == ZOLVEX_ADD_AT_ENTRY || zolvex_is_partition_entry(g_entry_record, id));
        if (point == ZOLVEX_REPAIR_AT_ENTRY_POINTS || (g_entry_kill.killed ? id == g_entry_kill.killed : stand_in))
            raise(SIGKILL);
    };
    FILE* f = fopen((a[0] + "/" + a[1] + "-" + a[6]).c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::vector<float> v = ixf::make_vectors((uint64_t)round * 100, 16, kDim);
    for (int j = 0; j < 16; j++) {
        const int id = z->addVector(v.data() + (size_t)j * kDim);
        fprintf(f, "%d %d\n", id + 1, j);
        fflush(f);
    }
    ADD_FAILURE() << "not killed";
}

// A kill inside the add of one of a new index's first vectors, each the
// entry point of its partition, at the copy of the vector, between the
// partition's count and its entry point, or just before the add is counted.
// The slot counts as a failed add; its partition gets a live entry point, so
// that every vector acknowledged before the kill and every vector added
// after the reopening is found by a query for itself. Again in the add of
// the vector that stands in for the entry point, or in the reopening's
// repair before it has brought the highest entry id down.
TEST(InsertDisk, KillDuringAnEntryPointAddCutsNoVectorOff) {
    gfx_log_start();
    if (const char* arg = getenv(kEntryKillVar)) {
        entry_adder_in_child(arg);
        return;
    }
    ixf::TempDir dir;
    const int n = ixf::sized(1000, 150);
    std::vector<entry_kill_s> cases;
    int turn = 0;
    for (int parts : {1, 2, 4})
        for (uint32_t killed = 1; killed <= (uint32_t)parts; killed += parts > 1 ? parts - 1 : 1)
            for (int point : {(int)ZOLVEX_ADD_AT_COPY, (int)ZOLVEX_ADD_AT_PUBLISH, (int)ZOLVEX_ADD_AT_ENTRY}) {
                // Slow builds take one point of each add, and inline and
                // threaded indexing, by turns.
                for (int threads : {0, 2})
                    if (!ixf::kSlowBuild || (threads == 2 * (turn % 2) && point == 1 + (int)(killed + parts) % 3))
                        cases.push_back({parts, threads, killed, point});
                turn++;
            }
    // Killed again in the add of the vector that stands in for the entry point.
    cases.push_back({2, 2, 1, ZOLVEX_ADD_AT_PUBLISH, true});
    cases.push_back({4, 0, 4, ZOLVEX_ADD_AT_PUBLISH, true});
    cases.push_back({4, 2, 2, ZOLVEX_ADD_AT_ENTRY, true});
    // Killed again in the repair, with the partition left without an entry point.
    cases.push_back({4, 0, 4, ZOLVEX_ADD_AT_PUBLISH, true, ZOLVEX_REPAIR_AT_ENTRY_POINTS});
    cases.push_back({2, 2, 2, ZOLVEX_ADD_AT_COPY, true, ZOLVEX_REPAIR_AT_ENTRY_POINTS});
    for (const entry_kill_s& c : cases) {
        const std::string what = entry_kill_name(c);
        // Stored id -> the vector acknowledged under it.
        std::map<uint32_t, std::vector<float>> acknowledged;
        for (int round = 1; round <= (c.again ? 2 : 1); round++) {
            const int point = round == 1 || !c.again_point ? c.point : c.again_point;
            pid_t pid = ixf::spawn_self(kEntryKillVar, dir.path + "|" + what + "|" + std::to_string(c.partitions) +
                                                           "|" + std::to_string(c.threads) + "|" +
                                                           std::to_string(round == 1 ? c.killed : 0) + "|" +
                                                           std::to_string(point) + "|" + std::to_string(round));
            ASSERT_GT(pid, 0);
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": status " << status;
            std::vector<float> v = ixf::make_vectors((uint64_t)round * 100, 16, kDim);
            FILE* f = fopen((dir.path + "/" + what + "-" + std::to_string(round)).c_str(), "r");
            ASSERT_NE(nullptr, f);
            for (unsigned id, j; fscanf(f, "%u %u", &id, &j) == 2;)
                acknowledged[id].assign(v.begin() + j * kDim, v.begin() + (j + 1) * kDim);
            fclose(f);
        }

        Zolvex* z = open_entry_index(dir.path, what, c);
        ASSERT_NE(nullptr, z) << what;
        std::vector<float> after = ixf::make_vectors(100000, n, kDim);
        {
            // One vector more: a partition may still wait for its entry
            // point. Every kind of query passes it by.
            ixf::Watchdog w(60, "queries while a partition waits for its entry point");
            const uint32_t one = (uint32_t)z->addVector(after.data());
            ZolvexQuery* q = z->createQuerySession(0, 10);
            ASSERT_NE(nullptr, q);
            ASSERT_EQ(0, q->query(after.data(), kDim, 5)) << what;
            zolvex_result_ids_s* r = q->getResultIds(0);
            EXPECT_TRUE(r->count >= 1 && r->ids[0] == one) << what;
            EXPECT_EQ(0, q->more()) << what;
            q->getResultIds(0);
            EXPECT_EQ(0, q->refine()) << what;
            q->getResultIds(0);
            q->destroy();
            ZolvexBulkQuery* b = z->createBulkQuerySession();
            ASSERT_NE(nullptr, b);
            ASSERT_EQ(0, b->query(after.data(), 1, kDim, 5)) << what;
            zolvex_result_ids_s* br = b->getResultIds(1);
            ASSERT_NE(nullptr, br);
            EXPECT_EQ(one, br->ids[0]) << what;
            free(br->ids);
            b->destroy();
        }
        zolvex_ids_s ids = z->addVectors(after.data() + kDim, n - 1);
        ids.start--;
        ASSERT_EQ((uint32_t)n, ids.end - ids.start + 1) << what;  // the one above included
        {
            ixf::Watchdog w(60, "indexing after the kill");
            z->waitForIndexReady();
        }
        hnsw_s* h = ixf::record_of(z);
        EXPECT_EQ(h->added, h->completed) << what;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(h)) << what;
        ZolvexQuery* q = z->createQuerySession(0, 10);
        ASSERT_NE(nullptr, q);
        uint32_t missed = 0;
        auto look = [&](const float* v, uint32_t id) {
            ASSERT_EQ(0, q->query(v, kDim, 10));
            zolvex_result_ids_s* r = q->getResultIds(0);
            bool found = false;
            for (int j = 0; j < r->count; j++) found |= r->ids[j] == id;
            missed += !found;
        };
        for (const auto& [id, v] : acknowledged) {
            EXPECT_TRUE(ixf::stored_equals(h, id - 1, v.data())) << what << ": " << id;
            look(v.data(), id - 1);
        }
        for (int i = 0; i < n; i++) look(after.data() + (size_t)i * kDim, ids.start + (uint32_t)i);
        EXPECT_EQ(0u, missed) << what << ": of " << n + acknowledged.size();
        q->destroy();
        z->destroy();
        if (HasFatalFailure()) return;
    }
}

const char* kRepairKillVar = "ZOLVEX_TEST_REPAIR_KILL";

// Opens the index "dir|name|partitions|threads" and lays it out, killed
// where the repair makes a vector the entry point of a partition.
void repair_killed_in_child(const std::string& arg) {
    std::vector<std::string> a = split(arg);
    ASSERT_EQ(4u, a.size());
    const entry_kill_s c = {atoi(a[2].c_str()), atoi(a[3].c_str()), 0, 0};
    zolvex_add_hook = [](int point, uint32_t) {
        if (point == ZOLVEX_ADD_AT_ENTRY) raise(SIGKILL);
    };
    Zolvex* z = open_entry_index(a[0], a[1], c);
    ASSERT_NE(nullptr, z);
    z->createQuerySession();
    ADD_FAILURE() << "not killed";
}

// A file where that kill was followed by adds under the earlier reopening,
// which kept the failed slot as its partition's entry point: every later
// vector of the partition was linked from it and so to nothing (its list
// empty, the failed entry point handed over as its start), and its count of
// partitions may lag one behind. Opening it makes the partition whole again
// and counts every partition, also after a kill inside that repair, between
// the partition's count and its new entry point.
TEST(InsertDisk, PartitionLinkedFromAFailedEntryPointIsRepairedOnOpen) {
    gfx_log_start();
    if (const char* arg = getenv(kRepairKillVar)) {
        repair_killed_in_child(arg);
        return;
    }
    ixf::TempDir dir;
    const int n = ixf::sized(1000, 150);
    for (int parts : {1, 2}) {
        for (int threads : {0, 2}) {
            if (ixf::kSlowBuild && threads != 2 * (parts - 1)) continue;
            const entry_kill_s c = {parts, threads, 1, 0};
            // Killed in the repair on one thread setting of each.
            const bool cut = threads == 2 * (parts - 1);
            const std::string what = entry_kill_name(c) + (cut ? "-cut" : "");
            std::vector<float> v = ixf::make_vectors(200, n + 1, kDim);
            Zolvex* z = open_entry_index(dir.path, what, c);
            ASSERT_NE(nullptr, z);
            // Stored id 1 is the slot of the cut add; the caller never saw it.
            ASSERT_EQ(n, (int)z->addVectors(v.data(), n + 1).end);
            z->waitForIndexReady();
            hnsw_s* h = ixf::record_of(z);
            const uint32_t N = h->neighbors;
            memset(h->vectors->get(1), 0, kDim * sizeof(float));
            *(uint8_t*)h->flags->get(1) |= ZOLVEX_FLAG_FAILED | ZOLVEX_FLAG_DELETED;
            for (uint32_t id = 1; id <= h->added; id++) {
                if (id != 1 && (id <= (uint32_t)parts || id % parts != 0)) continue;
                uint32_t* w = (uint32_t*)h->lists->get(id);
                for (uint32_t i = 1; i <= N; i++) w[i] = 0;
                if (id != 1) w[2] = 1;
            }
            // That build counted partitions one by one after setting their
            // entry points: killed in between, it kept the count one behind.
            if (parts == 2) h->entry_count = 1;
            z->destroy();
            if (cut) {
                pid_t pid = ixf::spawn_self(kRepairKillVar, dir.path + "|" + what + "|" + std::to_string(parts) + "|" +
                                                                std::to_string(threads));
                ASSERT_GT(pid, 0);
                int status = 0;
                ASSERT_EQ(pid, waitpid(pid, &status, 0));
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": status " << status;
            }

            z = open_entry_index(dir.path, what, c);
            ASSERT_NE(nullptr, z) << what;
            {
                ixf::Watchdog w(60, "indexing after the repair");
                z->waitForIndexReady();
            }
            h = ixf::record_of(z);
            ZolvexQuery* q = z->createQuerySession(0, 10);
            ASSERT_NE(nullptr, q);
            {
                ixf::Watchdog w(60, "indexing after the layout");
                z->waitForIndexReady();
            }
            EXPECT_EQ(h->added, h->completed) << what;
            EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(h)) << what;
            uint32_t missed = 0;
            for (int i = 1; i <= n; i++) {
                ASSERT_EQ(0, q->query(v.data() + (size_t)i * kDim, kDim, 10));
                zolvex_result_ids_s* r = q->getResultIds(0);
                bool found = false;
                for (int j = 0; j < r->count; j++) found |= r->ids[j] == (uint32_t)i;
                missed += !found;
            }
            EXPECT_EQ(0u, missed) << what << ": of " << n;
            q->destroy();
            z->destroyIndexOnDelete(1);
            z->destroy();
        }
    }
}

// ---- unfinished work at reopening ----

TEST(InsertDisk, ReopenFinishesIndexingLeftPending) {
    gfx_log_start();
    ixf::TempDir dir;
    const int n = ixf::sized(6000, 600);
    enum { WAIT, QUERY_THEN_WAIT, ADD_INLINE };
    struct {
        const char* what;
        int how;
    } rows[] = {{"wait", WAIT}, {"query session, then wait", QUERY_THEN_WAIT}, {"inline add", ADD_INLINE}};
    int k = 0;
    for (const auto& r : rows) {
        std::string name = "pending" + std::to_string(k++);
        Zolvex* z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), name.c_str());
        ASSERT_NE(nullptr, z);
        z->setAllocationUnits(512);
        z->setThreads(2);
        std::vector<float> v = ixf::make_vectors(77, n + 1, kDim);
        z->addVectors(v.data(), n);
        // Destroyed with the indexing threads still busy: they leave the rest.
        z->destroy();

        z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), name.c_str());
        ASSERT_NE(nullptr, z) << r.what;
        hnsw_s* h = ixf::record_of(z);
        EXPECT_EQ((uint32_t)n, h->added);
        ASSERT_LT(h->completed, h->added) << r.what << ": nothing left pending";
        {
            ixf::Watchdog w(60, r.what);
            if (r.how == WAIT) z->waitForIndexReady();
            if (r.how == QUERY_THEN_WAIT) {
                ZolvexQuery* q = z->createQuerySession();
                ASSERT_NE(nullptr, q);
                z->waitForIndexReady();
                q->destroy();
            }
            if (r.how == ADD_INLINE) {
                z->setThreads(0);
                EXPECT_EQ(n, z->addVector(v.data() + (size_t)n * kDim));
            }
        }
        const uint32_t total = r.how == ADD_INLINE ? n + 1 : n;
        ASSERT_NE(nullptr, h->vectors) << r.what;
        EXPECT_EQ(total, h->added) << r.what;
        // Equal, not above: nothing connected was indexed again.
        EXPECT_EQ(total, h->completed) << r.what;
        EXPECT_EQ(1, z->isIndexReady()) << r.what;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h)) << r.what;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::malformed_lists(h)) << r.what;
        z->destroyIndexOnDelete(1);
        z->destroy();
    }
}

// The state a kill leaves when it lands while an indexing step writes the
// reverse links: the vector's own list is whole, no other list names it
// yet, and its in-flight mark is set. Reopening does that step again for
// it alone, so that it is reachable.
TEST(InsertDisk, StepCutShortAmongItsReverseLinksIsDoneAgain) {
    gfx_log_start();
    ixf::TempDir dir;
    const int n = ixf::sized(3000, 600);
    std::vector<float> v = ixf::make_vectors(5, n, kDim);
    Zolvex* z = open_index(dir.path);
    ASSERT_NE(nullptr, z);
    z->setThreads(2);
    z->addVectors(v.data(), n);
    z->waitForIndexReady();
    hnsw_s* h = ixf::record_of(z);
    ASSERT_EQ(std::vector<uint32_t>{}, ixf::unreachable(h));
    const uint32_t cut[] = {(uint32_t)n / 2, (uint32_t)n / 2 + 7, (uint32_t)n - 3};
    for (uint32_t x : cut) {
        for (uint32_t id = 1; id < h->lists->size(); id++) {
            uint32_t* w = (uint32_t*)h->lists->get(id);
            uint32_t k = 1;
            for (uint32_t i = 1; i <= h->neighbors && w[i]; i++)
                if (w[i] != x) w[k++] = w[i];
            for (; k <= h->neighbors && w[k]; k++) w[k] = 0;
        }
        *(uint8_t*)h->flags->get(x) |= ZOLVEX_FLAG_INDEXING;
    }
    ASSERT_EQ(3u, ixf::unreachable(h).size());
    z->destroy();
    gfx_log_take();

    z = open_index(dir.path);
    ASSERT_NE(nullptr, z);
    h = ixf::record_of(z);
    {
        ixf::Watchdog w(60, "redoing the cut steps");
        ZolvexQuery* q = z->createQuerySession(0, 10);
        ASSERT_NE(nullptr, q);
        z->waitForIndexReady();
        EXPECT_EQ(h->added, h->completed);
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(h));
        for (uint32_t x : cut) {
            ASSERT_EQ(0, q->query(v.data() + (size_t)(x - 1) * kDim, kDim, 10));
            zolvex_result_ids_s* r = q->getResultIds(0);
            ASSERT_GE(r->count, 1);
            EXPECT_EQ(x - 1, r->ids[0]);
            EXPECT_FALSE(zolvex_is_flag_set_internal(h, x, ZOLVEX_FLAG_INDEXING));
        }
        q->destroy();
    }
    // Only the cut steps were done again.
    EXPECT_EQ(1, gfx_log_count(gfx_log_take(), "resuming indexing of 3 vectors"));
    z->destroy();
}

// The state a kill leaves when it lands inside an add: the slot taken in
// every store, its vector not written yet (zeros, nearer than one another
// to vectors spread around the origin), the record not counting it.
// Reopening takes it for a failed add: never linked, never answered, so the
// vectors added after it do not all lean on it and none is cut off.
TEST(InsertDisk, SlotOfAnAddCutShortIsNeverLinked) {
    gfx_log_start();
    ixf::TempDir dir;
    const int n = ixf::sized(2000, 400);
    std::vector<float> v = ixf::make_vectors(9, 2 * n, kDim);
    Zolvex* z = open_index(dir.path);
    ASSERT_NE(nullptr, z);
    z->setThreads(2);
    z->addVectors(v.data(), n);
    z->waitForIndexReady();
    hnsw_s* h = ixf::record_of(z);
    const uint32_t cut = h->vectors->size();
    for (vectpool_c* s : {h->vectors, h->lists, h->norms, h->flags}) {
        unsigned got = 0;
        ASSERT_NE(nullptr, s->alloc(&got, 1));
        ASSERT_EQ(cut, got);
    }
    ASSERT_EQ(cut, h->added + 1);
    z->destroy();

    z = open_index(dir.path);
    ASSERT_NE(nullptr, z);
    z->setThreads(2);
    h = ixf::record_of(z);
    ixf::Watchdog w(120, "adding after the cut add");
    zolvex_ids_s added = z->addVectors(v.data() + (size_t)n * kDim, n);
    ASSERT_EQ((uint32_t)n, added.end - added.start + 1);
    z->waitForIndexReady();
    EXPECT_EQ(h->added, h->completed);
    EXPECT_TRUE(zolvex_is_flag_set_internal(h, cut, ZOLVEX_FLAG_FAILED));
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(h));
    uint32_t naming = 0;
    for (uint32_t id = 1; id < h->lists->size(); id++) {
        const uint32_t* l = (const uint32_t*)h->lists->get(id);
        for (uint32_t i = 1; i <= h->neighbors && l[i]; i++) naming += l[i] == cut;
    }
    EXPECT_EQ(0u, naming) << "lists naming the cut add's slot";
    ZolvexQuery* q = z->createQuerySession(0, 10);
    ASSERT_NE(nullptr, q);
    const float zero[kDim] = {};
    ASSERT_EQ(0, q->query(zero, kDim, 10));
    zolvex_result_ids_s* r = q->getResultIds(0);
    for (int j = 0; j < r->count; j++) EXPECT_NE(cut - 1, r->ids[j]);
    q->destroy();
    z->destroy();
}

}  // namespace

namespace {

const char* kFailVar = "ZOLVEX_TEST_FAILED_ADDS";

// In the child: an on-disk index whose neighbour-list store cannot take a
// second chunk file (file-size limit), while the vector store still can.
// Adds past the first chunk fail after their vector slot was taken; they
// must still count, never stall readiness, and never be answered.
int failed_adds_child(const std::string& dir) {
    const int dim = 8, units = 64;
    signal(SIGXFSZ, SIG_IGN);
    Zolvex* z = ZolvexOnDiskInstance(dim, dir.c_str(), "fails");
    if (!z) return 10;
    z->setAllocationUnits(units);
    z->setThreads(2);
    std::vector<float> v = ixf::make_vectors(1, 3 * units, dim);
    // The first chunk of every store is made by the first add, under no limit.
    if (z->addVector(v.data(), dim) != 0) return 11;
    // A vector chunk (64 x 32 bytes + header) still fits; a list chunk (64 x 132 + header) does not.
    struct rlimit lim = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 12;
    int ok = 1, failed = 0;
    for (int i = 1; i < 3 * units; i++) {
        int id = z->addVector(&v[(size_t)i * dim], dim);
        if (id == i) ok++;
        else if (id == 0) failed++;
        else return 13;
    }
    if (ok < units - 1 || failed == 0) return 14;
    ixf::Watchdog dog(10, "waitForIndexReady after failed adds");
    z->waitForIndexReady();
    hnsw_s* h = ixf::record_of(z);
    if (h->completed != h->added) return 15;
    // Every vector stored before the failures is found; no failed slot is.
    ZolvexQuery* q = z->createQuerySession(0, 10);
    for (int i = 0; i < ok; i += 7) {
        if (q->query(&v[(size_t)i * dim], dim, 10) != 0) return 16;
        zolvex_result_ids_s* r = q->getResultIds(0);
        if (r->count < 1 || r->ids[0] != (uint32_t)i) return 17;
        for (int j = 0; j < r->count; j++)
            if (r->ids[j] >= (uint32_t)ok) return 18;
    }
    q->destroy();
    z->destroy();
    return 0;
}

}  // namespace

TEST(InsertDisk, FailedAddsCountAndAreNeverAnswered) {
    if (const char* arg = getenv(kFailVar)) {
        int rc = failed_adds_child(arg);
        fflush(stdout);
        _exit(rc);
    }
    ixf::TempDir dir;
    pid_t pid = ixf::spawn_self(kFailVar, dir.path);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---- an index open in one place at a time ----

namespace {

const char* kHolderVar = "ZOLVEX_TEST_HOLDER";
const char* kIntruderVar = "ZOLVEX_TEST_INTRUDER";

// Holds the index open while a second opening, in this process and in
// another, is refused (that it writes nothing is the block file's own
// test: the holder's threads write here); the holder then goes on adding
// and answering as before, and a later opening succeeds.
void holder_in_child(const std::string& dir) {
    const int n = 400, more = 100;
    std::vector<float> v = ixf::make_vectors(5, n + more, kDim);
    Zolvex* z = open_index(dir);
    ASSERT_NE(nullptr, z);
    z->setThreads(2);
    EXPECT_EQ(n - 1, (int)z->addVectors(v.data(), n).end);
    {
        ixf::Watchdog w(60, "indexing");
        z->waitForIndexReady();
    }
    EXPECT_EQ(nullptr, ZolvexOnDiskInstance(kDim, dir.c_str(), kName)) << "second opening in the same process";
    // The same files through a link to the directory: one index still.
    const std::string linked = dir + "/linked";
    ASSERT_EQ(0, symlink(dir.c_str(), linked.c_str()));
    EXPECT_EQ(nullptr, ZolvexOnDiskInstance(kDim, linked.c_str(), kName)) << "opening through a link";
    // The refused openings closed their descriptors: the lock holds for another process.
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kIntruderVar, dir)));
    for (int i = n; i < n + more; i++) EXPECT_EQ(i, z->addVector(v.data() + (size_t)i * kDim));
    {
        ixf::Watchdog w(60, "indexing after the refused openings");
        z->waitForIndexReady();
    }
    ZolvexQuery* q = z->createQuerySession(0, 10);
    ASSERT_NE(nullptr, q);
    int missed = 0;
    for (int i = 0; i < n + more; i++) {
        ASSERT_EQ(0, q->query(v.data() + (size_t)i * kDim, kDim, 1));
        zolvex_result_ids_s* r = q->getResultIds(0);
        missed += !(r->count >= 1 && r->ids[0] == (uint32_t)i);
    }
    EXPECT_EQ(0, missed);
    q->destroy();
    z->destroy();
    // Released with the index.
    z = open_index(dir);
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(n + more, z->addVector(v.data()));
    z->destroy();
}

}  // namespace

TEST(InsertDisk, IndexOpenElsewhereIsRefused) {
    gfx_log_start();
    if (const char* arg = getenv(kIntruderVar)) {
        EXPECT_EQ(nullptr, ZolvexOnDiskInstance(kDim, arg, kName));
        return;
    }
    if (const char* arg = getenv(kHolderVar)) {
        holder_in_child(arg);
        return;
    }
    ixf::TempDir dir;
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kHolderVar, dir.path)));
}

namespace {

// Descriptors this process has open.
int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

}  // namespace

// A process that keeps asking for an index it holds itself (a retry loop
// beside the thread that has it open) is refused each time, and the refused
// openings keep no descriptors: none is left open for the holder's lock's
// sake, so the process never runs out of them.
TEST(InsertDisk, RefusedOpeningsOfAnIndexHeldHereKeepNoDescriptors) {
    gfx_log_start();
    ixf::TempDir dir;
    Zolvex* z = open_index(dir.path);
    ASSERT_NE(nullptr, z);
    std::vector<float> v = ixf::make_vectors(9, 200, kDim);
    ASSERT_EQ(199u, z->addVectors(v.data(), 200).end);  // chunk files too
    z->waitForIndexReady();
    // Whatever a first refusal opens once for good (the log, say) is open before counting.
    for (int i = 0; i < 3; i++) ASSERT_EQ(nullptr, ZolvexOnDiskInstance(kDim, dir.path.c_str(), kName));
    const int before = open_descriptors();
    for (int i = 0; i < 200; i++) ASSERT_EQ(nullptr, ZolvexOnDiskInstance(kDim, dir.path.c_str(), kName)) << i;
    EXPECT_LE(open_descriptors(), before + 2) << "descriptors kept by 200 refused openings";
    z->destroy();
    z = open_index(dir.path);
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(200, z->addVector(v.data()));
    z->destroy();
}

// ---- where files cannot be locked ----

namespace {

const char* kNoLocksVar = "ZOLVEX_TEST_NO_LOCKS";

// Every file lock this process asks fcntl for fails as on a file system
// without a lock service (ENOLCK). False where the filter cannot be installed.
bool refuse_file_locks() {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)__NR_fcntl, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)offsetof(struct seccomp_data, args[1])),  // the command
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)F_SETLK, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)F_SETLKW, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)F_OFD_SETLK, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)F_OFD_SETLKW, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

// Where files cannot be locked, nothing could keep a second opener of a new
// index out: no index is created, and the log says why. One made elsewhere
// still opens.
TEST(InsertDisk, NewIndexIsRefusedWhereFilesCannotBeLocked) {
    gfx_log_start();
    if (const char* dir = getenv(kNoLocksVar)) {
        if (!refuse_file_locks()) GTEST_SKIP() << "no seccomp filter here";
        gfx_log_take();
        EXPECT_EQ(nullptr, ZolvexOnDiskInstance(kDim, dir, "new"));
        bool told = false;
        for (const std::string& line : gfx_log_take())
            told |= line.find("Failed to lock new file") != std::string::npos &&
                    line.find("No locks available") != std::string::npos &&
                    line.find("cannot be locked") != std::string::npos;
        EXPECT_TRUE(told) << "no line that tells why the index was not created";
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            EXPECT_NE(PMALLOC_DIR_LOCK, e.path().filename().string()) << "the directory's lock file is left";
        Zolvex* z = open_index(dir);
        ASSERT_NE(nullptr, z) << "an index made elsewhere";
        EXPECT_EQ(3u, ixf::record_of(z)->added);
        z->destroy();
        return;
    }
    ixf::TempDir dir;
    Zolvex* z = open_index(dir.path);
    ASSERT_NE(nullptr, z);
    std::vector<float> v = ixf::make_vectors(8, 3, kDim);
    z->addVectors(v.data(), 3);
    z->destroy();
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kNoLocksVar, dir.path)));
}

// ---- one new index opened by several processes at once ----

namespace {

const char* kRacerVar = "ZOLVEX_TEST_NEW_NAME_RACER";
const int kRacers = 3;

bool touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string slurp(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[64];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

bool wait_for_file(const std::string& path, int seconds) {
    for (int i = 0; i < seconds * 1000; i++) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(1000);
    }
    return false;
}

// In the child (arguments "dir|number"): waits for the file "go" and a few
// ms more, opens the new index while reserving its block file's space takes
// 50 ms (a busy or network disk), and writes "result-<number>" ("got" or
// "null"). The one that got it adds three vectors and keeps the index open
// until the file "release" exists.
int racer_child(const std::string& arg) {
    std::vector<std::string> a = split(arg);
    if (a.size() != 2) return 2;
    const std::string dir = a[0];
    const int number = atoi(a[1].c_str());
    pmalloc_reserve_hook = [](const char*) { usleep(50000); };
    if (!wait_for_file(dir + "/go", 60)) return 3;
    usleep((useconds_t)number * 7000);
    Zolvex* z = open_index(dir);
    const std::string result = dir + "/result-" + a[1];
    int fd = open((result + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, z ? "got" : "null", z ? 3 : 4) < 0) return 4;
    close(fd);
    rename((result + ".part").c_str(), result.c_str());
    if (!z) return 0;
    std::vector<float> v = ixf::make_vectors(77, 3, kDim);
    if (z->addVectors(v.data(), 3).end != 2) return 5;
    if (!wait_for_file(dir + "/release", 60)) return 6;
    z->destroy();
    return 0;
}

}  // namespace

// Processes that open one new index at once, while the disk is slow to
// reserve the block file's space: exactly one gets it, the others are
// refused, and a later opening finds what the one added.
TEST(InsertDisk, NewIndexOpenedByProcessesAtOnceHasOneOwner) {
    if (const char* arg = getenv(kRacerVar)) {
        int rc = racer_child(arg);
        fflush(stdout);
        _exit(rc);
    }
    ixf::TempDir dir;
    pid_t pids[kRacers];
    for (int i = 0; i < kRacers; i++) pids[i] = ixf::spawn_self(kRacerVar, dir.path + "|" + std::to_string(i));
    ASSERT_TRUE(touch(dir.path + "/go"));
    int got = 0, refused = 0;
    for (int i = 0; i < kRacers; i++) {
        const std::string result = dir.path + "/result-" + std::to_string(i);
        ASSERT_TRUE(wait_for_file(result, 120)) << "opener " << i;
        std::string r = slurp(result);
        got += r == "got";
        refused += r == "null";
    }
    ASSERT_TRUE(touch(dir.path + "/release"));
    for (int i = 0; i < kRacers; i++) EXPECT_EQ(0, ixf::wait_child(pids[i])) << "opener " << i;
    EXPECT_EQ(1, got);
    EXPECT_EQ(kRacers - 1, refused);
    Zolvex* z = open_index(dir.path);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    EXPECT_EQ(3u, h->added);
    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    std::vector<float> v = ixf::make_vectors(77, 3, kDim);
    for (uint32_t i = 0; i < 3; i++) EXPECT_TRUE(ixf::stored_equals(h, i, v.data() + (size_t)i * kDim)) << i;
    q->destroy();
    z->destroy();
}
