// A child process appends records to a block file and slots to a vector
// store, reporting each one once it is complete, and is killed with SIGKILL
// at a random moment. After every kill the files are opened again and every
// reported record must be there, intact.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "logcap_fixture.h"
#include "storage/pmalloc.h"
#include "storage/vectpool.h"
#include "storefile_fixture.h"

namespace {

const unsigned kSlot = 64, kPerChunk = 1024, kIds = 3000;

void fill_block(void* p, uint64_t id, size_t size) {
    uint8_t* b = (uint8_t*)p;
    for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(id * 151 + size * 3 + i);
}

bool block_intact(const void* p, uint64_t id, size_t size) {
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < size; i++)
        if (b[i] != (uint8_t)(id * 151 + size * 3 + i)) return false;
    return true;
}

void fill_slot(void* p, unsigned id) {
    uint32_t* w = (uint32_t*)p;
    for (unsigned i = 0; i < kSlot / 4; i++) w[i] = id * 2654435761u + i;
}

bool slot_intact(const void* p, unsigned id) {
    const uint32_t* w = (const uint32_t*)p;
    for (unsigned i = 0; i < kSlot / 4; i++)
        if (w[i] != id * 2654435761u + i) return false;
    return true;
}

vectpool_conf_s conf_for(const std::string& dir) {
    vectpool_conf_s c = {};
    c.dir = dir.c_str();
    c.prefix = "crash";
    c.ext = "zolvex";
    c.numa_node = -1;
    c.persistent = 1;
    return c;
}

int child_writer(const std::string& dir) {
    store_child_report("start");
    persistent_malloc_s* pm = persistent_malloc_init((dir + "/crash.zolvex").c_str(), 16 << 20);
    if (!pm) return 2;
    vectpool_conf_s conf = conf_for(dir);
    vector_manager_s* vm = vector_create(kSlot, kSlot * kPerChunk, 0, 1, &conf);
    if (!vm) return 3;
    store_child_report("open");
    unsigned seed = (unsigned)getpid() ^ (unsigned)time(nullptr);
    for (;;) {  // until killed, or until the block file is full
        if (rand_r(&seed) % 4 != 0) {
            uint64_t id = 1 + rand_r(&seed) % kIds;
            size_t size = 8 + rand_r(&seed) % 300;
            unsigned existing = 0;
            void* p = persistent_malloc(pm, id, size, &existing);
            if (!p) return 4;  // full: the parent stops here
            if (existing >= size) size = existing;
            fill_block(p, id, size);
            store_child_report("b %llu %zu", (unsigned long long)id, size);
        } else {
            unsigned n = rand_r(&seed) % 4 == 0 ? 3 : 1;
            unsigned first = 0;
            void* p = vector_add(vm, &first, n);
            if (!p) return 5;
            for (unsigned i = 0; i < n; i++) fill_slot(vector_get(vm, first + i), first + i);
            store_child_report("v %u %u", first, n);
        }
    }
}

const int roles = store_child_role("crash-writer", child_writer);

long long now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void take_report(const std::string& line, std::map<uint64_t, size_t>* blocks, std::map<unsigned, bool>* slots) {
    unsigned long long id;
    size_t size;
    unsigned first, n;
    if (sscanf(line.c_str(), "b %llu %zu", &id, &size) == 2) (*blocks)[id] = size;
    if (sscanf(line.c_str(), "v %u %u", &first, &n) == 2)
        for (unsigned i = 0; i < n; i++) (*slots)[first + i] = true;
}

TEST(StoreKillTest, KilledWriterLosesNothingItReported) {
    (void)roles;
    logcap_init();
    store_tmpdir_s dir;
    std::map<uint64_t, size_t> blocks;  // id -> size last reported
    std::map<unsigned, bool> slots;     // ids reported complete
    unsigned seed = (unsigned)time(nullptr);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int killed = 0;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        store_child_s c;
        ASSERT_TRUE(store_child_spawn(&c, "crash-writer", dir.path));
        std::string line;
        ASSERT_TRUE(store_child_readline(&c, &line, 60000));
        ASSERT_EQ("start", line);
        // Sometimes at once (while it opens, restores or compacts), else
        // while it works; its reports are read all the while.
        if (round % 5 != 0) {
            ASSERT_TRUE(store_child_readline(&c, &line, 60000));
            ASSERT_EQ("open", line);
        }
        long long delay = round % 5 == 0 ? rand_r(&seed) % 2000 : 1000 + rand_r(&seed) % 20000;
        long long deadline = now_us() + delay;
        for (long long left; (left = deadline - now_us()) > 0;) {
            if (!store_child_readline(&c, &line, (int)(left / 1000) + 1)) break;
            take_report(line, &blocks, &slots);
        }
        if (store_child_kill(&c) == -1) killed++;
        // Lines the child wrote before it died are reports too.
        while (store_child_readline(&c, &line, 0)) take_report(line, &blocks, &slots);

        persistent_malloc_s* pm = persistent_malloc_init((dir.path + "/crash.zolvex").c_str(), 16 << 20);
        ASSERT_NE(nullptr, pm);
        for (auto it = blocks.begin(); it != blocks.end();) {
            unsigned existing = 0;
            void* p = persistent_malloc(pm, it->first, 1, &existing);
            ASSERT_NE(nullptr, p);
            // A larger size is a newer block the child asked for but never
            // reported complete: from now on its content is not known.
            ASSERT_GE(existing, it->second) << "id " << it->first;
            if (existing > it->second) {
                it = blocks.erase(it);
                continue;
            }
            ASSERT_TRUE(block_intact(p, it->first, it->second)) << "id " << it->first;
            ++it;
        }
        persistent_malloc_destroy(pm);

        vectpool_conf_s conf = conf_for(dir.path);
        vector_manager_s* vm = vector_create(kSlot, kSlot * kPerChunk, 0, 1, &conf);
        ASSERT_NE(nullptr, vm);
        unsigned count = vector_count(vm);
        if (!slots.empty()) {
            ASSERT_GT(count, slots.rbegin()->first);
        }
        for (auto& s : slots) ASSERT_TRUE(slot_intact(vector_get(vm, s.first), s.first)) << "slot " << s.first;
        vector_destroy(vm);
    }
    RecordProperty("blocks", (int)blocks.size());
    RecordProperty("slots", (int)slots.size());
    EXPECT_EQ(20, killed);  // every child was still at work
    EXPECT_GT(blocks.size(), 100u);
    EXPECT_GT(slots.size(), 100u);
}

}  // namespace
