/*
 * Computes inner products of float vectors, and the ranking value 1 - product, with one variant
 * for each supported instruction set. The SIMD block kernels cover only the part of n that is a
 * multiple of 16 or 4; the _plus composites split a vector into blocks and a scalar tail and add
 * the parts. The choice by dimension at the end picks a bare kernel or a composite, so a returned
 * function fits the dimension it was chosen for. Elsewhere than on macOS the loader binds the
 * block entries through resolvers; on macOS they are pointers that stay null until
 * inner_product_init runs.
 */
#include "distance/ip.h"

#include <math.h>

#if ZOLVEX_MACOS
#include "platform/macos/neon.h"
#else
#include "distance/simd.h"
#endif

// The x86 variants and their load-time binding; the macOS variants are NEON
// code (platform/macos/neon.cpp), bound below.
#if !ZOLVEX_MACOS

enum { PREFETCH_FLOATS = 16 };

// Fetches the block after the current one, 16 floats or 64 bytes ahead. A prefetch is only a hint
// and does not fault, so on the last block it may point past the end of the array.
#define PREFETCH(p) _mm_prefetch((const char*)(p) + PREFETCH_FLOATS * sizeof(float), _MM_HINT_T0)

// ---- scalar ----

// The macOS body is with the NEON kernels.
float inner_product_default(const float* a, const float* b, size_t n) {
    // Handles any n, with no block rounding, and returns 0 for n = 0. Both selectors fall back to
    // it when no SIMD flag is set.
    float s = 0.0f;
    for (size_t i = 0; i < n; i++) s = s + a[i] * b[i];
    return s;
}

// ---- 16-float blocks ----

SIMD_INLINE __m128 prod4(const float* a, const float* b) {
    // Unaligned loads, so callers may pass float pointers of any alignment, such as a + m16 in the
    // composites.
    return _mm_mul_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
}

float inner_product_16_sse(const float* a, const float* b, size_t n) {
    __m128 acc = _mm_setzero_ps();
    // The end is n rounded down to a multiple of 16: n = 37 gives 32, two rounds, and the last 5
    // floats are ignored. With n below 16 the loop does not run and the result is 0.
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        acc = _mm_add_ps(acc, prod4(a, b));
        acc = _mm_add_ps(acc, prod4(a + 4, b + 4));
        acc = _mm_add_ps(acc, prod4(a + 8, b + 8));
        acc = _mm_add_ps(acc, prod4(a + 12, b + 12));
    }
    // Each lane holds the sum of every fourth product; only here are the four lanes folded into
    // one number.
    return hsum4_seq(acc);
}

// Adds the same products to the same lanes in the same order as the SSE variant; what differs is
// the prefetching and the final fold.
__attribute__((target("sse3"))) float inner_product_16_sse3(const float* a, const float* b, size_t n) {
    __m128 acc = _mm_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m128 p0 = prod4(a, b), p1 = prod4(a + 4, b + 4);
        __m128 p2 = prod4(a + 8, b + 8), p3 = prod4(a + 12, b + 12);
        PREFETCH(a);
        PREFETCH(b);
        acc = _mm_add_ps(acc, p0);
        acc = _mm_add_ps(acc, p1);
        acc = _mm_add_ps(acc, p2);
        acc = _mm_add_ps(acc, p3);
    }
    return hsum4_hadd(acc);
}

// One group's products as (p0 + p1) + (p2 + p3), by two horizontal adds.
__attribute__((target("sse3"))) SIMD_INLINE __m128 prod_group4(const float* a, const float* b) {
    // Products 1, 2, 3, 4 become (3, 7, 0, 0) after the first add, and the second puts 10 in lane
    // 0. Callers read only that lane.
    __m128 h = _mm_hadd_ps(prod4(a, b), _mm_setzero_ps());
    return _mm_hadd_ps(h, h);
}

