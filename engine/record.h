// Index record: configuration, counters, partition table, pools, locks and
// thread state of one index.
//
// The record is block 1 of the index's block allocator: a heap block for an
// in-memory index, a block of the index's block file for an on-disk one, so
// its memory image IS the stored configuration (engine/FORMAT.md, "Index
// record"). Every offset is fixed below by static_assert; change nothing
// without a new record version.
//
// zolvex_init creates or reopens the record and returns null on any failure
// (single-core machine, unusable directory or name, an index directory that
// cannot be listed (its data files could not be seen), block file that cannot be
// opened, stored record of another dimension, kind, version or size, one
// whose words disagree with each other or with the chunk files present (the
// files of its stores must span `added`, and the flags they hold must show
// no live vector of a partition below its entry point), or
// chunk files of the index without a sound record, which is never made anew
// over them); a refused reopening writes nothing of the index. A reopened record keeps its configuration and counters, gets
// every pointer and per-process object reset, and has its metric object
// rebuilt from `metric`. A new record is marked with its version last, so a
// record whose creation was cut short (version 0) is made anew. A record
// marked as being removed (a destroy-on-delete cut short) has the removal of
// the index's files finished, and the name starts afresh. The setters only
// store values; those that shape memory are read once by the memory layout,
// the rest by every add or query (see each field).
//
// Stored ids: a vector's id inside the engine is its slot in the vector store;
// slot 0 holds the reference vector, so the caller's id is stored id - 1 and 0
// in a neighbour list or as an entry point means none.
//
// Threads: zolvex_init and the setters run on the caller's thread before the
// index is shared. Counters shared with indexing threads and search workers
// are plain words accessed through atomic_word by their users.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "distance/kernel.h"
#include "platform/platform.h"
#include "runtime/cond.h"
#include "runtime/meminfo.h"
#include "storage/int32find.h"

class DistanceInterface;
class vectpool_c;
struct persistent_malloc_s;
struct scalable_bloom_filters_s;
struct mempool_s;
struct jobq_s;
struct zolvex_nbrs_s;
struct vector_hash_s;

enum : uint32_t {
    ZOLVEX_RECORD_VERSION = 1,
    ZOLVEX_RECORD_ID = 1,  // block id of the record in the index's block allocator
    ZOLVEX_MAX_PARTITIONS = 16,
    ZOLVEX_MAX_DEFERRED = 16,
    ZOLVEX_BAND_MAP_ENTRIES = 26,
    ZOLVEX_THREAD_SLOTS = 32,
    ZOLVEX_MAX_CONSTELLATION = 512,  // neighbours per vector are twice this
    ZOLVEX_MAX_RADIUS = 65535,
    ZOLVEX_MAX_NAME_BYTES = 200,            // longest index name (a file-name prefix)
    ZOLVEX_BLOCK_FILE_BYTES = 52428800,     // size of a new block file
    ZOLVEX_DEFAULT_ALLOC_UNITS = 1000000,   // vectors per chunk when alloc_units is 0 (fewer for large vectors)
    ZOLVEX_MAX_DIM = 524288,                // largest dimension an index takes (why: engine/layout.cpp)
    // `removing` of a record whose files destroy-on-delete has begun to
    // remove: the next opening finishes the removal and starts afresh. One
    // word no damage makes by chance ("RMVG"); any other value means none.
    ZOLVEX_RECORD_REMOVING = 0x47564D52,
};

// Engine metric kinds (zolvex_set_distance_type).
enum : int {
    ZOLVEX_METRIC_NONE = 0,
    ZOLVEX_METRIC_L2SQ = 1,
    ZOLVEX_METRIC_L2 = 2,
    ZOLVEX_METRIC_IP = 4,
};

#define ZOLVEX_DEFAULT_NAME "brimto-zolvex"
#define ZOLVEX_FILE_EXT "zolvex"

struct zolvex_partition_s {
    vector_hash_s* hash;  // the partition's entry-point structure; rebuilt at every opening
    uint32_t ep_id;       // stored id of the partition's entry point
    uint32_t count;       // vectors added to the partition
    float band_lower;     // lower distance bound of the band (sharded index)
    uint32_t reserved;
};

