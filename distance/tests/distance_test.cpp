// test-label: threaded
#include "distance/distance.h"

#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <thread>
#include <vector>

#include "distance/ip.h"
#include "distance/l2.h"
#include "distance/normalize.h"
#include "distance/tests/kernel_fixture.h"

namespace {

// Exercises the three metric classes through DistanceInterface: the conversions and reference
// values each reports, agreement between the two distance forms and the kernel, ranking order, and
// use from several threads. make turns a kind number into an owned metric object: 0 is squared
// Euclidean, 1 Euclidean, and other numbers give inner product, a numbering the table and the
// loops over kind rely on. Random inputs come from fill_values with fixed seeds, so a failure
// repeats, and results are compared exactly except where a unit vector's rounding has to be
// tolerated.
std::unique_ptr<DistanceInterface> make(int kind, int dim) {
    switch (kind) {
        case 0: return std::make_unique<DistanceL2Square>(dim);
        case 1: return std::make_unique<DistanceL2>(dim);
        default: return std::make_unique<DistanceInnerProduct>(dim);
    }
}

TEST(DistanceMetrics, ValuesTable) {
    // The last two columns follow from a unit vector u against itself and against -u: the squared
    // distance to -u is 2 * 2 = 4, its root is 2, and the ranking value is 1 - (-1) = 2.
    struct Row {
        int kind;
        float to_linear_9, from_linear_3;
        int linear, normalization;
        float self, opposite;
    } rows[] = {
        {0, 3.0f, 9.0f, 0, 0, 0.0f, 4.0f},
        {1, 9.0f, 3.0f, 1, 0, 0.0f, 2.0f},
        // Ranked by 1 - (sum of products): 0 to itself, 2 to its negation.
        {2, 9.0f, 3.0f, 0, 1, 0.0f, 2.0f},
    };
    for (const Row& r : rows) {
        for (int dim : {2, 3, 4, 16, 17, 100, 128, 784}) {
            auto m = make(r.kind, dim);
            SCOPED_TRACE(testing::Message() << "kind " << r.kind << " dim " << dim);
            EXPECT_EQ(r.to_linear_9, m->to_linear(9.0f));
            EXPECT_EQ(r.from_linear_3, m->from_linear(3.0f));
            EXPECT_EQ(r.linear, m->is_linear());
            EXPECT_EQ(r.normalization, m->need_normalization());
            // No row expects -7, so an output that reference_distance leaves unwritten fails the
            // checks below.
            float self = -7, opposite = -7;
            m->reference_distance(&self, &opposite);
            EXPECT_EQ(r.self, self);
            EXPECT_EQ(r.opposite, opposite);
        }
    }
    // The squared metric takes a root, so a negative input gives NaN, while the plain metric hands
    // its value back unchanged.
    EXPECT_TRUE(isnan(DistanceL2Square(8).to_linear(-1.0f)));
    EXPECT_EQ(-1.0f, DistanceL2(8).to_linear(-1.0f));
}

TEST(DistanceMetrics, ReferenceDistanceAtDimensionZero) {
    float self = -7, opposite = -7;
    DistanceL2Square(0).reference_distance(&self, &opposite);
    EXPECT_EQ(0.0f, self);
    EXPECT_EQ(0.0f, opposite);
    DistanceL2(0).reference_distance(&self, &opposite);
    EXPECT_EQ(0.0f, self);
    EXPECT_EQ(0.0f, opposite);
    // No products: the ranking value is 1 - 0.
    DistanceInnerProduct(0).reference_distance(&self, &opposite);
    EXPECT_EQ(1.0f, self);
    EXPECT_EQ(1.0f, opposite);
}

TEST(DistanceMetrics, DistanceFormsAgreeWithTheKernel) {
    // 131 is 8 * 16 + 3, so the longest length leaves a remainder after both the 16-blocks and the
    // 4-blocks.
    std::vector<float> a(131), b(131);
    fill_values(a.data(), 131, 1);
    fill_values(b.data(), 131, 2);
    for (int kind = 0; kind < 3; kind++) {
        for (int dim : {0, 1, 3, 4, 6, 12, 16, 20, 31, 128, 131}) {
            auto m = make(kind, dim);
            distance_fn_t k = m->get_distance_function();
            float want = k(a.data(), b.data(), (size_t)dim);
            // Comparing bits is stricter than ==: it tells -0 from +0 and lets equal NaNs match.
            EXPECT_EQ(float_bits(want), float_bits(m->distance(a.data(), b.data()))) << kind << " " << dim;
            EXPECT_EQ(float_bits(want), float_bits(m->distance(a.data(), b.data(), dim))) << kind << " " << dim;
        }
    }
    // Which kernel each class ranks by, through its results.
    float l2sq = l2_square_16_plus(a.data(), b.data(), 131);
    // 131 is above 16 and no multiple of it, which selects the 16_plus kernel; 128 further down is
    // a multiple and selects the plain 16 one.
    EXPECT_EQ(l2sq, DistanceL2Square(131).distance(a.data(), b.data()));
    EXPECT_EQ(sqrtf(l2sq), DistanceL2(131).distance(a.data(), b.data()));
    EXPECT_EQ(1.0f - inner_product_16_plus(a.data(), b.data(), 131),
              DistanceInnerProduct(131).distance(a.data(), b.data()));
    EXPECT_EQ(1.0f - inner_product_16(a.data(), b.data(), 128),
              DistanceInnerProduct(128).distance(a.data(), b.data()));
}

// Overriding the three-argument form changes the two-argument one too.
struct Doubled : DistanceL2Square {
    Doubled() : DistanceL2Square(4) {}
    // The qualified call runs the base computation without coming back here. Declaring this
    // overload hides the inherited two-argument form, so the using declaration below is what lets
    // d.distance(a, b) compile.
    float distance(const float* a, const float* b, int n) override {
        return 2.0f * DistanceL2Square::distance(a, b, n);
    }
    using DistanceL2Square::distance;
};

TEST(DistanceMetrics, TwoArgumentFormGoesThroughTheVirtualOne) {
    float a[4] = {0, 0, 0, 0}, b[4] = {1, 1, 1, 1};
    Doubled d;
    // Four squared differences of 1 sum to 4, doubled to 8. A result of 4 would mean the
    // two-argument form went past the override.
    EXPECT_EQ(8.0f, d.distance(a, b));
    DistanceInterface* base = &d;
    EXPECT_EQ(8.0f, base->distance(a, b));
}

// Smaller ranks nearer for every metric: the inner-product metric must put
// the vector with the largest product first.
TEST(DistanceMetrics, InnerProductRanksTheLargestProductNearest) {
    for (int dim : {3, 8, 16, 20, 128}) {
        std::vector<float> q(dim), close(dim), far(dim), opposite(dim);
        for (int i = 0; i < dim; i++) {
            q[i] = 1.0f / sqrtf((float)dim);
            close[i] = q[i];
            // Signs alternate from -1, so for even dim the products with q cancel and the distance
            // is about 1. For dim 3 they sum to -1/3, giving about 1.33, still between close and
            // opposite.
            far[i] = (i % 2 ? 1.0f : -1.0f) / sqrtf((float)dim);
            opposite[i] = -q[i];
        }
        DistanceInnerProduct ip(dim);
        float d_close = ip.distance(q.data(), close.data());
        float d_far = ip.distance(q.data(), far.data());
        float d_opposite = ip.distance(q.data(), opposite.data());
        EXPECT_LT(d_close, d_far) << dim;
        EXPECT_LT(d_far, d_opposite) << dim;
        EXPECT_NEAR(0.0f, d_close, 1e-6) << dim;
        EXPECT_NEAR(2.0f, d_opposite, 1e-6) << dim;
    }
}

TEST(DistanceMetrics, InitOnlyMarksOnce) {
    distance_init();
    EXPECT_EQ(1, distance_init_done());
    distance_init();
    EXPECT_EQ(1, distance_init_done());
    // Only a[0] is set to 1, the other elements being zero, so the squared distance is exactly 1.
    float a[16] = {1}, b[16] = {};
    EXPECT_EQ(1.0f, DistanceL2Square(16).distance(a, b));
}

// Metric objects and kernels are shared read-only by many threads: every
// thread gets the single-threaded results, bit for bit.
TEST(DistanceMetrics, SharedAcrossThreads) {
    const int dim = 100, count = 64, threads = 4;
    std::vector<float> data((size_t)dim * count);
    fill_values(data.data(), data.size(), 5);
    DistanceL2Square l2sq(dim);
    DistanceL2 l2(dim);
    DistanceInnerProduct ip(dim);
    DistanceInterface* metrics[3] = {&l2sq, &l2, &ip};
    // A flat table indexed by metric, then i, then j. It is filled before any thread starts and
    // only read afterwards, so it needs no lock.
    std::vector<float> want(3 * count * count);
    for (int m = 0; m < 3; m++)
        for (int i = 0; i < count; i++)
            for (int j = 0; j < count; j++)
                want[(m * count + i) * count + j] = metrics[m]->distance(&data[i * dim], &data[j * dim]);

    // Each thread writes only its own slot t, and the main thread reads the slots after the joins.
    std::vector<int> mismatches(threads, 0), bad_refs(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives the threads, which are joined before the scope ends.
        pool.emplace_back([&, t] {
            std::vector<float> unit(dim);
            for (int round = 0; round < 5; round++) {
                for (int m = 0; m < 3; m++)
                    for (int i = 0; i < count; i++)
                        for (int j = 0; j < count; j++)
                            if (metrics[m]->distance(&data[i * dim], &data[j * dim]) !=
                                want[(m * count + i) * count + j])
                                mismatches[t]++;
                float self, opposite;
                ip.reference_distance(&self, &opposite);
                if (self != 0.0f || opposite != 2.0f) bad_refs[t]++;
                if (normalize_vector_default(&data[t * dim], unit.data(), dim) <= 0.0f) bad_refs[t]++;
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; t++) {
        EXPECT_EQ(0, mismatches[t]) << t;
        EXPECT_EQ(0, bad_refs[t]) << t;
    }
}

}  // namespace
