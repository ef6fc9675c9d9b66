#include "engine/record.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "distance/distance.h"
#include "distance/vecmath.h"
#include "engine/atomic_word.h"
#include "engine/graph.h"
#include "engine/teardown.h"
#include "platform/platform.h"
#include "runtime/cpu.h"
#include "runtime/crash.h"
#include "runtime/files.h"
#include "runtime/lockfd.h"
#include "runtime/log.h"
#include "runtime/meminfo.h"
#include "runtime/nvme.h"
#include "runtime/strutil.h"
#include "runtime/textbox.h"
#include "runtime/utils.h"
#include "storage/pmalloc.h"
#include "storage/sbf.h"
#include "storage/vectpool.h"

namespace {

// The folder every on-disk index lives in, under its base directory.
const char kIndexDirName[] = "brimto-zolvex";
const size_t kIndexDirNameLen = sizeof(kIndexDirName) - 1;

// -1.1754944e-38: below every distance, so duplicate detection matches nothing
// until a threshold is set.
const uint32_t kDupThresholdBits = 0x80800000u;

const char* const kSingleCoreBox[] = {
    ":Single-Core CPU Detected – Zolvex Disabled",
    "-",
    "Zolvex requires a multi-core CPU for optimal performance. Since most modern CPUs are multi-core, running it "
    "on a single-core processor is neither practical nor supported.",
    nullptr,
};

// Length of the base directory at the start of path: trailing "/" cut, and a
// final "brimto-zolvex" component (given without a trailing "/") cut with the
// "/" before it, so the index folder is not nested in itself.
size_t base_dir_length(const char* path) {
    const size_t given = strlen(path);
    size_t n = given;
    while (n > 0 && path[n - 1] == '/') n--;
    if (n == given && n >= kIndexDirNameLen + 1 && path[n - kIndexDirNameLen - 1] == '/' &&
        memcmp(path + n - kIndexDirNameLen, kIndexDirName, kIndexDirNameLen) == 0) {
        n -= kIndexDirNameLen;
        while (n > 0 && path[n - 1] == '/') n--;
    }
    return n;
}

// The name prefixes every file of the index and teardown deletes by it: it
// must stay one component inside the index directory.
bool name_is_component(const char* name) {
    const size_t n = strlen(name);
    if (n > ZOLVEX_MAX_NAME_BYTES) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)name[i];
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// A loggable excerpt of a refused name: control bytes shown as "?".
void printable_excerpt(const char* s, char* out, size_t size) {
    size_t j = 0;
    size_t i = 0;
    for (; s[i] && j + 4 < size; i++) {
        const unsigned char c = (unsigned char)s[i];
        out[j++] = (c < 0x20 || c == 0x7f) ? '?' : (char)c;
    }
    if (s[i]) {
        memcpy(out + j, "...", 3);
        j += 3;
    }
    out[j] = 0;
}

// The partition words of a record as adds and the reopening's repair leave
// them, a kill at any moment included. Without sharding, partition p holds
// stored id p + 1 (its seed) and every later id whose remainder by
// `partitions` is p. Its entry point is set by the first of its adds that
// gets that far: the seed, or, once the reopening has found the seed's add
// cut short (a failed add) and found no live vector to put in its place, the
// next vector added to it. The reopening replaces an entry point that is a
// failed add by the partition's first live vector, or by 0 when it has none.
// Hence:
// - an entry point is a vector of its own partition and at most `added` + 1
//   (the add in flight sets it before `added`); a partition from
//   `partitions` on has none (`partitions` is only set again while `added`
//   is 0, when no entry point but that of stored id 1 can be set);
// - every vector of a partition below its entry point is a failed add, and
//   so is every vector up to `added` of a partition whose entry point is 0
//   or the add in flight: only the chunk files show that
//   (entry_points_agree_with_stores);
// - an add raises `max_entry_id` and `entry_count` before it sets the entry
//   point, so they cover every entry point. Earlier builds set the entry
//   point first and counted partitions one by one: their kill leaves one
//   entry point ahead of both, and their later adds may keep the count one
//   behind (the reopening raises it);
// - `max_entry_id` above every entry point is an add in flight whose entry
//   point is not set yet, or an entry point the repair replaced before it
//   lowered `max_entry_id`: either way no live vector of its partition lies
//   below it (the chunk files again).
bool partitions_are_sound(const hnsw_s* r) {
    const uint32_t n = r->entry_count;
    const uint32_t limit = r->added + 1;  // an entry point may be one ahead of `added`
    if (!r->sharding) {
        const uint32_t parts = r->partitions;
        if (n > limit || n > parts) return false;
        uint32_t top = 0, second = 0;  // the two highest entry points
        uint32_t counted = 0;          // partitions up to the last with an entry point set before the add in flight
        for (uint32_t k = 0; k < ZOLVEX_MAX_PARTITIONS; k++) {
            const uint32_t ep = r->partition_table[k].ep_id;
            if (ep == 0) continue;
            if (k >= parts || ep > limit || zolvex_partition_of(parts, ep) != k) return false;
            if (ep != limit) counted = k + 1;
            if (ep > top) {
                second = top;
                top = ep;
            } else if (ep > second) {
                second = ep;
            }
        }
        if (n + 1 < counted) return false;
        const uint32_t m = r->max_entry_id;
        // Behind the highest entry point only as an earlier build's kill
        // left it: one entry point ahead, a seed not counted yet either or a
        // vector standing in for a failed seed (set by an add or a repair).
        if (m < top && (m < second || (top <= parts && n >= top))) return false;
        // Above them, at `added` + 1 only while its partition has none: the
        // repair sets older ids, the add in flight sets its own last.
        if (m > top && m == limit && r->partition_table[zolvex_partition_of(parts, m)].ep_id != 0) return false;
        for (uint32_t b = 0; b < ZOLVEX_BAND_MAP_ENTRIES; b++)
            if (r->band_map[b] != 0) return false;
        return true;
    }
    // Sharded: stored id 1 opens partition 0 (band 0); every later partition is
    // opened by one band, whose map entry is written before the count grows.
    if (r->added > 0 && n == 0) return false;
    if (r->band_map[0] != 0) return false;
    uint32_t named[ZOLVEX_MAX_PARTITIONS + 1] = {0};
    for (uint32_t b = 1; b < ZOLVEX_BAND_MAP_ENTRIES; b++) {
        const uint32_t p = r->band_map[b];
        if (p > n || p >= ZOLVEX_MAX_PARTITIONS) return false;
        if (p != 0 && ++named[p] > 1) return false;
    }
    for (uint32_t p = 1; p < n; p++)
        if (named[p] != 1) return false;
    for (uint32_t k = 0; k < ZOLVEX_MAX_PARTITIONS; k++) {
        const uint32_t ep = r->partition_table[k].ep_id;
        if (ep > limit || ep > r->max_entry_id || (k >= n && ep != 0)) return false;
    }
    return true;
}

// A stored record is trusted only when it is one this build writes for this
// dimension and kind and its counters agree with each other; every later
// module indexes its tables with these values.
bool record_is_sound(const hnsw_s* r, uint32_t dim, uint32_t kind) {
    if (r->version != ZOLVEX_RECORD_VERSION || r->dim != dim || r->kind != kind) return false;
    if (r->partitions < 1 || r->partitions > ZOLVEX_MAX_PARTITIONS) return false;
    if (r->entry_count > ZOLVEX_MAX_PARTITIONS) return false;
    if (r->deferred_count > ZOLVEX_MAX_DEFERRED) return false;
    for (uint32_t i = 0; i < ZOLVEX_MAX_DEFERRED; i++)
        if (r->deferred[i].id > r->added) return false;
    if (r->neighbors < 2 || r->neighbors > 2 * ZOLVEX_MAX_CONSTELLATION || (r->neighbors & 1) != 0) return false;
    // An add raises the entry-point words before `added`: a kill in between
    // leaves them one ahead.
    if (r->completed > r->added || r->next_to_index > r->added || r->max_entry_id > r->added + 1) return false;
    // Every store and kernel works on 32-bit floats and ids.
    if (r->component_bytes != sizeof(float) || r->link_bytes != sizeof(uint32_t) ||
        r->vector_bytes != sizeof(float) * dim)
        return false;
    // A chunk holds at most 2^31 slots of 32-bit ids.
    if (r->alloc_units > (1ull << 31)) return false;
    // Words only this build's setters write, outside the values they write:
    // an unknown metric would rank by the inner product, an expansion the
    // vectors were not stored with would scale every query away from them,
    // a radius beyond the limit would size the search buffers wrongly.
    if (r->metric != ZOLVEX_METRIC_NONE && r->metric != ZOLVEX_METRIC_L2SQ && r->metric != ZOLVEX_METRIC_L2 &&
        r->metric != ZOLVEX_METRIC_IP)
        return false;
    if (r->expand != 0) return false;
    if (r->radius < 1 || r->radius > ZOLVEX_MAX_RADIUS) return false;
    return partitions_are_sound(r);
}

// The chunk files of the four per-vector stores, named as the layout will
// name them from this record, must span every id the record handed out;
// otherwise they are not this record's files (or its shaping words are
// damaged) and opening would read other data as its vectors.
bool stores_cover_record(const hnsw_s* r, const char* dir, const char* name) {
    if (r->added == 0) return true;
    const uint64_t units = r->alloc_units ? r->alloc_units : (uint64_t)ZOLVEX_DEFAULT_ALLOC_UNITS;
    const uint32_t list_slot = (r->neighbors + 1) * r->link_bytes;
    const struct {
        uint32_t slot;
        uint64_t chunk;
        int pool;
    } stores[] = {
        {r->vector_bytes, r->vector_bytes * units, 1},
        {list_slot, list_slot * units, 2},
        {4, 4 * units, 3},
        {1, 16 * units, 4},
    };
    for (const auto& st : stores) {
        uint64_t span = vector_files_extent(dir, name, ZOLVEX_FILE_EXT, st.slot, st.chunk, st.pool);
        if (span < (uint64_t)r->added + 1) {
            LOG_E("store %d of the index spans %llu ids, its record %u\n", st.pool, (unsigned long long)span,
                  r->added + 1);
            return false;
        }
    }
    return true;
}

// Flag bytes of the record's flag store, read from its chunk files without
// writing, a block at a time. A byte the files cannot show (a chunk missing,
// damaged or marked lost) reads as unknown: the reopening recovers those.
struct flag_reader_s {
    const hnsw_s* r;
    const char* dir;
    const char* name;
    uint8_t buf[4096];
    uint32_t first = 0, len = 0;
    bool known = false;

