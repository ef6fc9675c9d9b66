/*
 * Carves heap chunks into equal blocks and threads the free ones into a list through their own
 * first bytes. Creation, growth and reset all fill that list through link_chunk; the inline alloc
 * and free in the header pop and push it, and alloc falls back to blockpool_alloc_grow when it is
 * empty. The size-class layer puts one such pool behind each class and writes the class size in
 * front of the caller's address, so a free can find its pool from the pointer alone.
 */
#include "storage/blockpool.h"

#include <stdio.h>
#include <stdlib.h>

struct blockpool_chunk_s {
    blockpool_chunk_s* next;
    size_t n;
};
static_assert(sizeof(blockpool_chunk_s) == 16, "chunk header is 16 bytes");

static char* chunk_blocks(blockpool_chunk_s* c) { return (char*)c + sizeof(blockpool_chunk_s); }

// Pushes the chunk's blocks first to last, so its last block is handed out first.
static void link_chunk(blockpool_s* pool, blockpool_chunk_s* c) {
    char* b = chunk_blocks(c);
    void* head = pool->free_list;
    for (size_t i = 0; i < c->n; i++, b += pool->block_size) {
        // The link is copied bytewise because a block may not be aligned for a pointer. Three
        // blocks b0, b1, b2 end up as b2 -> b1 -> b0 -> old head.
        memcpy(b, &head, sizeof head);
        head = b;
    }
    pool->free_list = head;
}

static blockpool_chunk_s* new_chunk(size_t block_size, size_t n) {
    // Rejects a product that would overflow size_t. The division needs a nonzero block_size, which
    // blockpool_create ensures by raising it to pointer size. n is 0 when a pool with a total of 1
    // tries to grow.
    if (n == 0 || n > (SIZE_MAX - sizeof(blockpool_chunk_s)) / block_size) return NULL;
    blockpool_chunk_s* c = (blockpool_chunk_s*)malloc(sizeof(blockpool_chunk_s) + n * block_size);
    if (c == NULL) return NULL;
    c->next = NULL;
    c->n = n;
    return c;
}

blockpool_s* blockpool_create(size_t block_size, size_t initial_blocks) {
    if (initial_blocks == 0) return NULL;
    if (block_size < sizeof(void*)) block_size = sizeof(void*);
    blockpool_s* pool = (blockpool_s*)calloc(1, sizeof *pool);
    if (pool == NULL) return NULL;
    blockpool_chunk_s* c = new_chunk(block_size, initial_blocks);
    if (c == NULL) {
        free(pool);
        return NULL;
    }
    pool->block_size = block_size;
    pool->chunks = c;
    pool->total = initial_blocks;
    link_chunk(pool, c);
    return pool;
}

void blockpool_destroy(blockpool_s* pool) {
    if (pool == NULL) return;
    blockpool_chunk_s* c = pool->chunks;
    while (c != NULL) {
        blockpool_chunk_s* next = c->next;
        free(c);
        c = next;
    }
    free(pool);
}

void blockpool_reset(blockpool_s* pool) {
    if (pool == NULL) return;
    pool->free_list = NULL;
    pool->in_use = 0;
    // Chunks are linked newest first, so the oldest chunk ends up on top and its last block is the
    // next one handed out, as in a new pool.
    for (blockpool_chunk_s* c = pool->chunks; c != NULL; c = c->next) link_chunk(pool, c);
}

void* blockpool_alloc_grow(blockpool_s* pool) {
    if (pool == NULL) return NULL;
    if (pool->free_list == NULL) {
        // A pool of 100 blocks grows by 50, then by 75, since the total includes earlier growth.
        blockpool_chunk_s* c = new_chunk(pool->block_size, pool->total / 2);
        if (c == NULL) return NULL;
        c->next = pool->chunks;
        pool->chunks = c;
        pool->total += c->n;
        link_chunk(pool, c);
    }
    // The list is not empty here, so blockpool_alloc takes its fast path and does not call back
    // into this function.
    return blockpool_alloc(pool);
}

// Size classes.

static uint32_t stored_size(const void* p) {
    uint32_t size;
    // The size sits in the 4 bytes before the caller's address and is copied out to avoid an
    // unaligned read.
    memcpy(&size, (const char*)p - sizeof size, sizeof size);
    return size;
}

