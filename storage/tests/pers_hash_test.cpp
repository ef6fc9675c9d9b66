// test-label: threaded
#include "storage/pers_hash.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>

#include <atomic>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "logcap_fixture.h"
#include "runtime/clock.h"
#include "storefile_fixture.h"

namespace {

vectpool_conf_s memory_conf() { return store_memory_conf(); }
vectpool_conf_s file_conf(const std::string& dir) { return store_file_conf(dir, "keyed"); }

// Returns an empty vector when the directory can't be opened, and leaves out names that begin with
// a dot, so "." and ".." don't appear. The order is that of readdir, so a caller that indexes the
// result should check its size first.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
    return out;
}

// Whether one of the lines begins with prefix and holds text.
bool has_line(const std::vector<std::string>& lines, const char* prefix, const char* text) {
    // rfind with position 0 can match only at the start of the line, so a prefix found further
    // along doesn't count.
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0 && l.find(text) != std::string::npos) return true;
    return false;
}

// The payload lies directly behind a header of PERS_HASH_ENTRY_HEADER bytes, so stepping back by
// that much gives the entry. A null payload must not be passed, as the subtraction would make a
// wild pointer of it.
pers_hash_entry_s* entry_of(void* payload) { return (pers_hash_entry_s*)((char*)payload - PERS_HASH_ENTRY_HEADER); }

// Walks from age_head, so the oldest entry comes first. It takes no lock and needs a table that no
// other thread is changing.
std::vector<uint64_t> age_keys(pers_hash_table_s* t) {
    std::vector<uint64_t> keys;
    for (pers_hash_entry_s* e = t->age_head; e; e = e->age_next) keys.push_back(e->key);
    return keys;
}

// Every entry is in exactly one place in its bucket and in the age list, and
// the count agrees with both.
void expect_consistent(pers_hash_table_s* t) {
    std::set<pers_hash_entry_s*> in_buckets;
    for (unsigned b = 0; b < PERS_HASH_BUCKETS; b++)
        for (pers_hash_entry_s* e = t->buckets[b]; e; e = e->next) {
            // Key 0 stands for no entry: a lookup of it returns null, so it must not turn up in a
            // chain.
            EXPECT_NE(0u, e->key);
            EXPECT_EQ(b, e->key % PERS_HASH_BUCKETS);
            // insert reports false for an entry already met, whether in this bucket or an earlier
            // one.
            EXPECT_TRUE(in_buckets.insert(e).second);
        }
    size_t aged = 0;
    pers_hash_entry_s* prev = NULL;
    for (pers_hash_entry_s* e = t->age_head; e; e = e->age_next, aged++) {
        // The back link has to mirror the forward walk, and the head's back link is null. This
        // also rules out meeting one entry twice, since it has a single age_prev.
        EXPECT_EQ(prev, e->age_prev);
        EXPECT_TRUE(in_buckets.count(e));
        // Equal times are allowed. Removal by age works from the head, so a younger entry in front
        // would hide older ones behind it.
        if (prev) {
            EXPECT_LE(prev->time, e->time);
        }
        prev = e;
    }
    // For an empty list prev is still NULL here, so the tail has to be NULL as well.
    EXPECT_EQ(prev, t->age_tail);
    // Together with the membership check in the loop, equal sizes mean that both structures hold
    // the same entries.
    EXPECT_EQ(in_buckets.size(), aged);
    EXPECT_EQ(aged, pers_hash_table_entry_count(t));
}

class PersHash : public ::testing::Test {
  protected:
    void SetUp() override {
        logcap_init();
        // Throws away lines captured so far, so that a test sees just its own.
        logcap_take();
    }
};