    flag_reader_s(const hnsw_s* record, const char* d, const char* n) : r(record), dir(d), name(n) {}

    // 1: a live vector; 0: a failed add; -1: unknown.
    int live(uint32_t id) {
        if (len == 0 || id < first || id - first >= len) {
            const uint64_t units = r->alloc_units ? r->alloc_units : (uint64_t)ZOLVEX_DEFAULT_ALLOC_UNITS;
            unsigned got = 0;
            known = vector_files_read(dir, name, ZOLVEX_FILE_EXT, 1, 16 * units, 4, id, sizeof(buf), buf, &got) == 1;
            first = id;
            len = got;
        }
        if (!known) return -1;
        return (buf[id - first] & ZOLVEX_FLAG_FAILED) ? 0 : 1;
    }
};

// The first live vector of partition p (unsharded) below stored id `end`
// that the flag store shows, or 0.
uint32_t first_live_below(flag_reader_s* flags, uint32_t p, uint64_t end) {
    const uint32_t parts = flags->r->partitions;
    if (p + 1 < end && flags->live(p + 1) == 1) return p + 1;
    for (uint64_t id = p == 0 ? 2ull * parts : (uint64_t)parts + p; id < end; id += parts)
        if (flags->live((uint32_t)id) == 1) return (uint32_t)id;
    return 0;
}

// The entry points agree with the vectors of their partitions: below an
// entry point, below `added` + 1 in a partition without one or whose entry
// point is the add in flight, and below a `max_entry_id` above every entry
// point, a partition holds failed adds only (partitions_are_sound says why).
// A live vector there means the record was written over: the partition
// count, an entry point or `max_entry_id` is not the one its vectors were
// added under, and searches would miss or repeat them.
bool entry_points_agree_with_stores(const hnsw_s* r, const char* dir, const char* name) {
    if (r->sharding || r->added == 0) return true;
    flag_reader_s flags(r, dir, name);
    const uint64_t limit = (uint64_t)r->added + 1;
    uint32_t top = 0;
    for (uint32_t p = 0; p < r->partitions; p++) {
        const uint32_t ep = r->partition_table[p].ep_id;
        top = ep > top ? ep : top;
        const uint32_t live = first_live_below(&flags, p, ep == 0 || ep == limit ? limit : ep);
        if (live) {
            LOG_E("partition %u: stored id %u is live below its entry point %u\n", p, live, ep);
            return false;
        }
    }
    const uint32_t m = r->max_entry_id;
    if (m > top) {
        const uint32_t p = zolvex_partition_of(r->partitions, m);
        if (const uint32_t live = first_live_below(&flags, p, m)) {
            LOG_E("partition %u: stored id %u is live below the highest entry point %u\n", p, live, m);
            return false;
        }
    }
    return true;
}

// A block file that opening would make or format anew: missing, empty, or
// without the magic.
bool block_file_is_blank(const char* path) {
    if (lockfd_held(path)) return false;  // open in this process: read nothing, keep no descriptor
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    uint64_t magic = 0;
    ssize_t n = pread(fd, &magic, sizeof(magic), 0);
    lockfd_close(fd);  // may be open, and locked, in this process
    return n != (ssize_t)sizeof(magic) || magic != PMALLOC_MAGIC;
}

// Pointers, objects and locks of the process that wrote the record mean
// nothing now.
void reset_process_fields(hnsw_s* h) {
    h->vectors = h->lists = h->labels = h->attributes = h->flags = h->norms = nullptr;
    h->metric_object = nullptr;
    h->distance_fn = nullptr;
    h->finish = 0;
    h->exit = 0;
    h->destroy_on_delete = 0;
    h->scratch = nullptr;
    h->adding = 0;
    h->add_turn = 0;
    h->ready_calls = 0;
    h->ready_ctx = nullptr;
    h->ready_cb = nullptr;
    h->indexer_awake = 0;
    memset(h->thread_slots, 0, sizeof(h->thread_slots));
    // The layout initialises the locks again; a lock held by a killed writer
    // must not survive in the meantime.
    memset(&h->index_mutex, 0, sizeof(h->index_mutex));
    memset(&h->spare_mutex, 0, sizeof(h->spare_mutex));
    memset(&h->index_event, 0, sizeof(h->index_event));
    h->running_indexers = 0;
    h->index_tag = 0;
    h->redo_next = h->redo_end = 0;
    h->indexed_upto = 0;
    h->search_alive = 0;
    h->inline_candidates = nullptr;
    h->inline_neighbors = nullptr;
    memset(&h->visit_map, 0, sizeof(h->visit_map));
    h->hash_pool = nullptr;
    for (zolvex_partition_s& p : h->partition_table) p.hash = nullptr;
    h->bloom = nullptr;
    h->query_stride = 0;
    h->context_pool = nullptr;
    h->job_queue = nullptr;
    memset(&h->context_mutex, 0, sizeof(h->context_mutex));
    h->log_fd = -1;
}

void set_defaults(hnsw_s* h, uint32_t dim, uint32_t kind) {
    const int cpus = cpu_count();
    h->vector_bytes = 4 * dim;
    h->component_bytes = 4;
    h->link_bytes = 4;
    h->dim = dim;
    h->validate = 1;
    h->partitions = 2;
#if ZOLVEX_MACOS
    h->huge_pages = 0;  // that system has none
#else
    h->huge_pages = 1;
#endif
    h->alloc_units_flag = 1;
    h->numa_node = -1;
    h->item_bytes = 8;
    h->kind = kind;
    h->index_threads = cpus - 1 > 4 ? cpus - 1 : 4;
    h->search_threads = cpus;
    h->search_queue_limit = 2 * cpus;
    h->expand = 0;
    h->neighbors = 32;
    h->radius = 100;
    h->dup_check = 0;
    h->dup_overwrite = 1;
    memcpy(&h->dup_threshold, &kDupThresholdBits, sizeof(h->dup_threshold));
    h->parallel_search_jobs = 128;
    h->log_fd = -1;
    h->log_flag = 1;
}

// Whether dir holds chunk files of index `name`: 1 or 0, or -1 (logged)
// when dir cannot be listed. Unseen data files would be taken for none: a
// new index made over them, or a record opened without its stores.
int data_files_in(const char* dir, const char* name) {
    const int present = vector_files_present(dir, name, ZOLVEX_FILE_EXT);
    if (present < 0)
        LOG_CRITICAL("The index directory %s cannot be listed (%s); the index is not opened\n", dir, strerror(errno));
    return present;
}

// A record marked as being removed: a destroy-on-delete that was cut short.
bool removal_was_cut_short(persistent_malloc_s* pm) {
    unsigned size = 0;
    const hnsw_s* r = (const hnsw_s*)persistent_malloc_find(pm, ZOLVEX_RECORD_ID, &size);
    return r && size == sizeof(hnsw_s) && r->version == ZOLVEX_RECORD_VERSION && r->removing == ZOLVEX_RECORD_REMOVING;
}

// Finishes the removal while the block file `pm` holds stays locked, then
// opens a new block file in its place: the name starts afresh. Null when
// the removal cannot be finished now (logged; the marked record stays for a
// later opening).
persistent_malloc_s* finish_removal(persistent_malloc_s* pm, const char* block_file, size_t dir_len, const char* name) {
    const std::string dir(block_file, dir_len);
    LOG_E("the index %s in %s was being removed when its last process ended; the removal is finished now\n", name,
          dir.c_str());
    unsigned step = 0;
    if (zolvex_remove_index_files(pm, dir.c_str(), name, &step) != 0) {
        LOG_CRITICAL("the removal of index %s in %s cannot be finished (%s); the index is not opened\n", name,
                     dir.c_str(), strerror(errno));
        persistent_malloc_destroy(pm);
        return nullptr;
    }
    persistent_malloc_destroy(pm);
    return persistent_malloc_init(block_file, ZOLVEX_BLOCK_FILE_BYTES);
}

// Gives up an allocator whose record was not handed out.
void drop_allocator(persistent_malloc_s* pm, hnsw_s* h, char* dir, char* name) {
    if (h && !pm->file_backed) persistent_free(pm, h);
    persistent_malloc_destroy(pm);
    free(dir);
    free(name);
}

}  // namespace

