// The index object, the utilities singleton, the exported factories and the
// load and unload hooks.
#include "engine/ann/zolvex_impl.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "distance/normalize.h"
#include "engine/ann/zolvex_query.h"
#include "engine/graph.h"
#include "engine/insert.h"
#include "engine/layout.h"
#include "engine/record.h"
#include "engine/search.h"
#include "engine/teardown.h"
#include "runtime/diskperf.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/meminfo.h"
#include "runtime/random.h"
#include "runtime/utils.h"
#include "storage/vectpool.h"

#define ZOLVEX_WEB_ADDRESS "https://zolvex.dev"

// Has no constructor of its own, so static initialization only zeroes it and cannot undo what
// setup does in the load hook.
InstanceManager<ZolvexImpl> ZolvexImpl::s_instance_manager;
ZolvexUtilsIml* ZolvexUtilsIml::_instance = nullptr;

// ---------------------------------------------------------------------------
// Load and unload hooks

static void zolvex_instances_free() { ZolvexImpl::s_instance_manager.teardown(); }

// Runs when the library is loaded. The table must be set up before the first index object is
// built, because the ZolvexImpl constructor registers itself there. This overload without
// parameters is separate from the four-argument zolvex_init that creates an index record.
__attribute__((constructor)) static void zolvex_init() {
    puts("Zolvex - " ZOLVEX_WEB_ADDRESS);
    ZolvexImpl::s_instance_manager.setup();
    // Exit handlers run in reverse order of registration, so handlers registered after this one
    // still find the table in place.
    atexit(zolvex_instances_free);
}

__attribute__((destructor)) static void zolvex_finish() { puts("Zolvex unloaded"); }

// ---------------------------------------------------------------------------
// ZolvexImpl

ZolvexImpl::ZolvexImpl(int dim, const char* path, const char* name)
    : base(nullptr), agreed(1), validate(1), index_listener(nullptr), instance_id(0), object(nullptr) {
    // A dim below 1 leaves base null. A constructor has no return value to report that with, so
    // make_index tests base afterwards.
    if (dim >= 1) base = zolvex_init((uint32_t)dim, 0, path, name);
    // Registers even when base is null, so the destructor has an id to give back in either case.
    instance_id = s_instance_manager.add(this);
    object = nullptr;
}

ZolvexImpl::~ZolvexImpl() {
    // The index listener's calls carry this object: none may start, or still
    // run elsewhere, once it is gone.
    zolvex_close_index_ready(base);
    zolvex_free(base);
    base = nullptr;
    // With validate at its initial 1 the id is retired. After validateParameters(0), a released id
    // 7 goes on the free stack and the next object created can receive 7 again.
    s_instance_manager.remove(instance_id, validate == 0);
}

// Returns null for an id beyond the table or one already released. The table does not keep the
// object alive, so the caller must make sure it is not destroyed while the pointer is in use.
ZolvexImpl* ZolvexImpl::get_from_instance_id(uint32_t id) { return s_instance_manager.get(id); }

void zolvex_index_ready_callback(void* ctx, uint32_t indexed, uint32_t added) {
    ZolvexImpl* z = (ZolvexImpl*)ctx;
    if (!z) return;
    // Loaded anew on each call, so a listener that was replaced or cleared through
    // setIndexListener takes effect without registering another callback function.
    ZolvexIndexListener* l = z->getIndexListener();
    if (!l) return;
    try {
        l->ZolvexOnIndexUpdate(z, indexed, added);
    } catch (...) {
        zolvex_listener_threw("ZolvexIndexListener.ZolvexOnIndexUpdate");
    }
}

void ZolvexImpl::validateParameters(int v) {
    zolvex_validate_parameters(base, v);
    // Kept here as well as in the engine because the destructor uses it to decide whether the
    // instance id may be reused.
    validate = v;
}

void ZolvexImpl::setIndexListener(ZolvexIndexListener* listener, uint32_t count) {
    // The listener is stored before the callback is registered, so a callback that fires at once
    // already finds it. The release store pairs with the acquire load in getIndexListener. A null
    // listener still registers the callback, which then returns early.
    atomic_word<ZolvexIndexListener*>(index_listener).store(listener, std::memory_order_release);
    zolvex_set_index_ready_callback(base, count, this, zolvex_index_ready_callback);
}

