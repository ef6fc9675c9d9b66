/*
 * Thin wrappers over POSIX mutexes, plus events made of a flag, a waiter count, a mutex and a
 * condition variable. The signalling functions store the flag and wake sleepers under the event's
 * mutex, while the waits count themselves in and out under that same mutex, so a wake-up cannot
 * slip between a waiter's check and its sleep. Timed waits on events run to an absolute real-time
 * deadline; the separate monotonic pair is for plain condition variables.
 */
#include "runtime/cond.h"

#include <errno.h>
#include <time.h>

#include "platform/platform.h"

int mutex_create(pthread_mutex_t* m) {
    pthread_mutex_init(m, NULL);
    return 0;
}

void mutex_delete(pthread_mutex_t*) {}

int mutex_lock(pthread_mutex_t* m) {
    pthread_mutex_lock(m);
    return 0;
}

// Real-time deadline timeout_ms from now. Kept unsigned throughout: a time-out
// above INT_MAX must not turn into a deadline in the past.
static void deadline_after(struct timespec* ts, unsigned timeout_ms) {
    if (clock_gettime(CLOCK_REALTIME, ts) != 0) {
        ts->tv_sec = time(NULL);
        ts->tv_nsec = 0;
    }
    // Whole seconds and the rest are added apart, then carried. With 2500 ms at 10.7 s, this gives
    // 12 s and 1,200,000,000 ns, which becomes 13.2 s. The remainder adds at most 999,000,000 ns,
    // so one carry is enough.
    ts->tv_sec += (time_t)(timeout_ms / 1000);
    ts->tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_nsec -= 1000000000L;
        ts->tv_sec += 1;
    }
}

// macOS has no timed lock: its body polls (platform/macos/cond_macos.cpp).
#if !ZOLVEX_MACOS
int mutex_lock(pthread_mutex_t* m, unsigned timeout_ms) {
    if (timeout_ms == 0) return mutex_lock(m);
    struct timespec ts;
    deadline_after(&ts, timeout_ms);
    // pthread_mutex_timedlock measures its absolute deadline on the real-time clock, which is why
    // deadline_after reads that clock.
    return pthread_mutex_timedlock(m, &ts);
}
#endif

// macOS waits for the time left instead (platform/macos/cond_macos.cpp).
#if !ZOLVEX_MACOS
int cond_init_monotonic(pthread_cond_t* c) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return -1;
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(c, &attr);
    // The attribute is needed only while the variable is initialised, so it is destroyed on
    // success and failure alike.
    pthread_condattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

int cond_timedwait_monotonic(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* deadline) {
    // The deadline is absolute, so a caller looping over spurious wake-ups can pass the same one
    // again without stretching the wait.
    return pthread_cond_timedwait(c, m, deadline);
}
#endif

int mutex_trylock(pthread_mutex_t* m) { return pthread_mutex_trylock(m); }

int mutex_unlock(pthread_mutex_t* m) { return pthread_mutex_unlock(m); }

int mutex_set_var(pthread_mutex_t* m, int* var, int value) {
    pthread_mutex_lock(m);
    int prev = *var;
    *var = value;
    pthread_mutex_unlock(m);
    return prev;
}

int cond_init(cond_var_s* c) {
    c->done = 0;
    c->waiting = 0;
    pthread_mutex_init(&c->mutex, NULL);
    // Default attributes leave the condition variable on the real-time clock, the one
    // deadline_after uses. Changing one without the other would break the timed waits.
    pthread_cond_init(&c->cond, NULL);
    return 0;
}

void cond_destroy(cond_var_s* c) {
    pthread_mutex_lock(&c->mutex);
    c->done = 1;
    pthread_cond_broadcast(&c->cond);
    pthread_mutex_unlock(&c->mutex);
    pthread_cond_destroy(&c->cond);
}