// Sums each group of four first and then adds it to one running scalar, instead of keeping four
// lane totals. Float addition is not associative, so the last bits can differ from the SSE and
// SSE3 results.
__attribute__((target("sse4.1"))) float inner_product_16_sse41(const float* a, const float* b, size_t n) {
    __m128 s = _mm_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m128 g0 = prod_group4(a, b), g1 = prod_group4(a + 4, b + 4);
        __m128 g2 = prod_group4(a + 8, b + 8), g3 = prod_group4(a + 12, b + 12);
        PREFETCH(a);
        PREFETCH(b);
        // The _ss form adds lane 0 only, which is where prod_group4 leaves the group's total.
        s = _mm_add_ss(s, g0);
        s = _mm_add_ss(s, g1);
        s = _mm_add_ss(s, g2);
        s = _mm_add_ss(s, g3);
    }
    return _mm_cvtss_f32(s);
}

// Shared by the AVX and AVX2 variants, which therefore do the same arithmetic. Its target stays at
// plain avx because a compiler can inline it only into functions whose target includes all it
// needs.
__attribute__((target("avx"))) SIMD_INLINE float ip16_avx_body(const float* a, const float* b, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m256 p0 = _mm256_mul_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
        __m256 p1 = _mm256_mul_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8));
        PREFETCH(a);
        PREFETCH(b);
        acc = _mm256_add_ps(acc, p0);
        acc = _mm256_add_ps(acc, p1);
    }
    return hsum8_tree(acc);
}

__attribute__((target("avx"))) float inner_product_16_avx(const float* a, const float* b, size_t n) {
    return ip16_avx_body(a, b, n);
}

__attribute__((target("avx2"))) float inner_product_16_avx2(const float* a, const float* b, size_t n) {
    return ip16_avx_body(a, b, n);
}

// A fused multiply-add rounds once where a separate multiply and add round twice, so results can
// differ in the last bits from ip16_avx_body. Needs FMA as well as AVX, hence the separate flag
// check in SELECT_16.
__attribute__((target("avx,fma"))) SIMD_INLINE float ip16_fma_body(const float* a, const float* b, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16) {
        __m256 a0 = _mm256_loadu_ps(a), b0 = _mm256_loadu_ps(b);
        __m256 a1 = _mm256_loadu_ps(a + 8), b1 = _mm256_loadu_ps(b + 8);
        PREFETCH(a);
        PREFETCH(b);
        acc = _mm256_fmadd_ps(a0, b0, acc);
        acc = _mm256_fmadd_ps(a1, b1, acc);
    }
    return hsum8_tree(acc);
}

__attribute__((target("avx,fma"))) float inner_product_16_avx_fma(const float* a, const float* b, size_t n) {
    return ip16_fma_body(a, b, n);
}

__attribute__((target("avx2,fma"))) float inner_product_16_avx2_fma(const float* a, const float* b, size_t n) {
    return ip16_fma_body(a, b, n);
}

// One register holds a whole 16-float block, so each round is a single fused multiply-add. That
// instruction belongs to AVX-512F itself, so the variant chosen without the fma flag uses it too.
__attribute__((target("avx512f"))) SIMD_INLINE float ip16_avx512_body(const float* a, const float* b, size_t n) {
    __m512 acc = _mm512_setzero_ps();
    for (const float* end = a + (n & ~(size_t)15); a < end; a += 16, b += 16)
        acc = _mm512_fmadd_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b), acc);
    return hsum16_fold(acc);
}

__attribute__((target("avx512f"))) float inner_product_16_avx512(const float* a, const float* b, size_t n) {
    return ip16_avx512_body(a, b, n);
}

__attribute__((target("avx512f,fma"))) float inner_product_16_avx512_fma(const float* a, const float* b, size_t n) {
    return ip16_avx512_body(a, b, n);
}

// ---- 4-float blocks ----

float inner_product_4_sse(const float* a, const float* b, size_t n) {
    __m128 acc = _mm_setzero_ps();
    // Rounds n down to a multiple of 4: n = 7 sums the first 4 products and leaves 3 to the
    // caller.
    for (const float* end = a + (n & ~(size_t)3); a < end; a += 4, b += 4) acc = _mm_add_ps(acc, prod4(a, b));
    return hsum4_seq(acc);
}

