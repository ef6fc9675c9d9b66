// Teardown of an index.
#include "engine/teardown.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "distance/distance.h"
#include "engine/atomic_word.h"
#include "engine/cache_search.h"
#include "engine/insert.h"
#include "engine/layout.h"
#include "engine/record.h"
#include "engine/search.h"
#include "runtime/clock.h"
#include "runtime/cond.h"
#include "runtime/jobq.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "storage/int32find.h"
#include "storage/pmalloc.h"
#include "storage/vectpool.h"

using zolvex::msleep;
using zolvex::usleep_interruptible;

void* zolvex_destroy_thread(void* hnsw) {
    zolvex_free((hnsw_s*)hnsw);
    return nullptr;
}

static int active_search(hnsw_s* h) {
    int queued = h->job_queue ? jobq_thread_count_active(h->job_queue) : 0;
    int alive = atomic_word<int32_t>(h->search_alive).load();
    return queued > alive ? queued : alive;
}

static int active_index(hnsw_s* h) { return atomic_word<int32_t>(h->running_indexers).load(); }

// Adds on other threads (a destroy from a listener while the caller's batch
// goes on): they stop at `exit` and are waited for.
static int active_adds(hnsw_s* h) { return zolvex_adds_in_progress(h); }

// A destroy from inside an index-ready call on another thread: that call
// still runs when the teardown starts.
static int active_ready_calls(hnsw_s* h) { return zolvex_index_ready_calls(h); }


void zolvex_free(hnsw_s* h) {
    if (!h) return;
    if (is_search_thread() || zolvex_in_index_thread()) {
        LOG_CRITICAL("Warning: Zolvex destroy called from within a callback — this is not recommended\n");
        // An inline add is still on this thread's stack: it finishes the teardown.
        if (zolvex_hand_free_to_add(h)) return;
        if (create_thread(zolvex_destroy_thread, h, 0) == 0) return;
        LOG_CRITICAL("unable to start the destroy thread; the index is left as it is\n");
        return;
    }
    bool laid_out = h->vectors != nullptr;
    LOG_E("clean up started: active threads search %d index %d\n", active_search(h), active_index(h));
    atomic_word<int32_t>(h->finish).store(1);
    atomic_word<int32_t>(h->exit).store(1);
    if (h->job_queue) jobq_trigger(h->job_queue, 1);
    // Threads announce that they are gone only after their last touch of the
    // record, so nothing below starts while one of them runs.
    for (unsigned s = 2; active_search(h) > 0 || active_index(h) > 0 || active_adds(h) > 0 || active_ready_calls(h) > 0;
         s++) {
        msleep(10);
        if (s % 10 == 0)
            LOG_E("waaiting for threads to exit: search %d index %d\n", active_search(h), active_index(h));
        if (h->job_queue) jobq_trigger(h->job_queue, 1);
    }
    if (laid_out) {
        // A leaving indexing thread may still be inside its last unlock.
        mutex_lock(&h->index_mutex);
        mutex_unlock(&h->index_mutex);
    }

    bool remove = h->destroy_on_delete && h->on_disk && h->index_dir;
    if (remove) LOG_E("deleting index files in %s\n", h->index_dir);

    zolvex_release_stores(h, remove);
    if (laid_out) int32find_free(&h->visit_map);
    delete h->metric_object;
    h->metric_object = nullptr;
    h->distance_fn = nullptr;
    zolvex_search_global_free(h);
    if (laid_out) {
        mutex_delete(&h->index_mutex);
        mutex_delete(&h->spare_mutex);
        cond_destroy(&h->index_event);
        if (h->index_tag) cache_search_destroy();
        h->index_tag = 0;
    }

    char* dir = h->index_dir;
    char* name = h->index_name;
    h->index_dir = h->index_name = nullptr;
    persistent_malloc_s* pm = h->allocator;
    char* block_file = nullptr;
    if (remove && pm) block_file = (pm->path ? strdup(pm->path) : nullptr);
    persistent_free(pm, h);
    persistent_malloc_destroy(pm);
    if (block_file) {
        unlink(block_file);
        free(block_file);
    }
    // The chunk files of stores this process never opened (an index reopened
    // and destroyed before its first use, a store it does not enable).
    if (remove && dir && name) vector_remove_named_files(dir, name, ZOLVEX_FILE_EXT);
    free(dir);
    free(name);
    LOG_E("cleanup completed\n");
}
