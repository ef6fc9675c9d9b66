// Block pools and size-class pools.
//
// A block pool hands out fixed-size blocks carved from heap chunks and takes
// them back in constant time through an intrusive free list. It never returns
// a chunk to the heap before it is destroyed; a reset makes every block free
// again and keeps the chunks. When the free list runs dry the pool grows by
// one chunk of half its current total, so a pool created with fewer than two
// blocks never grows.
//
// Blocks are laid out back to back after a 16-byte chunk header, so a block
// is aligned only as far as the block size allows (a 44-byte block lands on a
// 4-byte boundary). The pool itself never reads a block through a typed
// pointer wider than that.
//
// A pool belongs to one thread at a time; nothing here locks.
//
// A size-class pool (multipool) serves variable sizes from the first class,
// in the order given, that is large enough. Each block starts with a 32-bit
// copy of its class size and the caller gets the address 4 bytes further on,
// so its blocks are only 4-byte aligned.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct blockpool_chunk_s;

struct blockpool_s {
    blockpool_chunk_s* chunks;  // newest first
    void* free_list;            // first 8 bytes of a free block link to the next
    size_t block_size;          // at least 8
    size_t total;               // blocks in all chunks
    size_t in_use;
};

// One chunk of initial_blocks free blocks; null when initial_blocks is 0 or
// memory is short. block_size below 8 is raised to 8.
blockpool_s* blockpool_create(size_t block_size, size_t initial_blocks);
// Frees all chunks and the pool; null is ignored.
void blockpool_destroy(blockpool_s* pool);
// Every block of every chunk becomes free; blocks still held become free too.
void blockpool_reset(blockpool_s* pool);
// Grows the pool by half its total and hands out a block; null when it cannot
// (also for a null pool).
void* blockpool_alloc_grow(blockpool_s* pool);

// The most recently freed block comes back first. Null when the pool cannot grow.
static inline void* blockpool_alloc(blockpool_s* pool) {
    void* b;
    if (__builtin_expect(pool == NULL || (b = pool->free_list) == NULL, 0)) return blockpool_alloc_grow(pool);
    void* next;
    memcpy(&next, b, sizeof next);  // the block may sit on a 4-byte boundary
    pool->free_list = next;
    pool->in_use++;
    return b;
}

// Takes a block back. Nothing checks that it came from this pool.
static inline void blockpool_free(blockpool_s* pool, void* block) {
    if (pool == NULL || block == NULL) return;
    memcpy(block, &pool->free_list, sizeof pool->free_list);
    pool->free_list = block;
    pool->in_use--;
}

struct multipool_s {
    blockpool_s** pools;  // one per class, in the order given
    size_t* sizes;
    size_t count;
    size_t min_size;
    size_t max_size;
};

// One block pool per class size, blocks_per_class blocks each. Null for null
// sizes, count 0, blocks_per_class 0, a class above 4 GiB, or short memory.
multipool_s* multipool_create(const size_t* sizes, size_t count, size_t blocks_per_class);
// A block of the first class whose size is at least size; null when no class
// is large enough or that class is exhausted.
void* multipool_alloc(multipool_s* mp, size_t size);
// Returns p to the class named by the size stored in front of it; an unknown
// size is reported on standard error and the block is kept by nobody.
void multipool_free(multipool_s* mp, void* p);
void multipool_reset(multipool_s* mp);
void multipool_destroy(multipool_s* mp);

// Self-test of the size-class pool; 0 on success, 1 when the pool cannot be made.
int blockpool_test();