// Partition of a stored id without sharding: ids 1 .. partitions seed the
// partitions in order, every later id goes to id mod partitions.
inline uint32_t zolvex_partition_of(uint32_t partitions, uint32_t id) {
    return partitions == 0 ? 0 : id >= 1 && id <= partitions ? id - 1 : id % partitions;
}

struct zolvex_deferred_s {
    uint32_t id;        // stored id of the deferred vector; 0: free entry
    uint32_t ep_id;     // its start point
    uint64_t since_us;  // monotonic time it was deferred
};

// The macOS record takes that platform's sizes for its locks, event and
// integer set (64, 120 and 128 bytes) whatever the headers at hand say, so
// its layout is the same on a Mac and in the stand-in build here. Elsewhere a
// field is its plain type.
#if ZOLVEX_MACOS
#define ZOLVEX_MAC_MUTEX_BYTES 64
#define ZOLVEX_MAC_EVENT_BYTES 120
#define ZOLVEX_MAC_INTSET_BYTES 128
#define ZOLVEX_SIZED_FIELD(type, name, bytes) \
    union {                                   \
        type name;                            \
        uint8_t name##_bytes[bytes];          \
    }
static_assert(sizeof(pthread_mutex_t) <= ZOLVEX_MAC_MUTEX_BYTES);
static_assert(sizeof(cond_var_s) <= ZOLVEX_MAC_EVENT_BYTES);
static_assert(sizeof(int32find_s) <= ZOLVEX_MAC_INTSET_BYTES);
#define ZOLVEX_MUTEX_FIELD(name) ZOLVEX_SIZED_FIELD(pthread_mutex_t, name, ZOLVEX_MAC_MUTEX_BYTES)
#define ZOLVEX_EVENT_FIELD(name) ZOLVEX_SIZED_FIELD(cond_var_s, name, ZOLVEX_MAC_EVENT_BYTES)
#define ZOLVEX_INTSET_FIELD(name) ZOLVEX_SIZED_FIELD(int32find_s, name, ZOLVEX_MAC_INTSET_BYTES)
#else
#define ZOLVEX_MUTEX_FIELD(name) pthread_mutex_t name
#define ZOLVEX_EVENT_FIELD(name) cond_var_s name
#define ZOLVEX_INTSET_FIELD(name) int32find_s name
#endif

