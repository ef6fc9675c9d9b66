#include "runtime/lockfd.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"
#include "runtime/files.h"

namespace {
pthread_mutex_t lock_mutex = PTHREAD_MUTEX_INITIALIZER;
int* listed = nullptr;  // grown under the mutex, never in the fork handler
int listed_count = 0;
int listed_capacity = 0;

// Room for one more, under the mutex; false (errno ENOMEM) without it.
bool reserve_one() {
    if (listed_count < listed_capacity) return true;
    const int cap = listed_capacity ? 2 * listed_capacity : 16;
    int* grown = (int*)realloc(listed, (size_t)cap * sizeof(int));
    if (!grown) {
        errno = ENOMEM;
        return false;
    }
    listed = grown;
    listed_capacity = cap;
    return true;
}

// Opens and lists under the mutex, so that a fork falls either before the
// opening or after the listing.
template <class Open>
int open_listed(Open open_fd) {
    pthread_mutex_lock(&lock_mutex);
    int fd = -1;
    if (reserve_one()) {
        fd = open_fd();
        if (fd >= 0) listed[listed_count++] = fd;
    }
    const int saved = errno;
    pthread_mutex_unlock(&lock_mutex);
    errno = saved;
    return fd;
}

// The child tells the parent through this pipe that it closed its copies:
// until then a lock the parent gives up would still be held by the child,
// and a reopening at once refused. Made only while something is listed.
int ack[2] = {-1, -1};

// A pipe whose ends exec'd children do not keep; false without one.
bool ack_pipe() {
#if ZOLVEX_MACOS  // no pipe2
    if (pipe(ack) != 0) return false;
    fcntl(ack[0], F_SETFD, FD_CLOEXEC);
    fcntl(ack[1], F_SETFD, FD_CLOEXEC);
    return true;
#else
    return pipe2(ack, O_CLOEXEC) == 0;
#endif
}

void atfork_prepare() {
    pthread_mutex_lock(&lock_mutex);
    if (listed_count > 0 && !ack_pipe()) ack[0] = ack[1] = -1;
}

void atfork_parent() {
    if (ack[1] >= 0) {
        const int saved = errno;
        // Without a child (the fork failed) the read meets the end at once.
        close(ack[1]);
        char c;
        while (read(ack[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(ack[0]);
        ack[0] = ack[1] = -1;
        errno = saved;
    }
    pthread_mutex_unlock(&lock_mutex);
}

void atfork_child() {
    const int saved = errno;
    for (int i = 0; i < listed_count; i++) close(listed[i]);
    listed_count = 0;
    if (ack[1] >= 0) {
        const char c = 1;
        while (write(ack[1], &c, 1) < 0 && errno == EINTR) {
        }
        close(ack[1]);
        close(ack[0]);
        ack[0] = ack[1] = -1;
    }
    errno = saved;
    pthread_mutex_unlock(&lock_mutex);
}

__attribute__((constructor)) void lockfd_register_atfork() {
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
}
}  // namespace

int lockfd_open(const char* path, int flags, mode_t mode) {
    return open_listed([&] { return open(path, flags | O_CLOEXEC, mode); });
}

int lockfd_open_regular(const char* path, int flags, unsigned short mode) {
    return open_listed([&] { return open_regular_file(path, flags, mode); });
}

int lockfd_close(int fd) {
    if (fd < 0) return 0;
    pthread_mutex_lock(&lock_mutex);
    bool held = false;
    for (int i = 0; i < listed_count; i++) {
        if (listed[i] != fd) continue;
        listed[i] = listed[--listed_count];
        held = true;
        break;
    }
    // Closed while the mutex is held: the number cannot be opened and listed
    // again by another thread before this entry is gone.
    const int rc = held ? close(fd) : 0;
    pthread_mutex_unlock(&lock_mutex);
    return rc;
}

int lockfd_count() {
    pthread_mutex_lock(&lock_mutex);
    const int n = listed_count;
    pthread_mutex_unlock(&lock_mutex);
    return n;
}
