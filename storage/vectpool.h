// Vector store: fixed-size slots addressed by a 32-bit id.
//
// Slots live in chunks of a power-of-two number of slots, each chunk one
// block of memory behind a 128-byte header: anonymous memory (optionally on
// one NUMA node) or, for a file-backed store, one mapped chunk file per chunk
// (format in storage/FORMAT.md). Slot i lies in chunk i >> shift at
// 128 + (i & mask) * slot size; slots never move, ids only grow, and n slots
// taken together are consecutive ids in one chunk.
//
// Creating a file-backed store again over the same files restores every
// chunk and the count. Each chunk file is checked (regular file, size,
// signature, version, slot size, slot count) before it is mapped or counted.
// A missing or bad chunk file with a chunk file of the store after it held
// slots that were handed out: it is moved aside to "<name>.bad<n>" (removed
// when it is zero from end to end), a fresh chunk takes its place with all
// its slots counted and marked lost (vector_lost), and the restore goes on,
// so that no id is handed out twice and the chunks after it stay readable.
// The restore stops at the last file when that one is bad, never writing to
// it. Every chunk's header counts every slot handed out from it (a chunk the
// count has left counts all its slots, the tail that a free run may hand out
// later included). The first time the store grows, every chunk file of the
// store beyond the restored ones (the bad last file, and files after a gap)
// is moved aside to "<name>.bad<n>", so that it is neither written over nor
// taken up by a later restore; only a regular file that is zero from end to
// end is removed instead. Chunk files are opened so that a FIFO or device
// at their name never blocks; such a file is a bad chunk. Fresh, correctly
// sized files take their place, with their disk space reserved when created,
// so a full disk fails the add that needed the chunk. A chunk's descriptor
// is closed once the chunk is mapped (the mapping holds the file): an open
// store keeps no descriptor, however many chunk files it has.
//
// Chunk-file names code the pool id's low 8 bits; so that every (pool id,
// chunk) pair has a name of its own, a file-backed store takes pool ids 1 to
// 255 only (an in-memory store takes any).
//
// Threads: one mutex per store guards adding, freeing, chunk opening and
// flushing. vector_get, vector_get_cached and vector_count take no lock and
// may run while another thread adds: a grown chunk table is kept until the
// store is destroyed, and a chunk is filled in before the count that reaches
// it is published (read the count with vector_count). A registry of up to 32
// file-backed stores lets vector_sync_all flush them all; it is safe against
// stores being destroyed meanwhile.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/mmap.h"
#include "storage/data_cache.h"

// How a store is kept. vector_create corrects it in place: persistent without
// a dir is cleared, null prefix and ext of a file-backed store get their
// defaults, huge_pages is cleared when the system has none, numa_node becomes
// -1 when NUMA placement is not usable.
struct vectpool_conf_s {
    const char* dir;     // chunk-file directory; null for an in-memory store
    const char* prefix;  // null: "brimto-zolvex"
    const char* ext;     // without the dot; null: "vp"
    int32_t cache_entries;  // data cache capacity; 0 for none
    data_cache_mode_t cache_mode;
    int32_t huge_pages;
    int32_t numa_node;   // in-memory chunks; -1 for none
    int32_t persistent;  // file-backed store
    int32_t memory_lock; // lock a file-backed store's chunk mappings in RAM
};

enum : uint32_t {
    VECTPOOL_HEADER_SIZE = 128,
    VECTPOOL_SIGNATURE = 0x59AC,
    VECTPOOL_VERSION = 1,
    VECTPOOL_FREE_MARKER = 0xA5C9,
    VECTPOOL_NONE = 0xFFFFFFFFu,
    VECTPOOL_MAX_STORES = 32,
    VECTPOOL_MERGE_SCRATCH = 1024,
    VECTPOOL_MAX_POOL_ID = 255,  // file-backed stores take pool ids 1 to 255
};