// The expected rows show the rounding: payloads below 32 become 32, and larger ones go up to a
// multiple of 8, so 33 becomes 40. The free-slot stack grows by one 4-byte id for 4 more payload
// bytes: 64 bytes give 4 ids in a later test and 920 give 218, which is 856 / 4 = 214 more.
TEST_F(PersHash, SizesFollowThePayload) {
    struct Row {
        size_t asked;
        uint64_t payload;
        uint32_t free_capacity;
    } rows[] = {{0, 32, 0}, {10, 32, 0}, {33, 40, 0}, {48, 48, 0}, {920, 920, 218}};
    for (const Row& r : rows) {
        vectpool_conf_s conf = memory_conf();
        pers_hash_table_s* t = pers_hash_table_init(r.asked, 8, &conf);
        ASSERT_NE(nullptr, t) << r.asked;
        EXPECT_EQ(r.payload, t->payload_size) << r.asked;
        EXPECT_EQ(r.free_capacity, t->free_slots->capacity) << r.asked;
        char* a = (char*)pers_hash_table_get(t, 1);
        char* b = (char*)pers_hash_table_get(t, 2);
        // The first two entries of a new table are neighbours in the pool, so their distance is
        // the size of one slot, header included.
        EXPECT_EQ((ptrdiff_t)(r.payload + PERS_HASH_ENTRY_HEADER), b - a) << r.asked;
        EXPECT_EQ(0u, (uintptr_t)a % 8);
        pers_hash_table_free(t);
    }
    EXPECT_EQ(nullptr, pers_hash_table_init(32, 8, nullptr));
    vectpool_conf_s conf = memory_conf();
    // The largest size_t can't be rounded up or given a header without wrapping round to a small
    // number, so the request has to fail.
    EXPECT_EQ(nullptr, pers_hash_table_init((size_t)-1, 8, &conf));
    // File-backed, a pool id whose chunk names are not one-to-one.
    store_tmpdir_s dir;
    conf = file_conf(dir.path);
    EXPECT_EQ(nullptr, pers_hash_table_init(32, 256, &conf));
}

TEST_F(PersHash, GetCreatesFindsAndRemoves) {
    vectpool_conf_s conf = memory_conf();
    // A payload of 920 bytes leaves room for a free-slot stack, which the reuse of the removed
    // slot further down depends on.
    pers_hash_table_s* t = pers_hash_table_init(920, 8, &conf);
    ASSERT_NE(nullptr, t);

    // Keys 5, 5 + 1031 and 5 + 2062 share a bucket.
    const uint64_t keys[] = {5, 5 + PERS_HASH_BUCKETS, 5 + 2 * PERS_HASH_BUCKETS, 0xFFFFFFFFFFFFFFFFull};
    std::vector<char*> payloads;
    for (uint64_t k : keys) {
        char* p = (char*)pers_hash_table_get(t, k);
        ASSERT_NE(nullptr, p);
        for (size_t i = 0; i < 920; i++) ASSERT_EQ(0, p[i]);
        // The fill byte differs from key to key and is not 0: 6, 13, 20 and 128 for the four keys.
        // A later zero in a reused slot therefore proves that it was cleared.
        memset(p, (int)(k & 0x7F) + 1, 920);
        payloads.push_back(p);
    }
    EXPECT_EQ(4u, pers_hash_table_entry_count(t));
    for (size_t i = 0; i < 4; i++) {
        char* p = (char*)pers_hash_table_get(t, keys[i]);
        EXPECT_EQ(payloads[i], p);
        // The cast matters for the last key, whose byte 128 reads as -128 where char is signed.
        EXPECT_EQ((char)((keys[i] & 0x7F) + 1), p[919]);
    }
    EXPECT_EQ(4u, pers_hash_table_entry_count(t));

    EXPECT_EQ(nullptr, pers_hash_table_get(t, 0));
    EXPECT_FALSE(pers_hash_table_remove(t, 0));
    // Key 6 was not added, and a removal must not create it.
    EXPECT_FALSE(pers_hash_table_remove(t, 6));
    EXPECT_TRUE(pers_hash_table_remove(t, keys[1]));  // middle of its chain
    EXPECT_FALSE(pers_hash_table_remove(t, keys[1]));
    EXPECT_EQ(3u, pers_hash_table_entry_count(t));
    // A lookup creates what it can't find, so the same pointer as before is the proof that both
    // neighbours are still linked after the middle one left the chain.
    EXPECT_EQ(payloads[0], pers_hash_table_get(t, keys[0]));
    EXPECT_EQ(payloads[2], pers_hash_table_get(t, keys[2]));
    expect_consistent(t);

    // The removed slot comes back, zeroed, for the next new key.
    char* p = (char*)pers_hash_table_get(t, 77);
    EXPECT_EQ(payloads[1], p);
    // The slot held 13 in its 920 bytes before the removal. Both ends are checked so that a
    // partial clearing would show.
    EXPECT_EQ(0, p[0]);
    EXPECT_EQ(0, p[919]);
    EXPECT_EQ(0u, t->free_slots->count);
    expect_consistent(t);

    // A null table is accepted by these calls, with a result that says nothing was done; for sync
    // that is -1.
    EXPECT_EQ(nullptr, pers_hash_table_get(nullptr, 1));
    EXPECT_FALSE(pers_hash_table_remove(nullptr, 1));
    EXPECT_EQ(0u, pers_hash_table_entry_count(nullptr));
    EXPECT_EQ(-1, pers_hash_table_sync(nullptr, 0));
    pers_hash_table_free(t);
    pers_hash_table_free(nullptr);
}

