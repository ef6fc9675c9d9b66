// Result block of a search context and the merge of partition lists.
//
// The block is one heap allocation: the fixed part below, then for each
// partition four arrays of `capacity` entries (ids of `results`, ids of
// `next`, distances of `results`, distances of `next`) and, with two or more
// partitions, four more for `merged` and `merged_next`; with one partition
// those two use partition 0's arrays. Ids in every list are callers' 0-based
// ids, distances ascend.
//
// zolvex_search_collect_results empties a job's candidate list into one
// partition list, leaving out excluded ids and vectors flagged deleted,
// duplicate or failed (ZOLVEX_FLAG_HIDDEN).
// zolvex_merge_results joins the `results` lists into `merged`, nearest
// first: numbers before +infinity before NaN whatever partition holds them,
// equal distances in partition order.
//
// Threads: a collector writes only its own partition's lists; the merge runs
// once per query after every job has finished. Nothing here allocates except
// the block functions, and nothing fails.
#pragma once

#include <stdint.h>

#include "engine/paging.h"
#include "storage/int32find.h"
#include "zolvex.h"

struct hnsw_s;
struct zolvex_nbrs_s;
struct zolvex_search_ctx_s;

enum : int { ZOLVEX_RESULT_PARTITIONS = 16, ZOLVEX_RESULT_MIN_CAPACITY = 10 };

struct zolvex_partition_results_s {
    zolvex_results_s results;  // the partition's share of the last answer; merge_index is the merge cursor
    zolvex_results_s next;     // the candidates that follow them
};

struct zolvex_search_results_s {
    int32_t capacity;  // entries of every list
    zolvex_partition_results_s lists[ZOLVEX_RESULT_PARTITIONS];
    zolvex_results_s merged;
    zolvex_results_s merged_next;
    int32_t heap[ZOLVEX_RESULT_PARTITIONS];  // partition numbers while a merge runs
    zolvex_results_s copy;                   // returned by a copying result request
    int32find_s filter;                      // excluded stored ids (value 2); slots null until first used
    int32_t filter_count;                    // ids in filter
    // A request handed out a pointer into this block (a view of its answer
    // or the answer record). Such a block is not freed when its session
    // needs a larger one: it is kept, behind the new block, until the
    // session ends, since its views may be read until then. Both fields
    // change under the session's done mutex.
    int32_t viewed;
    zolvex_search_results_s* kept;  // the session's earlier blocks that were viewed
    // Stored ids answered since the session's last query (value 1), which
    // `more` does not answer again; slots null until the first `more`.
    int32find_s returned;
    int32_t returned_count;
    // Each partition's sweep for the pages of `more` (engine/paging.h);
    // freed when the session's next query or refinement starts.
    zolvex_sweep_s sweep[ZOLVEX_RESULT_PARTITIONS];
};

// A block with every list empty for max(capacity, 10) entries and
// `partitions` (1 to 16) partitions; null when memory is short.
zolvex_search_results_s* zolvex_results_block_alloc(int capacity, int partitions);
// An id set with room for at least n keys (a power of two) holding every
// key and value of set, whose slots are freed: 0, or -1 when memory is
// short (set unchanged).
int zolvex_id_set_grow(int32find_s* set, uint32_t n);

// Frees the id sets, the sweeps and the block, and the blocks kept behind it; null is ignored.
void zolvex_results_block_free(zolvex_search_results_s* block);
// Frees the blocks kept behind `block` and clears its viewed mark: its
// session has ended and the block is carried to the next one.
void zolvex_results_block_forget_views(zolvex_search_results_s* block);

// Moves candidates from the front of nbrs's list into list (ids - 1), up to
// limit kept; sets list->count.
void zolvex_search_collect_results(zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, zolvex_results_s* list, int limit);
// Fills block->merged from the `results` of partitions 0 .. partitions - 1,
// at most limit entries. Returns 0.
int zolvex_merge_results(zolvex_search_results_s* block, int partitions, int limit);
// Restores the min-heap order of heap[0 .. count - 1] below index, keyed by
// each partition's head.
void sift_down(int* heap, int count, int index, zolvex_search_results_s* block);
