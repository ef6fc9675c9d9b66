/*
 * Serves cached slot data from entries that sit in two structures at once: a hash chain for lookup
 * and a doubly linked list for recency. A get searches under the read lock, then takes the write
 * lock to move its hit to the head; an add updates in place, takes a new pool entry, or reuses the
 * tail. Every path that gives up or reuses a single entry must unlink it from both structures
 * first. Mode 1 uses neither: it records slot ids in an integer set, pins their memory and counts
 * them in the same entries field. The highest key seen lets lookups reject larger keys without
 * locking.
 */
#include "storage/data_cache.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/bits.h"
#include "runtime/log.h"
#include "runtime/mmap.h"

static_assert(offsetof(data_cache_entry_s, key) == 0 && offsetof(data_cache_entry_s, bucket_next) == 8 &&
                  offsetof(data_cache_entry_s, lru_next) == 16 && offsetof(data_cache_entry_s, lru_prev) == 24 &&
                  offsetof(data_cache_entry_s, locked) == 32,
              "entry header layout");

enum : uint32_t {
    MIN_BUCKETS = 16,
    MAX_BUCKETS = 4096,
    // Mode 1 never locks more slots than this; its set is sized at twice the
    // limit so that lookups stay short and it never fills.
    MAX_LOCKED = 1000000,
};

static inline uint32_t bucket_of(const data_cache_s* c, uint32_t key) {
    // The mask needs a power-of-two bucket_count. As the multiplier is odd, any bucket_count
    // consecutive keys fall into different buckets.
    return (uint32_t)(key * 0x9E3779B1u) & (c->bucket_count - 1);
}

// The data starts right after the 40-byte header. Only mode 2 entries have these bytes; see
// stride.
static inline void* entry_data(data_cache_entry_s* e) { return (char*)e + sizeof(data_cache_entry_s); }

// Read without the lock, hence atomic. Removing or evicting an entry does not lower it, so it is
// only an upper bound: a key below it may still be absent.
static inline uint32_t highest(const data_cache_s* c) { return __atomic_load_n(&c->highest_key, __ATOMIC_RELAXED); }

data_cache_s* data_cache_init(size_t entry_size, unsigned max_entries, data_cache_mode_t mode) {
    if (entry_size == 0 || max_entries == 0 || (mode != DATA_CACHE_LOCK && mode != DATA_CACHE_COPY)) return NULL;
    // Keeps the stride, entry_size + 40, within the int that mempool_init is given.
    if (mode == DATA_CACHE_COPY && entry_size > (size_t)INT_MAX - 64) return NULL;
    data_cache_s* c = (data_cache_s*)calloc(1, sizeof(data_cache_s));
    if (!c) return NULL;
    c->entry_size = entry_size;
    c->max_entries = max_entries;
    c->mode = mode;
    c->stride = sizeof(data_cache_entry_s) + (mode == DATA_CACHE_COPY ? entry_size : 0);

    // Aims at about four entries per chain until the cap applies: 200 entries give 50, rounded up
    // to 64 buckets, while 1,000,000 entries share 4096 buckets, about 244 each.
    uint32_t want = max_entries / 4;
    uint32_t nb = want <= MIN_BUCKETS ? MIN_BUCKETS : next_power_of_2(want);
    if (nb > MAX_BUCKETS) nb = MAX_BUCKETS;
    c->bucket_count = nb;
    c->buckets = (data_cache_entry_s**)calloc(nb, sizeof(data_cache_entry_s*));

    int max_items = max_entries > INT_MAX ? INT_MAX : (int)max_entries;
    int per_chunk = max_items / 10 > 0 ? max_items / 10 : 1;
    c->pool = mempool_init((int)c->stride, per_chunk, 0, max_items, 0);

    bool ok = c->buckets && c->pool;
    if (ok && mode == DATA_CACHE_LOCK) {
        c->lock_limit = max_entries < MAX_LOCKED ? max_entries : MAX_LOCKED;
        int32find_init(&c->mlock, (int)(c->lock_limit * 2), "mlock");
        ok = c->mlock.slots != NULL;
    }
    // The lock is initialised last, so the cleanup below never has one to destroy. It can test the
    // other members because calloc left them null.
    if (ok && pthread_rwlock_init(&c->lock, NULL) != 0) ok = false;
    if (!ok) {
        if (c->mlock.slots) int32find_free(&c->mlock);
        if (c->pool) mempool_destroy(c->pool);
        free(c->buckets);
        free(c);
        return NULL;
    }
    return c;
}

