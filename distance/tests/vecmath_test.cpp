/*
 * Checks norms, dot products, negation, random vectors and printing against values worked out by
 * hand or properties that hold for any draw. The random tests set no seed, so they assert ranges,
 * lengths and right angles instead of particular numbers. Output is tested by capturing the logger
 * around the calls and comparing the collected strings. Functions that return a new array leave it
 * to the caller, who frees it with delete[].
 */
#include "distance/vecmath.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "distance/normalize.h"
#include "distance/tests/kernel_fixture.h"

namespace {

TEST(VecMath, NormsAndDot) {
    float v34[2] = {3, 4};
    EXPECT_EQ(5.0f, vector_magnitude(v34, 2));
    EXPECT_EQ(5.0f, vector_norm(v34, 2));
    EXPECT_EQ(0.0f, vector_magnitude(v34, 0));
    // A negative count is treated as empty.
    EXPECT_EQ(0.0f, vector_magnitude(v34, -3));
    EXPECT_EQ(0.0f, vector_norm(v34, -1));

    float a[3] = {1, 2, 3}, b[3] = {4, -5, 6};
    // 4 - 10 + 18 = 12, exact in float.
    EXPECT_EQ(12.0f, dot(a, b, 3));
    EXPECT_EQ(0.0f, dot(a, b, 0));
    EXPECT_EQ(0.0f, dot(a, b, -2));
}

TEST(VecMath, InverseVectorHasPositiveZeros) {
    float v[3] = {1, -2, 0};
    float* w = inverse_vector(v, 3);
    EXPECT_EQ(-1.0f, w[0]);
    EXPECT_EQ(2.0f, w[1]);
    EXPECT_EQ(0.0f, w[2]);
    // Negating 0 directly would give -0, which still compares equal to 0, so the sign bit is
    // tested separately.
    EXPECT_FALSE(signbit(w[2]));
    delete[] w;
}

TEST(VecMath, RandomVectors) {
    for (int dim : {1, 2, 7, 16, 100, 960}) {
        // With a non-zero second argument the vector is scaled to length 1; with 0 the values stay
        // as drawn, between 0 and 1.
        float* v = generate_vector(dim, 1);
        double s = 0;
        for (int i = 0; i < dim; i++) {
            EXPECT_GE(v[i], 0.0f);
            s += (double)v[i] * v[i];
        }
        EXPECT_NEAR(1.0, sqrt(s), 1e-5) << dim;
        delete[] v;

        v = generate_vector(dim, 0);
        for (int i = 0; i < dim; i++) {
            EXPECT_GE(v[i], 0.0f);
            EXPECT_LE(v[i], 1.0f);
        }
        delete[] v;
    }
    // Dimension 0 still returns a non-null array that has to be freed.
    float* empty = generate_vector(0, 1);
    EXPECT_NE(nullptr, empty);
    delete[] empty;

    float v[50];
    generate_vector(v, 50, 1.0f);
    EXPECT_NEAR(1.0f, vector_magnitude(v, 50), 1e-5);
    generate_vector(v, 50, 3.0f);
    EXPECT_NEAR(3.0f, vector_magnitude(v, 50), 3e-5);

    float many[5 * 20];
    // Writes 5 vectors of 20 floats one after another, each with a length between 2 and 4.
    generate_vectors(20, 2.0f, 4.0f, many, 5);
    for (int k = 0; k < 5; k++) {
        float m = vector_magnitude(many + 20 * k, 20);
        EXPECT_GE(m, 2.0f - 1e-4f) << k;
        EXPECT_LE(m, 4.0f + 1e-4f) << k;
    }
}

// Rebuilds the expected text for one row. The comma after the last number is intended, since the
// printer emits it too.
std::string floats_line(const float* v, int n) {
    std::string s;
    char buf[32];
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%10.6f, ", v[i]);
        s += buf;
    }
    return s;
}

