/*
 * Splits a key into a block number (top bits), a word index (middle bits) and a bit position (low
 * six bits). Setting a key goes through the cache or bitstore_check_allocation, the one place that
 * grows the table and allocates blocks; testing and clearing read the table directly and ignore
 * the cache. The cache can hold plain copies of records because a block's arrays stay put until
 * bitstore_free. A word with an old stamp counts as zero whatever bits it holds, which is why
 * bitstore_reset can usually leave the blocks alone.
 */
#include "storage/bitstore.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/allocpool.h"
#include "runtime/bits.h"
#include "runtime/log.h"
#include "runtime/random.h"

// The two 8-entry arrays take 64 bytes and the cached records 128; the other members bring the
// total to 224, which alignas(64) rounds up to 256.
static_assert(sizeof(bitstore_s) == 256, "bit store header is 256 bytes");
static_assert(sizeof(bitstore_block_s) == 16, "block record is 16 bytes");

// A block has at least 2^20 bits, so block numbers stop at 4095 and this value can't match a real
// one.
static const uint32_t kEmptyEntry = 0xFFFFFFFFu;
static const uint32_t kInitialRecords = 32;
static const uint32_t kMinBlockBits = 1000000;

static void cache_clear(bitstore_s* s) {
    for (int i = 0; i < 8; i++) {
        s->cache_block[i] = kEmptyEntry;
        s->cache_rec[i].words = NULL;
        s->cache_rec[i].stamps = NULL;
    }
}

bitstore_s* bitstore_init(unsigned bits) {
    if (bits < kMinBlockBits) bits = kMinBlockBits;
    // The power of two above 2^31 would not fit in 32 bits, hence the cap. The smallest request
    // gives 2^20 bits, shift 20 and word mask 16383.
    uint32_t block_bits = bits > (1u << 31) ? (1u << 31) : next_highest_powerof2(bits);
    bitstore_s* s = (bitstore_s*)aligned_calloc(64, sizeof(bitstore_s));
    if (s == NULL) return NULL;
    cache_clear(s);
    s->generation = 1;
    s->block_bits = block_bits;
    s->block_shift = (uint32_t)log2_floor(block_bits);
    s->word_mask = block_bits / 64 - 1;
    s->table = (bitstore_block_s*)aligned_calloc(64, kInitialRecords * sizeof(bitstore_block_s));
    if (s->table == NULL) {
        aligned_free(s);
        return NULL;
    }
    s->table_size = kInitialRecords;
    // Block 0 must exist before the store is handed out, since bitstore_set uses table[0] without
    // checking it.
    if (!bitstore_check_allocation(s, 0)) {
        bitstore_free(s);
        return NULL;
    }
    return s;
}

void bitstore_free(bitstore_s* s) {
    if (s == NULL) return;
    if (s->table != NULL) {
        for (uint32_t i = 0; i < s->table_size; i++) {
            aligned_free(s->table[i].words);
            aligned_free(s->table[i].stamps);
        }
        aligned_free(s->table);
    }
    aligned_free(s);
}

int bitstore_check_allocation(bitstore_s* s, unsigned block) {
    if (block > (0xFFFFFFFFu >> s->block_shift)) return 0;  // no key lives there
    if (block >= s->table_size) {
        // The bound above also keeps block + 1 from wrapping. Block 40 in a table of 32 records
        // grows it to 64.
        uint32_t n = next_highest_powerof2(block + 1);
        bitstore_block_s* t = (bitstore_block_s*)aligned_realloc(
            s->table, 64, (size_t)n * sizeof(bitstore_block_s), (size_t)s->table_size * sizeof(bitstore_block_s));
        if (t == NULL) return 0;
        // Null words mark a block as never written, so the added records must be zeroed; stray
        // pointers there would pass for allocated blocks.
        memset(t + s->table_size, 0, (size_t)(n - s->table_size) * sizeof(bitstore_block_s));
        s->table = t;
        s->table_size = n;
        cache_clear(s);
    }
    bitstore_block_s* rec = &s->table[block];
    if (rec->words != NULL) return 1;
    size_t nwords = (size_t)s->word_mask + 1;
    uint64_t* words = (uint64_t*)aligned_calloc(64, nwords * sizeof(uint64_t));
    uint16_t* stamps = (uint16_t*)aligned_calloc(64, nwords * sizeof(uint16_t));
    // Either both arrays are stored or neither is, so other code needs to test words only.
    if (words == NULL || stamps == NULL) {
        aligned_free(words);
        aligned_free(stamps);
        return 0;
    }
    rec->words = words;
    rec->stamps = stamps;
    return 1;
}

