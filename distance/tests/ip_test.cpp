// Expected values are computed with every product and sum rounded as written.
#pragma GCC optimize("fp-contract=off")

#include "distance/ip.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "distance/tests/kernel_fixture.h"

namespace {

// Compares the inner-product kernels bit for bit with scalar models of their summation orders,
// then checks which variant a CPU feature record selects, which kernel a dimension selects, and
// how the composite kernels add their tails. kVariants ties each kernel to the instruction set it
// needs and to its model; tests that call the variants directly skip those this CPU cannot run.
// Since float addition is not associative, a changed order of additions shows up as changed bits.
// Ranking twins are held to exactly 1 minus the plain result.
struct Variant {
    const char* name;
    distance_fn_t fn;
    const char* isa;
    block_model_s model;
};

// The model columns are block, lanes, fused, groups and reduce. Zero lanes means one running sum
// over all n elements. The sse41 rows set groups, which adds four products at a time to a running
// total, so they have no lanes left to reduce.
const Variant kVariants[] = {
    {"default", inner_product_default, "scalar", {0, 0, false, false, REDUCE_NONE}},
    {"16_sse", inner_product_16_sse, "sse", {16, 4, false, false, REDUCE_SEQ4}},
    {"16_sse3", inner_product_16_sse3, "sse3", {16, 4, false, false, REDUCE_PAIRS4}},
    {"16_sse41", inner_product_16_sse41, "sse41", {16, 4, false, true, REDUCE_NONE}},
    {"16_avx", inner_product_16_avx, "avx", {16, 8, false, false, REDUCE_TREE8}},
    {"16_avx2", inner_product_16_avx2, "avx2", {16, 8, false, false, REDUCE_TREE8}},
    {"16_avx_fma", inner_product_16_avx_fma, "avx_fma", {16, 8, true, false, REDUCE_TREE8}},
    {"16_avx2_fma", inner_product_16_avx2_fma, "avx2_fma", {16, 8, true, false, REDUCE_TREE8}},
    {"16_avx512", inner_product_16_avx512, "avx512", {16, 16, true, false, REDUCE_FOLD16}},
    {"16_avx512_fma", inner_product_16_avx512_fma, "avx512", {16, 16, true, false, REDUCE_FOLD16}},
    {"4_sse", inner_product_4_sse, "sse", {4, 4, false, false, REDUCE_SEQ4}},
    {"4_sse3", inner_product_4_sse3, "sse3", {4, 4, false, false, REDUCE_PAIRS4}},
    {"4_sse41", inner_product_4_sse41, "sse41", {4, 4, false, true, REDUCE_NONE}},
};
const size_t kCount = sizeof(kVariants) / sizeof(kVariants[0]);

// Each variant and its ranking twin against the model at every length, with
// inputs ending at a guard page and inputs off 64-byte alignment.
TEST(InnerProductVariants, MatchTheirSummationOrderBitForBit) {
    std::vector<size_t> lengths = kernel_lengths();
    // The lengths ascend, so the last one sizes the buffers for all of them.
    size_t max_n = lengths.back();
    guarded_floats_s ga, gb;
    float* a_end = guarded_alloc(&ga, max_n);
    float* b_end = guarded_alloc(&gb, max_n);
    ASSERT_TRUE(a_end && b_end);
    // Room for the longest length, 960, plus the largest offset used below, 5.
    alignas(64) static float a_off[1024 + 16], b_off[1024 + 16];

    int run = 0;
    for (const Variant& v : kVariants) {
        // Executing a variant whose instructions the CPU lacks would kill the test process.
        if (!cpu_has(v.isa)) continue;
        run++;
        distance_fn_t twin = inner_product_distance_variant(v.fn);
        ASSERT_NE(nullptr, twin) << v.name;
        for (size_t n : lengths) {
            // Place 0 ends both inputs at the guard page, so reading one element too many faults.
            // Place 1 starts them 4 and 20 bytes past a 64-byte boundary, and place 2 starts both
            // 12 bytes past one.
            for (int place = 0; place < 3; place++) {
                const float *a, *b;
                if (place == 0) {
                    a = a_end + (max_n - n);
                    b = b_end + (max_n - n);
                } else {
                    a = a_off + (place == 1 ? 1 : 3);
                    b = b_off + (place == 1 ? 5 : 3);
                }
                // The casts are sound because the storage behind a and b is writable. The seeds
                // differ between a and b, and the same pair is used again in the next test.
                fill_values((float*)a, n, n * 5 + 1);
                fill_values((float*)b, n, n * 5 + 2);
                float got = v.fn(a, b, n);
                float want = model_block_kernel(&v.model, METRIC_IP, a, b, n);
                ASSERT_EQ(float_bits(want), float_bits(got)) << v.name << " n=" << n << " place=" << place;
                ASSERT_EQ(float_bits(1.0f - want), float_bits(twin(a, b, n))) << v.name << " n=" << n;

                // Block variants ignore what is left after the last whole block: with n = 20 and
                // block 16 only the first 16 elements count, so the reference must stop there too.
                size_t covered = v.model.lanes == 0 ? n : n / (size_t)v.model.block * (size_t)v.model.block;
                double abs_sum;
                double ref = ref_metric(METRIC_IP, a, b, covered, &abs_sum);
                // The tolerance scales with the sum of absolute products, not with the result,
                // because products of mixed sign can cancel to almost nothing while their rounding
                // errors remain.
                EXPECT_NEAR(ref, got, 1e-6 * abs_sum + 1e-30) << v.name << " n=" << n;
            }
        }
    }
    // The scalar variant runs on every CPU, so zero runs would mean the loop tested nothing.
    EXPECT_GE(run, 1);
    // A composite is not one of the variants, so the lookup has no twin for it and returns null.
    EXPECT_EQ(nullptr, inner_product_distance_variant(inner_product_4_plus));
    guarded_free(&ga);
    guarded_free(&gb);
}

// Shows that the bit comparison above can tell orders apart. If two different models agreed at
// every length on this data, a kernel using the wrong one of the two orders would pass unnoticed.
TEST(InnerProductVariants, ModelsOfDifferentOrdersDisagreeOnTestData) {
    std::vector<float> a(960), b(960);
    for (size_t i = 0; i < kCount; i++) {
        for (size_t j = i + 1; j < kCount; j++) {
            const block_model_s &x = kVariants[i].model, &y = kVariants[j].model;
            // Variants that share a model, such as 16_avx and 16_avx2, are bound to agree and are
            // skipped.
            if (!memcmp(&x, &y, sizeof x)) continue;
            bool differ = false;
            // One length with differing results is enough; the short lengths often cannot separate
            // two orders, since 0 gives zero under every model.
            for (size_t n : kernel_lengths()) {
                fill_values(a.data(), n, n * 5 + 1);
                fill_values(b.data(), n, n * 5 + 2);
                differ |= model_block_kernel(&x, METRIC_IP, a.data(), b.data(), n) !=
                          model_block_kernel(&y, METRIC_IP, a.data(), b.data(), n);
            }
            EXPECT_TRUE(differ) << kVariants[i].name << " vs " << kVariants[j].name;
        }
    }
}

TEST(InnerProductVariants, GeometricCases) {
    // Orthogonal, a unit vector with itself and with its negation.
    float x[32] = {}, y[32] = {}, u[32], neg[32];
    // x is non-zero only at even positions and y only at odd ones, so every product is zero and
    // the sum can be compared exactly. Length 32 is a whole number of blocks for each variant.
    for (int i = 0; i < 32; i += 2) x[i] = 1.0f;
    for (int i = 1; i < 32; i += 2) y[i] = 3.0f;
    for (int i = 0; i < 32; i++) {
        // 1 / sqrt(32) is rounded, so u is only nearly of unit length and its products need a
        // tolerance.
        u[i] = 1.0f / sqrtf(32.0f);
        neg[i] = -u[i];
    }
    for (const Variant& v : kVariants) {
        if (!cpu_has(v.isa)) continue;
        EXPECT_EQ(0.0f, v.fn(x, y, 32)) << v.name;
        EXPECT_NEAR(1.0f, v.fn(u, u, 32), 1e-6) << v.name;
        EXPECT_NEAR(-1.0f, v.fn(u, neg, 32), 1e-6) << v.name;
        EXPECT_EQ(0.0f, v.fn(u, u, 0)) << v.name;
    }
    distance_fn_t all[] = {inner_product_16, inner_product_4, inner_product_4_plus, inner_product_16_plus};
    for (distance_fn_t f : all) EXPECT_EQ(0.0f, f(u, u, 0));
}

// Builds a feature record holding just the named flags. Nothing is implied: "sse41" alone leaves
// sse and sse3 at zero, and an unknown name is ignored. This lets selection be tested for CPUs
// other than the one running the test.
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

TEST(InnerProductDispatch, SelectionFromFeatureRecords) {
    // Levels from avx upwards change only the 16-block choice; the 4-block kernel stays at its
    // sse41 variant. Within avx, avx2 and avx512f, the fma flag picks the _fma variant. Only
    // addresses are compared here, so no selected kernel has to be runnable.
    struct Case {
        cpu_features f;
        distance_fn_t want16, want4;
    } cases[] = {
        {record({}), inner_product_default, inner_product_default},
        // The lowest level tested here is SSE, not SSE2.
        {record({"sse"}), inner_product_16_sse, inner_product_4_sse},
        {record({"sse", "sse2"}), inner_product_16_sse, inner_product_4_sse},
        {record({"sse", "sse3"}), inner_product_16_sse3, inner_product_4_sse3},
        {record({"sse", "sse3", "sse41"}), inner_product_16_sse41, inner_product_4_sse41},
        {record({"sse41", "avx"}), inner_product_16_avx, inner_product_4_sse41},
        {record({"sse41", "avx", "fma"}), inner_product_16_avx_fma, inner_product_4_sse41},
        {record({"sse41", "avx", "avx2"}), inner_product_16_avx2, inner_product_4_sse41},
        {record({"sse41", "avx", "avx2", "fma"}), inner_product_16_avx2_fma, inner_product_4_sse41},
        {record({"sse41", "avx", "avx2", "fma", "avx512f"}), inner_product_16_avx512_fma, inner_product_4_sse41},
        {record({"sse41", "avx", "avx2", "avx512f"}), inner_product_16_avx512, inner_product_4_sse41},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(cases[i].want16, inner_product_16_select(&cases[i].f)) << "case " << i;
        EXPECT_EQ(cases[i].want4, inner_product_4_select(&cases[i].f)) << "case " << i;
    }
}

TEST(InnerProductDispatch, EntriesAndTwinsReachTheVariantChosenForThisCpu) {
    EXPECT_EQ(resolve_inner_product_16(), inner_product_16_select(cpu_features_get()));
    EXPECT_EQ(resolve_inner_product_4(), inner_product_4_select(cpu_features_get()));
    distance_fn_t v16 = resolve_inner_product_16(), v4 = resolve_inner_product_4();
    std::vector<float> a(960), b(960);
    fill_values(a.data(), 960, 21);
    fill_values(b.data(), 960, 22);
    for (size_t n : kernel_lengths()) {
        float r16 = v16(a.data(), b.data(), n), r4 = v4(a.data(), b.data(), n);
        EXPECT_EQ(float_bits(r16), float_bits(inner_product_16(a.data(), b.data(), n))) << n;
        EXPECT_EQ(float_bits(r4), float_bits(inner_product_4(a.data(), b.data(), n))) << n;
        // The twin must equal the float subtraction 1 - r of the plain result, so even its
        // rounding has to match.
        EXPECT_EQ(float_bits(1.0f - r16), float_bits(inner_product_distance_16(a.data(), b.data(), n))) << n;
        EXPECT_EQ(float_bits(1.0f - r4), float_bits(inner_product_distance_4(a.data(), b.data(), n))) << n;
    }
    // A block variant drops the four elements after the first 16, so lengths 16 and 20 agree. The
    // scalar one sums all 20 and is left out.
    if (v16 != inner_product_default) {
        EXPECT_EQ(inner_product_16(a.data(), b.data(), 16), inner_product_16(a.data(), b.data(), 20));
    }
}

// See the squared-Euclidean tests: an entry's address may read as a stub.
bool behaves_like(distance_fn_t f, distance_fn_t g) {
    // Lengths 0 to 40 cover whole blocks and every remainder. Equal bits are evidence, not proof,
    // of the same kernel: two variants with one summation order, such as avx and avx2, look alike
    // here.
    float a[40], b[40];
    fill_values(a, 40, 1);
    fill_values(b, 40, 2);
    for (size_t n = 0; n <= 40; n++)
        if (float_bits(f(a, b, n)) != float_bits(g(a, b, n))) return false;
    return true;
}

bool same_kernel(distance_fn_t want, distance_fn_t got) {
    if (want == got) return true;
    // Only the four dispatched entries have a variant bound behind them. For any other expected
    // kernel bound stays null, and differing addresses count as a mismatch.
    distance_fn_t bound = nullptr;
    if (want == inner_product_16) bound = resolve_inner_product_16();
    if (want == inner_product_4) bound = resolve_inner_product_4();
    if (want == inner_product_distance_16) bound = inner_product_distance_variant(resolve_inner_product_16());
    if (want == inner_product_distance_4) bound = inner_product_distance_variant(resolve_inner_product_4());
    return bound && (got == bound || behaves_like(got, bound));
}

TEST(InnerProductDispatch, KernelByDimension) {
    for (int dim = 0; dim <= 67; dim++) {
        // The order of the tests matters. Multiples of 16, including 0, go first; 20 is a multiple
        // of 4 but is caught by dim > 16; 4, 8 and 12 take the 4-block kernel, 1 to 3 the scalar
        // one, and the remaining dimensions below 16 the 4_plus one.
        distance_fn_t plain, ranking;
        if (dim % 16 == 0) {
            plain = inner_product_16;
            ranking = inner_product_distance_16;
        } else if (dim > 16) {
            plain = inner_product_16_plus;
            ranking = inner_product_distance_16_plus;
        } else if (dim % 4 == 0) {
            plain = inner_product_4;
            ranking = inner_product_distance_4;
        } else if (dim <= 4) {
            plain = inner_product_default;
            ranking = inner_product_distance;
        } else {
            plain = inner_product_4_plus;
            ranking = inner_product_distance_4_plus;
        }
        EXPECT_TRUE(same_kernel(plain, space_inner_product_get_distance_function(dim))) << dim;
        EXPECT_TRUE(same_kernel(ranking, space_inner_product_distance_get_distance_function(dim))) << dim;
    }
    // Fixed examples that do not depend on the rule repeated in the loop above.
    EXPECT_TRUE(same_kernel(inner_product_16_plus, space_inner_product_get_distance_function(20)));
    EXPECT_TRUE(same_kernel(inner_product_4, space_inner_product_get_distance_function(12)));
    EXPECT_TRUE(same_kernel(inner_product_default, space_inner_product_get_distance_function(3)));
    EXPECT_TRUE(same_kernel(inner_product_4_plus, space_inner_product_get_distance_function(7)));
    EXPECT_TRUE(same_kernel(inner_product_16, space_inner_product_get_distance_function(64)));
}

TEST(InnerProductComposites, BlocksThenTailOverAnyLength) {
    guarded_floats_s ga, gb;
    float* a0 = guarded_alloc(&ga, 960);
    float* b0 = guarded_alloc(&gb, 960);
    ASSERT_TRUE(a0 && b0);
    for (size_t n : kernel_lengths()) {
        const float* a = a0 + 960 - n;
        const float* b = b0 + 960 - n;
        fill_values((float*)a, n, n + 300);
        fill_values((float*)b, n, n + 400);
        float tail4 = 0, tail16 = 0;
        // For n = 23, m4 is 20, m16 is 16 and m16_4 is 20, so both tails hold elements 20 to 22.
        // For n = 16 all three are 16 and there is no tail.
        size_t m4 = n & ~(size_t)3, m16 = n & ~(size_t)15, m16_4 = m16 + ((n - m16) & ~(size_t)3);
        for (size_t i = m4; i < n; i++) tail4 = tail4 + a[i] * b[i];
        for (size_t i = m16_4; i < n; i++) tail16 = tail16 + a[i] * b[i];
        // Without a tail the block sum is expected untouched, as adding +0 would turn a -0 result
        // into +0.
        float want4 = m4 == n ? inner_product_4(a, b, m4) : inner_product_4(a, b, m4) + tail4;
        float r16 = inner_product_16(a, b, m16), r4 = inner_product_4(a + m16, b + m16, m16_4 - m16);
        // The tail joins the 4-block sum before that is added to the 16-block sum. For n = 23 this
        // is elements 0-15 + (16-19 + 20-22); grouping from the left could round differently.
        float want16 = m16_4 == n ? r16 + r4 : r16 + (r4 + tail16);
        EXPECT_EQ(float_bits(want4), float_bits(inner_product_4_plus(a, b, n))) << n;
        EXPECT_EQ(float_bits(want16), float_bits(inner_product_16_plus(a, b, n))) << n;
        EXPECT_EQ(float_bits(1.0f - want4), float_bits(inner_product_distance_4_plus(a, b, n))) << n;
        EXPECT_EQ(float_bits(1.0f - want16), float_bits(inner_product_distance_16_plus(a, b, n))) << n;
        EXPECT_EQ(float_bits(1.0f - inner_product_default(a, b, n)), float_bits(inner_product_distance(a, b, n)))
            << n;
        // Unlike the single variants, the composites must cover all n elements, so the reference
        // runs over the full length.
        double abs_sum, ref = ref_metric(METRIC_IP, a, b, n, &abs_sum);
        EXPECT_NEAR(ref, inner_product_16_plus(a, b, n), 1e-6 * abs_sum + 1e-30) << n;
        EXPECT_NEAR(ref, inner_product_4_plus(a, b, n), 1e-6 * abs_sum + 1e-30) << n;
    }
    guarded_free(&ga);
    guarded_free(&gb);
}

TEST(InnerProductCosine, Values) {
    // Dividing by this norm would give a float just below 0.5, so the exact 0.5 shows that a norm
    // this close to 1 is treated as 1.
    EXPECT_EQ(0.5f, cosine_similarity(0.5f, 1.0000001f));
    EXPECT_EQ(0.25f, cosine_similarity(0.5f, 2.0f));
    // With two norms the product is divided by both: 1 / (2 * 4) = 0.125. A zero norm is not
    // special-cased and gives infinity, as the next check expects.
    EXPECT_EQ(0.125f, cosine_similarity(1.0f, 2.0f, 4.0f));
    EXPECT_TRUE(isinf(cosine_similarity(1.0f, 0.0f, 4.0f)));
}

}  // namespace
