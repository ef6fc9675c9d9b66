/*
 * Checks the NEON distance and normalizing kernels bit for bit against scalar models that repeat
 * their order of operations. Float addition is not associative and a fused step rounds once
 * instead of twice, so a model agrees only if lanes, fusing and final additions all match. The
 * check fills two vectors from a seed, runs kernel and model on the same input for many lengths
 * and alignments, and passes each mismatch to the caller's callback. The caller gets back the
 * number of comparisons made.
 */
#include "platform/macos/tests/neon_model_fixture.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "distance/ip.h"
#include "distance/l2.h"
#include "platform/macos/neon.h"

// The product is added to acc with a single rounding; for l2 the difference has already been
// rounded once by itself.
static float term(const float* a, const float* b, size_t i, bool l2, float acc) {
    if (!l2) return fmaf(a[i], b[i], acc);
    float d = a[i] - b[i];
    return fmaf(d, d, acc);
}

// Models one four-lane register: element i goes to lane i % 4, and the lanes are added as 0+2,
// 1+3, then together. Only whole blocks count: n 18 with block 16 leaves out the last two
// elements, and n 15 gives 0.
static float block_model(const float* a, const float* b, size_t n, size_t block, bool l2) {
    float lane[4] = {0, 0, 0, 0};
    size_t m = n / block * block;
    for (size_t i = 0; i < m; i++) lane[i % 4] = term(a, b, i, l2, lane[i % 4]);
    return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

float model_l2sq_block(const float* a, const float* b, size_t n, size_t block) {
    return block_model(a, b, n, block, true);
}

float model_ip_block(const float* a, const float* b, size_t n, size_t block) {
    return block_model(a, b, n, block, false);
}

// Same lanes and final order as the fused model, but product and sum are rounded separately. This
// holds only if the compiler does not fuse across the two statements.
float model_l2sq_block_unfused(const float* a, const float* b, size_t n, size_t block) {
    float lane[4] = {0, 0, 0, 0};
    size_t m = n / block * block;
    for (size_t i = 0; i < m; i++) {
        float d = a[i] - b[i];
        float p = d * d;
        lane[i % 4] = lane[i % 4] + p;
    }
    return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

// Same fused lanes, added from left to right at the end, which can round differently from the
// pairwise order.
float model_l2sq_block_seq_lanes(const float* a, const float* b, size_t n, size_t block) {
    float lane[4] = {0, 0, 0, 0};
    size_t m = n / block * block;
    for (size_t i = 0; i < m; i++) lane[i % 4] = term(a, b, i, true, lane[i % 4]);
    return ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

// Keeps four accumulators of four lanes for each 16 elements, and no element is dropped. With n
// 20, 16 go through the accumulators and the last four are fused one by one onto their sum.
static float scalar_model(const float* a, const float* b, size_t n, bool l2) {
    float s = 0.0f;
    size_t i = 0;
    if (n >= 16) {
        float acc[4][4] = {};
        for (; i + 16 <= n; i += 16)
            for (size_t k = 0; k < 4; k++)
                for (size_t j = 0; j < 4; j++) acc[k][j] = term(a, b, i + 4 * k + j, l2, acc[k][j]);
        float t[4];
        // Accumulators are joined lane by lane first and the lanes afterwards; the other way round
        // could change the last bits.
        for (size_t j = 0; j < 4; j++) t[j] = (acc[0][j] + acc[1][j]) + (acc[2][j] + acc[3][j]);
        s = (t[0] + t[1]) + (t[2] + t[3]);
    }
    for (; i < n; i++) s = term(a, b, i, l2, s);
    return s;
}

float model_l2sq_scalar(const float* a, const float* b, size_t n) { return scalar_model(a, b, n, true); }

float model_ip_scalar(const float* a, const float* b, size_t n) { return scalar_model(a, b, n, false); }

float model_normalize(const float* in, float* out, size_t n) {
    float lo[4] = {0, 0, 0, 0}, hi[4] = {0, 0, 0, 0};
    size_t m8 = n / 8 * 8;
    for (size_t i = 0; i < m8; i += 8)
        for (size_t j = 0; j < 4; j++) {
            lo[j] = fmaf(in[i + j], in[i + j], lo[j]);
            hi[j] = fmaf(in[i + 4 + j], in[i + 4 + j], hi[j]);
        }
    float acc[4];
    for (size_t j = 0; j < 4; j++) acc[j] = lo[j] + hi[j];
    size_t m = m8;
    // At most seven elements are left here, so a single step of four is enough. With n 15,
    // elements 8 to 11 go here and 12 to 14 to the scalar loop.
    if (n - m >= 4) {
        for (size_t j = 0; j < 4; j++) acc[j] = fmaf(in[m + j], in[m + j], acc[j]);
        m += 4;
    }
    float s = (acc[0] + acc[2]) + (acc[1] + acc[3]);
    for (size_t i = m; i < n; i++) s = fmaf(in[i], in[i], s);
    float norm = sqrtf(s);
    // A vector this short is copied unscaled and reported as norm 0, which also covers n 0.
    // memmove allows out to be the same array as in.
    if (norm < 1e-6f) {
        memmove(out, in, n * sizeof(float));
        return 0.0f;
    }
    // Multiplying by the rounded reciprocal can differ in the last bit from dividing by norm, so
    // the model must do it too.
    float r = 1.0f / norm;
    for (size_t i = 0; i < n; i++) out[i] = in[i] * r;
    return norm;
}

void neon_fill(float* v, size_t n, uint64_t seed) {
    // Adding 1 keeps seed 0 from giving a state of 0, which the shifts and xors could never leave.
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Mantissa in [1, 2), exponent -8..7, either sign: sums that round
        // differently in every order.
        float m = 1.0f + (float)(x & 0xffffff) / 16777216.0f;
        int e = (int)((x >> 24) & 15) - 8;
        // Sign, exponent and mantissa come from separate bits of x: bit 40, bits 24 to 27 and the
        // low 24.
        v[i] = ((x >> 40) & 1 ? -1.0f : 1.0f) * ldexpf(m, e);
    }
}

// Comparing bits tells -0 from +0 and lets equal NaN patterns match, which == on floats would not.
static uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

namespace {

// Every comparison is counted, failed or not, so a caller gets the passes by subtracting its own
// count of failures.
struct checker_s {
    neon_mismatch_fn fail;
    size_t checks;
    void same(const char* what, size_t n, size_t off, float got, float want) {
        checks++;
        if (bits(got) != bits(want)) fail(what, n, off, bits(got), bits(want));
    }
};

struct distance_case_s {
    const char* name;
    distance_fn_t kernel;
    float (*model)(const float*, const float*, size_t, size_t);
    // Goes to the model only, and must be the step of the kernel in the same row.
    size_t block;
};

}  // namespace

size_t neon_check_kernels(neon_mismatch_fn fail) {
    static const distance_case_s cases[] = {
        {"l2_square_16_neon", l2_square_16_neon, model_l2sq_block, 16},
        {"l2_square_16_neon_fma", l2_square_16_neon_fma, model_l2sq_block, 16},
        {"l2_square_4_neon", l2_square_4_neon, model_l2sq_block, 4},
        {"l2_square_4_neon_fma", l2_square_4_neon_fma, model_l2sq_block, 4},
        {"inner_product_16_neon", inner_product_16_neon, model_ip_block, 16},
        {"inner_product_16_neon_fma", inner_product_16_neon_fma, model_ip_block, 16},
        {"inner_product_4_neon", inner_product_4_neon, model_ip_block, 4},
        {"inner_product_4_neon_fma", inner_product_4_neon_fma, model_ip_block, 4},
    };
    // Exactly full: 68 lengths from 0 to 67 and three long ones. Another length needs a larger
    // array, and one above 960 a larger MAX_N too.
    size_t lengths[71];
    size_t nlen = 0;
    for (size_t n = 0; n <= 67; n++) lengths[nlen++] = n;
    lengths[nlen++] = 128;
    lengths[nlen++] = 784;
    lengths[nlen++] = 960;

    // The last offset, 15, plus 960 elements stays within the 976 allocated. These take 3,904
    // bytes, a multiple of 64, as aligned_alloc may require of its size.
    enum { MAX_N = 960, SLACK = 16 };
    // 64-byte aligned storage; each case starts `off` floats past a boundary.
    float* a = (float*)aligned_alloc(64, (MAX_N + SLACK) * sizeof(float));
    float* b = (float*)aligned_alloc(64, (MAX_N + SLACK) * sizeof(float));
    float* out = (float*)aligned_alloc(64, (MAX_N + SLACK) * sizeof(float));
    float* want = (float*)malloc(MAX_N * sizeof(float));
    checker_s c = {fail, 0};

    for (size_t li = 0; li < nlen; li++) {
        size_t n = lengths[li];
        for (size_t off = 0; off < SLACK; off++) {
            float* x = a + off;
            float* y = b + off;
            neon_fill(x, n, n * 131 + off);
            neon_fill(y, n, n * 131 + off + 7);
            for (const distance_case_s& k : cases) c.same(k.name, n, off, k.kernel(x, y, n), k.model(x, y, n, k.block));
            c.same("l2_square_default", n, off, l2_square_default(x, y, n), model_l2sq_scalar(x, y, n));
            c.same("inner_product_default", n, off, inner_product_default(x, y, n), model_ip_scalar(x, y, n));

            float* o = out + off;
            float norm_want = model_normalize(x, want, n);
            c.same("normalize_vector_neon norm", n, off, normalize_vector_neon(x, o, n), norm_want);
            for (size_t i = 0; i < n; i++) c.same("normalize_vector_neon element", n, off, o[i], want[i]);
            // In place gives the same.
            memcpy(o, x, n * sizeof(float));
            // The copy has put the raw input back into o; normalizing the earlier result again
            // would return a norm near 1.
            c.same("normalize_vector_neon in place", n, off, normalize_vector_neon(o, o, n), norm_want);
            for (size_t i = 0; i < n; i++) c.same("normalize_vector_neon in place element", n, off, o[i], want[i]);
        }
    }
    free(a);
    free(b);
    free(out);
    free(want);

    // Identical code, distinct functions.
    const void* pairs[][2] = {
        {(const void*)l2_square_16_neon, (const void*)l2_square_16_neon_fma},
        {(const void*)l2_square_4_neon, (const void*)l2_square_4_neon_fma},
        {(const void*)inner_product_16_neon, (const void*)inner_product_16_neon_fma},
        {(const void*)inner_product_4_neon, (const void*)inner_product_4_neon_fma},
    };
    // Compares addresses, as a linker that folds identical code would merge each pair. No vector
    // is involved, so length and offset are passed as 0.
    for (auto& p : pairs) {
        c.checks++;
        if (p[0] == p[1]) fail("plain and _fma variants are one function", 0, 0, 0, 1);
    }
    return c.checks;
}
