// NEON kernels, and the macOS bodies of the scalar kernels.
//
// Built without floating-point contraction: every fused step is written as
// one (vfmaq_f32, fmaf), every other operation rounds on its own.
#include "platform/macos/neon.h"

#include <math.h>

#include "distance/ip.h"
#include "distance/l2.h"

#if defined(__aarch64__) || defined(__ARM_NEON)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#if !defined(SIMDE_X86_FMA_NATIVE)
#error "NEON through SIMDe needs x86 FMA (-mfma): without it vfmaq_f32 would round twice"
#endif
#endif

#define NEON_INLINE static inline __attribute__((always_inline))

// A variant stays its own function: identical code folding must not make the
// plain and _fma variants one.
#if defined(__clang__)
#define NEON_VARIANT __attribute__((noinline))
#else
#define NEON_VARIANT __attribute__((noipa))
#endif

// (x0 + x2) + (x1 + x3): the low and high halves added, then their two lanes.
NEON_INLINE float lanes_cross(float32x4_t x) {
    float32x2_t h = vadd_f32(vget_low_f32(x), vget_high_f32(x));
    return vget_lane_f32(h, 0) + vget_lane_f32(h, 1);
}

// (x0 + x1) + (x2 + x3)
NEON_INLINE float lanes_pairs(float32x4_t x) {
    return (vgetq_lane_f32(x, 0) + vgetq_lane_f32(x, 1)) + (vgetq_lane_f32(x, 2) + vgetq_lane_f32(x, 3));
}

// The 64 bytes after a 16-float block, for reading, into the first-level cache.
NEON_INLINE void prefetch_next(const float* block) { __builtin_prefetch(block + 16, 0, 3); }

NEON_INLINE float32x4_t sq_diff_add(float32x4_t acc, const float* a, const float* b) {
    float32x4_t d = vsubq_f32(vld1q_f32(a), vld1q_f32(b));
    return vfmaq_f32(acc, d, d);
}

NEON_INLINE float32x4_t prod_add(float32x4_t acc, const float* a, const float* b) {
    return vfmaq_f32(acc, vld1q_f32(a), vld1q_f32(b));
}

// ---- 16-float blocks ----

NEON_INLINE float l2sq16_body(const float* a, const float* b, size_t n) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        prefetch_next(a);
        prefetch_next(b);
        acc = sq_diff_add(acc, a, b);
        acc = sq_diff_add(acc, a + 4, b + 4);
        acc = sq_diff_add(acc, a + 8, b + 8);
        acc = sq_diff_add(acc, a + 12, b + 12);
    }
    return lanes_cross(acc);
}

NEON_INLINE float ip16_body(const float* a, const float* b, size_t n) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        prefetch_next(a);
        prefetch_next(b);
        acc = prod_add(acc, a, b);
        acc = prod_add(acc, a + 4, b + 4);
        acc = prod_add(acc, a + 8, b + 8);
        acc = prod_add(acc, a + 12, b + 12);
    }
    return lanes_cross(acc);
}

NEON_VARIANT float l2_square_16_neon(const float* a, const float* b, size_t n) { return l2sq16_body(a, b, n); }

NEON_VARIANT float l2_square_16_neon_fma(const float* a, const float* b, size_t n) { return l2sq16_body(a, b, n); }

NEON_VARIANT float inner_product_16_neon(const float* a, const float* b, size_t n) { return ip16_body(a, b, n); }

NEON_VARIANT float inner_product_16_neon_fma(const float* a, const float* b, size_t n) {
    return ip16_body(a, b, n);
}

// ---- 4-float blocks ----

NEON_INLINE float l2sq4_body(const float* a, const float* b, size_t n) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (const float* end = a + (n & ~(size_t)3); a < end; a += 4, b += 4) acc = sq_diff_add(acc, a, b);
    return lanes_cross(acc);
}

NEON_INLINE float ip4_body(const float* a, const float* b, size_t n) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (const float* end = a + (n & ~(size_t)3); a < end; a += 4, b += 4) acc = prod_add(acc, a, b);
    return lanes_cross(acc);
}

