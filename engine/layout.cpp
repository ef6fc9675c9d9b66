// Memory layout of an index: pools, partitions, indexing machinery, the box.
#include "engine/layout.h"

#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "distance/distance.h"
#include "distance/normalize.h"
#include "engine/atomic_word.h"
#include "engine/cache_search.h"
#include "engine/graph.h"
#include "engine/insert.h"
#include "engine/record.h"
#include "engine/search.h"
#include "engine/vector_hash.h"
#include "platform/platform.h"
#include "runtime/bits.h"
#include "runtime/cond.h"
#include "runtime/cpu.h"
#include "runtime/log.h"
#include "runtime/meminfo.h"
#include "runtime/random.h"
#include "runtime/textbox.h"
#include "storage/pmalloc.h"
#include "storage/sbf.h"
#include "storage/vectpool.h"

// The largest dimension (ZOLVEX_MAX_DIM) is what the stored formats hold.
// An on-disk index keeps the entry-point vector of each partition (up to 16)
// in its block file, which is made at ZOLVEX_BLOCK_FILE_BYTES and never
// grows: 2^19 is the largest power of two whose vectors fit there beside the
// record and the bands (2^20 would take 64 MiB). Every size made from the
// dimension then stays far inside 32 bits: vector bytes and slot sizes
// (u32), the query stride (u32) and a search context (an int for its pool),
// the kernels' and the result-cache keys' int dimension, and chunks of the
// default units (ZOLVEX_DEFAULT_CHUNK_BYTES) hold 1,024 vectors or more.
static constexpr uint64_t block_bytes(uint64_t size) { return ((size + 15) & ~15ull) + 48; }
static constexpr uint64_t block_file_need(uint64_t dim) {
    return PMALLOC_HEADER_SIZE + block_bytes(sizeof(hnsw_s)) +
           ZOLVEX_MAX_PARTITIONS * (block_bytes(VECTOR_HASH_RECORD_BYTES) + block_bytes(sizeof(float) * dim) +
                                    block_bytes(VECTOR_HASH_BANDS * VECTOR_HASH_BAND_BYTES));
}
static_assert(block_file_need(ZOLVEX_MAX_DIM) <= ZOLVEX_BLOCK_FILE_BYTES, "entry-point vectors fit the block file");
static_assert(block_file_need(2ull * ZOLVEX_MAX_DIM) > ZOLVEX_BLOCK_FILE_BYTES, "the largest power of two that does");
static_assert(sizeof(zolvex_search_ctx_s) + 64 + 2 * (sizeof(float) * (uint64_t)ZOLVEX_MAX_DIM + 64) <= INT32_MAX,
              "a search context's size is an int");
static_assert(ZOLVEX_DEFAULT_CHUNK_BYTES / (sizeof(float) * (ZOLVEX_MAX_DIM + 2 * ZOLVEX_MAX_CONSTELLATION + 1) + 36) >=
                  1024,
              "default chunks hold a thousand vectors of the largest dimension");

uint64_t zolvex_memory_budget(uint64_t available) {
    uint64_t a = (uint64_t)(0.8 * (double)available);
    uint64_t b = available >= 4000000000ull ? available - 4000000000ull : 0;
    return a > b ? a : b;
}

uint64_t zolvex_unit_bytes(const hnsw_s* hnsw) {
    uint64_t b = (uint64_t)hnsw->vector_bytes + (uint64_t)(hnsw->neighbors + 1) * hnsw->link_bytes;
    b += sizeof(float) + 16;  // norm, flag bytes (their chunks hold 16 per unit)
    if (hnsw->label_enabled) b += 8;
    if (hnsw->attributes_enabled) b += 8;
    return b;
}

// Slots of a store's chunk for `units`: the stores round up to a power of two.
static uint64_t chunk_slots(uint64_t units) {
    uint64_t slots = 1;
    while (slots < units) slots <<= 1;
    return slots;
}

