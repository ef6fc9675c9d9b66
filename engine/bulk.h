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
// A second query on the record, and its release, wait until the previous one
// has completed and every worker has let go of the record (except the
// completion callback's own thread, which may release it from inside).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "runtime/cond.h"
#include "zolvex.h"

struct hnsw_s;
struct zolvex_search_ctx_s;

struct zolvex_bulk_search_s {
    hnsw_s* hnsw;
    int32_t count;
    uint32_t submitted;
    int32_t completed;  // atomic
    int32_t k;
    int32_t radius;
    float* vectors;
    uint32_t* ids;
    void (*callback)(uint32_t sid, const void* cb_data);
    const void* cb_data;
    zolvex_result_ids_s view;
    pthread_mutex_t mutex;
    cond_var_s done;
    int32_t started;  // a query was ever started on the record
    int32_t busy;     // atomic: threads still working on the record
    int32_t no_wait;  // asked on an indexing thread of the index: rows do not wait for its indexing
    uint32_t wait_upto;  // rows wait until stored ids 1 to this (added before the query began) are indexed
};

// A record that never ran a query.
void zolvex_bulk_search_clear(zolvex_bulk_search_s* bulk);
// Waits for a query in flight and its workers, then frees the vectors and ids.
void zolvex_bulk_search_release(zolvex_bulk_search_s* bulk);

// 0; -1 when count x k ids cannot be had (the record is then complete and
// empty) or when every row was refused (complete, all padding, the callback
// called once).
int zolvex_bulk_search(hnsw_s* hnsw, zolvex_bulk_search_s* bulk, const float* vectors, int count, int radius, int k,
                       void (*callback)(uint32_t sid, const void* cb_data), const void* cb_data);
void zolvex_search_add(zolvex_bulk_search_s* bulk, zolvex_search_ctx_s* ctx);
// Contexts a bulk query keeps busy: min(threads, count) / entries (the
// partitions that hold vectors), at least 2; 2 without entries.
int zolvex_bulk_window(int threads, int count, int entries);
void zolvex_bulk_search_callback(uint32_t sid, const void* bulk);
// Waits for completion, then a fresh malloc'ed copy of every row (alloced 1),
// an empty one (count and outputs 0, ids still the receiver's to free) when
// no query was ever started; null when the copy cannot be had.
zolvex_result_ids_s* zolvex_bulk_search_results(hnsw_s* hnsw, zolvex_bulk_search_s* bulk);
