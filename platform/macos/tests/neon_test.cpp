// NEON kernels (through SIMDe here) and their binding in the macOS build.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "distance/distance.h"
#include "distance/ip.h"
#include "distance/l2.h"
#include "distance/normalize.h"
#include "platform/macos/neon.h"
#include "platform/macos/tests/neon_model_fixture.h"

// First in this file: before distance_init the entries are null, after it
// they hold the fused variants, and nothing rebinds them.
TEST(NeonBinding, DistanceInitBindsTheFusedVariantsOnce) {
    if (!distance_init_done()) {
        EXPECT_EQ(nullptr, l2_square_16);
        EXPECT_EQ(nullptr, inner_product_4);
        EXPECT_EQ(nullptr, normalize_vector);
    }
    distance_init();
    EXPECT_EQ(l2_square_16_neon_fma, l2_square_16);
    EXPECT_EQ(l2_square_4_neon_fma, l2_square_4);
    EXPECT_EQ(inner_product_16_neon_fma, inner_product_16);
    EXPECT_EQ(inner_product_4_neon_fma, inner_product_4);
    EXPECT_EQ(normalize_vector_neon, normalize_vector);
    EXPECT_EQ(l2_square_16_neon_fma, space_l2_square_get_distance_function(32));
    EXPECT_EQ(inner_product_4_neon_fma, space_inner_product_get_distance_function(8));

    // A later call, and a direct init, change nothing, even over other values.
    l2_square_4 = l2_square_4_neon;
    distance_init();
    l2_square_init();
    inner_product_init();
    normalize_vector_init();
    EXPECT_EQ(l2_square_16_neon_fma, l2_square_16);
    EXPECT_EQ(l2_square_4_neon, l2_square_4);
    l2_square_4 = l2_square_4_neon_fma;
    EXPECT_EQ(inner_product_16_neon_fma, inner_product_16);
    EXPECT_EQ(normalize_vector_neon, normalize_vector);
}

TEST(NeonBinding, MetricObjectsUseTheBoundKernels) {
    distance_init();
    std::vector<float> a(20), b(20);
    neon_fill(a.data(), a.size(), 1);
    neon_fill(b.data(), b.size(), 2);
    DistanceL2Square l2sq(20);
    // 20 = one 16-float block, one 4-float block, no tail.
    float want = model_l2sq_block(a.data(), b.data(), 16, 16) + model_l2sq_block(a.data() + 16, b.data() + 16, 4, 4);
    EXPECT_EQ(want, l2sq.distance(a.data(), b.data()));
    DistanceInnerProduct ip(16);
    EXPECT_EQ(1.0f - model_ip_block(a.data(), b.data(), 16, 16), ip.distance(a.data(), b.data()));
    float self, opposite;
    DistanceL2 l2(8);
    l2.reference_distance(&self, &opposite);
    EXPECT_EQ(0.0f, self);
    EXPECT_EQ(2.0f, opposite);
}

static std::vector<std::string> g_mismatches;

static void collect(const char* what, size_t n, size_t offset, uint32_t got, uint32_t want) {
    if (g_mismatches.size() < 20) {
        char line[256];
        snprintf(line, sizeof(line), "%s: n %zu offset %zu: got %08x want %08x", what, n, offset, (unsigned)got,
                 (unsigned)want);
        g_mismatches.push_back(line);
    }
}

TEST(NeonKernels, BitForBitAgainstTheModels) {
    g_mismatches.clear();
    size_t checks = neon_check_kernels(collect);
    EXPECT_GT(checks, 10000u);
    for (const std::string& m : g_mismatches) ADD_FAILURE() << m;
}

