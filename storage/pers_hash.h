// Persistent hash table: 64-bit keys to fixed-size zeroed payloads.
//
// Entries are slots of a vector store, so a table over a file-backed store
// outlives the process: creating it again with the same payload size, pool id
// and conf rebuilds buckets and age order from the slots. Every lookup creates
// a missing entry and stamps it with the time (time_usec); entries age out
// oldest first. Removed entries' slots are kept in a stack in slot 0 and
// reused. Key 0 is never stored.
//
// Any thread may look up, remove and age out at once. Lock order: a bucket
// mutex, then the age-list mutex or the free-slot mutex. A returned payload is
// the caller's to guard; it stays mapped until the table is freed, but a
// concurrent remove of its key may hand the slot to another key.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "storage/vectpool.h"

#define PERS_HASH_BUCKETS 1031
#define PERS_HASH_MUTEXES 64
#define PERS_HASH_ENTRY_HEADER 48
#define PERS_HASH_SLOTS_PER_CHUNK 16384

// One storage slot from slot 1 on; the payload follows at offset 48. The
// pointers belong to the running process and are rebuilt on every opening.
struct pers_hash_entry_s {
    uint64_t key;   // 0: free slot
    uint64_t time;  // last lookup, microseconds
    uint32_t slot;  // own slot id
    uint32_t pad;
    pers_hash_entry_s* next;      // bucket chain
    pers_hash_entry_s* age_prev;  // older
    pers_hash_entry_s* age_next;  // newer
};

// Slot 0: a stack of the slots of removed entries.
struct pers_hash_free_s {
    pthread_mutex_t mutex;
    uint32_t count;
    uint32_t capacity;  // (payload size - 48) / 4, 0 below 48
    uint32_t ids[];
};

struct pers_hash_table_s {
    uint64_t payload_size;
    pthread_mutex_t mutexes[PERS_HASH_MUTEXES];  // bucket b: mutex b & 63
    pers_hash_entry_s* buckets[PERS_HASH_BUCKETS];
    uint32_t count;  // atomic
    vectpool_c* storage;
    pers_hash_free_s* free_slots;
    pers_hash_entry_s* age_head;  // oldest
    pers_hash_entry_s* age_tail;  // newest
    pthread_mutex_t age_mutex;
};

// payload_size is raised to at least 32 and to a multiple of 8, so that
// entries stay aligned. Null on failure, for a file-backed conf with a pool
// id outside 1 to 255, or when a restored free-slot record is damaged (logged).
pers_hash_table_s* pers_hash_table_init(size_t payload_size, int pool_id, vectpool_conf_s* conf);
// The key's payload, created zeroed when absent; null for a null table, key 0
// or when no slot can be had.
void* pers_hash_table_get(pers_hash_table_s* t, uint64_t key);
bool pers_hash_table_remove(pers_hash_table_s* t, uint64_t key);
// Removes entries not looked up for more than `seconds`, oldest first, at most
// max of them (0: no limit). Returns how many; 0 for a null table or seconds 0.
unsigned pers_hash_table_remove_old_entries(pers_hash_table_s* t, unsigned seconds, unsigned max);
// Removes up to max entries, oldest first, whatever their age: a bound on
// the table's size. Stops early rather than lose a slot when the free-slot
// stack is full. Returns how many; 0 for a null table.
unsigned pers_hash_table_remove_oldest(pers_hash_table_s* t, unsigned max);
unsigned pers_hash_table_entry_count(pers_hash_table_s* t);
// Flush when at least `seconds` passed since the last one (0: now).
int pers_hash_table_sync(pers_hash_table_s* t, unsigned seconds);
int pers_hash_table_sync_all(unsigned seconds);
// Flushes, releases the storage (its files stay) and frees the table.
void pers_hash_table_free(pers_hash_table_s* t);
