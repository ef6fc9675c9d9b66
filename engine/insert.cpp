// Insertion and the indexing threads.
#include "engine/insert.h"

#include <float.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "distance/normalize.h"
#include "distance/vecmath.h"
#include "engine/atomic_word.h"
#include "engine/cache_search.h"
#include "engine/graph.h"
#include "engine/layout.h"
#include "engine/record.h"
#include "engine/teardown.h"
#include "engine/vector_hash.h"
#include "runtime/bits.h"
#include "runtime/clock.h"
#include "runtime/cond.h"
#include "runtime/log.h"
#include "runtime/meminfo.h"
#include "runtime/random.h"
#include "runtime/thread.h"
#include "storage/bitstore.h"
#include "storage/int32find.h"
#include "storage/sbf.h"
#include "storage/vectpool.h"

using zolvex::msleep;
using zolvex::usleep_interruptible;

static thread_local int tl_index_thread = 0;
// The index whose indexing thread this is: a wait for that index's indexing
// from this thread (its index-ready callback) would wait for itself.
static thread_local hnsw_s* tl_indexing_for = nullptr;

int zolvex_in_index_thread() { return tl_index_thread; }

int zolvex_indexing_thread_of(hnsw_s* h) { return h && tl_indexing_for == h; }

static void ready_rule(hnsw_s* h);

// The index-ready callbacks running on this thread, innermost first. A
// registration from inside one is not checked at once (a listener that
// registers itself again would be called inside its own call, for as long as
// indexing goes on): the rule looks again once the call has returned,
// unless the listener destroyed the index.
namespace {
// Order of entry of this thread's ready frames and add scopes.
thread_local uint64_t tl_entered = 0;

struct ready_frame_s {
    hnsw_s* h;
    ready_frame_s* outer;
    uint64_t entered;
    bool rearmed;
    bool gone;
};
thread_local ready_frame_s* tl_ready = nullptr;

ready_frame_s* ready_frame_of(hnsw_s* h) {
    for (ready_frame_s* f = tl_ready; f; f = f->outer)
        if (f->h == h) return f;
    return nullptr;
}

int ready_frames_of(hnsw_s* h) {
    int n = 0;
    for (ready_frame_s* f = tl_ready; f; f = f->outer) n += f->h == h;
    return n;
}
}  // namespace

// `adding` of the record counts the adds and batches in progress in its low
// 16 bits and, above them, those that have stopped adding but still run the
// index-ready rule at their end. The rule without a target waits for the
// low bits to be 0; a teardown waits for the whole word.
enum : int32_t { ADDING_ONE = 1, ADDING_MASK = 0xFFFF, ADDING_FINISHING = 0x10000 };

int zolvex_adds_in_progress(hnsw_s* h) { return h ? atomic_word(h->adding).load(std::memory_order_seq_cst) : 0; }

// The adds on this thread's stack, innermost first (an index-ready callback
// of an inline add may add to this or another index). A destroy from such a
// callback is handed to the outermost add to that index, which runs it once
// it no longer touches the record.
//
// Adds to one index take turns (`add_turn`): an add or batch holds the turn
// while it adds, so that an add from another thread (an index listener's,
// called on an indexing thread) waits for it to end and never takes an id
// among a batch's rows. Inline indexing runs the index-ready rule only when
// the add or batch ends, after the turn is given back: an add from the
// listener then follows every row. Nothing that holds the turn waits for an
// indexing thread or calls the listener, so an add waiting for it never
// stalls the add it waits for. An add nested in one of this thread's adds
// goes on under the outer add's turn.
namespace {
struct add_scope {
    hnsw_s* h;
    add_scope* outer;
    uint64_t entered;
    bool free_on_exit = false;
    bool turn = false;  // this scope holds h's adding turn
    explicit add_scope(hnsw_s* index);
    ~add_scope();
};
thread_local add_scope* tl_adds = nullptr;

bool free_handed(hnsw_s* h);

add_scope::add_scope(hnsw_s* index) : h(index), outer(tl_adds), entered(++tl_entered) {
    tl_adds = this;
    // Counted first: a teardown waits for an add that waits for its turn.
    atomic_word(h->adding).fetch_add(ADDING_ONE, std::memory_order_seq_cst);
    for (add_scope* s = outer; s; s = s->outer)
        if (s->h == h && s->turn) return;
    // A ticket: the high 16 bits count the turns taken, the low 16 the turn
    // served, so that turns come in order and a waiting add is served next
    // however fast the holder adds again.
    const uint32_t ticket = (atomic_word(h->add_turn).fetch_add(0x10000u, std::memory_order_relaxed) >> 16) & 0xFFFFu;
    while ((atomic_word(h->add_turn).load(std::memory_order_acquire) & 0xFFFFu) != ticket) usleep_interruptible(50);
    turn = true;
}

add_scope::~add_scope() {
    atomic_word(h->adding).fetch_add(ADDING_FINISHING - ADDING_ONE, std::memory_order_seq_cst);
    if (turn) {
        turn = false;
        uint32_t w = atomic_word(h->add_turn).load(std::memory_order_relaxed);
        while (!atomic_word(h->add_turn).compare_exchange_weak(w, (w & 0xFFFF0000u) | ((w + 1) & 0xFFFFu),
                                                               std::memory_order_release, std::memory_order_relaxed)) {
        }
    }
    // Indexing may have caught up before the add or batch ended: the rule
    // runs once more now that it has. The scope is still on the stack, so a
    // destroy from the listener is handed to it.
    if (!free_handed(h) && !atomic_word(h->exit).load()) ready_rule(h);
    tl_adds = outer;
    const bool free_now = free_on_exit;
    // From here on a teardown on another thread may release the record.
    atomic_word(h->adding).fetch_sub(ADDING_FINISHING, std::memory_order_seq_cst);
    if (free_now) zolvex_free(h);
}

// The outermost add to h on this thread, or null.
add_scope* outermost_add(hnsw_s* h) {
    add_scope* found = nullptr;
    for (add_scope* s = tl_adds; s; s = s->outer)
        if (s->h == h) found = s;
    return found;
}
}  // namespace

int zolvex_hand_free_to_add(hnsw_s* h) {
    // Destroyed from its own index-ready callback: the rule leaves the record
    // alone after it. An add entered inside such a call ends before the call
    // does, and the record must outlive the call: the teardown then goes to
    // a thread of its own, which waits for both.
    uint64_t first_call = UINT64_MAX;
    for (ready_frame_s* f = tl_ready; f; f = f->outer)
        if (f->h == h) {
            f->gone = true;
            if (f->entered < first_call) first_call = f->entered;
        }
    add_scope* s = h ? outermost_add(h) : nullptr;
    if (!s || s->entered > first_call) return 0;
    s->free_on_exit = true;
    return 1;
}

namespace {
// Whether a destroy of h waits for an add on this thread's stack.
bool free_handed(hnsw_s* h) {
    add_scope* s = outermost_add(h);
    return s && s->free_on_exit;
}
}  // namespace

// Word w of a stored id's list slot, or null when the slot does not exist.
static inline uint32_t* list_slot(hnsw_s* h, uint32_t id) {
    if (!h->lists || id >= h->lists->size()) return nullptr;
    return (uint32_t*)h->lists->get(id);
}

static inline uint8_t* flag_byte(hnsw_s* h, uint32_t id) {
    if (!h->flags || id >= h->flags->size()) return nullptr;
    return (uint8_t*)h->flags->get(id);
}

static inline uint32_t word_load(uint32_t* w, int i) { return atomic_word(w[i]).load(std::memory_order_relaxed); }
static inline void word_store(uint32_t* w, int i, uint32_t v) { atomic_word(w[i]).store(v, std::memory_order_relaxed); }

// A vector that will never be connected: its add failed, or a store has no slot for it.
static bool is_failed(hnsw_s* h, uint32_t id) {
    uint8_t* f = flag_byte(h, id);
    if (!f || !list_slot(h, id) || !h->vectors || id >= h->vectors->size()) return true;
    return (atomic_word(*f).load(std::memory_order_relaxed) & ZOLVEX_FLAG_FAILED) != 0;
}

