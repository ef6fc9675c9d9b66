// Insertion, deletion marks, the indexing threads and readiness.
//
// An add stores the vector at once (vector, norm, flag byte and a neighbour
// list slot under one new stored id), places it in a partition, takes its
// start point from the partition's entry-point structure and hands it to
// indexing: one of the index's indexing threads links it into the graph in
// the background, or, with no indexing threads configured, the adding thread
// links it before the add returns. Ids handed out and taken here are the
// caller's (stored id - 1).
//
// The list, norm and flag slots of a new id are had before its vector
// slot: an add that cannot have its space (a chunk file that does not fit
// on the disk) takes no id and changes no counter, so `added` never passes
// what every store holds and the index opens again. A vector whose add
// fails after its slots were had (or whose vector slot an earlier add took
// without the others) is counted as added, marked deleted and failed, and
// counted as completed without being connected: ids stay aligned with the
// stores, readiness still comes, and no search waits for or answers it. A
// vector holding a NaN is stored and then handled so too: it keeps its id
// (the batch goes on) but never enters a partition or the graph.
//
// A vector too short to normalise (norm 0: all zeros, denormal components)
// or with an infinite component has no unit-length copy: it is placed in no
// entry-point structure (it starts from the partition's entry point), and as
// a partition's entry point it leaves the structure to take its direction
// from the partition's next vector.
//
// Threads: adds to an index take turns; one from another thread (the index
// listener's, on an indexing thread) waits until the add or batch in
// progress has ended, so a batch's rows always have consecutive ids. `added`
// is published with release order after a vector's slots are written;
// indexing threads take ids in order under the index mutex. An add starts a
// thread, and a thread decides to leave, so that an added vector always
// finds a running thread. An inline add never waits for indexing threads
// left from an earlier setting: while they are behind, they index its vector.
// The index-ready callback fires at most once per registration: with a
// target once that many vectors are indexed, without one once every vector
// added is indexed and no add or batch is still adding. It runs on the
// thread that completed the target, on the adding thread when its add or
// batch ends, or on the registering thread when the target is met already.
// Inline, the rule runs when the add or batch ends (a target met during a
// batch is told of then): an add from the listener follows the batch's rows.
// A wait for indexing covers the vectors added before it began, never those
// added while it waits: each vector keeps ZOLVEX_FLAG_INDEXING from its add
// until its step is counted, and a wait looks for the marks of the ids it
// covers (threads finish vectors out of order, so `completed` cannot tell).
#pragma once

#include <stdint.h>

struct hnsw_s;

// The caller's id of the new vector, or 0 when it was not stored (a log line
// tells that case apart from the first vector).
int zolvex_add(hnsw_s* hnsw, const float* vector, uint64_t mask);
// Adds count rows in order and stops at the first row that is not stored
// (a row holding a NaN is stored, apart): *start and *end get the caller's
// ids of the first and last row added (consecutive), both 0 when none was.
void zolvex_add_multiple(hnsw_s* hnsw, const float* vectors, int count, uint32_t* start, uint32_t* end);
// Called by the teardown: when this thread is inside an add to hnsw (the
// destroy comes from that add's index-ready callback), the teardown is left
// to the add, which runs it once it no longer touches the record (a batch
// stops there), and 1 is returned; else 0.
int zolvex_hand_free_to_add(hnsw_s* hnsw);
// Adds and batches on any thread that may still touch the record (they stop
// once `exit` is set); a teardown waits for 0.
int zolvex_adds_in_progress(hnsw_s* hnsw);
// Marks the caller's id deleted (undelete != 0 clears the mark). Returns 0,
// or -1 when the id names no stored vector (nothing is marked). A reopened
// index that holds vectors is laid out first, as its first add would.
int zolvex_delete(hnsw_s* hnsw, uint32_t id, int undelete);

void zolvex_set_index_ready_callback(hnsw_s* hnsw, uint32_t target, void* ctx,
                                     void (*callback)(void* ctx, uint32_t indexed, uint32_t added));
// The owner of the callback's context goes away: the registration is dropped,
// and calls in progress on other threads are waited for (those of this
// thread are the caller's own: its destroy comes from inside one).
void zolvex_close_index_ready(hnsw_s* hnsw);
// Index-ready calls in progress on any thread; a teardown waits for 0.
int zolvex_index_ready_calls(hnsw_s* hnsw);
int zolvex_has_finish_adding(hnsw_s* hnsw);
// Waits until every vector added before the call is indexed (a reopened
// index is laid out first, and the work it resumes counts as added before);
// vectors added meanwhile are not waited for. Returns at once with inline
// indexing, and on an indexing thread of the index.
void zolvex_wait_finish_adding(hnsw_s* hnsw);
// The same for the vectors up to stored id `upto`, a target taken earlier
// with zolvex_wait_target (a bulk query's rows wait for what was added before
// the bulk query began). Indexed means counted: the vector's step has ended,
// whatever vectors after it finished first.
void zolvex_wait_indexed(hnsw_s* hnsw, uint32_t upto);
// The target of a wait that begins now: the stored id of the last vector
// added so far, once a reopened index with unfinished work is laid out.
uint32_t zolvex_wait_target(hnsw_s* hnsw);
void zolvex_expand_vector(hnsw_s* hnsw, float* vector);

void* zolvex_indexing_thread(void* hnsw);
// Starts up to n more indexing threads, never more than index_threads in all; returns how many.
int zolvex_launch_threads(hnsw_s* hnsw, int n);
// Queues again the vectors a reopened index never finished (run by the
// layout): first deals with slots the stores lost (vectors deleted, norms
// recomputed, lists rebuilt), then redoes every vector that is not connected
// and every one whose indexing step a kill cut short (flag
// ZOLVEX_FLAG_INDEXING, set from the add until the step is counted), and no
// other.
void zolvex_resume_indexing(hnsw_s* hnsw);

// For tests: when set, called inside every add with the stored id it took
// (where a kill may land): ZOLVEX_ADD_AT_COPY once the id's slots are had,
// before its vector is copied in; ZOLVEX_ADD_AT_PUBLISH once everything but
// `added` is written. Also ZOLVEX_ADD_AT_ENTRY inside making a vector a
// partition's entry point (an add's, or the reopening's repair's), once the
// highest entry id and the partition count cover it, before the entry point
// is set; and ZOLVEX_REPAIR_AT_ENTRY_POINTS in the reopening, once the entry
// points that were failed adds are replaced, before the highest entry id is
// brought down to them (id 0).
enum { ZOLVEX_ADD_AT_COPY = 1, ZOLVEX_ADD_AT_PUBLISH = 2, ZOLVEX_ADD_AT_ENTRY = 3, ZOLVEX_REPAIR_AT_ENTRY_POINTS = 4 };
extern void (*zolvex_add_hook)(int point, uint32_t id);

// 1 on an indexing thread or inside an index-ready callback.
int zolvex_in_index_thread();
// 1 on one of this index's own indexing threads (so inside its index-ready
// callback there): a wait for its indexing from here would wait for itself.
int zolvex_indexing_thread_of(hnsw_s* hnsw);

// Label store (pool 5): 0 when the store is off.
uint64_t zolvex_get_label(hnsw_s* hnsw, uint32_t stored_id);
uint64_t zolvex_set_label(hnsw_s* hnsw, uint32_t stored_id, uint64_t label);
uint64_t zolvex_set_data(hnsw_s* hnsw, uint32_t stored_id, void* data, int n);