struct hnsw_s {
    persistent_malloc_s* allocator;
    uint32_t version;
    uint32_t removing;  // ZOLVEX_RECORD_REMOVING once the removal of the index's files has begun; else 0
    vectpool_c* vectors;     // pool 1; null until the memory is laid out
    vectpool_c* lists;       // pool 2
    vectpool_c* labels;      // pool 5
    vectpool_c* attributes;  // pool 6
    vectpool_c* flags;       // pool 4
    vectpool_c* norms;       // pool 3
    uint32_t vector_bytes;
    uint32_t component_bytes;
    uint32_t link_bytes;
    uint32_t reserved1;
    uint32_t dim;
    int32_t validate;
    uint32_t partitions;
    int32_t sharding;
    int32_t label_enabled;
    int32_t attributes_enabled;
    uint64_t alloc_units;
    uint64_t available_memory;
    int32_t huge_pages;
    int32_t alloc_units_flag;
    int32_t numa_node;
    uint32_t reserved2;
    int32_t on_disk;
    uint32_t reserved3;
    char* index_dir;   // heap text; null for an in-memory index
    char* index_name;  // heap text
    uint64_t disk_cache;
    uint32_t item_bytes;
    uint32_t reserved4;
    int32_t sharding_shown;
    uint32_t kind;
    uint32_t index_tag;  // this process's tag of the index in the result cache; reset at opening
    uint32_t reserved5;
    int32_t index_threads;
    int32_t search_threads;
    int32_t search_queue_limit;
    int32_t expand;
    uint32_t neighbors;  // list slots per vector: twice the constellation size
    uint32_t radius;
    uint64_t reserved6;
    int32_t normalize;
    int32_t dup_check;
    int32_t dup_overwrite;
    float dup_threshold;
    uint32_t reserved7;
    int32_t bloom_enabled;
    int32_t bloom_exponent;
    uint32_t reserved8;
    int32_t metric;
    float ref_dist_inverse;
    float ref_dist_self;
    uint32_t reserved9;
    DistanceInterface* metric_object;
    distance_fn_t distance_fn;
    int32_t finish;
    int32_t exit;
    int32_t ready_calls;  // index-ready callbacks running (atomic); reset at opening
    uint32_t search_buffer;
    uint32_t visit_capacity;
    int32_t destroy_on_delete;
    float* scratch;
    float last_norm;
    uint32_t add_turn;  // adding turns: taken (high 16 bits), served (low 16) (atomic); reset at opening
    uint32_t added;
    uint32_t next_to_index;
    uint32_t completed;
    uint32_t duplicates;
    int32_t adding;  // adds and batches in progress (atomic); reset at opening
    int32_t batch_done;
    uint32_t ready_target;
    uint32_t ready_notified;
    void* ready_ctx;
    void (*ready_cb)(void* ctx, uint32_t indexed, uint32_t added);
    double dist_total;
    uint8_t reserved13[16];
    int32_t indexer_awake;
    uint8_t thread_slots[ZOLVEX_THREAD_SLOTS];
    uint32_t reserved14;
    ZOLVEX_MUTEX_FIELD(index_mutex);
    ZOLVEX_MUTEX_FIELD(spare_mutex);
    ZOLVEX_EVENT_FIELD(index_event);
    uint32_t redo_next;  // resumed indexing of a reopened index: next id to look at; reset at opening
    int32_t running_indexers;
    uint32_t redo_end;   // last id to look at; reset at opening
    uint32_t indexed_upto;  // stored ids 1 to this are known indexed (atomic; engine/insert.cpp); reset at opening
    zolvex_deferred_s deferred[ZOLVEX_MAX_DEFERRED];
    uint32_t deferred_count;
    int32_t search_alive;  // search workers that may still touch the record; reset at opening
    zolvex_nbrs_s* inline_candidates;
    zolvex_nbrs_s* inline_neighbors;
    ZOLVEX_INTSET_FIELD(visit_map);
    vectpool_c* hash_pool;  // pool 7
    zolvex_partition_s partition_table[ZOLVEX_MAX_PARTITIONS];
    float band_width;
    uint32_t max_entry_id;
    uint32_t entry_count;
    uint16_t band_map[ZOLVEX_BAND_MAP_ENTRIES];
    scalable_bloom_filters_s* bloom;
    int32_t metric_linear;
    uint8_t reserved18[20];
    uint32_t max_search_count;
    uint32_t debug_nid;
    uint64_t reserved19;
    memory_usage_s mem_at_open;
    memory_usage_s mem_after_layout;
    memory_usage_s mem_after_index;
    uint32_t query_stride;
    int32_t parallel_search_jobs;
    mempool_s* context_pool;
    jobq_s* job_queue;
    ZOLVEX_MUTEX_FIELD(context_mutex);
#if ZOLVEX_MACOS
    uint8_t reserved20[124];
#else
    uint8_t reserved20[100];
#endif
    uint32_t query_seq;
    int32_t log_fd;
    int32_t log_flag;
    uint8_t reserved21[32];
};

