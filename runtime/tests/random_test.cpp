// test-label: threaded
#include "runtime/random.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace {

// Pearson's statistic of observed counts against a uniform expectation.
double chi_square(const std::vector<uint64_t>& counts) {
    // The uint64_t start value keeps the sum in 64 bits. The total must not be zero, as it ends up
    // in a divisor: counts 12 and 8 expect 10 each and give 0.4 + 0.4 = 0.8.
    uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
    double expected = (double)total / (double)counts.size();
    double chi = 0;
    for (uint64_t c : counts) chi += ((double)c - expected) * ((double)c - expected) / expected;
    return chi;
}

// Far beyond the 1e-6 tail for up to ~20 degrees of freedom; the draws are
// seeded, so the figures never change from run to run.
constexpr double kChiLimit = 60.0;

TEST(RandomTest, KnownAnswersOfSplitMixSeededXoshiro) {
    struct Case {
        uint64_t seed;
        // The state right after seeding, before a draw; checking it apart from out shows whether
        // seeding or stepping went wrong.
        uint64_t state[4];
        uint64_t out[5];
    };
    // Computed with the published SplitMix64 and xoshiro256** reference steps.
    const Case cases[] = {
        {0,
         {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL},
         {0x99ec5f36cb75f2b4ULL, 0xbf6e1f784956452aULL, 0x1a5f849d4933e6e0ULL, 0x6aa594f1262d2d2cULL,
          0xbba5ad4a1f842e59ULL}},
        {1,
         {0x910a2dec89025cc1ULL, 0xbeeb8da1658eec67ULL, 0xf893a2eefb32555eULL, 0x71c18690ee42c90bULL},
         {0xb3f2af6d0fc710c5ULL, 0x853b559647364ceaULL, 0x92f89756082a4514ULL, 0x642e1c7bc266a3a7ULL,
          0xb27a48e29a233673ULL}},
        {0x123456789abcdef0ULL,
         {0x161922c645ce50e8ULL, 0xad760cafa1697b60ULL, 0x3501ff44902ca50dULL, 0x417cb9a826d831dfULL},
         {0xe01d6fafc557f1b9ULL, 0xbd627ebe4406b404ULL, 0x2c23132b578b57dbULL, 0x2e8b319d4d1f276aULL,
          0x608d57acf53888e4ULL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        xoshiro256_state_t st{};
        xoshiro256_seed(&st, c.seed);
        for (int i = 0; i < 4; i++) EXPECT_EQ(st.s[i], c.state[i]);
        for (uint64_t want : c.out) EXPECT_EQ(xoshiro256_next(&st), want);

        // The thread's generator follows the same sequence.
        ASSERT_EQ(random_init(c.seed), 0);
        for (uint64_t want : c.out) EXPECT_EQ(random64(), want);
    }
    EXPECT_EQ(sizeof(xoshiro256_state_t), 48u);
}

TEST(RandomTest, RawDrawsAreCutsOfOneOutput) {
    // ref steps in parallel with the thread's generator, so each function must use up exactly one
    // output; one more or less puts later comparisons out of step.
    xoshiro256_state_t ref{};
    xoshiro256_seed(&ref, 99);
    ASSERT_EQ(random_init(99), 0);
    for (int i = 0; i < 100; i++) {
        uint64_t o;
        o = xoshiro256_next(&ref);
        EXPECT_EQ(random32(), (uint32_t)o);
        o = xoshiro256_next(&ref);
        EXPECT_EQ(random32_pcg(), (uint32_t)o);
        o = xoshiro256_next(&ref);
        EXPECT_EQ(random52(), o & ((1ULL << 52) - 1));
        o = xoshiro256_next(&ref);
        double d = random_double();
        // The top 53 bits scaled by 2^-53 fit a double exactly, so equality can be tested, and the
        // largest result is 1 - 2^-53, below 1.
        EXPECT_EQ(d, std::ldexp((double)(o >> 11), -53));
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
    }
}

TEST(RandomTest, SameSeedSameSequence) {
    std::vector<uint64_t> a, b;
    random_init(12345);
    for (int i = 0; i < 64; i++) a.push_back(random64());
    random_init(12345);
    for (int i = 0; i < 64; i++) b.push_back(random64());
    EXPECT_EQ(a, b);
    random_init(12346);
    EXPECT_NE(random64(), a[0]);
}

TEST(RandomTest, BoundedDrawStaysInRangeAndIsUniform) {
    random_init(2024);
    const uint32_t bounds[] = {0, 1, 2, 3, 9, 16, 0x80000001u, 0xffffffffu};
    for (uint32_t max : bounds) {
        SCOPED_TRACE(max);
        // Twenty buckets over [0, max] (or one per value when fewer).
        const uint64_t span = (uint64_t)max + 1;
        const uint64_t buckets = std::min<uint64_t>(span, 20);
        std::vector<uint64_t> counts(buckets);
        for (int i = 0; i < 100000; i++) {
            uint32_t v = random32_max(max);
            ASSERT_LE(v, max);
            // Scales v to a bucket in 64 bits: with max 0xffffffff, the top value gives 0xffffffff
            // * 20 / 2^32 = 19, the last index.
            counts[(uint64_t)v * buckets / span]++;
        }
        if (buckets > 1) {
            EXPECT_LT(chi_square(counts), kChiLimit);
        } else {
            // With one bucket the statistic is 0 whatever happens, so the count is checked
            // instead.
            EXPECT_EQ(counts[0], 100000u);
        }
    }
}

TEST(RandomTest, FullRangeBoundGivesTheRawValue) {
    // max + 1 = 2^32 must not wrap to 0 in the multiply-shift.
    xoshiro256_state_t ref{};
    xoshiro256_seed(&ref, 5);
    random_init(5);
    for (int i = 0; i < 50; i++) EXPECT_EQ(random32_max(0xffffffffu), (uint32_t)xoshiro256_next(&ref));
    // Both generators restart together for the two-argument form, which must also spend one output
    // per draw.
    xoshiro256_seed(&ref, 6);
    random_init(6);
    for (int i = 0; i < 50; i++) EXPECT_EQ(random32_max(0u, 0xffffffffu), (uint32_t)xoshiro256_next(&ref));
}

TEST(RandomTest, TwoBoundDrawCoversBothEnds) {
    random_init(77);
    struct Case {
        uint32_t a, b;
    };
    const Case cases[] = {{10, 5}, {5, 10}, {7, 7}, {0, 1}, {0xfffffff0u, 0xffffffffu}};
    for (const Case& c : cases) {
        uint32_t lo = std::min(c.a, c.b), hi = std::max(c.a, c.b);
        std::set<uint32_t> seen;
        for (int i = 0; i < 5000; i++) {
            uint32_t v = random32_max(c.a, c.b);
            ASSERT_GE(v, lo);
            ASSERT_LE(v, hi);
            seen.insert(v);
        }
        // The ranges hold at most 16 values, so 5000 draws miss one with negligible chance.
        EXPECT_EQ(seen.size(), (size_t)(hi - lo) + 1) << c.a << " " << c.b;
    }
}

TEST(RandomTest, RejectionSamplingIsUniform) {
    random_init(31);
    for (uint32_t max : {0u, 1u, 2u, 6u, 12u}) {
        std::vector<uint64_t> counts((size_t)max + 1);
        for (int i = 0; i < 60000; i++) {
            uint32_t v = random32_max_using_rejection_sampling(max);
            ASSERT_LE(v, max);
            counts[v]++;
        }
        if (max) {
            EXPECT_LT(chi_square(counts), kChiLimit) << max;
        }
    }
    // 2^31 + 1 values: almost half of all draws are rejected.
    uint64_t high = 0;
    for (int i = 0; i < 20000; i++) {
        uint32_t v = random32_max_using_rejection_sampling(0x80000000u);
        ASSERT_LE(v, 0x80000000u);
        // The upper half, 2^30 to 2^31, holds 2^30 + 1 of the 2^31 + 1 values. With 20000 draws
        // the share has a standard error near 0.0035, well inside the 0.03 allowed.
        high += v >= 0x40000000u;
    }
    EXPECT_NEAR((double)high / 20000, 0.5, 0.03);
    (void)random32_max_using_rejection_sampling(0xffffffffu);
}

TEST(RandomTest, BiasedDrawLeansAsAsked) {
    random_init(8);
    for (int i = 0; i < 1000; i++) {
        EXPECT_EQ(random32_max_biased(0, 10, 100), 10u);
        EXPECT_EQ(random32_max_biased(0, 10, 127), 10u);  // clamped to 100
        EXPECT_EQ(random32_max_biased(9, 3, 50), 9u);     // a >= b
        EXPECT_EQ(random32_max_biased(4, 4, -50), 4u);
    }
    std::vector<uint64_t> counts(11);
    for (int i = 0; i < 55000; i++) counts[random32_max_biased(0, 10, 0)]++;
    EXPECT_LT(chi_square(counts), kChiLimit);

    // EXPECT is used because ASSERT returns without a value, which a lambda returning double
    // cannot do.
    auto mean = [](signed char bias) {
        double s = 0;
        for (int i = 0; i < 20000; i++) {
            uint32_t v = random32_max_biased(100, 200, bias);
            EXPECT_GE(v, 100u);
            EXPECT_LE(v, 200u);
            s += v;
        }
        return s / 20000;
    };
    EXPECT_NEAR(mean(0), 150, 2);
    EXPECT_GT(mean(50), 160);
    EXPECT_LT(mean(-50), 145);
    // -128 lies below the -100 end of the scale and still has to lean further down than -50.
    EXPECT_LT(mean(-128), mean(-50));

    // The widest range must not overflow the conversion back to an integer.
    for (signed char bias : {(signed char)-100, (signed char)-1, (signed char)1, (signed char)99}) {
        // A uint32_t cannot leave this range, so there is nothing to compare; the calls only
        // exercise the conversion.
        for (int i = 0; i < 1000; i++) (void)random32_max_biased(0, 0xffffffffu, bias);
    }
    EXPECT_EQ(random32_max_biased(0, 0xffffffffu, 100), 0xffffffffu);
}

TEST(RandomTest, LogShapesStayInUnitRange) {
    random_init(3);
    double s = 0, r = 0;
    for (int i = 0; i < 20000; i++) {
        double v = random_log(), w = random_log_reverse();
        ASSERT_GE(v, 0.0);
        ASSERT_LE(v, 1.0);
        ASSERT_GE(w, 0.0);
        ASSERT_LE(w, 1.0);
        s += v;
        r += w;
    }
    // ln(x) / -6 of a uniform x has mean 1/6 (slightly more from the clamp).
    EXPECT_NEAR(s / 20000, 1.0 / 6, 0.02);
    EXPECT_NEAR(r / 20000, 5.0 / 6, 0.02);
}

TEST(RandomTest, NormalUsesItsSpareWithoutDrawing) {
    random_init(41);
    (void)random_normal(0, 1);
    (void)random_normal(0, 1);
    // Normals come in pairs: the first call makes two and keeps one, so two calls leave the
    // generator where one call does.
    uint64_t after_two = random64();
    random_init(41);
    (void)random_normal(0, 1);
    EXPECT_EQ(random64(), after_two);

    // random_init drops a waiting spare.
    random_init(41);
    // This call leaves a spare behind. If the reseed kept it, the next call would return the spare
    // instead of first.
    double first = random_normal(0, 1);
    random_init(41);
    EXPECT_EQ(random_normal(0, 1), first);

    random_init(42);
    double sum = 0, sq = 0;
    const int n = 40000;
    for (int i = 0; i < n; i++) {
        double v = random_normal(5, 2);
        sum += v;
        sq += v * v;
    }
    double mean = sum / n, var = sq / n - mean * mean;
    EXPECT_NEAR(mean, 5, 0.05);
    // The second argument is the standard deviation, so the square root is compared with 2; the
    // variance itself is near 4.
    EXPECT_NEAR(std::sqrt(var), 2, 0.05);
}

TEST(RandomTest, DistributionsRejectBadParametersAndHitTheirMeans) {
    random_init(17);
    EXPECT_EQ(random_poisson(0), 0u);
    EXPECT_EQ(random_poisson(-3), 0u);
    EXPECT_EQ(random_exponential(-1), 0.0);
    EXPECT_EQ(random_exponential(0), 0.0);
    EXPECT_EQ(random_geometric(1.5), 0u);
    EXPECT_EQ(random_geometric(0), 0u);
    EXPECT_EQ(random_geometric(-0.5), 0u);
    // NaN is false in ordered comparisons, so a check such as p <= 0 || p > 1 would let it pass.
    EXPECT_EQ(random_geometric(NAN), 0u);
    // Certain success takes one trial, as the count includes the successful one.
    for (int i = 0; i < 100; i++) EXPECT_EQ(random_geometric(1.0), 1u);

    const int n = 40000;
    double e = 0, p4 = 0, p100 = 0, g = 0;
    unsigned gmin = ~0u;
    for (int i = 0; i < n; i++) {
        // The argument is a rate, so the mean is 1 / 2; the strict bound below rules out 0 for a
        // valid rate.
        double x = random_exponential(2);
        ASSERT_GT(x, 0.0);
        e += x;
        p4 += random_poisson(4);
        p100 += random_poisson(100);
        unsigned gv = random_geometric(0.25);
        gmin = std::min(gmin, gv);
        g += gv;
    }
    EXPECT_NEAR(e / n, 0.5, 0.02);
    EXPECT_NEAR(p4 / n, 4, 0.1);
    // A Poisson count of mean 100 has deviation 10, so the average has error 10 / 200 = 0.05 and
    // 0.3 is six times that.
    EXPECT_NEAR(p100 / n, 100, 0.3);
    EXPECT_NEAR(g / n, 4, 0.1);
    EXPECT_EQ(gmin, 1u);
    // A huge mean saturates instead of overflowing the conversion.
    EXPECT_EQ(random_poisson(1e30), 0xffffffffu);
}

TEST(RandomTest, ShuffleKeepsElementsAndHitsEveryOrder) {
    random_init(1);
    struct Item {
        uint64_t key;
        char pad[16];
    };
    std::vector<Item> items(100);
    for (size_t i = 0; i < items.size(); i++) items[i] = {i, {}};
    random_shuffle(items.data(), items.size(), sizeof(Item));
    std::vector<uint64_t> keys;
    for (auto& it : items) keys.push_back(it.key);
    // Keys start sorted, so a sorted result would mean nothing moved; the sort and compare after
    // it show no key lost or doubled.
    EXPECT_FALSE(std::is_sorted(keys.begin(), keys.end()));
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); i++) ASSERT_EQ(keys[i], i);

    // No-ops.
    random_shuffle(nullptr, 10, 4);
    int one = 7;
    random_shuffle(&one, 1, sizeof(int));
    random_shuffle(&one, 5, 0);
    random_shuffle_int(&one, 1);
    random_shuffle_int(nullptr, 3);
    EXPECT_EQ(one, 7);

    // All 6 orders of three elements, equally often, for both forms.
    for (int form = 0; form < 2; form++) {
        std::map<std::vector<int>, uint64_t> orders;
        for (int i = 0; i < 60000; i++) {
            std::vector<int> v = {0, 1, 2};
            if (form == 0) {
                random_shuffle(v.data(), 3, sizeof(int));
            } else {
                random_shuffle_int(v.data(), 3);
            }
            orders[v]++;
        }
        // An order that never came up has no map entry, and chi_square would then average over
        // fewer counts and miss it, so the number of orders is asserted first.
        ASSERT_EQ(orders.size(), 6u);
        std::vector<uint64_t> counts;
        for (auto& [k, c] : orders) counts.push_back(c);
        EXPECT_LT(chi_square(counts), kChiLimit) << form;
    }
}

