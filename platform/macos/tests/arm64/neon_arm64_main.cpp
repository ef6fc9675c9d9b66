// The NEON kernels on arm64 (real NEON, run under an emulator here) against
// the scalar models of their summation orders.
#include <stdio.h>

#include "platform/macos/tests/neon_model_fixture.h"

static size_t g_failed;

static void report(const char* what, size_t n, size_t offset, uint32_t got, uint32_t want) {
    if (g_failed++ < 20)
        fprintf(stderr, "%s: n %zu offset %zu: got %08x want %08x\n", what, n, offset, (unsigned)got, (unsigned)want);
}

int main() {
    size_t checks = neon_check_kernels(report);
    printf("%zu passed, %zu failed\n", checks - g_failed, g_failed);
    return g_failed == 0 && checks > 0 ? 0 : 1;
}