int bitstore_set(bitstore_s* s, unsigned key) {
    uint32_t block = key >> s->block_shift;
    const bitstore_block_s* rec;
    if (block == 0) {
        rec = &s->table[0];
    } else {
        uint32_t e = block & 7;
        if (s->cache_block[e] != block) {
            // This comes before the cache entry is filled because growing the table empties the
            // cache and may move the records.
            if (!bitstore_check_allocation(s, block)) return 0;
            s->cache_block[e] = block;
            s->cache_rec[e] = s->table[block];
        }
        rec = &s->cache_rec[e];
    }
    // With 2^20-bit blocks, key 1048646 is in block 1, word 16385 & 16383 = 1, bit 6.
    uint32_t w = (key >> 6) & s->word_mask;
    uint64_t bit = 1ull << (key & 63);
    uint16_t gen = s->generation;
    if (rec->stamps[w] == gen) {
        uint64_t word = rec->words[w];
        if (word & bit) return 1;
        rec->words[w] = word | bit;
    } else {
        // The old bits belong to an earlier generation, so the word is overwritten; or-ing into it
        // would bring back keys from before a reset.
        rec->stamps[w] = gen;
        rec->words[w] = bit;
    }
    return 0;
}

// The word holding key, or null when its block was never written.
static const bitstore_block_s* find_block(const bitstore_s* s, unsigned key) {
    uint32_t block = key >> s->block_shift;
    if (block >= s->table_size || s->table[block].words == NULL) return NULL;
    return &s->table[block];
}

int bitstore_is_set(const bitstore_s* s, unsigned key) {
    if (s == NULL) return 0;
    const bitstore_block_s* rec = find_block(s, key);
    if (rec == NULL) return 0;
    uint32_t w = (key >> 6) & s->word_mask;
    if (rec->stamps[w] != s->generation) return 0;
    return (int)((rec->words[w] >> (key & 63)) & 1);
}

int bitstore_clear(bitstore_s* s, unsigned key) {
    if (s == NULL) return 0;
    const bitstore_block_s* rec = find_block(s, key);
    if (rec == NULL) return 0;
    uint32_t w = (key >> 6) & s->word_mask;
    uint64_t bit = 1ull << (key & 63);
    if (rec->stamps[w] != s->generation || (rec->words[w] & bit) == 0) return 0;
    // The record is const but the words it points to are not. The stamp stays current, so a word
    // cleared to 0 still reads as empty.
    rec->words[w] &= ~bit;
    return 1;
}

void bitstore_reset(bitstore_s* s) {
    if (s == NULL) return;
    if (s->generation < 0xFFFF) {
        s->generation++;
        return;
    }
    // Stamps are about to repeat: no old stamp may match the new generation.
    size_t nwords = (size_t)s->word_mask + 1;
    for (uint32_t i = 0; i < s->table_size; i++) {
        if (s->table[i].words == NULL) continue;
        memset(s->table[i].words, 0, nwords * sizeof(uint64_t));
        memset(s->table[i].stamps, 0, nwords * sizeof(uint16_t));
    }
    // Restarts at 1, not 0, because 0 is the stamp of zeroed words and those must read as empty.
    s->generation = 1;
}

static int cmp_u32(const void* a, const void* b) {
    uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    // Compares instead of subtracting, because the difference of two 32-bit unsigned values need
    // not fit an int.
    return x < y ? -1 : x > y;
}

int bitstore_test() {
    const int n = 100000;
    // Keys spread over the first 64 blocks: enough to exercise the block cache
    // without committing hundreds of megabytes.
    const uint32_t key_range = 64u << 20;
    int faults = 0;
    // The request is raised to the minimum, giving 2^20-bit blocks, so the key range covers 64
    // blocks that compete for 8 cache entries.
    bitstore_s* s = bitstore_init(n);
    uint32_t* keys = (uint32_t*)malloc(n * sizeof(uint32_t));
    if (s == NULL || keys == NULL) {
        bitstore_free(s);
        free(keys);
        LOG_E("bitstore_test: out of memory\n");
        return 1;
    }
    for (int i = 0; i < n; i++) {
        keys[i] = random32_max(key_range - 1);
        bitstore_set(s, keys[i]);
    }
    for (int i = 0; i < n; i++) {
        if (!bitstore_is_set(s, keys[i])) {
            LOG_E("key %u not set\n", keys[i]);
            faults++;
        }
    }
    qsort(keys, n, sizeof keys[0], cmp_u32);
    for (int i = 0; i < n; i++) {
        uint32_t k = random32();
        if (!bitstore_is_set(s, k)) continue;
        // A random probe may hit a stored key by chance, so a set bit is a fault only when the
        // sorted keys don't contain it.
        int valid = bsearch(&k, keys, n, sizeof keys[0], cmp_u32) != NULL;
        LOG_E("key %u is set valid %d\n", k, valid);
        if (!valid) faults++;
    }
    LOG_E("done\n");
    free(keys);
    bitstore_free(s);
    return faults;
}
