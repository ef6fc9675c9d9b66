// test-label: threaded
#include "storage/int32find.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <thread>
#include <vector>

#include "logcap_fixture.h"
#include "runtime/random.h"

namespace {

// s starts zeroed, so the free in TearDown also works for tests that never initialise it or have
// freed it already.
class Int32FindSet : public ::testing::Test {
  protected:
    int32find_s s;
    void SetUp() override {
        memset(&s, 0, sizeof s);
        logcap_init();
    }
    void TearDown() override { int32find_free(&s); }
};

// The start of the line logged when a probe finds neither the key nor an empty slot. The session
// number that follows is the set's generation.
const char* kFull = "*** BUG *** buffer full: session ";

}  // namespace

TEST_F(Int32FindSet, CapacityIsNextPowerOfTwo) {
    struct {
        int n;
        uint32_t cap;
    } cases[] = {{1000, 1024}, {1024, 1024}, {1025, 2048}, {5, 8}, {1, 1}, {0, 0}, {-3, 0}};
    // Zero and negative sizes give capacity 0 but still a non-null slots pointer, so a null
    // pointer means freed and not empty.
    for (auto& c : cases) {
        int32find_s t;
        int32find_init(&t, c.n, "x");
        ASSERT_NE(t.slots, nullptr) << c.n;
        EXPECT_EQ(t.capacity, c.cap) << c.n;
        // For capacity 0 the mask wraps to 0xFFFFFFFF, so no operation may use it to index before
        // looking at the capacity.
        EXPECT_EQ(t.mask, c.cap - 1) << c.n;
        EXPECT_EQ(t.generation, 1);
        EXPECT_STREQ(t.name, "x");
        EXPECT_EQ((uintptr_t)t.slots % 64, 0u);
        int32find_free(&t);
        EXPECT_EQ(t.slots, nullptr);
        int32find_free(&t);  // twice is fine
        // A reset after the free must cope with the null slots pointer.
        int32find_reset(&t);
    }
}

TEST_F(Int32FindSet, NameIsBoundedAndOptional) {
    int32find_init(&s, 8, nullptr);
    EXPECT_STREQ(s.name, "");
    // Releases the first set's slots before the same record is initialised again.
    int32find_free(&s);
    int32find_init(&s, 8, "a-name-much-longer-than-thirty-one-characters");
    EXPECT_EQ(strlen(s.name), 31u);
}

TEST_F(Int32FindSet, CapacityZeroNeverProbes) {
    int32find_init(&s, 0, "zero");
    logcap_take();
    EXPECT_EQ(int32find_get(&s, 12345), 0);
    EXPECT_EQ(int32find_set(&s, 12345, 1), -1);
    EXPECT_EQ(int32find_get_set(&s, 0xFFFFFFFFu, 0, 1), INT32FIND_FULL);
    EXPECT_EQ(int32find_get_set_forced(&s, 7, 1), INT32FIND_FULL);
    EXPECT_EQ(int32find_clear(&s, 7), 0);
    auto lines = logcap_take();
    // Get, set, both compare-and-set forms and clear each report once. Two of the five lines name
    // key 12345, from the get and the set.
    EXPECT_EQ(logcap_count(lines, kFull), 5);
    EXPECT_EQ(logcap_count(lines, "len 0 count 0 key 12345 name (zero)\n"), 2);
}

TEST_F(Int32FindSet, FullSetRefusesAndReports) {
    int32find_init(&s, 8, "full");
    logcap_take();
    for (uint32_t k = 100; k < 108; k++) ASSERT_EQ(int32find_set(&s, k, (unsigned char)k), 0);
    EXPECT_EQ(logcap_count(logcap_take(), kFull), 0);

    EXPECT_EQ(int32find_set(&s, 200, 9), -1);
    EXPECT_EQ(int32find_get(&s, 200), 0);
    EXPECT_EQ(int32find_get_set_forced(&s, 201, 9), INT32FIND_FULL);
    auto lines = logcap_take();
    // One report each for the set, the get and the forced set. A lookup of an absent key reports
    // too, because no empty slot ends its probe.
    EXPECT_EQ(logcap_count(lines, kFull), 3);
    EXPECT_EQ(logcap_count(lines, "session 1 len 8 count 8 key 200 name (full)\n"), 2);
    // Present keys still answer and can change without a report.
    for (uint32_t k = 100; k < 108; k++) EXPECT_EQ(int32find_get(&s, k), (unsigned char)k);
    EXPECT_EQ(int32find_get_set_forced(&s, 103, 1), 103);
    EXPECT_EQ(int32find_set(&s, 104, 2), 0);
    EXPECT_EQ(logcap_count(logcap_take(), kFull), 0);
}

