// Squared-Euclidean and Euclidean kernels.
//
// Block kernels handle whole blocks of 16 or 4 floats and exist once per
// instruction-set level. The entries l2_square_16 and l2_square_4 are bound
// once per process, when the library is loaded, to the variant the CPU
// feature record selects; composite kernels cover any length with the block
// entries and a scalar tail summed in index order.
#pragma once

#include <stddef.h>

#include "distance/kernel.h"
#include "runtime/cpu.h"

// Dispatched entries. The SIMD variants sum only the first floor(n/16)*16
// (or floor(n/4)*4) elements and ignore the rest; callers pass multiples.
#if ZOLVEX_MACOS
extern distance_fn_t l2_square_16;  // null until l2_square_init
extern distance_fn_t l2_square_4;
#else
float l2_square_16(const float* a, const float* b, size_t n);
float l2_square_4(const float* a, const float* b, size_t n);
#endif

// Scalar: one running sum in index order over all n elements. macOS: 16 or
// more elements in four 4-lane fused accumulators, (acc0 + acc1) + (acc2 +
// acc3), lanes (x0 + x1) + (x2 + x3), then fused steps for the rest.
float l2_square_default(const float* a, const float* b, size_t n);

#if !ZOLVEX_MACOS

// Variants, callable directly when the CPU has their instructions.
// 16-float blocks; the same-code pairs are listed together.
float l2_square_16_sse2(const float* a, const float* b, size_t n);      // 4 lanes, ((x0+x1)+x2)+x3
float l2_square_16_sse3(const float* a, const float* b, size_t n);      // 4 lanes, (x0+x1)+(x2+x3)
float l2_square_16_sse41(const float* a, const float* b, size_t n);     // per-group dot, running sum
float l2_square_16_avx(const float* a, const float* b, size_t n);       // 8 lanes, tree sum
float l2_square_16_avx2(const float* a, const float* b, size_t n);
float l2_square_16_avx_fma(const float* a, const float* b, size_t n);   // 8 lanes fused, tree sum
float l2_square_16_avx2_fma(const float* a, const float* b, size_t n);
float l2_square_16_avx512(const float* a, const float* b, size_t n);    // 16 lanes fused, folded halves
float l2_square_16_avx512_fma(const float* a, const float* b, size_t n);
// 4-float blocks.
float l2_square_4_sse2(const float* a, const float* b, size_t n);
float l2_square_4_sse3(const float* a, const float* b, size_t n);
float l2_square_4_sse41(const float* a, const float* b, size_t n);
#endif

// Any n: block entries, then a scalar tail added last.
float l2_square_4_plus(const float* a, const float* b, size_t n);
float l2_square_16_plus(const float* a, const float* b, size_t n);

// Square roots of l2_square_default, _4, _16, _4_plus and _16_plus.
float l2(const float* a, const float* b, size_t n);
float l2_4(const float* a, const float* b, size_t n);
float l2_16(const float* a, const float* b, size_t n);
float l2_4_plus(const float* a, const float* b, size_t n);
float l2_16_plus(const float* a, const float* b, size_t n);

#if ZOLVEX_MACOS
// The fused NEON variant when the feature record has fma, else the plain one.
extern "C" distance_fn_t resolve_l2_square_16(void);
extern "C" distance_fn_t resolve_l2_square_4(void);
// Binds both entries unless l2_square_16 is bound already.
void l2_square_init();
#else
// The variant each entry binds to for a feature record (pure).
distance_fn_t l2_square_16_select(const cpu_features* f);
distance_fn_t l2_square_4_select(const cpu_features* f);
// The same for this CPU; these are the entries' load-time resolvers.
extern "C" distance_fn_t resolve_l2_square_16(void);
extern "C" distance_fn_t resolve_l2_square_4(void);
#endif

// Kernel for vectors of dim floats: a multiple of 16 (0 included) takes the
// 16-float entry, larger dimensions the 16-float composite, other multiples
// of 4 the 4-float entry, 1..3 the scalar kernel, the rest the 4-float
// composite.
distance_fn_t space_l2_square_get_distance_function(int dim);
distance_fn_t space_l2_get_distance_function(int dim);

// Squared distance between the unit-length versions of two vectors with
// norms na and nb whose raw squared distance is d (double precision inside).
float l2_square_normalized_dist(double d, double na, double nb);
// One vector already of unit length: d itself when |n - 1| < 1e-6.
float l2_square_normalized_dist(double d, double n);
