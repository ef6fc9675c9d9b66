/*
 * Computes the sum of squared differences of two float vectors, and its square root, with SIMD
 * variants chosen by CPU feature. A caller asks one of the two space_ functions for the kernel
 * that fits its dimension, then calls that kernel per pair. The block and composite kernels go
 * through l2_square_16 and l2_square_4, which the loader binds to an x86 variant; on macOS they
 * are pointers that l2_square_init must fill before use. Composites split a length into blocks and
 * a scalar tail. The normalised helpers at the end work from an already computed squared distance
 * and the norms.
 */
#include "distance/l2.h"

#include <math.h>

#if ZOLVEX_MACOS
#include "platform/macos/neon.h"
#else
#include "distance/simd.h"
#endif

// The x86 variants and their load-time binding; the macOS variants are NEON
// code (platform/macos/neon.cpp), bound below.
#if !ZOLVEX_MACOS

// Distance (in floats, from the start of the block just loaded) of the
// prefetch each prefetching variant issues per input. It changes no result.
enum { PREFETCH_FLOATS = 16 };

// The cast makes the offset count bytes: 16 floats are 64 bytes, the start of the next block. On
// the last block that address lies past the input, which is allowed because a prefetch hint does
// not fault.
#define PREFETCH(p) _mm_prefetch((const char*)(p) + PREFETCH_FLOATS * sizeof(float), _MM_HINT_T0)

// ---- scalar ----

// The macOS body is with the NEON kernels.
float l2_square_default(const float* a, const float* b, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; i++) {
        float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

// ---- 16-float blocks ----

SIMD_INLINE __m128 sq_diff4(const float* a, const float* b) {
    __m128 d = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
    return _mm_mul_ps(d, d);
}

// Lane k gathers the squares of the elements whose index is k modulo 4, and the four lanes are
// added up only at the end. The order p0 to p3 is part of the result, since float addition rounds
// at each step.
float l2_square_16_sse2(const float* a, const float* b, size_t n) {
    __m128 acc = _mm_setzero_ps();
    // Masking the low four bits rounds n down to whole blocks: n = 35 gives 32, so two rounds run
    // and the last 3 floats are not read. Below 16 the loop is skipped and the sum is 0.
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m128 p0 = sq_diff4(a, b), p1 = sq_diff4(a + 4, b + 4);
        __m128 p2 = sq_diff4(a + 8, b + 8), p3 = sq_diff4(a + 12, b + 12);
        PREFETCH(a);
        PREFETCH(b);
        acc = _mm_add_ps(acc, p0);
        acc = _mm_add_ps(acc, p1);
        acc = _mm_add_ps(acc, p2);
        acc = _mm_add_ps(acc, p3);
    }
    return hsum4_seq(acc);
}

// Same accumulation as the SSE2 variant; only the final lane sum pairs differently, which can
// change the last bits.
__attribute__((target("sse3"))) float l2_square_16_sse3(const float* a, const float* b, size_t n) {
    __m128 acc = _mm_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m128 p0 = sq_diff4(a, b), p1 = sq_diff4(a + 4, b + 4);
        __m128 p2 = sq_diff4(a + 8, b + 8), p3 = sq_diff4(a + 12, b + 12);
        PREFETCH(a);
        PREFETCH(b);
        acc = _mm_add_ps(acc, p0);
        acc = _mm_add_ps(acc, p1);
        acc = _mm_add_ps(acc, p2);
        acc = _mm_add_ps(acc, p3);
    }
    return hsum4_hadd(acc);
}

// One 4-float group's squares as (p0 + p1) + (p2 + p3), by the dot-product
// instruction.
__attribute__((target("sse4.1"))) SIMD_INLINE __m128 sq_group4(const float* a, const float* b) {
    __m128 d = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
    // In the mask 0xf1 the high digit multiplies all four lanes and the low digit writes their sum
    // to lane 0, zeroing the others.
    return _mm_dp_ps(d, d, 0xf1);
}

__attribute__((target("sse4.1"))) float l2_square_16_sse41(const float* a, const float* b, size_t n) {
    __m128 s = _mm_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m128 g0 = sq_group4(a, b), g1 = sq_group4(a + 4, b + 4);
        __m128 g2 = sq_group4(a + 8, b + 8), g3 = sq_group4(a + 12, b + 12);
        PREFETCH(a);
        PREFETCH(b);
        // Only lane 0 carries the total, so the group sums are added one after another as scalars.
        s = _mm_add_ss(s, g0);
        s = _mm_add_ss(s, g1);
        s = _mm_add_ss(s, g2);
        s = _mm_add_ss(s, g3);
    }
    return _mm_cvtss_f32(s);
}

// Body shared by the AVX and AVX2 variants. A block fills two 8-lane registers, both added to one
// accumulator, so lane k holds the indices equal to k modulo 8.
__attribute__((target("avx"))) SIMD_INLINE float l2sq16_avx_body(const float* a, const float* b, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
        __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8));
        PREFETCH(a);
        PREFETCH(b);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(d0, d0));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(d1, d1));
    }
    return hsum8_tree(acc);
}