__attribute__((target("sse3"))) float inner_product_4_sse3(const float* a, const float* b, size_t n) {
    __m128 acc = _mm_setzero_ps();
    for (const float* end = a + (n & ~(size_t)3); a < end; a += 4, b += 4) acc = _mm_add_ps(acc, prod4(a, b));
    return hsum4_hadd(acc);
}

__attribute__((target("sse4.1"))) float inner_product_4_sse41(const float* a, const float* b, size_t n) {
    __m128 s = _mm_setzero_ps();
    // As in the 16-float SSE4.1 kernel, each group is reduced to one number before it joins the
    // running sum.
    for (const float* end = a + (n & ~(size_t)3); a < end; a += 4, b += 4) s = _mm_add_ss(s, prod_group4(a, b));
    return _mm_cvtss_f32(s);
}

// ---- ranking twins: 1 - the plain variant ----

#define IP_TWIN(name) \
    static float name##_twin(const float* a, const float* b, size_t n) { return 1.0f - name(a, b, n); }

// Each twin is a real function with its own address, so ranking code can hold a direct pointer to
// it. A new plain variant needs a twin here, a branch in the selector and a MATCH line below.
IP_TWIN(inner_product_default)
IP_TWIN(inner_product_16_sse)
IP_TWIN(inner_product_16_sse3)
IP_TWIN(inner_product_16_sse41)
IP_TWIN(inner_product_16_avx)
IP_TWIN(inner_product_16_avx2)
IP_TWIN(inner_product_16_avx_fma)
IP_TWIN(inner_product_16_avx2_fma)
IP_TWIN(inner_product_16_avx512)
IP_TWIN(inner_product_16_avx512_fma)
IP_TWIN(inner_product_4_sse)
IP_TWIN(inner_product_4_sse3)
IP_TWIN(inner_product_4_sse41)

// ---- selection and load-time binding ----
//
// Written as branches returning addresses (no tables of pointers): a resolver
// may run before the library's own relative relocations are applied.

#define PLAIN(v) v
#define TWIN(v) v##_twin

#define SELECT_16(f, P)                                                                                   \
    do {                                                                                                  \
        if ((f)->avx512f) return (f)->fma ? P(inner_product_16_avx512_fma) : P(inner_product_16_avx512); \
        if ((f)->avx2) return (f)->fma ? P(inner_product_16_avx2_fma) : P(inner_product_16_avx2);         \
        if ((f)->avx) return (f)->fma ? P(inner_product_16_avx_fma) : P(inner_product_16_avx);            \
        if ((f)->sse4_1) return P(inner_product_16_sse41);                                                \
        if ((f)->sse3) return P(inner_product_16_sse3);                                                   \
        if ((f)->sse) return P(inner_product_16_sse);                                                     \
        return P(inner_product_default);                                                                  \
    } while (0)

#define SELECT_4(f, P)                                   \
    do {                                                 \
        if ((f)->sse4_1) return P(inner_product_4_sse41); \
        if ((f)->sse3) return P(inner_product_4_sse3);    \
        if ((f)->sse) return P(inner_product_4_sse);      \
        return P(inner_product_default);                 \
    } while (0)

DISTANCE_RESOLVER_SAFE distance_fn_t inner_product_16_select(const cpu_features* f) {
    // Tests run from the widest instruction set to the narrowest, because a CPU with a wide set
    // normally reports the narrow ones too; the reverse order would settle for SSE. With avx2 and
    // fma set but not avx512f, the answer is inner_product_16_avx2_fma. The last branch has no
    // condition, so the result is never null.
    SELECT_16(f, PLAIN);
}

DISTANCE_RESOLVER_SAFE distance_fn_t inner_product_4_select(const cpu_features* f) {
    // The 4-float kernels stop at SSE4.1, so a CPU with AVX gets that one as well.
    SELECT_4(f, PLAIN);
}

DISTANCE_RESOLVER_SAFE static distance_fn_t inner_product_distance_16_select(const cpu_features* f) {
    // Shares its branches with the plain selector, so for the same flags the ranking entry is the
    // twin of the variant that inner_product_16 is bound to.
    SELECT_16(f, TWIN);
}

DISTANCE_RESOLVER_SAFE static distance_fn_t inner_product_distance_4_select(const cpu_features* f) {
    SELECT_4(f, TWIN);
}