int zolvex_index_dir(const char* path, uint32_t kind, char* out, size_t size) {
    if (!path || !out || size == 0) return -1;
    const size_t base = base_dir_length(path);
    if (base > 0x7fffffff) return -1;
    const int n = snprintf(out, size, "%.*s/%s/%u", (int)base, path, kIndexDirName, kind);
    if (n < 0 || (size_t)n >= size) return -1;
    return n;
}

hnsw_s* zolvex_init(uint32_t dim, uint8_t kind, const char* path, const char* name) {
    utils_init();
#if ZOLVEX_MACOS
    // No crash handler there, and only the lookup by name.
    get_module_base_address("libzolvex");
#else
    setup_crash_signal_handler();
    get_module_base_address("libzolvex");
    log_module_base_address();
#endif
    log_setlevel(0);
    cpu_core_init();
    distance_init();

    if (cpu_count() == 1) {
        print_box(80, const_cast<const char**>(kSingleCoreBox));
        return nullptr;
    }
    // Refused before anything is laid out or made on disk (limit: engine/layout.cpp).
    if (dim < 1 || dim > ZOLVEX_MAX_DIM) {
        LOG_CRITICAL("Invalid vector dimension: %u (an index takes 1 to %u)\n", dim, (unsigned)ZOLVEX_MAX_DIM);
        return nullptr;
    }

    const bool on_disk = !is_string_empty(path);
    persistent_malloc_s* pm = nullptr;
    char* dir = nullptr;  // the index directory; stays null in memory
    bool has_data = false;  // chunk files of the index exist
    if (!on_disk) {
        pm = persistent_malloc_init(NULL, 0);
        LOG_E("Zolvex Index Path: In-Memory\n");
    } else {
        // Refused before anything is made on disk.
        if (is_string_empty(name)) {
            name = ZOLVEX_DEFAULT_NAME;
        } else if (!name_is_component(name)) {
            char shown[72];
            printable_excerpt(name, shown, sizeof(shown));
            LOG_CRITICAL("Invalid index name \"%s\": it must be one file name of at most %u bytes, without \"/\" "
                         "or control characters, and not \".\" or \"..\"\n",
                         shown, (unsigned)ZOLVEX_MAX_NAME_BYTES);
            return nullptr;
        }
        nvme_check_disk(path);
        const size_t cap = strlen(path) + strlen(name) + 128;
        dir = (char*)malloc(cap);
        const int len = dir ? zolvex_index_dir(path, kind, dir, cap) : -1;
        if (len < 0) {
            LOG_CRITICAL("Unable to allocate memory manager..\n");
            free(dir);
            return nullptr;
        }
        LOG_E("Zolvex Index Path: On-Disk (%.*s/%s/)\n", (int)base_dir_length(path), path, kIndexDirName);
        errno = 0;
        if (create_path(dir) != 0) {
            // An existing non-directory leaves errno as stat had it: 0.
            const int err = errno ? errno : ENOTDIR;
            LOG_CRITICAL("Unable to access or create path: %s (%s)\n", dir, strerror(err));
            free(dir);
            return nullptr;
        }
        // Chunk files of this index without a block file that holds a record:
        // the index is refused, never made anew over its own data.
        dir[len] = 0;
        const int present = data_files_in(dir, name);
        if (present < 0) {
            free(dir);
            return nullptr;
        }
        has_data = present != 0;
        snprintf(dir + len, cap - (size_t)len, "/%s.%s", name, ZOLVEX_FILE_EXT);
        if (has_data && block_file_is_blank(dir)) {
            LOG_CRITICAL("Index data files found in %.*s but no index record in %s; refusing to create a new index "
                         "over them\n",
                         len, dir, dir);
            free(dir);
            return nullptr;
        }
        pm = persistent_malloc_init(dir, ZOLVEX_BLOCK_FILE_BYTES);
        if (pm && removal_was_cut_short(pm)) {
            pm = finish_removal(pm, dir, (size_t)len, name);
            has_data = false;
        } else if (pm && has_data) {
            // Looked at again under the block file's lock: a removal that
            // was under way elsewhere may have ended since.
            const int now = data_files_in(std::string(dir, (size_t)len).c_str(), name);
            if (now < 0) {
                persistent_malloc_destroy(pm);
                free(dir);
                return nullptr;
            }
            has_data = now != 0;
        }
        dir[len] = 0;
    }
    if (!pm) {
        LOG_CRITICAL("Unable to allocate memory manager..\n");
        free(dir);
        return nullptr;
    }

    char* name_copy = nullptr;
    if (on_disk && !(name_copy = strdup(name))) {
        LOG_CRITICAL("Unable to allocate memory manager..\n");
        drop_allocator(pm, nullptr, dir, nullptr);
        return nullptr;
    }

    unsigned existing = 0;
    if (has_data) {
        // Looked up without writing: a missing, short or unfinished record
        // over existing data is refused as it stands.
        const hnsw_s* stored = (const hnsw_s*)persistent_malloc_find(pm, ZOLVEX_RECORD_ID, &existing);
        if (!stored || existing < sizeof(hnsw_s) || stored->version == 0) {
            LOG_CRITICAL("Index data files found in %s but no sound index record; refusing to create a new index "
                         "over them\n",
                         dir);
            drop_allocator(pm, nullptr, dir, name_copy);
            return nullptr;
        }
    }
    hnsw_s* h = (hnsw_s*)persistent_malloc(pm, ZOLVEX_RECORD_ID, sizeof(hnsw_s), &existing);
    if (!h) {
        LOG_CRITICAL("Unable to allocate memory manager..\n");
        drop_allocator(pm, nullptr, dir, name_copy);
        return nullptr;
    }

    // A record of this size with version 0 is one whose creation was cut
    // short (the version is written last): it is made anew. A larger block
    // is another build's record: refused, like a record that fails its checks.
    const bool unfinished = existing == sizeof(hnsw_s) && h->version == 0;
    if (existing >= sizeof(hnsw_s) && !unfinished) {
        LOG_E("Found an existing Zolvex config\n");
        // Judged on a copy: a refused opening writes nothing of the index.
        hnsw_s stored;
        memcpy(&stored, h, sizeof(stored));
        if (existing != sizeof(hnsw_s) || !record_is_sound(&stored, dim, kind) ||
            (on_disk && (!stores_cover_record(&stored, dir, name) ||
                         !entry_points_agree_with_stores(&stored, dir, name)))) {
            LOG_CRITICAL("Bad or mismatched configuration detected. Check and reinitialize.\n");
            drop_allocator(pm, nullptr, dir, name_copy);
            return nullptr;
        }
        reset_process_fields(h);
        h->allocator = pm;
        h->index_dir = dir;
        h->on_disk = 1;
        h->index_name = name_copy;
        // The index keeps ranking as it did when it was built.
        if (h->metric != ZOLVEX_METRIC_NONE) zolvex_set_distance_type(h, h->metric);
        memory_usage_get(&h->mem_at_open);
        return h;
    }

    memset(h, 0, sizeof(*h));
    LOG_E("creating a new Zolvex config with defaults\n");
    memory_usage_get(&h->mem_at_open);
    h->allocator = pm;
    h->index_dir = dir;
    if (on_disk) {
        h->index_name = name_copy;
        h->on_disk = 1;
    }
    set_defaults(h, dim, kind);
    atomic_word<uint32_t>(h->version).store(ZOLVEX_RECORD_VERSION, std::memory_order_release);
    return h;
}

