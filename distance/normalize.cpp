/*
 * Scales a vector to unit length and returns the length it had, or 0 when it is empty or too short
 * to scale. Each x86 variant sums the squares from the widest blocks down to single elements,
 * takes the root, and only then writes, multiplying blocks by the reciprocal. Because no output is
 * written before the last input square is read, in and out may be the same array. The loader binds
 * normalize_vector to a variant; on macOS normalize_vector_init must set the pointer first. The
 * helpers at the end check, measure and generate vectors.
 */
#include "distance/normalize.h"

#include <math.h>
#include <stdlib.h>

#if ZOLVEX_MACOS
#include "distance/ip.h"
#include "platform/macos/neon.h"
#else
#include "distance/simd.h"
#endif

// The x86 variants and their load-time binding; the macOS variant is NEON
// code (platform/macos/neon.cpp), bound below.
#if !ZOLVEX_MACOS

static const float MIN_NORM = 1e-6f;

// A vector too short to scale is handed back as it came.
static float copy_unscaled(const float* in, float* out, size_t n) {
    // In place there is nothing to copy. The returned 0 tells the caller that out does not have
    // unit length.
    if (in != out)
        for (size_t i = 0; i < n; i++) out[i] = in[i];
    return 0.0f;
}

// The last 0..3 elements: one division each, so that only one reciprocal is
// taken per call.
static inline void divide_tail(const float* in, float* out, size_t from, size_t n, float norm) {
    for (size_t i = from; i < n; i++) out[i] = in[i] / norm;
}

// The range must span a multiple of 4, because each step stores four floats and would otherwise
// write past its end. An empty range writes nothing.
SIMD_INLINE void scale_4(const float* in, float* out, size_t from, size_t to, float r) {
    __m128 rv = _mm_set1_ps(r);
    for (size_t i = from; i < to; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(in + i), rv));
}

__attribute__((target("avx"))) SIMD_INLINE void scale_8(const float* in, float* out, size_t from, size_t to, float r) {
    __m256 rv = _mm256_set1_ps(r);
    for (size_t i = from; i < to; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(in + i), rv));
}

// Needs a range that is a multiple of 16 long; the unaligned loads and stores put no demand on the
// pointers.
__attribute__((target("avx512f"))) SIMD_INLINE void scale_16(const float* in, float* out, size_t from, size_t to,
                                                             float r) {
    __m512 rv = _mm512_set1_ps(r);
    for (size_t i = from; i < to; i += 16) _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(in + i), rv));
}

// Continues the running sum s rather than starting a new one, so the tail squares are added one by
// one to the block total.
SIMD_INLINE float add_squares_separate(const float* in, size_t from, size_t n, float s) {
    for (size_t i = from; i < n; i++) s = s + in[i] * in[i];
    return s;
}

// Works in lane 0 only. Each step rounds once, where the separate version rounds the product and
// then the sum.
__attribute__((target("fma"))) SIMD_INLINE float add_squares_fused(const float* in, size_t from, size_t n, float s) {
    __m128 acc = _mm_set_ss(s);
    for (size_t i = from; i < n; i++) {
        __m128 x = _mm_set_ss(in[i]);
        acc = _mm_fmadd_ss(x, x, acc);
    }
    return _mm_cvtss_f32(acc);
}

SIMD_INLINE __m128 squares4(const float* p) {
    __m128 x = _mm_loadu_ps(p);
    return _mm_mul_ps(x, x);
}

// ---- scalar ----

float normalize_vector_default(const float* in, float* out, size_t n) {
    if (n == 0) return 0.0f;
    double s = 0.0;
    for (size_t i = 0; i < n; i++) {
        // The product is rounded to float before it joins the double sum, so only the additions
        // gain precision.
        float p = in[i] * in[i];
        s = s + p;
    }
    float norm = (float)sqrt(s);
    // A NaN norm fails this comparison, so a vector containing NaN is scaled like any other and
    // comes out as NaN, with NaN returned.
    if (norm < MIN_NORM) return copy_unscaled(in, out, n);
    float r = 1.0f / norm;
    // All elements are multiplied by the reciprocal here; the SIMD variants divide their last few
    // instead, which may round differently.
    for (size_t i = 0; i < n; i++) out[i] = in[i] * r;
    return norm;
}

