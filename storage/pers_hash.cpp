#include "storage/pers_hash.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "platform/platform.h"
#include "runtime/clock.h"
#include "runtime/cond.h"
#include "runtime/log.h"

static_assert(sizeof(pers_hash_entry_s) == PERS_HASH_ENTRY_HEADER, "entry header is part of the file format");
#if !ZOLVEX_MACOS
static_assert(offsetof(pers_hash_free_s, ids) == 48, "free-slot record is part of the file format");
#else
// That platform's larger mutex moves the ids (files never move between the
// builds); the capacity still counts from 48, and the slot, 48 bytes longer
// than the payload, holds them while they start within 96 bytes.
static_assert(offsetof(pers_hash_free_s, ids) <= 2 * PERS_HASH_ENTRY_HEADER, "free-slot ids overrun the slot");
#endif

static inline pers_hash_entry_s* entry_at(pers_hash_table_s* t, unsigned id) {
    return (pers_hash_entry_s*)t->storage->get(id);
}

static inline void* payload_of(pers_hash_entry_s* e) { return (char*)e + PERS_HASH_ENTRY_HEADER; }

static inline unsigned bucket_of(uint64_t key) { return (unsigned)(key % PERS_HASH_BUCKETS); }

static inline pthread_mutex_t* bucket_mutex(pers_hash_table_s* t, unsigned b) {
    return &t->mutexes[b & (PERS_HASH_MUTEXES - 1)];
}

static inline uint32_t free_capacity(uint64_t payload_size) {
    return payload_size < 48 ? 0 : (uint32_t)((payload_size - 48) / 4);
}

// Age-list helpers: the caller holds age_mutex.
static void age_unlink(pers_hash_table_s* t, pers_hash_entry_s* e) {
    if (e->age_prev)
        e->age_prev->age_next = e->age_next;
    else
        t->age_head = e->age_next;
    if (e->age_next)
        e->age_next->age_prev = e->age_prev;
    else
        t->age_tail = e->age_prev;
    e->age_prev = e->age_next = NULL;
}

static void age_append(pers_hash_table_s* t, pers_hash_entry_s* e) {
    e->age_next = NULL;
    e->age_prev = t->age_tail;
    if (t->age_tail)
        t->age_tail->age_next = e;
    else
        t->age_head = e;
    t->age_tail = e;
}

static void age_insert_before(pers_hash_table_s* t, pers_hash_entry_s* e, pers_hash_entry_s* at) {
    e->age_next = at;
    e->age_prev = at->age_prev;
    if (at->age_prev)
        at->age_prev->age_next = e;
    else
        t->age_head = e;
    at->age_prev = e;
}

// Places a restored entry by its time; equal times keep slot order. `last` is
// the entry placed just before, a good starting point since slots are mostly
// in time order already.
static void age_insert_sorted(pers_hash_table_s* t, pers_hash_entry_s* e, pers_hash_entry_s* last) {
    if (!t->age_tail || e->time >= t->age_tail->time) {
        age_append(t, e);
        return;
    }
    if (e->time < t->age_head->time) {
        age_insert_before(t, e, t->age_head);
        return;
    }
    pers_hash_entry_s* cur = (last && last->time <= e->time) ? last : t->age_head;
    while (cur && cur->time <= e->time) cur = cur->age_next;
    // cur exists: e is older than the tail
    age_insert_before(t, e, cur);
}

static int cmp_u32(const void* a, const void* b) {
    uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    return x < y ? -1 : x > y;
}

// The saved free slots come from a file: each must be a free slot of this
// store, saved once, or handing it out would overwrite a live entry.
static bool free_record_valid(pers_hash_table_s* t) {
    pers_hash_free_s* rec = t->free_slots;
    const uint32_t n = rec->count, slots = t->storage->size();
    if (rec->capacity != free_capacity(t->payload_size) || n > rec->capacity) return false;
    if (n == 0) return true;
    uint32_t* ids = (uint32_t*)malloc((size_t)n * sizeof(uint32_t));
    if (!ids) return false;
    memcpy(ids, rec->ids, (size_t)n * sizeof(uint32_t));
    qsort(ids, n, sizeof(uint32_t), cmp_u32);
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; i++) {
        if (ids[i] == 0 || ids[i] >= slots || (i > 0 && ids[i] == ids[i - 1]))
            ok = false;
        else if (entry_at(t, ids[i])->key != 0)
            ok = false;
    }
    free(ids);
    return ok;
}