// Marks a vector that will never be connected; searches skip it.
static void mark_failed(hnsw_s* h, uint32_t id) {
    if (uint8_t* f = flag_byte(h, id)) atomic_word(*f).fetch_or(ZOLVEX_FLAG_FAILED | ZOLVEX_FLAG_DELETED);
    if (uint32_t* w = list_slot(h, id)) word_store(w, 1, 0);
}

static bool is_connected(hnsw_s* h, uint32_t id) {
    uint32_t* w = list_slot(h, id);
    return w && word_load(w, 1) != 0;
}

// Words 2 to 4 of a list slot exist only for lists of at least that many neighbours.
static inline bool has_word(hnsw_s* h, int i) { return (uint32_t)i <= h->neighbors; }

// The index-ready rule. With a target, a registration fires once
// `completed` reaches it; without one, once every vector added is indexed and
// no add or batch is adding (indexing that catches up inside a batch does
// not count). Either way only once `completed` passes `ready_notified`: 0
// for an ordinary registration (an index with nothing indexed has nothing to
// tell), the count last reported for a registration made from inside the
// listener's own call, which is told of further vectors, not called again for
// the same ones. Registration and the decision to fire take one lock, so that
// a registration never mixes with the firing of the one before it; the
// callback is called outside it.
static std::mutex ready_lock;

// Whether the registration is due, with the counts to report.
static bool ready_due(hnsw_s* h, uint32_t* indexed, uint32_t* added) {
    // An add's end (`adding`) and an indexing step's count (`completed`) are
    // each written before their side runs the rule: between the write and
    // this look, a full fence on both sides, so that of a batch's end and its
    // last vector's count at least one side sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t c = atomic_word(h->completed).load(std::memory_order_acquire);
    if (c <= atomic_word(h->ready_notified).load(std::memory_order_relaxed)) return false;
    const uint32_t a = atomic_word(h->added).load(std::memory_order_acquire);
    const uint32_t target = atomic_word(h->ready_target).load(std::memory_order_relaxed);
    if (target >= 1) {
        if (c < target) return false;
    } else if (c < a || (atomic_word(h->adding).load(std::memory_order_relaxed) & ADDING_MASK) != 0) {
        return false;
    }
    *indexed = c;
    *added = a;
    return true;
}

// `ready_calls` counts the calls in progress, from the moment one is taken
// (under the lock) until its frame has last touched the record: a destroy
// waits for the calls on other threads, a teardown for all of them.
static void ready_rule(hnsw_s* h) {
    bool holding = false;  // this frame is counted in ready_calls
    for (;;) {
        uint32_t indexed = 0, added = 0;
        if (!atomic_word(h->ready_cb).load(std::memory_order_acquire) || !ready_due(h, &indexed, &added)) break;
        void (*cb)(void*, uint32_t, uint32_t) = nullptr;
        void* ctx = nullptr;
        {
            std::lock_guard<std::mutex> hold(ready_lock);
            cb = atomic_word(h->ready_cb).load(std::memory_order_relaxed);
            if (!cb || !ready_due(h, &indexed, &added)) break;
            atomic_word(h->ready_cb).store(nullptr, std::memory_order_relaxed);
            atomic_word(h->ready_notified).store(indexed, std::memory_order_relaxed);
            ctx = h->ready_ctx;
            if (!holding) atomic_word(h->ready_calls).fetch_add(1, std::memory_order_acq_rel);
            holding = true;
        }
        ready_frame_s frame = {h, tl_ready, ++tl_entered, false, false};
        tl_ready = &frame;
        tl_index_thread++;
        cb(ctx, indexed, added);
        tl_index_thread--;
        tl_ready = frame.outer;
        // Destroyed by the callback: this is the last touch of the record
        // (its teardown waits for it). Registered again: look once more.
        if (frame.gone || !frame.rearmed) break;
    }
    if (holding) atomic_word(h->ready_calls).fetch_sub(1, std::memory_order_acq_rel);
}

void zolvex_close_index_ready(hnsw_s* h) {
    if (!h) return;
    {
        std::lock_guard<std::mutex> hold(ready_lock);
        atomic_word(h->ready_cb).store(nullptr, std::memory_order_relaxed);
    }
    // Calls taken before: those of this thread are its callers.
    const int own = ready_frames_of(h);
    while (atomic_word(h->ready_calls).load(std::memory_order_acquire) > own) usleep_interruptible(50);
}

int zolvex_index_ready_calls(hnsw_s* h) { return h ? atomic_word(h->ready_calls).load(std::memory_order_acquire) : 0; }

void zolvex_set_index_ready_callback(hnsw_s* h, uint32_t target, void* ctx,
                                     void (*callback)(void* ctx, uint32_t indexed, uint32_t added)) {
    if (!h) return;
    ready_frame_s* inside = ready_frame_of(h);
    {
        std::lock_guard<std::mutex> hold(ready_lock);
        h->ready_ctx = ctx;
        atomic_word(h->ready_target).store(target, std::memory_order_relaxed);
        if (!inside) atomic_word(h->ready_notified).store(0, std::memory_order_relaxed);
        atomic_word(h->ready_cb).store(callback, std::memory_order_release);
    }
    if (inside)
        inside->rearmed = true;
    else
        ready_rule(h);
}

int zolvex_has_finish_adding(hnsw_s* h) {
    if (!h) return 1;
    if (atomic_word(h->index_threads).load(std::memory_order_relaxed) == 0) return 1;
    return atomic_word(h->completed).load(std::memory_order_acquire) >= atomic_word(h->added).load(std::memory_order_acquire);
}

// Every vector added is counted as indexed.
static bool all_counted(hnsw_s* h) {
    return atomic_word(h->completed).load(std::memory_order_acquire) >= atomic_word(h->added).load(std::memory_order_acquire);
}

// Whether stored ids 1 to `upto` are all indexed. Vectors are indexed out of
// order (several threads, deferred vectors, a reopened index's redone work),
// so `completed` reaching a count does not tell which ones are: each vector
// is marked from its add until it is counted, and `indexed_upto` holds how
// far from id 1 the marks are known gone. Waiters move it on; each id is
// looked at about once. Needs the layout.
static bool indexed_through(hnsw_s* h, uint32_t upto) {
    uint32_t known = atomic_word(h->indexed_upto).load(std::memory_order_acquire);
    uint32_t id = known;
    while (id < upto) {
        uint8_t* f = flag_byte(h, id + 1);
        if (f && (atomic_word(*f).load(std::memory_order_acquire) & ZOLVEX_FLAG_INDEXING)) break;
        id++;
    }
    while (id > known && !atomic_word(h->indexed_upto).compare_exchange_weak(known, id, std::memory_order_acq_rel,
                                                                              std::memory_order_acquire)) {
    }
    return id >= upto;
}

// The marks go just before the count grows: a wait ended by the marks also
// waits for the count to cover them (it does at once), so that with no add
// meanwhile `completed` has reached `added` when the wait returns.
static bool indexed(hnsw_s* h, uint32_t upto) {
    return all_counted(h) ||
           (indexed_through(h, upto) && atomic_word(h->completed).load(std::memory_order_acquire) >= upto);
}

uint32_t zolvex_wait_target(hnsw_s* h) {
    if (!h) return 0;
    // A reopened index resumes its unfinished work when laid out: with no
    // add or query yet, nothing else would ever finish it. That work counts
    // as added before the wait.
    if (!all_counted(h) && !atomic_word(h->vectors).load(std::memory_order_acquire)) zolvex_init_memory(h);
    return atomic_word(h->added).load(std::memory_order_acquire);
}

void zolvex_wait_finish_adding(hnsw_s* h) {
    if (!h || all_counted(h)) return;
    zolvex_wait_indexed(h, zolvex_wait_target(h));
}