__attribute__((target("avx"))) float l2_square_16_avx(const float* a, const float* b, size_t n) {
    return l2sq16_avx_body(a, b, n);
}

__attribute__((target("avx2"))) float l2_square_16_avx2(const float* a, const float* b, size_t n) {
    return l2sq16_avx_body(a, b, n);
}

// Like the plain AVX body, but each square enters the accumulator unrounded and only the sum is
// rounded, so results can differ from that body in the last bits.
__attribute__((target("avx,fma"))) SIMD_INLINE float l2sq16_fma_body(const float* a, const float* b, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
        __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8));
        PREFETCH(a);
        PREFETCH(b);
        acc = _mm256_fmadd_ps(d0, d0, acc);
        acc = _mm256_fmadd_ps(d1, d1, acc);
    }
    return hsum8_tree(acc);
}

__attribute__((target("avx,fma"))) float l2_square_16_avx_fma(const float* a, const float* b, size_t n) {
    return l2sq16_fma_body(a, b, n);
}

__attribute__((target("avx2,fma"))) float l2_square_16_avx2_fma(const float* a, const float* b, size_t n) {
    return l2sq16_fma_body(a, b, n);
}

// One register holds a whole block. AVX-512F brings its own 512-bit fused multiply-add, so the
// variant without the fma target can run this body too.
__attribute__((target("avx512f"))) SIMD_INLINE float l2sq16_avx512_body(const float* a, const float* b, size_t n) {
    __m512 acc = _mm512_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b));
        acc = _mm512_fmadd_ps(d, d, acc);
    }
    return hsum16_fold(acc);
}

__attribute__((target("avx512f"))) float l2_square_16_avx512(const float* a, const float* b, size_t n) {
    return l2sq16_avx512_body(a, b, n);
}

__attribute__((target("avx512f,fma"))) float l2_square_16_avx512_fma(const float* a, const float* b, size_t n) {
    return l2sq16_avx512_body(a, b, n);
}

// ---- 4-float blocks ----

float l2_square_4_sse2(const float* a, const float* b, size_t n) {
    __m128 acc = _mm_setzero_ps();
    // Here the length is rounded down to a multiple of 4: n = 7 sums elements 0 to 3 and leaves
    // out the last three.
    for (const float* end = a + (n & ~(size_t)3); a < end; a += 4, b += 4) acc = _mm_add_ps(acc, sq_diff4(a, b));
    return hsum4_seq(acc);
}

__attribute__((target("sse3"))) float l2_square_4_sse3(const float* a, const float* b, size_t n) {
    __m128 acc = _mm_setzero_ps();
    for (const float* end = a + (n & ~(size_t)3); a < end; a += 4, b += 4) acc = _mm_add_ps(acc, sq_diff4(a, b));
    return hsum4_hadd(acc);
}

__attribute__((target("sse4.1"))) float l2_square_4_sse41(const float* a, const float* b, size_t n) {
    __m128 s = _mm_setzero_ps();
    for (const float* end = a + (n & ~(size_t)3); a < end; a += 4, b += 4) s = _mm_add_ss(s, sq_group4(a, b));
    return _mm_cvtss_f32(s);
}

// ---- selection and load-time binding ----

DISTANCE_RESOLVER_SAFE distance_fn_t l2_square_16_select(const cpu_features* f) {
    // Tests run from the widest set down because a CPU with a wide set reports the narrower ones
    // as well; testing sse2 first would hide everything above it.
    if (f->avx512f) return f->fma ? l2_square_16_avx512_fma : l2_square_16_avx512;
    if (f->avx2) return f->fma ? l2_square_16_avx2_fma : l2_square_16_avx2;
    if (f->avx) return f->fma ? l2_square_16_avx_fma : l2_square_16_avx;
    if (f->sse4_1) return l2_square_16_sse41;
    if (f->sse3) return l2_square_16_sse3;
    if (f->sse2) return l2_square_16_sse2;
    // Unlike the SIMD variants, this fallback sums all n elements, so callers must pass the block
    // length itself and not rely on the remainder being dropped.
    return l2_square_default;
}

// Never wider than 128 bits: a 4-float block gains nothing from them.
DISTANCE_RESOLVER_SAFE distance_fn_t l2_square_4_select(const cpu_features* f) {
    if (f->sse4_1) return l2_square_4_sse41;
    if (f->sse3) return l2_square_4_sse3;
    if (f->sse2) return l2_square_4_sse2;
    return l2_square_default;
}

// C linkage keeps the symbol name unmangled, because the ifunc attribute below names its resolver
// by that string.
extern "C" DISTANCE_RESOLVER_SAFE distance_fn_t resolve_l2_square_16(void) {
    return l2_square_16_select(cpu_features_get());
}

extern "C" DISTANCE_RESOLVER_SAFE distance_fn_t resolve_l2_square_4(void) {
    return l2_square_4_select(cpu_features_get());
}

