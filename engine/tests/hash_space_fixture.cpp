/*
 * Stores vectors end to end in one float array, answers distance requests on them through a
 * counting callback, and draws random unit vectors.
 */
#include "hash_space_fixture.h"

#include <float.h>
#include <math.h>

#include "distance/distance.h"

// The dim zeros put into v occupy id 0, so the first add returns 1.
hash_space_s::hash_space_s(int d) : dim(d), v((size_t)d) {
    DistanceL2Square metric(d);
    l2 = metric.get_distance_function();
}

uint32_t hash_space_s::add(const std::vector<float>& u) {
    // u must hold exactly dim floats; growth may move v, which ends pointers taken from at().
    v.insert(v.end(), u.begin(), u.end());
    return size() - 1;
}

float hash_space_distance(void* ctx, uint32_t id, vector_hash_node_s* node, int normalised) {
    hash_space_s* s = (hash_space_s*)ctx;
    s->calls[normalised ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
    if (id >= s->size()) return FLT_MAX;
    return s->l2(s->at(id), normalised ? node->unit : node->vector, (size_t)s->dim);
}

std::vector<float> hash_random_unit(std::mt19937& rng, int dim) {
    std::normal_distribution<float> g;
    std::vector<float> u((size_t)dim);
    double n = 0;
    for (float& x : u) {
        x = g(rng);
        n += (double)x * x;
    }
    for (float& x : u) x = (float)(x / sqrt(n));
    return u;
}