// The data must tell the orders apart, or the check above proves little:
// fused against separate steps, and the lane sum against another order.
TEST(NeonKernels, TheDataTellTheOrdersApart) {
    int unfused_differs = 0, lanes_differ = 0;
    std::vector<float> a(960), b(960);
    for (size_t n = 16; n <= 960; n += 16) {
        neon_fill(a.data(), n, n);
        neon_fill(b.data(), n, n + 1);
        float fused = model_l2sq_block(a.data(), b.data(), n, 16);
        unfused_differs += fused != model_l2sq_block_unfused(a.data(), b.data(), n, 16);
        lanes_differ += fused != model_l2sq_block_seq_lanes(a.data(), b.data(), n, 16);
    }
    EXPECT_GT(unfused_differs, 0);
    EXPECT_GT(lanes_differ, 0);
}

TEST(NeonKernels, EdgeCases) {
    const float a[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const float b[15] = {};
    EXPECT_EQ(0.0f, l2_square_16_neon(a, b, 15));  // below one block
    EXPECT_EQ(0.0f, inner_product_16_neon_fma(a, a, 15));
    EXPECT_EQ(0.0f, l2_square_4_neon(a, b, 3));
    EXPECT_EQ(1.0f + 4 + 9 + 16, l2_square_4_neon(a, b, 7));  // the last n mod 4 ignored

    float v[2] = {3, 4}, out[2] = {-1, -1};
    EXPECT_EQ(5.0f, normalize_vector_neon(v, out, 2));
    EXPECT_FLOAT_EQ(0.6f, out[0]);
    EXPECT_FLOAT_EQ(0.8f, out[1]);

    float zero[3] = {0, 0, 0}, zout[3] = {7, 7, 7};
    EXPECT_EQ(0.0f, normalize_vector_neon(zero, zout, 3));
    EXPECT_EQ(0.0f, zout[0]);
    EXPECT_EQ(0.0f, zout[2]);

    float tiny[3] = {1e-7f, 0, 0}, tout[3];
    EXPECT_EQ(0.0f, normalize_vector_neon(tiny, tout, 3));
    EXPECT_EQ(1e-7f, tout[0]);

    float untouched = 42;
    EXPECT_EQ(0.0f, normalize_vector_neon(v, &untouched, 0));
    EXPECT_EQ(42.0f, untouched);

    float nan_in[2] = {NAN, 1}, nan_out[2];
    EXPECT_TRUE(isnan(normalize_vector_neon(nan_in, nan_out, 2)));  // not taken for a zero vector
}

// The scalar steps of this build are fused: the composite tails, the small
// helpers and the random values.
TEST(NeonKernels, ScalarStepsAreFused) {
    distance_init();
    std::vector<float> a(23), b(23);
    neon_fill(a.data(), a.size(), 5);
    neon_fill(b.data(), b.size(), 6);
    // 23 = 16 + 4 + a tail of 3, summed from 0 with fused steps.
    float t = 0.0f;
    for (size_t i = 20; i < 23; i++) t = fmaf(a[i], b[i], t);
    float want = model_ip_block(a.data(), b.data(), 16, 16) + (model_ip_block(a.data() + 16, b.data() + 16, 4, 4) + t);
    EXPECT_EQ(want, inner_product_16_plus(a.data(), b.data(), 23));

    float d = 0.0f;
    for (size_t i = 20; i < 23; i++) d = fmaf(a[i] - b[i], a[i] - b[i], d);
    EXPECT_EQ(model_l2sq_block(a.data(), b.data(), 20, 4) + d, l2_square_4_plus(a.data(), b.data(), 23));

    EXPECT_EQ(sqrtf(model_ip_scalar(a.data(), a.data(), 23)), vector_magnitude(a.data(), 23));
    EXPECT_EQ(sqrtf(model_l2sq_scalar(a.data(), b.data(), 23)), l2(a.data(), b.data(), 23));

    float unit[16];
    for (float& x : unit) x = 0.25f;
    EXPECT_TRUE(is_normalized(unit, 16, 0));

    srand(7);
    int r = rand();
    srand(7);
    float v[1];
    generate_random_vector(v, 1, -3.0f, 5.0f);
    EXPECT_EQ(fmaf((float)r * 0x1p-31f, 8.0f, -3.0f), v[0]);
}