void zolvex_wait_indexed(hnsw_s* h, uint32_t upto) {
    if (!h || upto == 0 || all_counted(h)) return;
    // Not laid out (the layout failed): nothing is indexed or ever will be.
    if (!atomic_word(h->vectors).load(std::memory_order_acquire)) return;
    if (atomic_word(h->index_threads).load(std::memory_order_relaxed) == 0 && atomic_word(h->running_indexers).load() == 0) return;
    if (zolvex_indexing_thread_of(h)) return;
    if (indexed(h, upto)) return;
    LOG_E("completed %u total %u\n", atomic_word(h->completed).load(), upto);
    atomic_word(h->finish).store(1);
    double rate = 0.01;
    uint64_t t0 = time_usec();
    uint32_t c0 = atomic_word(h->completed).load();
    int pass = 0;
    while (!indexed(h, upto)) {
        uint32_t completed = atomic_word(h->completed).load(std::memory_order_acquire);
        // At most this many of the vectors waited for are left.
        const uint32_t known = atomic_word(h->indexed_upto).load(std::memory_order_acquire);
        const uint32_t left = known < upto ? upto - known : 0;
        uint64_t now = time_usec();
        if (completed > c0) {
            rate = (double)(now - t0) / ((double)(completed - c0) * 1000.0);
            t0 = now;
            c0 = completed;
        }
        uint64_t estimate = (uint64_t)((double)left * rate);
        unsigned long sleep_ms;
        if (estimate == 0)
            sleep_ms = 1;
        else if (estimate > 10000)
            sleep_ms = 10000;
        else
            sleep_ms = (unsigned long)(0.75 * (double)estimate);
        if (sleep_ms == 0) sleep_ms = 1;
        bool is_long = sleep_ms > 500 || estimate > 10000;
        if (pass > 0 && is_long)
            LOG_E("networked %u total %u estimated in %u ms (%.6f)\n", completed, upto, (unsigned)(1.1 * estimate),
                  rate);
        pass++;
        // Never sleep past the end by much: poll at least every 10 ms once the end is near.
        while (sleep_ms > 0) {
            unsigned long step = sleep_ms > 10 ? 10 : sleep_ms;
            msleep(step);
            sleep_ms -= step;
            if (indexed(h, upto)) break;
        }
    }
    LOG_E("index adding finished\n");
    // Queries of several threads may end their waits at once.
    memory_usage_s usage, diff;
    memory_usage_get(&usage);
    mutex_lock(&h->spare_mutex);
    h->mem_after_index = usage;
    memory_usage_diff(&h->mem_after_index, &h->mem_after_layout, &diff);
    mutex_unlock(&h->spare_mutex);
    memory_usage_print(&diff, "after index: ", 0);
}

void zolvex_expand_vector(hnsw_s* h, float* v) {
    if (!h || !v || h->expand == 0) return;
    double m = vector_magnitude(v, (int)h->dim);
    double f = logarithmicDecay(m, (double)h->expand, 1.0);
    for (uint32_t i = 0; i < h->dim; i++) v[i] = (float)((double)v[i] * f);
}

// ---------------------------------------------------------------------------
// Indexing step

struct indexer_s {
    zolvex_nbrs_s* candidates;
    zolvex_nbrs_s* neighbours;
    bitstore_s* visited;
    int32find_s conmap;
    int slot;
};

static bool indexer_ready(const indexer_s* ix) { return ix->candidates && ix->neighbours && ix->visited; }

static bool indexer_open(hnsw_s* h, indexer_s* ix) {
    memset(ix, 0, sizeof(*ix));
    ix->candidates = zolvex_nbrs_alloc(h, (int)(2 * atomic_word(h->radius).load(std::memory_order_relaxed)));
    ix->neighbours = zolvex_nbrs_alloc(h, 2 * h->neighbors);
    ix->visited = bitstore_init(1000000);
    int32find_init(&ix->conmap, 1024, "conmap");
    ix->slot = zolvex_get_thread_index(h);
    return indexer_ready(ix);
}

static void indexer_close(hnsw_s* h, indexer_s* ix) {
    zolvex_nbrs_free(ix->candidates);
    zolvex_nbrs_free(ix->neighbours);
    bitstore_free(ix->visited);
    int32find_free(&ix->conmap);
    if (ix->slot >= 0) zolvex_free_thread_index(h, ix->slot);
    memset(ix, 0, sizeof(*ix));
    ix->slot = -1;
}

// Stored id of the entry point of the partition a vector belongs to.
static uint32_t partition_entry_for(hnsw_s* h, uint32_t id) {
    uint32_t p = h->sharding ? 0 : zolvex_partition_of(h->partitions, id);
    uint32_t ep = atomic_word(h->partition_table[p].ep_id).load(std::memory_order_acquire);
    return ep ? ep : atomic_word(h->partition_table[0].ep_id).load(std::memory_order_acquire);
}

// Searches the vector's candidates from `start` and connects it; returns the
// nearest candidate's distance. Without dup_rule (inline indexing) a copy of
// an indexed vector is connected like any vector and marks nothing.
static float index_vector(hnsw_s* h, uint32_t id, uint32_t start, uint32_t tree, zolvex_nbrs_s* cands,
                          zolvex_nbrs_s* nbrs, bitstore_s* visited, int32find_s* conmap, bool dup_rule) {
    zolvex_nbrs_reset(h, cands);
    bitstore_reset(visited);
    zolvex_session_s s;
    memset(&s, 0, sizeof(s));
    s.mode = 0;
    uint32_t radius = atomic_word(h->radius).load(std::memory_order_relaxed);
    s.list_bound = (int)(radius > 100 ? radius : 100);
    s.visited = visited;
    zolvex_node_s node;
    memset(&node, 0, sizeof(node));
    node.id = id;
    node.vector = (float*)zolvex_get_vector_internal(h, id);
    zolvex_search_candidates(h, &s, cands, &node, start, nullptr);
    float front = FLT_MAX;
    if (const zolvex_nelem_s* e = (const zolvex_nelem_s*)cands->list.peek_front()) front = e->dist;
    if (!dup_rule) s.dup_id = 0;
    uint8_t* f = flag_byte(h, id);
    if (s.dup_id && h->dup_check && tree == 0 && id > h->partitions) {
        atomic_word(h->duplicates).fetch_add(1);
    } else {
        // Marked while the vector's own list and the reverse links that make
        // it reachable are written: a step cut short by a kill is done again
        // at the next opening. The add marked it already, unless the files
        // come from an earlier build; the mark goes once the step is counted.
        if (f) atomic_word(*f).fetch_or(ZOLVEX_FLAG_INDEXING);
        int32find_reset(conmap);
        zolvex_connect_nbrs(h, &s, cands, nbrs, &node, conmap);
    }
    return front;
}

// The start point and tree flag an add handed over, checked: a start that is
// not an older vector of the index, or one that will never be connected,
// falls back to the partition's entry point.
static uint32_t start_point(hnsw_s* h, uint32_t id, uint32_t* tree, bool log_bug) {
    uint32_t* w = list_slot(h, id);
    uint32_t start = (w && has_word(h, 2)) ? word_load(w, 2) : 0;
    *tree = (w && has_word(h, 3)) ? word_load(w, 3) : 0;
    if (start == 0 || start >= id || is_failed(h, start)) {
        if (log_bug && start == 0) LOG_E("*** BUG *** ep_id not passed to thread: nid %u l %p\n", id, (void*)(w ? w + 2 : nullptr));
        start = partition_entry_for(h, id);
        *tree = 0;
    }
    return start;
}

// Counts the vector `id` as indexed: the cached answers that lack it are
// dropped, then its mark goes, then the count grows, so that a wait ended
// by the marks or by the count finds the vector reachable and its flag
// byte left alone from then on.
static void count_completed(hnsw_s* h, uint32_t id) {
    // Now searches reach the vector: a search that began before this (and
    // after the add's own invalidation) may have missed it.
    cache_search_invalidate();
    if (uint8_t* f = flag_byte(h, id)) atomic_word(*f).fetch_and((uint8_t)~ZOLVEX_FLAG_INDEXING, std::memory_order_release);
    atomic_word(h->completed).fetch_add(1, std::memory_order_acq_rel);
}

// Whether a vector's indexing step is still to be done (or was cut short).
static bool needs_indexing(hnsw_s* h, uint32_t id) {
    uint8_t* f = flag_byte(h, id);
    return f && (atomic_word(*f).load(std::memory_order_relaxed) & ZOLVEX_FLAG_INDEXING) != 0;
}

// Next id of a reopened index's unfinished work, under the index mutex; 0
// when none. The work was marked when the index was reopened: a vector that
// reverse links connect meanwhile still gets its own step.
static uint32_t take_redo(hnsw_s* h) {
    while (h->redo_next && h->redo_next <= h->redo_end) {
        uint32_t id = h->redo_next++;
        if (!is_failed(h, id) && !zolvex_is_partition_entry(h, id) && needs_indexing(h, id)) return id;
    }
    h->redo_next = h->redo_end = 0;
    return 0;
}

