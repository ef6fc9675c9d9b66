// Inner-product kernels.
//
// Built like the squared-Euclidean kernels: block variants per
// instruction-set level behind the entries inner_product_16 and
// inner_product_4, bound once per process at load time, and composite kernels
// for any length. The kernels return the plain sum of products.
//
// The inner-product metric ranks by 1 - (sum of products), so that a smaller
// value is nearer, as for every other metric: the inner_product_distance_*
// kernels give exactly 1 - the matching kernel's result.
//
// The macOS build has NEON variants instead (platform/macos/neon.h), and its
// entries are pointers that distance_init binds on the first index creation.
#pragma once

#include <stddef.h>

#include "distance/kernel.h"
#include "runtime/cpu.h"

// Dispatched entries; SIMD variants ignore elements past the last whole block.
#if ZOLVEX_MACOS
extern distance_fn_t inner_product_16;  // null until inner_product_init
extern distance_fn_t inner_product_4;
#else
float inner_product_16(const float* a, const float* b, size_t n);
float inner_product_4(const float* a, const float* b, size_t n);
#endif

// Scalar: one running sum in index order over all n elements. macOS: 16 or
// more elements in four 4-lane fused accumulators, (acc0 + acc1) + (acc2 +
// acc3), lanes (x0 + x1) + (x2 + x3), then fused steps for the rest.
float inner_product_default(const float* a, const float* b, size_t n);

#if !ZOLVEX_MACOS

// Variants, callable directly when the CPU has their instructions.
float inner_product_16_sse(const float* a, const float* b, size_t n);       // 4 lanes, ((x0+x1)+x2)+x3
float inner_product_16_sse3(const float* a, const float* b, size_t n);      // 4 lanes, (x0+x1)+(x2+x3)
float inner_product_16_sse41(const float* a, const float* b, size_t n);     // per-group sums, running sum
float inner_product_16_avx(const float* a, const float* b, size_t n);       // 8 lanes, tree sum
float inner_product_16_avx2(const float* a, const float* b, size_t n);
float inner_product_16_avx_fma(const float* a, const float* b, size_t n);   // 8 lanes fused, tree sum
float inner_product_16_avx2_fma(const float* a, const float* b, size_t n);
float inner_product_16_avx512(const float* a, const float* b, size_t n);    // 16 lanes fused, folded halves
float inner_product_16_avx512_fma(const float* a, const float* b, size_t n);
float inner_product_4_sse(const float* a, const float* b, size_t n);
float inner_product_4_sse3(const float* a, const float* b, size_t n);
float inner_product_4_sse41(const float* a, const float* b, size_t n);
#endif

// Any n: block entries, then a scalar tail added last.
float inner_product_4_plus(const float* a, const float* b, size_t n);
float inner_product_16_plus(const float* a, const float* b, size_t n);

#if ZOLVEX_MACOS
// The fused NEON variant when the feature record has fma, else the plain one.
extern "C" distance_fn_t resolve_inner_product_16(void);
extern "C" distance_fn_t resolve_inner_product_4(void);
// Binds both entries unless inner_product_16 is bound already.
void inner_product_init();
#else
distance_fn_t inner_product_16_select(const cpu_features* f);
distance_fn_t inner_product_4_select(const cpu_features* f);
extern "C" distance_fn_t resolve_inner_product_16(void);
extern "C" distance_fn_t resolve_inner_product_4(void);
#endif

// Same dimension rules as the squared-Euclidean kernels.
distance_fn_t space_inner_product_get_distance_function(int dim);

// 1 - (sum of products), each bound like its plain counterpart (macOS: calls
// through the plain entry).
float inner_product_distance_16(const float* a, const float* b, size_t n);
float inner_product_distance_4(const float* a, const float* b, size_t n);
float inner_product_distance(const float* a, const float* b, size_t n);  // scalar
float inner_product_distance_4_plus(const float* a, const float* b, size_t n);
float inner_product_distance_16_plus(const float* a, const float* b, size_t n);
// The distance twin of a plain variant (null for a function that is none).
distance_fn_t inner_product_distance_variant(distance_fn_t plain);
// Kernel the inner-product metric ranks by, for vectors of dim floats.
distance_fn_t space_inner_product_distance_get_distance_function(int dim);

// dot / (na * nb)
float cosine_similarity(float dot, float na, float nb);
// The other vector has unit length: dot itself when |n - 1| < 1e-6, else dot / n.
float cosine_similarity(float dot, float n);
