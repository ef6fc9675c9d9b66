// The two fields of an entry-point structure node that the graph's distance
// callback reads, behind accessors. Until the entry-point structure's header
// is in the tree, a stand-in with those fields takes its place.
#pragma once

#include <stdint.h>

#if __has_include("engine/vector_hash.h")
#include "engine/vector_hash.h"
#else
struct vector_hash_node_s {
    uint32_t id;
    const float* vector;  // the stored or queried vector
    float* unit;          // its unit-length copy
    float norm;
};
#endif

// The node's vector and its unit-length copy.
static inline const float* zolvex_hash_node_vector(const vector_hash_node_s* n) { return n->vector; }
static inline const float* zolvex_hash_node_unit(const vector_hash_node_s* n) { return n->unit; }
