// Bit helpers, thousands separators and logarithmic scales. Pure functions.
#pragma once

#include <stdint.h>

// Smallest power of two >= v; 0 for 0 and for v above 2^31 (wraps).
uint32_t next_highest_powerof2(uint32_t v);
// Same, but 1 for 0 and 2^31 for v above 2^31.
uint32_t next_power_of_2(uint32_t v);

// floor(log2 v); 0 for v < 2 (the _builtin form gives -1 for 0).
int log2_floor(uint32_t v);
int log2_floor_old(uint32_t v);
int log2_floor_builtin(uint32_t v);

// Significant bits of v (0 for 0) and leading zero bits (64 for 0).
int bit_length(uint64_t v);
int clzll(uint64_t v);
// All-ones mask as wide as v: 2^bit_length(v) - 1.
uint64_t mask_from_bitwidth(uint64_t v);
// v rounded to a multiple of m, down when down != 0, else up; v for m == 0.
// Rounding up past 2^64 - 1 fails: UINT64_MAX (the all-ones -1), which is
// also the answer when it is itself the multiple asked for.
uint64_t make_multiple_of(uint64_t v, uint32_t m, int down);

// v in decimal with "," between groups of three digits; out holds 27 bytes.
char* format_with_commas(uint64_t v, char* out);
// precision < 1: the integer part (truncated), grouped. Otherwise x rounded to
// precision decimals (at most 30; rounding may carry into the integer part),
// the integer part grouped, then "." and the decimals. Writes at most
// FORMAT_WITH_COMMAS_DOUBLE_BYTES bytes: text that would need more (from
// about 1e24 at 30 decimals, 1e47 at none) is written in exponent form
// ("%.*e") instead. A smaller out must hold the grouped digits, sign, point,
// decimals and a terminator: 60 bytes do for any |x| below 2^64.
#define FORMAT_WITH_COMMAS_DOUBLE_BYTES 64
char* format_with_commas(double x, char* out, int precision);

// From max at x = 0 falling towards 1 as x grows to 1e20; within [1, max].
// Negative x counts as 0.
double logarithmicDecay(double x, double max);
double logarithmicDecay(double x, double max, double e);
// 2 - ln(x + 1) for x >= 0, 1 for negative x.
double reverseLogScale(double x);
// From max at x = 0 to 1 at x = 1e20, within [1, max]; 1 for x < 0 or max <= 1.
double reverseLogScale(double x, double max);