void zolvex_validate_parameters(hnsw_s* hnsw, int v) {
    if (hnsw) hnsw->validate = v;
}

void zolvex_set_threads(hnsw_s* hnsw, int n) {
    // May change while indexing threads of the old setting still run.
    if (hnsw) atomic_word<int32_t>(hnsw->index_threads).store(n, std::memory_order_relaxed);
}

void zolvex_set_search_threads(hnsw_s* hnsw, int threads, int limit) {
    if (!hnsw) return;
    hnsw->search_threads = threads;
    hnsw->search_queue_limit = limit;
}

void zolvex_set_parallel_search_jobs(hnsw_s* hnsw, int n) {
    if (hnsw && n != 0) hnsw->parallel_search_jobs = n;
}

// Values that shape the stored data (partitions, list slots, chunks, metric)
// are fixed once the memory is laid out, and in a reopened index that holds
// vectors: adds, queries and the stored lists all follow the values the
// index was built with. Logs why a change is refused.
static bool shape_fixed(hnsw_s* hnsw, const char* what) {
    if (!hnsw->vectors && hnsw->added == 0) return false;
    LOG_E("%s is not changed: the index %s\n", what,
          hnsw->vectors ? "is in use already (set it before the first add or query)"
                        : "holds vectors built with the stored value");
    return true;
}