// With 32 bytes of payload the free-slot stack has capacity 0, so a removed slot can't be
// remembered and the next key takes a new one.
TEST_F(PersHash, SmallPayloadNeverReusesSlots) {
    vectpool_conf_s conf = memory_conf();
    pers_hash_table_s* t = pers_hash_table_init(32, 8, &conf);
    ASSERT_NE(nullptr, t);
    void* a = pers_hash_table_get(t, 1);
    EXPECT_TRUE(pers_hash_table_remove(t, 1));
    void* b = pers_hash_table_get(t, 2);
    EXPECT_NE(a, b);
    EXPECT_EQ(1u, pers_hash_table_entry_count(t));
    pers_hash_table_free(t);
}

TEST_F(PersHash, RemovesOldEntriesOldestFirst) {
    vectpool_conf_s conf = memory_conf();
    pers_hash_table_s* t = pers_hash_table_init(64, 8, &conf);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0u, pers_hash_table_remove_old_entries(t, 1, 0));  // empty
    // Looked up 3 s, 2 s and 0.5 s ago.
    const uint64_t now = time_usec();
    const uint64_t ages_ms[] = {3000, 2000, 500};
    // The times are written straight into the entries instead of waiting. Keys go in from oldest
    // to youngest, so the age list stays ordered by time.
    for (uint64_t k = 1; k <= 3; k++) entry_of(pers_hash_table_get(t, k))->time = now - ages_ms[k - 1] * 1000;

    // An age of 0 removes nothing; it doesn't mean that any age will do.
    EXPECT_EQ(0u, pers_hash_table_remove_old_entries(t, 0, 0));
    EXPECT_EQ(0u, pers_hash_table_remove_old_entries(nullptr, 1, 0));
    EXPECT_EQ(0u, pers_hash_table_remove_old_entries(t, 5, 0));  // none that old

    // The last argument limits the number removed. Keys 1 and 2 are both older than 1 s, but only
    // key 1 goes.
    EXPECT_EQ(1u, pers_hash_table_remove_old_entries(t, 1, 1));
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), age_keys(t));
    // A limit of 0 means no limit: key 2 goes, while key 3, looked up half a second ago, stays.
    EXPECT_EQ(1u, pers_hash_table_remove_old_entries(t, 1, 0));
    EXPECT_EQ((std::vector<uint64_t>{3}), age_keys(t));
    EXPECT_EQ(1u, pers_hash_table_entry_count(t));

    // A lookup makes an old entry young again and moves it to the tail.
    for (uint64_t k = 4; k <= 5; k++) entry_of(pers_hash_table_get(t, k))->time = now - 5000000;
    entry_of(pers_hash_table_get(t, 3))->time = now - 5000000;  // tail now, so keep times ordered
    EXPECT_EQ((std::vector<uint64_t>{4, 5, 3}), age_keys(t));
    pers_hash_table_get(t, 4);
    EXPECT_EQ((std::vector<uint64_t>{5, 3, 4}), age_keys(t));
    // Keys 5 and 3 are 5 s old and go. Key 4 had the same age until the lookup above set its time
    // to the present.
    EXPECT_EQ(2u, pers_hash_table_remove_old_entries(t, 2, 0));
    EXPECT_EQ((std::vector<uint64_t>{4}), age_keys(t));
    expect_consistent(t);
    pers_hash_table_free(t);
}