// ---- 128-bit ----

// Common end of the 4-float variants: s holds the sum of the first m
// squares.
static inline float finish_4(const float* in, float* out, size_t m, size_t n, float s) {
    // For (3, 4, 0, 0, 0), m is 4 and s arrives as 25. The norm is 5, the block becomes 0.6, 0.8,
    // 0, 0 and the fifth element is divided by 5.
    s = add_squares_separate(in, m, n, s);
    float norm = sqrtf(s);
    if (norm < MIN_NORM) return copy_unscaled(in, out, n);
    scale_4(in, out, 0, m, 1.0f / norm);
    divide_tail(in, out, m, n, norm);
    return norm;
}

float normalize_vector_sse2(const float* in, float* out, size_t n) {
    if (n == 0) return 0.0f;
    size_t m = n & ~(size_t)3;
    __m128 acc = _mm_setzero_ps();
    for (size_t i = 0; i < m; i += 4) acc = _mm_add_ps(acc, squares4(in + i));
    // Up to this call nothing has been written; finish_4 adds the tail squares, tests the norm and
    // does all the scaling.
    return finish_4(in, out, m, n, hsum4_pairs(acc));
}

__attribute__((target("sse3"))) float normalize_vector_sse3(const float* in, float* out, size_t n) {
    if (n == 0) return 0.0f;
    size_t m = n & ~(size_t)3;
    __m128 acc = _mm_setzero_ps();
    for (size_t i = 0; i < m; i += 4) acc = _mm_add_ps(acc, squares4(in + i));
    return finish_4(in, out, m, n, hsum4_hadd(acc));
}

__attribute__((target("sse4.1"))) float normalize_vector_sse41(const float* in, float* out, size_t n) {
    if (n == 0) return 0.0f;
    size_t m = n & ~(size_t)3;
    __m128 s = _mm_setzero_ps();
    for (size_t i = 0; i < m; i += 4) {
        __m128 x = _mm_loadu_ps(in + i);
        // The dot-product instruction leaves the sum of four squares in lane 0, and only that lane
        // is accumulated.
        s = _mm_add_ss(s, _mm_dp_ps(x, x, 0xf1));
    }
    return finish_4(in, out, m, n, _mm_cvtss_f32(s));
}

// ---- 256-bit ----

// How a 256-bit variant sums its lanes and its 4-float block.
enum { LANES_SEQ = 0, LANES_TREE = 1 };

// LANES is fixed at compile time and picks how the lanes are added up, for the 8-lane accumulator
// and for the 4-float block alike.
template <int LANES>
__attribute__((target("avx"))) SIMD_INLINE float normalize_avx_separate(const float* in, float* out, size_t n) {
    if (n == 0) return 0.0f;
    size_t m8 = n & ~(size_t)7;
    __m256 acc = _mm256_setzero_ps();
    for (size_t i = 0; i < m8; i += 8) {
        __m256 x = _mm256_loadu_ps(in + i);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(x, x));
    }
    float s = LANES == LANES_TREE ? hsum8_tree(acc) : hsum8_seq(acc);
    size_t m = m8;
    // At most 7 elements remain after the 8-float blocks, so one 4-float block is enough. For n =
    // 15, m8 is 8, m becomes 12 and the tail has 3.
    if (n - m >= 4) {
        __m128 p = squares4(in + m);
        s = s + (LANES == LANES_TREE ? hsum4_pairs(p) : hsum4_seq(p));
        m += 4;
    }
    s = add_squares_separate(in, m, n, s);
    float norm = sqrtf(s);
    if (norm < MIN_NORM) return copy_unscaled(in, out, n);
    float r = 1.0f / norm;
    scale_8(in, out, 0, m8, r);
    // When no 4-float block was taken, m equals m8 and this range is empty.
    scale_4(in, out, m8, m, r);
    divide_tail(in, out, m, n, norm);
    return norm;
}