void zolvex_set_partitions(hnsw_s* hnsw, int n) {
    if (!hnsw || n <= 0) return;
    // The layout caps it at the table size anyway; a stored value beyond the
    // table would make the record fail its checks at the next opening.
    uint32_t p = n > (int)ZOLVEX_MAX_PARTITIONS ? ZOLVEX_MAX_PARTITIONS : (uint32_t)n;
    if (p == hnsw->partitions || shape_fixed(hnsw, "the partition count")) return;
    hnsw->partitions = p;
}

void zolvex_set_disk_index(hnsw_s* hnsw, const char* dir) {
    if (hnsw) free_and_strndup(&hnsw->index_dir, dir, 0);
}

void zolvex_destroy_disk_index(hnsw_s* hnsw, int v) {
    if (!hnsw || !hnsw->on_disk) return;
    hnsw->destroy_on_delete = v;
    if (v)
        LOG_CRITICAL("Warning: Zolvex index files will be deleted when the Zolvex instance is removed. Use this "
                     "option for testing only; avoid it in production.\n");
}

void zolvex_set_alloc_units(hnsw_s* hnsw, uint32_t units, int flag) {
    if (!hnsw || hnsw->vectors) return;
    if (units != hnsw->alloc_units && shape_fixed(hnsw, "the allocation units")) return;
    hnsw->alloc_units = units;
    hnsw->alloc_units_flag = flag;
}