// Bounding by count: the oldest go whatever their age, their slots serve the
// next new keys, and a full free-slot stack stops the removal instead of
// losing slots.
TEST_F(PersHash, RemoveOldestBoundsTheTableAndKeepsItsSlots) {
    vectpool_conf_s conf = memory_conf();
    pers_hash_table_s* t = pers_hash_table_init(64, 8, &conf);  // free-slot stack of 4
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(4u, t->free_slots->capacity);
    EXPECT_EQ(0u, pers_hash_table_remove_oldest(t, 3));  // empty
    EXPECT_EQ(0u, pers_hash_table_remove_oldest(nullptr, 3));
    for (uint64_t k = 1; k <= 8; k++) pers_hash_table_get(t, k);
    pers_hash_table_get(t, 1);  // young again
    EXPECT_EQ(0u, pers_hash_table_remove_oldest(t, 0));

    // After the second lookup of key 1 the order is 2 to 8 and then 1, so keys 2, 3 and 4 go and
    // their slots fill three of the four stack places.
    EXPECT_EQ(3u, pers_hash_table_remove_oldest(t, 3));
    EXPECT_EQ((std::vector<uint64_t>{5, 6, 7, 8, 1}), age_keys(t));
    const unsigned slots = t->storage->size();
    // Three new keys take the three saved slots, which leaves the stack empty for the next
    // removal.
    for (uint64_t k = 10; k <= 12; k++) pers_hash_table_get(t, k);
    EXPECT_EQ(slots, t->storage->size());  // reused, not new
    expect_consistent(t);

    // Eight entries are present and ten are asked for, but keys 5 to 8 fill the stack and the
    // removal ends there.
    EXPECT_EQ(4u, pers_hash_table_remove_oldest(t, 10));  // the stack holds 4
    EXPECT_EQ(4u, t->free_slots->count);
    EXPECT_EQ((std::vector<uint64_t>{1, 10, 11, 12}), age_keys(t));
    EXPECT_EQ(4u, pers_hash_table_entry_count(t));
    expect_consistent(t);
    pers_hash_table_free(t);
}