// done and waiting are plain ints read on fast paths without the mutex (as
// the event's contract allows); relaxed atomics keep those reads defined.
static inline int load(const int* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void store(int* p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// A thread already asleep on the event does not notice this store until something else wakes it;
// later flag-checking waits return at once.
void cond_set(cond_var_s* c) { store(&c->done, 1); }
void cond_reset(cond_var_s* c) { store(&c->done, 0); }

int cond_signal(cond_var_s* c) {
    pthread_mutex_lock(&c->mutex);
    // Stored under the mutex: a waiter has either not yet checked the flag or is already asleep
    // and can be woken.
    store(&c->done, 1);
    int rc = pthread_cond_signal(&c->cond);
    pthread_mutex_unlock(&c->mutex);
    return rc == 0 ? 0 : -1;
}

int cond_broadcast(cond_var_s* c) {
    pthread_mutex_lock(&c->mutex);
    store(&c->done, 1);
    int rc = pthread_cond_broadcast(&c->cond);
    pthread_mutex_unlock(&c->mutex);
    return rc == 0 ? 0 : -1;
}

int cond_signal_if_waiting(cond_var_s* c) {
    int rc = 0;
    pthread_mutex_lock(&c->mutex);
    // Waiters change the count with this mutex held, so it cannot move between this read and the
    // wake-up. With a count of 0 the flag stays untouched and the result is 0.
    int w = load(&c->waiting);
    if (w == 1) {
        store(&c->done, 1);
        rc = pthread_cond_signal(&c->cond);
    } else if (w > 1) {
        store(&c->done, 1);
        rc = pthread_cond_broadcast(&c->cond);
    }
    pthread_mutex_unlock(&c->mutex);
    return rc == 0 ? 0 : -1;
}

int cond_is_waiting(cond_var_s* c) { return load(&c->waiting); }

int cond_wait_locked(cond_var_s* c) {
    // A separate load and store is enough for the increment because the caller holds the mutex.
    // pthread_cond_wait gives the mutex up while asleep and retakes it before the decrement.
    store(&c->waiting, load(&c->waiting) + 1);
    int rc = pthread_cond_wait(&c->cond, &c->mutex);
    store(&c->waiting, load(&c->waiting) - 1);
    return rc == 0 ? 0 : -1;
}

int cond_wait_locked_timeout(cond_var_s* c, unsigned timeout_ms) {
    struct timespec ts;
    deadline_after(&ts, timeout_ms);
    store(&c->waiting, load(&c->waiting) + 1);
    int rc = pthread_cond_timedwait(&c->cond, &c->mutex, &ts);
    store(&c->waiting, load(&c->waiting) - 1);
    if (rc == ETIMEDOUT) return 1;
    return rc == 0 ? 0 : -1;
}

int cond_wait(cond_var_s* c) {
    pthread_mutex_lock(&c->mutex);
    int rc = cond_wait_locked(c);
    pthread_mutex_unlock(&c->mutex);
    return rc;
}

int cond_wait_timeout(cond_var_s* c, unsigned timeout_ms) {
    if (load(&c->done)) return 0;
    struct timespec ts;
    // Fixed once before the loop, so repeated wake-ups share one deadline instead of each starting
    // a new time-out.
    deadline_after(&ts, timeout_ms);
    int result = 0;
    pthread_mutex_lock(&c->mutex);
    store(&c->waiting, load(&c->waiting) + 1);
    while (!load(&c->done)) {
        int rc = pthread_cond_timedwait(&c->cond, &c->mutex, &ts);
        // The flag is looked at before the result code, so an event set just as the deadline
        // passes counts as success, not as a time-out.
        if (load(&c->done)) break;
        if (rc == ETIMEDOUT) {
            result = 1;
            break;
        }
        if (rc != 0) {
            result = -1;
            break;
        }
    }
    store(&c->waiting, load(&c->waiting) - 1);
    pthread_mutex_unlock(&c->mutex);
    return result;
}

int cond_wait_for_done(cond_var_s* c) {
    if (load(&c->done)) return 0;
    int result = 0;
    pthread_mutex_lock(&c->mutex);
    store(&c->waiting, load(&c->waiting) + 1);
    // The loop absorbs spurious wake-ups, and the test under the mutex catches an event set after
    // the unlocked check above.
    while (!load(&c->done)) {
        if (pthread_cond_wait(&c->cond, &c->mutex) != 0) {
            result = -1;
            break;
        }
    }
    store(&c->waiting, load(&c->waiting) - 1);
    pthread_mutex_unlock(&c->mutex);
    return result;
}