void ZolvexImpl::syncToDisk(uint32_t interval) { zolvex_sync_to_disk(interval); }

void ZolvexImpl::setAllocationUnits(uint32_t units) { zolvex_set_alloc_units(base, units, 0); }

void ZolvexImpl::enableDiskCache(uint64_t size) { zolvex_set_max_ram_usage(base, size); }

void ZolvexImpl::testDiskPerformance(const char* path, uint32_t block_size, uint32_t file_size, int duration,
                                     int forced) {
    // Zero selects a default for either size: blocks of 4096 bytes, and a file of 100 * 1024 *
    // 1024 = 104857600 bytes.
    if (block_size == 0) block_size = 4096;
    if (file_size == 0) file_size = 104857600;
    // The -1 values mean that nothing was measured. If the test leaves them in place, both
    // comparisons below hold and the warning is given.
    disk_iops_s iops = {-1, -1};
    int r = disk_perf_test(path, block_size, file_size, duration < 0 ? 0 : (unsigned)duration, forced, &iops);
    if (r == 0 || r == 1)
        LOG_E("Disk IOPS%s: read %.6lf write %.6lf\n", r == 1 ? " (cached)" : "", iops.read_iops, iops.write_iops);
    // Both rates must reach their limit: 60000 reads with 80000 writes still brings the warning.
    if (iops.read_iops < 50000 || iops.write_iops < 100000) disk_perf_warning();
}

void ZolvexImpl::enableHugePages(int enable) { zolvex_enable_huges_pages(base, enable); }

void ZolvexImpl::setNUMANode(int node) { zolvex_set_numa_node(base, node); }

void ZolvexImpl::setPatternProbes(int probes) { zolvex_set_partitions(base, probes); }

int ZolvexImpl::setConstellationSize(int size) {
    if (size <= 0 || size > (int)ZOLVEX_MAX_CONSTELLATION) return -1;
    return zolvex_set_neighbors_count(base, size);
}

int ZolvexImpl::setRadius(int radius, int level) {
    (void)level;
    // Zero is refused here, whereas a query session accepts a radius of 0
    // (zolvex_query_radius_ok).
    if (radius <= 0 || radius > (int)ZOLVEX_MAX_RADIUS) return -1;
    return zolvex_set_radius(base, radius);
}

void ZolvexImpl::setThreads(int threads) {
    // A negative count is dropped without a message and the earlier setting stays; zero is passed
    // on to the engine.
    if (threads < 0) return;
    zolvex_set_threads(base, threads);
}

void ZolvexImpl::setQueryThreads(int threads, int maxqueue) { zolvex_set_search_threads(base, threads, maxqueue); }

void ZolvexImpl::setDistanceType(Zolvex::DistanceType t) {
    switch (t) {
        case L2Square: zolvex_set_distance_type(base, ZOLVEX_METRIC_L2SQ); break;
        case L2: zolvex_set_distance_type(base, ZOLVEX_METRIC_L2); break;
        // Cosine ranks as the inner product of unit-length vectors: callers
        // normalise what they add and query (normalize()).
        case Cosine:
        // Cosine falls through to here. (3, 4) and (6, 8) have the inner product 50, but scaled to
        // unit length both become (0.6, 0.8), whose product 1 is their cosine.
        case InnerProduct: zolvex_set_distance_type(base, ZOLVEX_METRIC_IP); break;
        default: LOG_E("distance type %d is not supported; the metric is unchanged\n", (int)t); break;
    }
}

void ZolvexImpl::setMipsMode() { zolvex_set_mips_mode(base); }

void ZolvexImpl::setNormalize(int enable) { zolvex_set_normalize(base, enable); }

void ZolvexImpl::enableDuplicateDetection(int level) { zolvex_enable_index_check(base, level); }

int ZolvexImpl::isIndexed(const float* vector) { return vector ? zolvex_is_indexed(base, vector) : 0; }

void ZolvexImpl::setDuplicateThreshold(int enable, float threshold, int overwrite) {
    zolvex_set_duplicate_threshold(base, enable, threshold, overwrite);
}

