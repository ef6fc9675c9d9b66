// Neighbour graph: neighbour-list records, the best-first candidate search
// shared by indexing steps and query jobs, neighbour selection, connection
// with reverse links, candidate sets and the accessors the engine uses to
// reach a stored vector, its list and its distance to another vector.
//
// Ids here are stored ids (the caller's id + 1); 0 means no vector.
//
// Neighbour-list record (pool 2, N + 1 little-endian 32-bit words, N =
// hnsw->neighbors): word 0 is the float distance of the farthest kept
// neighbour, words 1..N the neighbour ids, the first 0 ending the list.
// Word 1 = 0 means "not connected yet". zolvex_get_list returns &word 1.
//
// Threads: lists are read without locks while other threads rewrite them;
// every list word is one 32-bit atomic (loads acquire, stores release, so a
// vector is visible to whoever reads its id), and readers take any mix of
// old and new ids. Only the holder of a vector's update lock (flag 0x80)
// rewrites its list through zolvex_update_nbrs. Flag bytes change only by
// atomic or / and. A candidate set (zolvex_nbrs_s) and a session belong to
// one thread at a time.
//
// Waiting: a search that meets a reachable vector that is not connected yet
// waits for it, at most about ZOLVEX_WAIT_BUDGET_US in all per search, then
// treats it as having no neighbours. It never waits on a vector flagged
// ZOLVEX_FLAG_FAILED: an add that fails after handing the vector to its
// partition's entry-point structure (so that searches may reach it) sets
// that flag with zolvex_set_flag_internal; such a vector is never
// connected, never waited on and never part of an answer.
//
// Duplicates (dup_check on): the search reports the vector within
// dup_threshold in the session's dup_id. The duplicate mark (flag 4, which
// hides a vector from every answer) is set on that older vector only when
// zolvex_connect_nbrs has connected the new one, so the pair never vanishes:
// a new vector counted as a duplicate and left unconnected leaves the older
// one findable.
//
// Exact copies (vectors equal component by component as floats compare,
// 0.0 and -0.0 alike; dup_check off or not caught):
// they lie nearer each other than anything else, so left to the ordinary
// rules they would fill each other's lists and close off from the rest of
// the graph. A list keeps a few copies of its own vector (up to 4; its
// neighbours in id below and above, so that every copy stays on one chain,
// then ways in and to the chain's new end) and no copy of a neighbour it
// keeps; an indexing search keeps the node's copies apart from its list
// and passes over copies of vectors it met already, so that its bound
// stays with the vectors around them. A query search keeps the copies of
// the vector it expands (met in its list) apart from its bounded list too,
// walking on through them (up to its bound) without counting them as
// expansions, and puts them in its list at the end: a group of more copies
// than the bound would otherwise fill the list at their one distance and
// end the search there. Vectors without a direction (stored norm 0: all
// zeros, denormal components) that the metric puts at a vector's distance
// to itself from each other count as copies of each other too.
//
// Vectors without a direction in a selection: a kept one stands in only
// for candidates without a direction. Amid data around the origin it is
// nearer to almost every far candidate than the node is; standing in for
// them all, it would leave the way to each to its one list.
//
// Hot functions exist in one variant per instruction-set level, bound once
// per process at load time (like the distance kernels); the macOS build has
// one body of each, called directly. Every distance goes through
// hnsw->distance_fn.
#pragma once

#include <float.h>
#include <stddef.h>
#include <stdint.h>

#include "storage/sortedlist.h"

struct hnsw_s;
struct bitstore_s;
struct blockpool_s;
struct int32find_s;
struct zolvex_search_ctx_s;
struct vector_hash_node_s;  // engine/vector_hash.h

// Flag byte of a vector (pool 4).
enum : uint8_t {
    ZOLVEX_FLAG_DATA = 0x01,       // the label slot holds data
    ZOLVEX_FLAG_DELETED = 0x02,
    ZOLVEX_FLAG_DUPLICATE = 0x04,  // replaced by a newer equal vector
    ZOLVEX_FLAG_FAILED = 0x08,     // its add failed: never connected
    ZOLVEX_FLAG_INDEXING = 0x10,   // added, its indexing step not yet counted (or to be done again)
    ZOLVEX_FLAG_LOCK = 0x80,       // update lock of the vector's list
    // Left out of answers.
    ZOLVEX_FLAG_HIDDEN = ZOLVEX_FLAG_DELETED | ZOLVEX_FLAG_DUPLICATE | ZOLVEX_FLAG_FAILED,
};

