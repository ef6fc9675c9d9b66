#include "runtime/bits.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

uint32_t next_highest_powerof2(uint32_t v) {
    v--;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return v + 1;
}

uint32_t next_power_of_2(uint32_t v) {
    if (v == 0) return 1;
    if (v > (1U << 31)) return 1U << 31;
    return next_highest_powerof2(v);
}

int log2_floor(uint32_t v) {
    int r = 0;
    if (v >= 1U << 16) { v >>= 16; r += 16; }
    if (v >= 1U << 8) { v >>= 8; r += 8; }
    if (v >= 1U << 4) { v >>= 4; r += 4; }
    if (v >= 1U << 2) { v >>= 2; r += 2; }
    if (v >= 1U << 1) { r += 1; }
    return r;
}

int log2_floor_old(uint32_t v) {
    int r = 0;
    while (v >>= 1) r++;
    return r;
}

int log2_floor_builtin(uint32_t v) { return v ? 31 - __builtin_clz(v) : -1; }

int bit_length(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

int clzll(uint64_t v) { return v ? __builtin_clzll(v) : 64; }

uint64_t mask_from_bitwidth(uint64_t v) {
    int w = bit_length(v);
    return w >= 64 ? ~0ULL : (1ULL << w) - 1;
}

uint64_t make_multiple_of(uint64_t v, uint32_t m, int down) {
    if (m == 0) return v;
    uint64_t rem = v % m;
    if (rem == 0) return v;
    if (down) return v - rem;
    // The next multiple up would pass 2^64 - 1: fail rather than wrap to a small number.
    if (v - rem > UINT64_MAX - m) return UINT64_MAX;
    return v - rem + m;
}

// Copies the digits [d, d + n) to out with a "," before every group of three
// counted from the right; returns the end of what it wrote.
static char* group_digits(const char* d, size_t n, char* out) {
    for (size_t i = 0; i < n; i++) {
        if (i > 0 && (n - i) % 3 == 0) *out++ = ',';
        *out++ = d[i];
    }
    return out;
}

char* format_with_commas(uint64_t v, char* out) {
    char digits[24];
    int n = snprintf(digits, sizeof(digits), "%llu", (unsigned long long)v);
    *group_digits(digits, (size_t)n, out) = '\0';
    return out;
}

char* format_with_commas(double x, char* out, int precision) {
    char text[400];
    if (precision > 30) precision = 30;
    const double v = precision < 1 ? trunc(x) : x;
    const int decimals = precision < 1 ? 0 : precision;
    // snprintf rounds the whole value first, so 2.999 at two decimals is 3.00.
    int n = snprintf(text, sizeof(text), "%.*f", decimals, v);
    if (n < 0) {
        out[0] = '\0';
        return out;
    }
    const char* p = text;
    const size_t sign = *p == '-' ? 1 : 0;
    const size_t digits = strspn(p + sign, "0123456789");
    const size_t grouped = digits > 0 ? digits + (digits - 1) / 3 : 0;
    // The text with its commas and terminator must fit the bound; a longer
    // one (a huge value) is written in exponent form, which always fits.
    if ((size_t)n >= sizeof(text) || (size_t)n + (grouped - digits) + 1 > FORMAT_WITH_COMMAS_DOUBLE_BYTES) {
        snprintf(out, FORMAT_WITH_COMMAS_DOUBLE_BYTES, "%.*e", decimals, v);
        return out;
    }
    char* o = out;
    if (sign) *o++ = *p++;
    if (digits == 0) {  // inf, nan
        strcpy(o, p);
        return out;
    }
    o = group_digits(p, digits, o);
    strcpy(o, p + digits);
    return out;
}

static const double kLogScaleTop = 46.051701859880914;  // ln(1e20)

static double clamp_scale(double v, double max) {
    if (v > max) v = max;
    if (!(v >= 1.0)) v = 1.0;
    return v;
}

double logarithmicDecay(double x, double max) {
    if (!(x > 0.0)) x = 0.0;
    return clamp_scale(1.0 + (max - 1.0) * (1.0 - log(x + 1.0) / kLogScaleTop), max);
}

double logarithmicDecay(double x, double max, double e) {
    if (!(x > 0.0)) x = 0.0;
    double t = pow(log(x + 1.0) / kLogScaleTop, 1.0 / e);
    return clamp_scale(1.0 + (max - 1.0) * (1.0 - t), max);
}

double reverseLogScale(double x) { return x < 0.0 ? 1.0 : 2.0 - log(x + 1.0); }

// The scale ends at 1e20, like logarithmicDecay.
double reverseLogScale(double x, double max) {
    if (x < 0.0 || max <= 1.0) return 1.0;
    return clamp_scale(max - (max - 1.0) * log(x + 1.0) / kLogScaleTop, max);
}
