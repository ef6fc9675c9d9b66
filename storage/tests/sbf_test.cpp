// test-label: threaded
#include "storage/sbf.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "logcap_fixture.h"
#include "runtime/clock.h"
#include "storefile_fixture.h"

namespace {

// Tests a scalable Bloom filter that keeps one base unit plus a growing list of data units in a
// memory or file pool. The early tests pin the size arithmetic and the exact bits an add sets,
// recomputing hashes with XXH64 and reading the units directly. Later ones follow a filter through
// filling, rollover to a new unit, the full state and reopening, then damage stored fields and run
// lookups beside an adder. Each test creates its own filter and destroys it at the end; those that
// reopen first destroy the filter, then create it again with the same directory and pool id 9.
vectpool_conf_s memory_conf() { return store_memory_conf(); }
vectpool_conf_s file_conf(const std::string& dir) { return store_file_conf(dir, "keyed"); }

// Whether one of the lines begins with prefix and holds text.
bool has_line(const std::vector<std::string>& lines, const char* prefix, const char* text) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test that does not scan the rest. An empty list gives false.
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0 && l.find(text) != std::string::npos) return true;
    return false;
}

// These two constants have to equal the ones the filter hashes with, because the bit tests
// recompute its positions from them.
const uint64_t SEED = 0x1234567890ABCDEFull;
const uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;

// Bits start after a 32-byte unit header and are numbered from the low end of each 64-bit word: b
// = 70 is bit 6 of word 1. There is no range check, so b must be below the unit's bit count.
bool bit_set(const sbf_unit_s* u, uint64_t b) {
    const uint64_t* w = (const uint64_t*)((const char*)u + 32);
    return (w[b / 64] >> (b % 64)) & 1;
}

// Counts the set bits over the given number of words; the caller passes the filter's own word
// count so that the sum covers the whole bit area.
uint64_t bits_set(const sbf_unit_s* u, uint32_t words) {
    const uint64_t* w = (const uint64_t*)((const char*)u + 32);
    uint64_t n = 0;
    for (uint32_t i = 0; i < words; i++) n += __builtin_popcountll(w[i]);
    return n;
}

// Distinct 8-byte items.
struct Item {
    uint64_t v;
    // The multiplier is odd, so the mapping is one-to-one modulo 2^64 and different indices never
    // give the same item. Tests rely on this when they treat a high index as an item that was not
    // added.
    explicit Item(uint64_t i) : v(i * 0xD1B54A32D192ED03ull + 1) {}
};

class Sbf : public ::testing::Test {
  protected:
    // Empties the captured log before each test, so that a line found later comes from that test.
    void SetUp() override {
        logcap_init();
        logcap_take();
    }
};