// Callers hold the lock (either kind).
static data_cache_entry_s* find(data_cache_s* c, uint32_t key) {
    for (data_cache_entry_s* e = c->buckets[bucket_of(c, key)]; e; e = e->bucket_next)
        if (e->key == key) return e;
    return NULL;
}

// The rest hold the write lock.
static void lru_unlink(data_cache_s* c, data_cache_entry_s* e) {
    // A null lru_prev means e is the head, and a null lru_next means it is the tail, so the list
    // ends are moved in those cases.
    if (e->lru_prev)
        e->lru_prev->lru_next = e->lru_next;
    else
        c->head = e->lru_next;
    if (e->lru_next)
        e->lru_next->lru_prev = e->lru_prev;
    else
        c->tail = e->lru_prev;
    e->lru_next = e->lru_prev = NULL;
}

static void lru_push_head(data_cache_s* c, data_cache_entry_s* e) {
    e->lru_prev = NULL;
    e->lru_next = c->head;
    if (c->head) c->head->lru_prev = e;
    c->head = e;
    if (!c->tail) c->tail = e;
}

static void bucket_unlink(data_cache_s* c, data_cache_entry_s* e) {
    // The chain is chosen from e->key, so an entry must be unlinked before its key is changed. pp
    // points at the link leading to e, which makes the first entry no special case.
    data_cache_entry_s** pp = &c->buckets[bucket_of(c, e->key)];
    while (*pp && *pp != e) pp = &(*pp)->bucket_next;
    if (*pp) *pp = e->bucket_next;
    e->bucket_next = NULL;
}

static void unlink_entry(data_cache_s* c, data_cache_entry_s* e) {
    bucket_unlink(c, e);
    lru_unlink(c, e);
}

// Returns a hit with the write lock held, which the caller must release; on null no lock is held.
// Misses never take the write lock.
static data_cache_entry_s* lookup_and_touch(data_cache_s* c, uint32_t key) {
    if (c->mode != DATA_CACHE_COPY || key == 0 || key > highest(c)) return NULL;
    pthread_rwlock_rdlock(&c->lock);
    data_cache_entry_s* e = find(c, key);
    pthread_rwlock_unlock(&c->lock);
    if (!e) return NULL;
    pthread_rwlock_wrlock(&c->lock);
    // A read lock can't be upgraded, so it was dropped first. Another thread may have evicted or
    // removed the entry in between, so the earlier pointer can't be used.
    e = find(c, key);
    if (!e) {
        pthread_rwlock_unlock(&c->lock);
        return NULL;
    }
    if (c->head != e) {
        lru_unlink(c, e);
        lru_push_head(c, e);
    }
    return e;  // write lock still held
}

void* data_cache_get(data_cache_s* c, unsigned key) {
    if (!c) return NULL;
    data_cache_entry_s* e = lookup_and_touch(c, key);
    if (!e) return NULL;
    void* data = entry_data(e);
    pthread_rwlock_unlock(&c->lock);
    return data;
}

int data_cache_get_copy(data_cache_s* c, unsigned key, void* dst) {
    if (!c || !dst) return 0;
    data_cache_entry_s* e = lookup_and_touch(c, key);
    if (!e) return 0;
    // Copied before the unlock, so a concurrent add can't overwrite the entry halfway through.
    memcpy(dst, entry_data(e), c->entry_size);
    pthread_rwlock_unlock(&c->lock);
    return 1;
}

static int add_locked_slot(data_cache_s* c, uint32_t key, const void* src) {
    pthread_rwlock_wrlock(&c->lock);
    int rc = 1;
    // A key already in the set succeeds even at the limit, and is neither pinned nor counted
    // again.
    if (int32find_get(&c->mlock, key) == 0) {
        if (c->entries >= c->lock_limit || int32find_set(&c->mlock, key, 1) != 0) {
            rc = 0;
        } else {
            lock_memory((void*)src, c->entry_size);
            c->entries++;
        }
    }
    pthread_rwlock_unlock(&c->lock);
    return rc;
}