#if !ZOLVEX_MACOS
#define ZOLVEX_RECORD_BYTES 2280
#define ZOLVEX_AT(linux_offset, macos_offset) (linux_offset)
#else
#define ZOLVEX_RECORD_BYTES 2448
#define ZOLVEX_AT(linux_offset, macos_offset) (macos_offset)
static_assert(sizeof(memory_usage_s) == 192);
#endif
static_assert(sizeof(zolvex_partition_s) == 24);
static_assert(sizeof(zolvex_deferred_s) == 16);
static_assert(offsetof(hnsw_s, allocator) == 0);
static_assert(offsetof(hnsw_s, version) == 8);
static_assert(offsetof(hnsw_s, removing) == 12);
static_assert(offsetof(hnsw_s, vectors) == 16);
static_assert(offsetof(hnsw_s, lists) == 24);
static_assert(offsetof(hnsw_s, labels) == 32);
static_assert(offsetof(hnsw_s, attributes) == 40);
static_assert(offsetof(hnsw_s, flags) == 48);
static_assert(offsetof(hnsw_s, norms) == 56);
static_assert(offsetof(hnsw_s, vector_bytes) == 64);
static_assert(offsetof(hnsw_s, component_bytes) == 68);
static_assert(offsetof(hnsw_s, link_bytes) == 72);
static_assert(offsetof(hnsw_s, dim) == 80);
static_assert(offsetof(hnsw_s, validate) == 84);
static_assert(offsetof(hnsw_s, partitions) == 88);
static_assert(offsetof(hnsw_s, sharding) == 92);
static_assert(offsetof(hnsw_s, label_enabled) == 96);
static_assert(offsetof(hnsw_s, attributes_enabled) == 100);
static_assert(offsetof(hnsw_s, alloc_units) == 104);
static_assert(offsetof(hnsw_s, available_memory) == 112);
static_assert(offsetof(hnsw_s, huge_pages) == 120);
static_assert(offsetof(hnsw_s, alloc_units_flag) == 124);
static_assert(offsetof(hnsw_s, numa_node) == 128);
static_assert(offsetof(hnsw_s, on_disk) == 136);
static_assert(offsetof(hnsw_s, index_dir) == 144);
static_assert(offsetof(hnsw_s, index_name) == 152);
static_assert(offsetof(hnsw_s, disk_cache) == 160);
static_assert(offsetof(hnsw_s, item_bytes) == 168);
static_assert(offsetof(hnsw_s, sharding_shown) == 176);
static_assert(offsetof(hnsw_s, kind) == 180);
static_assert(offsetof(hnsw_s, index_tag) == 184);
static_assert(offsetof(hnsw_s, index_threads) == 192);
static_assert(offsetof(hnsw_s, search_threads) == 196);
static_assert(offsetof(hnsw_s, search_queue_limit) == 200);
static_assert(offsetof(hnsw_s, expand) == 204);
static_assert(offsetof(hnsw_s, neighbors) == 208);
static_assert(offsetof(hnsw_s, radius) == 212);
static_assert(offsetof(hnsw_s, normalize) == 224);
static_assert(offsetof(hnsw_s, dup_check) == 228);
static_assert(offsetof(hnsw_s, dup_overwrite) == 232);
static_assert(offsetof(hnsw_s, dup_threshold) == 236);
static_assert(offsetof(hnsw_s, bloom_enabled) == 244);
static_assert(offsetof(hnsw_s, bloom_exponent) == 248);
static_assert(offsetof(hnsw_s, metric) == 256);
static_assert(offsetof(hnsw_s, ref_dist_inverse) == 260);
static_assert(offsetof(hnsw_s, ref_dist_self) == 264);
static_assert(offsetof(hnsw_s, metric_object) == 272);
static_assert(offsetof(hnsw_s, distance_fn) == 280);
static_assert(offsetof(hnsw_s, finish) == 288);
static_assert(offsetof(hnsw_s, exit) == 292);
static_assert(offsetof(hnsw_s, ready_calls) == 296);
static_assert(offsetof(hnsw_s, search_buffer) == 300);
static_assert(offsetof(hnsw_s, visit_capacity) == 304);
static_assert(offsetof(hnsw_s, destroy_on_delete) == 308);
static_assert(offsetof(hnsw_s, scratch) == 312);
static_assert(offsetof(hnsw_s, last_norm) == 320);
static_assert(offsetof(hnsw_s, add_turn) == 324);
static_assert(offsetof(hnsw_s, added) == 328);
static_assert(offsetof(hnsw_s, next_to_index) == 332);
static_assert(offsetof(hnsw_s, completed) == 336);
static_assert(offsetof(hnsw_s, duplicates) == 340);
static_assert(offsetof(hnsw_s, adding) == 344);
static_assert(offsetof(hnsw_s, batch_done) == 348);
static_assert(offsetof(hnsw_s, ready_target) == 352);
static_assert(offsetof(hnsw_s, ready_notified) == 356);
static_assert(offsetof(hnsw_s, ready_ctx) == 360);
static_assert(offsetof(hnsw_s, ready_cb) == 368);
static_assert(offsetof(hnsw_s, dist_total) == 376);
static_assert(offsetof(hnsw_s, indexer_awake) == 400);
static_assert(offsetof(hnsw_s, thread_slots) == 404);
static_assert(offsetof(hnsw_s, index_mutex) == 440);
// From the index mutex on, the macOS build's larger locks, event, integer
// set and snapshots (192 bytes apart there) shift the fields.
static_assert(offsetof(hnsw_s, spare_mutex) == ZOLVEX_AT(480, 504));
static_assert(offsetof(hnsw_s, index_event) == ZOLVEX_AT(520, 568));
static_assert(offsetof(hnsw_s, redo_next) == ZOLVEX_AT(616, 688));
static_assert(offsetof(hnsw_s, running_indexers) == ZOLVEX_AT(620, 692));
static_assert(offsetof(hnsw_s, redo_end) == ZOLVEX_AT(624, 696));
static_assert(offsetof(hnsw_s, indexed_upto) == ZOLVEX_AT(628, 700));
static_assert(offsetof(hnsw_s, deferred) == ZOLVEX_AT(632, 704));
static_assert(offsetof(hnsw_s, deferred_count) == ZOLVEX_AT(888, 960));
static_assert(offsetof(hnsw_s, search_alive) == ZOLVEX_AT(892, 964));
static_assert(offsetof(hnsw_s, inline_candidates) == ZOLVEX_AT(896, 968));
static_assert(offsetof(hnsw_s, inline_neighbors) == ZOLVEX_AT(904, 976));
static_assert(offsetof(hnsw_s, visit_map) == ZOLVEX_AT(912, 984));
static_assert(offsetof(hnsw_s, hash_pool) == ZOLVEX_AT(1016, 1112));
static_assert(offsetof(hnsw_s, partition_table) == ZOLVEX_AT(1024, 1120));
static_assert(offsetof(hnsw_s, band_width) == ZOLVEX_AT(1408, 1504));
static_assert(offsetof(hnsw_s, max_entry_id) == ZOLVEX_AT(1412, 1508));
static_assert(offsetof(hnsw_s, entry_count) == ZOLVEX_AT(1416, 1512));
static_assert(offsetof(hnsw_s, band_map) == ZOLVEX_AT(1420, 1516));
static_assert(offsetof(hnsw_s, bloom) == ZOLVEX_AT(1472, 1568));
static_assert(offsetof(hnsw_s, metric_linear) == ZOLVEX_AT(1480, 1576));
static_assert(offsetof(hnsw_s, max_search_count) == ZOLVEX_AT(1504, 1600));
static_assert(offsetof(hnsw_s, debug_nid) == ZOLVEX_AT(1508, 1604));
static_assert(offsetof(hnsw_s, mem_at_open) == ZOLVEX_AT(1520, 1616));
static_assert(offsetof(hnsw_s, mem_after_layout) == ZOLVEX_AT(1704, 1808));
static_assert(offsetof(hnsw_s, mem_after_index) == ZOLVEX_AT(1888, 2000));
static_assert(offsetof(hnsw_s, query_stride) == ZOLVEX_AT(2072, 2192));
static_assert(offsetof(hnsw_s, parallel_search_jobs) == ZOLVEX_AT(2076, 2196));
static_assert(offsetof(hnsw_s, context_pool) == ZOLVEX_AT(2080, 2200));
static_assert(offsetof(hnsw_s, job_queue) == ZOLVEX_AT(2088, 2208));
static_assert(offsetof(hnsw_s, context_mutex) == ZOLVEX_AT(2096, 2216));
static_assert(offsetof(hnsw_s, reserved20) == ZOLVEX_AT(2136, 2280));
static_assert(offsetof(hnsw_s, query_seq) == ZOLVEX_AT(2236, 2404));
static_assert(offsetof(hnsw_s, log_fd) == ZOLVEX_AT(2240, 2408));
static_assert(offsetof(hnsw_s, log_flag) == ZOLVEX_AT(2244, 2412));
static_assert(sizeof(hnsw_s) == ZOLVEX_RECORD_BYTES);
#undef ZOLVEX_AT

