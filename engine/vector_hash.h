// Partition entry-point structure: a small tree of stored vectors per
// partition that hands every add and every query a starting point near the
// right region of the graph.
//
// Vectors are grouped by the squared Euclidean distance between their
// unit-length copy and the partition's unit-length entry point (0 to 4), cut
// into 40 bands of width 0.1: band (int)((d + 0.05) / 0.1), which the macOS
// build takes as the integer part of 10 d + 0.5 in one fused step (it can
// differ at band edges). Each band that receives points roots a tree; a tree
// level holds a link array of f units (f = 4c for a level value x of 0.799
// or more, 2c from 0.2, c below), each unit a stored id and the node-pool id
// of that point's child array. Each level below halves x.
//
// Storage: the record, the entry-point vector and the band table are blocks
// 10k, 10k + 1 and 10k + 2 of the index's block allocator for partition k
// (engine/FORMAT.md, "Partition entry-point structure"); the link arrays are
// units of the node pool shared by all partitions (vector_hash_pool). The
// record is cleared at every init, so `ep_id` is 0 after a reopen; the
// entry-point vector, the band table and the node pool keep their contents.
// A band whose `lid` is set is searched whatever its `ep_id`.
//
// Direction: bands are distances between unit vectors, so the structure
// works only once its entry-point vector is one. An entry point too short to
// normalise (all zeros, denormal components) or not finite gives none; the
// first vector routed after it lends it its own. Until then adds and
// searches get no point, and callers start from the partition's entry
// point. Callers route only vectors that have a unit-length copy.
//
// Threads: one thread adds (vector_hash_set_ep_id, vector_hash_add_point);
// any number search at the same time without locks. Every unit and band
// field is one 32-bit word read and written whole (atomic); a new array's
// first unit is cleared before its id is published. The entry-point vector
// is written before `directed` is published, and searches read it only once
// they see `directed`; setting an entry point again rewrites it, which only
// the partition's first vector or a reopening's repair does.
//
// Failures are logged and end only the current add or search; the caller
// then starts from the partition's entry point. vector_hash_init returns null
// (logged) when a block, the unused first unit or the metric object cannot
// be had, so no later call meets a missing part.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "distance/kernel.h"

class DistanceInterface;
class vectpool_c;
struct persistent_malloc_s;
struct vectpool_conf_s;

enum : uint32_t {
    VECTOR_HASH_BANDS = 40,
    VECTOR_HASH_RECORD_BYTES = 104,
    VECTOR_HASH_BAND_BYTES = 24,
    VECTOR_HASH_UNIT_BYTES = 8,
    VECTOR_HASH_POOL_CHUNK = 0x320000,
    VECTOR_HASH_MAX_C = 4096,  // 4c units must fit far inside one pool chunk
};

// One unit of the node pool. A link array is a run of f units filled from
// the front; the first unit with id 0 ends it.
struct vector_hash_link_s {
    uint32_t id;   // stored vector id
    uint32_t lid;  // node-pool id of this point's child array; 0: none
};

// One band; its first 8 bytes serve as the root link of the band's tree.
struct vector_hash_band_s {
    uint32_t ep_id;  // the structure's entry point when a point was last routed here
    uint32_t lid;    // first-level array; 0: none
    float x;         // band value: 0.1f added i times
    uint32_t count;  // points routed to the band
    float max_norm;  // FLT_MIN until a point arrives
    float min_norm;  // FLT_MAX until a point arrives
};

// Argument and result of the operations (memory only). As an argument: id,
// vector, unit and norm. As a result: the nearest point met (id 0 when none)
// and its dist, the stored flags (both 1 when an add placed the point in a
// tree), the band, and for a search the band's count and norms.
struct vector_hash_node_s {
    uint32_t id;
    const float* vector;
    const float* unit;
    float dist;
    float norm;
    uint32_t stored;
    uint32_t placed;
    int band;
    uint32_t count;
    float max_norm;
    float min_norm;
};

// normalised 1: unit-sphere distance between stored point id and node->unit;
// 0: the index metric between stored point id and node->vector;
// VECTOR_HASH_PREFETCH: only start loading the stored vector (result unused),
// so that the distances of a whole array overlap their memory latency.
enum : int { VECTOR_HASH_PREFETCH = 2 };
typedef float (*vector_hash_distance_fn)(void* ctx, uint32_t id, vector_hash_node_s* node, int normalised);

// Block 10k; a little-endian memory image, offsets fixed below.
struct vector_hash_s {
    uint32_t ep_id;  // 0 until set
    uint32_t directed;  // memory only: 1 once ep_vector holds a unit vector
    float* ep_vector;          // block 10k + 1
    vectpool_c* pool;          // node pool
    vector_hash_band_s* bands; // block 10k + 2
    int32_t dim;     // dimension of the metric object
    int32_t ep_dim;  // floats of the entry-point vector and of the band distance
    uint64_t zero;
    vector_hash_distance_fn callback;
    void* ctx;
    uint32_t fanout_high;  // 4c: x >= 0.799
    uint32_t fanout_low;   // c: x < 0.2
    uint32_t fanout_mid;   // 2c
    uint16_t band_count;   // 40
    uint16_t pad1;
    DistanceInterface* metric;  // squared Euclidean
    distance_fn_t kernel;       // its kernel
    uint32_t arrays;  // link arrays taken from the node pool
    uint32_t points;  // points stored in the trees
};

