/*
 * Checks a set of 32-bit keys stored as bits in blocks that get memory on first write. The tests
 * go from sizing through set, clear and reset at word and block edges to table growth, cache
 * collisions and the wrap of the 16-bit generation, and end with a comparison against std::set.
 * Each test creates and frees its own store, so none depends on another.
 */
#include "storage/bitstore.h"

#include <gtest/gtest.h>

#include <set>

#include "runtime/random.h"

// The block size is the requested bit count rounded up to a power of two, but at least 2^20:
// 3000000 gives 2^22 = 4194304. A block of 2^20 bits has 16384 words of 64 bits, hence a word mask
// of 16383.
TEST(BitStore, BlockSize) {
    struct {
        unsigned bits;
        uint32_t block_bits;
        uint32_t shift;
    } cases[] = {{0, 1u << 20, 20}, {10, 1u << 20, 20}, {1000000, 1u << 20, 20}, {1u << 20, 1u << 20, 20},
                 {3000000, 1u << 22, 22}};
    for (auto& c : cases) {
        bitstore_s* s = bitstore_init(c.bits);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->block_bits, c.block_bits) << c.bits;
        EXPECT_EQ(s->block_shift, c.shift) << c.bits;
        EXPECT_EQ(s->word_mask, c.block_bits / 64 - 1) << c.bits;
        EXPECT_EQ(s->generation, 1);
        EXPECT_EQ((uintptr_t)s % 64, 0u);
        bitstore_free(s);
    }
}

TEST(BitStore, SetClearResetAtBlockBoundaries) {
    bitstore_s* s = bitstore_init(1000000);
    ASSERT_NE(s, nullptr);
    const unsigned keys[] = {0, 5, 63, 64, 1000000, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, (8u << 20) - 1,
                             8u << 20, 9u << 20, 4000000000u, 0xFFFFFFFFu};
    for (unsigned k : keys) {
        EXPECT_EQ(bitstore_is_set(s, k), 0) << k;
        EXPECT_EQ(bitstore_set(s, k), 0) << k;
        EXPECT_EQ(bitstore_set(s, k), 1) << k;
        EXPECT_EQ(bitstore_is_set(s, k), 1) << k;
    }
    std::set<unsigned> set(std::begin(keys), std::end(keys));
    for (unsigned k : keys) {
        // The arithmetic is unsigned, so 0 - 1 gives 0xFFFFFFFF and 0xFFFFFFFF + 1 gives 0. Both
        // are keys themselves and are skipped, as are 63 and 64 for each other.
        for (unsigned n : {k - 1, k + 1}) {
            if (!set.count(n)) {
                EXPECT_EQ(bitstore_is_set(s, n), 0) << n;
            }
        }
    }
    EXPECT_EQ(bitstore_clear(s, 5), 1);
    EXPECT_EQ(bitstore_clear(s, 5), 0);
    EXPECT_EQ(bitstore_is_set(s, 5), 0);
    EXPECT_EQ(bitstore_is_set(s, 63), 1);  // same word, other bit untouched
    // 4000000000 is set in the same block, so this clear finds the block but not the bit.
    EXPECT_EQ(bitstore_clear(s, 4000000001u), 0);
    EXPECT_EQ(bitstore_clear(nullptr, 1), 0);

    bitstore_reset(s);
    for (unsigned k : keys) EXPECT_EQ(bitstore_is_set(s, k), 0) << k;
    // Setting again must report 0 as well: old bits have to be gone when a block is written, not
    // just hidden from reads.
    for (unsigned k : keys) EXPECT_EQ(bitstore_set(s, k), 0) << k;
    bitstore_free(s);
}

