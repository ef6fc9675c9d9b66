// Test helpers for the kernels: guarded buffers, reproducible data and
// scalar models of each variant's summation order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "distance/kernel.h"
#include "runtime/cpu.h"

// n floats that end exactly at an inaccessible page, so a read past the
// last element faults.
struct guarded_floats_s {
    void* map;
    size_t map_len;
    float* data;
};
float* guarded_alloc(guarded_floats_s* g, size_t n);
void guarded_free(guarded_floats_s* g);

// n values of mixed magnitudes (sign and exponent vary), reproducible from seed.
void fill_values(float* v, size_t n, uint64_t seed);

// The lengths every kernel variant is checked at.
std::vector<size_t> kernel_lengths();

// How lanes are summed at the end.
enum reduce_t {
    REDUCE_NONE,
    REDUCE_SEQ4,    // ((x0 + x1) + x2) + x3
    REDUCE_PAIRS4,  // (x0 + x1) + (x2 + x3)
    REDUCE_TREE8,   // ((x0 + x1) + (x2 + x3)) + ((x4 + x5) + (x6 + x7))
    REDUCE_SEQ8,    // one lane after the other
    REDUCE_FOLD16,  // halves, quarters, then (z0 + z2) + (z1 + z3)
    REDUCE_SEQ16,
};
float reduce_lanes(const float* x, reduce_t how);

// A block kernel variant: 0 lanes is the scalar running sum over all n.
struct block_model_s {
    int block;    // 16 or 4 (ignored by the scalar model)
    int lanes;    // 4, 8, 16; 0 scalar
    bool fused;   // one fused multiply-add per vector
    bool groups;  // each 4-float group summed (p0 + p1) + (p2 + p3) into a running sum
    reduce_t reduce;
};
enum metric_t { METRIC_L2SQ, METRIC_IP };
float model_block_kernel(const block_model_s* m, metric_t metric, const float* a, const float* b, size_t n);

// A normalisation variant: width 0 is the scalar (double-sum) variant.
struct normalize_model_s {
    int width;         // main block 4, 8 or 16 floats
    bool groups;       // 4-float groups summed into a running sum
    bool fused;        // main blocks and the last 0..3 elements fused
    reduce_t lanes;    // main accumulator's lane sum
    bool block8;       // one 8-float block, squares added one by one
    reduce_t block4;   // one 4-float block with this sum, or none
};
float model_normalize(const normalize_model_s* m, const float* in, float* out, size_t n);

// Double-precision references and the sum of the terms' magnitudes.
double ref_metric(metric_t metric, const float* a, const float* b, size_t n, double* abs_sum);

uint32_t float_bits(float f);

// Which instruction sets this CPU offers, by the names the variants use.
bool cpu_has(const char* isa);

// Collects the logger's output (started with a callback) until stopped.
void log_capture_start();
std::vector<std::string> log_capture_stop();
