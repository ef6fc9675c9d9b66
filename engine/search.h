// Search sessions: the context of one query session.
//
// A context is an item of the index's context pool; its item id is the
// session id. It holds the query node, the query's parameters, one job
// record per partition, the done event and the result block
// (engine/results.h). The query vector and its unit-length copy follow the
// record inside the pool item, each on a 32-byte boundary; `node` points at
// them.
//
// Threads: one caller drives a session at a time. The search workers running
// its jobs write the partition lists, `finished_jobs` (atomic), `in_progress`
// and the done event; `shared_bound` is lowered by compare-and-swap from the
// candidate searches of the query's jobs. Counters marked atomic are plain
// words accessed through std::atomic_ref.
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
    int32_t in_progress;  // atomic; bit 0 while the query's jobs run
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
};