static bool work_pending(hnsw_s* h) {
    return h->next_to_index < atomic_word(h->added).load(std::memory_order_seq_cst) || h->deferred_count > 0 ||
           (h->redo_next && h->redo_next <= h->redo_end);
}

static bool start_thread_locked(hnsw_s* h) {
    if (create_thread(zolvex_indexing_thread, h, 0) != 0) {
        LOG_CRITICAL("unable to start an indexing thread\n");
        return false;
    }
    atomic_word(h->running_indexers).fetch_add(1, std::memory_order_seq_cst);
    return true;
}

int zolvex_launch_threads(hnsw_s* h, int n) {
    if (!h || !h->vectors || n <= 0) return 0;
    int started = 0;
    mutex_lock(&h->index_mutex);
    while (started < n && atomic_word(h->running_indexers).load() < atomic_word(h->index_threads).load(std::memory_order_relaxed)) {
        if (!start_thread_locked(h)) break;
        started++;
    }
    mutex_unlock(&h->index_mutex);
    return started;
}

// After `added` grew: make sure some indexing thread will take the new id.
static void ensure_indexer(hnsw_s* h) {
    int limit = atomic_word(h->index_threads).load(std::memory_order_relaxed);
    if (atomic_word(h->running_indexers).load(std::memory_order_seq_cst) >= limit && limit > 0) return;
    mutex_lock(&h->index_mutex);
    int running = atomic_word(h->running_indexers).load();
    if (running < limit || (running == 0 && work_pending(h))) start_thread_locked(h);
    mutex_unlock(&h->index_mutex);
}

void* zolvex_indexing_thread(void* arg) {
    hnsw_s* h = (hnsw_s*)arg;
    tl_index_thread = 1;
    tl_indexing_for = h;
    thread_set_self_priority((thread_priority_level_t)2);
    indexer_s ix;
    // Without its buffers the thread tries again for each vector it takes.
    if (!indexer_open(h, &ix)) LOG_CRITICAL("indexing thread without its buffers\n");

    for (;;) {
        uint32_t id = 0, start = 0, tree = 0;
        bool deferred_pending = false, from_deferred = false, from_redo = false;
        mutex_lock(&h->index_mutex);
        if (atomic_word(h->exit).load()) {
            mutex_unlock(&h->index_mutex);
            break;
        }
        if (h->deferred_count > 0) {
            uint64_t now = time_usec();
            for (uint32_t i = 0; i < ZOLVEX_MAX_DEFERRED; i++) {
                zolvex_deferred_s* d = &h->deferred[i];
                if (!d->id) continue;
                if (now - d->since_us >= 200 && (is_connected(h, d->ep_id) || now - d->since_us >= 100000)) {
                    id = d->id;
                    start = d->ep_id;
                    d->id = 0;
                    h->deferred_count--;
                    from_deferred = true;
                    break;
                }
                deferred_pending = true;
            }
        }
        if (!id) from_redo = (id = take_redo(h)) != 0;
        if (!id && h->next_to_index < atomic_word(h->added).load(std::memory_order_acquire)) id = ++h->next_to_index;
        mutex_unlock(&h->index_mutex);

        if (!id) {
            if (deferred_pending) {
                usleep_interruptible(200);
                continue;
            }
            uint32_t seen = atomic_word(h->added).load(std::memory_order_acquire);
            bool more = false;
            for (int i = 0; i < 10000; i++) {
                if (atomic_word(h->finish).load() || atomic_word(h->exit).load()) break;
                usleep_interruptible(200);
                if (atomic_word(h->added).load(std::memory_order_acquire) != seen) {
                    more = true;
                    break;
                }
            }
            if (more) continue;
            // Leave: release everything first, then decide under the mutex; the
            // count drops before the last look at `added`, so an add either sees
            // the lower count (and starts a thread) or this thread sees its id.
            indexer_close(h, &ix);
            mutex_lock(&h->index_mutex);
            atomic_word(h->running_indexers).fetch_sub(1, std::memory_order_seq_cst);
            if (!atomic_word(h->exit).load() && work_pending(h)) {
                atomic_word(h->running_indexers).fetch_add(1, std::memory_order_seq_cst);
                mutex_unlock(&h->index_mutex);
                indexer_open(h, &ix);
                continue;
            }
            mutex_unlock(&h->index_mutex);
            return nullptr;
        }

        if (is_failed(h, id) || zolvex_is_partition_entry(h, id)) {
            count_completed(h, id);
            ready_rule(h);
            continue;
        }
        if (!indexer_ready(&ix)) {
            indexer_close(h, &ix);
            if (!indexer_open(h, &ix)) {
                // Never reported as indexed: the vector becomes a failed add,
                // counted and never answered.
                LOG_CRITICAL("indexing thread without its buffers: vector %u is not indexed\n", id);
                mark_failed(h, id);
                count_completed(h, id);
                ready_rule(h);
                continue;
            }
        }
        if (!from_deferred) {
            // Redone work has no hand-off words: a lost list, or a list
            // whose words are neighbour ids by now.
            start = start_point(h, id, &tree, !from_redo);
            // A start that is not connected yet is set aside for a moment instead
            // of linking the vector from an empty neighbourhood.
            if (!is_connected(h, start) && !zolvex_is_partition_entry(h, start)) {
                bool stored = false;
                mutex_lock(&h->index_mutex);
                if (h->deferred_count < ZOLVEX_MAX_DEFERRED) {
                    for (uint32_t i = 0; i < ZOLVEX_MAX_DEFERRED; i++) {
                        if (h->deferred[i].id) continue;
                        h->deferred[i].id = id;
                        h->deferred[i].ep_id = start;
                        h->deferred[i].since_us = time_usec();
                        h->deferred_count++;
                        stored = true;
                        break;
                    }
                }
                mutex_unlock(&h->index_mutex);
                if (stored) continue;
            }
        } else {
            uint32_t* w = list_slot(h, id);
            tree = (w && has_word(h, 3)) ? word_load(w, 3) : 0;
        }
        index_vector(h, id, start, tree, ix.candidates, ix.neighbours, ix.visited, &ix.conmap, true);
        count_completed(h, id);
        ready_rule(h);
    }

    indexer_close(h, &ix);
    mutex_lock(&h->index_mutex);
    atomic_word(h->running_indexers).fetch_sub(1, std::memory_order_seq_cst);
    mutex_unlock(&h->index_mutex);
    return nullptr;
}

// An adding thread's visited set and connection map for inline indexing,
// kept from one add to the next: a visited set is a 160 KB block to clear,
// too dear to allocate for every vector. A step that starts inside another
// on the same thread (from a callback of the outer one) gets its own.
struct inline_buffers_s {
    bitstore_s* visited = nullptr;
    int32find_s conmap{};
    bool in_use = false;
    ~inline_buffers_s() {
        if (!visited) return;
        bitstore_free(visited);
        int32find_free(&conmap);
    }
    bool ready() {
        if (visited) return true;
        visited = bitstore_init(1000000);
        if (visited) int32find_init(&conmap, 1024, "conmap");
        return visited != nullptr;
    }
};
static thread_local inline_buffers_s tl_inline;

// Inline indexing of one vector on the adding thread.
static void index_inline(hnsw_s* h, uint32_t id, uint32_t start, uint32_t tree) {
    inline_buffers_s nested;
    inline_buffers_s* b = tl_inline.in_use ? &nested : &tl_inline;
    if (!b->ready()) return;
    b->in_use = true;
    float front =
        index_vector(h, id, start, tree, h->inline_candidates, h->inline_neighbors, b->visited, &b->conmap, false);
    b->in_use = false;
    if (front != FLT_MAX) h->dist_total += front;
}

