/*
 * Carves fixed-stride items out of malloc'ed chunks and recycles them through a free list, with an
 * optional array that turns an id into an item. An allocation takes the head of the free list
 * first, then carves from the current chunk, and asks for a new chunk only when that one is used
 * up. A free checks the header in front of the data, flips its in_use flag atomically and appends
 * the item to the list. The pool mutex guards lists, chunks and counters, while id lookups rely on
 * the order of release stores and acquire loads instead.
 */
#include "storage/mempool.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/cond.h"
#include "runtime/log.h"

// These offsets assume 8-byte pointers: next fills bytes 0 to 7, so id starts at 8.
static_assert(offsetof(mempool_item_s, id) == 8 && offsetof(mempool_item_s, marker) == 12 &&
                  offsetof(mempool_item_s, in_use) == 14 && offsetof(mempool_item_s, pool) == 16 &&
                  offsetof(mempool_item_s, value) == 24,
              "item header layout");

// Items start right behind this header. With an 8-byte aligned chunk, the first item's data lies
// at 24 + 32 = 56 bytes, so callers may count on 8-byte alignment of the data but not on 16.
struct mempool_chunk_s {
    mempool_chunk_s* next;
    uint32_t zero0;
    uint32_t number;
    uint32_t length;  // bytes of items
    uint32_t zero1;
};
static_assert(sizeof(mempool_chunk_s) == 24, "chunk header is 24 bytes");

// Entries are item pointers indexed by id. A map is never freed before the
// pool: a lookup may still be reading one that growth has replaced.
struct mempool_map_s {
    // Entries behind this header; an id must be below it before map_items is indexed.
    uint32_t capacity;
    uint32_t reserved;
    // Links retired maps, newest first, so that mempool_destroy can find them.
    mempool_map_s* older;
};

// Ids start at 1 and entry 0 stays unused, so the first map serves ids 1 to 255 and id 256 causes
// the first growth, to 512.
static const uint32_t kMapStep = 256;

static mempool_item_s** map_items(mempool_map_s* m) { return (mempool_item_s**)(m + 1); }
static char* chunk_items(mempool_chunk_s* c) { return (char*)(c + 1); }
// Plain pointer arithmetic without a check: on a caller's pointer, marker_ok must have passed
// first.
static mempool_item_s* header_of(void* data) { return (mempool_item_s*)((char*)data - sizeof(mempool_item_s)); }
static void* data_of(mempool_item_s* item) { return (char*)item + sizeof(mempool_item_s); }

mempool_s* mempool_init(int item_size, int items_per_chunk, int first_chunk_items, int max_items, int use_ids) {
    if (item_size < 0) return NULL;
    mempool_s* pool = (mempool_s*)calloc(1, sizeof *pool);
    if (pool == NULL) return NULL;
    pool->self = pool;
    // Rounding down and adding 40 keeps the stride a multiple of 8 with room for the 32-byte
    // header. Size 12 gives 8 + 40 = 48, which leaves 16 data bytes; size 16 gives 56, which
    // leaves 24.
    pool->stride = ((uint32_t)item_size & ~7u) + 40;
    pool->items_per_chunk = items_per_chunk > 0 ? (uint32_t)items_per_chunk : 256;
    pool->first_chunk_items = first_chunk_items > 0 ? (uint32_t)first_chunk_items : 0;
    pool->max_items = max_items > 0 ? (uint32_t)max_items : 0;
    mutex_create(&pool->mutex);
    pool->use_ids = use_ids != 0;
    pool->next_id = 1;
    return pool;
}

// A maximum below the current total takes no items back; it only makes the next request for a
// chunk fail.
void mempool_set_max_poolsize(mempool_s* pool, int max) {
    if (pool == NULL) return;
    mutex_lock(&pool->mutex);
    pool->max_items = max > 0 ? (uint32_t)max : 0;
    pool->full = 0;  // the new maximum decides at the next chunk
    mutex_unlock(&pool->mutex);
}

