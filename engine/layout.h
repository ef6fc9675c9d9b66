// Memory layout of an index and its thread slots.
//
// zolvex_init_memory runs once per index, on its first add, query session or
// bulk query: it reads the memory-shaping settings of the record (allocation
// units, disk cache, huge pages, NUMA node, partitions), creates the pools
// (1 vectors, 2 neighbour lists, 3 norms, 4 flags, 5 labels, 6 per-vector
// data, 7 entry-point nodes), joins the process-wide result cache (pool 8),
// stores the reference vector in slot 0 of a new index, builds every
// partition's entry-point structure, prepares both indexing modes (the index
// mutex and event for indexing threads, the two candidate sets for inline
// indexing, so that setThreads may cross 0 later), the optional bloom filter
// (pool 9), and prints the configuration box. A reopened index that holds
// unfinished indexing work (vectors never connected) has it queued again here.
// Returns 0, or -1 when a store or structure could not be made (then the
// index stays unusable: `vectors` is left null and every later call fails).
//
// Thread slots: 32 bytes of the record, 0 free and 1 taken, claimed with a
// compare-and-swap from 0 to 1 and released with an exchange to 0.
#pragma once

#include <stdint.h>

struct hnsw_s;

int zolvex_init_memory(hnsw_s* hnsw);

// For calls that act on stored vectors (delete, distance to a stored id):
// lays out an index that holds vectors but is not laid out yet (a reopened
// one before its first add or query). 0 once laid out; -1 when the index
// holds nothing or the layout fails.
int zolvex_init_memory_if_stored(hnsw_s* hnsw);

// Releases the stores, entry-point structures, buffers and bloom filter the
// layout made (every pointer left null); their files stay. No thread of the
// index may run.
void zolvex_release_stores(hnsw_s* hnsw);

// Lowest free slot 0..31, or -1 when all are taken.
int zolvex_get_thread_index(hnsw_s* hnsw);
void zolvex_free_thread_index(hnsw_s* hnsw, int slot);

// Flushes every file-backed store of the process not flushed for `interval` seconds (0: all).
void zolvex_sync_to_disk(uint32_t interval);

// The memory budget the layout works with, from the available memory figure.
uint64_t zolvex_memory_budget(uint64_t available);

// What the default allocation units may reserve at once: the chunks of
// every per-vector store together, in memory and in files alike (an
// on-disk index reserves its chunk files in full).
enum : uint64_t { ZOLVEX_DEFAULT_CHUNK_BYTES = 1ull << 32 };

// Bytes one allocation unit takes in the per-vector stores together: the
// vector, its neighbour list, norm and 16 flag bytes, label and data when
// enabled.
uint64_t zolvex_unit_bytes(const hnsw_s* hnsw);
// Vectors per chunk for a layout, from `units` as set (0: the default) and
// unit_bytes per unit. The stores round a chunk up to a power of two of
// slots, so what is reserved is judged after that rounding; units that do
// not fit become the largest power of two that does (at least 1):
// - the default, 1,000,000, within ZOLVEX_DEFAULT_CHUNK_BYTES;
// - an in-memory index's, set or default, within the memory budget.
// Units a caller set for an on-disk index are kept (at most 2^31).
uint64_t zolvex_chunk_units(uint64_t units, uint64_t unit_bytes, bool in_memory, uint64_t budget);
