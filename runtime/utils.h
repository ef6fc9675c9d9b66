// Library initialisation and small utilities.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Starts the runtime layer once per process: seeds rand() with the time and
// the calling thread's generator with rand(), and starts the logger (64,000
// byte ring). The first call returns log_init's result (0 or -1); every
// later call returns 1, a concurrent one only after the first has finished.
int utils_init();

pthread_t get_thread_id_old();

// n == 0 frees p and returns null. Otherwise realloc, or else a fresh block
// with min(old_len, n) bytes of p copied over and p freed; null when both
// fail (p is then untouched and still the caller's).
void* safe_realloc(void* p, size_t old_len, size_t n);

// "<application-data directory>/brimto", created on the first call and
// cached; null when it cannot be made (retried on the next call).
const char* get_home_directory();

// 32 process-wide text slots holding heap copies. set returns -1 for an index
// outside 0..31 or a null or blank text. Replacing a text frees the old one:
// a caller must not keep a get result across a set of the same slot.
int set_global_string(int index, const char* text);
const char* get_global_string(int index);

// First trimmed line that is neither empty nor a "#" comment (a pointer
// into buf), or null at end of input. A size below 2 holds no character
// and returns null at once.
char* fgets_nonempty(char* buf, int size, FILE* f);

// Reads and discards one standard-input line.
void console_wait_crlf();
// Reads and discards standard-input lines for ever.
[[noreturn]] void console_wait_infinite();

// Index of a repeated value, or -1 when all differ. Up to 128 values: the
// next later occurrence of the first value that occurs again; more: the
// smallest index whose value occurred earlier (1, 2, 2, 1 gives 3 and 2).
int find_duplicate(const uint32_t* values, int count);