// Under the mutex. Appends a chunk and makes it current; 0, or -1.
static int add_chunk(mempool_s* pool) {
    // An empty chunk list means the pool is new or a reset kept nothing, so the special first
    // count applies again.
    uint32_t count = (pool->chunk_head == NULL && pool->first_chunk_items != 0) ? pool->first_chunk_items
                                                                              : pool->items_per_chunk;
    // The sum is taken in 64 bits so it cannot wrap. With a maximum of 100, 80 items so far and 64
    // per chunk, 144 is too many and the chunk is cut to 20.
    if (pool->max_items != 0 && pool->items_total != 0 &&
        (uint64_t)pool->max_items < (uint64_t)pool->items_total + count) {
        // Signed, because an uncut first chunk or a lowered maximum can put the total above the
        // limit.
        int64_t left = (int64_t)pool->max_items - pool->items_total;
        if (left <= 0) {
            LOG_E("pool maxsize exceeded: max %d current %d\n", (int)pool->max_items, (int)pool->items_total);
            // Keeps later allocations from trying to carve, and so from logging again, until the
            // maximum is set anew or the pool is reset.
            pool->full = 1;
            return -1;
        }
        count = (uint32_t)left;
    }
    // A chunk records the length of its items in 32 bits: a larger count is
    // cut to what fits (at least one item, as the stride is 32-bit too).
    if ((uint64_t)count * pool->stride > UINT32_MAX) count = UINT32_MAX / pool->stride;
    uint64_t length = (uint64_t)count * pool->stride;
    mempool_chunk_s* c = (mempool_chunk_s*)malloc(sizeof(mempool_chunk_s) + length);
    if (c == NULL) {
        // Once until a chunk is had again: a cache asks on every add.
        if (!pool->chunk_refused)
            LOG_E("pool chunk refused: %u items of %u bytes\n", (unsigned)count, (unsigned)pool->stride);
        pool->chunk_refused = 1;
        return -1;
    }
    pool->chunk_refused = 0;
    c->next = NULL;
    c->zero0 = 0;
    c->number = pool->next_chunk++;
    c->length = (uint32_t)length;
    c->zero1 = 0;
    if (pool->chunk_tail != NULL)
        pool->chunk_tail->next = c;
    else
        pool->chunk_head = c;
    pool->chunk_tail = c;
    // Abandoning the previous chunk loses nothing: its length is a whole number of strides, and
    // carve comes here only once less than one stride remains.
    pool->next_free = chunk_items(c);
    pool->chunk_end = pool->next_free + length;
    pool->items_total += count;
    return 0;
}

// Under the mutex. A larger map holding every entry of the current one,
// published for lookups; the old map is retired, not freed. 0, or -1.
static int grow_map(mempool_s* pool, uint32_t id) {
    mempool_map_s* old = pool->map;
    uint64_t cap = old != NULL ? (uint64_t)old->capacity * 2 : kMapStep;
    while (cap <= id) cap *= 2;
    if (cap > UINT32_MAX) return -1;
    // Zeroed, so an id not yet given out reads as a null item.
    mempool_map_s* m = (mempool_map_s*)calloc(1, sizeof(mempool_map_s) + cap * sizeof(mempool_item_s*));
    if (m == NULL) return -1;
    m->capacity = (uint32_t)cap;
    if (old != NULL) {
        memcpy(map_items(m), map_items(old), (size_t)old->capacity * sizeof(mempool_item_s*));
        old->older = pool->retired;
        pool->retired = old;
    }
    // Published only after the copy, so a lookup that loads the new map also sees the entries
    // taken over from the old one.
    __atomic_store_n(&pool->map, m, __ATOMIC_RELEASE);
    return 0;
}

// Under the mutex. A fresh item from the current chunk, with its id; null
// when no chunk can be had.
static mempool_item_s* carve(mempool_s* pool) {
    if (pool->next_free == NULL || (size_t)(pool->chunk_end - pool->next_free) < pool->stride) {
        if (add_chunk(pool) != 0) return NULL;
    }
    mempool_item_s* item = (mempool_item_s*)pool->next_free;
    pool->next_free += pool->stride;
    // Clears the header only; the data bytes keep whatever the chunk memory held.
    memset(item, 0, sizeof *item);
    item->marker = MEMPOOL_MARKER;
    item->pool = pool;
    if (pool->use_ids) {
        uint32_t id = pool->next_id;
        if ((pool->map == NULL || id >= pool->map->capacity) && grow_map(pool, id) != 0) {
            LOG_CRITICAL("malloc failed for pool map\n");
            // Ids stay off from here on, even after a reset: this item and later carved ones have
            // id 0, and lookups answer null for ids given out earlier too. The allocation itself
            // still succeeds.
            __atomic_store_n(&pool->use_ids, 0, __ATOMIC_RELAXED);
            return item;
        }
        item->id = id;
        // The entry is visible before next_id admits the id to lookups.
        __atomic_store_n(&map_items(pool->map)[id], item, __ATOMIC_RELEASE);
        __atomic_store_n(&pool->next_id, id + 1, __ATOMIC_RELEASE);
    }
    return item;
}

