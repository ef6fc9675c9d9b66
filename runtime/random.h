// Per-thread pseudo-random numbers (xoshiro256**), not for cryptographic use.
//
// Every thread owns its generator, allocated and seeded on its first draw
// (from the time, the thread's handle and a process-wide counter), so draws
// never lock. random_init reseeds the calling thread's generator. A thread's
// state is freed when the thread ends, or earlier by random_cleanup; a later
// draw on that thread makes a fresh one.
//
// When the state cannot be allocated no draw happens: integer draws give 0
// (the two-bound random32_max its lower bound), random_double 0,
// random_normal its mean.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct xoshiro256_state_t {
    uint64_t s[4];
    uint8_t seeded;
    uint8_t has_spare;  // a second normal deviate is waiting in spare
    double spare;
};

// s[0..3] = the first four SplitMix64 outputs from seed.
void xoshiro256_seed(xoshiro256_state_t* st, uint64_t seed);
// One xoshiro256** step of st.
uint64_t xoshiro256_next(xoshiro256_state_t* st);

// Seeds the calling thread's generator. 0, or -1 when its state cannot be made.
int random_init(uint64_t seed);
// Frees the calling thread's state; later draws seed a new one. 0, -1 on failure.
int random_cleanup();

uint64_t random64();
uint32_t random32();      // low 32 bits of one output
uint32_t random32_pcg();  // same as random32
uint64_t random52();      // low 52 bits
double random_double();   // [0, 1), 53 bits

// Uniform in [0, max] by multiply-shift (no division).
uint32_t random32_max(uint32_t max);
// Uniform in [min(a, b), max(a, b)].
uint32_t random32_max(uint32_t a, uint32_t b);
// Uniform in [0, max] without the multiply-shift's tiny bias; uses division.
uint32_t random32_max_using_rejection_sampling(uint32_t max);
// In [a, b] (a when a >= b). bias in [-100, 100] pushes results towards b
// (positive; 100 always gives b) or towards a (negative); 0 is uniform.
uint32_t random32_max_biased(uint32_t a, uint32_t b, signed char bias);

// In [0, 1], values near 0 most likely (and 1 - that for the reverse form).
double random_log();
double random_log_reverse();

double random_normal(double mean, double sd);  // Marsaglia's polar method
double random_exponential(double lambda);       // 0 for lambda <= 0
unsigned random_poisson(double lambda);         // 0 for lambda <= 0
unsigned random_geometric(double p);            // trials to first success; 0 unless 0 < p <= 1

// Fisher-Yates; nothing for a null array, count < 2 or size 0.
void random_shuffle(void* base, size_t count, size_t size);
void random_shuffle_int(int* values, size_t count);
// Copies one uniformly chosen element to out and returns 1; 0 for null or 0 arguments.
int random_choice(const void* base, size_t count, size_t size, void* out);
// One uniformly chosen value; 0 for a null array or count 0.
int random_choice_int(const int* values, size_t count);
