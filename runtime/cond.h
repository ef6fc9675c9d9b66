// Mutex wrappers and manual-reset events.
//
// An event (cond_var_s) is a flag guarded by its own mutex and condition
// variable: once set it stays set, and every wait returns at once, until its
// owner resets it. Waiters never clear it. Every wait counts itself in
// `waiting` so that cond_signal_if_waiting can tell whether anyone listens.
//
// Results: 0 success, 1 time-out, -1 failure.
#pragma once

#include <pthread.h>
#include <time.h>

struct cond_var_s {
    pthread_mutex_t mutex;  // also the owner's lock for some owners (the logger)
    pthread_cond_t cond;
    int done;
    int waiting;
};

// Plain POSIX mutexes with default attributes; never destroyed.
int mutex_create(pthread_mutex_t* m);
void mutex_delete(pthread_mutex_t* m);
int mutex_lock(pthread_mutex_t* m);
// timeout_ms 0 locks without limit; otherwise the pthread result (ETIMEDOUT, ...).
// macOS: try-locks, sleeping up to 1000 ms between tries; -1 when fewer than
// 2 ms remain, so a lock released during a sleep is taken when it ends.
int mutex_lock(pthread_mutex_t* m, unsigned timeout_ms);
int mutex_trylock(pthread_mutex_t* m);
int mutex_unlock(pthread_mutex_t* m);
// Stores value in *var under m and returns what *var held before.
int mutex_set_var(pthread_mutex_t* m, int* var, int value);

// A plain condition variable whose timed waits run to a deadline on the
// monotonic clock (clock_gettime(CLOCK_MONOTONIC)), so that setting the
// system time neither cuts a wait short nor stretches it. 0 or -1.
int cond_init_monotonic(pthread_cond_t* c);
// One wait on such a variable, m held: 0 when woken (perhaps spuriously),
// ETIMEDOUT once the deadline has passed, else the pthread error.
// macOS has no clock attribute: its body waits for the time left.
int cond_timedwait_monotonic(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* deadline);

int cond_init(cond_var_s* c);
// Sets the event, wakes every waiter, destroys the condition variable.
void cond_destroy(cond_var_s* c);
// Set or clear without locking and without waking anyone.
void cond_set(cond_var_s* c);
void cond_reset(cond_var_s* c);
int cond_signal(cond_var_s* c);
int cond_broadcast(cond_var_s* c);
// Sets and wakes only when someone waits; otherwise leaves the event as it is.
int cond_signal_if_waiting(cond_var_s* c);
int cond_is_waiting(cond_var_s* c);
// One counted wait whatever `done` holds; may return spuriously.
int cond_wait(cond_var_s* c);
// For callers that already hold c->mutex: one counted wait, mutex kept held.
int cond_wait_locked(cond_var_s* c);
// Same, bounded by timeout_ms: 0 woken, 1 time-out, -1 failure.
int cond_wait_locked_timeout(cond_var_s* c, unsigned timeout_ms);
// 0 once `done` is set, 1 on time-out, -1 on failure.
int cond_wait_timeout(cond_var_s* c, unsigned timeout_ms);
int cond_wait_for_done(cond_var_s* c);
