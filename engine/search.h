// Search sessions: the context of one query session.
//
// A context is an item of the index's context pool; its item id is the
// session id. It holds the query node, the query's parameters, one job
// record per partition, the done event and the result block
// (engine/results.h). The query vector and its unit-length copy follow the
// record inside the pool item, each on a 32-byte boundary; `node` points at
// them.
//
// Threads: one caller drives a session at a time; a query, more or refine
// asked while another is in flight or still being started (from another
// thread) is refused with -1 and leaves that one alone. The search workers running
// its jobs write the partition lists, `finished_jobs` (atomic), `in_progress`
// and the done event; `shared_bound` is lowered by compare-and-swap from the
// candidate searches of the query's jobs. Counters marked atomic are plain
// words accessed through atomic_word.
#pragma once

#include <stdint.h>

#include "engine/graph.h"
#include "zolvex.h"
#include "runtime/cond.h"
#include "runtime/jobq.h"

struct hnsw_s;
struct zolvex_search_ctx_s;
struct zolvex_search_results_s;
struct zolvex_bulk_search_s;
struct zolvex_nbrs_s;
struct int32find_s;
struct bitstore_s;

// One job of a query: searches one partition. The queue link comes first.
struct zolvex_search_job_s {
    jobs_s link;
    zolvex_search_ctx_s* ctx;
    uint32_t partition;
};

typedef void (*zolvex_result_fn)(uint32_t sid, const void* cb_data);

struct zolvex_search_ctx_s {
    hnsw_s* hnsw;
    uint32_t sid;
    int32_t query_seq;
    zolvex_node_s node;   // id 0, the query vector and its unit-length copy
    float norm;           // band measure of the query (sharded index)
    int32_t breadth;      // candidate-list bound of this query
    int32_t k;
    int32_t in_progress;  // atomic; bit 0 while the query's jobs run, bit 1 while a query is being
                          // started, bit 2 once the session is being released (no start from then on)
    int32_t finished_jobs;  // atomic
    int32_t job_count;
    int32_t mode;           // 0 new query, 1 refine, 2 more
    float shared_bound;     // atomic; FLT_MAX when a new query starts
    zolvex_search_job_s jobs[16];
    int32_t boundary_count;
    uint32_t boundary_ids[4];  // 0-based ids at the far edge of the last answer
    cond_var_s done;
    zolvex_search_results_s* results;
    zolvex_result_ids_s ids_view;
    zolvex_result_dists_s dists_view;
    int32_t bulk_row;
    uint32_t* bulk_dest;
    zolvex_bulk_search_s* bulk;
    void* user_data;
    void* cb_data;
    zolvex_filter_fn filter_cb;
    zolvex_result_fn result_cb;
    int32_t cb_active;  // atomic: result callbacks of this session still running
    int32_t asked;      // a query's vector is stored: more and refine have something to go on
    int32_t abandoned;  // released from inside its own work: no further result callback (done mutex)
    uint64_t visits;       // atomic: distances the jobs of the last query (or page) computed
};

// k above this is refused (result blocks and bounds stay in 16 bits).
enum : int { ZOLVEX_MAX_K = 32767 };

// Creates the index's search job queue and context pool once (and lays out
// its memory first). 0, or -1 when they cannot be made.
int zolvex_search_global_init(hnsw_s* hnsw);
// Teardown: the context pool (with every result block) and the queue.
void zolvex_search_global_free(hnsw_s* hnsw);

// A new context with room for k results (10 when k < 1); null when none can be had.
zolvex_search_ctx_s* zolvex_search_init_ctx(hnsw_s* hnsw, int k);
// The same, storing user_data; the session id, 0 when none could be made.
uint32_t zolvex_search_init(hnsw_s* hnsw, int k, void* user_data);
// Makes sure the context's result block holds max(k, 10) entries per list;
// a larger block keeps the session's exclusions. A block that results were
// viewed in is kept behind the larger one until the session ends, and the
// larger one then holds at least twice as many. 0, or -1 without memory.
// A live session's caller holds the context's done mutex.
int zolvex_search_results_alloc(hnsw_s* hnsw, zolvex_search_ctx_s* ctx, int k);
// The context of a live session; null for 0 or an id that names none.
zolvex_search_ctx_s* zolvex_search_get_ctx(hnsw_s* hnsw, uint32_t sid);
void* zolvex_search_get_userdata(hnsw_s* hnsw, uint32_t sid);
void zolvex_search_set_callbacks(hnsw_s* hnsw, uint32_t sid, zolvex_filter_fn filter_cb, zolvex_result_fn result_cb,
                                 void* cb_data);