// Inline mode claims the id for the adding thread's own step; called before
// `added` shows the id, so that no indexing thread takes it too. While
// threads left from an earlier setting still work on older ids, the id is
// theirs instead (false): the add never waits for them, since one of them
// may be waiting for the add's turn from inside the index listener.
static bool claim_inline(hnsw_s* h, uint32_t id) {
    mutex_lock(&h->index_mutex);
    bool caught_up = h->next_to_index + 1 >= id && h->deferred_count == 0 &&
                     !(h->redo_next && h->redo_next <= h->redo_end);
    bool claimed = caught_up || atomic_word(h->running_indexers).load() == 0;
    if (claimed && h->next_to_index < id) h->next_to_index = id;
    mutex_unlock(&h->index_mutex);
    return claimed;
}

// ---------------------------------------------------------------------------
// Adding

// Brings the list, norm and flag stores up to `id` + 1 slots; false when a
// store cannot grow (no space for its next chunk file). *first_new gets the
// lowest id any of them did not hold before: ids below `id` from there on
// had a vector slot but no other (an add cut short, or one that failed for
// space in an earlier build), and the caller marks them failed.
// Slots the list, norm and flag stores all hold, up to `upto`: ids below it
// have each of them.
static uint32_t slots_held(hnsw_s* h, uint32_t upto) {
    vectpool_c* stores[] = {h->lists, h->norms, h->flags};
    for (vectpool_c* s : stores) upto = s->size() < upto ? s->size() : upto;
    return upto;
}

static bool ensure_slots(hnsw_s* h, uint32_t id, uint32_t* first_new = nullptr) {
    if (first_new) *first_new = slots_held(h, id + 1);
    vectpool_c* stores[] = {h->lists, h->norms, h->flags};
    for (vectpool_c* s : stores) {
        while (s->size() <= id) {
            unsigned got = 0;
            if (!s->alloc(&got, 1)) return false;
            if (got != s->size() - 1) return false;
        }
    }
    return true;
}

// Whether the id is indexed on the adding thread: inline mode, and claimed.
static bool takes_inline(hnsw_s* h, uint32_t id) {
    return atomic_word(h->index_threads).load(std::memory_order_relaxed) == 0 && claim_inline(h, id);
}

// A vector whose add failed after its slot was taken: counted, never connected.
static void add_failed(hnsw_s* h, uint32_t id) {
    mark_failed(h, id);
    bool inline_step = takes_inline(h, id);
    atomic_word(h->added).store(id, std::memory_order_seq_cst);
    if (!inline_step)
        ensure_indexer(h);
    else
        count_completed(h, id);
}

// Partition of a new vector: its index, and whether it becomes the partition's entry point.
static int choose_partition(hnsw_s* h, uint32_t id, bool* entry) {
    *entry = false;
    if (!h->sharding) {
        const uint32_t p = zolvex_partition_of(h->partitions, id);
        // The first vector of a partition, or the first one after its entry
        // point's add was cut short (the reopening left it without one).
        *entry = id <= h->partitions || atomic_word(h->partition_table[p].ep_id).load(std::memory_order_relaxed) == 0;
        return (int)p;
    }
    if (id == 1) {
        *entry = true;
        atomic_word(h->band_map[0]).store(0, std::memory_order_release);
        atomic_word(h->entry_count).store(1, std::memory_order_release);
        return 0;
    }
    float d = zolvex_get_norm_distance(h, 1, h->scratch);
    int b = h->band_width > 0 ? (int)(d / h->band_width) : 0;
    if (b < 0) b = 0;
    if (b >= (int)ZOLVEX_BAND_MAP_ENTRIES) b = ZOLVEX_BAND_MAP_ENTRIES - 1;
    if (b == 0) return 0;
    if (h->band_map[b]) return h->band_map[b];
    if (h->entry_count < h->partitions) {
        int p = (int)h->entry_count;
        atomic_word(h->band_map[b]).store((uint16_t)p, std::memory_order_release);
        h->partition_table[p].band_lower = (float)b * h->band_width;
        atomic_word(h->entry_count).store(h->entry_count + 1, std::memory_order_release);
        *entry = true;
        return p;
    }
    // Every partition is taken: the nearest band that has one.
    for (int k = 1; k < (int)ZOLVEX_BAND_MAP_ENTRIES; k++) {
        if (b - k >= 1 && h->band_map[b - k]) return h->band_map[b - k];
        if (b + k < (int)ZOLVEX_BAND_MAP_ENTRIES && h->band_map[b + k]) return h->band_map[b + k];
    }
    return 0;
}

void (*zolvex_add_hook)(int point, uint32_t id) = nullptr;

// h->scratch when it holds the unit-length copy of a vector of that norm,
// else null: normalize_vector leaves a vector too short to normalise (all
// zeros, denormal components) as it is and reports 0, and a vector with an
// infinite component has no finite copy.
static const float* unit_copy(hnsw_s* h, float norm) {
    return norm > 0.0f && norm <= FLT_MAX ? h->scratch : nullptr;
}

// Makes id the entry point of partition p; norm is its norm, its unit vector
// in h->scratch. The highest entry id and the partition count are raised
// before the entry point is set, so that a kill leaves them covering every
// entry point (the opening checks rely on it). Indexing threads and searches
// read these while adds go on: the structure's entry vector is written first,
// and a query passes by a counted partition whose entry point is not set yet.
// An entry point without a direction leaves the structure to take one from
// the partition's next vector.
static void set_entry_point(hnsw_s* h, uint32_t p, uint32_t id, float norm) {
    zolvex_partition_s* part = &h->partition_table[p];
    vector_hash_set_ep_id(part->hash, id, unit_copy(h, norm));
    if (id > h->max_entry_id) atomic_word(h->max_entry_id).store(id, std::memory_order_release);
    if (!h->sharding && h->entry_count < p + 1) atomic_word(h->entry_count).store(p + 1, std::memory_order_release);
    if (zolvex_add_hook) zolvex_add_hook(ZOLVEX_ADD_AT_ENTRY, id);
    atomic_word(part->ep_id).store(id, std::memory_order_release);
}

// Places id in its partition's entry-point structure, its unit vector in
// h->scratch: the nearest point met (0 when none); *tree 1 when id became a
// point itself. A vector without a unit-length copy is placed nowhere: its
// band would be a guess, and as a tree point it would lie at no unit-sphere
// distance from anything. Its indexing starts at the partition's entry point.
static uint32_t place_point(hnsw_s* h, zolvex_partition_s* part, uint32_t id, const float* vector, float norm,
                            uint32_t* tree) {
    *tree = 0;
    if (!unit_copy(h, norm)) return 0;
    vector_hash_node_s node, out;
    memset(&node, 0, sizeof(node));
    memset(&out, 0, sizeof(out));
    node.id = id;
    node.vector = vector;
    node.unit = h->scratch;
    node.norm = norm;
    vector_hash_add_point(part->hash, &node, &out);
    *tree = out.stored ? 1 : 0;
    return out.id;
}