TEST_F(PersHash, ReopenRestoresEntriesTimesAndAgeOrder) {
    store_tmpdir_s dir;
    ASSERT_FALSE(dir.path.empty());
    vectpool_conf_s conf = file_conf(dir.path);
    pers_hash_table_s* t = pers_hash_table_init(920, 8, &conf);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(1, conf.persistent);
    // Keys 1..8 take slots 1..8; key 8 is removed so its slot is saved.
    const uint64_t T = time_usec() - 100000000ull;
    // Offsets repeat on purpose: keys 2 and 4, 3 and 6, and 1 and 7 share a time, which tests how
    // ties are ordered after the reopening.
    const uint64_t offsets_s[] = {5, 1, 3, 1, 0, 3, 5, 9};
    for (uint64_t k = 1; k <= 8; k++) {
        char* p = (char*)pers_hash_table_get(t, k * 1000);
        ASSERT_NE(nullptr, p);
        ASSERT_EQ(k, entry_of(p)->slot);
        memset(p, (int)k, 920);
        entry_of(p)->time = T + offsets_s[k - 1] * 1000000;
    }
    EXPECT_TRUE(pers_hash_table_remove(t, 8000));
    // A lookup refreshes the time, so the wanted one is written again after it. The list is now in
    // key order and not in time order, so reopening has to sort the entries.
    for (uint64_t k = 1; k <= 7; k++) entry_of(pers_hash_table_get(t, k * 1000))->time = T + offsets_s[k - 1] * 1000000;
    pers_hash_table_free(t);

    // Garbage where the free-slot mutex, the slot ids and the pointers live:
    // none of it may be trusted after a reopen.
    std::vector<std::string> files = files_in(dir.path);
    ASSERT_EQ(1u, files.size());
    const std::string junk(40, (char)0xA5);
    ASSERT_TRUE(store_patch(files[0], 128, junk.data(), 40));
    // Slot n starts at 128 plus n slot sizes, and slot 0 holds the free-slot record. The junk
    // covers the 4-byte slot id at 16 and three 8-byte pointers at 24; key, time and payload stay,
    // as the table is rebuilt from them.
    for (long slot = 1; slot <= 7; slot++) {
        const long at = 128 + slot * (920 + PERS_HASH_ENTRY_HEADER);
        ASSERT_TRUE(store_patch(files[0], at + 16, junk.data(), 4));
        ASSERT_TRUE(store_patch(files[0], at + 24, junk.data(), 24));
    }

    t = pers_hash_table_init(920, 8, &conf);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(7u, pers_hash_table_entry_count(t));
    ASSERT_EQ(1u, t->free_slots->count);
    EXPECT_EQ(8u, t->free_slots->ids[0]);
    // trylock returns 0 only if it got the mutex, so the junk written over it has been replaced by
    // a fresh mutex. It has to be unlocked again for the calls that follow.
    EXPECT_EQ(0, pthread_mutex_trylock(&t->free_slots->mutex));
    pthread_mutex_unlock(&t->free_slots->mutex);
    // By time; equal times in slot order.
    EXPECT_EQ((std::vector<uint64_t>{5000, 2000, 4000, 3000, 6000, 1000, 7000}), age_keys(t));
    for (pers_hash_entry_s* e = t->age_head; e; e = e->age_next) {
        const uint64_t k = e->key / 1000;
        EXPECT_EQ(k, e->slot);
        EXPECT_EQ(T + offsets_s[k - 1] * 1000000, e->time);
        const char* p = (const char*)e + PERS_HASH_ENTRY_HEADER;
        EXPECT_EQ((char)k, p[0]);
        EXPECT_EQ((char)k, p[919]);
        EXPECT_EQ(p, pers_hash_table_get(t, e->key));
    }
    expect_consistent(t);
    // The saved slot goes to the next new key.
    void* fresh = pers_hash_table_get(t, 9000);
    EXPECT_EQ(8u, entry_of(fresh)->slot);
    pers_hash_table_free(t);
}