TEST_F(Int32FindSet, LinearProbingFromKeyAndMask) {
    int32find_init(&s, 8, nullptr);
    EXPECT_EQ(int32find_set(&s, 5, 1), 0);
    // 13 & 7 is 5, which key 5 holds already, so 13 moves on to slot 6.
    EXPECT_EQ(int32find_set(&s, 13, 2), 0);
    EXPECT_EQ(int32find_set(&s, 0, 3), 0);  // key 0 is an ordinary key
    EXPECT_EQ(s.slots[5].key, 5u);
    EXPECT_EQ(s.slots[6].key, 13u);
    EXPECT_EQ(s.slots[6].value, 2);
    EXPECT_EQ(s.slots[6].generation, 1);
    // An unused slot also has key 0, so the generation stamp and not the key tells whether a slot
    // is taken.
    EXPECT_EQ(s.slots[0].key, 0u);
    EXPECT_EQ(int32find_get(&s, 13), 2);
    EXPECT_EQ(int32find_get(&s, 0), 3);
    // 21 starts at slot 5 as well, passes 5 and 6, and stops at the empty slot 7.
    EXPECT_EQ(int32find_get(&s, 21), 0);
    // Rewriting a key keeps its slot.
    EXPECT_EQ(int32find_set(&s, 13, 4), 0);
    EXPECT_EQ(s.slots[6].value, 4);
    EXPECT_EQ(s.slots[7].generation, 0);
}

// A full set answers the compare-and-set forms with a value of its own for a
// key it cannot store: 0 would read as "was absent, now stored".
TEST_F(Int32FindSet, FullSetTellsCompareAndSetItStoredNothing) {
    struct {
        const char* what;
        int op;  // 0 get_set(expected, value), 1 forced(value)
        uint32_t key;
        unsigned char expected, value;
        int result;
        unsigned char after;
    } steps[] = {
        {"absent, expected 0", 0, 200, 0, 1, INT32FIND_FULL, 0},
        {"absent, expected 0, again", 0, 200, 0, 1, INT32FIND_FULL, 0},
        {"absent, expected other", 0, 201, 3, 1, INT32FIND_FULL, 0},
        {"absent, forced", 1, 202, 0, 9, INT32FIND_FULL, 0},
        {"present, expected matches", 0, 101, 101, 7, 101, 7},
        {"present, expected differs", 0, 102, 0, 1, 102, 102},
        {"present, forced", 1, 103, 0, 4, 103, 4},
    };
    int32find_init(&s, 8, "full");
    for (uint32_t k = 100; k < 108; k++) ASSERT_EQ(int32find_set(&s, k, (unsigned char)k), 0);
    logcap_take();
    // Each present key is used by one step only, so its starting value is still the key number
    // itself.
    for (auto& st : steps) {
        int r = st.op == 0 ? int32find_get_set(&s, st.key, st.expected, st.value)
                           : int32find_get_set_forced(&s, st.key, st.value);
        EXPECT_EQ(r, st.result) << st.what;
        // The log is counted before the get below, which adds a report of its own when the key is
        // absent.
        EXPECT_EQ(logcap_count(logcap_take(), kFull), st.result == INT32FIND_FULL ? 1 : 0) << st.what;
        EXPECT_EQ(int32find_get(&s, st.key), st.after) << st.what;
        // Drops that extra report so the next step starts with an empty log.
        logcap_take();
    }
    // The return value alone would not show a refused key written over somebody else's slot.
    for (uint32_t i = 0; i < 8; i++) EXPECT_NE(s.slots[i].key, 200u);
}

