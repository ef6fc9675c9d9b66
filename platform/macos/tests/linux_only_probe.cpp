// Compiled (not run) by the macOS configuration's own tests: with no PROBE_
// macro it uses the Mac calls the flavour relies on and must compile; with
// one it adds a single Linux-only call to a source of the flavour, which
// must be refused.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "runtime/cond.h"
#include "runtime/jobq.h"
#include "storage/pmalloc.h"
#include "platform/macos/macsys.h"

int probe(int fd, pthread_cond_t* c, pthread_mutex_t* m) {
    fstore_t store = {F_ALLOCATECONTIG, F_PEOFPOSMODE, 0, 4096, 0};
    int rc = fcntl(fd, F_PREALLOCATE, &store) + fcntl(fd, F_NOCACHE, 1);
    struct timespec rel = {0, 1000};
    rc += pthread_cond_timedwait_relative_np(c, m, &rel);
    uint64_t id = 0;
    rc += pthread_threadid_np(pthread_self(), &id);
#if defined(PROBE_pthread_condattr_setclock)
    pthread_condattr_t attr;
    rc += pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
#elif defined(PROBE_posix_fallocate)
    rc += posix_fallocate(fd, 0, 4096);
#elif defined(PROBE_sched_getcpu)
    rc += sched_getcpu();
#elif defined(PROBE_pthread_setaffinity_np)
    cpu_set_t set;
    rc += pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
#elif defined(PROBE_MAP_POPULATE)
    rc += (int)(intptr_t)mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
#elif defined(PROBE_O_DIRECT)
    rc += open("x", O_RDONLY | O_DIRECT);
#elif defined(PROBE_gettid)
    rc += gettid();
#elif defined(PROBE_mremap)
    rc += (int)(intptr_t)mremap(NULL, 4096, 8192, 0);
#endif
    return rc;
}