// Creates or reopens an index record. path null or blank: in memory (name
// unused). On disk, name null or blank means ZOLVEX_DEFAULT_NAME; any other
// name must be one file-name component (no "/" or control character, not "."
// or "..", at most ZOLVEX_MAX_NAME_BYTES bytes) and is used as given. dim must
// be at least 1 with 4 x dim within 32 bits. Null on any failure (logged);
// nothing is created on disk for a refused dim or name. The macOS build
// installs no crash handler and only looks its library up by name (logging
// no "Base address of" line), and its new records have huge_pages 0.
hnsw_s* zolvex_init(uint32_t dim, uint8_t kind, const char* path, const char* name);

// The index directory of an on-disk index under base directory path:
// "<path>/brimto-zolvex/<kind>", with path's trailing "/" removed and, when
// path ends in a "brimto-zolvex" component without a trailing "/", that
// component removed too. Written into out (terminated); returns its length,
// or -1 for a null path or when it does not fit in size bytes.
int zolvex_index_dir(const char* path, uint32_t kind, char* out, size_t size);

// Setters (see the fields for when each value is read). The values that
// shape stored data (partitions, constellation size, allocation units) are
// fixed once the memory is laid out and in a reopened index that holds
// vectors; so is the metric of an index that holds vectors. A setter asked
// to change one there logs why and changes nothing (-1 where it returns int).
void zolvex_validate_parameters(hnsw_s* hnsw, int v);
void zolvex_set_threads(hnsw_s* hnsw, int n);
void zolvex_set_search_threads(hnsw_s* hnsw, int threads, int limit);
void zolvex_set_parallel_search_jobs(hnsw_s* hnsw, int n);
// n > 0: partitions = min(n, ZOLVEX_MAX_PARTITIONS) unless fixed; else ignored.
void zolvex_set_partitions(hnsw_s* hnsw, int n);
void zolvex_set_disk_index(hnsw_s* hnsw, const char* dir);
void zolvex_destroy_disk_index(hnsw_s* hnsw, int v);
void zolvex_set_alloc_units(hnsw_s* hnsw, uint32_t units, int flag);
void zolvex_set_max_ram_usage(hnsw_s* hnsw, uint64_t size);
void zolvex_enable_label(hnsw_s* hnsw, int v);
void zolvex_enable_attributes(hnsw_s* hnsw, int v);
void zolvex_enable_huges_pages(hnsw_s* hnsw, int n);
void zolvex_set_numa_node(hnsw_s* hnsw, int n);
// kind 0: nothing. Else replaces the metric object: ZOLVEX_METRIC_L2SQ,
// ZOLVEX_METRIC_L2, inner product for ZOLVEX_METRIC_IP and any other kind;
// stores metric = kind, distance_fn and the reference distances.
void zolvex_set_distance_type(hnsw_s* hnsw, int kind);
void zolvex_set_normalize(hnsw_s* hnsw, int v);
// n within 1..ZOLVEX_MAX_CONSTELLATION: neighbors = 2n and 0 (-1 when fixed
// and 2n differs); else -1, unchanged.
int zolvex_set_neighbors_count(hnsw_s* hnsw, int n);
// r within 1..ZOLVEX_MAX_RADIUS: radius = r and 0; else -1, unchanged.
int zolvex_set_radius(hnsw_s* hnsw, int r);
void zolvex_set_duplicate_threshold(hnsw_s* hnsw, int enable, float threshold, int overwrite);
// The bloom filter (when the index has one) knows vectors by value: -0.0 is
// hashed as 0.0, a NaN by its bytes. zolvex_is_indexed also asks for the
// bytes as given, which filters of earlier builds hold for vectors with -0.0.
int zolvex_is_indexed(hnsw_s* hnsw, const float* v);
void zolvex_bloom_add(hnsw_s* hnsw, const float* v);
void zolvex_available_memory(hnsw_s* hnsw, uint64_t bytes);
void zolvex_set_debug_id(hnsw_s* hnsw, uint32_t id);
void zolvex_set_mips_mode(hnsw_s* hnsw);
void zolvex_set_norms_mode(hnsw_s* hnsw, int mode);
void zolvex_build_graph(hnsw_s* hnsw);
void zolvex_build_optimize(hnsw_s* hnsw);
void zolvex_enable_index_check(hnsw_s* hnsw, int level);

// Debugging.
void zolvex_print_vector(hnsw_s* hnsw, const float* v);
void zolvex_print_debug_info(hnsw_s* hnsw);
void zolvex_dump_node(hnsw_s* hnsw, uint32_t id, int level, const char* label);
