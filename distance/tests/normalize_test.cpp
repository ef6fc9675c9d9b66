// Expected values are computed with every product and sum rounded as written.
#pragma GCC optimize("fp-contract=off")

#include "distance/normalize.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "distance/tests/kernel_fixture.h"

namespace {

// One normalising function with its required instruction set and its model. The model predicts
// both the returned norm and each output element. The unnamed namespace lets this type share its
// name with the one in the L2 tests.
struct Variant {
    const char* name;
    normalize_fn_t fn;
    const char* isa;
    normalize_model_s model;
};

// Model fields are width, groups, fused, lanes, block8, block4. The sse2 and sse3 rows share a
// model, so their results must be identical. Both AVX-512 rows are modelled as fused and differ
// only in how the 16 lanes are added up, which is enough to tell them apart.
const Variant kVariants[] = {
    {"default", normalize_vector_default, "scalar", {0, false, false, REDUCE_NONE, false, REDUCE_NONE}},
    {"sse2", normalize_vector_sse2, "sse2", {4, false, false, REDUCE_PAIRS4, false, REDUCE_NONE}},
    {"sse3", normalize_vector_sse3, "sse3", {4, false, false, REDUCE_PAIRS4, false, REDUCE_NONE}},
    {"sse41", normalize_vector_sse41, "sse41", {4, true, false, REDUCE_NONE, false, REDUCE_NONE}},
    {"avx", normalize_vector_avx, "avx", {8, false, false, REDUCE_SEQ8, false, REDUCE_SEQ4}},
    {"avx_fma", normalize_vector_avx_fma, "avx_fma", {8, false, true, REDUCE_SEQ8, false, REDUCE_SEQ4}},
    {"avx2", normalize_vector_avx2, "avx2", {8, false, false, REDUCE_TREE8, false, REDUCE_PAIRS4}},
    {"avx2_fma", normalize_vector_avx2_fma, "avx2_fma", {8, false, true, REDUCE_TREE8, false, REDUCE_PAIRS4}},
    {"avx512", normalize_vector_avx512, "avx512", {16, false, true, REDUCE_SEQ16, true, REDUCE_PAIRS4}},
    {"avx512_fma", normalize_vector_avx512_fma, "avx512", {16, false, true, REDUCE_FOLD16, true, REDUCE_PAIRS4}},
};

// Out of place with both arrays ending at a guard page, out of place off
// 64-byte alignment, and in place: the norm and every output element match
// the model bit for bit.
TEST(NormalizeVariants, MatchTheirSummationOrderBitForBit) {
    std::vector<size_t> lengths = kernel_lengths();
    size_t max_n = lengths.back();
    guarded_floats_s gi, go;
    float* in_end = guarded_alloc(&gi, max_n);
    float* out_end = guarded_alloc(&go, max_n);
    ASSERT_TRUE(in_end && out_end);
    // The work array has no spare room beyond 1024 floats and is used from index 1, so the longest
    // length may be at most 1023. The other two arrays have 16 floats to spare for their offsets.
    alignas(64) static float in_off[1024 + 16], out_off[1024 + 16], work[1024];
    std::vector<float> want(max_n);

    int run = 0;
    for (const Variant& v : kVariants) {
        if (!cpu_has(v.isa)) continue;
        run++;
        for (size_t n : lengths) {
            for (int place = 0; place < 3; place++) {
                float *in, *out;
                if (place == 0) {
                    in = in_end + (max_n - n);
                    out = out_end + (max_n - n);
                } else if (place == 1) {
                    in = in_off + 3;
                    out = out_off + 1;
                } else {
                    in = out = work + 1;
                }
                // Has to be refilled on every pass, because the in-place run replaces its input
                // with the output.
                fill_values(in, n, n * 3 + 7);
                // The model must run before the function under test, which destroys the input when
                // in and out are the same array. Its output goes to a separate vector, so the
                // expected elements survive.
                float want_norm = model_normalize(&v.model, in, want.data(), n);
                float got_norm = v.fn(in, out, n);
                ASSERT_EQ(float_bits(want_norm), float_bits(got_norm)) << v.name << " n=" << n << " place=" << place;
                for (size_t i = 0; i < n; i++)
                    ASSERT_EQ(float_bits(want[i]), float_bits(out[i])) << v.name << " n=" << n << " i=" << i;
                // Checks the norm against a double-precision sum, independently of the model. A
                // length of 0 is left out because there is nothing to measure.
                if (n > 0) {
                    double s = 0;
                    for (size_t i = 0; i < n; i++) s += (double)in[i] * in[i];
                    // After the in-place run the array holds the scaled output, so the sum just
                    // taken no longer describes the original input.
                    if (place != 2) {
                        EXPECT_NEAR(sqrt(s), got_norm, 1e-6 * sqrt(s)) << v.name << " n=" << n;
                    }
                }
            }
        }
    }
    EXPECT_GE(run, 1);
    guarded_free(&gi);
    guarded_free(&go);
}

TEST(NormalizeVariants, ModelsOfDifferentOrdersDisagreeOnTestData) {
    const size_t count = sizeof(kVariants) / sizeof(kVariants[0]);
    std::vector<float> in(960), out(960);
    for (size_t i = 0; i < count; i++) {
        for (size_t j = i + 1; j < count; j++) {
            const normalize_model_s &x = kVariants[i].model, &y = kVariants[j].model;
            // Equal models, such as those of sse2 and sse3, can't disagree and are skipped.
            if (!memcmp(&x, &y, sizeof x)) continue;
            bool differ = false;
            for (size_t n : kernel_lengths()) {
                // Uses the same seeds as the bit-for-bit test, so that the result applies to the
                // data used there.
                fill_values(in.data(), n, n * 3 + 7);
                // Only the returned norms are compared; out is scratch space that both calls
                // overwrite.
                differ |= model_normalize(&x, in.data(), out.data(), n) != model_normalize(&y, in.data(), out.data(), n);
            }
            EXPECT_TRUE(differ) << kVariants[i].name << " vs " << kVariants[j].name;
        }
    }
}

TEST(NormalizeVariants, EdgeCasesInEveryVariant) {
    for (const Variant& v : kVariants) {
        if (!cpu_has(v.isa)) continue;
        SCOPED_TRACE(v.name);
        // Filled with 9 so that any write during the zero-length call shows up.
        float out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        float in0[1] = {1};
        EXPECT_EQ(0.0f, v.fn(in0, out, 0));
        EXPECT_EQ(9.0f, out[0]);  // nothing written

        // The squares sum to exactly 25, so the norm must be exactly 5. The scaled elements 0.6
        // and 0.8 aren't exact in binary and are compared with a small tolerance.
        float v34[2] = {3, 4};
        EXPECT_EQ(5.0f, v.fn(v34, out, 2));
        EXPECT_FLOAT_EQ(0.6f, out[0]);
        EXPECT_FLOAT_EQ(0.8f, out[1]);

        float tiny[3] = {1e-7f, 0, 0};
        float zero[8] = {};
        // A vector this short isn't scaled: the function returns 0 and copies the input to the
        // output unchanged. Callers can thus recognise the case by the zero result and still find
        // valid data in out. The all-zero vector below takes the same route, which avoids dividing
        // by zero.
        EXPECT_EQ(0.0f, v.fn(tiny, out, 3));
        EXPECT_EQ(0, memcmp(tiny, out, sizeof tiny));
        EXPECT_EQ(0.0f, v.fn(zero, out, 8));
        EXPECT_EQ(0, memcmp(zero, out, sizeof zero));
        EXPECT_EQ(0.0f, v.fn(tiny, tiny, 3));  // in place: left as it was
        EXPECT_EQ(1e-7f, tiny[0]);

        // A NaN norm is not "too short": it scales (to NaN) and is returned.
        float bad[5] = {1, NAN, 2, 3, 4};
        EXPECT_TRUE(isnan(v.fn(bad, out, 5)));
        // The NaN is in the second element, yet the first output becomes NaN as well, because the
        // norm scales the whole vector.
        EXPECT_TRUE(isnan(out[0]));

        // Same result in place as out of place.
        float a[37], b[37];
        fill_values(a, 37, 99);
        memcpy(b, a, sizeof a);
        // Only 8 of the 37 values are used, as out holds no more. Eight floats fill one main block
        // of the 8-wide variants and the separate 8-float block of the 16-wide ones.
        float n1 = v.fn(a, out, 8), n2 = v.fn(b, b, 8);
        EXPECT_EQ(n1, n2);
        EXPECT_EQ(0, memcmp(out, b, 8 * sizeof(float)));
    }
}

// Sets exactly the flags named and leaves the rest zero, so a record can describe a CPU that
// doesn't exist. A misspelt name is ignored and would make a case test something else.
cpu_features record(std::initializer_list<const char*> on) {
    cpu_features f = {};
    for (const char* s : on) {
        std::string k = s;
        if (k == "sse") f.sse = 1;
        if (k == "sse2") f.sse2 = 1;
        if (k == "sse3") f.sse3 = 1;
        if (k == "sse41") f.sse4_1 = 1;
        if (k == "avx") f.avx = 1;
        if (k == "avx2") f.avx2 = 1;
        if (k == "fma") f.fma = 1;
        if (k == "avx512f") f.avx512f = 1;
    }
    return f;
}

// Compares addresses without calling anything, so every row can be checked on any machine. The
// highest instruction set present wins, and fma then decides between the two variants of that
// level. SSE alone isn't enough to leave the scalar version.
TEST(NormalizeDispatch, SelectionFromFeatureRecords) {
    struct Case {
        cpu_features f;
        normalize_fn_t want;
    } cases[] = {
        {record({}), normalize_vector_default},
        {record({"sse"}), normalize_vector_default},
        {record({"sse", "sse2"}), normalize_vector_sse2},
        {record({"sse2", "sse3"}), normalize_vector_sse3},
        {record({"sse2", "sse3", "sse41"}), normalize_vector_sse41},
        {record({"sse41", "avx"}), normalize_vector_avx},
        {record({"sse41", "avx", "fma"}), normalize_vector_avx_fma},
        {record({"sse41", "avx", "avx2"}), normalize_vector_avx2},
        {record({"sse41", "avx", "avx2", "fma"}), normalize_vector_avx2_fma},
        {record({"avx", "avx2", "avx512f"}), normalize_vector_avx512},
        {record({"avx", "avx2", "fma", "avx512f"}), normalize_vector_avx512_fma},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(cases[i].want, normalize_vector_select(&cases[i].f)) << "case " << i;
}

TEST(NormalizeDispatch, EntryReachesTheVariantChosenForThisCpu) {
    normalize_fn_t bound = resolve_normalize_vector();
    EXPECT_EQ(bound, normalize_vector_select(cpu_features_get()));
    std::vector<float> in(960), a(960), b(960);
    for (size_t n : kernel_lengths()) {
        fill_values(in.data(), n, n + 5);
        // Calls the resolved variant directly and through the public entry. Both must give the
        // same norm and the same output bytes.
        float na = bound(in.data(), a.data(), n), nb = normalize_vector(in.data(), b.data(), n);
        EXPECT_EQ(float_bits(na), float_bits(nb)) << n;
        EXPECT_EQ(0, memcmp(a.data(), b.data(), n * sizeof(float))) << n;
        // An empty vector has a squared norm of 0 and can't pass as normalised with the default
        // tolerance.
        if (n > 0) {
            EXPECT_TRUE(is_normalized(b.data(), n, 0)) << n;
        }
    }
    float v34[2] = {3, 4};
    EXPECT_EQ(5.0f, normalize_vector(v34, v34, 2));
    EXPECT_FLOAT_EQ(0.6f, v34[0]);
}

// The tolerance applies to the squared norm, and zero or a negative value selects the default.
// That default lies between the two samples: 1.000004 squared is off by about 8e-6 and passes,
// while 1.00001 squared is off by about 2e-5 and fails. An empty vector is off by exactly 1, so
// failing at tolerance 1.0 and passing at 1.5 shows that the comparison is strict.
TEST(NormalizeHelpers, IsNormalized) {
    float unit[2] = {0.6f, 0.8f};
    float near[1] = {1.000004f};  // squared norm about 1 + 8e-6
    float off[1] = {1.00001f};
    struct Case {
        const float* v;
        size_t n;
        float tol;
        bool want;
    } cases[] = {
        {unit, 2, 0, true},   {near, 1, 0, true},     {near, 1, -1, true},   {off, 1, 0, false},
        {off, 1, 1e-3f, true}, {unit, 0, 0, false},   {unit, 0, 1.0f, false}, {unit, 0, 1.5f, true},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(cases[i].want, is_normalized(cases[i].v, cases[i].n, cases[i].tol)) << "case " << i;
}

TEST(NormalizeHelpers, MagnitudeAndRandomFill) {
    float v34[2] = {3, 4};
    EXPECT_EQ(5.0f, vector_magnitude(v34, (size_t)2));
    EXPECT_EQ(0.0f, vector_magnitude(v34, (size_t)0));

    float v[100];
    srand(7);
    // An interval of zero width must return its bound exactly, with no rounding error.
    generate_random_vector(v, 100, 2.5f, 2.5f);
    for (float x : v) EXPECT_EQ(2.5f, x);
    generate_random_vector(v, 100, -1.0f, 3.0f);
    for (float x : v) {
        EXPECT_GE(x, -1.0f);
        EXPECT_LE(x, 3.0f);
    }
    // The same seed draws the same values.
    float w[100];
    srand(11);
    generate_random_vector(v, 100, 0, 1);
    // Without seeding again, the second fill would carry on with the sequence and draw different
    // values.
    srand(11);
    generate_random_vector(w, 100, 0, 1);
    EXPECT_EQ(0, memcmp(v, w, sizeof v));
}

}  // namespace