TEST(RandomTest, ChoicePicksEveryElement) {
    random_init(2);
    const double values[] = {1.5, 2.5, 3.5, 4.5};
    // 0 is not among the values, so out still being 0 after the refused calls shows that nothing
    // was written.
    double out = 0;
    EXPECT_EQ(random_choice(nullptr, 4, sizeof(double), &out), 0);
    EXPECT_EQ(random_choice(values, 0, sizeof(double), &out), 0);
    EXPECT_EQ(random_choice(values, 4, 0, &out), 0);
    EXPECT_EQ(random_choice(values, 4, sizeof(double), nullptr), 0);
    EXPECT_EQ(out, 0.0);
    std::vector<uint64_t> counts(4);
    for (int i = 0; i < 40000; i++) {
        ASSERT_EQ(random_choice(values, 4, sizeof(double), &out), 1);
        // Turns the value back into its index: 1.5 gives 0 and 4.5 gives 3, exactly.
        counts[(int)(out - 1.5)]++;
    }
    EXPECT_LT(chi_square(counts), kChiLimit);

    const int ints[] = {10, 20, 30};
    // This form returns the element itself, so 0 marks a refusal, and ints holds no 0 to confuse
    // with it.
    EXPECT_EQ(random_choice_int(nullptr, 3), 0);
    EXPECT_EQ(random_choice_int(ints, 0), 0);
    std::set<int> seen;
    for (int i = 0; i < 1000; i++) seen.insert(random_choice_int(ints, 3));
    EXPECT_EQ(seen, (std::set<int>{10, 20, 30}));
}