enum : int {
    ZOLVEX_MODE_INDEX = 0,
    ZOLVEX_MODE_QUERY = 1,
};

// Most a search waits, in all, for vectors that are not connected yet.
enum : unsigned { ZOLVEX_WAIT_BUDGET_US = 1000 };

// One candidate; a 44-byte block of the set's pool, its list link 12 bytes in.
struct __attribute__((packed, aligned(4))) zolvex_nelem_s {
    uint32_t id;
    float dist;     // to the vector searched for
    int16_t hops;   // expansions from the start candidate
    uint16_t zero;
    linklist_link_s link;  // flag: 1 once expanded
};
static_assert(sizeof(zolvex_nelem_s) == 44, "a candidate element is 44 bytes");
static_assert(offsetof(zolvex_nelem_s, link) == 12, "the link is 12 bytes in");

// A candidate while a search runs: an entry of its two heaps.
struct zolvex_cand_s {
    float dist;
    uint32_t id;
};

// A candidate set: candidates in ascending distance.
struct zolvex_nbrs_s {
    sortedlist_c list;   // links embedded in the elements, no link pool
    sortedlist_c spare;  // reset and freed with the set, otherwise unused
    blockpool_s* elems;  // zolvex_nelem_s blocks
    int capacity;
    int visits;               // distances computed by the current search
    uint32_t evicted_count;   // ids trimmed by the last trimming round of a query
    uint32_t evicted[10];
    float* dists;             // caller's N floats for zolvex_select_nbrs, or null
    float bound;              // FLT_MAX after a reset
    // The search's working heaps, grown when a search needs more and kept
    // for the next: what is still to be expanded (nearest on top) and what
    // the search keeps for its list (farthest on top, list_bound at most).
    zolvex_cand_s* frontier;
    uint32_t frontier_cap;
    zolvex_cand_s* kept;
    uint32_t kept_cap;
    // A query's copies of the vectors it expanded, kept apart from the list's bound.
    zolvex_cand_s* copies;
    uint32_t copies_cap;

    zolvex_nbrs_s()
        : list(0, nullptr, nullptr), spare(0, nullptr, nullptr), elems(nullptr), capacity(0), visits(0),
          evicted_count(0), evicted{}, dists(nullptr), bound(FLT_MAX), frontier(nullptr), frontier_cap(0),
          kept(nullptr), kept_cap(0), copies(nullptr), copies_cap(0) {}
};

typedef int (*zolvex_filter_fn)(const void* filter_data, uint32_t id, uint64_t extra);

// Per-search state, filled by the caller before zolvex_search_candidates.
struct zolvex_session_s {
    int32_t mode;        // ZOLVEX_MODE_INDEX or ZOLVEX_MODE_QUERY
    int32_t list_bound;  // most candidates the list keeps
    int32_t partition;   // the partition a query job searches
    float min_dist;      // queries: above -FLT_MAX, vectors nearer are walked through, not kept (distances may be negative)
    uint32_t dup_id;     // set by the search: a vector within the duplicate threshold
    uint32_t reserved[3];
    int32find_s* idmap;  // not used by the graph
    bitstore_s* visited; // reset by the caller before each search
    hnsw_s* hnsw;        // set by the search
    const void* filter_data;
    zolvex_filter_fn filter;  // queries: non-zero: the id is walked through, not kept
};

// The vector searched for: a new vector's id when indexing, 0 for a query.
struct zolvex_node_s {
    uint32_t id;
    const float* vector;
    float* unit;  // a query's unit-length copy (not read here)
};

// ---- accessors (null / +infinity for an id without a slot, logged) ----

const float* zolvex_get_vector_internal(hnsw_s* hnsw, uint32_t id);
// &word 1 of the id's list record; element [-1] is word 0.
uint32_t* zolvex_get_list(hnsw_s* hnsw, uint32_t id);
float zolvex_get_distance_internal(hnsw_s* hnsw, const float* a, const float* b);
float zolvex_get_distance_internal(hnsw_s* hnsw, uint32_t id, const float* v);
// The same for a caller's 0-based id.
float zolvex_get_distance_ext(hnsw_s* hnsw, uint32_t id, const float* v);
// Squared distance between unit-length v and the unit-length stored vector.
float zolvex_get_norm_distance(hnsw_s* hnsw, uint32_t id, const float* v);
// Distance callback of the entry-point structures; ctx is the hnsw_s*. The
// unit-sphere distance (normalised) to a stored vector without a unit-length
// copy (norm 0 or not finite) is +inf.
float zolvex_get_hash_distance(void* ctx, uint32_t id, vector_hash_node_s* node, int normalised);
// The same reading the stored vector through the store's data cache.
float zolvex_get_hash_distance_cached(void* ctx, uint32_t id, vector_hash_node_s* node, int normalised);
// Test-and-set on the session's visited set: 1 when already visited.
int zolvex_set_visited_internal(zolvex_session_s* session, uint32_t id, uint8_t flag);
int zolvex_is_partition_entry(hnsw_s* hnsw, uint32_t id);
// 1 when the stored id's flag byte has any bit of mask; 0 also without a byte.
int zolvex_is_flag_set_internal(hnsw_s* hnsw, uint32_t stored_id, uint8_t mask);
// Atomic or of bits into the flag byte; the previous byte, -1 without one.
int zolvex_set_flag_internal(hnsw_s* hnsw, uint32_t stored_id, uint8_t bits);