multipool_s* multipool_create(const size_t* sizes, size_t count, size_t blocks_per_class) {
    if (sizes == NULL || count == 0 || blocks_per_class == 0) return NULL;
    for (size_t i = 0; i < count; i++)
        if (sizes[i] > UINT32_MAX) return NULL;  // the size header is 32 bits
    if (count > (SIZE_MAX - sizeof(multipool_s)) / (sizeof(blockpool_s*) + sizeof(size_t))) return NULL;
    // One allocation holds the struct, then count pool pointers, then count sizes, so a single
    // free releases them all. Zeroing leaves the pools not yet made null.
    multipool_s* mp = (multipool_s*)calloc(1, sizeof *mp + count * (sizeof(blockpool_s*) + sizeof(size_t)));
    if (mp == NULL) return NULL;
    mp->pools = (blockpool_s**)(mp + 1);
    mp->sizes = (size_t*)(mp->pools + count);
    // Set before any pool is made: multipool_destroy walks all count entries on failure, and
    // blockpool_destroy ignores the null ones.
    mp->count = count;
    mp->min_size = sizes[0];
    mp->max_size = sizes[0];
    for (size_t i = 0; i < count; i++) {
        // Room for the size header: class 32 uses 36-byte blocks.
        size_t bs = sizes[i] + sizeof(uint32_t);
        mp->sizes[i] = sizes[i];
        mp->pools[i] = blockpool_create(bs < 8 ? 8 : bs, blocks_per_class);
        if (mp->pools[i] == NULL) {
            multipool_destroy(mp);
            return NULL;
        }
        if (sizes[i] < mp->min_size) mp->min_size = sizes[i];
        if (sizes[i] > mp->max_size) mp->max_size = sizes[i];
    }
    return mp;
}

void* multipool_alloc(multipool_s* mp, size_t size) {
    if (mp == NULL) return NULL;
    for (size_t i = 0; i < mp->count; i++) {
        // Takes the first fit in the given order, not the tightest: with classes 128, 32 a request
        // for 20 bytes uses 128. If that class has no block left, larger ones are not tried.
        if (mp->sizes[i] < size) continue;
        char* b = (char*)blockpool_alloc(mp->pools[i]);
        if (b == NULL) return NULL;
        // Stores the class size, not the requested size, because multipool_free looks for an exact
        // match.
        uint32_t s = (uint32_t)mp->sizes[i];
        memcpy(b, &s, sizeof s);
        return b + sizeof s;
    }
    return NULL;
}

void multipool_free(multipool_s* mp, void* p) {
    if (mp == NULL || p == NULL) return;
    uint32_t size = stored_size(p);
    for (size_t i = 0; i < mp->count; i++) {
        // If two classes have the same size, the first one matches here, and it is also the one
        // multipool_alloc serves from.
        if (mp->sizes[i] == size) {
            blockpool_free(mp->pools[i], (char*)p - sizeof size);
            return;
        }
    }
    fprintf(stderr, "Error: Attempted to free unknown block size %zu\n", (size_t)size);
}

void multipool_reset(multipool_s* mp) {
    if (mp == NULL) return;
    for (size_t i = 0; i < mp->count; i++) blockpool_reset(mp->pools[i]);
}

void multipool_destroy(multipool_s* mp) {
    if (mp == NULL) return;
    for (size_t i = 0; i < mp->count; i++) blockpool_destroy(mp->pools[i]);
    free(mp);
}

int blockpool_test() {
    static const size_t classes[] = {32, 64, 128, 256, 512, 1024};
    multipool_s* mp = multipool_create(classes, sizeof classes / sizeof classes[0], 100);
    if (mp == NULL) {
        printf("Failed to create multi-pool\n");
        return 1;
    }
    // The requests for 30, 50 and 200 bytes land in classes 32, 64 and 256, and each free finds
    // its class through the stored size.
    void* a = multipool_alloc(mp, 30);
    void* b = multipool_alloc(mp, 50);
    void* c = multipool_alloc(mp, 200);
    multipool_free(mp, a);
    multipool_free(mp, b);
    multipool_free(mp, c);
    multipool_destroy(mp);
    return 0;
}