// First 128 bytes of every chunk; little-endian.
struct vector_chunk_header_s {
    uint16_t signature;  // VECTPOOL_SIGNATURE
    uint8_t version;     // VECTPOOL_VERSION
    uint8_t zero3;
    uint16_t zero4;
    uint16_t header_size;  // 128
    uint64_t file_size;    // chunk data size + 128; 0 for an in-memory chunk
    uint8_t zero16[8];
    uint32_t slot_size;
    uint32_t appended;   // slots appended to this chunk
    uint32_t zero32;
    uint32_t sync_time;  // last flush, seconds since 1970
    // Slots [lost_first, lost_end) of this chunk were lost: the chunk
    // replaced a missing or damaged file, or was reserved over one. Kept
    // until the store's owner has dealt with them (vector_clear_lost).
    uint32_t lost_first;
    uint32_t lost_end;
    uint8_t zero48[80];
};

struct vector_chunk_s {
    char* addr;
    mmap_handle_t map;
    uint64_t word;
};

// Kept in the first slot of a run of free slots (slots of 16 bytes or more).
struct vector_free_run_s {
    uint32_t first;
    uint32_t marker;  // VECTPOOL_FREE_MARKER
    uint32_t count;
    uint32_t next;  // first id of the next run, VECTPOOL_NONE at the end
};

struct vector_manager_s {
    vector_chunk_s* chunks;  // read without the lock; published with release
    char* path;              // "<dir>/<prefix>-<code A>-" and room behind; null in memory
    char ext[16];
    uint8_t pool_id;  // 1 to 255 in a file-backed store
    uint32_t path_len;
    uint32_t last_sync;
    data_cache_s* cache;
    uint32_t slot_size;
    uint32_t count;  // next new id; read without the lock
    uint32_t slots_per_chunk;
    uint32_t nchunks;
    uint32_t capacity;
    uint64_t chunk_data_size;
    uint32_t mask;
    uint32_t shift;
    uint32_t align;
    int memory_lock;
    int file_backed;
    int numa_node;
    int huge_pages;
    int huge_available;
    pthread_mutex_t mutex;
    uint32_t free_head;
    uint32_t free_runs;
    uint32_t free_slots;
    int keep_free;
    uint32_t frees_since_merge;
    vector_free_run_s scratch[VECTPOOL_MERGE_SCRATCH];
    vector_chunk_s* retired[32];  // outgrown chunk tables, freed with the store
    uint32_t retired_count;
    uint32_t dir_len;  // length of the directory part of path
    int swept;         // chunk files beyond the restored ones were set aside
};

// slots per chunk = next_power_of_2(chunk_bytes / slot_size), at least 1.
// Null for a null conf, for a file-backed store with a pool id outside 1 to
// 255 (logged), or on failure (no files left open).
vector_manager_s* vector_create(unsigned slot_size, unsigned long long chunk_bytes, unsigned align, int pool_id,
                                vectpool_conf_s* conf);
// count slots (0 counts as 1), consecutive and in one chunk; the first slot's
// address, its id in *id. Null when count exceeds a chunk or a chunk cannot be made.
void* vector_add(vector_manager_s* vm, unsigned* id, unsigned count);

// The slot's address. No check: id must be below vector_count.
static inline void* vector_get(vector_manager_s* vm, unsigned id) {
    vector_chunk_s* t = __atomic_load_n(&vm->chunks, __ATOMIC_ACQUIRE);
    return t[id >> vm->shift].addr + VECTPOOL_HEADER_SIZE + (size_t)(id & vm->mask) * vm->slot_size;
}