// Differs from the separate version in the 8-lane steps and the tail, which are fused. The single
// 4-float block is still multiplied first and then summed across its lanes.
template <int LANES>
__attribute__((target("avx,fma"))) SIMD_INLINE float normalize_avx_fused(const float* in, float* out, size_t n) {
    if (n == 0) return 0.0f;
    size_t m8 = n & ~(size_t)7;
    __m256 acc = _mm256_setzero_ps();
    for (size_t i = 0; i < m8; i += 8) {
        __m256 x = _mm256_loadu_ps(in + i);
        acc = _mm256_fmadd_ps(x, x, acc);
    }
    float s = LANES == LANES_TREE ? hsum8_tree(acc) : hsum8_seq(acc);
    size_t m = m8;
    if (n - m >= 4) {
        __m128 p = squares4(in + m);
        s = s + (LANES == LANES_TREE ? hsum4_pairs(p) : hsum4_seq(p));
        m += 4;
    }
    s = add_squares_fused(in, m, n, s);
    float norm = sqrtf(s);
    if (norm < MIN_NORM) return copy_unscaled(in, out, n);
    float r = 1.0f / norm;
    scale_8(in, out, 0, m8, r);
    scale_4(in, out, m8, m, r);
    divide_tail(in, out, m, n, norm);
    return norm;
}

__attribute__((target("avx"))) float normalize_vector_avx(const float* in, float* out, size_t n) {
    return normalize_avx_separate<LANES_SEQ>(in, out, n);
}

__attribute__((target("avx,fma"))) float normalize_vector_avx_fma(const float* in, float* out, size_t n) {
    return normalize_avx_fused<LANES_SEQ>(in, out, n);
}

// Takes the tree sum where the AVX variant adds lanes in sequence, so the two can differ in the
// last bits although the loop is the same.
__attribute__((target("avx2"))) float normalize_vector_avx2(const float* in, float* out, size_t n) {
    return normalize_avx_separate<LANES_TREE>(in, out, n);
}

__attribute__((target("avx2,fma"))) float normalize_vector_avx2_fma(const float* in, float* out, size_t n) {
    return normalize_avx_fused<LANES_TREE>(in, out, n);
}

// ---- 512-bit ----

// Both 512-bit variants use fused steps; AVX-512 processors all have FMA.
template <int LANES>
__attribute__((target("avx512f,fma"))) SIMD_INLINE float normalize_avx512_common(const float* in, float* out, size_t n) {
    if (n == 0) return 0.0f;
    size_t m16 = n & ~(size_t)15;
    __m512 acc = _mm512_setzero_ps();
    for (size_t i = 0; i < m16; i += 16) {
        __m512 x = _mm512_loadu_ps(in + i);
        acc = _mm512_fmadd_ps(x, x, acc);
    }
    // LANES affects only this reduction; the 8-float and 4-float blocks below are summed the same
    // way in both variants.
    float s = LANES == LANES_TREE ? hsum16_fold(acc) : hsum16_seq(acc);
    size_t m8 = m16;
    // Fewer than 16 elements remain, so each smaller width is needed at most once. For n = 31 the
    // bounds are m16 = 16, m8 = 24 and m = 28, with a tail of 3.
    if (n - m8 >= 8) {
        __m256 x = _mm256_loadu_ps(in + m8);
        s = s + hsum8_seq(_mm256_mul_ps(x, x));
        m8 += 8;
    }
    size_t m = m8;
    if (n - m >= 4) {
        s = s + hsum4_pairs(squares4(in + m));
        m += 4;
    }
    s = add_squares_fused(in, m, n, s);
    float norm = sqrtf(s);
    if (norm < MIN_NORM) return copy_unscaled(in, out, n);
    float r = 1.0f / norm;
    // The four ranges meet end to end, from 0 through m16, m8 and m to n, so each element is
    // written exactly once.
    scale_16(in, out, 0, m16, r);
    scale_8(in, out, m16, m8, r);
    scale_4(in, out, m8, m, r);
    divide_tail(in, out, m, n, norm);
    return norm;
}

