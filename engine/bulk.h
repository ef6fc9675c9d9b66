// Bulk search: many query vectors of one index in one call.
//
// A window of search contexts is kept busy: each answers one vector at a
// time through the ordinary session road, and when its query completes its
// result callback (on a search worker) hands it the next waiting vector.
// Every query writes its k ids straight into its row of one buffer of
// count x k ids; a row that found fewer than k is padded with ZOLVEX_NO_ID,
// and a row whose query is refused counts as completed, all padding.
//
// The call returns at once with a completion callback, else once a random 60
// to 75 percent of the rows are done; the result request waits for the rest.
//
// Starts take turns: a start waits until no other start is under way, the
// record's last query has completed and that query's completion callback
// has returned (unless the start is made from inside it). A search worker
// that waits for the record's rows runs their queued jobs itself, so that a
// callback never holds a worker the rows it waits for need.
//
// The record is the engine's (the bulk query object points to it); it is
// ended by zolvex_bulk_search_release, once.
//
// Threads: every thread working on the record counts itself in `busy` for
// a frame (a start, a completion, a result request); `mutex` guards the
// per-query fields, the contexts, the buffers and the result records.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "runtime/cond.h"
#include "zolvex.h"

struct hnsw_s;
struct zolvex_search_ctx_s;
struct zolvex_bulk_view_s;

struct zolvex_bulk_search_s {
    hnsw_s* hnsw;  // set when the record is made
    int32_t count;
    uint32_t submitted;
    int32_t completed;  // atomic
    int32_t k;
    int32_t radius;
    float* vectors;
    uint32_t* ids;
    void (*callback)(uint32_t sid, const void* cb_data);
    const void* cb_data;
    zolvex_result_ids_s view;  // the record the last result request handed out
    pthread_mutex_t mutex;
    cond_var_s done;    // set while no query is in flight
    int32_t started;    // a query was ever started on the record
    int32_t busy;       // atomic: frames of threads working on the record
    int32_t no_wait;    // asked on an indexing thread of the index: rows do not wait for its indexing
    uint32_t wait_upto; // rows wait until stored ids 1 to this (added before the query began) are indexed
    int32_t state;      // atomic: a start under way (1), being released (2)
    uint32_t generation;  // queries started on the record
    uint32_t cb_gen;      // atomic: the query whose completion callback runs (0: none)
    zolvex_search_ctx_s** ctxs;  // the contexts the query holds (window slots, null when let go)
    int32_t window;
    int32_t live;  // atomic: contexts held
    zolvex_bulk_view_s* views;  // result records, one per thread that asked
};

// A record that never ran a query; null without memory.
zolvex_bulk_search_s* zolvex_bulk_search_create(hnsw_s* hnsw);
// Ends the record. From then on every start is refused. It waits for a
// start under way, the query in flight (which completes, its callback
// called) and every other thread working on the record, then frees it. From
// inside the record's own work on this thread (its completion callback, or a
// start or result request that ran one), which cannot be waited for, the
// record is freed once the outermost of this thread's frames in it has
// returned.
void zolvex_bulk_search_release(zolvex_bulk_search_s* bulk);

// 0; -1 when count x k ids cannot be had (the record is then complete and
// empty), when every row was refused (complete, all padding, the callback
// called once), or when the record is being released.
int zolvex_bulk_search(hnsw_s* hnsw, zolvex_bulk_search_s* bulk, const float* vectors, int count, int radius, int k,
                       void (*callback)(uint32_t sid, const void* cb_data), const void* cb_data);
// Contexts a bulk query keeps busy: min(threads, count) / entries (the
// partitions that hold vectors), at least 2; 2 without entries.
int zolvex_bulk_window(int threads, int count, int entries);
void zolvex_bulk_search_callback(uint32_t sid, const void* bulk);
// Waits for completion, then a fresh malloc'ed copy of every row (alloced 1),
// an empty one (count and outputs 0, ids still the receiver's to free) when
// no query was ever started; null when the copy cannot be had. The record
// returned is the calling thread's own (until its next request on the
// record), so threads asking at once never share one.
zolvex_result_ids_s* zolvex_bulk_search_results(hnsw_s* hnsw, zolvex_bulk_search_s* bulk);
