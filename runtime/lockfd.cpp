#include "runtime/lockfd.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file this process has locked, or is taking the lock of (held false).
struct entry_s {
    dev_t dev;
    ino_t ino;
    int fd;  // carries the lock
    bool held;
};

// A descriptor of a locked file whose close waits for the lock's release.
struct deferred_s {
    dev_t dev;
    ino_t ino;
    int fd;
};

// Grown under the mutex, never in the fork handler.
pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t table_changed = PTHREAD_COND_INITIALIZER;
entry_s* entries = nullptr;
int entry_count = 0, entry_capacity = 0;
deferred_s* deferred = nullptr;
int deferred_count = 0, deferred_capacity = 0;

template <class T>
bool reserve_one(T*& array, int count, int& capacity) {
    if (count < capacity) return true;
    const int cap = capacity ? 2 * capacity : 16;
    T* grown = (T*)realloc(array, (size_t)cap * sizeof(T));
    if (!grown) return false;
    array = grown;
    capacity = cap;
    return true;
}

entry_s* find_file(dev_t dev, ino_t ino) {
    for (int i = 0; i < entry_count; i++)
        if (entries[i].dev == dev && entries[i].ino == ino) return &entries[i];
    return nullptr;
}

// Drops the entry and closes what waited for it; mutex held.
void remove_entry(entry_s* e) {
    const dev_t dev = e->dev;
    const ino_t ino = e->ino;
    *e = entries[--entry_count];
    for (int i = 0; i < deferred_count;) {
        if (deferred[i].dev == dev && deferred[i].ino == ino) {
            close(deferred[i].fd);
            deferred[i] = deferred[--deferred_count];
        } else {
            i++;
        }
    }
    pthread_cond_broadcast(&table_changed);
}

void atfork_prepare() { pthread_mutex_lock(&table_mutex); }

void atfork_parent() { pthread_mutex_unlock(&table_mutex); }

// The child holds none of the locks: its copies are closed and forgotten.
// Threads that waited in the parent do not exist here.
void atfork_child() {
    const int saved = errno;
    for (int i = 0; i < entry_count; i++) close(entries[i].fd);
    for (int i = 0; i < deferred_count; i++) close(deferred[i].fd);
    entry_count = 0;
    deferred_count = 0;
    pthread_cond_init(&table_changed, nullptr);
    errno = saved;
    pthread_mutex_unlock(&table_mutex);
}

__attribute__((constructor)) void lockfd_register_atfork() {
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
}

}  // namespace

int lockfd_lock(int fd, bool wait) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        errno = EBADF;
        return -1;
    }
    pthread_mutex_lock(&table_mutex);
    // Another thread's lock of the file (or its wait for it): the kernel
    // would not keep this one out, since both are the process's.
    while (find_file(st.st_dev, st.st_ino)) {
        if (!wait) {
            pthread_mutex_unlock(&table_mutex);
            errno = EWOULDBLOCK;
            return -1;
        }
        pthread_cond_wait(&table_changed, &table_mutex);
    }
    if (!reserve_one(entries, entry_count, entry_capacity) ||
        !reserve_one(deferred, deferred_count, deferred_capacity)) {
        pthread_mutex_unlock(&table_mutex);
        errno = ENOMEM;
        return -1;
    }
    // Listed before it is taken: a close of another descriptor of the file
    // meanwhile is put off, so it cannot drop the lock once taken.
    entries[entry_count++] = {st.st_dev, st.st_ino, fd, false};
    pthread_mutex_unlock(&table_mutex);

    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however it grows
    int rc;
    for (;;) {
        rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
        if (rc == 0) break;
        if (errno == EINTR) continue;
        // The kernel takes a process for one waiter: while a thread here
        // holds a file that a process we wait for waits for, it reports a
        // deadlock, though that thread waits for nothing and lets go soon.
        if (wait && errno == EDEADLK) {
            usleep(1000);
            continue;
        }
        break;
    }
    const int err = errno;

    pthread_mutex_lock(&table_mutex);
    entry_s* e = find_file(st.st_dev, st.st_ino);
    if (e) {  // always there: only this thread removes it
        if (rc == 0)
            e->held = true;
        else
            remove_entry(e);
    }
    pthread_cond_broadcast(&table_changed);
    pthread_mutex_unlock(&table_mutex);
    if (rc != 0) {
        errno = err == EACCES || err == EAGAIN ? EWOULDBLOCK : err;
        return -1;
    }
    return 0;
}

int lockfd_unlock(int fd) {
    if (fd < 0) return 0;
    pthread_mutex_lock(&table_mutex);
    int rc = 0;
    for (int i = 0; i < entry_count; i++) {
        if (entries[i].fd != fd || !entries[i].held) continue;
        remove_entry(&entries[i]);
        // Closed under the mutex, so no lock of the file can be taken by
        // another thread before this close has dropped ours.
        rc = close(fd);
        break;
    }
    pthread_mutex_unlock(&table_mutex);
    return rc;
}

int lockfd_close(int fd) {
    if (fd < 0) return 0;
    pthread_mutex_lock(&table_mutex);
    // Closed under the mutex: a lock of its file taken by another thread
    // is listed first, and this close then waits for it.
    struct stat st;
    if (entry_count > 0 && fstat(fd, &st) == 0 && find_file(st.st_dev, st.st_ino)) {
        // Room was made when the lock was taken; more can be needed when
        // many descriptors wait, and without it the descriptor stays open.
        const bool room = reserve_one(deferred, deferred_count, deferred_capacity);
        if (room) deferred[deferred_count++] = {st.st_dev, st.st_ino, fd};
        pthread_mutex_unlock(&table_mutex);
        if (room) return 0;
        errno = ENOMEM;
        return -1;
    }
    const int rc = close(fd);
    const int saved = errno;
    pthread_mutex_unlock(&table_mutex);
    errno = saved;
    return rc;
}

bool lockfd_held(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    pthread_mutex_lock(&table_mutex);
    const bool held = find_file(st.st_dev, st.st_ino) != nullptr;
    pthread_mutex_unlock(&table_mutex);
    return held;
}

int lockfd_count() {
    pthread_mutex_lock(&table_mutex);
    int n = 0;
    for (int i = 0; i < entry_count; i++) n += entries[i].held;
    pthread_mutex_unlock(&table_mutex);
    return n;
}