int data_cache_add(data_cache_s* c, unsigned key, const void* src) {
    if (!c || key == 0 || !src) return 0;
    if (c->mode == DATA_CACHE_LOCK) return add_locked_slot(c, key, src);

    pthread_rwlock_wrlock(&c->lock);
    data_cache_entry_s* e = find(c, key);
    if (e) {
        memcpy(entry_data(e), src, c->entry_size);
        if (c->head != e) {
            lru_unlink(c, e);
            lru_push_head(c, e);
        }
        pthread_rwlock_unlock(&c->lock);
        return 1;
    }
    // A lowered limit is reached by giving entries back as new keys arrive.
    while (c->entries > c->max_entries && c->tail) {
        data_cache_entry_s* old = c->tail;
        unlink_entry(c, old);
        mempool_free(c->pool, old, NULL);
        c->entries--;
    }
    e = NULL;
    if (c->entries < c->max_entries) {
        e = (data_cache_entry_s*)mempool_alloc(c->pool, NULL, NULL);
        if (e) c->entries++;
    }
    // Reached when the cache is full or the pool gave nothing. The tail entry is reused, so the
    // entry count stays the same; with no tail the add fails.
    if (!e) {
        e = c->tail;
        if (!e) {
            pthread_rwlock_unlock(&c->lock);
            return 0;
        }
        unlink_entry(c, e);
    }
    // Atomic because lookups read it without the lock. The comparison can be a plain read, since
    // it is written only under the write lock.
    if (key > c->highest_key) __atomic_store_n(&c->highest_key, key, __ATOMIC_RELAXED);
    e->key = key;
    e->locked = NULL;
    memcpy(entry_data(e), src, c->entry_size);
    uint32_t b = bucket_of(c, key);
    e->bucket_next = c->buckets[b];
    c->buckets[b] = e;
    lru_push_head(c, e);
    pthread_rwlock_unlock(&c->lock);
    return 1;
}

int data_cache_remove(data_cache_s* c, unsigned key) {
    if (!c || c->mode != DATA_CACHE_COPY || key == 0 || key > highest(c)) return 0;
    pthread_rwlock_wrlock(&c->lock);
    data_cache_entry_s* e = find(c, key);
    if (e) {
        unlink_entry(c, e);
        mempool_free(c->pool, e, NULL);
        c->entries--;
    }
    pthread_rwlock_unlock(&c->lock);
    return e ? 1 : 0;
}

void data_cache_clear(data_cache_s* c) {
    if (!c || c->mode != DATA_CACHE_COPY) return;
    pthread_rwlock_wrlock(&c->lock);
    data_cache_entry_s* e = c->head;
    while (e) {
        // Read before the entry goes back to the pool, after which its links may no longer be
        // relied on.
        data_cache_entry_s* next = e->lru_next;
        mempool_free(c->pool, e, NULL);
        e = next;
    }
    memset(c->buckets, 0, c->bucket_count * sizeof(data_cache_entry_s*));
    c->head = c->tail = NULL;
    c->entries = 0;
    // With 0 here, lookups miss at once until the next add.
    __atomic_store_n(&c->highest_key, 0, __ATOMIC_RELAXED);
    pthread_rwlock_unlock(&c->lock);
}

void data_cache_set_max_entries(data_cache_s* c, unsigned max) {
    if (!c || max == 0) return;
    pthread_rwlock_wrlock(&c->lock);
    c->max_entries = max;
    // The bucket count stays as it was, so raising the limit makes the chains longer.
    mempool_set_max_poolsize(c->pool, max > INT_MAX ? INT_MAX : (int)max);
    if (c->mode == DATA_CACHE_LOCK) {
        uint32_t room = c->mlock.capacity / 2;  // the set was sized for its first limit
        // A set with capacity 2048 allows at most 1024 slots, even if max is 5000. Slots already
        // locked above a lower limit stay; only new ones are refused.
        c->lock_limit = max < room ? max : room;
    }
    pthread_rwlock_unlock(&c->lock);
}

void data_cache_stats(data_cache_s* c, unsigned* entries, unsigned* max_entries, unsigned* highest_key) {
    // A null cache leaves the outputs unwritten, and each output pointer may be null.
    if (!c) return;
    pthread_rwlock_rdlock(&c->lock);
    if (entries) *entries = c->entries;
    if (max_entries) *max_entries = c->max_entries;
    if (highest_key) *highest_key = c->highest_key;
    pthread_rwlock_unlock(&c->lock);
}

// Takes no lock, so all other use must have ended. Addresses from data_cache_get end with the
// pool, and slots pinned in mode 1 are not unlocked here.
void data_cache_destroy(data_cache_s* c) {
    if (!c) return;
    if (c->mode == DATA_CACHE_LOCK) int32find_free(&c->mlock);
    mempool_destroy(c->pool);
    free(c->buckets);
    pthread_rwlock_destroy(&c->lock);
    free(c);
}