void* mempool_alloc(mempool_s* pool, unsigned* id, void** value) {
    if (pool == NULL) return NULL;
    if (pool->self != pool) {
        LOG_E("bad pool\n");
        return NULL;
    }
    mutex_lock(&pool->mutex);
    // The free list comes before the full flag, which is how a full pool goes on recycling.
    mempool_item_s* item = pool->free_head;
    if (item != NULL) {
        pool->free_head = item->next;
        if (pool->free_head == NULL) pool->free_tail = NULL;
        item->next = NULL;
    } else if (!pool->full) {
        item = carve(pool);
    }
    if (item == NULL) {
        mutex_unlock(&pool->mutex);
        return NULL;
    }
    pool->in_use++;
    mutex_unlock(&pool->mutex);

    // The item is off the list and belongs to this caller alone, so the rest needs no lock. The
    // flag is set last, so a lookup that sees 1 also sees the finished header.
    if (id != NULL) *id = item->id;
    if (value != NULL) *value = item->value;
    item->value = NULL;
    __atomic_store_n(&item->in_use, 1, __ATOMIC_RELEASE);
    return data_of(item);
}

void* mempool_get_from_id(mempool_s* pool, unsigned id) {
    if (pool == NULL || id == 0 || !__atomic_load_n(&pool->use_ids, __ATOMIC_RELAXED)) return NULL;
    // This acquire pairs with the release store in carve: an id below next_id already has its map
    // and entry in place. After a reset the map still holds old entries, and this test stops their
    // ids until carve has overwritten them.
    if (id >= __atomic_load_n(&pool->next_id, __ATOMIC_ACQUIRE)) return NULL;
    mempool_map_s* m = __atomic_load_n(&pool->map, __ATOMIC_ACQUIRE);
    if (m == NULL || id >= m->capacity) return NULL;
    mempool_item_s* item = __atomic_load_n(&map_items(m)[id], __ATOMIC_ACQUIRE);
    if (item == NULL) return NULL;
    if (item->id != id) {
        LOG_E("*** BUG *** mempool id does not match: %u %u\n", item->id, id);
        return NULL;
    }
    if (__atomic_load_n(&item->in_use, __ATOMIC_ACQUIRE) != 1) {
        LOG_E("block is already free\n");
        return NULL;
    }
    return data_of(item);
}

// Checks shared by both frees, then puts the item at the tail of the free list.
static void release(mempool_s* pool, void* data, mempool_item_s* item, void* value) {
    // Tested before the flag is touched, so a free through the wrong pool leaves the item in use
    // with its rightful owner.
    if (item->pool != pool) {
        LOG_E("bad pool on free\n");
        return;
    }
    // The exchange lets just one of two racing frees see 1. The loser returns before it writes
    // next or value, so the free list stays intact.
    if (__atomic_exchange_n(&item->in_use, 0, __ATOMIC_ACQ_REL) != 1) {
        LOG_E("*** BUG *** double free detected %p\n", data);
        return;
    }
    item->next = NULL;
    item->value = value;
    mutex_lock(&pool->mutex);
    if (pool->free_tail != NULL)
        pool->free_tail->next = item;
    else
        pool->free_head = item;
    pool->free_tail = item;
    pool->in_use--;
    mutex_unlock(&pool->mutex);
}

// The marker is read bytewise: a foreign pointer may not be aligned like an
// item, and only a pointer that is can carry a header at all.
static int marker_ok(void* data) {
    uint16_t marker;
    memcpy(&marker, (char*)data - sizeof(mempool_item_s) + offsetof(mempool_item_s, marker), sizeof marker);
    if (marker == MEMPOOL_MARKER && (uintptr_t)data % alignof(mempool_item_s) == 0) return 1;
    LOG_E("*** BUG *** bad data %p %x %x\n", data, (unsigned)marker, (unsigned)MEMPOOL_MARKER);
    return 0;
}