// The caller's id of the new vector, or -1 when it was not stored (logged).
static int add_one(hnsw_s* h, const float* vector) {
    // The index is being torn down (by a destroy from its callback).
    if (atomic_word(h->exit).load()) return -1;
    h->batch_done = 0;
    atomic_word(h->finish).store(0);
    if (!atomic_word(h->vectors).load(std::memory_order_acquire) && zolvex_init_memory(h) != 0) {
        LOG_CRITICAL("vector allocation failed\n");
        return -1;
    }

    // The engine never frees a vector slot: the next one is the store's
    // count. Its list, norm and flag slots are had first, so that an add
    // that cannot have its space takes no id and `added` never passes what
    // every store holds (the record would not open over its stores again).
    const uint32_t next = h->vectors->size();
    if (next < h->lists->size()) LOG_E("node_id is reused: %u\n", next);
    uint32_t first_new = next;
    if (!ensure_slots(h, next, &first_new)) {
        LOG_CRITICAL("list allocation failed: %u %u\n", next, h->lists->size());
        return -1;
    }
    unsigned id = 0;
    float* slot = (float*)h->vectors->alloc(&id, 1);
    if (!slot) {
        LOG_CRITICAL("vector allocation failed\n");
        return -1;
    }
    if (id != next) {
        LOG_E("*** BUG *** vector slot %u handed out, %u expected\n", id, next);
        if (!ensure_slots(h, id)) {
            LOG_CRITICAL("list allocation failed: %u %u\n", id, h->lists->size());
            return -1;
        }
    }
    // Vector slots that had no other slots yet: adds that never returned.
    for (uint32_t g = first_new > h->added ? first_new : h->added + 1; g < id; g++) add_failed(h, g);

    uint32_t* w = list_slot(h, id);
    for (int i = 0; i <= 4 && has_word(h, i); i++) word_store(w, i, 0);

    if (zolvex_add_hook) zolvex_add_hook(ZOLVEX_ADD_AT_COPY, id);
    memcpy(slot, vector, h->vector_bytes);
    zolvex_expand_vector(h, slot);
    float norm = normalize_vector(slot, h->scratch, h->dim);
    h->last_norm = norm;
    *(float*)h->norms->get(id) = norm;
    // Marked until its indexing is counted (a wait for the vectors added so
    // far looks for the mark), written before `added` shows the id.
    atomic_word(*flag_byte(h, id)).store(ZOLVEX_FLAG_INDEXING, std::memory_order_relaxed);

    // A NaN component (the norm is NaN only then): the vector lies at no
    // distance from anything, and in the graph it would stop every
    // comparison that meets it. It keeps its id, so that the ids of a batch
    // stay those of its rows, but is never linked nor answered, as a failed
    // add: deleting or undeleting it changes nothing, and a reopening keeps
    // it out.
    if (norm != norm) {
        LOG_E("vector %u holds a NaN: stored, but never linked nor answered\n", id - 1);
        add_failed(h, id);
        if (h->bloom) zolvex_bloom_add(h, vector);
        return (int)(id - 1);
    }

    bool entry = false;
    int p = choose_partition(h, id, &entry);
    zolvex_partition_s* part = &h->partition_table[p];

    if (entry) {
        set_entry_point(h, (uint32_t)p, id, norm);
        word_store(w, 1, 0);
        if (has_word(h, 4)) word_store(w, 4, 0xFFFFFFFFu);
        if (zolvex_add_hook) zolvex_add_hook(ZOLVEX_ADD_AT_PUBLISH, id);
        bool inline_step = takes_inline(h, id);
        atomic_word(h->added).store(id, std::memory_order_seq_cst);
        if (h->bloom) zolvex_bloom_add(h, vector);
        cache_search_invalidate();
        zolvex_dump_node(h, id, 0, "forward");
        if (!inline_step)
            ensure_indexer(h);
        else
            count_completed(h, id);
        return (int)(id - 1);
    }

    part->count++;
    uint32_t tree = 0;
    const uint32_t near = place_point(h, part, id, slot, norm, &tree);
    uint32_t start = near ? near : part->ep_id;
    if (start == 0 || start >= id) {
        LOG_E("*** BUG *** bad nid: %u %u line %d\n", start, id, 1829);
        add_failed(h, id);
        return -1;
    }
    if (has_word(h, 2)) word_store(w, 2, start);
    if (has_word(h, 3)) word_store(w, 3, tree);
    if (zolvex_add_hook) zolvex_add_hook(ZOLVEX_ADD_AT_PUBLISH, id);
    bool inline_step = takes_inline(h, id);
    atomic_word(h->added).store(id, std::memory_order_seq_cst);
    if (h->bloom) zolvex_bloom_add(h, vector);
    cache_search_invalidate();

    if (!inline_step) {
        ensure_indexer(h);
    } else {
        index_inline(h, id, start, tree);
        count_completed(h, id);
    }
    return (int)(id - 1);
}

int zolvex_add(hnsw_s* h, const float* vector, uint64_t mask) {
    (void)mask;
    if (!h || !vector) return 0;
    add_scope scope(h);
    int id = add_one(h, vector);
    return id < 0 ? 0 : id;
}

void zolvex_add_multiple(hnsw_s* h, const float* vectors, int count, uint32_t* start, uint32_t* end) {
    if (start) *start = 0;
    if (end) *end = 0;
    if (!h || !vectors || count <= 0) return;
    add_scope scope(h);
    for (int i = 0; i < count; i++) {
        // Torn down (a destroy from the index-ready callback on an indexing
        // thread): the batch ends here.
        if (free_handed(h) || atomic_word(h->exit).load()) return;
        int r = add_one(h, vectors + (size_t)i * h->dim);
        // The batch ends at its first refused row, so that the rows it
        // added have the consecutive ids start..end.
        if (r < 0) break;
        if (i == 0 && start) *start = (uint32_t)r;
        if (end) *end = (uint32_t)r;
    }
    if (count > 1) h->batch_done = 1;
}

int zolvex_delete(hnsw_s* h, uint32_t id, int undelete) {
    if (!h || id == 0xFFFFFFFFu) return -1;
    if (zolvex_init_memory_if_stored(h) != 0) return -1;
    uint32_t sid = id + 1;
    if (sid >= h->vectors->size()) return -1;
    uint8_t* f = flag_byte(h, sid);
    if (!f) return -1;
    if (!undelete) {
        // A cached answer holding the vector has lost it: what followed it
        // was never searched for, so the answer is searched again.
        if (!(atomic_word(*f).fetch_or(ZOLVEX_FLAG_DELETED) & ZOLVEX_FLAG_DELETED)) cache_search_invalidate();
        return 0;
    }
    // Back among what queries may answer: answers cached while it was
    // deleted lack it, as they lack a vector added since.
    if (atomic_word(*f).fetch_and((uint8_t)~ZOLVEX_FLAG_DELETED) & ZOLVEX_FLAG_DELETED) cache_search_invalidate();
    return 0;
}

// ---------------------------------------------------------------------------
// Reopened index: the work its last process did not finish

// Rewrites the connected list w in place, in order, with the ids keep(x,
// kept) accepts (kept: how many are rewritten so far, in slots 1 on); the
// number dropped.
template <class Keep>
static uint32_t keep_in_list(hnsw_s* h, uint32_t* w, Keep keep) {
    uint32_t kept = 0, end = 1;
    for (; end <= h->neighbors; end++) {
        const uint32_t x = word_load(w, (int)end);
        if (x == 0) break;
        if (keep(x, kept)) word_store(w, (int)++kept, x);
    }
    for (uint32_t i = kept + 1; i < end; i++) word_store(w, (int)i, 0);
    return end - 1 - kept;
}

// A reverse link shifts a list in place, and a full list is copied back word
// by word: cut short, the list names an id twice. Keeps the first of each id
// (and none that is the vector itself or beyond the store), in order.
static void repair_list(hnsw_s* h, uint32_t id, uint32_t n) {
    uint32_t* w = list_slot(h, id);
    if (!w || word_load(w, 1) == 0) return;  // not connected: words 2 to 4 are the hand-off
    const uint32_t dropped = keep_in_list(h, w, [&](uint32_t x, uint32_t kept) {
        bool keep = x != id && x < n;
        for (uint32_t j = 1; keep && j <= kept; j++) keep = word_load(w, (int)j) != x;
        return keep;
    });
    if (dropped) LOG_E("repaired the list of %u: %u ids dropped\n", id, dropped);
}

// A partition entry point is never indexed: its list only grows by reverse
// links. One whose list was lost is linked again from a connected vector of
// its own partition (partitions are graphs of their own), on the thread
// laying the index out.
static void relink_entry_point(hnsw_s* h, uint32_t ep) {
    if (h->sharding || h->partitions == 0) return;  // a vector's band is not known from its id
    const uint32_t n = h->vectors->size();
    const uint32_t part = zolvex_partition_of(h->partitions, ep);
    uint32_t start = 0;
    for (uint32_t id = h->partitions + 1; id < n && !start; id++)
        if (id != ep && id % h->partitions == part && is_connected(h, id) && !is_failed(h, id)) start = id;
    if (!start) return;
    bitstore_s* visited = bitstore_init(1000000);
    int32find_s conmap;
    int32find_init(&conmap, 1024, "conmap");
    if (visited) index_vector(h, ep, start, 0, h->inline_candidates, h->inline_neighbors, visited, &conmap, false);
    bitstore_free(visited);
    int32find_free(&conmap);
}