// The loader calls the resolver and binds the symbol to the address it returns, so later calls
// reach the chosen variant without testing CPU features again.
float l2_square_16(const float* a, const float* b, size_t n) __attribute__((ifunc("resolve_l2_square_16")));
float l2_square_4(const float* a, const float* b, size_t n) __attribute__((ifunc("resolve_l2_square_4")));

#else  // macOS: no load-time binding; distance_init binds the entries once

// Both pointers stay null until l2_square_init has run; a call through them before that would jump
// to address zero.
distance_fn_t l2_square_16 = nullptr;
distance_fn_t l2_square_4 = nullptr;

extern "C" distance_fn_t resolve_l2_square_16(void) {
    return detect_cpu_features().fma ? l2_square_16_neon_fma : l2_square_16_neon;
}

extern "C" distance_fn_t resolve_l2_square_4(void) {
    return detect_cpu_features().fma ? l2_square_4_neon_fma : l2_square_4_neon;
}

void l2_square_init() {
    // This one pointer stands for both, so the two must be assigned together here.
    if (l2_square_16) return;
    l2_square_16 = resolve_l2_square_16();
    l2_square_4 = resolve_l2_square_4();
}

#endif

// ---- composites ----

static inline float tail_l2_square(const float* a, const float* b, size_t from, size_t n) {
    // The tail gets a sum of its own, starting at zero, and is added to the block result as one
    // value.
    float t = 0.0f;
    for (size_t i = from; i < n; i++) {
        float d = a[i] - b[i];
        t = kernel_madd(d, d, t);
    }
    return t;
}

float l2_square_4_plus(const float* a, const float* b, size_t n) {
    size_t m = n & ~(size_t)3;
    // Passing m instead of n matters when the entry is bound to the scalar kernel: with n it would
    // also sum the tail, which would then count twice. For n = 7 the entry covers 0 to 3 and the
    // tail 4 to 6.
    float r = l2_square_4(a, b, m);
    if (m == n) return r;
    return r + tail_l2_square(a, b, m, n);
}

// For n = 39, m16 is 32, m4 is 4 and the tail covers 36 to 38. For n = 40, m4 is 8 and there is no
// tail.
float l2_square_16_plus(const float* a, const float* b, size_t n) {
    size_t m16 = n & ~(size_t)15;
    float r16 = l2_square_16(a, b, m16);
    size_t m4 = (n - m16) & ~(size_t)3;
    float r4 = l2_square_4(a + m16, b + m16, m4);
    if (m16 + m4 == n) return r16 + r4;
    // The two small parts are added to each other before joining the large one; regrouping them
    // could change the last bits.
    return r16 + (r4 + tail_l2_square(a, b, m16 + m4, n));
}

float l2(const float* a, const float* b, size_t n) {
    return sqrtf(l2_square_default(a, b, n));
}

float l2_4(const float* a, const float* b, size_t n) {
    return sqrtf(l2_square_4(a, b, n));
}

float l2_16(const float* a, const float* b, size_t n) {
    return sqrtf(l2_square_16(a, b, n));
}

float l2_4_plus(const float* a, const float* b, size_t n) {
    return sqrtf(l2_square_4_plus(a, b, n));
}

float l2_16_plus(const float* a, const float* b, size_t n) {
    return sqrtf(l2_square_16_plus(a, b, n));
}

// The order of tests decides overlapping cases: 20 is a multiple of 4 but takes the 16-float
// composite, and 4 is gone before the scalar test, which leaves it 1 to 3. On macOS the entries
// are returned by value, so asking before l2_square_init yields null.
distance_fn_t space_l2_square_get_distance_function(int dim) {
    if (dim % 16 == 0) return l2_square_16;
    if (dim > 16) return l2_square_16_plus;
    if (dim % 4 == 0) return l2_square_4;
    if (dim <= 4) return l2_square_default;
    return l2_square_4_plus;
}

// Keep these tests in step with the squared version, so that for a given dimension both use the
// same summation order and differ only by the root.
distance_fn_t space_l2_get_distance_function(int dim) {
    if (dim % 16 == 0) return l2_16;
    if (dim > 16) return l2_16_plus;
    if (dim % 4 == 0) return l2_4;
    if (dim <= 4) return l2;
    return l2_4_plus;
}

// ---- normalised distances ----

float l2_square_normalized_dist(double d, double na, double nb) {
    // Since d = na² + nb² - 2ab, the bracket is twice the inner product, and dividing by na * nb
    // gives twice the cosine. For (3,0) and (0,4), d is 25 and the result 2 - 0 / 12 = 2. Neither
    // norm may be zero, as nothing here checks the divisor.
    return (float)(2.0 - (na * na + nb * nb - d) / (na * nb));
}

float l2_square_normalized_dist(double d, double n) {
    if (fabs(n - 1.0) < 1e-6) return (float)d;
    // The formula above with one norm set to 1, rearranged. For (2,0) and (0,1), d is 5 and n is
    // 2, giving 4 / 2 + 0 = 2.
    return (float)((d - 1.0) / n + (2.0 - n));
}
