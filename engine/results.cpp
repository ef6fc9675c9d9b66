/*
 * Owns the memory in which a search's answers are gathered and turns per-partition lists into one
 * ordered list. Collecting drains a candidate list into a results list, dropping filtered and
 * hidden vectors and turning stored ids into the caller's ids. Merging then reads the partition
 * lists through their cursors and writes the merged list, so the lists must be filled, and their
 * counts set, before it runs. A block also owns two id sets, its sweeps and a chain of kept
 * blocks, all released with it.
 */
#include "engine/results.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "engine/graph.h"
#include "engine/search.h"

// One zeroed allocation holds the header and every array, so a single free releases them all. With
// 4 partitions there are 4 * 2 + 2 = 10 lists, each with ids and distances of 4 bytes per entry,
// hence 80 * cap bytes after the header.
zolvex_search_results_s* zolvex_results_block_alloc(int capacity, int partitions) {
    if (capacity < ZOLVEX_RESULT_MIN_CAPACITY) capacity = ZOLVEX_RESULT_MIN_CAPACITY;
    if (partitions < 1) partitions = 1;
    if (partitions > ZOLVEX_RESULT_PARTITIONS) partitions = ZOLVEX_RESULT_PARTITIONS;
    const size_t cap = (size_t)capacity;
    const size_t lists = (size_t)partitions * 2 + (partitions > 1 ? 2 : 0);
    const size_t fixed = (sizeof(zolvex_search_results_s) + 7) & ~(size_t)7;
    char* mem = (char*)calloc(1, fixed + lists * 2 * cap * sizeof(uint32_t));
    if (mem == nullptr) return nullptr;
    zolvex_search_results_s* b = (zolvex_search_results_s*)mem;
    b->capacity = capacity;
    uint32_t* a = (uint32_t*)(mem + fixed);
    // Each call takes 4 * cap words: ids, next ids, distances, next distances. The calls must add
    // up to the size computed above; 4 partitions and the merged pair make 5 * 4 = 20 arrays,
    // matching 10 lists * 2.
    auto place = [&](zolvex_results_s* results, zolvex_results_s* next) {
        results->ids = a;
        next->ids = a + cap;
        results->dists = (float*)(a + 2 * cap);
        next->dists = (float*)(a + 3 * cap);
        a += 4 * cap;
    };
    for (int p = 0; p < partitions; p++) place(&b->lists[p].results, &b->lists[p].next);
    if (partitions > 1) {
        place(&b->merged, &b->merged_next);
    } else {
        // A single partition needs no merging, so the merged lists share its arrays;
        // zolvex_merge_results recognises this by comparing pointers.
        b->merged.ids = b->lists[0].results.ids;
        b->merged.dists = b->lists[0].results.dists;
        b->merged_next.ids = b->lists[0].next.ids;
        b->merged_next.dists = b->lists[0].next.dists;
    }
    return b;
}

// Builds the larger table first, so a failed allocation returns -1 with the old set intact. On
// success the set takes over the new slots, which is why the local copy is not freed.
int zolvex_id_set_grow(int32find_s* set, uint32_t n) {
    int32find_s grown;
    int32find_init(&grown, (int)n, "");
    if (!grown.slots) return -1;
    if (set->slots) {
        for (uint32_t i = 0; i < set->capacity; i++) {
            const int32find_slot_s* s = &set->slots[i];
            // Only slots stamped with the set's current generation are live; copying others would
            // bring back stale ids.
            if (s->generation == set->generation) int32find_set(&grown, s->key, (unsigned char)s->value);
        }
        int32find_free(set);
    }
    *set = grown;
    return 0;
}

void zolvex_results_block_free(zolvex_search_results_s* block) {
    while (block != nullptr) {
        // The link must be read before the block holding it is freed.
        zolvex_search_results_s* kept = block->kept;
        int32find_free(&block->filter);
        int32find_free(&block->returned);
        for (zolvex_sweep_s& sw : block->sweep) zolvex_sweep_free(&sw);
        free(block);
        block = kept;
    }
}

// Frees the chain behind the block but keeps the block itself. Clearing the link stops a later
// free from visiting those blocks again.
void zolvex_results_block_forget_views(zolvex_search_results_s* block) {
    if (block == nullptr) return;
    zolvex_results_block_free(block->kept);
    block->kept = nullptr;
    block->viewed = 0;
}

// Writes at most limit entries without checking the list's capacity, so the caller must keep limit
// within it. Rejected candidates do not count towards limit.
void zolvex_search_collect_results(zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, zolvex_results_s* list, int limit) {
    hnsw_s* hnsw = ctx->hnsw;
    int32find_s* filter = ctx->results != nullptr && ctx->results->filter.slots != nullptr ? &ctx->results->filter : nullptr;
    int i = 0;
    while (i < limit) {
        zolvex_nelem_s* e = (zolvex_nelem_s*)nbrs->list.front();
        if (e == nullptr) break;
        if (filter != nullptr && int32find_get(filter, e->id) != 0) continue;
        if (zolvex_is_flag_set_internal(hnsw, e->id, ZOLVEX_FLAG_HIDDEN)) continue;
        list->ids[i] = e->id - 1;
        list->dists[i] = e->dist;
        i++;
    }
    list->count = i;
}