void zolvex_set_max_ram_usage(hnsw_s* hnsw, uint64_t size) {
    if (!hnsw) return;
    if (hnsw->on_disk)
        hnsw->disk_cache = size;
    else
        LOG_E("Cache can be enabled in On-Disk mode only\n");
}

void zolvex_enable_label(hnsw_s* hnsw, int v) {
    if (hnsw) hnsw->label_enabled = v;
}

void zolvex_enable_attributes(hnsw_s* hnsw, int v) {
    if (hnsw) hnsw->attributes_enabled = v;
}

void zolvex_enable_huges_pages(hnsw_s* hnsw, int n) {
    if (hnsw) hnsw->huge_pages = n > 0 ? 1 : 0;
}

void zolvex_set_numa_node(hnsw_s* hnsw, int n) {
    if (hnsw) hnsw->numa_node = n;
}

namespace {
// Metric objects are made once per process for each kind and dimension and
// never freed: searches, indexing threads and the layout read an index's
// metric without a lock, so one that is set again (from several threads at
// once, say) must leave the object they hold intact. A few bytes each.
struct shared_metric_s {
    int kind;
    uint32_t dim;
    DistanceInterface* m;
    float self, inverse;
};
// Guards the table, and the metric fields of every record while a setter
// decides and writes them.
std::mutex metric_lock;
std::vector<shared_metric_s>* metric_table = nullptr;

// The process's metric for kind and dim, made on first use; false when
// memory is short. Under metric_lock.
bool shared_metric(int kind, uint32_t dim, shared_metric_s* out) {
    if (!metric_table) metric_table = new (std::nothrow) std::vector<shared_metric_s>();
    if (!metric_table) return false;
    for (const shared_metric_s& e : *metric_table)
        if (e.kind == kind && e.dim == dim) {
            *out = e;
            return true;
        }
    shared_metric_s e = {kind, dim, nullptr, 0, 0};
    try {
        if (kind == ZOLVEX_METRIC_L2SQ)
            e.m = new DistanceL2Square((int)dim);
        else if (kind == ZOLVEX_METRIC_L2)
            e.m = new DistanceL2((int)dim);
        else
            e.m = new DistanceInnerProduct((int)dim);
        e.m->reference_distance(&e.self, &e.inverse);
        metric_table->push_back(e);
    } catch (const std::bad_alloc&) {
        delete e.m;
        return false;
    }
    *out = e;
    return true;
}
}  // namespace