// The expected numbers hang together: bits is the unit size less the 32-byte header, words is bits
// / 64, and capacity is bits * ratio / k rounded down. In the first row, 2097152 * 8 - 256 =
// 16776960 bits, and 16776960 * 0.75 / 10 = 1258272 items. The three rows with 16 slices differ in
// error yet expect the same result, since an explicit slice count replaces the one derived from
// the error.
TEST_F(Sbf, ParametersFollowTheArguments) {
    struct Row {
        unsigned capacity;
        double error;
        double ratio;
        unsigned slices;
        sbf_params_s want;  // k, bits, words, capacity, unit bytes
    } rows[] = {
        {1000000, 0.001, 0.75, 0, {10, 16776960, 262140, 1258272, 2097152}},
        {1000000, 0.0001, 0.5, 16, {16, 33554176, 524284, 1048568, 4194304}},
        {1000000, 0.001, 0.5, 16, {16, 33554176, 524284, 1048568, 4194304}},
        {1000000, 0.01, 0.5, 16, {16, 33554176, 524284, 1048568, 4194304}},
        // out of range: defaults
        {1000000, 0, 0.75, 0, {10, 16776960, 262140, 1258272, 2097152}},
        {1000000, 1, 0.75, 0, {10, 16776960, 262140, 1258272, 2097152}},
        {1000000, -1, 0.75, 0, {10, 16776960, 262140, 1258272, 2097152}},
        {1000000, 0.001, 0, 0, {10, 16776960, 262140, 1258272, 2097152}},
        {1000000, 0.001, 1, 0, {10, 16776960, 262140, 1258272, 2097152}},
        {10, 0.001, 0.75, 0, {10, 16776960, 262140, 1258272, 2097152}},
        // slices capped at 64
        {1000000, 0.001, 0.5, 100, {64, 134217472, 2097148, 1048574, 16777216}},
        // the largest filters stay within the 32-bit fields
        {4294967232u, 0.001, 0.75, 0, {10, 4294967040u, 67108860, 322122528, 536870912}},
        {4294967295u, 1e-300, 0.99, 0, {64, 4294967040u, 67108860, 66437771, 536870912}},
    };
    for (const Row& r : rows) {
        sbf_params_s p;
        sbf_compute_params(r.capacity, r.error, r.ratio, r.slices, &p);
        // Names the row in a failure message, as the checks below are the same for each row.
        SCOPED_TRACE(testing::Message() << r.capacity << " " << r.error << " " << r.ratio << " " << r.slices);
        EXPECT_EQ(r.want.k, p.k);
        EXPECT_EQ(r.want.bits, p.bits);
        EXPECT_EQ(r.want.words, p.words);
        EXPECT_EQ(r.want.capacity, p.capacity);
        EXPECT_EQ(r.want.unit_bytes, p.unit_bytes);
    }

    vectpool_conf_s conf = memory_conf();
    // The same arguments as the first row, now checked on a live filter: the computed values must
    // reach both the handle and the stored base unit. The base takes slot 0, so data units start
    // at slot 1, and k is stored in the base while the data unit leaves it 0.
    scalable_bloom_filters_s* f = sbf_create(1000000, 0.001, 0.75, 0, &conf, 9);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(10u, f->k);
    EXPECT_EQ(16776960u, f->bits);
    EXPECT_EQ(1258272u, f->capacity);
    EXPECT_EQ(SBF_MAGIC, f->base->magic);
    EXPECT_EQ(1u, f->base->version);
    EXPECT_EQ(0u, f->base->slot);
    EXPECT_EQ(16776960u, f->base->bits);
    EXPECT_EQ(262140u, f->base->words);
    EXPECT_EQ(1258272u, f->base->capacity);
    ASSERT_EQ(1u, f->nunits);
    EXPECT_EQ(1u, f->units[0]->slot);
    EXPECT_EQ(0u, f->units[0]->k);
    sbf_destroy(f);
    EXPECT_EQ(nullptr, sbf_create(1000000, 0.001, 0.75, 0, nullptr, 9));
    // File-backed, a pool id whose chunk names are not one-to-one.
    store_tmpdir_s dir;
    conf = file_conf(dir.path);
    EXPECT_EQ(nullptr, sbf_create(1000000, 0.001, 0.75, 0, &conf, 0));
}

// An add sets one bit in the base unit, from the plain seed, and one per slice in the current data
// unit, from seeds spaced by a step that depends on the item length. The expected steps fit len /
// 10, capped at 8, with the lowest bit forced on: 70 gives 7 and stays 7, while 80 gives 8 and
// becomes 9.
TEST_F(Sbf, SetsTheBitsOfTheXxh64Seeds) {
    vectpool_conf_s conf = memory_conf();
    // Item length decides the seed step: 512 / 10 capped at 8 -> 9, 20 / 10 -> 3, 1 / 10 -> 1.
    struct Row {
        unsigned len;
        uint64_t step;
    } rows[] = {{512, 9}, {20, 3}, {1, 1}, {80, 9}, {70, 7}};
    std::vector<unsigned char> item(512);
    for (size_t i = 0; i < item.size(); i++) item[i] = (unsigned char)(i * 7 + 3);
    for (const Row& r : rows) {
        // A fresh filter for each length, so that the bit counts below belong to a single item.
        scalable_bloom_filters_s* f = sbf_create(1000000, 0.001, 0.75, 0, &conf, 9);
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(1, sbf_add(f, item.data(), r.len));
        const uint64_t m = f->bits;
        EXPECT_TRUE(bit_set(f->base, XXH64(item.data(), r.len, SEED) % m)) << r.len;
        EXPECT_EQ(1u, bits_set(f->base, f->words));
        // Two slices may land on the same bit, so the unit's bit count is compared with the number
        // of distinct positions instead of with 10.
        uint64_t distinct = 0;
        std::vector<uint64_t> seen;
        for (uint64_t i = 1; i <= 10; i++) {
            // The seed sum may exceed 64 bits; unsigned arithmetic wraps, and the filter must wrap
            // in the same way.
            const uint64_t b = XXH64(item.data(), r.len, SEED + r.step * i * GOLDEN) % m;
            EXPECT_TRUE(bit_set(f->units[0], b)) << r.len << " slice " << i;
            if (std::find(seen.begin(), seen.end(), b) == seen.end()) seen.push_back(b), distinct++;
        }
        EXPECT_EQ(distinct, bits_set(f->units[0], f->words)) << r.len;
        EXPECT_EQ(1u, f->base->count);
        EXPECT_EQ(1u, f->units[0]->count);
        EXPECT_EQ(1, sbf_exists(f, item.data(), r.len));
        // Another length is another item.
        EXPECT_EQ(0, sbf_exists(f, item.data(), r.len + 1));
        sbf_destroy(f);
    }
}

