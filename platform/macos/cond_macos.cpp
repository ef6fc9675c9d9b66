// macOS body of the timed mutex lock: the system has no timed lock, so it
// polls with try-lock and sleeps of at most a second.
#include "runtime/cond.h"

#include "runtime/clock.h"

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
