// Vector data cache: keeps the most read slots of a file-backed vector store
// in RAM.
//
// Mode 1 pins the memory of each slot handed to it (mlock) and answers no
// gets; it locks at most max_entries slots. Mode 2 keeps copies of up to
// max_entries slots in an LRU cache keyed by the 32-bit slot id; a full cache
// evicts its least recently used entry. Key 0 is never cached.
//
// Thread-safe: gets take a read lock (and the write lock for the LRU move),
// adds, removes and clears take the write lock. Readers that may race with
// adds use data_cache_get_copy, which copies the entry out under the lock; the
// address data_cache_get returns stays valid memory for the life of the cache,
// but a concurrent add may evict the entry and overwrite it.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "storage/int32find.h"
#include "storage/mempool.h"

enum data_cache_mode_t : int {
    DATA_CACHE_NONE = 0,
    DATA_CACHE_LOCK = 1,  // lock the slots' memory in place
    DATA_CACHE_COPY = 2,  // keep copies in an LRU cache
};

struct data_cache_entry_s {
    uint32_t key;
    data_cache_entry_s* bucket_next;
    data_cache_entry_s* lru_next;  // towards the tail (least recently used)
    data_cache_entry_s* lru_prev;  // towards the head
    void* locked;                  // mode 1: the locked slot
    // mode 2: the copy of the slot's data follows
};
static_assert(sizeof(data_cache_entry_s) == 40, "entry header is 40 bytes");

struct data_cache_s {
    data_cache_entry_s** buckets;
    uint32_t bucket_count;  // power of two, 16 to 4096
    uint32_t entries;       // mode 2: cached copies; mode 1: locked slots
    uint32_t max_entries;
    uint32_t highest_key;   // keys above it are misses without a lock
    size_t entry_size;      // the slot size
    size_t stride;          // 40, or entry_size + 40 in mode 2
    data_cache_mode_t mode;
    data_cache_entry_s* head;  // most recently used
    data_cache_entry_s* tail;  // least recently used
    mempool_s* pool;
    int32find_s mlock;  // mode 1: slot ids whose memory is locked
    uint32_t lock_limit;  // mode 1: locked slots allowed (max entries, within the set's room)
    pthread_rwlock_t lock;
};

// Null when an argument is 0 or memory is short.
data_cache_s* data_cache_init(size_t entry_size, unsigned max_entries, data_cache_mode_t mode);
// Mode 2: address of the cached copy, moved to the LRU head; null on a miss.
// Always null in mode 1.
void* data_cache_get(data_cache_s* c, unsigned key);
// Mode 2: copies the cached entry (entry_size bytes) into dst under the lock
// and moves it to the LRU head. 1 on a hit, 0 on a miss (dst untouched).
int data_cache_get_copy(data_cache_s* c, unsigned key, void* dst);
// 1 when the key is now cached (mode 2) or its slot locked (mode 1); 0 when
// nothing was done: null cache or src, key 0, mode 1 at its limit, or no entry
// to be had.
int data_cache_add(data_cache_s* c, unsigned key, const void* src);
// 1 when an entry was removed, else 0 (always 0 in mode 1).
int data_cache_remove(data_cache_s* c, unsigned key);
// Mode 2: empties the cache. Mode 1: slots stay locked (until their store
// unmaps them) and stay counted.
void data_cache_clear(data_cache_s* c);
// New limit; mode 2 evicts down to it as further keys arrive.
void data_cache_set_max_entries(data_cache_s* c, unsigned max);
void data_cache_stats(data_cache_s* c, unsigned* entries, unsigned* max_entries, unsigned* highest_key);
void data_cache_destroy(data_cache_s* c);