// One full unit, its false-positive rate, the rollover at the next add, and
// no false negatives over 2,000,000 items.
TEST_F(Sbf, GrowsUnitByUnitWithoutFalseNegatives) {
    vectpool_conf_s conf = memory_conf();
    scalable_bloom_filters_s* f = sbf_create(1000000, 0.001, 0.75, 0, &conf, 9);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0.0, sbf_false_positive_rate(f));
    // per_unit is the capacity these arguments give, so total needs a second unit but not a third.
    const uint64_t per_unit = 1258272, total = 2000000;
    double last_rate = 0;
    for (uint64_t i = 0; i < per_unit; i++) {
        Item it(i);
        ASSERT_EQ(1, sbf_add(f, &it, sizeof it));
        // Samples the estimate five times before the unit is full, at 250,000 up to 1,250,000
        // items; it has to rise strictly each time.
        if ((i + 1) % 250000 == 0) {
            const double rate = sbf_false_positive_rate(f);
            EXPECT_GT(rate, last_rate);
            last_rate = rate;
        }
    }
    // A unit filled exactly to capacity does not open the next one yet; that happens at the add
    // that no longer fits.
    EXPECT_EQ(1u, f->nunits);
    EXPECT_EQ(per_unit, f->units[0]->count);

    // Items never added: the base unit lets a share of them through (computed
    // here with libxxhash), and among those the data unit answers "maybe" at
    // about the estimated rate, which does not count the base unit.
    const double estimate = sbf_false_positive_rate(f);
    // The filled base has one bit set per item at most, a load of 1258272 / 16776960 = 0.075, so
    // about 7% of unknown items pass it. Dividing the hits by all 2,000,000 probes would make the
    // rate look about 14 times too low, hence the separate count.
    uint64_t through_base = 0, positives = 0;
    // Probes start at total, above every index this test adds, so any hit is a false positive.
    for (uint64_t i = total; i < total + 2000000; i++) {
        Item it(i);
        const bool base = bit_set(f->base, XXH64(&it, sizeof it, SEED) % f->bits);
        const int hit = sbf_exists(f, &it, sizeof it);
        // A clear base bit proves the item was never added, so the lookup must say no whatever the
        // data unit holds.
        if (!base) {
            ASSERT_EQ(0, hit);
        }
        through_base += base;
        positives += hit;
    }
    const double observed = (double)positives / (double)through_base;
    // A factor of two either way leaves room for sampling noise while still catching an estimate
    // that is badly off.
    EXPECT_GT(observed, 0.5 * estimate) << positives << " of " << through_base << ", estimate " << estimate;
    EXPECT_LT(observed, 2.0 * estimate) << positives << " of " << through_base << ", estimate " << estimate;

    // The 1,258,273rd add opens the second data unit.
    Item next(per_unit);
    ASSERT_EQ(1, sbf_add(f, &next, sizeof next));
    ASSERT_EQ(2u, f->nunits);
    EXPECT_EQ(2u, f->units[1]->slot);
    EXPECT_EQ(1u, f->units[1]->count);
    for (uint64_t i = per_unit + 1; i < total; i++) {
        Item it(i);
        ASSERT_EQ(1, sbf_add(f, &it, sizeof it));
    }
    EXPECT_EQ(total, sbf_count(f));
    EXPECT_EQ(2u, f->nunits);
    EXPECT_GT(sbf_false_positive_rate(f), estimate);
    // Misses are counted over both units and checked once, so a failure shows how many items were
    // lost.
    uint64_t missing = 0;
    for (uint64_t i = 0; i < total; i++) {
        Item it(i);
        missing += !sbf_exists(f, &it, sizeof it);
    }
    EXPECT_EQ(0u, missing);
    sbf_destroy(f);
}