__attribute__((target("avx512f,fma"))) float normalize_vector_avx512(const float* in, float* out, size_t n) {
    return normalize_avx512_common<LANES_SEQ>(in, out, n);
}

__attribute__((target("avx512f,fma"))) float normalize_vector_avx512_fma(const float* in, float* out, size_t n) {
    return normalize_avx512_common<LANES_TREE>(in, out, n);
}

// ---- selection and load-time binding ----

DISTANCE_RESOLVER_SAFE normalize_fn_t normalize_vector_select(const cpu_features* f) {
    // For AVX-512 the fma flag picks the order of the lane sum, not whether steps are fused. As in
    // the distance kernels, the widest set must be tested first.
    if (f->avx512f) return f->fma ? normalize_vector_avx512_fma : normalize_vector_avx512;
    if (f->avx2) return f->fma ? normalize_vector_avx2_fma : normalize_vector_avx2;
    if (f->avx) return f->fma ? normalize_vector_avx_fma : normalize_vector_avx;
    if (f->sse4_1) return normalize_vector_sse41;
    if (f->sse3) return normalize_vector_sse3;
    if (f->sse2) return normalize_vector_sse2;
    return normalize_vector_default;
}

extern "C" DISTANCE_RESOLVER_SAFE normalize_fn_t resolve_normalize_vector(void) {
    return normalize_vector_select(cpu_features_get());
}

// The string must match the resolver's unmangled name, which is why that function has C linkage.
float normalize_vector(const float* in, float* out, size_t n) __attribute__((ifunc("resolve_normalize_vector")));

#else  // macOS: no load-time binding; distance_init binds the entry once

// Null until normalize_vector_init runs; later calls to that function leave a bound pointer alone.
normalize_fn_t normalize_vector = nullptr;

extern "C" normalize_fn_t resolve_normalize_vector(void) { return normalize_vector_neon; }

void normalize_vector_init() {
    if (!normalize_vector) normalize_vector = resolve_normalize_vector();
}

#endif

// ---- small helpers ----

static inline float sum_squares(const float* v, size_t n) {
#if ZOLVEX_MACOS
    // Calls the scalar-entry kernel directly and not a bound pointer, so the helpers below work
    // before any binding has happened.
    return inner_product_default(v, v, n);
#else
    float s = 0.0f;
    for (size_t i = 0; i < n; i++) s = s + v[i] * v[i];
    return s;
#endif
}

bool is_normalized(const float* v, size_t n, float tolerance) {
    // Zero or a negative tolerance selects the default of 1e-5.
    if (tolerance <= 0.0f) tolerance = 1e-5f;
    float s = sum_squares(v, n);
    // The tolerance applies to the squared length, which is off by about twice the error of the
    // length: a length of 1.00001 squares to about 1.00002 and fails the default. An empty vector
    // sums to 0 and fails as well, unless the tolerance exceeds 1.
    return fabsf(s - 1.0f) < tolerance;
}

// Returns the true length even below 1e-6, where the x86 normalize variants report 0.
float vector_magnitude(const float* v, size_t n) {
    return sqrtf(sum_squares(v, n));
}

void generate_random_vector(float* v, size_t n, float lo, float hi) {
    // The factor 2^-31 maps rand() to the range 0 to 1: with lo = -1 and hi = 1, a draw of 2^30
    // gives 0.5 and so 0. Converting the largest draws to float rounds them up to 2^31, so hi
    // itself can occur. The sequence follows the process-wide rand() state.
    for (size_t i = 0; i < n; i++) v[i] = kernel_madd((float)rand() * 0x1p-31f, hi - lo, lo);
}
