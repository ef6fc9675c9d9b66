// Bit store: a growable set of 32-bit keys kept as bits, emptied in O(1).
//
// Bits live in blocks of at least 2^20 bits, allocated on first write. Every
// 64-bit word of a block carries a 16-bit generation stamp; a bit counts as
// set only when its word's stamp equals the store's generation, so a reset
// just advances the generation. Once every 65,535 resets the generation wraps
// and every allocated block is zeroed.
//
// Keys in block 0 (below the block size, at least 1,048,576) need no table
// lookup; keys in other blocks go through an 8-entry cache of recently used
// blocks. Reading and clearing never allocate.
//
// A store belongs to one thread; nothing here locks.
#pragma once

#include <stdint.h>

struct bitstore_block_s {
    uint64_t* words;   // bits per block / 64 words; null until first written
    uint16_t* stamps;  // one generation stamp per word
};

struct alignas(64) bitstore_s {
    uint32_t cache_block[8];  // block number of each cache entry; all ones when empty
    uint32_t reserved0[8];
    bitstore_block_s cache_rec[8];  // entry (block & 7) remembers its block's record
    uint16_t generation;            // never 0
    uint32_t table_size;            // block records in the table
    uint32_t block_bits;            // power of two, at least 2^20
    uint32_t block_shift;           // log2(block_bits)
    uint32_t word_mask;             // block_bits / 64 - 1
    bitstore_block_s* table;
};

// A store whose blocks hold the next power of two of max(bits, 1000000) bits,
// with block 0 allocated; null when memory is short.
bitstore_s* bitstore_init(unsigned bits);
void bitstore_free(bitstore_s* s);
// Test-and-set: 1 when the key was already set, else 0 after setting it
// (0 also when its block cannot be allocated; the key is then not kept).
int bitstore_set(bitstore_s* s, unsigned key);
int bitstore_is_set(const bitstore_s* s, unsigned key);
// Clears the key; returns whether it was set. A null store gives 0.
int bitstore_clear(bitstore_s* s, unsigned key);
void bitstore_reset(bitstore_s* s);
// Makes sure the block exists, growing the table as needed; 1, or 0 on failure.
int bitstore_check_allocation(bitstore_s* s, unsigned block);
// Self-test; logs what does not read back and "done". Returns the number of faults.
int bitstore_test();