// Small units so that 32 of them fill quickly: error 0.5 with one slice gives
// a 256 KiB unit; ratio 1e-5 gives 20 items per unit.
const double TINY_ERROR = 0.5, TINY_RATIO = 1e-5;
const unsigned TINY_SLICES = 1;
// A 256 KiB unit has 262144 * 8 - 256 = 2096896 bits; times 1e-5 that is 20.97, rounded down to
// 20.
const unsigned TINY_PER_UNIT = 20;

TEST_F(Sbf, FullFilterAnswersMaybeForEverything) {
    store_tmpdir_s dir;
    vectpool_conf_s conf = file_conf(dir.path);
    scalable_bloom_filters_s* f = sbf_create(1000000, TINY_ERROR, TINY_RATIO, TINY_SLICES, &conf, 9);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(1u, f->k);
    ASSERT_EQ(TINY_PER_UNIT, f->capacity);
    // Exactly the number of items that fit: 32 units of 20 make 640, and the next add finds no
    // room.
    const unsigned stored = SBF_MAX_UNITS * TINY_PER_UNIT;
    for (unsigned i = 0; i < stored; i++) {
        Item it(i);
        ASSERT_EQ(1, sbf_add(f, &it, sizeof it)) << i;
    }
    EXPECT_EQ(32u, f->nunits);
    // Checked before the overflow to show that the filter still gives a definite no, so the yes
    // for the same item further down comes from being full.
    Item never(1u << 30);
    EXPECT_EQ(0, sbf_exists(f, &never, sizeof never));
    EXPECT_LT(sbf_false_positive_rate(f), 0.01);

    // The add that finds no room returns 0 and logs an error, but the item still counts. From then
    // on each lookup answers yes and the rate is 1, because a no for the dropped item would be a
    // false negative.
    Item lost(stored);
    EXPECT_EQ(0, sbf_add(f, &lost, sizeof lost));
    EXPECT_TRUE(has_line(logcap_take(), "E", "): sbf full: "));
    EXPECT_EQ(32u, f->nunits);
    EXPECT_EQ(stored + 1, sbf_count(f));
    EXPECT_EQ(1, sbf_exists(f, &lost, sizeof lost));
    EXPECT_EQ(1, sbf_exists(f, &never, sizeof never));
    EXPECT_EQ(1.0, sbf_false_positive_rate(f));
    for (unsigned i = 0; i < stored; i++) {
        Item it(i);
        ASSERT_EQ(1, sbf_exists(f, &it, sizeof it));
    }
    sbf_destroy(f);

    // Still full after a reopen: the lost item must not turn into a "no".
    logcap_take();
    f = sbf_create(1000000, TINY_ERROR, TINY_RATIO, TINY_SLICES, &conf, 9);
    ASSERT_NE(nullptr, f);
    std::vector<std::string> lines = logcap_take();
    // 641 is the 640 stored items plus the dropped one, so the stored total exceeds what 32 units
    // of 20 can hold.
    EXPECT_TRUE(has_line(lines, "E", "): Restored sbf filter with 32 units and 641 ids\n"));
    EXPECT_TRUE(has_line(lines, "E", "): sbf full: "));
    EXPECT_EQ(1, sbf_exists(f, &lost, sizeof lost));
    EXPECT_EQ(1, sbf_exists(f, &never, sizeof never));
    sbf_destroy(f);
}

TEST_F(Sbf, ReopenRestoresUnitsAndGoesOn) {
    store_tmpdir_s dir;
    vectpool_conf_s conf = file_conf(dir.path);
    // Ten times the tiny ratio gives 2096896 * 1e-4 = 209.69, so 209 items per unit. 1000 items
    // then fill four units (836) and leave 164 in the fifth.
    scalable_bloom_filters_s* f = sbf_create(1000000, TINY_ERROR, TINY_RATIO * 10, TINY_SLICES, &conf, 9);
    ASSERT_NE(nullptr, f);
    const unsigned per_unit = f->capacity;
    ASSERT_EQ(209u, per_unit);
    for (unsigned i = 0; i < 1000; i++) {
        Item it(i);
        ASSERT_EQ(1, sbf_add(f, &it, sizeof it));
    }
    ASSERT_EQ(5u, f->nunits);
    sbf_destroy(f);

    // Other arguments of the same unit size: the stored parameters win.
    f = sbf_create(1000000, TINY_ERROR, TINY_RATIO * 20, TINY_SLICES, &conf, 9);
    ASSERT_NE(nullptr, f);
    std::vector<std::string> lines = logcap_take();
    EXPECT_TRUE(has_line(lines, "E", "): Restored sbf filter with 5 units and 1000 ids\n"));
    EXPECT_FALSE(has_line(lines, "E", "sbf full"));
    EXPECT_EQ(per_unit, f->capacity);
    EXPECT_EQ(1000u, sbf_count(f));
    EXPECT_EQ(5u, f->nunits);
    // Adding has to resume in the last, partly filled unit.
    EXPECT_EQ(f->units[4], f->current);
    EXPECT_EQ(1000u - 4 * per_unit, f->current->count);
    // The fifth unit has room for 45 more items, so going from 1000 to 1200 crosses into a sixth
    // and shows that a restored filter can still grow.
    for (unsigned i = 1000; i < 1200; i++) {
        Item it(i);
        ASSERT_EQ(1, sbf_add(f, &it, sizeof it));
    }
    EXPECT_EQ(6u, f->nunits);
    for (unsigned i = 0; i < 1200; i++) {
        Item it(i);
        ASSERT_EQ(1, sbf_exists(f, &it, sizeof it)) << i;
    }
    Item never(1u << 30);
    EXPECT_EQ(0, sbf_exists(f, &never, sizeof never));
    sbf_destroy(f);
}