// Vectors lost with a vector chunk keep their lists, but their positions are
// gone (the slots read as zeros, which lie near everything spread around the
// origin): searches and selections would measure against nothing real. They
// leave the graph: no list names them any more and their own lists are
// cleared (an entry point keeps its list, as searches start there). The
// vectors around them, those that named them and those their lists named,
// are indexed again, so that what only the lost ones led to is reached.
static void unlink_lost_vectors(hnsw_s* h, const std::vector<uint8_t>& lost) {
    const uint32_t n = (uint32_t)lost.size(), N = h->neighbors;
    auto redo = [&](uint32_t id) {
        if (uint8_t* f = flag_byte(h, id)) atomic_word(*f).fetch_or(ZOLVEX_FLAG_INDEXING);
    };
    uint32_t cleared = 0, around = 0;
    for (uint32_t id = 1; id < n; id++) {
        uint32_t* w = list_slot(h, id);
        if (!w || word_load(w, 1) == 0) continue;  // not connected: words 2 to 4 are the hand-off
        if (lost[id]) {
            for (uint32_t i = 1; i <= N; i++) {
                const uint32_t x = word_load(w, (int)i);
                if (x == 0) break;
                if (x < n && !lost[x]) redo(x);
            }
            if (!zolvex_is_partition_entry(h, id)) {
                for (uint32_t i = 1; i <= N; i++) word_store(w, (int)i, 0);
                cleared++;
                continue;
            }
        }
        if (keep_in_list(h, w, [&](uint32_t x, uint32_t) { return x >= n || !lost[x]; }) == 0) continue;
        if (!lost[id]) {
            redo(id);
            around++;
        }
    }
    LOG_E("lost vectors left the graph: %u lists cleared, %u vectors around them to be indexed again\n", cleared,
          around);
}

// Lost flags cost the marks of failed adds too. Those below their
// partition's entry point are known all the same: no kill or repair leaves a
// live vector there (nor up to `added` in a partition without one, or whose
// entry point is the add in flight), and the opening checks hold them to it.
static void mark_failed_below_entry_points(hnsw_s* h, uint32_t first, uint32_t end) {
    if (h->sharding || h->partitions == 0) return;  // a vector's band is not known from its id
    const uint32_t added = h->added;
    for (uint32_t id = first ? first : 1; id < end && id <= added; id++) {
        const uint32_t ep = h->partition_table[zolvex_partition_of(h->partitions, id)].ep_id;
        if (ep == 0 || ep == added + 1 || id < ep)
            if (uint8_t* f = flag_byte(h, id)) atomic_word(*f).fetch_or(ZOLVEX_FLAG_FAILED | ZOLVEX_FLAG_DELETED);
    }
}

// Slots that the stores report lost with a missing or damaged chunk file,
// or that the record handed out beyond what the stores restored. Vectors
// gone are deleted for good; norms are computed again from their vectors;
// lost lists read as unconnected, so their vectors are indexed again; lost
// flag bytes cost their delete marks, which is logged. The stores forget the
// loss only once all of it is written.
static void recover_lost_slots(hnsw_s* h) {
    if (!h->index_dir) return;
    vectpool_c* stores[] = {h->vectors, h->lists, h->norms, h->flags};
    const uint32_t need = h->added + 1;
    for (vectpool_c* s : stores)
        if (s->size() < need && vector_reserve(s->manager(), need) != 0)
            LOG_CRITICAL("unable to reserve the %u ids the index handed out\n", need - 1);
    const uint32_t n = h->vectors->size();
    if (n == 0 || !ensure_slots(h, n - 1)) return;
    unsigned first, end;
    bool any = false;
    for (unsigned from = 0; vector_lost(h->flags->manager(), from, &first, &end); from = end) {
        any = true;
        LOG_CRITICAL("the flags of stored ids %u to %u were lost: deleted vectors among them are shown again\n",
                     first, end - 1);
        mark_failed_below_entry_points(h, first, end);
    }
    for (unsigned from = 0; vector_lost(h->norms->manager(), from, &first, &end); from = end) {
        any = true;
        for (uint32_t id = first; id < end && id < n; id++)
            *(float*)h->norms->get(id) = normalize_vector((const float*)h->vectors->get(id), h->scratch, h->dim);
        LOG_E("norms of stored ids %u to %u were lost and computed again\n", first, end - 1);
    }
    for (unsigned from = 0; vector_lost(h->lists->manager(), from, &first, &end); from = end) {
        any = true;
        LOG_E("neighbour lists of stored ids %u to %u were lost; their vectors are indexed again\n", first, end - 1);
        for (uint32_t id = first; id < end && id < n; id++)
            if (id > 0 && zolvex_is_partition_entry(h, id)) relink_entry_point(h, id);
    }
    std::vector<uint8_t> lost_vectors;
    for (unsigned from = 0; vector_lost(h->vectors->manager(), from, &first, &end); from = end) {
        any = true;
        if (lost_vectors.empty()) lost_vectors.assign(n, 0);
        for (uint32_t id = first; id < end && id < n; id++) {
            if (id == 0) {
                // The reference vector: any unit vector will do.
                float* v = (float*)h->vectors->get(0);
                for (uint32_t i = 0; i < h->dim; i++) v[i] = (float)random_double();
                normalize_vector(v, v, h->dim);
                continue;
            }
            lost_vectors[id] = 1;
            if (uint8_t* f = flag_byte(h, id)) atomic_word(*f).fetch_or(ZOLVEX_FLAG_FAILED | ZOLVEX_FLAG_DELETED);
        }
        LOG_CRITICAL("vectors %u to %u (stored ids) were lost with a damaged chunk file; they are deleted\n",
                     first, end - 1);
    }
    if (!lost_vectors.empty()) unlink_lost_vectors(h, lost_vectors);
    if (!any) return;
    for (vectpool_c* s : stores) {
        s->sync(0);
        vector_clear_lost(s->manager());
    }
}

// A partition whose entry point is a failed add (its add was cut short) has
// no way in: searches start there and find no list, and a vector linked from
// it links to nothing. Its first live vector becomes its entry point and the
// partition is built again around it, in id order, as if its vectors were
// added anew: each one's list is cleared and it is indexed again from the
// start point the entry-point structure gives it. Without a live vector the
// partition is left without an entry point, and the next vector added to it
// becomes one. The lists are cleared before the entry point changes, so a
// kill meanwhile leaves the failed entry point and the repair runs again.
static void replace_entry_point(hnsw_s* h, uint32_t p, uint32_t added) {
    zolvex_partition_s* part = &h->partition_table[p];
    const uint32_t parts = h->partitions;
    std::vector<uint32_t> members;
    // The seed is a failed add whenever a kill left its partition so; it is
    // looked at all the same, so that no live vector is left out.
    if (p + 1 <= added && !is_failed(h, p + 1)) members.push_back(p + 1);
    uint32_t first = parts + 1;  // its first id after the seeds
    while (first % parts != p) first++;
    for (uint32_t id = first; id <= added; id += parts)
        if (!is_failed(h, id)) members.push_back(id);
    for (uint32_t id : members) {
        uint32_t* w = list_slot(h, id);
        for (uint32_t i = 1; i <= h->neighbors; i++) word_store(w, (int)i, 0);
        if (id != members[0])
            if (uint8_t* f = flag_byte(h, id)) atomic_word(*f).fetch_or(ZOLVEX_FLAG_INDEXING);
    }
    vector_hash_reset(part->hash);
    if (members.empty()) {
        atomic_word(part->ep_id).store(0, std::memory_order_release);
        LOG_E("partition %u has no entry point: its first add was cut short; the next vector added to it "
              "becomes one\n",
              p);
        return;
    }
    const uint32_t ep = members[0];
    if (uint32_t* w = list_slot(h, ep))
        if (has_word(h, 4)) word_store(w, 4, 0xFFFFFFFFu);
    set_entry_point(h, p, ep, normalize_vector((const float*)h->vectors->get(ep), h->scratch, h->dim));
    // Start points as adds hand them over.
    for (size_t i = 1; i < members.size(); i++) {
        const uint32_t id = members[i];
        const float* v = (const float*)h->vectors->get(id);
        uint32_t tree = 0;
        const uint32_t near = place_point(h, part, id, v, normalize_vector(v, h->scratch, h->dim), &tree);
        uint32_t* w = list_slot(h, id);
        if (has_word(h, 2)) word_store(w, 2, near && near < id ? near : ep);
        if (has_word(h, 3)) word_store(w, 3, tree);
    }
    LOG_E("partition %u: its entry point's add was cut short; vector %u is its entry point now and its %zu other "
          "vectors are indexed again\n",
          p, ep, members.size() - 1);
}

