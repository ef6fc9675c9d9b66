/*
 * Draws pseudo-random numbers from a generator kept in thread-specific storage and shapes them
 * into ranges, distributions, shuffles and choices. state_get is the way in: it makes the key once
 * per process, then allocates and seeds the calling thread's state when needed. random64 steps
 * that state and most other draws are built on it, while random_normal and draw_nonzero step the
 * state directly. The key and the seed counter are the only data shared between threads.
 */
#include "runtime/random.h"

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

static pthread_key_t tls_key;
static pthread_once_t key_once = PTHREAD_ONCE_INIT;
// Written only by init_tls_key, which pthread_once runs a single time, and read after that call,
// so each thread sees the finished outcome.
static bool key_ok = false;
// Two threads seeded in the same second with a recycled handle must still differ.
static std::atomic<uint64_t> seed_counter{0};

// pthreads calls this at thread exit when the thread's value is not null.
static void free_tls_state(void* p) { free(p); }

static void init_tls_key() { key_ok = pthread_key_create(&tls_key, free_tls_state) == 0; }

// k must lie in 1 to 63: for 0 the right shift would be by 64, which is undefined.
static inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static inline uint64_t splitmix64_next(uint64_t* x) {
    uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Spreads one seed over four words, so neighbouring seeds such as 1 and 2 start far apart. An
// all-zero state would yield zeros for ever; it cannot arise here, because the four inputs to the
// mixing differ and the mixing maps different inputs to different outputs. The flags are left to
// the caller.
void xoshiro256_seed(xoshiro256_state_t* st, uint64_t seed) {
    uint64_t x = seed;
    for (int i = 0; i < 4; i++) st->s[i] = splitmix64_next(&x);
}

uint64_t xoshiro256_next(xoshiro256_state_t* st) {
    uint64_t* s = st->s;
    // The output comes from the state before the step, so result and t must both be taken before
    // s[1] changes.
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

static uint64_t thread_handle_bits() {
    pthread_t self = pthread_self();
    uint64_t h = 0;
    // pthread_t is opaque and its size depends on the platform, so its bytes are copied, no more
    // than fit in h.
    memcpy(&h, &self, sizeof(self) < sizeof(h) ? sizeof(self) : sizeof(h));
    return h;
}

// The calling thread's state, created on first use; null when it cannot be made.
static xoshiro256_state_t* state_get(bool seed_it = true) {
    pthread_once(&key_once, init_tls_key);
    if (!key_ok) return nullptr;
    auto* st = static_cast<xoshiro256_state_t*>(pthread_getspecific(tls_key));
    if (!st) {
        st = static_cast<xoshiro256_state_t*>(calloc(1, sizeof(*st)));
        if (!st) return nullptr;
        // Until this succeeds nothing else owns the block, so it is freed here on failure.
        if (pthread_setspecific(tls_key, st) != 0) {
            free(st);
            return nullptr;
        }
    }
    // calloc leaves seeded at 0 in a new block. random_init passes false, so that its own seed is
    // the only one applied.
    if (seed_it && !st->seeded) {
        // Relaxed order is enough: what matters is that no two threads get the same n, not how the
        // increments relate to other memory.
        uint64_t n = seed_counter.fetch_add(1, std::memory_order_relaxed);
        xoshiro256_seed(st, (uint64_t)time(nullptr) ^ thread_handle_bits() ^ (n * 0xd1b54a32d192ed03ULL));
        st->seeded = 1;
    }
    return st;
}

int random_init(uint64_t seed) {
    xoshiro256_state_t* st = state_get(false);
    if (!st) return -1;
    xoshiro256_seed(st, seed);
    st->seeded = 1;
    // A spare kept from the old sequence would make the first random_normal after reseeding depend
    // on earlier draws.
    st->has_spare = 0;
    return 0;
}

// The key itself stays: it was made under a one-time guard that cannot be rerun.
int random_cleanup() {
    pthread_once(&key_once, init_tls_key);
    if (!key_ok) return -1;
    void* st = pthread_getspecific(tls_key);
    // The slot is cleared before the block is freed; otherwise the destructor would free it again
    // at thread exit.
    if (pthread_setspecific(tls_key, nullptr) != 0) return -1;
    free(st);
    return 0;
}

uint64_t random64() {
    xoshiro256_state_t* st = state_get();
    return st ? xoshiro256_next(st) : 0;
}

uint32_t random32() { return (uint32_t)random64(); }
uint32_t random32_pcg() { return (uint32_t)random64(); }
uint64_t random52() { return random64() & ((1ULL << 52) - 1); }
// The top 53 bits fill a double's precision exactly, so the largest result is 1 - 2^-53 and never
// rounds up to 1.
double random_double() { return (double)(random64() >> 11) * 0x1.0p-53; }

// Scales a 32-bit draw by max + 1 and keeps the high half: for max 9, a draw of 0x80000000 gives
// 5. The sum is made in 64 bits so that UINT32_MAX does not wrap to 0.
uint32_t random32_max(uint32_t max) {
    return (uint32_t)(((uint64_t)random32() * ((uint64_t)max + 1)) >> 32);
}

uint32_t random32_max(uint32_t a, uint32_t b) {
    uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
    return lo + (uint32_t)(((uint64_t)random32() * ((uint64_t)(hi - lo) + 1)) >> 32);
}

// Accepts only the largest multiple of n below 2^32, so every residue is
// equally likely.
uint32_t random32_max_using_rejection_sampling(uint32_t max) {
    if (max == 0) return 0;
    if (max == UINT32_MAX) return random32();
    const uint64_t n = (uint64_t)max + 1;
    // For max 9, n is 10 and 2^32 leaves a remainder of 6, so the limit is 4294967290 and the six
    // draws from there up are repeated.
    const uint64_t limit = (1ULL << 32) - ((1ULL << 32) % n);
    if (!state_get()) return 0;
    uint64_t r;
    do {
        r = random32();
    } while (r >= limit);
    return (uint32_t)(r % n);
}

// Raises the uniform fraction e/d to the power p and scales it back. With a 0 and b 100, a draw of
// 25 becomes 50 at bias 50 (p = 0.5) and 6 at bias -100 (p = 2). At bias 100, p is 0 and the power
// is 1 even for e = 0.
uint32_t random32_max_biased(uint32_t a, uint32_t b, signed char bias) {
    if (a >= b) return a;
    const uint32_t d = b - a;
    const uint32_t e = (uint32_t)(((uint64_t)random32() * ((uint64_t)d + 1)) >> 32);
    if (bias == 0) return a + e;
    int bv = bias < -100 ? -100 : (bias > 100 ? 100 : bias);
    float p = bv > 0 ? 1.0f - (float)bv / 100.0f : 1.0f + (float)(-bv) / 100.0f;
    float off = (float)d * powf((float)e / (float)d, p);
    // float(d) may round above d; never step past b.
    if (!(off < (float)d)) return b;
    if (off < 0.0f) off = 0.0f;
    uint32_t o = (uint32_t)off;
    return a + (o > d ? d : o);
}

double random_log() {
    double x = random_double();
    // A draw of 0.5 gives about 0.116. The floor of 0.001 keeps log away from zero, where it would
    // give about 1.15, so draws below about 0.0025 are clamped to 1.
    double v = log(fmax(0.001, x + 0x1.0p-1022)) / -6.0;
    if (v < 0.0) v = 0.0;
    if (v > 1.0) v = 1.0;
    return v;
}

double random_log_reverse() { return 1.0 - random_log(); }

double random_normal(double mean, double sd) {
    xoshiro256_state_t* st = state_get();
    if (!st) return mean;
    if (st->has_spare) {
        st->has_spare = 0;
        return mean + sd * st->spare;
    }
    double u, v, s;
    do {
        u = 2.0 * ((double)(xoshiro256_next(st) >> 11) * 0x1.0p-53) - 1.0;
        v = 2.0 * ((double)(xoshiro256_next(st) >> 11) * 0x1.0p-53) - 1.0;
        s = u * u + v * v;
    } while (!(s > 0.0 && s < 1.0));
    double m = sqrt(-2.0 * log(s) / s);
    // Kept without mean and sd, so the next call can scale it by its own arguments.
    st->spare = v * m;
    st->has_spare = 1;
    return mean + sd * u * m;
}

// A uniform draw in (0, 1); 0 only when the state cannot be made.
static double draw_nonzero() {
    xoshiro256_state_t* st = state_get();
    if (!st) return 0.0;
    double x;
    // Zero is discarded because callers take the logarithm, and this keeps 0 free to signal a
    // missing state.
    do {
        x = (double)(xoshiro256_next(st) >> 11) * 0x1.0p-53;
    } while (x == 0.0);
    return x;
}

double random_exponential(double lambda) {
    if (!(lambda > 0.0)) return 0.0;
    double x = draw_nonzero();
    if (x == 0.0) return 0.0;
    return -log(x) / lambda;
}

// Converting a double outside the range of unsigned is undefined, so both ends are clamped first.
// The negated test also sends NaN to 0.
static unsigned to_unsigned_clamped(double y) {
    if (!(y >= 0.0)) return 0;
    if (y >= 4294967295.0) return UINT32_MAX;
    return (unsigned)y;
}

// Small lambda: counts how many uniform draws can be multiplied before the product falls to
// e^-lambda. For lambda 1 the bound is about 0.368, and draws 0.7, 0.6, 0.8 give 0.7, 0.42, 0.336,
// hence 2. That takes about lambda + 1 draws, so above 30 a rounded normal deviate with the same
// mean and variance is used.
unsigned random_poisson(double lambda) {
    if (!(lambda > 0.0)) return 0;
    if (lambda > 30.0) {
        double y = random_normal(lambda, sqrt(lambda));
        if (y < 0.0) return 0;
        return to_unsigned_clamped(round(y));
    }
    const double L = exp(-lambda);
    double p = 1.0;
    unsigned k = 0;
    for (;;) {
        p *= random_double();
        if (p <= L) return k;
        k++;
    }
}

unsigned random_geometric(double p) {
    if (!(p > 0.0 && p <= 1.0)) return 0;
    double x = draw_nonzero();
    if (x == 0.0) return 0;
    // ln(1 - p) is -inf at p = 1, which would give 0: one trial always succeeds.
    if (p == 1.0) return 1;
    // For p 0.5 and x 0.3 the quotient is about 1.74, so 2 trials. log1p keeps precision when p is
    // tiny.
    return to_unsigned_clamped(ceil(log(x) / log1p(-p)));
}

// Uniform index in [0, n) by multiply-shift; 128 bits for arrays beyond 2^32.
static inline size_t bounded_index(size_t n) {
    if ((uint64_t)n <= (1ULL << 32)) return (size_t)(((uint64_t)random32() * (uint64_t)n) >> 32);
    return (size_t)(((unsigned __int128)random64() * (unsigned __int128)n) >> 64);
}

// Element i is swapped with one from 0 to i, itself included; leaving i out would make some orders
// impossible. When the swap buffer cannot be allocated, the array stays as it was.
void random_shuffle(void* base, size_t count, size_t size) {
    if (!base || count < 2 || size == 0) return;
    void* tmp = malloc(size);
    if (!tmp) return;
    char* a = static_cast<char*>(base);
    for (size_t i = count - 1; i > 0; i--) {
        size_t j = bounded_index(i + 1);
        if (j != i) {
            memcpy(tmp, a + i * size, size);
            memcpy(a + i * size, a + j * size, size);
            memcpy(a + j * size, tmp, size);
        }
    }
    free(tmp);
}

void random_shuffle_int(int* values, size_t count) {
    if (!values || count < 2) return;
    for (size_t i = count - 1; i > 0; i--) {
        size_t j = bounded_index(i + 1);
        int t = values[i];
        values[i] = values[j];
        values[j] = t;
    }
}

int random_choice(const void* base, size_t count, size_t size, void* out) {
    if (!base || !count || !size || !out) return 0;
    memcpy(out, static_cast<const char*>(base) + bounded_index(count) * size, size);
    return 1;
}

// A result of 0 can also be a chosen element, so callers that must tell the cases apart check
// count first.
int random_choice_int(const int* values, size_t count) {
    if (!values || !count) return 0;
    return values[bounded_index(count)];
}