void zolvex_search_set_cbdata(hnsw_s* hnsw, uint32_t sid, void* cb_data);
// Ends a session. From then on every start is refused. Then it waits for a
// start under way, for the query in flight (whose result callback is still
// called) and for the result callbacks running, and returns the context to
// the pool. From inside the session's own work on this thread (its result
// or filter callback, or a result request that runs its jobs) that work
// cannot be waited for: the query in flight is dropped (its queued jobs
// taken back, no further result callback, the filter no longer called on
// this thread), the session's work on other threads is waited for, and the
// context goes back to the pool once the outermost of this thread's frames
// in it has returned. The caller's object may go at once: nothing calls it.
void zolvex_search_free(hnsw_s* hnsw, uint32_t sid);
// Returns a context to the pool at once (its owner knows it is idle).
void zolvex_search_release_ctx(hnsw_s* hnsw, zolvex_search_ctx_s* ctx);
// Runs job `partition` of the context's query on this thread (a worker's, or
// a taken one with the thread's own buffers when nbrs is null), and completes
// the query when it was the last.
void zolvex_search_run_job(hnsw_s* hnsw, zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, int32find_s* idmap,
                           bitstore_s* visited, uint32_t partition);
// Takes job i of the context's query back from the queue while no worker
// has it: 1 with its partition, else 0.
int zolvex_search_take_job(hnsw_s* hnsw, zolvex_search_ctx_s* ctx, int i, uint32_t* partition);
// A taken job counted as finished without a search (its answer is no longer
// wanted); the last one completes the query.
void zolvex_search_drop_job(zolvex_search_ctx_s* ctx);

// Starts a query: 0 when its jobs are queued, -1 when refused (k above
// ZOLVEX_MAX_K, a radius above ZOLVEX_MAX_RADIUS, nothing indexed, a query in
// flight or being started by another caller).
int zolvex_search(hnsw_s* hnsw, uint32_t sid, const float* v, int radius, int k);
// A query refused by the caller's object (a wrong dimension): as for a query
// the engine refuses, the session's last query is no longer continued.
// Nothing while a query is in flight.
void zolvex_search_forget(hnsw_s* hnsw, uint32_t sid);
// more: the k nearest vectors that no answer since the session's last query
// has returned (the answers are recorded in its result block and never
// answered again; each partition's graph is swept outward from page to page,
// engine/paging.h); refine: a search again around the last answer, after
// which the pages sweep on from its answer. -1 on a session that has not
// been asked a query yet, or whose last query was refused, or when the
// record of what was answered cannot grow.
int zolvex_search_more(hnsw_s* hnsw, uint32_t sid);
int zolvex_search_refine(hnsw_s* hnsw, uint32_t sid);
// Excludes the caller's id from every later answer of the session. From
// inside the session's own callbacks, while a query runs: -1.
int zolvex_search_filter(hnsw_s* hnsw, uint32_t sid, uint32_t id);
int zolvex_search_refine_vector(hnsw_s* hnsw, uint32_t sid, const float* v, const void* data);
// Wait for the query in flight, then the answer (a view, or a malloc'ed copy);
// null from inside the session's own callbacks while a query runs.
zolvex_results_s* zolvex_search_result(hnsw_s* hnsw, uint32_t sid, int copy);
zolvex_result_ids_s* zolvex_search_result_ids(hnsw_s* hnsw, uint32_t sid, int copy);
zolvex_result_dists_s* zolvex_search_result_dists(hnsw_s* hnsw, uint32_t sid, int copy);
// Queues the jobs of the context's query; a query with no partition to
// search completes at once, empty. -1 when a query is already in flight.
int zolvex_search_add_queue(hnsw_s* hnsw, zolvex_search_ctx_s* ctx);
// Completes a query: clears the in-flight bit and sets the done event in one
// step, then calls the result callback.
void zolvex_search_complete(zolvex_search_ctx_s* ctx);
// 1 on a search worker.
int is_search_thread();