int ZolvexImpl::addVector(const float* vector, int dim, uint64_t mask) {
    // A dim of 0 skips the check. The engine call receives no dimension, so the caller then
    // answers for the array holding base->dim floats.
    if (dim != 0 && (uint32_t)dim != base->dim) return 0;
    return zolvex_add(base, vector, mask);
}

zolvex_ids_s ZolvexImpl::addVectors(const float* vectors, int count, int dim) {
    zolvex_ids_s ids = {0, 0};
    // A refused call returns the pair 0, 0 set above, without reaching the engine.
    if (!agreed || (dim != 0 && (uint32_t)dim != base->dim)) return ids;
    zolvex_add_multiple(base, vectors, count, &ids.start, &ids.end);
    return ids;
}

void ZolvexImpl::deleteVector(uint32_t id, int undelete) { zolvex_delete(base, id, undelete); }

void ZolvexImpl::deleteVectors(const uint32_t* ids, int count, int undelete) {
    if (!ids || count <= 0) return;
    // Each id is a separate engine call, so the batch is not one atomic step: another thread can
    // see part of it done.
    for (int i = 0; i < count; i++) zolvex_delete(base, ids[i], undelete);
}

void ZolvexImpl::waitForIndexReady() { zolvex_wait_finish_adding(base); }

int ZolvexImpl::isIndexReady() { return zolvex_has_finish_adding(base); }

void ZolvexImpl::destroyIndexOnDelete(int destroy) { zolvex_destroy_disk_index(base, destroy); }

ZolvexQuery* ZolvexImpl::createQuerySession(int radius, int count) {
    if (!zolvex_query_radius_ok(radius)) return nullptr;
    // No query takes more than ZOLVEX_MAX_K: room beyond it is never used.
    if (count > (int)ZOLVEX_MAX_K) {
        LOG_E("query session refused: count %d (at most %d)\n", count, (int)ZOLVEX_MAX_K);
        return nullptr;
    }
    // The query object is built first because zolvex_search_init takes it as the session's user
    // data, which getQuerySession later returns. Its sid is known only after that call, so set_sid
    // must follow before the caller gets the object.
    ZolvexQueryImpl* q = new (std::nothrow) ZolvexQueryImpl(this, base, radius);
    if (!q) return nullptr;
    const uint32_t sid = zolvex_search_init(base, count, q);
    if (sid == 0) {
        // Memory not laid out, or no room for the results: logged there.
        delete q;
        return nullptr;
    }
    q->set_sid(sid);
    return q;
}

ZolvexBulkQuery* ZolvexImpl::createBulkQuerySession(int radius) {
    if (!zolvex_query_radius_ok(radius)) return nullptr;
    ZolvexBulkQueryImpl* b = new (std::nothrow) ZolvexBulkQueryImpl(base, radius);
    // The object exists but its bulk context could not be created; without that context no query
    // could run.
    if (b && !b->bulk) {
        delete b;
        return nullptr;
    }
    // b is null here when the allocation of the object itself failed.
    return b;
}

ZolvexQuery* ZolvexImpl::getQuerySession(uint32_t sid) {
    return (ZolvexQuery*)zolvex_search_get_userdata(base, sid);
}

float ZolvexImpl::distance(const float* a, const float* b) {
    // NaN compares unequal to everything, itself included, so callers must test the result with
    // isnan rather than with ==.
    if (!a || !b) return NAN;
    // An index without a metric gets squared L2 here, and the choice stays with the index after
    // this call.
    if (!base->distance_fn) zolvex_set_distance_type(base, ZOLVEX_METRIC_L2SQ);
    return zolvex_get_distance_internal(base, a, b);
}

float ZolvexImpl::distance(uint32_t id, const float* v) {
    // The last id is refused because id + 1 below would wrap to slot 0.
    if (!v || id == 0xFFFFFFFFu) return NAN;
    if (zolvex_init_memory_if_stored(base) != 0) return NAN;
    // A slot no add has handed out yet, or one whose add failed, holds no
    // vector of the caller's.
    const uint32_t sid = id + 1;
    // Callers count from 0 and slots from 1. With added at 5, id 4 is slot 5 and passes, while id
    // 5 is slot 6 and gives NaN.
    if (sid >= base->vectors->size() || sid > atomic_word(base->added).load(std::memory_order_acquire)) return NAN;
    if (zolvex_is_flag_set_internal(base, sid, ZOLVEX_FLAG_FAILED)) return NAN;
    // Takes the caller's id, not the slot number that the flag test above uses.
    return zolvex_get_distance_ext(base, id, v);
}