// ---- candidate sets ----

// A set whose element pool starts with n elements; null on failure.
zolvex_nbrs_s* zolvex_nbrs_alloc(hnsw_s* hnsw, int n);
// Empties the set (elements back to the pool), keeps pool and capacity.
void zolvex_nbrs_reset(hnsw_s* hnsw, zolvex_nbrs_s* set);
void zolvex_nbrs_free(zolvex_nbrs_s* set);
linklist_link_s* zolvex_nbrs_elem_to_link(zolvex_nelem_s* element);
void zolvex_set_visited_empty(zolvex_session_s* session);
void zolvex_set_visited_free(zolvex_session_s* session);
// An element's link with its data pointing at the element; null when the pool cannot grow.
linklist_link_s* zolvex_nbrs_elem_alloc(zolvex_nbrs_s* set);
// 0 when added (also 0 for a null set), non-zero when no element could be had.
int zolvex_nbrs_add(zolvex_nbrs_s* set, uint32_t id, float dist, int hops, int expanded);

// Name of the variant the hot functions are bound to: "generic", "avx2" or
// "avx512"; always "generic" in the macOS build.
const char* zolvex_graph_variant();

// ---- graph operations ----

// Best-first search from entry (or, for a query, from the candidates already
// in the set); leaves up to session->list_bound candidates in set->list,
// nearest first, each marked expanded.
// What is expanded is kept apart from what is answered: the search expands
// candidates from a frontier that takes every vector it meets while fewer
// than list_bound are kept, or nearer than the farthest kept, and it ends
// when the frontier's nearest is farther than that. A query keeps only what
// it may answer: vectors neither deleted, duplicate nor failed
// (ZOLVEX_FLAG_HIDDEN), not nearer than min_dist when that is set, and not
// rejected by the session's filter. The others (its start and seeds too) are
// walked through like any vector and never kept; the filter is asked once at
// most per vector and search, only for vectors the search would keep. A
// search that keeps too few walks on, up to once through every vector it
// reaches, and no further.
// An indexing search (mode ZOLVEX_MODE_INDEX) walks a few of the node's own
// copies and leaves them out of the bound, and adds those its list is to
// keep after the kept candidates; copies of a vector it met already are
// passed over.
// ctx: a query job's search context (its shared bound prunes the jobs of one
// query when the index has several partitions), null when indexing.
void zolvex_search_candidates(hnsw_s* hnsw, zolvex_session_s* session, zolvex_nbrs_s* set, zolvex_node_s* node,
                              uint32_t entry, zolvex_search_ctx_s* ctx);
// Writes node's list from the set's candidates (at most count kept, taken
// out of the set); copy != 0 builds it aside and copies it in. Of node's
// own copies only the few a list keeps are kept, and no copy of a kept
// neighbour. Returns the number of candidates rejected.
int zolvex_select_nbrs(hnsw_s* hnsw, zolvex_nbrs_s* set, zolvex_node_s* node, int count, int copy);
// Selects node's neighbours (N / 2 at most) and links node into each of
// their lists. conmap: a reset set of 1024 entries. Returns node's first neighbour.
uint32_t zolvex_connect_nbrs(hnsw_s* hnsw, zolvex_session_s* session, zolvex_nbrs_s* candidates,
                             zolvex_nbrs_s* scratch, zolvex_node_s* node, int32find_s* conmap);
// Adds newcomer (its id and dist) to the list of id; a full list is selected
// again (depth 0 only) among its ids and the newcomer. Returns 0.
int zolvex_update_nbrs(hnsw_s* hnsw, zolvex_session_s* session, zolvex_nbrs_s* scratch, uint32_t id,
                       zolvex_nelem_s* newcomer, int depth);