// With a copying data cache, a copy of the cached slot made under the
// cache's lock into a buffer of the calling thread (valid until that
// thread's next vector_get_cached); otherwise the slot's address, handed to
// the cache first when add is non-zero.
void* vector_get_cached(vector_manager_s* vm, unsigned id, int add);
// Hands src (the slot itself when null) to the data cache under id; nothing without one.
void vector_cache(vector_manager_s* vm, unsigned id, void* src);
// Makes count slots (0 counts as 1) from id a free run for later adds. Runs
// stop at the count and at the end of id's chunk; nothing happens for an id
// at or beyond the count or when slots are under 16 bytes. Runs are not kept
// across a restore.
void vector_free(vector_manager_s* vm, unsigned id, unsigned count);
// Flushes every chunk of a file-backed store unless the last flush is less
// than seconds old (0: always). 0, or -1 when a flush failed.
int vector_sync(vector_manager_s* vm, unsigned seconds);
// vector_sync over every registered store; -1 when any flush failed.
int vector_sync_all(unsigned seconds);
// Slots handed out so far: the next new id.
static inline unsigned vector_count(vector_manager_s* vm) { return __atomic_load_n(&vm->count, __ATOMIC_ACQUIRE); }
// Unlinks, in directory dir, the chunk files of every store made with this
// prefix and extension, opened in this process or not, and the chunk files
// a restore set aside ("<file>.bad<n>"); files of a longer prefix
// ("<prefix>-x") stay. Calls removed(ctx, path) after each file when given.
// The number removed; -1 (errno set) when dir cannot be listed or a file
// cannot be removed (the others are).
int vector_remove_named_files(const char* dir, const char* prefix, const char* ext,
                              void (*removed)(void* ctx, const char* path) = nullptr, void* ctx = nullptr);
// Unmaps and frees; the chunk files stay on disk.
void vector_destroy(vector_manager_s* vm);

// Raises the count to at least count (at most what a chunk holds past the
// last one) with slots that are marked lost: for an owner that knows more
// slots were handed out than the files restored. 0, or -1 when a chunk
// cannot be made.
int vector_reserve(vector_manager_s* vm, unsigned count);
// The first range of lost slots [*first, *end) that ends after id `from`:
// 1, or 0 when there is none.
int vector_lost(vector_manager_s* vm, unsigned from, unsigned* first, unsigned* end);
// Forgets every lost range (the owner has marked or rebuilt those slots).
void vector_clear_lost(vector_manager_s* vm);

// Looking at chunk files without a store, and without opening any of them
// for writing. Names follow the rule of vector_create for dir, prefix and ext.
// 1 when dir holds any chunk file of some store with that prefix and ext, 0
// when it holds none (or does not exist), -1 (errno set) when it cannot be
// listed: whether it holds any is not known.
int vector_files_present(const char* dir, const char* prefix, const char* ext);
// Slots that the chunk files of one store (as vector_create would make it)
// span: (highest chunk index present + 1) x slots per chunk; 0 when none.
uint64_t vector_files_extent(const char* dir, const char* prefix, const char* ext, unsigned slot_size,
                             unsigned long long chunk_bytes, int pool_id);
// Reads slots first, first + 1, ... (at most count, never past the end of
// first's chunk) of one store from its chunk files, opening none for
// writing. A slot is readable when its chunk file passes the restore's
// checks, the chunk handed it out and does not mark it lost. 1: *got
// readable slots from first were copied to out (at least 1); 0: first is
// not readable, nor are the *got slots from it (at least 1, at most to the
// end of its chunk, whatever count), which the caller may skip.
int vector_files_read(const char* dir, const char* prefix, const char* ext, unsigned slot_size,
                      unsigned long long chunk_bytes, int pool_id, unsigned first, unsigned count, void* out,
                      unsigned* got);

// The store as an object. A wrapper whose creation failed holds no store
// (ok() is false) and must not be used otherwise.
class vectpool_c {
public:
    vectpool_c(unsigned slot_size, unsigned long long chunk_bytes, unsigned align, int pool_id, vectpool_conf_s* conf)
        : vm_(vector_create(slot_size, chunk_bytes, align, pool_id, conf)) {}
    ~vectpool_c() { vector_destroy(vm_); }
    vectpool_c(const vectpool_c&) = delete;
    vectpool_c& operator=(const vectpool_c&) = delete;

    bool ok() const { return vm_ != nullptr; }
    vector_manager_s* manager() const { return vm_; }
    void* alloc(unsigned* id, unsigned count) { return vector_add(vm_, id, count); }
    void* get(unsigned id) { return vector_get(vm_, id); }
    void* get_cached(unsigned id, int add) { return vector_get_cached(vm_, id, add); }
    void cache(unsigned id, void* src) { vector_cache(vm_, id, src); }
    void free(unsigned id, unsigned count) { vector_free(vm_, id, count); }
    unsigned size() { return vector_count(vm_); }
    int sync(unsigned seconds) { return vector_sync(vm_, seconds); }

private:
    vector_manager_s* vm_;
};