// Units whose chunks, once rounded up, take at most `bytes`: units as they
// are when they fit, else the largest power of two that does (at least 1).
static uint64_t units_within(uint64_t units, uint64_t unit_bytes, uint64_t bytes) {
    if (chunk_slots(units) * unit_bytes <= bytes) return units;
    uint64_t fit = bytes / unit_bytes, p = 1;
    while (p * 2 <= fit) p <<= 1;
    return p;
}

uint64_t zolvex_chunk_units(uint64_t units, uint64_t unit_bytes, bool in_memory, uint64_t budget) {
    if (unit_bytes == 0) unit_bytes = 1;
    if (units == 0) units = units_within(ZOLVEX_DEFAULT_ALLOC_UNITS, unit_bytes, ZOLVEX_DEFAULT_CHUNK_BYTES);
    if (units > (1ull << 31)) units = 1ull << 31;  // a chunk's ids are 32-bit
    if (in_memory) units = units_within(units, unit_bytes, budget);
    return units;
}

int zolvex_get_thread_index(hnsw_s* hnsw) {
    for (int i = 0; i < (int)ZOLVEX_THREAD_SLOTS; i++) {
        uint8_t expected = 0;
        if (atomic_word<uint8_t>(hnsw->thread_slots[i]).compare_exchange_strong(expected, 1)) return i;
    }
    return -1;
}

void zolvex_free_thread_index(hnsw_s* hnsw, int slot) {
    if (slot < 0 || slot >= (int)ZOLVEX_THREAD_SLOTS) return;
    if (atomic_word<uint8_t>(hnsw->thread_slots[slot]).exchange(0) == 0)
        LOG_E("warning: thread index was not in use: %d\n", slot);
}

void zolvex_sync_to_disk(uint32_t interval) { vector_sync_all(interval); }

void zolvex_release_stores(hnsw_s* hnsw) {
    vectpool_c** pools[] = {&hnsw->vectors, &hnsw->lists,      &hnsw->norms,    &hnsw->flags,
                            &hnsw->labels,  &hnsw->attributes, &hnsw->hash_pool};
    for (int k = 0; k < (int)ZOLVEX_MAX_PARTITIONS; k++) {
        vector_hash_destroy(hnsw->partition_table[k].hash, hnsw->allocator);
        hnsw->partition_table[k].hash = nullptr;
    }
    for (vectpool_c** p : pools) {
        delete *p;
        *p = nullptr;
    }
    free(hnsw->scratch);
    hnsw->scratch = nullptr;
    zolvex_nbrs_free(hnsw->inline_candidates);
    zolvex_nbrs_free(hnsw->inline_neighbors);
    hnsw->inline_candidates = hnsw->inline_neighbors = nullptr;
    if (hnsw->bloom) {
        sbf_destroy(hnsw->bloom);
        hnsw->bloom = nullptr;
    }
}

// Releases whatever a failed layout made, so that the record is as before.
static void layout_undo(hnsw_s* hnsw) { zolvex_release_stores(hnsw); }

static vectpool_c* make_pool(unsigned slot, unsigned long long chunk, unsigned align, int id, vectpool_conf_s* conf) {
    vectpool_c* p = new vectpool_c(slot, chunk, align, id, conf);
    if (!p->ok()) {
        LOG_CRITICAL("unable to create store %d\n", id);
        delete p;
        return nullptr;
    }
    return p;
}

