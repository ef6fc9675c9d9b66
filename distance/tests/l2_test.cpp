// Expected values are computed with every product and sum rounded as written.
#pragma GCC optimize("fp-contract=off")

#include "distance/l2.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "distance/tests/kernel_fixture.h"

namespace {

// Ties one kernel to the instruction set it needs and to the model that predicts its result bit
// for bit. The tests skip a row when cpu_has(isa) is false, so a kernel is never run on a CPU that
// lacks its instructions. A wrong isa therefore either crashes the test or silently drops the row.
struct Variant {
    const char* name;
    distance_fn_t fn;
    const char* isa;
    block_model_s model;
};

// Model fields are block, lanes, fused, groups, reduce. Rows may share a model: 16_avx and 16_avx2
// must return identical bits, as must the two AVX-512 rows, which also share one isa name. A
// kernel whose order of additions changes needs its row changed too, because the tests compare
// bits.
const Variant kVariants[] = {
    {"default", l2_square_default, "scalar", {0, 0, false, false, REDUCE_NONE}},
    {"16_sse2", l2_square_16_sse2, "sse2", {16, 4, false, false, REDUCE_SEQ4}},
    {"16_sse3", l2_square_16_sse3, "sse3", {16, 4, false, false, REDUCE_PAIRS4}},
    {"16_sse41", l2_square_16_sse41, "sse41", {16, 4, false, true, REDUCE_NONE}},
    {"16_avx", l2_square_16_avx, "avx", {16, 8, false, false, REDUCE_TREE8}},
    {"16_avx2", l2_square_16_avx2, "avx2", {16, 8, false, false, REDUCE_TREE8}},
    {"16_avx_fma", l2_square_16_avx_fma, "avx_fma", {16, 8, true, false, REDUCE_TREE8}},
    {"16_avx2_fma", l2_square_16_avx2_fma, "avx2_fma", {16, 8, true, false, REDUCE_TREE8}},
    {"16_avx512", l2_square_16_avx512, "avx512", {16, 16, true, false, REDUCE_FOLD16}},
    {"16_avx512_fma", l2_square_16_avx512_fma, "avx512", {16, 16, true, false, REDUCE_FOLD16}},
    {"4_sse2", l2_square_4_sse2, "sse2", {4, 4, false, false, REDUCE_SEQ4}},
    {"4_sse3", l2_square_4_sse3, "sse3", {4, 4, false, false, REDUCE_PAIRS4}},
    {"4_sse41", l2_square_4_sse41, "sse41", {4, 4, false, true, REDUCE_NONE}},
};

// Runs fn and its model at every length, with inputs ending at a guard page
// and with inputs a few floats off 64-byte alignment.
void check_against_model(const Variant& v) {
    std::vector<size_t> lengths = kernel_lengths();
    // The last length sizes both guarded buffers, so kernel_lengths() has to end with its largest
    // value.
    size_t max_n = lengths.back();
    guarded_floats_s ga, gb;
    float* a_end = guarded_alloc(&ga, max_n);
    float* b_end = guarded_alloc(&gb, max_n);
    ASSERT_TRUE(a_end && b_end);
    // Offsets go up to 5 floats, so the 16 spare floats let any length up to 1024 fit. Both arrays
    // are static and reused by each call, which works because every pass refills them first.
    alignas(64) static float a_off[1024 + 16], b_off[1024 + 16];

    for (size_t n : lengths) {
        for (int place = 0; place < 3; place++) {
            const float *a, *b;
            // Moves the start so that the last element always touches the guard page. With max_n
            // 960 and n 5, the data begins at index 955, and reading a sixth float faults.
            if (place == 0) {
                a = a_end + (max_n - n);
                b = b_end + (max_n - n);
            } else {
                // Place 1 misaligns the inputs differently, by 4 and 20 bytes, and place 2
                // misaligns both by 12. A kernel using aligned loads on either input would fault
                // here.
                a = a_off + (place == 1 ? 1 : 3);
                b = b_off + (place == 1 ? 5 : 3);
            }
            // ModelsOfDifferentOrdersDisagreeOnTestData uses the same seed formulas. Change them
            // in both places, or that test no longer vouches for the data used here.
            fill_values((float*)a, n, n * 7 + 1);
            fill_values((float*)b, n, n * 7 + 2);
            float got = v.fn(a, b, n);
            float want = model_block_kernel(&v.model, METRIC_L2SQ, a, b, n);
            // Compares bits rather than values, so +0 and -0 count as different. A failed ASSERT
            // leaves just this function, and the calling test goes on to the next variant.
            ASSERT_EQ(float_bits(want), float_bits(got)) << v.name << " n=" << n << " place=" << place;

            // Block kernels ignore the remainder, so the reference may cover only whole blocks: n
            // = 31 with block 16 gives 16. The scalar row has block 0, and testing lanes first
            // avoids dividing by it.
            size_t covered = v.model.lanes == 0 ? n : n / (size_t)v.model.block * (size_t)v.model.block;
            double abs_sum;
            double ref = ref_metric(METRIC_L2SQ, a, b, covered, &abs_sum);
            // A second check that doesn't rely on the model, which could share a mistake with the
            // kernel. The tolerance scales with the sum of the terms' magnitudes.
            EXPECT_NEAR(ref, got, 1e-6 * abs_sum + 1e-30) << v.name << " n=" << n;
        }
    }
    guarded_free(&ga);
    guarded_free(&gb);
}

TEST(L2Variants, MatchTheirSummationOrderBitForBit) {
    // Counts the variants that ran, so the test can't pass by skipping them all.
    int run = 0;
    for (const Variant& v : kVariants) {
        if (!cpu_has(v.isa)) continue;
        SCOPED_TRACE(v.name);
        check_against_model(v);
        run++;
    }
    EXPECT_GE(run, 1);
}

// The data the variant tests use must tell the summation orders apart, or
// the bit comparisons prove nothing: every two different models disagree at
// one length at least.
TEST(L2Variants, ModelsOfDifferentOrdersDisagreeOnTestData) {
    const size_t count = sizeof(kVariants) / sizeof(kVariants[0]);
    std::vector<float> a(960), b(960);
    for (size_t i = 0; i < count; i++) {
        for (size_t j = i + 1; j < count; j++) {
            const block_model_s &x = kVariants[i].model, &y = kVariants[j].model;
            // Rows with equal models, such as 16_avx and 16_avx2, can't disagree and are left out.
            if (!memcmp(&x, &y, sizeof x)) continue;
            bool differ = false;
            for (size_t n : kernel_lengths()) {
                fill_values(a.data(), n, n * 7 + 1);
                fill_values(b.data(), n, n * 7 + 2);
                differ |= model_block_kernel(&x, METRIC_L2SQ, a.data(), b.data(), n) !=
                          model_block_kernel(&y, METRIC_L2SQ, a.data(), b.data(), n);
            }
            EXPECT_TRUE(differ) << kVariants[i].name << " vs " << kVariants[j].name;
        }
    }
}

// Differences are whole numbers from -2 to 8, so each square is at most 64 and the total at most
// 4096. A float holds all such partial sums exactly, so neither order nor fusing can change the
// result. The length 64 is a multiple of both block sizes, which leaves no remainder to be
// ignored.
TEST(L2Variants, SmallWholeNumbersGiveOneExactResult) {
    float a[64], b[64];
    double want = 0;
    for (int i = 0; i < 64; i++) {
        a[i] = (float)(i % 7);
        b[i] = (float)(i % 5) - 2.0f;
        want += (double)(a[i] - b[i]) * (a[i] - b[i]);
    }
    for (const Variant& v : kVariants)
        if (cpu_has(v.isa)) {
            EXPECT_EQ((float)want, v.fn(a, b, 64)) << v.name;
        }
}

TEST(L2Variants, ZeroLengthGivesZero) {
    // The first elements differ, so a kernel that handled one element despite n = 0 would return
    // 1.
    float a[1] = {1}, b[1] = {2};
    for (const Variant& v : kVariants)
        if (cpu_has(v.isa)) {
            EXPECT_EQ(0.0f, v.fn(a, b, 0)) << v.name;
        }
    distance_fn_t all[] = {l2_square_16, l2_square_4, l2_square_4_plus, l2_square_16_plus, l2, l2_4, l2_16,
                           l2_4_plus, l2_16_plus};
    for (distance_fn_t f : all) EXPECT_EQ(0.0f, f(a, b, 0));
}

// Builds a feature record with just the named flags set. Nothing is implied: "avx" doesn't turn on
// "sse41". An unknown name is ignored without an error, and the name here is "avx512f", whereas
// the variant table uses "avx512".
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

// Only function addresses are compared and no kernel is called, so the AVX-512 rows work on any
// CPU. The 16-float choice climbs through AVX and AVX-512, with fma picking between two variants
// at each level, while the 4-float choice stops at SSE4.1.
TEST(L2Dispatch, SelectionFromFeatureRecords) {
    struct Case {
        cpu_features f;
        distance_fn_t want16, want4;
    } cases[] = {
        {record({}), l2_square_default, l2_square_default},
        {record({"sse"}), l2_square_default, l2_square_default},
        {record({"sse", "sse2"}), l2_square_16_sse2, l2_square_4_sse2},
        {record({"sse2", "sse3"}), l2_square_16_sse3, l2_square_4_sse3},
        {record({"sse2", "sse3", "sse41"}), l2_square_16_sse41, l2_square_4_sse41},
        {record({"sse41", "avx"}), l2_square_16_avx, l2_square_4_sse41},
        {record({"sse41", "avx", "fma"}), l2_square_16_avx_fma, l2_square_4_sse41},
        {record({"sse41", "avx", "avx2"}), l2_square_16_avx2, l2_square_4_sse41},
        {record({"sse41", "avx", "avx2", "fma"}), l2_square_16_avx2_fma, l2_square_4_sse41},
        {record({"sse41", "avx", "avx2", "fma", "avx512f"}), l2_square_16_avx512_fma, l2_square_4_sse41},
        {record({"sse41", "avx", "avx2", "avx512f"}), l2_square_16_avx512, l2_square_4_sse41},
        // FMA without usable AVX state changes nothing.
        {record({"sse2", "sse3", "sse41", "fma"}), l2_square_16_sse41, l2_square_4_sse41},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(cases[i].want16, l2_square_16_select(&cases[i].f)) << "case " << i;
        EXPECT_EQ(cases[i].want4, l2_square_4_select(&cases[i].f)) << "case " << i;
    }
}

TEST(L2Dispatch, EntriesReachTheVariantChosenForThisCpu) {
    // Resolving must agree with selecting from this CPU's own features. The loop below then
    // compares results instead of addresses, since the address of an entry need not equal that of
    // its variant.
    EXPECT_EQ(resolve_l2_square_16(), l2_square_16_select(cpu_features_get()));
    EXPECT_EQ(resolve_l2_square_4(), l2_square_4_select(cpu_features_get()));
    distance_fn_t v16 = resolve_l2_square_16(), v4 = resolve_l2_square_4();
    std::vector<float> a(960), b(960);
    fill_values(a.data(), 960, 11);
    fill_values(b.data(), 960, 12);
    for (size_t n : kernel_lengths()) {
        EXPECT_EQ(float_bits(v16(a.data(), b.data(), n)), float_bits(l2_square_16(a.data(), b.data(), n))) << n;
        EXPECT_EQ(float_bits(v4(a.data(), b.data(), n)), float_bits(l2_square_4(a.data(), b.data(), n))) << n;
    }
    // The scalar variant sums every element, so these checks apply to block variants alone.
    // Lengths 16 and 31 both hold one block of 16, and 15 holds none.
    if (v16 != l2_square_default) {
        EXPECT_EQ(l2_square_16(a.data(), b.data(), 16), l2_square_16(a.data(), b.data(), 31));
        EXPECT_EQ(0.0f, l2_square_16(a.data(), b.data(), 15));
    }
    // Lengths 4 and 7 both hold a single block of 4.
    if (v4 != l2_square_default) {
        EXPECT_EQ(l2_square_4(a.data(), b.data(), 4), l2_square_4(a.data(), b.data(), 7));
    }
}

// Where the address of a load-time bound entry is taken decides whether it
// reads as the variant bound to it or as a stub that jumps there; either
// reaches the variant, which the probe below tells apart from every other
// kernel (the entries ignore a remainder, the others do not).
bool behaves_like(distance_fn_t f, distance_fn_t g) {
    float a[40], b[40];
    fill_values(a, 40, 1);
    fill_values(b, 40, 2);
    // Running through all lengths up to 40 exposes the block size. At n = 20 a 16-float kernel
    // stops after 16 elements and a 4-float kernel uses all 20; at n = 5 the latter drops one
    // element that a kernel with a tail would add.
    for (size_t n = 0; n <= 40; n++)
        if (float_bits(f(a, b, n)) != float_bits(g(a, b, n))) return false;
    return true;
}

// The arguments aren't interchangeable: the fallback by behaviour depends on want being one of the
// two load-time bound entries. For any other expected function the addresses must match exactly.
bool same_kernel(distance_fn_t want, distance_fn_t got) {
    if (want == got) return true;
    if (want == l2_square_16) return got == resolve_l2_square_16() || behaves_like(got, resolve_l2_square_16());
    if (want == l2_square_4) return got == resolve_l2_square_4() || behaves_like(got, resolve_l2_square_4());
    return false;
}

TEST(L2Dispatch, KernelByDimension) {
    for (int dim = 0; dim <= 67; dim++) {
        distance_fn_t sq, root;
        // The order of these tests matters. Multiples of 16 come first, and 0 counts as one. Next,
        // anything above 16 takes the 16-plus kernel, even 20, which is a multiple of 4. That
        // leaves 4, 8 and 12 for the 4-float kernel, 1 to 3 for the scalar one, and 5 to 7, 9 to
        // 11 and 13 to 15 for the 4-plus kernel.
        if (dim % 16 == 0) {
            sq = l2_square_16;
            root = l2_16;
        } else if (dim > 16) {
            sq = l2_square_16_plus;
            root = l2_16_plus;
        } else if (dim % 4 == 0) {
            sq = l2_square_4;
            root = l2_4;
        } else if (dim <= 4) {
            sq = l2_square_default;
            root = l2;
        } else {
            sq = l2_square_4_plus;
            root = l2_4_plus;
        }
        EXPECT_TRUE(same_kernel(sq, space_l2_square_get_distance_function(dim))) << dim;
        EXPECT_TRUE(same_kernel(root, space_l2_get_distance_function(dim))) << dim;
    }
    // Spot checks written out, independent of the rule above.
    EXPECT_TRUE(same_kernel(l2_square_16, space_l2_square_get_distance_function(0)));
    EXPECT_TRUE(same_kernel(l2_square_16_plus, space_l2_square_get_distance_function(20)));
    EXPECT_TRUE(same_kernel(l2_square_4, space_l2_square_get_distance_function(4)));
    EXPECT_TRUE(same_kernel(l2_square_default, space_l2_square_get_distance_function(3)));
    EXPECT_TRUE(same_kernel(l2_square_4_plus, space_l2_square_get_distance_function(6)));
    EXPECT_TRUE(same_kernel(l2_square_16, space_l2_square_get_distance_function(960)));
}

TEST(L2Composites, BlocksThenTailOverAnyLength) {
    guarded_floats_s ga, gb;
    float* a0 = guarded_alloc(&ga, 960);
    float* b0 = guarded_alloc(&gb, 960);
    ASSERT_TRUE(a0 && b0);
    for (size_t n : kernel_lengths()) {
        const float* a = a0 + 960 - n;
        const float* b = b0 + 960 - n;
        fill_values((float*)a, n, n + 100);
        fill_values((float*)b, n, n + 200);
        // Each tail is summed from zero on its own and added to the block result afterwards.
        // Continuing from the block sum would round differently and break the bit comparison.
        float tail4 = 0, tail16 = 0;
        // For n = 39, m4 is 36, m16 is 32 and m16_4 is 36: two blocks of 16, one of 4, then three
        // single elements.
        size_t m4 = n & ~(size_t)3, m16 = n & ~(size_t)15, m16_4 = m16 + ((n - m16) & ~(size_t)3);
        for (size_t i = m4; i < n; i++) tail4 = tail4 + (a[i] - b[i]) * (a[i] - b[i]);
        for (size_t i = m16_4; i < n; i++) tail16 = tail16 + (a[i] - b[i]) * (a[i] - b[i]);
        float want4 = m4 == n ? l2_square_4(a, b, m4) : l2_square_4(a, b, m4) + tail4;
        float r16 = l2_square_16(a, b, m16), r4 = l2_square_4(a + m16, b + m16, m16_4 - m16);
        // The tail joins the 4-float part first, and that sum is then added to the 16-float part.
        // Written as (r16 + r4) + tail16, the last bits could differ.
        float want16 = m16_4 == n ? r16 + r4 : r16 + (r4 + tail16);
        EXPECT_EQ(float_bits(want4), float_bits(l2_square_4_plus(a, b, n))) << n;
        EXPECT_EQ(float_bits(want16), float_bits(l2_square_16_plus(a, b, n))) << n;
        EXPECT_EQ(float_bits(sqrtf(want4)), float_bits(l2_4_plus(a, b, n))) << n;
        EXPECT_EQ(float_bits(sqrtf(want16)), float_bits(l2_16_plus(a, b, n))) << n;
        EXPECT_EQ(float_bits(sqrtf(l2_square_default(a, b, n))), float_bits(l2(a, b, n))) << n;
        // These two roots get the full n, not a rounded one, so they must ignore the remainder
        // just as their squared forms do.
        EXPECT_EQ(float_bits(sqrtf(l2_square_4(a, b, n))), float_bits(l2_4(a, b, n))) << n;
        EXPECT_EQ(float_bits(sqrtf(l2_square_16(a, b, n))), float_bits(l2_16(a, b, n))) << n;
        // The composites use every element, so the reference covers all of n here.
        double abs_sum, ref = ref_metric(METRIC_L2SQ, a, b, n, &abs_sum);
        EXPECT_NEAR(ref, l2_square_16_plus(a, b, n), 1e-6 * abs_sum + 1e-30) << n;
        EXPECT_NEAR(ref, l2_square_4_plus(a, b, n), 1e-6 * abs_sum + 1e-30) << n;
    }
    guarded_free(&ga);
    guarded_free(&gb);
}

TEST(L2Normalized, ValuesFromNorms) {
    // A norm this close to 1 counts as a unit vector, and the raw distance comes back unchanged.
    EXPECT_EQ(0.75f, l2_square_normalized_dist(0.75, 1.0000005));
    // For a unit vector and one of norm r, the law of cosines turns raw into (raw - 1) / r + (2 -
    // r). Here that is -0.25 / 2 + 0 = -0.125.
    EXPECT_EQ((float)((0.75 - 1) / 2 + 0), l2_square_normalized_dist(0.75, 2.0));
    // The same formula with r = -1 gives 0.25 + 3 = 3.25, so a negative norm isn't rejected.
    EXPECT_FLOAT_EQ(4.0f - 0.75f, l2_square_normalized_dist(0.75, -1.0));
    // Same direction, norms 2 and 3: raw squared distance 1 gives 0.
    EXPECT_FLOAT_EQ(0.0f, l2_square_normalized_dist(1.0, 2.0, 3.0));
    // Opposite directions: (2 + 3)^2 gives 4.
    EXPECT_FLOAT_EQ(4.0f, l2_square_normalized_dist(25.0, 2.0, 3.0));
    // The two-argument form is the three-argument one with a unit vector.
    EXPECT_FLOAT_EQ(l2_square_normalized_dist(0.3, 1.0, 2.5), l2_square_normalized_dist(0.3, 2.5));
}

}  // namespace
