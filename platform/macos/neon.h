// NEON kernels of the macOS arm64 build.
//
// Each distance variant keeps one 4-lane accumulator, adds one fused
// multiply-add per 4-float vector in input order and sums the lanes as
// (x0 + x2) + (x1 + x3). A 16-float variant ignores the last n mod 16
// elements and prefetches the 64 bytes after each block of both inputs; a
// 4-float variant ignores the last n mod 4. The plain and _fma variants are
// the same code but distinct functions: which one is bound tells what the
// feature record said.
//
// normalize_vector_neon sums the squares in two accumulators over blocks of
// 8 (first and second half), adds them, takes one more 4-float vector when
// 4 or more elements remain, sums the lanes as above and adds the last 0..3
// squares one at a time, all fused; then scales every element by 1 / norm.
//
// Pure functions, unaligned inputs. Off arm64 the same source builds through
// SIMDe, which keeps the fused steps fused only with x86 FMA enabled.
#pragma once

#include <stddef.h>

float l2_square_16_neon(const float* a, const float* b, size_t n);
float l2_square_16_neon_fma(const float* a, const float* b, size_t n);
float l2_square_4_neon(const float* a, const float* b, size_t n);
float l2_square_4_neon_fma(const float* a, const float* b, size_t n);
float inner_product_16_neon(const float* a, const float* b, size_t n);
float inner_product_16_neon_fma(const float* a, const float* b, size_t n);
float inner_product_4_neon(const float* a, const float* b, size_t n);
float inner_product_4_neon_fma(const float* a, const float* b, size_t n);

// The norm of in, out = in / norm; below 1e-6 (n == 0 too) in is copied to
// out and 0 returned. in == out is allowed.
float normalize_vector_neon(const float* in, float* out, size_t n);
