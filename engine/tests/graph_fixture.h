// A minimal in-memory index for the graph tests: a zeroed record with the
// four stores of the memory layout (slot 0 a unit reference vector), one
// partition whose entry point is the first vector stored, and indexing steps
// and query searches run the way the indexing threads and search workers do.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/graph.h"
#include "engine/record.h"
#include "storage/bitstore.h"
#include "storage/int32find.h"

// dim floats per vector, constellation * 2 list slots. l2: squared Euclidean, else inner product.
hnsw_s* gfx_create(int dim, int constellation, int radius, bool l2 = true);
void gfx_destroy(hnsw_s* h);
// Stores v (list words 0..4 zeroed, flag 0); the first vector stored becomes
// the partition's entry point. Returns the stored id.
uint32_t gfx_store(hnsw_s* h, const float* v);

// What an indexing thread owns.
struct gfx_indexer {
    zolvex_nbrs_s* candidates;
    zolvex_nbrs_s* scratch;
    bitstore_s* visited;
    int32find_s conmap;
    zolvex_session_s session;
};
gfx_indexer* gfx_indexer_new(hnsw_s* h);
void gfx_indexer_free(gfx_indexer* x);
// One indexing step of stored id from entry. A duplicate the search reports
// is left unconnected unless connect_duplicates (as for a vector the
// entry-point structure keeps). Returns the session's dup_id.
uint32_t gfx_index_step(hnsw_s* h, gfx_indexer* x, uint32_t id, uint32_t entry, bool connect_duplicates = false);
// Stores every vector and indexes all but the entry point, in order, from it.
void gfx_build(hnsw_s* h, const std::vector<float>& data);

// What a search worker owns.
struct gfx_searcher {
    zolvex_nbrs_s* set;
    bitstore_s* visited;
};
gfx_searcher* gfx_searcher_new(hnsw_s* h);
void gfx_searcher_free(gfx_searcher* s);
// Query-mode search from entry with the given bound; the k nearest stored
// ids found, nearest first (the candidate list keeps the rest).
std::vector<uint32_t> gfx_query(hnsw_s* h, gfx_searcher* s, const float* q, int bound, int k, uint32_t entry = 1);

// n vectors around `clusters` fixed centres, row after row; seed picks the points.
std::vector<float> gfx_clustered(int n, int dim, int clusters, uint64_t seed);
// The k nearest stored ids (1 and up) by brute force.
std::vector<uint32_t> gfx_exact(hnsw_s* h, const float* q, int k);
// Share of exact ids found.
double gfx_overlap(const std::vector<uint32_t>& found, const std::vector<uint32_t>& exact);
// Number of stored vectors after slot 0 whose list is empty (word 1 = 0), the entry point left out.
int gfx_unconnected(hnsw_s* h);

// Log capture (the logger's callback): every line logged since the last take.
void gfx_log_start();
std::vector<std::string> gfx_log_take();
int gfx_log_count(const std::vector<std::string>& lines, const std::string& text);
