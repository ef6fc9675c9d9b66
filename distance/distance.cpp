#include "distance/distance.h"

#include <atomic>
#include <math.h>

#include "distance/ip.h"
#include "distance/l2.h"
#include "distance/normalize.h"
#include "distance/vecmath.h"

float DistanceInterface::distance(const float* a, const float* b) {
    return distance(a, b, dimension);
}

float DistanceInterface::distance(const float* a, const float* b, int n) {
    return kernel(a, b, (size_t)n);
}

void DistanceInterface::reference_distance(float* self_distance, float* opposite_distance) {
    float* v = generate_vector(dimension, 1);
    float* w = inverse_vector(v, dimension);
    *self_distance = roundf(distance(v, v, dimension));
    *opposite_distance = roundf(distance(v, w, dimension));
    delete[] v;
    delete[] w;
}

distance_fn_t DistanceInterface::get_distance_function() {
    return kernel;
}

DistanceInnerProduct::DistanceInnerProduct(int dim)
    : DistanceInterface(dim, space_inner_product_distance_get_distance_function(dim)) {}

DistanceL2Square::DistanceL2Square(int dim) : DistanceInterface(dim, space_l2_square_get_distance_function(dim)) {}

float DistanceL2Square::to_linear(float d) {
    return sqrtf(d);
}

float DistanceL2Square::from_linear(float d) {
    return d * d;
}

DistanceL2::DistanceL2(int dim) : DistanceInterface(dim, space_l2_get_distance_function(dim)) {}

// Several first index creations may race here; the flag is all there is.
static std::atomic<int> init_done{0};

void distance_init() {
    if (init_done.load(std::memory_order_acquire)) return;
#if ZOLVEX_MACOS
    // No load-time binding there: the kernels are bound here, before any
    // metric object takes one. Racing first callers store the same values.
    l2_square_init();
    inner_product_init();
    normalize_vector_init();
#endif
    init_done.store(1, std::memory_order_release);
}

int distance_init_done() {
    return init_done.load(std::memory_order_acquire);
}
