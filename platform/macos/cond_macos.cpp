// macOS bodies of the timed mutex lock and of the monotonic timed wait.
#include "runtime/cond.h"

#include <errno.h>

#include "runtime/clock.h"
#include "platform/macos/macsys.h"

// The system has no clock attribute for condition variables: their
// absolute deadlines are read on the wall clock. Plain attributes here, and
// every timed wait is for the time left until the monotonic deadline.
int cond_init_monotonic(pthread_cond_t* c) { return pthread_cond_init(c, NULL) == 0 ? 0 : -1; }

int cond_timedwait_monotonic(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* deadline) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return errno;
    long long left = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (left <= 0) return ETIMEDOUT;
    struct timespec rel = {(time_t)(left / 1000000000LL), (long)(left % 1000000000LL)};
    return pthread_cond_timedwait_relative_np(c, m, &rel);
}

// The system has no timed lock: poll with try-lock and sleeps of at most a
// second.
int mutex_lock(pthread_mutex_t* m, unsigned timeout_ms) {
    if (timeout_ms == 0) return mutex_lock(m);
    unsigned left = timeout_ms;
    while (pthread_mutex_trylock(m) != 0) {
        if (left < 2) return -1;
        unsigned nap = left < 1000 ? left : 1000;
        zolvex::msleep(nap);
        left -= nap;
    }
    return 0;
}