// extern "C" keeps the name unmangled, since the ifunc attribute below finds its resolver by that
// exact string. The loader may call this before the library's constructors have run, so nothing
// here may depend on them.
extern "C" DISTANCE_RESOLVER_SAFE distance_fn_t resolve_inner_product_16(void) {
    return inner_product_16_select(cpu_features_get());
}

extern "C" DISTANCE_RESOLVER_SAFE distance_fn_t resolve_inner_product_4(void) {
    return inner_product_4_select(cpu_features_get());
}

extern "C" DISTANCE_RESOLVER_SAFE distance_fn_t resolve_inner_product_distance_16(void) {
    return inner_product_distance_16_select(cpu_features_get());
}

extern "C" DISTANCE_RESOLVER_SAFE distance_fn_t resolve_inner_product_distance_4(void) {
    return inner_product_distance_4_select(cpu_features_get());
}

// The loader binds each of these names to the address its resolver returns, so later calls pay no
// test of CPU features.
float inner_product_16(const float* a, const float* b, size_t n) __attribute__((ifunc("resolve_inner_product_16")));
float inner_product_4(const float* a, const float* b, size_t n) __attribute__((ifunc("resolve_inner_product_4")));
float inner_product_distance_16(const float* a, const float* b, size_t n)
    __attribute__((ifunc("resolve_inner_product_distance_16")));
float inner_product_distance_4(const float* a, const float* b, size_t n)
    __attribute__((ifunc("resolve_inner_product_distance_4")));

// Maps a concrete plain variant, such as one returned by inner_product_16_select, to its ranking
// twin by comparing addresses. Any other pointer, including a _plus composite, gives null, so the
// caller has to check.
distance_fn_t inner_product_distance_variant(distance_fn_t v) {
#define MATCH(name) \
    if (v == name) return name##_twin;
    MATCH(inner_product_default)
    MATCH(inner_product_16_sse)
    MATCH(inner_product_16_sse3)
    MATCH(inner_product_16_sse41)
    MATCH(inner_product_16_avx)
    MATCH(inner_product_16_avx2)
    MATCH(inner_product_16_avx_fma)
    MATCH(inner_product_16_avx2_fma)
    MATCH(inner_product_16_avx512)
    MATCH(inner_product_16_avx512_fma)
    MATCH(inner_product_4_sse)
    MATCH(inner_product_4_sse3)
    MATCH(inner_product_4_sse41)
#undef MATCH
    return nullptr;
}

#else  // macOS: no load-time binding; distance_init binds the entries once

// Variables rather than functions here, though call sites look the same. A call before
// inner_product_init goes through a null pointer.
distance_fn_t inner_product_16 = nullptr;
distance_fn_t inner_product_4 = nullptr;

extern "C" distance_fn_t resolve_inner_product_16(void) {
    return detect_cpu_features().fma ? inner_product_16_neon_fma : inner_product_16_neon;
}

extern "C" distance_fn_t resolve_inner_product_4(void) {
    return detect_cpu_features().fma ? inner_product_4_neon_fma : inner_product_4_neon;
}

// Has to run before the entries are called and also before
// space_inner_product_get_distance_function, which returns a copy of the pointer's current value.
void inner_product_init() {
    if (inner_product_16) return;
    inner_product_16 = resolve_inner_product_16();
    inner_product_4 = resolve_inner_product_4();
}

// The ranking entries go through the bound entries: only five are bound here.
float inner_product_distance_16(const float* a, const float* b, size_t n) { return 1.0f - inner_product_16(a, b, n); }

// Reads the bound pointer on every call, so its own address can be taken at any time, but calling
// it still requires the binding.
float inner_product_distance_4(const float* a, const float* b, size_t n) { return 1.0f - inner_product_4(a, b, n); }

#define IP_TWIN(name) \
    static float name##_twin(const float* a, const float* b, size_t n) { return 1.0f - name(a, b, n); }

IP_TWIN(inner_product_16_neon)
IP_TWIN(inner_product_16_neon_fma)
IP_TWIN(inner_product_4_neon)
IP_TWIN(inner_product_4_neon_fma)