void zolvex_set_distance_type(hnsw_s* hnsw, int kind) {
    if (!hnsw || kind == ZOLVEX_METRIC_NONE) return;
    // Every kind but the two Euclidean ones ranks by the inner product and
    // is stored as it, so that the record names a metric it defines.
    if (kind != ZOLVEX_METRIC_L2SQ && kind != ZOLVEX_METRIC_L2) kind = ZOLVEX_METRIC_IP;
    std::lock_guard<std::mutex> hold(metric_lock);
    // The same metric again changes nothing: nothing is written that
    // searches read meanwhile.
    if (kind == hnsw->metric && hnsw->metric_object) return;
    // The lists of an index that holds vectors were built with its metric.
    if (atomic_word(hnsw->added).load(std::memory_order_acquire) != 0 && hnsw->metric != ZOLVEX_METRIC_NONE &&
        kind != hnsw->metric && shape_fixed(hnsw, "the distance type"))
        return;
    shared_metric_s s;
    if (!shared_metric(kind, hnsw->dim, &s)) {
        LOG_CRITICAL("Unable to allocate the distance metric\n");
        return;
    }
    hnsw->metric = kind;
    hnsw->metric_object = s.m;
    hnsw->distance_fn = s.m->get_distance_function();
    hnsw->ref_dist_self = s.self;
    hnsw->ref_dist_inverse = s.inverse;
}