TEST(VecMath, PrintFloatsEightToALine) {
    float v[10];
    for (int i = 0; i < 10; i++) v[i] = 0.5f * (float)i - 1.0f;
    log_capture_start();
    print_vector(v, 10, "probe");
    // Without a name no header is logged, so this call adds one string to the three from the call
    // above.
    print_vector(v, 0, NULL);
    std::vector<std::string> lines = log_capture_stop();
    ASSERT_EQ(4u, lines.size());
    char header[64];
    snprintf(header, sizeof header, "probe (%p) = \n", (void*)v);
    EXPECT_EQ('E', lines[0][0]);
    EXPECT_NE(std::string::npos, lines[0].find("): "));
    // The logger puts a prefix before the message, so only the end of the string is compared.
    EXPECT_EQ(header, lines[0].substr(lines[0].size() - strlen(header)));
    EXPECT_EQ("[ " + floats_line(v, 8) + "\n  ", lines[1]);
    EXPECT_EQ(floats_line(v + 8, 2) + " ]\n", lines[2]);
    EXPECT_EQ("[  ]\n", lines[3]);  // nothing but the closing call
}

TEST(VecMath, PrintUnsignedSixteenToALine) {
    unsigned v[17];
    for (unsigned i = 0; i < 17; i++) v[i] = i * 1000;
    log_capture_start();
    print_vector(v, 17, "ids");
    std::vector<std::string> lines = log_capture_stop();
    // Two header strings, one row of 16 numbers and a last row holding the seventeenth.
    ASSERT_EQ(4u, lines.size());
    char first[64];
    snprintf(first, sizeof first, "v = %p\n", (void*)v);
    EXPECT_EQ(first, lines[0].substr(lines[0].size() - strlen(first)));
    EXPECT_EQ("ids = \n", lines[1].substr(lines[1].size() - 7));
    std::string row = "[ ";
    char buf[16];
    for (int i = 0; i < 16; i++) {
        snprintf(buf, sizeof buf, "%6u, ", v[i]);
        row += buf;
    }
    EXPECT_EQ(row + "\n  ", lines[2]);
    EXPECT_EQ(" 16000,  ]\n", lines[3]);
}

TEST(VecMath, MaxDistanceVectors) {
    float ref[6] = {1, 2, 0, -3, 0.5f, 4};
    float out[6 * 3];
    log_capture_start();
    generate_max_distance_vectors(ref, 6, out, 1, 1);
    for (int i = 0; i < 6; i++) EXPECT_EQ(-ref[i], out[i]);

    // The first count - 1 vectors are unit vectors at right angles to ref, and the last is -ref.
    // That one keeps its original length even though normalising is requested.
    generate_max_distance_vectors(ref, 6, out, 3, 1);
    float unit[6];
    normalize_vector(ref, unit, 6);
    for (int k = 0; k < 2; k++) {
        EXPECT_NEAR(1.0f, vector_magnitude(out + 6 * k, 6), 1e-5) << k;
        EXPECT_NEAR(0.0f, dot(out + 6 * k, unit, 6), 1e-5) << k;  // orthogonal to ref
    }
    for (int i = 0; i < 6; i++) EXPECT_EQ(-ref[i], out[12 + i]);

    // Not normalised: each of the first vectors is scaled by a whole number.
    generate_max_distance_vectors(ref, 6, out, 3, 0);
    for (int k = 0; k < 2; k++) {
        float m = vector_magnitude(out + 6 * k, 6);
        EXPECT_GE(m, 0.99f) << k;
        // Dividing by the length keeps the tolerance meaningful for scaled vectors.
        EXPECT_NEAR(0.0f, dot(out + 6 * k, unit, 6) / m, 1e-5) << k;
    }
    std::vector<std::string> lines = log_capture_stop();
    size_t refs = 0, norm_refs = 0, outs = 0;
    for (const std::string& l : lines) {
        if (l.find("): ref in max dis (") != std::string::npos) refs++;
        if (l.find("): norm ref in max dis (") != std::string::npos) norm_refs++;
        if (l.find("): out (") != std::string::npos) outs++;
    }
    EXPECT_EQ(3u, refs);
    EXPECT_EQ(3u, norm_refs);
    // Counts of 1, 3 and 3 give 0 + 2 + 2 = 4.
    EXPECT_EQ(4u, outs);  // count - 1 per call
}

}  // namespace
