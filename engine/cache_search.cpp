#include "engine/cache_search.h"

#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#ifndef XXH_STATIC_LINKING_ONLY
#define XXH_STATIC_LINKING_ONLY  // XXH64_state_t by value
#endif
#include <xxhash.h>

#include "engine/atomic_word.h"
#include "platform/platform.h"
#include "runtime/clock.h"
#include "runtime/cond.h"
#include "runtime/log.h"
#include "storage/pers_hash.h"
#include "storage/vectpool.h"

static_assert(sizeof(cache_search_entry_s) == CACHE_SEARCH_ENTRY_BYTES);
static_assert(offsetof(cache_search_entry_s, lock) == 0);
static_assert(offsetof(cache_search_entry_s, bound) == 2);
static_assert(offsetof(cache_search_entry_s, count) == 4);
static_assert(offsetof(cache_search_entry_s, elapsed) == 12);
static_assert(offsetof(cache_search_entry_s, stored_at) == 16);
static_assert(offsetof(cache_search_entry_s, exact_key) == 24);
static_assert(offsetof(cache_search_entry_s, near_key) == 32);
static_assert(offsetof(cache_search_entry_s, ids) == 40);
static_assert(CACHE_SEARCH_DROP_BATCH < (CACHE_SEARCH_ENTRY_BYTES - 48) / 4,
              "a batch must fit the table's free-slot stack, or dropped slots are never reused");