void zolvex_set_normalize(hnsw_s* hnsw, int v) {
    if (hnsw) hnsw->normalize = v;
}

int zolvex_set_neighbors_count(hnsw_s* hnsw, int n) {
    if (!hnsw || n < 1 || n > (int)ZOLVEX_MAX_CONSTELLATION) return -1;
    // List slots are sized by the layout; the stored lists have the stored size.
    if (2 * (uint32_t)n == hnsw->neighbors) return 0;
    if (shape_fixed(hnsw, "the constellation size")) return -1;
    hnsw->neighbors = 2 * (uint32_t)n;
    return 0;
}

int zolvex_set_radius(hnsw_s* hnsw, int r) {
    if (!hnsw || r < 1 || r > (int)ZOLVEX_MAX_RADIUS) return -1;
    hnsw->radius = (uint32_t)r;
    return 0;
}

void zolvex_set_duplicate_threshold(hnsw_s* hnsw, int enable, float threshold, int overwrite) {
    if (!hnsw) return;
    hnsw->dup_check = enable;
    hnsw->dup_threshold = threshold;
    hnsw->dup_overwrite = overwrite;
}

namespace {

// A vector as the bloom filter hashes it: -0.0 as 0.0, so that vectors equal
// as floats compare hash alike. Only a vector that holds -0.0 is copied.
struct bloom_form_s {
    float local[256];
    float* heap = nullptr;
    const float* v = nullptr;  // null when no memory was left for the copy
    ~bloom_form_s() { free(heap); }
};

void bloom_form(const float* v, uint32_t dim, bloom_form_s* f) {
    uint32_t i = 0;
    while (i < dim && !(v[i] == 0.0f && signbit(v[i]))) i++;
    if (i == dim) {
        f->v = v;
        return;
    }
    float* out = f->local;
    if (dim > sizeof f->local / sizeof *f->local) {
        f->heap = (float*)malloc((size_t)dim * sizeof(float));
        if (f->heap == nullptr) return;
        out = f->heap;
    }
    for (uint32_t j = 0; j < dim; j++) out[j] = v[j] == 0.0f ? 0.0f : v[j];
    f->v = out;
}

}  // namespace

int zolvex_is_indexed(hnsw_s* hnsw, const float* v) {
    if (!hnsw || !hnsw->bloom || !v) return 0;
    const unsigned bytes = 4 * hnsw->dim;
    bloom_form_s f;
    bloom_form(v, hnsw->dim, &f);
    if (f.v != nullptr && sbf_exists(hnsw->bloom, f.v, bytes)) return 1;
    return f.v != v && sbf_exists(hnsw->bloom, v, bytes);
}

void zolvex_bloom_add(hnsw_s* hnsw, const float* v) {
    if (!hnsw || !hnsw->bloom || !v) return;
    bloom_form_s f;
    bloom_form(v, hnsw->dim, &f);
    sbf_add(hnsw->bloom, f.v != nullptr ? f.v : v, 4 * hnsw->dim);
}

void zolvex_available_memory(hnsw_s* hnsw, uint64_t bytes) {
    if (hnsw && !hnsw->vectors) hnsw->available_memory = bytes;
}

void zolvex_set_debug_id(hnsw_s*, uint32_t) {}
void zolvex_set_mips_mode(hnsw_s*) {}
void zolvex_set_norms_mode(hnsw_s*, int) {}
void zolvex_build_graph(hnsw_s*) {}
void zolvex_build_optimize(hnsw_s*) {}
void zolvex_enable_index_check(hnsw_s*, int) {}

void zolvex_print_vector(hnsw_s* hnsw, const float* v) {
    LOG_E("v = %p\n", (const void*)v);
    LOG_E("====================\n");
    if (hnsw && v) print_vector(v, (int)hnsw->dim, NULL);
}

void zolvex_print_debug_info(hnsw_s* hnsw) {
    if (hnsw) LOG_E("max search count: %u nid %u\n", hnsw->max_search_count, hnsw->debug_nid);
}

void zolvex_dump_node(hnsw_s*, uint32_t, int, const char*) {}
