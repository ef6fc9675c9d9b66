// The models must round every product and sum exactly as written.
#pragma GCC optimize("fp-contract=off")

#include "distance/tests/kernel_fixture.h"

#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "runtime/log.h"

// Supplies the distance tests with float buffers that end at an inaccessible page, repeatable
// inputs, scalar models of the kernels, a double-precision reference, CPU checks and log capture.
// The models walk the elements one at a time into lane accumulators and fold them with
// reduce_lanes, so their results can be compared with vector code by bits. Each guarded_alloc
// needs a matching guarded_free, and log_capture_start must come before log_capture_stop. Captured
// lines live in one process-wide list, so captures cannot overlap.
float* guarded_alloc(guarded_floats_s* g, size_t n) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t bytes = n * sizeof(float);
    size_t data_pages = (bytes + page - 1) / page;
    // With n = 0 one data page is still mapped, and the returned pointer is the start of the guard
    // page: valid to hold, not to read.
    if (data_pages == 0) data_pages = 1;
    g->map_len = (data_pages + 1) * page;
    g->map = mmap(NULL, g->map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (g->map == MAP_FAILED) {
        // MAP_FAILED is not null, so the fields are cleared here to let guarded_free skip the
        // unmapping.
        g->map = NULL;
        g->data = NULL;
        return NULL;
    }
    char* guard = (char*)g->map + data_pages * page;
    mprotect(guard, page, PROT_NONE);
    // The data is pushed up against the guard page. With 4096-byte pages, 960 floats take 3840
    // bytes and start 256 bytes into the mapping, so element 960 is the first byte that faults.
    g->data = (float*)(guard - bytes);
    return g->data;
}

void guarded_free(guarded_floats_s* g) {
    if (g->map) munmap(g->map, g->map_len);
    // Clearing the fields makes a second call harmless.
    g->map = NULL;
    g->data = NULL;
}

