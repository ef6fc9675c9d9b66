// Metric objects: one distance metric bound to one vector dimension.
//
// The main product is get_distance_function(), the fastest kernel for the
// metric, dimension and CPU; the engine stores it and calls it directly on
// its hot paths. Every metric value ranks smaller as nearer. For the inner
// product that value is 1 - (sum of products), so the largest product ranks
// first; the plain sums stay available from distance/ip.h.
//
// Objects are immutable after construction and may be shared by threads.
#pragma once

#include "distance/kernel.h"

class DistanceInterface {
public:
    virtual ~DistanceInterface() {}
    // distance(a, b, dimension), through the virtual three-argument form.
    virtual float distance(const float* a, const float* b);
    // kernel(a, b, n); n must not be negative.
    virtual float distance(const float* a, const float* b, int n);
    virtual float to_linear(float d) = 0;
    virtual float from_linear(float d) = 0;
    // The distance of a random unit vector to itself and to its negation,
    // rounded to whole numbers. At dimension 0 both are the metric's value
    // for empty vectors: 0, or 1 for the inner product (1 - 0).
    virtual void reference_distance(float* self_distance, float* opposite_distance);
    virtual int is_linear() = 0;
    virtual int need_normalization() = 0;
    virtual distance_fn_t get_distance_function();

protected:
    DistanceInterface(int dim, distance_fn_t kernel) : dimension(dim), kernel(kernel) {}

    int dimension;
    distance_fn_t kernel;
};

// 1 - (sum of products); expects unit-length vectors.
class DistanceInnerProduct : public DistanceInterface {
public:
    explicit DistanceInnerProduct(int dim);
    float to_linear(float d) override { return d; }
    float from_linear(float d) override { return d; }
    int is_linear() override { return 0; }
    int need_normalization() override { return 1; }
};

// Sum of squared differences.
class DistanceL2Square : public DistanceInterface {
public:
    explicit DistanceL2Square(int dim);
    float to_linear(float d) override;    // square root
    float from_linear(float d) override;  // d * d
    int is_linear() override { return 0; }
    int need_normalization() override { return 0; }
};

// Euclidean distance.
class DistanceL2 : public DistanceInterface {
public:
    explicit DistanceL2(int dim);
    float to_linear(float d) override { return d; }
    float from_linear(float d) override { return d; }
    int is_linear() override { return 1; }
    int need_normalization() override { return 0; }
};

// One-time start-up of the distance layer, called before any metric object
// is made. The load-time binding has already chosen every kernel here, so
// only the first call marks the layer ready. The macOS build binds the five
// kernel entries in that first call.
void distance_init();
// Whether distance_init has run.
int distance_init_done();