TEST_F(Int32FindSet, CompareAndSetForms) {
    int32find_init(&s, 64, nullptr);
    struct {
        const char* what;
        int op;  // 0 get_set(expected, value), 1 forced(value), 2 get
        unsigned char expected, value, result, after;
    } steps[] = {
        {"absent, expected 0: stores", 0, 0, 1, 0, 1},
        {"same call again: refused", 0, 0, 1, 1, 1},
        {"expected matches: replaces", 0, 1, 7, 1, 7},
        {"expected differs: refused", 0, 3, 9, 7, 7},
        {"forced returns previous", 1, 0, 200, 7, 200},
        {"get", 2, 0, 0, 200, 200},
    };
    // The steps build on one another: key 42 goes from absent to 1, then 7, then 200, and a
    // refused call leaves the value as it was.
    for (auto& st : steps) {
        unsigned char r = st.op == 0   ? int32find_get_set(&s, 42, st.expected, st.value)
                          : st.op == 1 ? int32find_get_set_forced(&s, 42, st.value)
                                       : int32find_get(&s, 42);
        EXPECT_EQ(r, st.result) << st.what;
        EXPECT_EQ(int32find_get(&s, 42), st.after) << st.what;
    }
    // Absent counts as 0 in the comparison, so expecting 5 fails and nothing is stored.
    EXPECT_EQ(int32find_get_set(&s, 43, 5, 6), 0) << "absent reads as 0, expected 5: refused";
    EXPECT_EQ(int32find_get(&s, 43), 0);
    EXPECT_EQ(int32find_get_set_forced(&s, 44, 9), 0);
    // 0x1FF & 0xFF is 255, the largest value a slot can hold.
    EXPECT_EQ(int32find_set(&s, 45, 0x1FF & 0xFF), 0);
    EXPECT_EQ(int32find_get(&s, 45), 0xFF);
}

TEST_F(Int32FindSet, ResetEmptiesInConstantTime) {
    int32find_init(&s, 16, nullptr);
    // k * 16 + 3 masked with 15 is always 3, so all 16 keys share one home and fill the table from
    // slot 3 round to slot 2.
    for (uint32_t k = 0; k < 16; k++) int32find_set(&s, k * 16 + 3, 1);  // one long run
    int32find_reset(&s);
    EXPECT_EQ(s.generation, 2);
    for (uint32_t k = 0; k < 16; k++) EXPECT_EQ(int32find_get(&s, k * 16 + 3), 0);
    // 35 is 2 * 16 + 3 and sat in slot 5 before the reset, third in the run. Slot 3 now carries an
    // old stamp and counts as free.
    EXPECT_EQ(int32find_set(&s, 35, 5), 0);
    EXPECT_EQ(s.slots[3].key, 35u);  // first slot of the run is reused
    EXPECT_EQ(int32find_get(&s, 35), 5);
}

TEST_F(Int32FindSet, GenerationWrapZeroesSlots) {
    int32find_init(&s, 8, nullptr);
    int32find_set(&s, 3, 9);  // stamped with generation 1
    // From generation 1, 65534 resets reach 65535; the one after the next set wraps to 1 and has
    // to zero the slots, or key 3 with its stamp of 1 would come back.
    for (int i = 0; i < 65534; i++) int32find_reset(&s);
    EXPECT_EQ(s.generation, 0xFFFF);
    int32find_set(&s, 4, 1);
    int32find_reset(&s);
    EXPECT_EQ(s.generation, 1);
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(s.slots[i].generation, 0) << i;
        EXPECT_EQ(s.slots[i].key, 0u) << i;
    }
    EXPECT_EQ(int32find_get(&s, 3), 0);
    EXPECT_EQ(int32find_get(&s, 4), 0);
}

// A lookup stops at the first empty slot, so a clear that left a hole would hide the keys behind
// it. Keys 5, 13 and 21 sit in slots 5, 6 and 7: with 5 gone, 13 and 21 must still be found from
// slot 5.
TEST_F(Int32FindSet, ClearKeepsTheRestOfTheRunReachable) {
    struct {
        const char* what;
        std::vector<uint32_t> keys;  // inserted in order into 8 slots
        uint32_t cleared;
    } cases[] = {
        {"head of a run", {5, 13, 21}, 5},
        {"middle of a run", {5, 13, 21}, 13},
        {"run wraps past the end", {7, 15, 23, 6}, 7},
        {"other home inside the run", {5, 6, 13, 14}, 5},
        {"full set", {0, 8, 1, 2, 3, 4, 5, 6}, 0},
    };
    // In the case of 5, 6, 13, 14 the keys sit in slots 5, 6, 7 and 0. Key 6 must not be moved
    // back into slot 5, because its own lookup starts at 6, while 13 has to become reachable from
    // 5.
    for (auto& c : cases) {
        int32find_init(&s, 8, nullptr);
        // The value is the key plus 1, so that key 0 stores 1 and can be told from an absent key.
        for (uint32_t k : c.keys) ASSERT_EQ(int32find_set(&s, k, (unsigned char)(k + 1)), 0) << c.what;
        EXPECT_EQ(int32find_clear(&s, c.cleared), 1) << c.what;
        EXPECT_EQ(int32find_clear(&s, c.cleared), 0) << c.what;
        for (uint32_t k : c.keys)
            EXPECT_EQ(int32find_get(&s, k), k == c.cleared ? 0 : (unsigned char)(k + 1)) << c.what << " key " << k;
        int32find_free(&s);
    }
}