static_assert(sizeof(vector_hash_link_s) == VECTOR_HASH_UNIT_BYTES);
static_assert(sizeof(vector_hash_band_s) == VECTOR_HASH_BAND_BYTES);
static_assert(offsetof(vector_hash_band_s, ep_id) == 0);
static_assert(offsetof(vector_hash_band_s, lid) == 4);
static_assert(offsetof(vector_hash_band_s, x) == 8);
static_assert(offsetof(vector_hash_band_s, count) == 12);
static_assert(offsetof(vector_hash_band_s, max_norm) == 16);
static_assert(offsetof(vector_hash_band_s, min_norm) == 20);
static_assert(sizeof(vector_hash_s) == VECTOR_HASH_RECORD_BYTES);
static_assert(offsetof(vector_hash_s, ep_id) == 0);
static_assert(offsetof(vector_hash_s, ep_vector) == 8);
static_assert(offsetof(vector_hash_s, pool) == 16);
static_assert(offsetof(vector_hash_s, bands) == 24);
static_assert(offsetof(vector_hash_s, dim) == 32);
static_assert(offsetof(vector_hash_s, ep_dim) == 36);
static_assert(offsetof(vector_hash_s, zero) == 40);
static_assert(offsetof(vector_hash_s, callback) == 48);
static_assert(offsetof(vector_hash_s, ctx) == 56);
static_assert(offsetof(vector_hash_s, fanout_high) == 64);
static_assert(offsetof(vector_hash_s, fanout_low) == 68);
static_assert(offsetof(vector_hash_s, fanout_mid) == 72);
static_assert(offsetof(vector_hash_s, band_count) == 76);
static_assert(offsetof(vector_hash_s, metric) == 80);
static_assert(offsetof(vector_hash_s, kernel) == 88);
static_assert(offsetof(vector_hash_s, arrays) == 96);
static_assert(offsetof(vector_hash_s, points) == 100);

// The node pool: 8-byte units, 0x320000 bytes per chunk, alignment 1. Null
// when the store cannot be created. The caller deletes it.
vectpool_c* vector_hash_pool(int pool_id, vectpool_conf_s* conf);

// Lays out the structure in blocks block_base .. block_base + 2 of pm and
// takes one unused unit from pool (unit 0 of a new pool, so a lid of 0 means
// none). dim, ep_dim (at most dim) and c (1 .. VECTOR_HASH_MAX_C) must be
// positive. Null on failure (logged); blocks of a heap allocator are given
// back, the unused unit stays taken.
vector_hash_s* vector_hash_init(int dim, int ep_dim, int c, vectpool_c* pool, persistent_malloc_s* pm,
                                uint32_t block_base, vector_hash_distance_fn callback, void* ctx);
// Releases what init made: the metric object and, for a heap allocator, the
// three blocks (a block file keeps them). pm is the allocator given to init.
void vector_hash_destroy(vector_hash_s* hash, persistent_malloc_s* pm);

// Makes id the entry point and, when unit (the entry point's unit-length
// copy) is not null and is finite and not all zeros, copies ep_dim floats of
// it into the entry-point vector. Otherwise the entry-point vector keeps the
// direction it holds, if any, else takes the next routed vector's. Logs when
// an entry point was already set.
void vector_hash_set_ep_id(vector_hash_s* hash, uint32_t id, const float* unit);

// Forgets the entry point and every tree (the bands as a new structure has
// them; their node-pool units stay taken), so that another vector can be
// made the entry point and the points placed again around it. Only while
// nothing adds to or searches the structure.
void vector_hash_reset(vector_hash_s* hash);

// Routes a new vector into its band and stores it as a tree point when it is
// far enough from every point met. out gets the nearest point met (id 0 when
// none), the stored flags and the band. Returns the depth + 1 it was stored
// at, 0 or the depth reached when not stored, -1 on a failure (logged) or for
// a vector whose band distance is not a number. The vector that gives a
// structure without a direction its own is not routed (returns 0; -1 when
// its copy is no direction either).
int vector_hash_add_point(vector_hash_s* hash, vector_hash_node_s* node, vector_hash_node_s* out);
// One level of the add's descent below link.
int vector_hash_add_point(vector_hash_s* hash, vector_hash_link_s* link, float x, vector_hash_node_s* node,
                          vector_hash_node_s* out, int depth);

// Nearest tree point to a query (node: id 0, vector and unit) in up to three
// band probes; out.id 0 when none (always, before the structure has a
// direction). Returns 0.
int vector_hash_search(vector_hash_s* hash, vector_hash_node_s* node, vector_hash_node_s* out);
// The search's walk below link; out keeps its point unless a nearer one is met.
int vector_hash_search_point(vector_hash_s* hash, vector_hash_link_s* link, float x, vector_hash_node_s* node,
                             vector_hash_node_s* out, int depth);
