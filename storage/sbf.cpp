/*
 * Turns capacity and error rate into one fixed unit geometry, then stores and tests items as
 * hash-chosen bits in units taken from a vector store. An add marks the base unit and counts there
 * first, then sets k bits in the current data unit, opening another once that one is at capacity.
 * A test reads the base bit first and then looks for one data unit holding all k bits. The adder
 * publishes new units through nunits and failure through full, which testers load with acquire.
 * Creation either restores the units already in the store or opens a base and a first data unit.
 */
#include "storage/sbf.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "runtime/bits.h"
#include "runtime/log.h"

static_assert(sizeof(sbf_unit_s) == SBF_HEADER, "unit header is part of the file format");

static const double LN2 = 0.693147180559945;
static const double LN2_SQUARED = 0.4804530139182014;

// Takes the largest of three bit estimates and grows the unit to a power of two, then derives the
// real bit count and capacity from that unit. With the smallest capacity, error rate 0.001 and
// ratio 0.75: k is 10, 14426951 bits are wanted, header and words take 1803408 bytes, the unit
// becomes 2097152 bytes, and it holds 16776960 bits and 1258272 items.
void sbf_compute_params(unsigned capacity, double error_rate, double ratio, unsigned slices, sbf_params_s* out) {
    const double n = capacity < SBF_MIN_CAPACITY   ? SBF_MIN_CAPACITY
                     : capacity > SBF_MAX_CAPACITY ? SBF_MAX_CAPACITY
                                                   : capacity;
    const double p = (error_rate > 0 && error_rate < 1) ? error_rate : 0.001;
    const double r = (ratio > 0 && ratio < 1) ? ratio : 0.75;
    uint32_t k = slices;
    if (k == 0) {
        double want = ceil(-log(p) / LN2);
        k = want > 64 ? 64 : (uint32_t)want;
    }
    if (k > 64) k = 64;
    if (k == 0) k = 1;

    const double q = pow(p, 1.0 / k);
    // For a tiny q, 1 - q loses nearly all of q's digits, so -q stands in for the logarithm. The
    // next line keeps the later division away from zero.
    double L = q < 1e-10 ? -q : log(1 - q);
    if (fabs(L) < 1e-10) L = -1e-10;
    double bits = ceil(n * k / LN2);
    bits = fmax(bits, ceil(-n * log(p) / LN2_SQUARED));
    bits = fmax(bits, ceil(-(double)k * n / L));
    // The negated test also catches a NaN. The cap keeps the conversions below within 32 bits.
    if (!(bits <= 4294967295.0)) bits = 4294967295.0;

    const uint64_t words = ((uint64_t)bits + 63) / 64;
    uint32_t unit = next_power_of_2((uint32_t)(SBF_HEADER + 8 * words));
    // At this cap a unit has 2^32 - 256 bits, which still fits the 32-bit fields.
    if (unit > SBF_MAX_UNIT_BYTES) unit = SBF_MAX_UNIT_BYTES;

    out->k = k;
    out->unit_bytes = unit;
    out->words = (unit - SBF_HEADER) / 8;
    out->bits = out->words * 64;
    out->capacity = (uint32_t)floor(r * out->bits) / k;
}

static inline uint64_t* unit_words(sbf_unit_s* u) { return (uint64_t*)((char*)u + SBF_HEADER); }

// Bits are read by testers on other threads while the one adder writes them:
// every access is atomic; a single writer needs no read-modify-write.
static inline void set_bit(sbf_unit_s* u, uint64_t b) {
    // The high part of b picks the word and the low six bits the position: bit 130 is bit 2 of
    // word 2.
    uint64_t* w = unit_words(u) + (b >> 6);
    uint64_t v = __atomic_load_n(w, __ATOMIC_RELAXED);
    __atomic_store_n(w, v | (1ull << (b & 63)), __ATOMIC_RELAXED);
}

static inline bool test_bit(sbf_unit_s* u, uint64_t b) {
    return (__atomic_load_n(unit_words(u) + (b >> 6), __ATOMIC_RELAXED) >> (b & 63)) & 1;
}

static inline uint32_t load_count(sbf_unit_s* u) { return __atomic_load_n(&u->count, __ATOMIC_RELAXED); }

// Gives each slice its own XXH64 seed. The step is len / k, capped at 8 and made odd, so it is
// never zero: 45 bytes with k 10 give 4, then 5. Stored bits depend on this formula, so changing
// it would make existing filters miss their items.
static inline uint64_t slice_seed(uint32_t k, unsigned len, uint32_t i) {
    uint64_t step = len / k;
    if (step > 8) step = 8;
    step |= 1;
    return SBF_SEED + step * i * SBF_SEED_STEP;
}

