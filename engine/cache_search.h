// Query result cache: per-partition search results of every index of the
// process, keyed by a quantised form of the query.
//
// One process-wide persistent hash table held in memory (its store is never
// file-backed) of 920-byte entries, created by the first index that lays out
// its memory (cache_search_init) and freed when the last user calls
// cache_search_destroy. Key 1 holds the cache record (table address and
// invalidation time); every other entry is a result entry under the query's
// coarse key. A lookup of a new key creates an empty entry.
//
// Keys (cache_vector_to_key), all XXH64 with seed 0:
// - exact: the components' raw 32-bit float patterns, so an exact hit means
//   this very vector;
// - near: the components truncated to 32-bit integers with bit 0 cleared;
// - coarse: the near words masked again by magnitude, then the partition and
//   the index's tag; it finds the entry.
// get answers 0 (exact hit: the ids are the result), 1 (near hit), 2
// (coarse or stale hit; both only seed a search) or -1 (nothing usable).
// cache_search_invalidate, run after every add, delete and undelete, makes
// every entry stored before it stale: an answer is taken as it stands only
// while nothing it holds or lacks has changed.
//
// Bounds: at most CACHE_SEARCH_MAX_ENTRIES result entries (plus one per
// thread inserting at that moment); beyond that the entries looked up least
// recently are dropped in small batches and their slots reused, so memory
// stays flat under endless distinct queries. Each index takes a tag from
// cache_search_new_tag, which never repeats within the process, so an index
// never reads another's entries, not even those of a freed one.
//
// Threads: any thread may get, set and invalidate at any time while the
// cache has a user. Each entry's u16 lock serialises its contents (given up
// after a second of back-off: a miss, or a skipped store); dropping entries
// waits until no get or set holds one. init and destroy change the handle and
// the user count under one process-wide mutex.
#pragma once

#include <stdint.h>

struct pers_hash_table_s;
struct vectpool_conf_s;

enum : uint32_t {
    CACHE_SEARCH_ENTRY_BYTES = 920,
    CACHE_SEARCH_MAX_IDS = 220,
    // Result entries, about 15 MB. The table has 1031 buckets, so every entry
    // more lengthens the chains each lookup walks.
    CACHE_SEARCH_MAX_ENTRIES = 16384,
    CACHE_SEARCH_DROP_BATCH = 64,      // dropped at once when the bound is passed
    CACHE_SEARCH_RECORD_KEY = 1,
};

// A result entry: a little-endian image of 920 bytes.
struct cache_search_entry_s {
    uint16_t lock;   // 0 free, 1 taken
    uint16_t bound;  // candidate-list bound of the search that stored it
    uint16_t count;  // ids stored; 0: empty
    uint8_t unused[6];
    uint32_t elapsed;    // search time in microseconds, as the storer gave it
    uint64_t stored_at;  // time_usec when stored
    uint64_t exact_key;
    uint64_t near_key;
    uint32_t ids[CACHE_SEARCH_MAX_IDS];  // stored ids, nearest first, then the last trimmed
};

struct cache_keys_s {
    uint64_t exact;
    uint64_t near;
    uint64_t coarse;
};

// The caller's receiving record: ids points to the caller's array.
struct cache_results_s {
    uint32_t* ids;
    uint32_t elapsed;
    uint16_t count;
    uint16_t bound;
};

// Counts the calling index as a user, creating the cache (pool pool_id, a
// copy of conf kept in memory) for the first one. 0, or -1 when the cache
// cannot be made (the index is then not a user and must not destroy).
int cache_search_init(int pool_id, vectpool_conf_s* conf);
// Ends one user's use; the last one frees the cache.
void cache_search_destroy();
// Everything stored so far becomes stale. Nothing without a cache.
void cache_search_invalidate();
// A tag for a new index: never the same twice in the process (wraps only
// after 2^32 - 1 tags), never 0.
uint32_t cache_search_new_tag();
// Result entries held now (the cache record not counted); 0 without a cache.
unsigned cache_search_entry_count();
// The cache's table, for inspection; null without a cache.
pers_hash_table_s* cache_search_table();
// For tests and benchmarks: 0 turns the cache off in the whole process (get
// finds nothing, set stores nothing), 1 back on (the default).
void cache_search_set_enabled(int on);
// For tests: a lower bound on result entries; 0 (or more than
// CACHE_SEARCH_MAX_ENTRIES) restores CACHE_SEARCH_MAX_ENTRIES.
void cache_search_set_max_entries(unsigned n);

// The three keys of v; returns the coarse one. Components beyond the 32-bit
// range give words INT32_MIN or INT32_MAX, a NaN 0. The macOS build converts
// to unsigned: negative components (and NaN) give 0, components of 2^32 or
// more 0xFFFFFFFF.
uint64_t cache_vector_to_key(const float* v, int dim, int partition, uint32_t index_tag, cache_keys_s* keys);

// -1 nothing usable; 0 exact hit; 1 near hit; 2 coarse or stale hit. On 0, 1
// and 2 min(count, max) ids were copied to out->ids and out filled.
int cache_search_results_get(const float* v, int dim, uint16_t bound, int partition, uint32_t index_tag,
                             cache_results_s* out, uint32_t max);
// Stores the first min(n, 220) ids unless the entry holds a fresh result of
// at least this bound. 0 when stored or kept (or when no entry can be had),
// -1 without a cache or when the entry stayed locked.
int cache_search_results_set(const float* v, int dim, uint16_t bound, int partition, uint32_t index_tag,
                             uint32_t elapsed, const uint32_t* ids, uint32_t n);
// The same, stamping the entry with `seen_at` (time_usec) in place of the
// time of the store: the moment up to which the search saw every add. A
// search passes a time before its start, so that its answer never counts as
// fresh past an add it may have missed.
int cache_search_results_set_at(const float* v, int dim, uint16_t bound, int partition, uint32_t index_tag,
                                uint32_t elapsed, const uint32_t* ids, uint32_t n, uint64_t seen_at);
