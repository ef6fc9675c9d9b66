// hnswlib, for the benchmarks that run it side by side with Zolvex (Debian
// package libhnswlib-dev, header-only). HAVE_HNSWLIB is defined when it is
// there. Its headers are not warning-clean under our flags.
#pragma once

#if __has_include(<hnswlib/hnswlib.h>)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <hnswlib/hnswlib.h>
#pragma GCC diagnostic pop
#define HAVE_HNSWLIB 1
#endif