static sbf_unit_s* open_unit(scalable_bloom_filters_s* f) {
    unsigned id = 0;
    sbf_unit_s* u = (sbf_unit_s*)f->storage->alloc(&id, 1);
    if (!u) return NULL;
    // A reused chunk file may hold old bits.
    memset(u, 0, SBF_HEADER + (size_t)f->words * 8);
    u->magic = SBF_MAGIC;
    u->version = SBF_VERSION;
    u->slot = id;
    return u;
}

// The exchange lets only the first caller log. The flag itself is not stored; restore derives it
// again from the counts.
static void mark_full(scalable_bloom_filters_s* f) {
    if (__atomic_exchange_n(&f->full, 1u, __ATOMIC_ACQ_REL)) return;
    LOG_E("sbf full: an item could not be stored after %u ids, every test answers maybe from now on\n",
          load_count(f->base));
}

static void release(scalable_bloom_filters_s* f) {
    delete f->storage;
    free(f);
}

static bool unit_valid(sbf_unit_s* u) { return u->magic == SBF_MAGIC && u->version == SBF_VERSION; }

// Restored parameters must describe this unit size, or the bit index would
// leave the unit.
static bool params_valid(const sbf_unit_s* b, uint32_t unit_bytes) {
    const uint32_t words = (unit_bytes - SBF_HEADER) / 8;
    return b->k >= 1 && b->k <= 64 && b->words == words && b->bits == words * 64 && b->capacity >= 1 &&
           b->capacity <= b->bits / b->k;
}

static scalable_bloom_filters_s* restore(scalable_bloom_filters_s* f, uint32_t unit_bytes) {
    const uint32_t slots = f->storage->size();
    sbf_unit_s* b = (sbf_unit_s*)f->storage->get(0);
    if (!unit_valid(b) || !params_valid(b, unit_bytes)) {
        LOG_CRITICAL("corrupted sbf pool (base)\n");
        return NULL;
    }
    // The stored k and capacity replace those computed from the arguments; only the unit size has
    // to agree. Reopening with another ratio therefore keeps the old capacity.
    f->k = b->k;
    f->bits = b->bits;
    f->words = b->words;
    f->capacity = b->capacity;
    f->base = b;
    uint64_t stored = 0;
    for (uint32_t id = 1; id < slots && f->nunits < SBF_MAX_UNITS; id++) {
        sbf_unit_s* u = (sbf_unit_s*)f->storage->get(id);
        if (!unit_valid(u)) {
            LOG_CRITICAL("corrupted sbf pool id %u\n", id);
            return NULL;
        }
        stored += u->count;
        f->units[f->nunits++] = u;
        // Ends on the last unit found, where adding continues.
        f->current = u;
    }
    if (f->nunits == 0) {
        // The first data unit never reached the file.
        sbf_unit_s* u = open_unit(f);
        if (!u) {
            LOG_E("*** BUG *** pool alloc failed\n");
            return NULL;
        }
        f->units[f->nunits++] = u;
        f->current = u;
    }
    LOG_E("Restored sbf filter with %u units and %u ids\n", f->nunits, b->count);
    // Every add counts in the base unit first: a difference means an item
    // that no data unit holds.
    if (stored != b->count) mark_full(f);
    return f;
}

scalable_bloom_filters_s* sbf_create(unsigned capacity, double error_rate, double ratio, unsigned slices,
                                     vectpool_conf_s* conf, int pool_id) {
    sbf_params_s p;
    sbf_compute_params(capacity, error_rate, ratio, slices, &p);
    scalable_bloom_filters_s* f = (scalable_bloom_filters_s*)calloc(1, sizeof(scalable_bloom_filters_s));
    if (!f) {
        LOG_CRITICAL("creating sbf failed\n");
        return NULL;
    }
    f->k = p.k;
    f->bits = p.bits;
    f->words = p.words;
    f->capacity = p.capacity;
    // Element size and chunk size are equal, which puts one unit in each chunk.
    f->storage = new (std::nothrow) vectpool_c(p.unit_bytes, p.unit_bytes, 64, pool_id, conf);
    if (!f->storage || !f->storage->ok()) {
        LOG_CRITICAL("creating sbf failed\n");
        release(f);
        return NULL;
    }

    if (f->storage->size() > 0) {
        if (!restore(f, p.unit_bytes)) {
            release(f);
            return NULL;
        }
        return f;
    }

    // The base must be opened first, because restore reads it from slot 0.
    sbf_unit_s* b = open_unit(f);
    sbf_unit_s* u = b ? open_unit(f) : NULL;
    if (!u) {
        LOG_E("*** BUG *** pool alloc failed\n");
        release(f);
        return NULL;
    }
    b->k = p.k;
    b->bits = p.bits;
    b->words = p.words;
    b->capacity = p.capacity;
    f->base = b;
    f->units[0] = u;
    f->nunits = 1;
    f->current = u;
    if (conf->persistent) f->storage->sync(0);
    return f;
}