static void print_config_box(hnsw_s* hnsw, const vectpool_conf_s* conf, uint64_t available) {
    char ram[64], cores[32], units[64], probes[64], constellation[64], radius[64], type[64], cache[64],
        sharding[64], huge[64], numa[32], commas[64], date[64];
    snprintf(date, sizeof(date), ":Build Date: %s", __DATE__);
#if ZOLVEX_MACOS
    snprintf(ram, sizeof(ram), "Available RAM: %llu MB", (unsigned long long)(available / 1000000));
#else
    snprintf(ram, sizeof(ram), "Available RAM: %lu MB", (unsigned long)(available / 1000000));
#endif
    snprintf(cores, sizeof(cores), "CPU Cores: %d", cpu_count());
    snprintf(units, sizeof(units), "Allocation Units: %s", format_with_commas((uint64_t)hnsw->alloc_units, commas));
    snprintf(probes, sizeof(probes), "Pattern Probe Sequences: %u", hnsw->partitions);
    snprintf(constellation, sizeof(constellation), "Constellation Size: %u", hnsw->neighbors / 2);
    snprintf(radius, sizeof(radius), "Radius: %u", hnsw->radius);
    snprintf(type, sizeof(type), "Index Type: %s", conf->persistent ? "On-Disk Hybrid" : "In-Memory");
    if (!hnsw->on_disk)
        snprintf(cache, sizeof(cache), "#");
    else if (hnsw->disk_cache)
        snprintf(cache, sizeof(cache), "Disk Index Cache: %u MB", (unsigned)(hnsw->disk_cache / 1000000));
    else
        snprintf(cache, sizeof(cache), "Disk Index Cache: Disabled");
    snprintf(sharding, sizeof(sharding), "Sharding Enabled: %s", hnsw->sharding_shown ? "Yes" : "No");
    snprintf(huge, sizeof(huge), "Huge Pages Support Enabled: %s", conf->huge_pages ? "Yes" : "No");
    snprintf(numa, sizeof(numa), "NUMA Node: %d", conf->numa_node);
    const char* lines[] = {
        ":Zolvex Beta Warning: New, Fast, but Still in Beta",
        "-",
        date,
        "-",
        "Zolvex is a new approximate-nearest-neighbour search algorithm for dense vectors, with in-memory and "
        "on-disk indexing and sharding support.",
        "",
        "Although Zolvex is delivering excellent results, it is still in beta and undergoing initial evaluation. "
        "You might encounter some quirks or unexpected behavior. If you run into any issues, let us know. Zolvex "
        "is actively updated, so ensure you are using the latest version.",
        "",
        "We are also looking for help in evaluating it across different platforms and benchmarking its "
        "performance. Any assistance will be greatly appreciated.",
        "-",
        ":Current Configuration",
        "-",
        ram,
        cores,
        units,
        probes,
        constellation,
        radius,
        type,
        cache,
        sharding,
        huge,
        numa,
        nullptr,
    };
    print_box(80, lines);
}

int zolvex_init_memory_if_stored(hnsw_s* hnsw) {
    if (atomic_word(hnsw->vectors).load(std::memory_order_acquire)) return 0;
    return hnsw->added == 0 ? -1 : zolvex_init_memory(hnsw);
}