TEST(RandomTest, CleanupLeavesLaterDrawsWorking) {
    // Runs on the main thread and on a new one, because the state belongs to a thread.
    auto body = [] {
        for (int round = 0; round < 3; round++) {
            random_init(500);
            uint64_t a = random64();
            EXPECT_EQ(random_cleanup(), 0);
            EXPECT_EQ(random_cleanup(), 0);  // nothing left to free
            // A fresh state seeds itself.
            uint64_t x = random64(), y = random64();
            // An all-zero xoshiro state returns 0 forever, so two different values show that the
            // fresh state was seeded.
            EXPECT_NE(x, y);
            random_init(500);
            EXPECT_EQ(random64(), a);
        }
        // Leaves the thread without a state, so the draw after the join must make a new one on the
        // main thread.
        random_cleanup();
    };
    body();
    std::thread t(body);
    t.join();
    EXPECT_EQ(random32_max(0u), 0u);
}

TEST(RandomTest, ThreadsDrawFromTheirOwnGenerators) {
    constexpr int kThreads = 8, kDraws = 2000;
    // Sized before the threads start; each thread appends only to its own slot t, so no lock is
    // needed and no outer vector moves.
    std::vector<std::vector<uint64_t>> unseeded(kThreads), seeded(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Never seeded explicitly: seeds itself on the first draw.
            for (int i = 0; i < kDraws; i++) unseeded[t].push_back(random64());
            // Same seed everywhere while the others draw: identical sequences.
            random_init(777);
            for (int i = 0; i < kDraws; i++) {
                // A shared state or spare would let the other threads' draws shift this sequence,
                // and the comparison with thread 0 would fail.
                seeded[t].push_back(random64());
                (void)random_normal(0, 1);  // the spare stays with this thread
            }
        });
    }
    for (auto& th : threads) th.join();

    std::set<uint64_t> all;
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(seeded[t], seeded[0]) << t;
        all.insert(unseeded[t].begin(), unseeded[t].end());
    }
    // A repeat within or across threads shrinks the set. Among 16000 random 64-bit values the odds
    // of a chance repeat are below 1 in 10^11.
    EXPECT_EQ(all.size(), (size_t)kThreads * kDraws);

    // Threads started one after another (handles may be reused) still differ.
    std::set<uint64_t> firsts;
    for (int t = 0; t < 16; t++) {
        uint64_t v = 0;
        std::thread th([&] { v = random64(); });
        // Joining here ends the thread before the next starts, so a seed taken from the thread
        // handle alone could repeat.
        th.join();
        firsts.insert(v);
    }
    EXPECT_EQ(firsts.size(), 16u);
}

}  // namespace
