// Scalar models of the NEON kernels' summation orders, and a check of the
// kernels against them that needs no test framework, so that it runs both
// here (NEON through SIMDe) and on arm64 under an emulator.
//
// The models use fmaf for every fused step and plain float arithmetic for
// the rest; their source is built without contraction, like the kernels.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One 4-lane accumulator over whole blocks (16 or 4 floats), lanes summed
// (x0 + x2) + (x1 + x3).
float model_l2sq_block(const float* a, const float* b, size_t n, size_t block);
float model_ip_block(const float* a, const float* b, size_t n, size_t block);
// Four accumulators over 16-float blocks, then fused steps.
float model_l2sq_scalar(const float* a, const float* b, size_t n);
float model_ip_scalar(const float* a, const float* b, size_t n);
float model_normalize(const float* in, float* out, size_t n);
// The same sums rounded the other way (separate steps, or lanes in index
// order), for showing that the data tell the orders apart.
float model_l2sq_block_unfused(const float* a, const float* b, size_t n, size_t block);
float model_l2sq_block_seq_lanes(const float* a, const float* b, size_t n, size_t block);

// n values of mixed signs and magnitudes, reproducible from seed.
void neon_fill(float* v, size_t n, uint64_t seed);

// Every kernel at n = 0..67, 128, 784 and 960, at each float offset from a
// 64-byte boundary, in place and not (normalisation), against its model, bit
// for bit. Each mismatch goes to `fail`; the result is the number of
// comparisons.
typedef void (*neon_mismatch_fn)(const char* what, size_t n, size_t offset, uint32_t got, uint32_t want);
size_t neon_check_kernels(neon_mismatch_fn fail);