TEST_F(PersHash, DamagedFreeSlotRecordFailsTheOpening) {
    enum Damage { NONE, COUNT_OVER_CAPACITY, CAPACITY, ID_ZERO, ID_PAST_STORE, ID_OF_LIVE_ENTRY, DUPLICATE_ID };
    struct Row {
        Damage damage;
        const char* name;
    } rows[] = {{NONE, "none"},
                {COUNT_OVER_CAPACITY, "count over capacity"},
                {CAPACITY, "capacity"},
                {ID_ZERO, "id 0"},
                {ID_PAST_STORE, "id past the store"},
                {ID_OF_LIVE_ENTRY, "id of a live entry"},
                {DUPLICATE_ID, "duplicate id"}};
    for (const Row& r : rows) {
        store_tmpdir_s dir;
        vectpool_conf_s conf = file_conf(dir.path);
        pers_hash_table_s* t = pers_hash_table_init(920, 8, &conf);
        ASSERT_NE(nullptr, t) << r.name;
        // Keys 1 to 4 take slots 1 to 4, and the two removals put slots 2 and 3 on the stack. The
        // damage below is chosen against this state.
        for (uint64_t k = 1; k <= 4; k++) pers_hash_table_get(t, k);
        pers_hash_table_remove(t, 2);
        pers_hash_table_remove(t, 3);
        // The record lies in the file-backed pool itself, so what is written here is still there
        // after the table is closed.
        pers_hash_free_s* rec = t->free_slots;
        ASSERT_EQ(2u, rec->count);
        switch (r.damage) {
            case NONE: break;
            case COUNT_OVER_CAPACITY: rec->count = rec->capacity + 1; break;
            case CAPACITY: rec->capacity = 1000; break;
            case ID_ZERO: rec->ids[1] = 0; break;
            // The store has slots 0 to 4, so 5 is the first id past its end.
            case ID_PAST_STORE: rec->ids[1] = 5; break;
            case ID_OF_LIVE_ENTRY: rec->ids[1] = 4; break;
            // A slot listed twice would be given to two keys.
            case DUPLICATE_ID: rec->ids[1] = rec->ids[0]; break;
        }
        pers_hash_table_free(t);
        logcap_take();
        t = pers_hash_table_init(920, 8, &conf);
        // The undamaged row is the control: it shows that the same steps reopen with two entries,
        // so the refusals come from the damage.
        if (r.damage == NONE) {
            ASSERT_NE(nullptr, t);
            EXPECT_EQ(2u, pers_hash_table_entry_count(t));
            pers_hash_table_free(t);
        } else {
            EXPECT_EQ(nullptr, t) << r.name;
            EXPECT_TRUE(has_line(logcap_take(), "**CRITICAL**", "): corrupted hash table pool (free slots)\n")) << r.name;
            pers_hash_table_free(t);
        }
    }
}

// Writers on many buckets look up, remove and age out at once; TSan checks
// the lock order (bucket, then age list or free slots) and the data.
TEST_F(PersHash, ConcurrentWritersKeepTheTableConsistent) {
    vectpool_conf_s conf = memory_conf();
    pers_hash_table_s* t = pers_hash_table_init(64, 8, &conf);
    ASSERT_NE(nullptr, t);
    const uint64_t n = 4000;
    // Half the keys start old, so the ageing thread has work.
    for (uint64_t k = 1; k <= n; k++) {
        pers_hash_entry_s* e = entry_of(pers_hash_table_get(t, k));
        // The old keys are the first 2000 inserted and so stand at the front of the age list,
        // where the ageing thread looks.
        if (k <= n / 2) e->time = time_usec() - 10000000;
    }
    std::atomic<bool> go{false};
    std::atomic<unsigned> aged{0};
    std::vector<std::thread> threads;
    const int writers = 6;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            // The w + 1 gives each writer its own sequence and keeps the state from being 0, which
            // xorshift could not leave.
            uint64_t x = 0x9E3779B97F4A7C15ull * (w + 1);
            for (int i = 0; i < 20000; i++) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                // Keys run from 1 to 8000, so key 0 is not drawn and half the range is absent at
                // the start; lookups therefore also create entries.
                const uint64_t key = 1 + x % (2 * n);
                // Two bits are tested, so about three calls in four are lookups and the rest are
                // removals.
                if (x & 0x300)
                    EXPECT_NE(nullptr, pers_hash_table_get(t, key));
                else
                    pers_hash_table_remove(t, key);
            }
        });
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // At most 200 * 7 = 1400 entries can go this way, fewer than the 2000 that start old, so
        // removal is spread over many short passes.
        for (int i = 0; i < 200; i++) aged += pers_hash_table_remove_old_entries(t, 5, 7);
    });
    go = true;
    // The consistency check reads the lists without locks, so the threads have to be finished
    // first.
    for (std::thread& th : threads) th.join();
    EXPECT_GT(aged.load(), 0u);
    expect_consistent(t);
    pers_hash_table_free(t);
}

}  // namespace
