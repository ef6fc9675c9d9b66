// Small functions on float vectors shared by the engine and the metric
// classes: norms, a dot product, random vectors, negation and printers.
//
// Arrays these functions create come from new[] and are the caller's to
// delete[]. Random values come from the calling thread's generator, except in
// generate_max_distance_vectors, which uses the process-wide rand().
#pragma once

// Euclidean norm, squares summed in double precision; 0 when n <= 0.
float vector_magnitude(const float* v, int n);
float vector_norm(const float* v, int n);
// Sum of products in index order; 0 when n < 1.
float dot(const float* a, const float* b, int n);

// dim values in [0, 1), scaled to unit length when normalize != 0.
float* generate_vector(int dim, int normalize);
// Fills v with a random vector of norm scale.
void generate_vector(float* v, int dim, float scale);
// count consecutive vectors at out, each of a random norm in [lo, hi].
void generate_vectors(int dim, float lo, float hi, float* out, int count);
// A new array holding 0 - v[i].
float* inverse_vector(float* v, int dim);

// Log the values, eight floats or sixteen unsigned values to a line.
void print_vector(const float* v, int n, const char* label);
void print_vector(const unsigned int* v, int n, const char* label);

// Debugging aid: count vectors far from ref, the last one -ref.
void generate_max_distance_vectors(const float* ref, int dim, float* out, int count, int normalized);
