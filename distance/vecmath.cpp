/*
 * Computes norms and dot products, makes random vectors and writes vectors to the log. The random
 * makers share one path that works in place: fill_random draws the components, normalize_vector
 * brings them to unit length, and scale_vector then sets the wanted norm, so these steps must keep
 * their order. The printers collect a line in a stack buffer through line_append and pass it to
 * the log once it holds its share of values.
 */
#include "distance/vecmath.h"

#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "distance/normalize.h"
#include "runtime/log.h"
#include "runtime/random.h"

float vector_magnitude(const float* v, int n) {
    double s = 0.0;
    // Summing in double keeps small terms: after 16777216, adding 1 repeatedly in float would
    // leave the sum unchanged.
    for (int i = 0; i < n; i++) s = s + (double)v[i] * (double)v[i];
    return sqrtf((float)s);
}

float vector_norm(const float* v, int n) {
    return vector_magnitude(v, n);
}

float dot(const float* a, const float* b, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; i++) s = s + a[i] * b[i];
    return s;
}

static void fill_random(float* v, int dim) {
    for (int i = 0; i < dim; i++) v[i] = (float)random_double();
}

static void scale_vector(float* v, int dim, float scale) {
    // A scale within 1e-6 of 1 leaves the vector as it is; so does NaN, which fails the
    // comparison.
    if (dim >= 1 && fabsf(scale - 1.0f) >= 1e-6f)
        for (int i = 0; i < dim; i++) v[i] = v[i] * scale;
}

float* generate_vector(int dim, int normalize) {
    if (dim < 0) dim = 0;
    float* v = new float[dim];
    fill_random(v, dim);
    if (normalize) normalize_vector(v, v, (size_t)dim);
    return v;
}

void generate_vector(float* v, int dim, float scale) {
    if (dim <= 0) return;
    fill_random(v, dim);
    normalize_vector(v, v, (size_t)dim);
    scale_vector(v, dim, scale);
}

void generate_vectors(int dim, float lo, float hi, float* out, int count) {
    if (dim <= 0) return;
    for (int k = 0; k < count; k++, out += dim) {
        // A draw of 0x80000000 with lo 2 and hi 4 gives 0.5 * 2 + 2 = 3. The largest draws round
        // up to 2^32 as floats, so hi itself can occur.
        float g = ((float)random32() * (hi - lo)) * 0x1p-32f + lo;
        fill_random(out, dim);
        normalize_vector(out, out, (size_t)dim);
        scale_vector(out, dim, g);
    }
}

float* inverse_vector(float* v, int dim) {
    if (dim < 0) dim = 0;
    float* w = new float[dim];
    for (int i = 0; i < dim; i++) w[i] = 0.0f - v[i];
    return w;
}

// Appends to a line buffer; a value that does not fit is cut, never overrun.
static void line_append(char* buf, size_t size, size_t* len, const char* fmt, ...) {
    if (*len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(buf + *len, size - *len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted to write. With 10 bytes left and 30 wanted, len
    // becomes size - 1, and later appends return at the top.
    if (w > 0) *len = (size_t)w < size - *len ? *len + (size_t)w : size - 1;
}

enum { PRINT_LINE = 1024 };

void print_vector(const float* v, int n, const char* label) {
    if (label) LOG_E("%s (%p) = \n", label, (const void*)v);
    char buf[PRINT_LINE];
    size_t len = 0;
    buf[0] = 0;
    line_append(buf, sizeof(buf), &len, "[ ");
    for (int i = 0; i < n; i++) {
        line_append(buf, sizeof(buf), &len, "%10.6f, ", v[i]);
        // Indexes 7, 15 and so on end a line. With n = 8 the buffer is empty afterwards and the
        // last call logs only the bracket.
        if (i % 8 == 7) {
            // The two spaces indent the next line.
            log_async(0, NULL, "%s\n  ", buf);
            len = 0;
            buf[0] = 0;
        }
    }
    log_async(0, NULL, "%s ]\n", buf);
}

void print_vector(const unsigned int* v, int n, const char* label) {
    LOG_E("v = %p\n", (const void*)v);
    if (label) LOG_E("%s = \n", label);
    char buf[PRINT_LINE];
    size_t len = 0;
    buf[0] = 0;
    line_append(buf, sizeof(buf), &len, "[ ");
    for (int i = 0; i < n; i++) {
        line_append(buf, sizeof(buf), &len, "%6u, ", v[i]);
        if (i % 16 == 15) {
            log_async(0, NULL, "%s\n  ", buf);
            len = 0;
            buf[0] = 0;
        }
    }
    log_async(0, NULL, "%s ]\n", buf);
}

void generate_max_distance_vectors(const float* ref, int dim, float* out, int count, int normalized) {
    if (dim <= 0 || count < 1) return;
    float* unit = new float[dim];
    float m = normalize_vector(ref, unit, (size_t)dim);
    print_vector(ref, dim, "ref in max dis");
    print_vector(unit, dim, "norm ref in max dis");
    srand((unsigned)time(NULL));

    // The norm as a whole number, kept in range (a huge or NaN norm would
    // make the conversion undefined).
    uint32_t t = m >= 1.0f ? (m < 4294967296.0f ? (uint32_t)m : UINT32_MAX) : 0;
    float magnitude = m;
    float* slot = out;
    for (int k = 0; k < count - 1; k++, slot += dim) {
        for (int i = 0; i < dim; i++) slot[i] = ((float)rand() * 0x1p-31f) * 2.0f - 1.0f;
        // Remove the component along ref, so the vector is orthogonal to it.
        float d = 0.0f;
        // unit has length 1, so the dot product is the projection itself: with unit (1, 0) and
        // slot (0.5, 0.2), d is 0.5 and (0, 0.2) remains.
        for (int i = 0; i < dim; i++) d = d + slot[i] * unit[i];
        for (int i = 0; i < dim; i++) slot[i] = slot[i] - d * unit[i];
        normalize_vector(slot, slot, (size_t)dim);
        if (normalized == 0) {
            uint32_t x = random32();
            // With t = 5 and x = 12 the norm becomes 2. A zero t skips the remainder, which would
            // divide by zero; a zero v keeps the previous magnitude.
            uint32_t v = t ? x % t : x;
            if (v != 0) magnitude = (float)v;
            for (int i = 0; i < dim; i++) slot[i] = slot[i] * magnitude;
        }
        print_vector(slot, dim, "out");
    }
    // slot has moved past the count - 1 vectors above, so this fills the last place; with count 1
    // it is the only one.
    for (int i = 0; i < dim; i++) slot[i] = -ref[i];
    delete[] unit;
}