static uint64_t splitmix(uint64_t* s) {
    uint64_t z = (*s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void fill_values(float* v, size_t n, uint64_t seed) {
    uint64_t s = seed;
    for (size_t i = 0; i < n; i++) {
        uint64_t r = splitmix(&s);
        // The top 24 bits fit a float exactly, so the conversion does not round.
        float u = (float)(r >> 40) * 0x1p-24f * 2.0f - 1.0f;  // [-1, 1)
        // Uses bits 8 to 10, which do not overlap the 24 taken above. Mixing magnitudes makes the
        // rounding depend on the order of addition, which the bit comparisons need.
        int e = (int)((r >> 8) & 7) - 4;                     // 2^-4 .. 2^3
        v[i] = ldexpf(u, e);
    }
}

std::vector<size_t> kernel_lengths() {
    std::vector<size_t> n;
    // 0 to 67 reaches every remainder of a 16-block, with up to four whole blocks in front.
    // Callers take the last entry as the largest, so keep the list ascending.
    for (size_t i = 0; i <= 67; i++) n.push_back(i);
    n.push_back(128);
    n.push_back(784);
    n.push_back(960);
    return n;
}

float reduce_lanes(const float* x, reduce_t how) {
    switch (how) {
        case REDUCE_SEQ4: return ((x[0] + x[1]) + x[2]) + x[3];
        case REDUCE_PAIRS4: return (x[0] + x[1]) + (x[2] + x[3]);
        case REDUCE_TREE8: return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
        case REDUCE_SEQ8:
        case REDUCE_SEQ16: {
            int lanes = how == REDUCE_SEQ8 ? 8 : 16;
            float s = x[0];
            for (int i = 1; i < lanes; i++) s = s + x[i];
            return s;
        }
        case REDUCE_FOLD16: {
            // Lanes 0, 4, 8 and 12 meet in z[0], and z[0] is then paired with z[2], not z[1].
            float y[8], z[4];
            for (int i = 0; i < 8; i++) y[i] = x[i] + x[i + 8];
            for (int j = 0; j < 4; j++) z[j] = y[j] + y[j + 4];
            return (z[0] + z[2]) + (z[1] + z[3]);
        }
        case REDUCE_NONE: break;
    }
    return x[0];
}

// The two factors of term i: the difference twice, or the two elements.
static inline void factors(metric_t metric, const float* a, const float* b, size_t i, float* x, float* y) {
    if (metric == METRIC_L2SQ) {
        *x = *y = a[i] - b[i];
    } else {
        *x = a[i];
        *y = b[i];
    }
}

float model_block_kernel(const block_model_s* m, metric_t metric, const float* a, const float* b, size_t n) {
    float x, y;
    if (m->lanes == 0) {
        float s = 0.0f;
        for (size_t i = 0; i < n; i++) {
            factors(metric, a, b, i, &x, &y);
            s = s + x * y;
        }
        return s;
    }
    // Elements after the last whole block are ignored, as in the block kernels: n = 23 with block
    // 16 stops at 16.
    size_t end = n / (size_t)m->block * (size_t)m->block;
    if (m->groups) {
        float s = 0.0f;
        for (size_t i = 0; i < end; i += 4) {
            float p[4];
            for (int k = 0; k < 4; k++) {
                factors(metric, a, b, i + k, &x, &y);
                p[k] = x * y;
            }
            s = s + ((p[0] + p[1]) + (p[2] + p[3]));
        }
        return s;
    }
    float acc[16] = {0};
    for (size_t i = 0; i < end; i++) {
        // With 4 lanes, element 6 goes to lane 2, just as loading consecutive vectors would place
        // it.
        int lane = (int)(i % (size_t)m->lanes);
        factors(metric, a, b, i, &x, &y);
        acc[lane] = m->fused ? fmaf(x, y, acc[lane]) : acc[lane] + x * y;
    }
    return reduce_lanes(acc, m->reduce);
}

float model_normalize(const normalize_model_s* m, const float* in, float* out, size_t n) {
    if (n == 0) return 0.0f;
    float norm;
    size_t covered = 0;
    if (m->width == 0) {
        double s = 0.0;
        for (size_t i = 0; i < n; i++) {
            // Each square is rounded to float before it enters the double sum.
            float p = in[i] * in[i];
            s = s + p;
        }
        norm = (float)sqrt(s);
        covered = n;
    } else {
        size_t main = n / (size_t)m->width * (size_t)m->width;
        float s = 0.0f;
        if (m->groups) {
            for (size_t i = 0; i < main; i += 4) {
                float p[4];
                for (int k = 0; k < 4; k++) p[k] = in[i + k] * in[i + k];
                s = s + ((p[0] + p[1]) + (p[2] + p[3]));
            }
        } else {
            float acc[16] = {0};
            for (size_t i = 0; i < main; i++) {
                int lane = (int)(i % (size_t)m->width);
                acc[lane] = m->fused ? fmaf(in[i], in[i], acc[lane]) : acc[lane] + in[i] * in[i];
            }
            s = reduce_lanes(acc, m->lanes);
        }
        covered = main;
        // The 8-block and the 4-block each run at most once. With width 16 and n = 31, the main
        // loop covers 16 elements, these take 8 and 4, and the last 3 are added singly.
        if (m->block8 && n - covered >= 8) {
            float p[8];
            for (int k = 0; k < 8; k++) p[k] = in[covered + k] * in[covered + k];
            s = s + reduce_lanes(p, REDUCE_SEQ8);
            covered += 8;
        }
        if (m->block4 != REDUCE_NONE && n - covered >= 4) {
            float p[4];
            for (int k = 0; k < 4; k++) p[k] = in[covered + k] * in[covered + k];
            s = s + reduce_lanes(p, m->block4);
            covered += 4;
        }
        for (size_t i = covered; i < n; i++) s = m->fused ? fmaf(in[i], in[i], s) : s + in[i] * in[i];
        norm = sqrtf(s);
    }
    // Too short to scale: the input is copied as it is and 0 is returned, whatever the tiny norm
    // was.
    if (norm < 1e-6f) {
        if (in != out) memmove(out, in, n * sizeof(float));
        return 0.0f;
    }
    float r = 1.0f / norm;
    // Elements summed in blocks are multiplied by the rounded reciprocal and the tail is divided
    // by the norm. The two can differ in the last bit, so covered must match the kernel's own
    // split.
    for (size_t i = 0; i < covered; i++) out[i] = in[i] * r;
    for (size_t i = covered; i < n; i++) out[i] = in[i] / norm;
    return norm;
}

double ref_metric(metric_t metric, const float* a, const float* b, size_t n, double* abs_sum) {
    double s = 0.0, t = 0.0;
    for (size_t i = 0; i < n; i++) {
        // Widening before the arithmetic makes the product of two floats exact in double, leaving
        // the sum as the only source of rounding.
        double p = metric == METRIC_L2SQ ? ((double)a[i] - b[i]) * ((double)a[i] - b[i]) : (double)a[i] * b[i];
        s += p;
        t += fabs(p);
    }
    if (abs_sum) *abs_sum = t;
    return s;
}

uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

// An unknown name answers false, so a misspelt one makes a test skip its variant instead of
// failing. "avx512" also asks for fma.
bool cpu_has(const char* isa) {
    cpu_features f = detect_cpu_features();
    if (!strcmp(isa, "scalar")) return true;
    if (!strcmp(isa, "sse")) return f.sse;
    if (!strcmp(isa, "sse2")) return f.sse2;
    if (!strcmp(isa, "sse3")) return f.sse3;
    if (!strcmp(isa, "sse41")) return f.sse4_1;
    if (!strcmp(isa, "avx")) return f.avx;
    if (!strcmp(isa, "avx2")) return f.avx2;
    if (!strcmp(isa, "avx_fma")) return f.avx && f.fma;
    if (!strcmp(isa, "avx2_fma")) return f.avx2 && f.fma;
    if (!strcmp(isa, "avx512")) return f.avx512f && f.fma;
    return false;
}

static std::mutex g_log_mu;
static std::vector<std::string> g_log_lines;

static void capture_cb(int, const char*, const char* text, const char*) {
    // Lines arrive on the logger's worker thread, so the list is locked here and in the two
    // functions below.
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log_lines.emplace_back(text);
}

void log_capture_start() {
    {
        std::lock_guard<std::mutex> g(g_log_mu);
        // Old lines are dropped before the callback is installed, and the lock is released before
        // the logger starts.
        g_log_lines.clear();
    }
    log_init(64000, 0);
    log_setfd(0);
    log_set_callback(capture_cb);
}

std::vector<std::string> log_capture_stop() {
    // The order matters: wait for the queue to drain, join the worker, and only then copy the
    // list. The lock is taken after the join because the worker needs it to deliver its last
    // lines.
    log_wait_empty(5000);
    log_shutdown();  // joins the worker: every handed-over line is in
    std::lock_guard<std::mutex> g(g_log_mu);
    return g_log_lines;
}