distance_fn_t inner_product_distance_variant(distance_fn_t v) {
    // inner_product_distance already is 1 - inner_product_default, so the scalar variant needs no
    // generated twin on this platform.
    if (v == inner_product_default) return inner_product_distance;
#define MATCH(name) \
    if (v == name) return name##_twin;
    MATCH(inner_product_16_neon)
    MATCH(inner_product_16_neon_fma)
    MATCH(inner_product_4_neon)
    MATCH(inner_product_4_neon_fma)
#undef MATCH
    return nullptr;
}

#endif

// ---- composites ----

static inline float tail_inner_product(const float* a, const float* b, size_t from, size_t n) {
    // Sums from index from up to n. Both callers have already taken all full groups of four, so at
    // most 3 products remain.
    float t = 0.0f;
    for (size_t i = from; i < n; i++) t = kernel_madd(a[i], b[i], t);
    return t;
}

float inner_product_4_plus(const float* a, const float* b, size_t n) {
    size_t m = n & ~(size_t)3;
    // Passes the rounded length m, not n. For n = 7 the kernel covers indices 0 to 3 and the tail
    // 4 to 6; for n below 4 the kernel gets 0 and the tail does all the work.
    float r = inner_product_4(a, b, m);
    if (m == n) return r;
    return r + tail_inner_product(a, b, m, n);
}

float inner_product_16_plus(const float* a, const float* b, size_t n) {
    size_t m16 = n & ~(size_t)15;
    float r16 = inner_product_16(a, b, m16);
    // Splits what the 16-float kernel left: n = 30 gives m16 = 16 and m4 = 12, and the tail takes
    // indices 28 and 29.
    size_t m4 = (n - m16) & ~(size_t)3;
    float r4 = inner_product_4(a + m16, b + m16, m4);
    if (m16 + m4 == n) return r16 + r4;
    // The two small parts are added together before the large one. Regrouping the sum could change
    // the last bits of the result.
    return r16 + (r4 + tail_inner_product(a, b, m16 + m4, n));
}

float inner_product_distance(const float* a, const float* b, size_t n) {
    return 1.0f - inner_product_default(a, b, n);
}

float inner_product_distance_4_plus(const float* a, const float* b, size_t n) {
    return 1.0f - inner_product_4_plus(a, b, n);
}

float inner_product_distance_16_plus(const float* a, const float* b, size_t n) {
    return 1.0f - inner_product_16_plus(a, b, n);
}

distance_fn_t space_inner_product_get_distance_function(int dim) {
    // Order matters, as each test relies on the ones before it: 32 takes the bare 16-float kernel,
    // 20 the 16 composite although it divides by 4, 12 the bare 4-float kernel, 3 the scalar loop
    // and 7 the 4 composite. Dimension 0 lands on the first branch and sums nothing. Call the
    // result with the dimension it was chosen for, because a bare kernel drops any remainder.
    if (dim % 16 == 0) return inner_product_16;
    if (dim > 16) return inner_product_16_plus;
    if (dim % 4 == 0) return inner_product_4;
    if (dim <= 4) return inner_product_default;
    return inner_product_4_plus;
}

distance_fn_t space_inner_product_distance_get_distance_function(int dim) {
    // The cuts must stay equal to those of the plain choice above, so that a ranking value is 1
    // minus the sum that choice would compute.
    if (dim % 16 == 0) return inner_product_distance_16;
    if (dim > 16) return inner_product_distance_16_plus;
    if (dim % 4 == 0) return inner_product_distance_4;
    if (dim <= 4) return inner_product_distance;
    return inner_product_distance_4_plus;
}

// ---- cosines ----

float cosine_similarity(float dot, float na, float nb) {
    // Divides without a check, so na * nb must not be zero. With dot 6, na 2 and nb 5 the result
    // is 0.6.
    return dot / (na * nb);
}

float cosine_similarity(float dot, float n) {
    // Here n takes the place of the product na * nb. Within 1e-6 of 1 the division is skipped and
    // dot comes back unchanged, as for n = 1.0000005; otherwise n must not be zero.
    if (fabsf(n - 1.0f) < 1e-6f) return dot;
    return dot / n;
}