// Each row builds a filter with three full units in a directory of its own, changes one stored
// field through the mapped unit, closes it and opens it again with unchanged arguments. A refusal
// can therefore come only from the altered field.
TEST_F(Sbf, DamagedUnitsFailTheOpening) {
    enum Damage { NONE, BASE_MAGIC, BASE_VERSION, K_ZERO, K_OVER_64, WORDS, BITS, CAPACITY_ZERO, CAPACITY_HUGE,
                  UNIT1_MAGIC, UNIT3_VERSION, UNIT_COUNT };
    struct Row {
        Damage damage;
        const char* line;  // null: opens
    } rows[] = {
        {NONE, nullptr},
        {BASE_MAGIC, "): corrupted sbf pool (base)\n"},
        {BASE_VERSION, "): corrupted sbf pool (base)\n"},
        {K_ZERO, "): corrupted sbf pool (base)\n"},
        {K_OVER_64, "): corrupted sbf pool (base)\n"},
        {WORDS, "): corrupted sbf pool (base)\n"},
        {BITS, "): corrupted sbf pool (base)\n"},
        {CAPACITY_ZERO, "): corrupted sbf pool (base)\n"},
        {CAPACITY_HUGE, "): corrupted sbf pool (base)\n"},
        {UNIT1_MAGIC, "): corrupted sbf pool id 1\n"},
        {UNIT3_VERSION, "): corrupted sbf pool id 3\n"},
        {UNIT_COUNT, nullptr},  // opens full: counts that disagree cannot promise a "no"
    };
    for (const Row& r : rows) {
        store_tmpdir_s dir;
        vectpool_conf_s conf = file_conf(dir.path);
        scalable_bloom_filters_s* f = sbf_create(1000000, TINY_ERROR, TINY_RATIO, TINY_SLICES, &conf, 9);
        ASSERT_NE(nullptr, f);
        for (unsigned i = 0; i < 3 * TINY_PER_UNIT; i++) {
            Item it(i);
            sbf_add(f, &it, sizeof it);
        }
        ASSERT_EQ(3u, f->nunits);
        // Units are indexed from 0 but the log names them by slot, so units[0] is pool id 1 and
        // units[2] is pool id 3.
        sbf_unit_s* b = f->base;
        switch (r.damage) {
            case NONE: break;
            case BASE_MAGIC: b->magic ^= 1; break;
            case BASE_VERSION: b->version = 2; break;
            case K_ZERO: b->k = 0; break;
            case K_OVER_64: b->k = 65; break;
            case WORDS: b->words *= 2; break;
            // Adding 64 bits without another word breaks the tie between bits and words, as
            // doubling words does in the case above.
            case BITS: b->bits += 64; break;
            case CAPACITY_ZERO: b->capacity = 0; break;
            case CAPACITY_HUGE: b->capacity = b->bits + 1; break;
            case UNIT1_MAGIC: f->units[0]->magic = 0; break;
            case UNIT3_VERSION: f->units[2]->version = 0; break;
            // The units now sum to 59 while the base still counts 60.
            case UNIT_COUNT: f->units[1]->count--; break;
        }
        sbf_destroy(f);
        logcap_take();
        f = sbf_create(1000000, TINY_ERROR, TINY_RATIO, TINY_SLICES, &conf, 9);
        if (!r.line) {
            ASSERT_NE(nullptr, f) << r.damage;
            EXPECT_EQ(3u, f->nunits);
            Item never(1u << 30);
            // An undamaged filter must say no to the unknown item; with disagreeing counts it must
            // say yes, as a full filter does.
            EXPECT_EQ(r.damage == UNIT_COUNT, sbf_exists(f, &never, sizeof never)) << r.damage;
            sbf_destroy(f);
        } else {
            EXPECT_EQ(nullptr, f) << r.damage;
            EXPECT_TRUE(has_line(logcap_take(), "**CRITICAL**", r.line)) << r.damage;
        }
    }
}

