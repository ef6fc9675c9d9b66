// Scaling vectors to unit length.
//
// normalize_vector is the third dispatched kernel: bound once per process,
// at load time, to the variant the CPU feature record selects. Every variant
// sums the squares in its own fixed order.
//
// The macOS build has one NEON variant (platform/macos/neon.h), bound through
// a pointer by distance_init on the first index creation.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "distance/kernel.h"
#include "runtime/cpu.h"

// Writes in scaled to unit length into out and returns the norm of in. A
// norm below 1e-6 copies in to out unchanged and returns 0; n == 0 returns
// 0 and writes nothing. in == out is allowed, a partial overlap is not.
#if ZOLVEX_MACOS
extern normalize_fn_t normalize_vector;  // null until normalize_vector_init
#else
float normalize_vector(const float* in, float* out, size_t n);
#endif

#if !ZOLVEX_MACOS
// Variants, callable directly when the CPU has their instructions.
float normalize_vector_default(const float* in, float* out, size_t n);  // squares into a double sum
float normalize_vector_sse2(const float* in, float* out, size_t n);
float normalize_vector_sse3(const float* in, float* out, size_t n);
float normalize_vector_sse41(const float* in, float* out, size_t n);
float normalize_vector_avx(const float* in, float* out, size_t n);
float normalize_vector_avx_fma(const float* in, float* out, size_t n);
float normalize_vector_avx2(const float* in, float* out, size_t n);
float normalize_vector_avx2_fma(const float* in, float* out, size_t n);
float normalize_vector_avx512(const float* in, float* out, size_t n);
float normalize_vector_avx512_fma(const float* in, float* out, size_t n);

normalize_fn_t normalize_vector_select(const cpu_features* f);
#endif
extern "C" normalize_fn_t resolve_normalize_vector(void);
#if ZOLVEX_MACOS
// Binds the entry unless it is bound already.
void normalize_vector_init();
#endif

// The macOS build sums the squares of the next two as inner_product_default
// does, and draws random values with one fused multiply-add each.

// Whether the squared norm is within tolerance of 1 (1e-5 when tolerance <= 0).
bool is_normalized(const float* v, size_t n, float tolerance);
// Euclidean norm from a single-precision running sum; 0 when n is 0.
float vector_magnitude(const float* v, size_t n);
// n values from lo to hi drawn from the process-wide rand().
void generate_random_vector(float* v, size_t n, float lo, float hi);