TEST(BitStore, HighKeyGrowsTableAndReadsNeverAllocate) {
    bitstore_s* s = bitstore_init(1000000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->table_size, 32u);
    // Key 4000000000 lies in block 3814, past the 32 table entries, while block 5 below is inside
    // the table but has no memory. Reads and clears answer 0 for both without allocating.
    EXPECT_EQ(bitstore_is_set(s, 4000000000u), 0);
    EXPECT_EQ(bitstore_clear(s, 4000000000u), 0);
    EXPECT_EQ(s->table_size, 32u);
    EXPECT_EQ(s->table[5].words, nullptr);
    EXPECT_EQ(bitstore_is_set(s, 5u << 20), 0);
    EXPECT_EQ(s->table[5].words, nullptr);

    EXPECT_EQ(bitstore_set(s, 4000000000u), 0);
    EXPECT_EQ(s->table_size, 4096u);  // block 3814 -> next power of two of 3815
    EXPECT_NE(s->table[4000000000u >> 20].words, nullptr);
    EXPECT_EQ(bitstore_is_set(s, 4000000000u), 1);
    EXPECT_EQ(bitstore_is_set(s, 3999999999u), 0);
    EXPECT_EQ(bitstore_is_set(s, 4000000001u), 0);
    bitstore_free(s);
}

TEST(BitStore, CacheCollisionsKeepBlocksApart) {
    // Blocks 1, 9, 17 and 33 share cache entry 1; keys must not leak between them.
    bitstore_s* s = bitstore_init(1000000);
    ASSERT_NE(s, nullptr);
    const unsigned blocks[] = {1, 9, 17, 33};
    const unsigned off = 12345;
    for (unsigned b : blocks) EXPECT_EQ(bitstore_set(s, (b << 20) + off), 0) << b;
    for (unsigned b : blocks) EXPECT_EQ(bitstore_set(s, (b << 20) + off), 1) << b;
    for (unsigned b : blocks) EXPECT_EQ(bitstore_set(s, (b << 20) + off + 1), 0) << b;
    // Block 25 maps to the same entry (25 mod 8 is 1) but was never written, so a hit on a
    // neighbour's block would show here.
    EXPECT_EQ(bitstore_is_set(s, (25u << 20) + off), 0);
    EXPECT_EQ(bitstore_is_set(s, off), 0);
    bitstore_free(s);
}

TEST(BitStore, GenerationWrapZeroesBlocks) {
    bitstore_s* s = bitstore_init(1000000);
    ASSERT_NE(s, nullptr);
    // A key set in generation 1 must not come back when the generation
    // returns to 1 after 65,535 resets.
    bitstore_set(s, 7);
    bitstore_set(s, (3u << 20) + 7);
    // Starting from 1, 65534 resets reach 65535, the last 16-bit value. The next reset goes to 1,
    // skipping 0.
    for (int i = 0; i < 65534; i++) bitstore_reset(s);
    EXPECT_EQ(s->generation, 0xFFFF);
    // Block 0 is written again in the last generation, while block 3 has not been touched since
    // generation 1. The wrap has to empty both.
    bitstore_set(s, 8);
    EXPECT_EQ(bitstore_is_set(s, 8), 1);
    bitstore_reset(s);
    EXPECT_EQ(s->generation, 1);
    EXPECT_EQ(bitstore_is_set(s, 7), 0);
    EXPECT_EQ(bitstore_is_set(s, (3u << 20) + 7), 0);
    EXPECT_EQ(bitstore_is_set(s, 8), 0);
    EXPECT_EQ(bitstore_set(s, 7), 0);
    bitstore_free(s);
}

TEST(BitStore, MatchesReferenceSet) {
    bitstore_s* s = bitstore_init(1000000);
    ASSERT_NE(s, nullptr);
    random_init(42);
    for (int round = 0; round < 3; round++) {
        std::set<unsigned> ref;
        for (int i = 0; i < 20000; i++) {
            // Mostly block 0, some in a handful of higher blocks.
            unsigned k = (i % 4) ? random32_max(1u << 21) : random32_max(20u << 20);
            // Looked up before the insert below, since bitstore_set reports whether the key was
            // there before the call.
            bool had = ref.count(k);
            ASSERT_EQ(bitstore_set(s, k), had ? 1 : 0) << k;
            ref.insert(k);
        }
        for (unsigned k : ref) ASSERT_EQ(bitstore_is_set(s, k), 1) << k;
        // The next round starts with an empty reference, so a key that survived this reset would
        // show up as already set.
        bitstore_reset(s);
    }
    bitstore_free(s);
}

TEST(BitStore, SelfTest) { EXPECT_EQ(bitstore_test(), 0); }