// Runs random operations on the set and on a std::map side by side and compares every answer. The
// fixed seed makes a failure repeatable.
TEST_F(Int32FindSet, MatchesReferenceMapUnderMixedOperations) {
    int32find_init(&s, 64, nullptr);
    random_init(7);
    std::map<uint32_t, unsigned char> ref;
    for (int i = 0; i < 200000; i++) {
        uint32_t key = random32_max(150);
        // Drawn from 1 upwards, since a stored 0 would read the same as an absent key.
        unsigned char v = (unsigned char)random32_max(1, 255);
        auto it = ref.find(key);
        unsigned char cur = it == ref.end() ? 0 : it->second;
        switch (random32_max(5)) {
            case 0:
                // New keys stop at 56 of 64 slots, so the set never fills up and never refuses;
                // keys already present may still be rewritten.
                if (ref.size() < 56 || it != ref.end()) {
                    ASSERT_EQ(int32find_set(&s, key, v), 0);
                    ref[key] = v;
                }
                break;
            case 1:
                ASSERT_EQ(int32find_clear(&s, key), it != ref.end() ? 1 : 0) << i;
                ref.erase(key);
                break;
            case 2:
                if (ref.size() < 56 || it != ref.end()) {
                    // The expected value is the current one, 0 for an absent key, so this call
                    // must always store.
                    ASSERT_EQ(int32find_get_set(&s, key, cur, v), cur);
                    ref[key] = v;
                }
                break;
            case 3:
                // A second draw keeps resets rare, giving the set time to become crowded between
                // them.
                if (random32_max(2000) == 0) {
                    int32find_reset(&s);
                    ref.clear();
                }
                break;
            default:
                ASSERT_EQ(int32find_get(&s, key), cur) << i << " key " << key;
        }
    }
    // Finds keys that a clear of some other key made unreachable and that no later step happened
    // to read.
    for (auto& [k, v] : ref) EXPECT_EQ(int32find_get(&s, k), v);
}

TEST_F(Int32FindSet, LockedOperationsFromManyThreads) {
    int32find_init(&s, 4096, "locked");
    const int threads = 4, per = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([this, t] {
            for (int i = 0; i < per; i++) {
                // Each thread has its own range, 500 to 999 for the second, so the end state does
                // not depend on timing. The 2000 keys in all stay well below 4096 slots.
                uint32_t k = (uint32_t)(t * per + i);
                int32find_set_locked(&s, k, 1);
                // Half are removed again, moving neighbours while others insert.
                if (i % 2) int32find_clear_locked(&s, k);
            }
        });
    }
    // After the joins no thread writes any more, so the checks below can use the get without a
    // lock.
    for (auto& t : ts) t.join();
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per; i++) EXPECT_EQ(int32find_get(&s, (uint32_t)(t * per + i)), i % 2 ? 0 : 1);
}

TEST_F(Int32FindSet, ClassAndSelfTest) {
    {
        // The scope ends the object's life before the self-test runs. 100 is rounded up to 128, as
        // in int32find_init.
        Int32Find f(100);
        EXPECT_EQ(f.capacity, 128u);
        EXPECT_EQ(f.set(7, 3), 0);
        EXPECT_EQ(f.get(7), 3);
        f.reset();
        EXPECT_EQ(f.get(7), 0);
    }
    EXPECT_EQ(Int32FindTest(), 0);
}

TEST(Int32FindLayout, EmbeddedRecordSize) {
#if defined(__linux__) && defined(__x86_64__)
    // The record's size depends on the platform's types and is checked for this one only; the slot
    // size is checked everywhere.
    EXPECT_EQ(sizeof(int32find_s), 104u);
#endif
    EXPECT_EQ(sizeof(int32find_slot_s), 8u);
}