// A null filter gives neutral results, except that sync reports -1. The second half checks that
// hashing in pieces equals XXH64 over the whole buffer.
TEST_F(Sbf, NullAndStreamingHash) {
    unsigned char data[100];
    for (int i = 0; i < 100; i++) data[i] = (unsigned char)i;
    EXPECT_EQ(0, sbf_add(nullptr, data, 1));
    EXPECT_EQ(0, sbf_exists(nullptr, data, 1));
    EXPECT_EQ(0.0, sbf_false_positive_rate(nullptr));
    EXPECT_EQ(0u, sbf_count(nullptr));
    EXPECT_EQ(-1, sbf_sync(nullptr));
    sbf_destroy(nullptr);

    for (uint64_t seed : {(uint64_t)0, SEED, ~(uint64_t)0}) {
        XXHash64 h(seed);
        // XXH64 works in 32-byte stripes, so the 7 bytes stay pending, the empty piece must not
        // disturb them, and the last piece has to complete their stripe. 100 bytes make three
        // stripes and a 4-byte tail.
        EXPECT_TRUE(h.add(data, 7));
        EXPECT_TRUE(h.add(data + 7, 0));
        EXPECT_TRUE(h.add(data + 7, 93));
        EXPECT_EQ(XXH64(data, 100, seed), h.hash());
    }
}

// Testers on other threads never miss an item whose add has returned, also
// while the adder opens new units.
TEST_F(Sbf, TestsRunWhileOneThreadAdds) {
    vectpool_conf_s conf = memory_conf();
    scalable_bloom_filters_s* f = sbf_create(1000000, TINY_ERROR, 0.001, TINY_SLICES, &conf, 9);
    ASSERT_NE(nullptr, f);
    // Capacity is 2096 here, so n is 20960 and fills ten units exactly without opening an
    // eleventh.
    const unsigned n = 10 * f->capacity;
    std::atomic<unsigned> added{0};
    std::atomic<unsigned> misses{0}, checks{0};
    std::vector<std::thread> testers;
    for (int t = 0; t < 3; t++)
        testers.emplace_back([&, t] {
            // State of a xorshift generator, different per thread so that the testers probe
            // different items. It must not be zero, or it would stay zero.
            uint64_t x = 88172645463325252ull + t;
            for (;;) {
                // The acquire load pairs with the adder's release store: a tester that reads done
                // knows that the adds of items 0 to done - 1 have returned, so a no for any of
                // them is a real miss.
                const unsigned done = added.load(std::memory_order_acquire);
                if (done == n) break;
                // Nothing has been added yet, and x % done would divide by zero.
                if (done == 0) continue;
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                Item it(x % done);
                if (!sbf_exists(f, &it, sizeof it)) misses++;
                checks++;
            }
        });
    unsigned seen = 0;
    for (unsigned i = 0; i < n; i++) {
        Item it(i);
        ASSERT_EQ(1, sbf_add(f, &it, sizeof it));
        // Published after the add has returned; storing it earlier would let testers look for an
        // item still being added.
        added.store(i + 1, std::memory_order_release);
        // Let the testers in every few hundred adds (bounded wait).
        if (i % 500 == 0) {
            // Waits until at least one new check has been made since the last stop, for about a
            // second of requested sleep at most, so lookups are spread over the filling and a
            // stalled tester cannot hang the test.
            for (int w = 0; w < 2000 && checks.load() == seen; w++) zolvex::usleep(500);
            seen = checks.load();
        }
    }
    for (std::thread& t : testers) t.join();
    EXPECT_EQ(10u, f->nunits);
    EXPECT_EQ(0u, misses.load());
    // Without this, testers that never ran a lookup would pass with zero misses.
    EXPECT_GT(checks.load(), 0u);
    sbf_destroy(f);
}

}  // namespace
