// Vectors for the entry-point structure's tests: unit vectors by stored id
// and the distance callback over them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <random>
#include <vector>

#include "distance/kernel.h"
#include "engine/vector_hash.h"

// Unit vectors by stored id (id 0 unused); the callback counts its calls,
// by its normalised argument.
struct hash_space_s {
    int dim;
    std::vector<float> v;
    distance_fn_t l2;
    std::atomic<uint64_t> calls[2] = {0, 0};

    explicit hash_space_s(int d);
    uint32_t add(const std::vector<float>& u);  // the new id
    const float* at(uint32_t id) const { return v.data() + (size_t)id * (size_t)dim; }
    uint32_t size() const { return (uint32_t)(v.size() / (size_t)dim); }
};

// The structure's callback: squared Euclidean distance between stored id and
// node->unit (normalised) or node->vector; FLT_MAX for an id not held.
float hash_space_distance(void* ctx, uint32_t id, vector_hash_node_s* node, int normalised);

std::vector<float> hash_random_unit(std::mt19937& rng, int dim);
