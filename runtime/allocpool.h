// Aligned heap blocks and bump pools of fixed-size items.
//
// Aligned blocks sit on a power-of-two boundary of at least 8 bytes and are
// released with aligned_free. An alignment of 0 or one that is not a power of
// two fails with errno EINVAL.
//
// An allocation pool is one zeroed heap block: a 32-byte header, then
// capacity items. allocpool_alloc hands the items out in order and
// allocpool_reset takes them all back at once, both in constant time without
// touching the heap; reset items keep whatever they held. A pool is not
// locked: it belongs to its owner's thread or lock.
#pragma once

#include <stddef.h>

// n bytes (1 when n is 0) aligned to max(a, 8); null on failure.
void* aligned_malloc(size_t a, size_t n);
// The same, zeroed.
void* aligned_calloc(size_t a, size_t n);
// n == 0: frees old and returns null. Otherwise a new block (as
// aligned_malloc) holding the first min(old_len, n) bytes of old, which is
// freed; on failure null with old untouched. A non-null old with old_len 0 is
// freed without copying.
void* aligned_realloc(void* old, size_t a, size_t n, size_t old_len);
void aligned_free(void* p);

// A pool of count items of item_size bytes, item_size rounded up to a
// multiple of 8 and count up to a power of two (0 stays 0). Null when
// allocation fails or a size is negative or too large.
void* allocpool_init(int item_size, int count);
// The next item; null when all are used. A null or invalid pool is logged
// and gives null.
void* allocpool_alloc(void* pool);
// Every item free again, handed out from the first; null or invalid is ignored.
void allocpool_reset(void* pool);
// 0, or -1 (freeing nothing) for a null or invalid pool.
int allocpool_destroy(void* pool);
// Items handed out since creation or the last reset; -1 for a null or invalid pool.
int allocpool_status(void* pool);