static void rebuild(pers_hash_table_s* t) {
    const uint32_t slots = t->storage->size();
    pers_hash_entry_s* last = NULL;
    mutex_lock(&t->age_mutex);
    for (uint32_t id = 1; id < slots; id++) {
        pers_hash_entry_s* e = entry_at(t, id);
        if (e->key == 0) continue;
        e->slot = id;
        e->next = e->age_prev = e->age_next = NULL;
        age_insert_sorted(t, e, last);
        last = e;
        // No other thread sees the table yet; a bucket mutex taken here,
        // inside the age-list mutex, would only invert the lock order.
        unsigned b = bucket_of(e->key);
        e->next = t->buckets[b];
        t->buckets[b] = e;
        __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED);
    }
    mutex_unlock(&t->age_mutex);
}

static void release(pers_hash_table_s* t, int mutexes) {
    for (int i = 0; i < mutexes && i < PERS_HASH_MUTEXES; i++) pthread_mutex_destroy(&t->mutexes[i]);
    if (mutexes > PERS_HASH_MUTEXES) pthread_mutex_destroy(&t->age_mutex);
    delete t->storage;
    free(t);
}

pers_hash_table_s* pers_hash_table_init(size_t payload_size, int pool_id, vectpool_conf_s* conf) {
    if (payload_size > UINT32_MAX - 64) return NULL;  // slot size is 32-bit
    if (payload_size < 32) payload_size = 32;
    payload_size = (payload_size + 7) & ~(size_t)7;
    const uint64_t slot_size = payload_size + PERS_HASH_ENTRY_HEADER;

    pers_hash_table_s* t = (pers_hash_table_s*)calloc(1, sizeof(pers_hash_table_s));
    if (!t) return NULL;
    t->payload_size = payload_size;
    t->storage = new (std::nothrow)
        vectpool_c((unsigned)slot_size, slot_size * PERS_HASH_SLOTS_PER_CHUNK, 64, pool_id, conf);
    if (!t->storage || !t->storage->ok()) {
        release(t, 0);
        return NULL;
    }
    int made = 0;
    for (; made < PERS_HASH_MUTEXES; made++)
        if (pthread_mutex_init(&t->mutexes[made], NULL) != 0) {
            release(t, made);
            return NULL;
        }
    if (pthread_mutex_init(&t->age_mutex, NULL) != 0) {
        release(t, made);
        return NULL;
    }
    made++;

    if (t->storage->size() == 0) {
        unsigned id = 0;
        pers_hash_free_s* rec = (pers_hash_free_s*)t->storage->alloc(&id, 1);
        if (!rec || id != 0) {
            release(t, made);
            return NULL;
        }
        rec->count = 0;
        rec->capacity = free_capacity(payload_size);
        t->free_slots = rec;
    } else {
        t->free_slots = (pers_hash_free_s*)t->storage->get(0);
        if (!free_record_valid(t)) {
            LOG_CRITICAL("corrupted hash table pool (free slots)\n");
            release(t, made);
            return NULL;
        }
    }
    // Whatever the file held in these bytes belongs to a process long gone.
    if (pthread_mutex_init(&t->free_slots->mutex, NULL) != 0) {
        release(t, made);
        return NULL;
    }
    if (t->storage->size() > 1) rebuild(t);
    return t;
}

void* pers_hash_table_get(pers_hash_table_s* t, uint64_t key) {
    if (!t || key == 0) return NULL;
    const unsigned b = bucket_of(key);
    pthread_mutex_t* m = bucket_mutex(t, b);
    mutex_lock(m);
    for (pers_hash_entry_s* e = t->buckets[b]; e; e = e->next) {
        if (e->key != key) continue;
        // Stamped under the age lock so the list stays in time order.
        mutex_lock(&t->age_mutex);
        e->time = time_usec();
        if (e != t->age_tail) {
            age_unlink(t, e);
            age_append(t, e);
        }
        mutex_unlock(&t->age_mutex);
        mutex_unlock(m);
        return payload_of(e);
    }

    pers_hash_entry_s* e = NULL;
    unsigned id = 0;
    pers_hash_free_s* rec = t->free_slots;
    mutex_lock(&rec->mutex);
    if (rec->count > 0) {
        id = rec->ids[--rec->count];
        e = entry_at(t, id);
    }
    mutex_unlock(&rec->mutex);
    if (!e) e = (pers_hash_entry_s*)t->storage->alloc(&id, 1);
    if (!e) {
        mutex_unlock(m);
        return NULL;
    }
    memset(e, 0, PERS_HASH_ENTRY_HEADER + t->payload_size);
    e->key = key;
    e->slot = id;
    e->next = t->buckets[b];
    t->buckets[b] = e;
    __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED);
    mutex_lock(&t->age_mutex);
    e->time = time_usec();
    age_append(t, e);
    mutex_unlock(&t->age_mutex);
    mutex_unlock(m);
    return payload_of(e);
}