void zolvex_resume_indexing(hnsw_s* h) {
    if (!h || !h->vectors) return;
    recover_lost_slots(h);
    uint32_t n = h->vectors->size();
    if (n <= 1) return;
    uint32_t first_new = n;
    if (!ensure_slots(h, n - 1, &first_new)) {
        // Short of space: vector slots beyond what every store holds belong
        // to no add that returned. They stay out of `added` until an add can
        // have their other slots and marks them failed.
        n = slots_held(h, h->vectors->size());
        LOG_CRITICAL("unable to align the stores of a reopened index: stored ids from %u on wait for space\n", n);
        if (n <= 1) return;
    } else {
        // Slots made just now were never written by an add.
        for (uint32_t id = first_new > h->added ? first_new : h->added + 1; id < n; id++) mark_failed(h, id);
    }
    // No thread of this process holds an update lock. A list whose lock was
    // held when the last process died may be half rewritten.
    for (uint32_t id = 1; id < n; id++)
        if (uint8_t* f = flag_byte(h, id))
            if (atomic_word(*f).fetch_and((uint8_t)~ZOLVEX_FLAG_LOCK) & ZOLVEX_FLAG_LOCK) repair_list(h, id, n);
    // Slots taken by adds that never returned: the caller never saw their ids,
    // and the vector may be half written (zeros, near every vector, would
    // draw every list to it). They count as failed adds, never linked.
    // Such a list is cleared before `added` shows the id and connected only
    // after, so a connected one above `added` means the record is older than
    // its stores: that vector was acknowledged and is kept.
    uint32_t added = h->added;
    if (n - 1 > added) {
        uint32_t unfinished = 0, kept = 0;
        for (uint32_t id = added + 1; id < n; id++) {
            if (is_connected(h, id)) {
                kept++;
            } else if (uint8_t* f = flag_byte(h, id)) {
                atomic_word(*f).fetch_or(ZOLVEX_FLAG_FAILED | ZOLVEX_FLAG_DELETED);
                unfinished++;
            }
        }
        if (unfinished) LOG_E("%u vectors stored by unfinished adds are marked failed\n", unfinished);
        if (kept)
            LOG_CRITICAL("the index record counts %u vectors, but %u stored after them are connected: the record "
                         "is older than its stores; they are kept\n",
                         added, kept);
        added = n - 1;
        // Counted before any of them becomes an entry point below: a kill
        // in the repair leaves no entry point beyond `added` + 1.
        atomic_word(h->added).store(added, std::memory_order_seq_cst);
    }
    // Partition entry points the last process stored but did not record, and
    // those whose add was cut short: such a partition takes a live one.
    if (!h->sharding) {
        for (uint32_t k = 1; k <= h->partitions && k <= added; k++) {
            zolvex_partition_s* part = &h->partition_table[k - 1];
            const uint32_t ep = part->ep_id ? part->ep_id : k;
            if (is_failed(h, ep)) {
                replace_entry_point(h, k - 1, added);
                continue;
            }
            if (part->ep_id) continue;
            part->ep_id = k;
            if (h->entry_count < k) h->entry_count = k;
            const float* v = (const float*)h->vectors->get(k);
            vector_hash_set_ep_id(part->hash, k, unit_copy(h, normalize_vector(v, h->scratch, h->dim)));
        }
        if (zolvex_add_hook) zolvex_add_hook(ZOLVEX_REPAIR_AT_ENTRY_POINTS, 0);
        // Every partition with an entry point is searched: an earlier build
        // could leave the count one behind.
        uint32_t top = 0, counted = 0;
        for (uint32_t k = 0; k < ZOLVEX_MAX_PARTITIONS; k++) {
            const uint32_t ep = h->partition_table[k].ep_id;
            if (ep > top) top = ep;
            if (ep) counted = k + 1;
        }
        if (h->entry_count < counted) {
            LOG_E("%u partitions hold vectors, the index record counted %u\n", counted, h->entry_count);
            atomic_word(h->entry_count).store(counted, std::memory_order_release);
        }
        h->max_entry_id = top;
    }
    // To do again: every vector not connected, and every vector whose step
    // was cut short while writing its list or its reverse links (it may be
    // connected yet unreachable). Marked, so that it is taken whatever
    // reverse links reach it meanwhile.
    // The rest counts as indexed, so loses the mark (an entry point or a
    // failed add the last process had not counted yet keeps it else).
    uint32_t done = 0, redo = 0;
    for (uint32_t id = 1; id <= added; id++) {
        uint8_t* f = flag_byte(h, id);
        if (!is_failed(h, id) && !zolvex_is_partition_entry(h, id) && (!is_connected(h, id) || needs_indexing(h, id))) {
            if (f) atomic_word(*f).fetch_or(ZOLVEX_FLAG_INDEXING);
            redo++;
        } else {
            if (f) atomic_word(*f).fetch_and((uint8_t)~ZOLVEX_FLAG_INDEXING);
            done++;
        }
    }
    memset(h->deferred, 0, sizeof(h->deferred));
    h->deferred_count = 0;
    h->next_to_index = added;
    atomic_word(h->completed).store(done);
    atomic_word(h->added).store(added, std::memory_order_seq_cst);
    if (!redo) return;
    LOG_E("resuming indexing of %u vectors\n", redo);
    h->redo_next = 1;
    h->redo_end = added;
    if (atomic_word(h->index_threads).load() > 0) {
        zolvex_launch_threads(h, atomic_word(h->index_threads).load());
        return;
    }
    // Inline mode: the thread laying out the index does the work now.
    bitstore_s* visited = bitstore_init(1000000);
    int32find_s conmap;
    int32find_init(&conmap, 1024, "conmap");
    uint32_t id;
    while (visited && (id = take_redo(h)) != 0) {
        uint32_t tree;
        uint32_t start = start_point(h, id, &tree, false);
        index_vector(h, id, start, tree, h->inline_candidates, h->inline_neighbors, visited, &conmap, false);
        count_completed(h, id);
    }
    bitstore_free(visited);
    int32find_free(&conmap);
}

// ---------------------------------------------------------------------------
// Label store

// The label slot of a stored vector; with grow, the store is extended to it
// (slots are only taken for ids the vector store holds). Null, logged, else.
static uint64_t* label_slot(hnsw_s* h, uint32_t stored_id, bool grow) {
    if (!h || !h->labels) return nullptr;
    if (grow && h->vectors && stored_id < h->vectors->size()) {
        unsigned got;
        while (h->labels->size() <= stored_id && h->labels->alloc(&got, 1)) {
        }
    }
    if (stored_id >= h->labels->size()) {
        LOG_E("*** BUG *** null label buffer for id: %u\n", stored_id);
        return nullptr;
    }
    return (uint64_t*)h->labels->get(stored_id);
}

uint64_t zolvex_get_label(hnsw_s* h, uint32_t stored_id) {
    uint64_t* slot = label_slot(h, stored_id, false);
    return slot ? atomic_word(*slot).load(std::memory_order_relaxed) : 0;
}

uint64_t zolvex_set_label(hnsw_s* h, uint32_t stored_id, uint64_t label) {
    uint64_t* slot = label_slot(h, stored_id, true);
    if (!slot) return 0;
    uint64_t old = atomic_word(*slot).exchange(label);
    if (uint8_t* f = flag_byte(h, stored_id))
        if (atomic_word(*f).fetch_and((uint8_t)~(ZOLVEX_FLAG_DATA | ZOLVEX_FLAG_DELETED)) & ZOLVEX_FLAG_DELETED)
            cache_search_invalidate();  // undeleted: as in zolvex_delete
    return old;
}

uint64_t zolvex_set_data(hnsw_s* h, uint32_t stored_id, void* data, int n) {
    (void)n;
    uint64_t* slot = label_slot(h, stored_id, true);
    if (!slot) return 0;
    uint64_t old = atomic_word(*slot).exchange((uint64_t)(uintptr_t)data);
    if (uint8_t* f = flag_byte(h, stored_id)) atomic_word(*f).fetch_or(ZOLVEX_FLAG_DATA);
    return old;
}