void ZolvexImpl::normalize(float* v_inplace, int dim) {
    if (!v_inplace || dim <= 0) return;
    normalize_vector(v_inplace, v_inplace, (size_t)dim);
}

// ---------------------------------------------------------------------------
// Utilities

ZolvexUtilsIml::ZolvexUtilsIml() { utils_init(); }

void ZolvexUtilsIml::printMemoryUsage(const char* name, int level) {
    (void)level;
    memory_usage_s m;
    memory_usage_get(&m);
    memory_usage_print(&m, name, 0);
}

int ZolvexUtilsIml::deleteFiles(const char* directory, int ageinseconds, const char* extension, int reverse) {
    return delete_files(directory, ageinseconds, extension, reverse);
}

uint32_t ZolvexUtilsIml::getRandom32() { return random32(); }
uint32_t ZolvexUtilsIml::getRandom32Max(uint32_t max) { return random32_max(max); }
uint64_t ZolvexUtilsIml::getRandom64() { return random64(); }
double ZolvexUtilsIml::getRandom() { return random_double(); }

// ---------------------------------------------------------------------------
// Factories

static Zolvex* make_index(int dim, const char* dir, const char* name) {
    ZolvexImpl* z = new (std::nothrow) ZolvexImpl(dim, dir, name);
    if (!z) return nullptr;
    // The nothrow new reports only a failed allocation; this catches an engine record that was not
    // created, including a dim below 1. Deleting the object also gives its instance id back.
    if (!z->base) {
        delete z;
        return nullptr;
    }
    return z;
}

Zolvex* createZolvexInstance(int dim) { return make_index(dim, nullptr, nullptr); }

Zolvex* createZolvexOnDiskInstance(int dim, const char* dir, const char* name) {
    if (!dir) dir = get_os_app_data_directory();
    // Without this return a null directory would reach make_index, which is exactly how
    // createZolvexInstance asks for an index without a directory.
    if (!dir) return nullptr;
    return make_index(dim, dir, name);
}

ZolvexUtils* createZolvexUtilsInstance() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until the object is built, and then all
    // receive the same one. If the constructor throws, the flag stays unset and a later call tries
    // again.
    std::call_once(once, [] { ZolvexUtilsIml::_instance = new ZolvexUtilsIml(); });
    return ZolvexUtilsIml::_instance;
}

extern "C" {

// C linkage keeps the exported names unmangled, so they can be looked up by plain name; the work
// is done by the C++ factories above.
ZOLVEX_EXPORT Zolvex* ZolvexInstance(int dim) { return createZolvexInstance(dim); }

ZOLVEX_EXPORT Zolvex* ZolvexOnDiskInstance(int dim, const char* dir, const char* name) {
    return createZolvexOnDiskInstance(dim, dir, name);
}

ZOLVEX_EXPORT ZolvexUtils* ZolvexUtilsInstance() { return createZolvexUtilsInstance(); }

ZOLVEX_EXPORT int ZolvexInterfaceVersion() { return ZOLVEX_INTERFACE_VERSION; }

// Entry point of the library file run as a program: the loader enters it
// without a return address, so the stack is realigned, and output is flushed
// by hand since the process ends without exit handlers. (Only the Linux
// x86-64 library is linked with it as its entry; elsewhere it is a plain
// export.)
#if defined(__x86_64__) || defined(__i386__)
#define ZOLVEX_ENTRY_ALIGN force_align_arg_pointer,
#else
#define ZOLVEX_ENTRY_ALIGN
#endif
ZOLVEX_EXPORT __attribute__((ZOLVEX_ENTRY_ALIGN noreturn)) void zolvex_info() {
    puts("Zolvex");
    puts("Published at " ZOLVEX_WEB_ADDRESS);
    fflush(stdout);
    // Ends the process without running exit handlers or the unload hook, and cannot return, as
    // there is no caller to return to.
    _exit(1);
}

}  // extern "C"