namespace {

// Payload of key 1.
struct cache_record_s {
    pers_hash_table_s* table;
    uint64_t invalidated_at;  // time_usec of the last add, delete or undelete; atomic
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;  // g_cache changes and g_users
std::atomic<cache_record_s*> g_cache{nullptr};
unsigned g_users = 0;
// Held shared by every get and set from the lookup until it lets go of the
// entry, and exclusively while entries are dropped: a dropped slot goes to
// the next new key, so nobody may still hold it. Writers go first, so that
// steady traffic never holds the bound off.
#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
pthread_rwlock_t g_drop_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
#else
// Without glibc's writer-first kind (macOS): that system's read-write locks
// favour waiting writers already (so its manual says).
pthread_rwlock_t g_drop_lock = PTHREAD_RWLOCK_INITIALIZER;
#endif
std::atomic<uint32_t> g_next_tag{0};
std::atomic<unsigned> g_max_entries{CACHE_SEARCH_MAX_ENTRIES};
std::atomic<int> g_enabled{1};

const unsigned KEY_CHUNK = 256;  // words converted and hashed at a time
const uint64_t LOCK_GIVE_UP_US = 1000000;

#if ZOLVEX_MACOS
// That build converts to unsigned: negative components give 0, those of
// 2^32 or more 0xFFFFFFFF.
inline uint32_t truncate_word(float f) {
    if (!(f > 0.0f)) return 0;  // NaN too
    if (f >= 4294967296.0f) return UINT32_MAX;
    return (uint32_t)f;
}
#else
inline uint32_t truncate_word(float f) {
    if (f != f) return 0;
    if (f >= 2147483648.0f) return (uint32_t)INT32_MAX;
    if (f < -2147483648.0f) return (uint32_t)INT32_MIN;
    return (uint32_t)(int32_t)f;
}
#endif

inline uint32_t coarse_mask(uint32_t w) {
    if (w < 16) return w & ~1u;
    if (w < 32) return w & ~3u;
    if (w < 64) return w & ~7u;
    if (w < 256) return w & ~15u;
    return w & ~31u;
}

uint64_t invalidated_at(cache_record_s* rec) {
    return atomic_word<uint64_t>(rec->invalidated_at).load(std::memory_order_relaxed);
}

uint16_t entry_count(cache_search_entry_s* e) {
    return atomic_word<uint16_t>(e->count).load(std::memory_order_relaxed);
}

bool try_lock(cache_search_entry_s* e) {
    uint16_t free_value = 0;
    return atomic_word<uint16_t>(e->lock).compare_exchange_strong(free_value, 1, std::memory_order_acquire,
                                                                       std::memory_order_relaxed);
}

// Back-off from 100 us up to 1 ms per try; false after a second of failures.
bool lock_entry(cache_search_entry_s* e) {
    if (try_lock(e)) return true;
    const uint64_t first = time_usec();
    uint64_t wait = 100;
    for (;;) {
        if (time_usec() - first >= LOCK_GIVE_UP_US) return false;
        zolvex::usleep_interruptible(wait);
        if (wait < 1000) wait += 100;
        if (try_lock(e)) return true;
    }
}

void unlock_entry(cache_search_entry_s* e) {
    atomic_word<uint16_t>(e->lock).store(0, std::memory_order_release);
}

// The entry under the coarse key, created empty when new. Key 0 cannot be
// stored and key 1 is the cache record: neither is a result entry.
cache_search_entry_s* find_entry(cache_record_s* rec, uint64_t coarse) {
    if (coarse == 0 || coarse == CACHE_SEARCH_RECORD_KEY) return nullptr;
    return (cache_search_entry_s*)pers_hash_table_get(rec->table, coarse);
}

// Makes room before a lookup that may add an entry: at the bound, the
// oldest entries are dropped. Whoever sees the bound reached waits for the
// drop, so no thread races past it while another is about to drop.
void keep_bound(cache_record_s* rec) {
    pers_hash_table_s* t = rec->table;
    const unsigned max = g_max_entries.load(std::memory_order_relaxed);
    if (pers_hash_table_entry_count(t) <= max) return;  // the record and fewer than max
    pthread_rwlock_wrlock(&g_drop_lock);
    if (pers_hash_table_entry_count(t) > max) {
        // Looked up now, the record is the newest entry and is never dropped.
        pers_hash_table_get(t, CACHE_SEARCH_RECORD_KEY);
        const unsigned n = pers_hash_table_entry_count(t);
        const unsigned keep = max > 2 * CACHE_SEARCH_DROP_BATCH ? max - CACHE_SEARCH_DROP_BATCH : max / 2;
        pers_hash_table_remove_oldest(t, n - 1 - keep);
    }
    pthread_rwlock_unlock(&g_drop_lock);
}

}  // namespace

int cache_search_init(int pool_id, vectpool_conf_s* conf) {
    mutex_lock(&g_mutex);
    if (g_cache.load(std::memory_order_relaxed)) {
        g_users++;
        mutex_unlock(&g_mutex);
        return 0;
    }
    vectpool_conf_s c;
    memset(&c, 0, sizeof c);
    c.numa_node = -1;
    if (conf) c = *conf;
    // Memory only, and no copying cache in front of memory.
    c.persistent = 0;
    c.cache_entries = 0;
    c.cache_mode = DATA_CACHE_NONE;
    c.memory_lock = 0;
    pers_hash_table_s* t = pers_hash_table_init(CACHE_SEARCH_ENTRY_BYTES, pool_id, &c);
    cache_record_s* rec = t ? (cache_record_s*)pers_hash_table_get(t, CACHE_SEARCH_RECORD_KEY) : nullptr;
    if (!rec) {
        pers_hash_table_free(t);
        mutex_unlock(&g_mutex);
        LOG_E("result cache could not be created\n");
        return -1;
    }
    rec->table = t;
    rec->invalidated_at = 0;
    g_users = 1;
    g_cache.store(rec, std::memory_order_release);
    mutex_unlock(&g_mutex);
    return 0;
}

void cache_search_destroy() {
    mutex_lock(&g_mutex);
    cache_record_s* rec = g_cache.load(std::memory_order_relaxed);
    if (rec && g_users > 0 && --g_users == 0) {
        pers_hash_table_s* t = rec->table;
        g_cache.store(nullptr, std::memory_order_release);
        pers_hash_table_free(t);
    }
    mutex_unlock(&g_mutex);
}

void cache_search_invalidate() {
    cache_record_s* rec = g_cache.load(std::memory_order_acquire);
    if (!rec) return;
    // Adders of several indexes race here; the time never goes back.
    const uint64_t now = time_usec();
    atomic_word<uint64_t> at(rec->invalidated_at);
    uint64_t seen = at.load(std::memory_order_relaxed);
    while (seen < now && !at.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

uint32_t cache_search_new_tag() {
    uint32_t tag;
    do tag = g_next_tag.fetch_add(1, std::memory_order_relaxed) + 1;
    while (tag == 0);
    return tag;
}

unsigned cache_search_entry_count() {
    cache_record_s* rec = g_cache.load(std::memory_order_acquire);
    if (!rec) return 0;
    const unsigned n = pers_hash_table_entry_count(rec->table);
    return n > 0 ? n - 1 : 0;
}

void cache_search_set_max_entries(unsigned n) {
    g_max_entries.store(n == 0 || n > CACHE_SEARCH_MAX_ENTRIES ? (unsigned)CACHE_SEARCH_MAX_ENTRIES : n,
                        std::memory_order_relaxed);
}

void cache_search_set_enabled(int on) { g_enabled.store(on != 0, std::memory_order_relaxed); }

pers_hash_table_s* cache_search_table() {
    cache_record_s* rec = g_cache.load(std::memory_order_acquire);
    return rec ? rec->table : nullptr;
}

uint64_t cache_vector_to_key(const float* v, int dim, int partition, uint32_t index_tag, cache_keys_s* keys) {
    const size_t n = (v && dim > 0) ? (size_t)dim : 0;
    XXH64_state_t near_state, coarse_state;
    XXH64_reset(&near_state, 0);
    XXH64_reset(&coarse_state, 0);
    uint32_t words[KEY_CHUNK];
    for (size_t i = 0; i < n; i += KEY_CHUNK) {
        const size_t m = n - i < KEY_CHUNK ? n - i : KEY_CHUNK;
        for (size_t j = 0; j < m; j++) words[j] = truncate_word(v[i + j]) & ~1u;
        XXH64_update(&near_state, words, m * sizeof(uint32_t));
        for (size_t j = 0; j < m; j++) words[j] = coarse_mask(words[j]);
        XXH64_update(&coarse_state, words, m * sizeof(uint32_t));
    }
    const uint32_t tail[2] = {(uint32_t)partition, index_tag};
    XXH64_update(&coarse_state, tail, sizeof tail);
    cache_keys_s k;
    // The raw patterns: an exact hit is this very vector, not merely one
    // whose components truncate alike.
    k.exact = XXH64(n ? (const void*)v : (const void*)"", n * sizeof(float), 0);
    k.near = XXH64_digest(&near_state);
    k.coarse = XXH64_digest(&coarse_state);
    if (keys) *keys = k;
    return k.coarse;
}

int cache_search_results_get(const float* v, int dim, uint16_t bound, int partition, uint32_t index_tag,
                             cache_results_s* out, uint32_t max) {
    cache_record_s* rec = g_cache.load(std::memory_order_acquire);
    if (!rec || !out || !v || dim <= 0) return -1;
    if (!g_enabled.load(std::memory_order_relaxed)) return -1;
    if (!out->ids) max = 0;
    cache_keys_s keys;
    cache_vector_to_key(v, dim, partition, index_tag, &keys);

    int code = -1;
    keep_bound(rec);
    pthread_rwlock_rdlock(&g_drop_lock);
    cache_search_entry_s* e = find_entry(rec, keys.coarse);
    if (e && entry_count(e) != 0 && lock_entry(e)) {
        const uint16_t count = entry_count(e);
        if (count != 0) {
            const uint32_t n = count < max ? count : max;
            if (n) memcpy(out->ids, e->ids, (size_t)n * sizeof(uint32_t));
            out->count = (uint16_t)n;
            out->bound = e->bound;
            out->elapsed = e->elapsed;
            const uint64_t exact = e->exact_key, near = e->near_key, stored_at = e->stored_at;
            const uint16_t entry_bound = e->bound;
            unlock_entry(e);
            if (entry_bound < bound || stored_at < invalidated_at(rec))
                code = 2;
            else if (exact == keys.exact)
                code = 0;
            else if (near == keys.near)
                code = 1;
            else
                code = 2;
        } else {
            unlock_entry(e);
        }
    }
    pthread_rwlock_unlock(&g_drop_lock);
    return code;
}

int cache_search_results_set(const float* v, int dim, uint16_t bound, int partition, uint32_t index_tag,
                             uint32_t elapsed, const uint32_t* ids, uint32_t n) {
    return cache_search_results_set_at(v, dim, bound, partition, index_tag, elapsed, ids, n, 0);
}

int cache_search_results_set_at(const float* v, int dim, uint16_t bound, int partition, uint32_t index_tag,
                                uint32_t elapsed, const uint32_t* ids, uint32_t n, uint64_t seen_at) {
    cache_record_s* rec = g_cache.load(std::memory_order_acquire);
    if (!rec || !v || dim <= 0 || (n && !ids)) return -1;
    if (!g_enabled.load(std::memory_order_relaxed)) return 0;
    cache_keys_s keys;
    cache_vector_to_key(v, dim, partition, index_tag, &keys);

    int rc = 0;
    keep_bound(rec);
    pthread_rwlock_rdlock(&g_drop_lock);
    cache_search_entry_s* e = find_entry(rec, keys.coarse);
    if (e) {
        if (!lock_entry(e)) {
            rc = -1;
        } else {
            if (!(e->bound >= bound && invalidated_at(rec) < e->stored_at)) {
                const uint32_t m = n < CACHE_SEARCH_MAX_IDS ? n : CACHE_SEARCH_MAX_IDS;
                if (m) memcpy(e->ids, ids, (size_t)m * sizeof(uint32_t));
                e->bound = bound;
                atomic_word<uint16_t>(e->count).store((uint16_t)m, std::memory_order_relaxed);
                e->elapsed = elapsed;
                e->exact_key = keys.exact;
                e->near_key = keys.near;
                e->stored_at = seen_at ? seen_at : time_usec();
            }
            unlock_entry(e);
        }
    }
    pthread_rwlock_unlock(&g_drop_lock);
    return rc;
}