NEON_VARIANT float l2_square_4_neon(const float* a, const float* b, size_t n) { return l2sq4_body(a, b, n); }

NEON_VARIANT float l2_square_4_neon_fma(const float* a, const float* b, size_t n) { return l2sq4_body(a, b, n); }

NEON_VARIANT float inner_product_4_neon(const float* a, const float* b, size_t n) { return ip4_body(a, b, n); }

NEON_VARIANT float inner_product_4_neon_fma(const float* a, const float* b, size_t n) { return ip4_body(a, b, n); }

// ---- normalisation ----

float normalize_vector_neon(const float* in, float* out, size_t n) {
    size_t m8 = n & ~(size_t)7;
    float32x4_t acc0 = vdupq_n_f32(0.0f), acc1 = vdupq_n_f32(0.0f);
    for (size_t i = 0; i < m8; i += 8) {
        float32x4_t x0 = vld1q_f32(in + i), x1 = vld1q_f32(in + i + 4);
        acc0 = vfmaq_f32(acc0, x0, x0);
        acc1 = vfmaq_f32(acc1, x1, x1);
    }
    float32x4_t acc = vaddq_f32(acc0, acc1);
    size_t m = m8;
    if (n - m >= 4) {
        float32x4_t x = vld1q_f32(in + m);
        acc = vfmaq_f32(acc, x, x);
        m += 4;
    }
    float s = lanes_cross(acc);
    for (size_t i = m; i < n; i++) s = fmaf(in[i], in[i], s);

    float norm = sqrtf(s);
    if (norm < 1e-6f) {
        if (in != out)
            for (size_t i = 0; i < n; i++) out[i] = in[i];
        return 0.0f;
    }
    float r = 1.0f / norm;
    float32x4_t rv = vdupq_n_f32(r);
    for (size_t i = 0; i < m8; i += 8) {
        vst1q_f32(out + i, vmulq_f32(vld1q_f32(in + i), rv));
        vst1q_f32(out + i + 4, vmulq_f32(vld1q_f32(in + i + 4), rv));
    }
    if (m > m8) vst1q_f32(out + m8, vmulq_f32(vld1q_f32(in + m8), rv));
    for (size_t i = m; i < n; i++) out[i] = in[i] * r;
    return norm;
}

// ---- the scalar kernels of this build ----
//
// 16 or more elements go through four fused accumulators, one per vector of
// a block, combined as (acc0 + acc1) + (acc2 + acc3) with lanes (x0 + x1) +
// (x2 + x3); the rest is added one element at a time, fused.

float l2_square_default(const float* a, const float* b, size_t n) {
    float s = 0.0f;
    size_t i = 0;
    if (n >= 16) {
        float32x4_t acc0 = vdupq_n_f32(0.0f), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        for (; i + 16 <= n; i += 16) {
            acc0 = sq_diff_add(acc0, a + i, b + i);
            acc1 = sq_diff_add(acc1, a + i + 4, b + i + 4);
            acc2 = sq_diff_add(acc2, a + i + 8, b + i + 8);
            acc3 = sq_diff_add(acc3, a + i + 12, b + i + 12);
        }
        s = lanes_pairs(vaddq_f32(vaddq_f32(acc0, acc1), vaddq_f32(acc2, acc3)));
    }
    for (; i < n; i++) {
        float d = a[i] - b[i];
        s = fmaf(d, d, s);
    }
    return s;
}

float inner_product_default(const float* a, const float* b, size_t n) {
    float s = 0.0f;
    size_t i = 0;
    if (n >= 16) {
        float32x4_t acc0 = vdupq_n_f32(0.0f), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        for (; i + 16 <= n; i += 16) {
            acc0 = prod_add(acc0, a + i, b + i);
            acc1 = prod_add(acc1, a + i + 4, b + i + 4);
            acc2 = prod_add(acc2, a + i + 8, b + i + 8);
            acc3 = prod_add(acc3, a + i + 12, b + i + 12);
        }
        s = lanes_pairs(vaddq_f32(vaddq_f32(acc0, acc1), vaddq_f32(acc2, acc3)));
    }
    for (; i < n; i++) s = fmaf(a[i], b[i], s);
    return s;
}