void mempool_free(mempool_s* pool, void* data, void* value) {
    if (pool == NULL || data == NULL) return;
    if (pool->self != pool) {
        LOG_E("bad pool on free\n");
        return;
    }
    if (!marker_ok(data)) return;
    release(pool, data, header_of(data), value);
}

void mempool_free_auto(void* data, void* value) {
    if (data == NULL) return;
    if (!marker_ok(data)) return;
    mempool_item_s* item = header_of(data);
    // The pool comes from the header itself, so the owner comparison in release always holds on
    // this path.
    if (item->pool == NULL) {
        LOG_E("*** BUG *** null pool in block %p\n", (void*)item);
        return;
    }
    release(item->pool, data, item, value);
}

int mempool_reset(mempool_s* pool, int free_all, int force) {
    if (pool == NULL) return -1;
    mutex_lock(&pool->mutex);
    if (!force && pool->in_use != 0) {
        LOG_E("*** BUG *** mempool is not empty: %d\n", (int)pool->in_use);
        mutex_unlock(&pool->mutex);
        return -1;
    }
    // Only an unforced reset, which has just proved that no item is in use, may keep the first
    // chunk.
    mempool_chunk_s* keep = (force || free_all || pool->first_chunk_items == 0) ? NULL : pool->chunk_head;
    mempool_chunk_s* c = pool->chunk_head;
    while (c != NULL) {
        mempool_chunk_s* next = c->next;
        if (c != keep) free(c);
        c = next;
    }
    pool->in_use = 0;
    // Free items lie inside chunks that are being freed or carved anew, so the list cannot survive
    // the reset.
    pool->free_head = pool->free_tail = NULL;
    pool->chunk_head = pool->chunk_tail = NULL;
    pool->next_free = pool->chunk_end = NULL;
    pool->full = 0;
    pool->items_total = 0;
    pool->next_chunk = 0;
    __atomic_store_n(&pool->next_id, 1, __ATOMIC_RELEASE);
    if (keep != NULL) {
        keep->next = NULL;
        pool->chunk_head = pool->chunk_tail = keep;
        pool->next_free = chunk_items(keep);
        pool->chunk_end = pool->next_free + keep->length;
        // Recovers the item count from the length: 480 bytes at a stride of 48 make 10 items. They
        // are carved again from the start, with new headers and ids.
        pool->items_total = keep->length / pool->stride;
        pool->next_chunk = keep->number + 1;
        LOG_E("restoring pool: id %u len %u capacity %u\n", keep->number, keep->length, keep->length / pool->stride);
    }
    mutex_unlock(&pool->mutex);
    return 0;
}

// Walks chunks oldest first and items in carving order, free ones included. Because fn runs inside
// the walk, it must not reset the pool, which would free the chunk being read.
void mempool_visit(mempool_s* pool, mempool_visit_fn fn, void* arg) {
    if (pool == NULL || fn == NULL) return;
    mutex_lock(&pool->mutex);
    for (mempool_chunk_s* c = pool->chunk_head; c != NULL; c = c->next) {
        char* p = chunk_items(c);
        // The current chunk is carved only up to next_free.
        char* end = (c == pool->chunk_tail && pool->next_free) ? pool->next_free : p + c->length;
        for (; p + pool->stride <= end; p += pool->stride) {
            mempool_item_s* item = (mempool_item_s*)p;
            if (item->marker != MEMPOOL_MARKER || item->pool != pool) continue;
            fn((char*)item + sizeof(mempool_item_s), &item->value,
               __atomic_load_n(&item->in_use, __ATOMIC_ACQUIRE), arg);
        }
    }
    mutex_unlock(&pool->mutex);
}

// Takes no lock, so the caller must first make sure that no other thread is still allocating,
// freeing or looking up ids.
void mempool_destroy(mempool_s* pool) {
    if (pool == NULL) return;
    mempool_chunk_s* c = pool->chunk_head;
    while (c != NULL) {
        mempool_chunk_s* next = c->next;
        free(c);
        c = next;
    }
    // The current map is not on the retired list, so it is freed separately.
    mempool_map_s* m = pool->map;
    free(m);
    for (m = pool->retired; m != NULL;) {
        mempool_map_s* older = m->older;
        free(m);
        m = older;
    }
    pool->self = NULL;
    free(pool);
}