// Removes the key's entry; with `only` set, only that entry and only while
// its time is still before `cutoff` (an ageing pass must not drop an entry
// that another thread looked up meanwhile).
static bool remove_entry(pers_hash_table_s* t, uint64_t key, pers_hash_entry_s* only, uint64_t cutoff) {
    const unsigned b = bucket_of(key);
    pthread_mutex_t* m = bucket_mutex(t, b);
    mutex_lock(m);
    pers_hash_entry_s** link = &t->buckets[b];
    while (*link && (only ? *link != only : (*link)->key != key)) link = &(*link)->next;
    pers_hash_entry_s* e = *link;
    if (!e || (only && e->time >= cutoff)) {
        mutex_unlock(m);
        return false;
    }
    *link = e->next;
    e->next = NULL;
    mutex_lock(&t->age_mutex);
    age_unlink(t, e);
    e->key = 0;
    mutex_unlock(&t->age_mutex);
    __atomic_sub_fetch(&t->count, 1, __ATOMIC_RELAXED);
    pers_hash_free_s* rec = t->free_slots;
    mutex_lock(&rec->mutex);
    if (rec->count < rec->capacity) rec->ids[rec->count++] = e->slot;
    mutex_unlock(&rec->mutex);
    mutex_unlock(m);
    return true;
}

bool pers_hash_table_remove(pers_hash_table_s* t, uint64_t key) {
    if (!t || key == 0) return false;
    return remove_entry(t, key, NULL, 0);
}

unsigned pers_hash_table_remove_old_entries(pers_hash_table_s* t, unsigned seconds, unsigned max) {
    if (!t || seconds == 0) return 0;
    const uint64_t now = time_usec(), span = (uint64_t)seconds * 1000000ull;
    if (now <= span) return 0;
    const uint64_t cutoff = now - span;
    unsigned removed = 0;
    for (;;) {
        mutex_lock(&t->age_mutex);
        pers_hash_entry_s* h = t->age_head;
        if (!h || h->time >= cutoff) {
            mutex_unlock(&t->age_mutex);
            break;
        }
        const uint64_t key = h->key;
        mutex_unlock(&t->age_mutex);
        // A failure means another thread moved or removed the head: look again.
        if (remove_entry(t, key, h, cutoff)) removed++;
        if (max && removed >= max) break;
    }
    return removed;
}

unsigned pers_hash_table_remove_oldest(pers_hash_table_s* t, unsigned max) {
    if (!t) return 0;
    unsigned removed = 0;
    while (removed < max) {
        // A slot the stack cannot take would never be used again.
        pers_hash_free_s* rec = t->free_slots;
        mutex_lock(&rec->mutex);
        const bool room = rec->count < rec->capacity;
        mutex_unlock(&rec->mutex);
        if (!room) break;
        mutex_lock(&t->age_mutex);
        pers_hash_entry_s* h = t->age_head;
        if (!h) {
            mutex_unlock(&t->age_mutex);
            break;
        }
        const uint64_t key = h->key, time = h->time;
        mutex_unlock(&t->age_mutex);
        // Only while it is still that entry, not looked up since: otherwise
        // look again.
        if (remove_entry(t, key, h, time + 1)) removed++;
    }
    return removed;
}

unsigned pers_hash_table_entry_count(pers_hash_table_s* t) {
    return t ? __atomic_load_n(&t->count, __ATOMIC_RELAXED) : 0;
}

int pers_hash_table_sync(pers_hash_table_s* t, unsigned seconds) {
    if (!t) return -1;
    return t->storage->sync(seconds);
}

int pers_hash_table_sync_all(unsigned seconds) { return vector_sync_all(seconds); }

void pers_hash_table_free(pers_hash_table_s* t) {
    if (!t) return;
    t->storage->sync(0);
    // Wait out any operation still inside the table, one mutex at a time in
    // lock order. Holding all 65 at once would protect nothing more: a caller
    // that comes later finds the table gone either way.
    for (int i = 0; i < PERS_HASH_MUTEXES; i++) {
        mutex_lock(&t->mutexes[i]);
        mutex_unlock(&t->mutexes[i]);
    }
    mutex_lock(&t->age_mutex);
    mutex_unlock(&t->age_mutex);
    pthread_mutex_destroy(&t->free_slots->mutex);
    delete t->storage;
    t->storage = NULL;
    t->free_slots = NULL;
    memset(t->buckets, 0, sizeof t->buckets);
    t->age_head = t->age_tail = NULL;
    for (int i = 0; i < PERS_HASH_MUTEXES; i++) pthread_mutex_destroy(&t->mutexes[i]);
    pthread_mutex_destroy(&t->age_mutex);
    free(t);
}
