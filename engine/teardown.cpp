// Teardown of an index.
#include "engine/teardown.h"

#include <errno.h>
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

void (*zolvex_removal_hook)(unsigned step) = nullptr;

static void removal_step(unsigned* n) {
    if (zolvex_removal_hook) zolvex_removal_hook(*n);
    (*n)++;
}

int zolvex_remove_index_files(persistent_malloc_s* pm, const char* dir, const char* name, unsigned* step) {
    if (!pm || !pm->file_backed || !dir || !name || !step) return -1;
    const int n = vector_remove_named_files(
        dir, name, ZOLVEX_FILE_EXT, [](void* ctx, const char*) { removal_step((unsigned*)ctx); }, step);
    if (n < 0) return -1;
    // Their removal reaches the drive before the block file's: a crash
    // never leaves chunk files without it.
    if (persistent_file_sync_dir(pm->path) != 0) return -1;
    if (persistent_malloc_unlink(pm) != 0) return -1;
    removal_step(step);
    return 0;
}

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

    persistent_malloc_s* pm = h->allocator;
    bool remove = h->destroy_on_delete && h->on_disk && h->index_dir && h->index_name && pm && pm->file_backed;

    // Every store is closed first; their files go below, while the block
    // file's lock is held.
    zolvex_release_stores(h);
    if (laid_out) int32find_free(&h->visit_map);
    // The metric object is the process's, shared by indexes of its kind and dimension.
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
    if (remove) {
        LOG_E("deleting index files in %s\n", dir);
        // Nothing is marked where nothing could be removed.
        if (access(dir, W_OK | X_OK) != 0) {
            LOG_CRITICAL("the files of index %s in %s cannot be removed (%s); the index is left whole\n", name, dir,
                         strerror(errno));
            remove = false;
        }
    }
    if (remove) {
        // Marked, and the mark on the drive, before the first file goes: a
        // removal cut short at any point is finished by the next opening.
        atomic_word<uint32_t>(h->removing).store(ZOLVEX_RECORD_REMOVING, std::memory_order_release);
        if (persistent_malloc_sync(pm) != 0) {
            LOG_CRITICAL("the index %s in %s cannot be marked for removal (%s); the index is left whole\n", name, dir,
                         strerror(errno));
            atomic_word<uint32_t>(h->removing).store(0, std::memory_order_release);
        } else {
            unsigned step = 0;
            removal_step(&step);
            if (zolvex_remove_index_files(pm, dir, name, &step) != 0)
                LOG_CRITICAL("not every file of index %s in %s could be removed (%s); the next opening finishes the "
                             "removal\n",
                             name, dir, strerror(errno));
        }
    }
    // Closing the block file releases its lock: only now may another opening
    // of the name begin.
    persistent_free(pm, h);
    persistent_malloc_destroy(pm);
    free(dir);
    free(name);
    LOG_E("cleanup completed\n");
}
