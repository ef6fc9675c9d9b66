// Lane sums in the exact orders the kernel variants promise, for the kernel
// sources only. Each helper carries the smallest target it needs so that it
// inlines into any variant of that level or above.
#pragma once

// GCC 12's AVX-512 headers fill unused lanes from an "undefined" value that
// its own uninitialised-use check then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#define SIMD_INLINE static inline __attribute__((always_inline))

// ((x0 + x1) + x2) + x3
SIMD_INLINE float hsum4_seq(__m128 x) {
    __m128 s = _mm_add_ss(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
    s = _mm_add_ss(s, _mm_movehl_ps(x, x));
    s = _mm_add_ss(s, _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 3, 3)));
    return _mm_cvtss_f32(s);
}

// (x0 + x1) + (x2 + x3) with shuffles
SIMD_INLINE float hsum4_pairs(__m128 x) {
    __m128 s = _mm_add_ps(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehl_ps(s, s)));
}

// (x0 + x1) + (x2 + x3) with two horizontal adds
__attribute__((target("sse3"))) SIMD_INLINE float hsum4_hadd(__m128 x) {
    __m128 h = _mm_hadd_ps(x, x);
    return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}

// ((x0 + x1) + (x2 + x3)) + ((x4 + x5) + (x6 + x7))
__attribute__((target("avx"))) SIMD_INLINE float hsum8_tree(__m256 x) {
    __m256 h = _mm256_hadd_ps(x, x);
    h = _mm256_hadd_ps(h, h);
    return _mm_cvtss_f32(_mm_add_ss(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
}

// x0 + x1 + ... + x7, one lane after the other
__attribute__((target("avx"))) SIMD_INLINE float hsum8_seq(__m256 x) {
    float t[8];
    _mm256_storeu_ps(t, x);
    float s = t[0];
    for (int i = 1; i < 8; i++) s += t[i];
    return s;
}

// y_i = x_i + x_(i+8); z_j = y_j + y_(j+4); (z0 + z2) + (z1 + z3)
__attribute__((target("avx512f"))) SIMD_INLINE float hsum16_fold(__m512 x) {
    __m256 y = _mm256_add_ps(_mm512_castps512_ps256(x), _mm512_castps512_ps256(_mm512_shuffle_f32x4(x, x, _MM_SHUFFLE(3, 2, 3, 2))));
    __m128 z = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
    __m128 t = _mm_add_ps(z, _mm_movehl_ps(z, z));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1))));
}

// x0 + x1 + ... + x15, one lane after the other
__attribute__((target("avx512f"))) SIMD_INLINE float hsum16_seq(__m512 x) {
    float t[16];
    _mm512_storeu_ps(t, x);
    float s = t[0];
    for (int i = 1; i < 16; i++) s += t[i];
    return s;
}