int zolvex_init_memory(hnsw_s* hnsw) {
    if (!hnsw) return -1;
    // The record's vector store is set last: callers take a non-null one for
    // a finished layout. The first add and the first query session may ask
    // at once: one lays out, the other waits for it.
    if (atomic_word(hnsw->vectors).load(std::memory_order_acquire)) return 0;
    static std::mutex layout_lock;
    std::lock_guard<std::mutex> hold(layout_lock);
    if (hnsw->vectors) return 0;
    if (!hnsw->distance_fn) zolvex_set_distance_type(hnsw, ZOLVEX_METRIC_L2SQ);

    hnsw->vector_bytes = hnsw->component_bytes * hnsw->dim;
    hnsw->search_buffer = hnsw->radius * 48 > 4096 ? hnsw->radius * 48 : 4096;
    uint32_t list_slot = (hnsw->neighbors + 1) * hnsw->link_bytes;

    uint64_t available = get_available_memory();
    uint64_t budget = zolvex_memory_budget(available);
    // A stored index that holds vectors under units 0 had its files named
    // with 1,000,000 units, and the opening checked them so.
    if (hnsw->index_dir && hnsw->alloc_units == 0 && hnsw->added != 0)
        hnsw->alloc_units = ZOLVEX_DEFAULT_ALLOC_UNITS;
    hnsw->alloc_units = zolvex_chunk_units(hnsw->alloc_units, zolvex_unit_bytes(hnsw), !hnsw->index_dir, budget);
    uint64_t units = hnsw->alloc_units;

    vectpool_conf_s conf;
    memset(&conf, 0, sizeof(conf));
    conf.dir = hnsw->index_dir;
    conf.prefix = hnsw->index_name;
    conf.ext = ZOLVEX_FILE_EXT;
    conf.huge_pages = hnsw->huge_pages;
    conf.numa_node = hnsw->numa_node;
    conf.persistent = hnsw->index_dir ? 1 : 0;
    conf.memory_lock = 0;

    uint64_t c = hnsw->disk_cache;
    if (c >= 1 && c <= 99) {
        c = budget * c / 100;
        if (c > 52428800) c = 52428800;
        hnsw->disk_cache = c;
    }
    bool cache_on = hnsw->on_disk && c != 0;
    if (cache_on) {
        uint64_t entries = c / ((uint64_t)hnsw->vector_bytes + list_slot);
        conf.cache_entries = entries > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)entries;
        conf.cache_mode = set_memory_lock_limits(c) ? (data_cache_mode_t)1 : (data_cache_mode_t)2;
        LOG_E("Enabling disk cache: %lu mode %d\n", (unsigned long)c, (int)conf.cache_mode);
    }

    bool ok = true;
    vectpool_c* vectors = make_pool(hnsw->vector_bytes, (unsigned long long)hnsw->vector_bytes * units, 64, 1, &conf);
    hnsw->lists = make_pool(list_slot, (unsigned long long)list_slot * units, 32, 2, &conf);
    conf.cache_entries = 0;
    conf.cache_mode = (data_cache_mode_t)0;
    hnsw->norms = make_pool(4, 4ull * units, 1, 3, &conf);
    hnsw->flags = make_pool(1, 16ull * units, 1, 4, &conf);
    ok = vectors && hnsw->lists && hnsw->norms && hnsw->flags;
    if (ok && hnsw->label_enabled) ok = (hnsw->labels = make_pool(8, 8ull * units, 1, 5, &conf)) != nullptr;
    if (ok && hnsw->attributes_enabled)
        ok = (hnsw->attributes = make_pool(8, 8ull * units, 1, 6, &conf)) != nullptr;
    // Undone with the record's other stores.
    auto undo = [hnsw, vectors]() {
        hnsw->vectors = vectors;
        layout_undo(hnsw);
    };
    if (!ok) {
        undo();
        return -1;
    }

    // Slot 0: a random unit vector, so that the first caller's vector is stored id 1.
    if (!hnsw->index_dir || vectors->size() == 0) {
        unsigned id = 0;
        float* v = (float*)vectors->alloc(&id, 1);
        if (!v || id != 0 || !hnsw->norms->alloc(&id, 1) || !hnsw->flags->alloc(&id, 1) ||
            !hnsw->lists->alloc(&id, 1)) {
            LOG_CRITICAL("unable to store the reference vector: the index's first chunks (%llu bytes for %llu "
                         "allocation units) cannot be reserved; fewer allocation units reserve less\n",
                         (unsigned long long)(chunk_slots(units) * zolvex_unit_bytes(hnsw)), (unsigned long long)units);
            undo();
            return -1;
        }
        for (uint32_t i = 0; i < hnsw->dim; i++) v[i] = (float)random_double();
        normalize_vector(v, v, hnsw->dim);
    }

    if (hnsw->radius < hnsw->neighbors) hnsw->radius = hnsw->neighbors;
    if (hnsw->radius < 100) hnsw->radius = 100;

    // Both indexing modes are prepared, so that setThreads may cross 0 later.
    hnsw->inline_candidates = zolvex_nbrs_alloc(hnsw, hnsw->radius + 2 * hnsw->neighbors + 256);
    hnsw->inline_neighbors = zolvex_nbrs_alloc(hnsw, hnsw->neighbors + 8);
    if (!hnsw->inline_candidates || !hnsw->inline_neighbors) {
        undo();
        return -1;
    }

    memset(hnsw->thread_slots, 0, sizeof(hnsw->thread_slots));
    hnsw->visit_capacity = hnsw->search_buffer > 32768 ? 2 * hnsw->search_buffer : 32768;
    int32find_init(&hnsw->visit_map, (int)hnsw->visit_capacity, "vmapg");
    hnsw->metric_linear = hnsw->metric_object ? hnsw->metric_object->is_linear() : 0;

    // Partitions and the fan-out base of their entry-point structures.
    if (hnsw->partitions > ZOLVEX_MAX_PARTITIONS) hnsw->partitions = ZOLVEX_MAX_PARTITIONS;
    if (hnsw->partitions == 0) hnsw->partitions = 1;
    int fan = 32 / (int)hnsw->partitions;
    if (hnsw->sharding) {
        int cpus = cpu_count();
        int p = cpus > 2 ? cpus - 1 : 1;
        float w = 4.0f / (float)p;
        if (w < 0.2f) {
            hnsw->band_width = 0.2f;
            p = 19;
        } else {
            hnsw->band_width = w;
        }
        // The partition table and a result block hold 16 partitions.
        if (p > (int)ZOLVEX_MAX_PARTITIONS) p = ZOLVEX_MAX_PARTITIONS;
        hnsw->partitions = (uint32_t)p;
        fan = 32 / p;
    }
    if (fan < 4) fan = 4;

    hnsw->hash_pool = vector_hash_pool(7, &conf);
    hnsw->scratch = (float*)calloc(1, hnsw->vector_bytes ? hnsw->vector_bytes : 4);
    if (!hnsw->hash_pool || !hnsw->scratch) {
        int32find_free(&hnsw->visit_map);
        undo();
        return -1;
    }
    auto callback = cache_on ? zolvex_get_hash_distance_cached : zolvex_get_hash_distance;
    for (uint32_t k = 1; k <= hnsw->partitions; k++) {
        vector_hash_s* h =
            vector_hash_init((int)hnsw->dim, (int)hnsw->dim, fan, hnsw->hash_pool, hnsw->allocator, 10 * k, callback, hnsw);
        if (!h) {
            LOG_CRITICAL("unable to create the entry-point structure of partition %u\n", k);
            int32find_free(&hnsw->visit_map);
            undo();
            return -1;
        }
        hnsw->partition_table[k - 1].hash = h;
    }

    mutex_create(&hnsw->index_mutex);
    mutex_create(&hnsw->spare_mutex);
    cond_init(&hnsw->index_event);

    if (hnsw->bloom_enabled) {
        double p = 1e-7;
        int e = hnsw->bloom_exponent;
        double scale = 1.0;
        for (int i = 0; i < (abs(e) > 3 ? abs(e) : 3); i++) scale *= 10.0;
        if (e > 0) p = 1e-7 / scale;
        if (e < 0) p = 1e-7 * scale;
        hnsw->bloom = sbf_create(1000000, p, 0.5, 16, &conf, 9);
    }

    // The tag doubles as the mark that this index counts as a user of the cache.
    hnsw->index_tag = cache_search_init(8, &conf) == 0 ? cache_search_new_tag() : 0;

    print_config_box(hnsw, &conf, available);

    memory_usage_get(&hnsw->mem_after_layout);
    memory_usage_s diff;
    memory_usage_diff(&hnsw->mem_after_layout, &hnsw->mem_at_open, &diff);
    memory_usage_print(&diff, "after init: ", 0);

    atomic_word(hnsw->vectors).store(vectors, std::memory_order_release);
    zolvex_resume_indexing(hnsw);
    return 0;
}