int sbf_add(scalable_bloom_filters_s* f, const void* data, unsigned len) {
    if (!f || !f->base || !f->current) return 0;
    const uint64_t m = f->bits;
    // The base bit and count come before the data unit, so an add that fails or is cut short
    // leaves the base count ahead of the units' sum. Repeated items are not detected: they count
    // again and use up capacity.
    set_bit(f->base, XXH64(data, len, SBF_SEED) % m);
    const uint32_t all = load_count(f->base);
    if (all != UINT32_MAX) __atomic_store_n(&f->base->count, all + 1, __ATOMIC_RELAXED);

    sbf_unit_s* u = f->current;
    if (load_count(u) >= f->capacity) {
        if (f->nunits >= SBF_MAX_UNITS) {
            mark_full(f);
            return 0;
        }
        u = open_unit(f);
        if (!u) {
            LOG_E("*** BUG *** pool alloc failed\n");
            mark_full(f);
            return 0;
        }
        // The pointer must be in place before the release store of nunits, since a tester that
        // sees the new count dereferences it.
        f->units[f->nunits] = u;
        __atomic_store_n(&f->nunits, f->nunits + 1, __ATOMIC_RELEASE);
        f->current = u;
    }
    // Starts at 1 because i = 0 would give the base unit's seed.
    for (uint32_t i = 1; i <= f->k; i++) set_bit(u, XXH64(data, len, slice_seed(f->k, len, i)) % m);
    __atomic_store_n(&u->count, load_count(u) + 1, __ATOMIC_RELAXED);
    return 1;
}

int sbf_exists(scalable_bloom_filters_s* f, const void* data, unsigned len) {
    if (!f || !f->base) return 0;
    if (__atomic_load_n(&f->full, __ATOMIC_ACQUIRE)) return 1;
    const uint64_t m = f->bits;
    if (!test_bit(f->base, XXH64(data, len, SBF_SEED) % m)) return 0;
    const uint32_t n = __atomic_load_n(&f->nunits, __ATOMIC_ACQUIRE);
    // One bit per open unit: 3 units give binary 111. Shifting a 32-bit value by 32 is undefined,
    // hence the separate case.
    uint32_t candidates = n >= 32 ? UINT32_MAX : (1u << n) - 1;
    for (uint32_t i = 1; i <= f->k && candidates; i++) {
        // Units share one bit count, so a single hash per slice serves them all. A unit missing a
        // bit is dropped, and the loop ends once none is left.
        const uint64_t b = XXH64(data, len, slice_seed(f->k, len, i)) % m;
        for (uint32_t c = candidates; c; c &= c - 1) {
            const int j = __builtin_ctz(c);
            if (!test_bit(f->units[j], b)) candidates &= ~(1u << j);
        }
    }
    return candidates != 0;
}

double sbf_false_positive_rate(scalable_bloom_filters_s* f) {
    if (!f) return 0;
    if (__atomic_load_n(&f->full, __ATOMIC_ACQUIRE)) return 1;
    const uint32_t n = __atomic_load_n(&f->nunits, __ATOMIC_ACQUIRE);
    if (n == 0) return 0;
    double product = 1;
    for (uint32_t j = 0; j < n; j++) {
        // Estimates the share of set bits as 1 - exp(-count * k / bits). A unit filled to ratio
        // 0.75 with k 10 has about 0.528 of its bits set, giving 0.528^10, or roughly 0.0017;
        // units combine as the chance that at least one answers wrongly.
        double e = -(double)load_count(f->units[j]) * f->k / f->bits;
        if (e < -30) e = -30;
        const double fill = fmax(1 - exp(e), 1e-9);
        product *= 1 - pow(fill, f->k);
    }
    return 1 - product;
}

unsigned sbf_count(scalable_bloom_filters_s* f) { return f && f->base ? load_count(f->base) : 0; }

int sbf_sync(scalable_bloom_filters_s* f) {
    if (!f) return -1;
    return f->storage->sync(0);
}

void sbf_destroy(scalable_bloom_filters_s* f) {
    if (!f) return;
    // release does not flush, so this has to come first.
    f->storage->sync(0);
    release(f);
}

XXHash64::XXHash64(uint64_t seed) { XXH64_reset(&state_, seed); }

bool XXHash64::add(const void* data, unsigned long long len) {
    return XXH64_update(&state_, data, (size_t)len) == XXH_OK;
}

// Taking the digest leaves the state unchanged, so more data can be added afterwards.
uint64_t XXHash64::hash() { return XXH64_digest(&state_); }
