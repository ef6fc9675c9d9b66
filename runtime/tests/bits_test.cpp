/*
 * Runs integer bit helpers, digit grouping and two logarithmic scales against inputs with known
 * results. The integer rows sit mostly at the edges: zero, both sides of a power of two, and the
 * top of the 32-bit and 64-bit ranges. Formatting is checked for its text and, for doubles, also
 * for how many bytes it writes. The scales are checked at their end points, at a midpoint and for
 * falling order. The tests share no state and can run in any order.
 */
#include "runtime/bits.h"

#include <gtest/gtest.h>

#include <float.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>

namespace {

// The two helpers agree from 1 to 2^31 and differ outside it. For 0 the first gives 0 and the
// second 1; above 2^31, where the next power no longer fits in 32 bits, the first gives 0 and the
// second stays at 2^31.
TEST(BitsTest, PowersOfTwo) {
    struct Case {
        uint32_t v;
        uint32_t highest;  // next_highest_powerof2
        uint32_t next;     // next_power_of_2
    };
    const Case cases[] = {
        {0, 0, 1},
        {1, 1, 1},
        {2, 2, 2},
        {3, 4, 4},
        {5, 8, 8},
        {8, 8, 8},
        {1000, 1024, 1024},
        {0x80000000u, 0x80000000u, 0x80000000u},
        {0x80000001u, 0, 0x80000000u},
        {0xffffffffu, 0, 0x80000000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_highest_powerof2(c.v), c.highest) << c.v;
        EXPECT_EQ(next_power_of_2(c.v), c.next) << c.v;
    }
}

TEST(BitsTest, Log2FloorFormsAgree) {
    struct Case {
        uint32_t v;
        int want;
    };
    const Case cases[] = {{0, 0},       {1, 0},          {2, 1},           {3, 1},
                          {1023, 9},    {1024, 10},      {1025, 10},       {0x80000000u, 31},
                          {0x80000001u, 31}, {0xffffffffu, 31}, {0x00010000u, 16}, {0x0000ffffu, 15}};
    for (const Case& c : cases) {
        EXPECT_EQ(log2_floor(c.v), c.want) << c.v;
        EXPECT_EQ(log2_floor_old(c.v), c.want) << c.v;
        // Only the builtin form tells zero apart, with -1; the other two give 0 for both 0 and 1.
        EXPECT_EQ(log2_floor_builtin(c.v), c.v ? c.want : -1) << c.v;
    }
    // Every power of two and its neighbours.
    for (int b = 1; b < 32; b++) {
        // The loop starts at bit 1 because bit 0 breaks the pattern: p + 1 would be 2, whose
        // logarithm is 1 and not 0.
        uint32_t p = 1u << b;
        EXPECT_EQ(log2_floor(p), b);
        EXPECT_EQ(log2_floor(p - 1), b - 1);
        EXPECT_EQ(log2_floor_old(p + 1), b);
        EXPECT_EQ(log2_floor_builtin(p + 1), b);
    }
}

// In each row bit_length and clzll add up to 64 and the mask is 2^bits - 1: 5 takes 3 bits, leaves
// 61 leading zeros and gives 7. The 64-bit rows matter because shifting a 64-bit value by 64 is
// undefined in C++.
TEST(BitsTest, WidthsAndMasks) {
    struct Case {
        uint64_t v;
        int bits;
        int clz;
        uint64_t mask;
    };
    const Case cases[] = {
        {0, 0, 64, 0},
        {1, 1, 63, 1},
        {2, 2, 62, 3},
        {5, 3, 61, 7},
        {256, 9, 55, 511},
        {0x80000000ULL, 32, 32, 0xffffffffULL},
        {0x80000001ULL, 32, 32, 0xffffffffULL},
        {0x100000000ULL, 33, 31, 0x1ffffffffULL},
        {0x8000000000000000ULL, 64, 0, ~0ULL},
        {~0ULL, 64, 0, ~0ULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bit_length(c.v), c.bits) << c.v;
        EXPECT_EQ(clzll(c.v), c.clz) << c.v;
        EXPECT_EQ(mask_from_bitwidth(c.v), c.mask) << c.v;
    }
}

// The all-ones failure value can also be a true answer: UINT64_MAX - 1 rounded up to a multiple of
// UINT32_MAX is exactly 2^64 - 1. The result alone does not tell the two apart.
TEST(BitsTest, MakeMultipleOf) {
    struct Case {
        uint64_t v;
        uint32_t m;
        int down;
        uint64_t want;
    };
    const Case cases[] = {
        {10, 4, 0, 12}, {10, 4, 1, 8},  {12, 4, 0, 12}, {12, 4, 1, 12}, {0, 7, 0, 0},
        {1, 4096, 0, 4096}, {4095, 4096, 1, 0}, {(1ULL << 40) + 1, 1u << 20, 0, (1ULL << 40) + (1u << 20)},
        {5, 1, 0, 5}, {9, 0, 0, 9},  // m = 0 leaves v alone
        // Near the top: rounding down always fits; rounding up past 2^64 - 1
        // gives the failure value (all ones) rather than a wrapped small number.
        {UINT64_MAX, 10, 1, UINT64_MAX - 5},
        {UINT64_MAX, 10, 0, UINT64_MAX},
        {UINT64_MAX - 2, 4, 0, UINT64_MAX},
        {UINT64_MAX - 3, 4, 0, UINT64_MAX - 3},  // already a multiple
        {UINT64_MAX - (1ULL << 31), 1u << 31, 0, UINT64_MAX - (1ULL << 31) + 1},  // the last multiple
        {UINT64_MAX - (1ULL << 31) + 2, 1u << 31, 0, UINT64_MAX},
        {UINT64_MAX - 1, UINT32_MAX, 0, UINT64_MAX},  // 2^64 - 1 is a multiple of 2^32 - 1: it fits
        {UINT64_MAX - UINT32_MAX - 1, UINT32_MAX, 0, UINT64_MAX - UINT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(make_multiple_of(c.v, c.m, c.down), c.want) << c.v << " " << c.m;
}

TEST(BitsTest, CommasForIntegers) {
    struct Case {
        uint64_t v;
        const char* want;
    };
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {12345, "12,345"},
        {100000, "100,000"},
        {1000000, "1,000,000"},
        {18446744073709551615ULL, "18,446,744,073,709,551,615"},
    };
    for (const Case& c : cases) {
        // The largest value needs 20 digits, 6 commas and the terminator, which is exactly 27
        // bytes.
        char out[27];
        EXPECT_EQ(format_with_commas(c.v, out), out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(BitsTest, CommasForDoubles) {
    struct Case {
        double x;
        int precision;
        const char* want;
    };
    // A positive precision rounds first and can carry into a new group, as 999.999 does; zero or a
    // negative precision drops the fraction without rounding.
    const Case cases[] = {
        {2.999, 2, "3.00"},  // rounded before the integer part is split off
        {999.999, 2, "1,000.00"},
        {1234567.891, 2, "1,234,567.89"},
        {1234567.891, 0, "1,234,567"},
        {1999.9, 0, "1,999"},  // truncated without decimals
        {1999.9, -3, "1,999"},
        {0.5, 1, "0.5"},
        {0, 3, "0.000"},
        {123.0, 1, "123.0"},
        {1e6, 4, "1,000,000.0000"},
        {-1234.5, 1, "-1,234.5"},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(format_with_commas(c.x, out, c.precision), out);
        EXPECT_STREQ(out, c.want) << c.x << " " << c.precision;
    }
    // Beyond 64 bits still groups every digit.
    char big[512];
    format_with_commas(1e21, big, 0);
    EXPECT_STREQ(big, "1,000,000,000,000,000,000,000");
}

// The double form writes at most 64 bytes whatever the value: text that would
// not fit there comes out in exponent form.
TEST(BitsTest, CommasForDoublesStayWithinTheirBound) {
    struct Case {
        double x;
        int precision;
        const char* want;  // null: only checked for the bound and its exponent
    };
    // The row for -1e24 fills the bound: sign, 24 digits, 7 commas, point and 30 decimals make 63
    // characters, 64 bytes with the terminator. The row for -1e25 would need 26 digits and 8
    // commas, 66 characters, so it switches to exponent form. The uneven digits are the exact
    // value of the nearest double.
    const Case cases[] = {
        {1e300, 0, "1e+300"},
        {1e300, 2, "1.00e+300"},
        {-1e300, 1, "-1.0e+300"},
        {1e40, 30, "1.000000000000000030378602842700e+40"},
        {-1e25, 30, "-1.000000000000000090596966400000e+25"},
        {DBL_MAX, 30, nullptr},
        {-DBL_MAX, 0, nullptr},
        // The longest texts that still fit stay grouped.
        {1e23, 30, "99,999,999,999,999,991,611,392.000000000000000000000000000000"},
        {-1e23, 29, "-99,999,999,999,999,991,611,392.00000000000000000000000000000"},
        {1e21, 0, "1,000,000,000,000,000,000,000"},
        {-1e24, 30, "-999,999,999,999,999,983,222,784.000000000000000000000000000000"},  // 63 characters
    };
    for (const Case& c : cases) {
        char buf[512];
        memset(buf, 0x5A, sizeof(buf));
        EXPECT_EQ(format_with_commas(c.x, buf, c.precision), buf);
        size_t n = strnlen(buf, sizeof(buf));
        EXPECT_LT(n, (size_t)FORMAT_WITH_COMMAS_DOUBLE_BYTES) << c.x << " " << c.precision;
        // Nothing after the terminator may change, even within the 64 bytes, so the tail of the
        // buffer cannot serve as scratch space. The array is far larger than the bound so that an
        // overrun shows up as a changed fill byte.
        for (size_t i = n + 1; i < sizeof(buf); i++)
            ASSERT_EQ(buf[i], 0x5A) << "byte " << i << " written for " << c.x << " " << c.precision;
        if (c.want)
            EXPECT_STREQ(buf, c.want) << c.x << " " << c.precision;
        else
            EXPECT_NE(strstr(buf, "e+308"), nullptr) << buf;
    }
    // Exactly the bound: the failing overrun wrote past a 64-byte heap buffer.
    char* heap = (char*)malloc(FORMAT_WITH_COMMAS_DOUBLE_BYTES);
    format_with_commas(1e300, heap, 0);
    EXPECT_STREQ(heap, "1e+300");
    free(heap);
}

TEST(BitsTest, LogarithmicScales) {
    const double top = 1e20;
    EXPECT_DOUBLE_EQ(logarithmicDecay(0, 8), 8);
    EXPECT_DOUBLE_EQ(logarithmicDecay(0, 8, 1), 8);
    EXPECT_DOUBLE_EQ(logarithmicDecay(-5, 8, 1), 8);
    EXPECT_DOUBLE_EQ(logarithmicDecay(top, 8), 1);
    EXPECT_DOUBLE_EQ(logarithmicDecay(1e30, 8, 1), 1);
    for (double x : {0.0, 1.0, 10.0, 1e3, 1e6, 1e9, 1e15, 1e25}) {
        EXPECT_DOUBLE_EQ(logarithmicDecay(x, 1, 1), 1) << x;
        EXPECT_DOUBLE_EQ(logarithmicDecay(x, 8, 1), logarithmicDecay(x, 8)) << x;
        double v = logarithmicDecay(x, 8, 2);
        EXPECT_GE(v, 1);
        EXPECT_LE(v, 8);
    }
    // Halfway along the log scale.
    EXPECT_NEAR(logarithmicDecay(1e10 - 1, 8, 1), 4.5, 1e-9);
    // e > 1 falls faster early on.
    EXPECT_LT(logarithmicDecay(1e5, 8, 2), logarithmicDecay(1e5, 8, 1));
    // Monotonic.
    double prev = 9;
    // x runs 0, 1, 11, 111 and on past 1e20, so the flat end is covered too; prev starts above the
    // maximum of 8 to let the first comparison pass.
    for (double x = 0; x < 1e21; x = x * 10 + 1) {
        double v = logarithmicDecay(x, 8, 1);
        EXPECT_LE(v, prev);
        prev = v;
    }

    // Negative input lands at opposite ends of the two scales: logarithmicDecay gives the maximum,
    // reverseLogScale gives 1. The one-argument form falls from 2 at x = 0 to 1 at x = e - 1,
    // where the natural logarithm of 1 + x is 1.
    EXPECT_DOUBLE_EQ(reverseLogScale(0), 2);
    EXPECT_DOUBLE_EQ(reverseLogScale(-1), 1);
    EXPECT_NEAR(reverseLogScale(std::exp(1.0) - 1), 1, 1e-12);
    EXPECT_DOUBLE_EQ(reverseLogScale(-1, 8), 1);
    EXPECT_DOUBLE_EQ(reverseLogScale(5, 1), 1);
    EXPECT_DOUBLE_EQ(reverseLogScale(0, 8), 8);
    EXPECT_DOUBLE_EQ(reverseLogScale(top, 8), 1);
    EXPECT_DOUBLE_EQ(reverseLogScale(1e40, 8), 1);
}

}  // namespace
