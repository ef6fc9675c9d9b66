// Scalable bloom filter: "was this byte string added?" with no false
// negatives and a bounded false-positive rate for any number of additions.
//
// A sequence of equal-sized units lives in a vector store, one unit per
// chunk: slot 0 is the base unit (one bit per item, the parameters and the
// count of every add), slots 1.. are data units (k bits per item), a new one
// opened whenever the current one holds its share of items, at most 32. Over
// a file-backed store the filter is found again by creating it with the same
// arguments. Hashing is XXH64 with a fixed seed, so stored filters stay
// readable by every process.
//
// When an item cannot be stored (32 full units, or a unit that cannot be
// opened), the filter is full: every test answers "maybe" from then on, also
// after a reopen, so an added item is never reported absent.
//
// One thread adds at a time; tests may run on other threads at once (a test
// racing the add of the same item may miss it).
#pragma once

#include <stdint.h>

#ifndef XXH_STATIC_LINKING_ONLY
#define XXH_STATIC_LINKING_ONLY  // XXH64_state_t by value
#endif
#include <xxhash.h>

#include "storage/vectpool.h"

#define SBF_MAGIC 0x50534246u  // "FBSP"
#define SBF_VERSION 1u
#define SBF_MAX_UNITS 32
#define SBF_HEADER 32
#define SBF_SEED 0x1234567890ABCDEFull
#define SBF_SEED_STEP 0x9E3779B97F4A7C15ull
#define SBF_MIN_CAPACITY 1000000u
#define SBF_MAX_CAPACITY 4294967232u
// Largest unit whose bit count fits the 32-bit parameter fields.
#define SBF_MAX_UNIT_BYTES (1u << 29)

// One storage slot; the bit array of `words` 64-bit words follows at offset 32.
struct sbf_unit_s {
    uint32_t magic;
    uint32_t version;
    uint32_t slot;
    uint32_t count;  // items in this unit; base unit: every add
    // base unit only, 0 in data units
    uint32_t k;
    uint32_t bits;
    uint32_t words;
    uint32_t capacity;
};

// Parameters derived from the creation arguments.
struct sbf_params_s {
    uint32_t k;           // slices: bits per item in a data unit
    uint32_t bits;        // bits per unit
    uint32_t words;       // 64-bit words per unit
    uint32_t capacity;    // items per data unit
    uint32_t unit_bytes;  // slot and chunk size, a power of two
};

struct scalable_bloom_filters_s {
    vectpool_c* storage;
    uint32_t k;
    uint32_t bits;
    uint32_t words;
    uint32_t capacity;
    sbf_unit_s* base;
    sbf_unit_s* current;
    sbf_unit_s* units[SBF_MAX_UNITS];
    uint32_t nunits;  // atomic: published after the unit is ready
    uint32_t full;    // atomic: an item could not be stored
};

// Out-of-range arguments take their defaults: capacity within [1e6,
// 4294967232], error rate 0.001 and ratio 0.75 unless strictly inside (0, 1),
// slices capped at 64 (0: from the error rate).
void sbf_compute_params(unsigned capacity, double error_rate, double ratio, unsigned slices, sbf_params_s* out);

// A new filter, or the one stored over conf's files. Null on failure, for a
// file-backed conf with a pool id outside 1 to 255, or when a stored unit is
// damaged (logged).
scalable_bloom_filters_s* sbf_create(unsigned capacity, double error_rate, double ratio, unsigned slices,
                                     vectpool_conf_s* conf, int pool_id);
// 1 when stored; 0 when not (the filter is then full, see above).
int sbf_add(scalable_bloom_filters_s* f, const void* data, unsigned len);
// 1: may have been added; 0: certainly not.
int sbf_exists(scalable_bloom_filters_s* f, const void* data, unsigned len);
// Estimate over the data units (1 once full, 0 for null).
double sbf_false_positive_rate(scalable_bloom_filters_s* f);
// Every add ever made, stored or not, held at 2^32 - 1 (0 for null).
unsigned sbf_count(scalable_bloom_filters_s* f);
int sbf_sync(scalable_bloom_filters_s* f);
// Flushes, releases the storage (its files stay) and frees the filter.
void sbf_destroy(scalable_bloom_filters_s* f);

// Streaming XXH64 with a 64-bit seed.
class XXHash64 {
  public:
    explicit XXHash64(uint64_t seed);
    bool add(const void* data, unsigned long long len);
    uint64_t hash();

  private:
    XXH64_state_t state_;
};
