// Shared vocabulary of the distance kernels.
//
// A kernel reads n floats from each input (no alignment needed), returns the
// raw metric value and is pure: no allocation, no locks, no input checks.
// Each variant sums in its own fixed order, so results may differ in the last
// bits between CPUs but never between calls in one process.
#pragma once

#include <math.h>
#include <stddef.h>

#include "platform/platform.h"

typedef float (*distance_fn_t)(const float* a, const float* b, size_t n);
typedef float (*normalize_fn_t)(const float* in, float* out, size_t n);

// Load-time resolvers and the selection code they call run while the dynamic
// loader relocates the library, before any sanitizer runtime exists: they
// must stay uninstrumented and call only code that is uninstrumented too.
#define DISTANCE_RESOLVER_SAFE __attribute__((no_sanitize("address", "undefined", "thread"), no_instrument_function))

// One multiply-add step of the scalar code (composite tails and the small
// helpers): rounded twice in the Linux build, fused in the macOS build,
// whose scalar steps are all fused multiply-adds.
static inline float kernel_madd(float x, float y, float s) {
#if ZOLVEX_MACOS
    return fmaf(x, y, s);
#else
    return s + x * y;
#endif
}
