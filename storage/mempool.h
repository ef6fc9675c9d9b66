// Item pools with 32-bit ids.
//
// A pool hands out fixed-size items carved from heap chunks that it keeps
// until it is reset or destroyed, and recycles freed items first in, first
// out. Every item carries a 32-byte header that ties it to its pool, catches
// double frees and foreign pointers, and carries one pointer-sized value from
// the freeing caller to the next user of the item.
//
// With ids, every item gets a 32-bit id (from 1) when it is first carved and
// keeps it for the life of the pool (until a reset): a reused item comes back
// with its old id. mempool_get_from_id takes no lock and may run on any
// thread while others allocate and free: the id map never moves under a
// reader (a grown map replaces the old one, which stays allocated until the
// pool is destroyed). It answers only for items in use; callers look up ids
// of items they know to be live.
//
// With a maximum, chunks are cut so that the pool holds at most that many
// items (the first chunk is never cut); once a chunk is refused the pool is
// full and only recycles. Every chunk is also cut to at most 4 GiB of items
// (its length is recorded in 32 bits). A chunk the heap refuses is logged
// ("pool chunk refused") once until a chunk is had again.
//
// Allocation, free and reset take the pool's mutex; misuse (foreign pool,
// foreign pointer, double free, lookup of a free item) is logged and refused.
#pragma once

#include <pthread.h>
#include <stdint.h>

// In front of every item's data.
struct mempool_item_s {
    mempool_item_s* next;  // free-list link; null while in use
    uint32_t id;           // 0 when the pool gives no ids
    uint16_t marker;       // MEMPOOL_MARKER
    uint8_t in_use;        // 1 while handed out; changed atomically
    uint8_t reserved;
    struct mempool_s* pool;
    void* value;  // carried from the freeing caller to the next user
};
static_assert(sizeof(mempool_item_s) == 32, "item header is 32 bytes");

#define MEMPOOL_MARKER 0x59AC

struct mempool_chunk_s;
struct mempool_map_s;

struct mempool_s {
    mempool_s* self;  // tells a live pool from a foreign pointer
    char* next_free;  // carving point in the current chunk
    char* chunk_end;
    uint32_t stride;  // (item size & ~7) + 40: header and at least one spare byte
    uint32_t items_per_chunk;
    uint32_t first_chunk_items;  // 0: same as the others
    uint32_t max_items;          // 0: no limit
    uint32_t items_total;        // items in all chunks so far
    int full;
    pthread_mutex_t mutex;
    int use_ids;           // read by lookups without the lock
    uint32_t next_id;      // read by lookups without the lock
    mempool_map_s* map;    // id -> item; read by lookups without the lock
    mempool_map_s* retired;  // replaced maps, freed with the pool
    mempool_item_s* free_head;
    mempool_item_s* free_tail;
    uint32_t in_use;
    uint32_t next_chunk;
    mempool_chunk_s* chunk_head;  // oldest first
    mempool_chunk_s* chunk_tail;
    int chunk_refused;  // the last chunk asked for could not be allocated (logged once)
};

// A pool of items of item_size bytes (items_per_chunk 0 means 256,
// first_chunk_items 0 means items_per_chunk, max_items 0 means no limit);
// no chunk is allocated yet. Null when memory is short or item_size < 0.
mempool_s* mempool_init(int item_size, int items_per_chunk, int first_chunk_items, int max_items, int use_ids);
// Takes effect the next time the pool needs a chunk; a full pool may grow again.
void mempool_set_max_poolsize(mempool_s* pool, int max);
// An item's data, or null. Writes the item's id and the value carried by its
// last free to *id and *value when those are not null.
void* mempool_alloc(mempool_s* pool, unsigned* id, void** value);
// The data of the item with that id while it is in use, else null. Lock-free.
void* mempool_get_from_id(mempool_s* pool, unsigned id);
// Returns an item, leaving value in it for its next user.
void mempool_free(mempool_s* pool, void* data, void* value);
// The same, finding the pool through the item's header.
void mempool_free_auto(void* data, void* value);
// Empties the pool: keeps the first chunk when it has a count of its own and
// neither free_all nor force is set, frees the other chunks, restarts ids at 1.
// -1 for a null pool or, unless force, when items are still in use.
int mempool_reset(mempool_s* pool, int free_all, int force);
// Calls fn for every item carved so far, under the pool's mutex: its data,
// the value it carries (which fn may change) and whether it is in use. Lets
// an owner release what free items carry before a reset or destroy.
typedef void (*mempool_visit_fn)(void* data, void** value, int in_use, void* arg);
void mempool_visit(mempool_s* pool, mempool_visit_fn fn, void* arg);
// Frees every chunk (items in use included), the id maps and the pool.
void mempool_destroy(mempool_s* pool);
