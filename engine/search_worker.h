// Search workers: the threads of an index's search job queue.
//
// Each job searches one partition for one query session and fills that
// partition's lists in the session's result block; the job that finishes a
// query's last partition merges the lists, fills a bulk row, clears the
// session's in-flight bit, sets its done event and calls its result callback.
//
// A worker owns a visited bit store, a candidate set and a thread slot for
// its whole life. It counts itself in the record's `search_alive` from its
// first to its last touch of the record, so teardown never frees under it.
#pragma once

#include <stdint.h>

struct hnsw_s;
struct zolvex_search_ctx_s;
struct zolvex_nbrs_s;
struct int32find_s;
struct bitstore_s;

void* zolvex_search_thread(void* hnsw);
// One job; 1 when it completed the query (the caller then completes the session).
int zolvex_search_internal(zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, int32find_s* idmap, bitstore_s* visited,
                           int partition);
// The session whose job this thread runs now (its filter callback may call
// back into the session), or null.
zolvex_search_ctx_s* zolvex_search_job_ctx();
// The session is released from inside the filter callback of its job on
// this thread: the job calls the filter no more.
void zolvex_search_job_disarm(zolvex_search_ctx_s* ctx);
// Completes a query that queued no job: empty answer, padded bulk row.
void zolvex_search_worker_finish_empty(zolvex_search_ctx_s* ctx);
