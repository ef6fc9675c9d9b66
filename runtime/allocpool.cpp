/*
 * Two separate allocators over the C heap: single aligned blocks and bump pools. After
 * allocpool_init, the other pool calls pass their opaque pointer through pool_of before using the
 * header. Allocating advances used, resetting zeroes it, and destroying frees header and items
 * together, so item pointers die with the pool.
 */
#include "runtime/allocpool.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/bits.h"
#include "runtime/log.h"

static int valid_alignment(size_t a) { return a != 0 && (a & (a - 1)) == 0; }

static void* aligned_block(size_t a, size_t n) {
    if (!valid_alignment(a)) {
        errno = EINVAL;
        return nullptr;
    }
    // posix_memalign also demands a multiple of the pointer size, so 1, 2 and 4 are raised to 8.
    if (a < 8) a = 8;
    void* p = nullptr;
    int rc = posix_memalign(&p, a, n);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    return p;
}

void* aligned_malloc(size_t a, size_t n) { return aligned_block(a, n ? n : 1); }

void* aligned_calloc(size_t a, size_t n) {
    void* p = aligned_malloc(a, n);
    if (p) memset(p, 0, n ? n : 1);
    return p;
}

void* aligned_realloc(void* old, size_t a, size_t n, size_t old_len) {
    if (n == 0) {
        free(old);
        return nullptr;
    }
    void* p = aligned_block(a, n);
    if (!p) return nullptr;
    if (old) {
        if (old_len) memcpy(p, old, old_len < n ? old_len : n);
        free(old);
    }
    return p;
}

void aligned_free(void* p) { free(p); }

struct allocpool_s {
    allocpool_s* self;  // a pool is recognised by pointing at itself
    char* first;
    int32_t item_size;
    int32_t capacity;
    int32_t used;
};
static_assert(sizeof(allocpool_s) == 32, "pool header is 32 bytes");

// Reads self before anything is known about p, so p must be null or point at readable memory.
static allocpool_s* pool_of(void* p) {
    auto* pool = static_cast<allocpool_s*>(p);
    return pool && pool->self == pool ? pool : nullptr;
}

void* allocpool_init(int item_size, int count) {
    if (item_size < 0 || count < 0) return nullptr;
    // 64-bit arithmetic keeps the rounding from overflowing: item_size 20 becomes 24, count 5
    // becomes 8, and the block takes 24 * 8 + 32 = 224 bytes. A count above 2^30 rounds to 2^31
    // and is refused below.
    const uint64_t size = ((uint64_t)item_size + 7) & ~(uint64_t)7;
    const uint64_t cap = count ? next_highest_powerof2((uint32_t)count) : 0;
    if (size > INT32_MAX || cap > INT32_MAX) return nullptr;
    const size_t bytes = (size_t)(size * cap) + sizeof(allocpool_s);
    auto* pool = static_cast<allocpool_s*>(calloc(1, bytes));
    if (!pool) return nullptr;
    pool->self = pool;
    pool->first = reinterpret_cast<char*>(pool + 1);
    pool->item_size = (int32_t)size;
    pool->capacity = (int32_t)cap;
    pool->used = 0;
    return pool;
}

void* allocpool_alloc(void* p) {
    allocpool_s* pool = pool_of(p);
    if (!pool) {
        LOG_E("allocpool_alloc: bad pool\n");
        return nullptr;
    }
    if (pool->used >= pool->capacity) return nullptr;
    // used is also the next index: with 24-byte items the third call returns first + 48.
    return pool->first + (size_t)pool->used++ * (size_t)pool->item_size;
}

void allocpool_reset(void* p) {
    if (allocpool_s* pool = pool_of(p)) pool->used = 0;
}

int allocpool_destroy(void* p) {
    allocpool_s* pool = pool_of(p);
    if (!pool) return -1;
    free(pool);
    return 0;
}

int allocpool_status(void* p) {
    allocpool_s* pool = pool_of(p);
    return pool ? pool->used : -1;
}