// Merge order of two list heads: numbers (infinities included) ascending,
// NaN after every number, equal values by partition.
static inline bool head_before(float a, int pa, float b, int pb) {
    const bool na = isnan(a), nb = isnan(b);
    // With exactly one NaN, a goes first only if b is the NaN; two NaNs fall through to the
    // partition number.
    if (na != nb) return nb;
    if (!na && a != b) return a < b;
    return pa < pb;
}

// No bounds check: the partition's cursor must be below its count.
static inline float head_of(const zolvex_search_results_s* block, int p) {
    const zolvex_results_s* r = &block->lists[p].results;
    return r->dists[r->merge_index];
}

// Restores a min-heap of partition numbers ordered by their current heads. A parent at 0.5 with
// children 0.2 and 0.3 swaps with 0.2, then continues from that place.
void sift_down(int* heap, int count, int index, zolvex_search_results_s* block) {
    for (;;) {
        const int l = 2 * index + 1, r = l + 1;
        const int v = heap[index];
        const float k = head_of(block, v);
        int c = -1;
        if (l < count && head_before(head_of(block, heap[l]), heap[l], k, v)) {
            c = l;
            if (r < count && head_before(head_of(block, heap[r]), heap[r], head_of(block, heap[l]), heap[l])) c = r;
        } else if (r < count && head_before(head_of(block, heap[r]), heap[r], k, v)) {
            c = r;
        }
        if (c < 0) return;
        heap[index] = heap[c];
        heap[c] = v;
        index = c;
    }
}

// Writes the head of partition p at position n of merged and advances its cursor.
static inline void take_head(zolvex_search_results_s* block, int p, int n) {
    zolvex_results_s* r = &block->lists[p].results;
    block->merged.ids[n] = r->ids[r->merge_index];
    block->merged.dists[n] = r->dists[r->merge_index];
    r->merge_index++;
}

// Expects each list sorted in head_before order. Heads 0.1, 0.4 in partition 0 and 0.1, 0.3 in
// partition 1 with limit 3 give 0.1 (0), 0.1 (1), 0.3 (1). Ids are not compared, so one present in
// two lists appears twice.
int zolvex_merge_results(zolvex_search_results_s* block, int partitions, int limit) {
    if (partitions <= 0 || limit <= 0) return 0;
    if (partitions > ZOLVEX_RESULT_PARTITIONS) partitions = ZOLVEX_RESULT_PARTITIONS;
    if (limit > block->capacity) limit = block->capacity;
    for (int p = 0; p < partitions; p++) block->lists[p].results.merge_index = 0;
    zolvex_results_s* out = &block->merged;

    if (partitions == 1) {
        zolvex_results_s* r = &block->lists[0].results;
        int n = r->count < limit ? r->count : limit;
        // A negative count would become a huge size in the copies below.
        if (n < 0) n = 0;
        if (out->ids != r->ids) {
            memmove(out->ids, r->ids, (size_t)n * sizeof(uint32_t));
            memmove(out->dists, r->dists, (size_t)n * sizeof(float));
        }
        out->count = n;
        return 0;
    }

    int n = 0;
    // For few partitions, each output entry comes from a plain scan of the heads, skipping
    // exhausted lists.
    if (partitions <= 4) {
        while (n < limit) {
            int best = -1;
            for (int p = 0; p < partitions; p++) {
                const zolvex_results_s* r = &block->lists[p].results;
                if (r->merge_index >= r->count) continue;
                if (best < 0 || head_before(head_of(block, p), p, head_of(block, best), best)) best = p;
            }
            if (best < 0) break;
            take_head(block, best, n++);
        }
        out->count = n;
        return 0;
    }

    int* heap = block->heap;
    int a = 0;
    // Empty lists stay out of the heap, since they have no head to compare.
    for (int p = 0; p < partitions; p++)
        if (block->lists[p].results.count > 0) heap[a++] = p;
    // Starts at the last parent: with 5 entries, index 1 and then 0.
    for (int i = a / 2 - 1; i >= 0; i--) sift_down(heap, a, i, block);
    while (n < limit && a > 0) {
        const int p = heap[0];
        take_head(block, p, n++);
        const zolvex_results_s* r = &block->lists[p].results;
        // An exhausted partition leaves the heap and the last entry takes the root; otherwise the
        // root stays with its next head. Either way the root may now be out of order and is sifted
        // down.
        if (r->merge_index >= r->count) {
            if (--a == 0) break;
            heap[0] = heap[a];
        }
        sift_down(heap, a, 0, block);
    }
    out->count = n;
    return 0;
}
