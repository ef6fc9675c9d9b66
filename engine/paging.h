// Pages of `more`: each partition's graph swept outward from where the
// session's last query ended.
//
// A new search for every page would start from the last answer and walk
// back through everything answered before it, so that a page cost more the
// further the paging had gone. Instead each partition keeps a sweep in the
// session's result block from page to page:
// - pool: the vectors met and not yet taken, at their distances to the
//   query, nearest on top;
// - met: every vector that has entered the pool;
// - taken: the vectors taken from the pool that the session may answer and
//   has not answered yet.
// A page takes from the pool, nearest first, until the partition holds k
// taken no farther than the pool's nearest, or until the pool's nearest is
// farther than the bound the query's other partitions share (they hold the
// page nearer than that). Every vector taken is expanded: its neighbours
// never met enter the pool. So each vector is expanded once in a paging, and
// a page costs what the vectors it passes cost, however many pages came
// before. The state grows with what the paging has passed (about as many ids
// met as twice the ids answered) and is freed when the session's next query
// or refinement starts.
//
// A sweep starts, on its partition's first page, from the partition's lists
// of the last answer and from its entry vector. A vector linked into the
// graph after the sweep expanded all its neighbours is not met: a page that
// comes back short is made again by a walk through everything (the search
// worker), which answers what the sweeps took and judges afresh what they
// did not pass on this page (a vector undeleted since a page passed it is
// answered then; the session's filter is asked once at most per id and
// page), and what that walk finds joins the pools (zolvex_sweep_add).
//
// Threads: a partition's sweep is used by the job of that partition only;
// the jobs of one page run side by side, each on its own partition.
#pragma once

#include <stdint.h>

#include "storage/int32find.h"

struct zolvex_search_ctx_s;
struct zolvex_session_s;
struct zolvex_results_s;

struct zolvex_sweep_cand_s {
    float dist;
    uint32_t id;  // stored id
};

// Values in a sweep's met set: the tag of the page that met or passed the
// id (1 + the page's number modulo ZOLVEX_SWEEP_TAGS), or taken. Only the
// current page's ids bear a page's tag: each page first turns the tags its
// predecessor gave into ZOLVEX_SWEEP_EARLIER, so that a tag that comes
// round again names nothing an earlier page judged.
enum : unsigned char {
    ZOLVEX_SWEEP_TAGS = 250,
    ZOLVEX_SWEEP_EARLIER = 251,  // met or passed by an earlier page
    ZOLVEX_SWEEP_TAKEN = 255,    // taken, and answerable when last judged
};

struct zolvex_sweep_s {
    zolvex_sweep_cand_s* pool;  // binary heap, nearest on top
    uint32_t pool_count, pool_cap;
    zolvex_sweep_cand_s* taken;  // in no order
    uint32_t taken_count, taken_cap;
    float* near;  // scratch: the distances of the k nearest taken, farthest on top
    uint32_t near_cap;
    int32find_s met;  // stored ids that entered the pool (values above); slots null until the first page
    uint32_t met_count;
    uint32_t* tagged;  // ids the current page gave its tag (some may have been taken since)
    uint32_t tagged_count, tagged_cap;
    uint32_t page;  // pages made since the sweep started, this one included
    int32_t started;
};

// The tag of the sweep's current page.
inline unsigned char zolvex_sweep_tag(const zolvex_sweep_s* sweep) {
    return (unsigned char)(1 + sweep->page % ZOLVEX_SWEEP_TAGS);
}

// Releases the sweep's memory; the next page starts it afresh.
void zolvex_sweep_free(zolvex_sweep_s* sweep);

// One page of partition p for ctx's continuation: its `results` list gets
// the partition's up to limit nearest vectors the session may answer
// (judged by the session s of the job: its filter and the deletion marks),
// its `next` list the ones that follow. *work grows by the distances
// computed. 0, or -1 when memory is short: the sweep is freed, and the
// caller makes the page another way.
int zolvex_sweep_page(zolvex_search_ctx_s* ctx, zolvex_session_s* s, int p, int limit, uint64_t* work);

// The vectors of list (0-based ids, their distances) that partition p's
// sweep never met enter its pool.
void zolvex_sweep_add(zolvex_search_ctx_s* ctx, int p, const zolvex_results_s* list);
