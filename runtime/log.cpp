#include "runtime/log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "runtime/clock.h"
#include "runtime/cond.h"
#include "runtime/thread.h"

// One queued message. Entries start at multiples of 8 from the ring's start;
// the tag and its zero follow the header, then the text and its zero.
struct log_entry_s {
    int32_t level;
    uint64_t tag_off;
    uint64_t tag_len;
    uint64_t text_off;
    uint64_t text_len;
    uint32_t seq;
    uint64_t next;  // offset of the next newer entry; 0 in the newest
};
static_assert(sizeof(log_entry_s) == 56, "ring entry header is 56 bytes");
static_assert(offsetof(log_entry_s, tag_off) == 8 && offsetof(log_entry_s, seq) == 40 &&
                  offsetof(log_entry_s, next) == 48,
              "ring entry header layout");

enum { HDR = 56, WAKE_BATCH = 10 };

// How long stopping waits for the worker: first for the lines queued when an
// exit began, then for the worker to end. A worker that does not end in time
// (a callback or a descriptor that blocks) is left to end by itself.
enum { STOP_WAIT_MS = 5000 };

// One worker's own state. What it writes from is its own, so that stopping
// the logger (even from inside the callback, on the worker's thread) never
// frees the text in its hands.
struct log_worker_s {
    pthread_t thread;
    char* out_buf;      // copy of the entry in hand; ring-sized
    int finished;       // under the lock: the worker has left its loop
    int detach;         // under the lock: nobody joins it; it frees this itself
    // The entry in hand while the callback runs: touched by this worker's
    // thread only, so an exit from inside the callback can still write it.
    const char* hand_text;
    uint64_t hand_len;
};

struct logger_s {
    int initialised;  // atomic
    int running;      // guarded by the lock
    int mask;
    uint64_t head, tail, last, count;  // count is atomic for unlocked looks
    pthread_t worker;
    cond_var_s wake;   // its mutex is the logger's lock
    cond_var_s empty;  // set when the worker takes the last entry
    char* ring;
    uint64_t size;
    char* sync_buf;
    size_t sync_size;
    log_worker_s* worker_state;  // the running worker; null when stopped
    uint32_t written_seq;        // sequence number of the last entry written out
    log_callback_t callback;
    FILE* fp;
    int fd;
    int fd2;
    uint32_t next_seq;
    uint32_t dropped;
    int empty_waiters;  // atomic: callers inside log_wait_empty
    int worker_waits;   // atomic: worker waits in progress
    int sync_busy;      // atomic try-lock of the synchronous buffer
    int writing;        // atomic: the worker holds a taken entry not yet written out
};

static logger_s logger = {
    .initialised = 0, .running = 0, .mask = 0, .head = 0, .tail = 0, .last = 0, .count = 0, .worker = 0,
    .wake = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0},
    .empty = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0},
    .ring = NULL, .size = 0, .sync_buf = NULL, .sync_size = 0, .worker_state = NULL, .written_seq = 0,
    .callback = NULL, .fp = NULL,
    .fd = 1, .fd2 = 0, .next_seq = 1, .dropped = 0, .empty_waiters = 0, .worker_waits = 0, .sync_busy = 0, .writing = 0,
};

static thread_local char tls_timestamp_buffer[64];
static thread_local char tls_iso_timestamp[64];
// Set on a worker's own thread: its callback may stop the logger or exit.
static thread_local log_worker_s* tls_worker;
// Set while this thread owns the synchronous buffer (a callback of log_sync
// that exits must not wait for itself to release it).
static thread_local int tls_sync_owner;
// The synchronous line whose callback is running on this thread; an exit
// from that callback writes it.
static thread_local const char* tls_sync_text;
static thread_local size_t tls_sync_len;
// The last worker state and synchronous buffer left to a thread that still
// used them when the logger stopped (kept reachable, never reused).
static log_worker_s* g_left_worker;
static char* g_left_sync_buf;

#define LOCK() pthread_mutex_lock(&logger.wake.mutex)
#define UNLOCK() pthread_mutex_unlock(&logger.wake.mutex)

static inline int is_init() { return __atomic_load_n(&logger.initialised, __ATOMIC_ACQUIRE); }
static inline uint64_t queued() { return __atomic_load_n(&logger.count, __ATOMIC_ACQUIRE); }
static inline void set_queued(uint64_t n) { __atomic_store_n(&logger.count, n, __ATOMIC_RELEASE); }
// Entries not yet written out: queued ones and the one in the worker's hands.
// Waiting for "empty" means waiting for this to reach 0, so a caller that
// drained the logger knows its lines were written.
static inline uint64_t pending() { return queued() + (uint64_t)__atomic_load_n(&logger.writing, __ATOMIC_ACQUIRE); }
static inline uint64_t round8(uint64_t n) { return (n + 7) & ~(uint64_t)7; }
static inline log_entry_s* entry_at(uint64_t off) { return (log_entry_s*)(logger.ring + off); }

static int passes(int level) { return level == 0 || (level & __atomic_load_n(&logger.mask, __ATOMIC_RELAXED)) != 0; }

void log_write_fd(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= (size_t)w;
    }
}

static void write_out(const char* text, size_t len) {
    int fd = __atomic_load_n(&logger.fd, __ATOMIC_RELAXED);
    int fd2 = __atomic_load_n(&logger.fd2, __ATOMIC_RELAXED);
    if (fd > 0) log_write_fd(fd, text, len);
    if (fd2 > 0) log_write_fd(fd2, text, len);
}

// Removes the oldest entry e from the queue (lock held).
static void unlink_head(const log_entry_s* e) {
    uint64_t n = queued() - 1;
    set_queued(n);
    if (n == 0)
        logger.head = logger.tail = logger.last = 0;
    else
        logger.head = e->next;
}

// Called with the lock held and at least one entry queued.
static void drop_oldest() {
    logger.dropped++;
    unlink_head(entry_at(logger.head));
}

static void* log_worker_thread_func(void*);

int log_init(size_t size, int mask) {
    if (is_init() || size == 0) return -1;
    log_worker_s* w = NULL;
    LOCK();
    if (is_init()) {
        UNLOCK();
        return -1;
    }
    __atomic_store_n(&logger.mask, mask, __ATOMIC_RELAXED);
    logger.size = size;
    logger.next_seq = 1;
    logger.dropped = 0;
    logger.sync_size = size <= 102399 ? 1024 : size / 100;
    logger.written_seq = 0;
    logger.ring = (char*)malloc(size);
    logger.sync_buf = (char*)malloc(logger.sync_size);
    w = (log_worker_s*)calloc(1, sizeof(log_worker_s));
    if (w) w->out_buf = (char*)malloc(size);
    if (!logger.ring || !logger.sync_buf || !w || !w->out_buf) goto fail;
    logger.head = logger.tail = logger.last = 0;
    set_queued(0);
    __atomic_store_n(&logger.writing, 0, __ATOMIC_RELEASE);
    logger.running = 1;
    logger.worker_state = w;
    logger.wake.done = logger.wake.waiting = 0;
    // A worker stopped from its own callback may still be waking waiters on
    // this event: the reset is atomic, and waiters keep their own count.
    cond_reset(&logger.empty);
    if (pthread_create(&w->thread, NULL, log_worker_thread_func, w) != 0) {
        logger.running = 0;
        logger.worker_state = NULL;
        goto fail;
    }
    logger.worker = w->thread;
    __atomic_store_n(&logger.initialised, 1, __ATOMIC_RELEASE);
    UNLOCK();
    {
        static int registered;
        if (!registered) {
            registered = 1;
            atexit(log_exit_handler);
        }
    }
    return 0;
fail:
    free(logger.ring);
    free(logger.sync_buf);
    logger.ring = logger.sync_buf = NULL;
    if (w) free(w->out_buf);
    free(w);
    UNLOCK();
    return -1;
}

static bool past(uint64_t deadline_ms) { return time_msec() >= deadline_ms; }

// Takes the oldest entry (lock held, one queued) into w's buffer.
static void take_entry(log_worker_s* w, int* level, const char** tag, const char** text, uint64_t* len,
                       uint32_t* seq) {
    log_entry_s* e = entry_at(logger.head);
    *level = e->level;
    const uint64_t tlen = e->tag_len;
    *len = e->text_len;
    *seq = e->seq;
    // Copy out: once the lock is released producers may reuse these bytes.
    char* t = w->out_buf;
    char* x = w->out_buf + tlen + 1;
    memcpy(t, logger.ring + e->tag_off, tlen + 1);
    memcpy(x, logger.ring + e->text_off, *len);
    x[*len] = 0;
    *tag = t;
    *text = x;
    unlink_head(e);
}

// The exit drain on the worker's own thread (its callback called exit):
// nobody else can write, so the entry in hand and the entries queued up to
// `upto` go to the descriptors from here, without the callback that is exiting.
static void drain_on_worker(log_worker_s* w, uint32_t upto) {
    if (w->hand_text) {
        write_out(w->hand_text, w->hand_len);
        w->hand_text = NULL;
    }
    LOCK();
    while (queued() > 0 && logger.worker_state == w && (int32_t)(entry_at(logger.head)->seq - upto) <= 0) {
        int level;
        const char *tag, *text;
        uint64_t len;
        uint32_t seq;
        take_entry(w, &level, &tag, &text, &len, &seq);
        UNLOCK();
        write_out(text, len);
        LOCK();
    }
    UNLOCK();
}

// The exit drain: waits until what was queued when it began has been written
// (entries queued meanwhile do not hold it up), or until the deadline.
static void drain_for_exit(uint64_t deadline_ms) {
    LOCK();
    log_worker_s* w = logger.worker_state;
    const uint32_t upto = logger.next_seq - 1;
    UNLOCK();
    if (!w) return;
    if (w == tls_worker) {
        drain_on_worker(w, upto);
        return;
    }
    cond_signal(&logger.wake);
    for (;;) {
        LOCK();
        bool done = !is_init() || logger.worker_state != w || pending() == 0 ||
                    (int32_t)(logger.written_seq - upto) >= 0;
        UNLOCK();
        if (done || past(deadline_ms)) return;
        zolvex::usleep(200);
    }
}

static void stop(bool drain) {
    if (!is_init()) return;
    const uint64_t deadline = time_msec() + STOP_WAIT_MS;
    // Exiting from the callback of a synchronous line: that line goes first.
    if (drain && tls_sync_text) {
        write_out(tls_sync_text, tls_sync_len);
        tls_sync_text = NULL;
    }
    if (drain) drain_for_exit(deadline);
    LOCK();
    if (!is_init()) {
        UNLOCK();
        return;
    }
    // Later calls see the logger down before anything is freed.
    __atomic_store_n(&logger.initialised, 0, __ATOMIC_RELEASE);
    logger.running = 0;
    log_worker_s* w = logger.worker_state;
    logger.worker_state = NULL;
    // On the worker's own thread (from its callback) it cannot be joined: it
    // ends by itself once the callback returns, and frees its own state.
    if (w && w == tls_worker) {
        w->detach = 1;
        g_left_worker = w;
    }
    pthread_cond_broadcast(&logger.wake.cond);
    UNLOCK();
    if (w && w != tls_worker) {
        bool finished = false, left = false;
        while (!finished && !left) {
            LOCK();
            finished = w->finished;
            // Out of time: leave it to end (and free itself) on its own.
            if (!finished && past(deadline)) {
                w->detach = 1;
                g_left_worker = w;
                left = true;
            }
            UNLOCK();
            if (!finished && !left) zolvex::usleep(200);
        }
        if (finished) {
            pthread_join(w->thread, NULL);
            free(w->out_buf);
            free(w);
        }
    }
    // A synchronous writer that got in before the flag fell may still be
    // formatting into its buffer: wait for it before the buffer goes. One
    // that does not finish in time (or is this very thread, a callback of
    // log_sync stopping the logger) keeps it.
    bool own_sync = !tls_sync_owner;
    if (own_sync) {
        while (__atomic_exchange_n(&logger.sync_busy, 1, __ATOMIC_ACQUIRE)) {
            if (past(deadline)) {
                own_sync = false;
                break;
            }
            sched_yield();
        }
    }
    LOCK();
    cond_reset(&logger.wake);
    cond_reset(&logger.empty);
    free(logger.ring);
    if (own_sync)
        free(logger.sync_buf);
    else
        g_left_sync_buf = logger.sync_buf;
    logger.ring = logger.sync_buf = NULL;
    logger.head = logger.tail = logger.last = 0;
    set_queued(0);
    __atomic_store_n(&logger.writing, 0, __ATOMIC_RELEASE);
    // A callback belongs to the run that installed it.
    __atomic_store_n(&logger.callback, (log_callback_t)NULL, __ATOMIC_RELEASE);
    UNLOCK();
    if (own_sync) __atomic_store_n(&logger.sync_busy, 0, __ATOMIC_RELEASE);
    // Wake any caller still waiting for the queue to drain.
    cond_broadcast(&logger.empty);
}

int log_shutdown() {
    if (!is_init()) return -1;
    stop(false);
    return 0;
}

void log_exit_handler() { stop(true); }

int vlog_async(int level, const char* tag, const char* fmt, va_list ap) {
    if (!is_init()) return -1;
    if (!passes(level)) return 0;
    if (!tag) tag = "";
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(NULL, 0, fmt, measure);
    va_end(measure);
    if (n < 0) return -1;
    const uint64_t tlen = strlen(tag);
    uint64_t need = round8(HDR + tlen + 1 + (uint64_t)n + 1);
    uint64_t room = (uint64_t)n + 1;  // the text's bytes with its zero

    LOCK();
    if (!is_init()) {
        UNLOCK();
        return -1;
    }
    const uint64_t S = logger.size;
    uint64_t pos = 0;
    bool placed = false;
    while (!placed) {
        const uint64_t H = logger.head, T = logger.tail, cnt = queued();
        bool full = cnt > 0 && H == T;
        if (!full) {
            uint64_t at_tail = T >= H ? S - T : H - T;
            uint64_t at_start = T >= H ? H : 0;
            if (at_tail > S || at_start > S)
                fputs("available space calculation error: something wrong\n", stdout);
            if (at_tail >= need) {
                pos = T;
                placed = true;
                break;
            }
            if (at_start >= need) {
                pos = 0;
                placed = true;
                break;
            }
        }
        if (cnt == 0) break;  // even the empty ring is too small
        drop_oldest();
    }
    if (!placed) {
        // Larger than the whole ring: cut the text to fill it.
        if (S < tlen + 93) {
            UNLOCK();
            cond_signal_if_waiting(&logger.wake);
            return -1;
        }
        room = S - HDR - (tlen + 1) - 4;
        need = (room + tlen + 64) & ~(uint64_t)7;
        if (need > S) {
            fputs("Logic error: Truncated message still doesn't fit\n", stdout);
            UNLOCK();
            cond_signal_if_waiting(&logger.wake);
            return -1;
        }
        pos = 0;
    }

    log_entry_s* e = entry_at(pos);
    e->level = level;
    e->tag_off = pos + HDR;
    e->tag_len = tlen;
    e->text_off = pos + HDR + tlen + 1;
    e->text_len = room - 1;
    e->next = 0;
    e->seq = logger.next_seq++;
    memcpy(logger.ring + e->tag_off, tag, tlen + 1);
    char* text = logger.ring + e->text_off;
    int w = vsnprintf(text, room, fmt, ap);
    if (w < 0) {
        text[0] = 0;
        e->text_len = 0;
    } else if ((uint64_t)w >= room) {
        // Cut: keep room - 4 bytes and mark the cut.
        memcpy(text + room - 4, "...", 4);
        e->text_len = room - 1;
    } else {
        e->text_len = (uint64_t)w;
    }

    logger.tail = pos + need;
    uint64_t cnt = queued();
    if (cnt == 0) {
        logger.head = logger.last = pos;
    } else {
        entry_at(logger.last)->next = pos;
        logger.last = pos;
    }
    set_queued(cnt + 1);
    bool wake = cnt + 1 < WAKE_BATCH || __atomic_load_n(&logger.worker_waits, __ATOMIC_RELAXED) > 0;
    UNLOCK();
    if (wake) cond_signal_if_waiting(&logger.wake);
    return 0;
}

int log_async(int level, const char* tag, const char* fmt, ...) {
    if (!passes(level)) return is_init() ? 0 : -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = vlog_async(level, tag, fmt, ap);
    va_end(ap);
    return rc;
}

static void* log_worker_thread_func(void* arg) {
    log_worker_s* w = (log_worker_s*)arg;
    tls_worker = w;
    thread_alt_signal_stack();
    thread_set_self_priority(-1);
    uint32_t last_seq = 0, last_dropped = 0;
    LOCK();
    for (;;) {
        // A stop (or a stop and a new start) from inside the callback ends
        // this worker: the logger then belongs to another, or to none.
        while (queued() == 0 && logger.running && logger.worker_state == w) {
            __atomic_add_fetch(&logger.worker_waits, 1, __ATOMIC_RELAXED);
            cond_wait_locked(&logger.wake);
            __atomic_sub_fetch(&logger.worker_waits, 1, __ATOMIC_RELAXED);
        }
        if (!logger.running || logger.worker_state != w) break;

        int level;
        const char *tag, *text;
        uint64_t len;
        uint32_t seq;
        __atomic_store_n(&logger.writing, 1, __ATOMIC_RELEASE);
        take_entry(w, &level, &tag, &text, &len, &seq);

        const uint32_t dropped = logger.dropped;
        if (seq != last_seq + (dropped - last_dropped) + 1)
            fprintf(stdout, "out of sequence: seq %u last %u dropped %u last dropped %u diff %u entries %zd\n", seq,
                    last_seq, dropped, last_dropped, dropped - last_dropped, (ssize_t)queued());
        last_seq = seq;
        last_dropped = dropped;
        UNLOCK();

        w->hand_text = text;
        w->hand_len = len;
        log_callback_t cb = __atomic_load_n(&logger.callback, __ATOMIC_ACQUIRE);
        if (cb) cb(level, tag, text, NULL);
        // An exit from inside the callback has written it already.
        if (w->hand_text) write_out(text, len);
        w->hand_text = NULL;

        LOCK();
        if (logger.worker_state != w) break;
        logger.written_seq = seq;
        __atomic_store_n(&logger.writing, 0, __ATOMIC_RELEASE);
        if (queued() == 0 && __atomic_load_n(&logger.empty_waiters, __ATOMIC_ACQUIRE) > 0)
            cond_broadcast(&logger.empty);
    }
    w->finished = 1;
    const bool detach = w->detach;
    UNLOCK();
    tls_worker = NULL;
    if (detach) {
        pthread_detach(pthread_self());
        LOCK();
        if (g_left_worker == w) g_left_worker = NULL;
        UNLOCK();
        free(w->out_buf);
        free(w);
    }
    return NULL;
}

int log_wait_empty(int timeout_ms) {
    if (!is_init()) return -1;
    // On the worker's own thread (inside the callback) nothing drains while
    // it waits: the entry in hand is its own, and queued ones cannot be had.
    if (tls_worker) {
        LOCK();
        bool own = logger.worker_state == tls_worker;
        UNLOCK();
        if (own) return queued() == 0 ? 0 : -1;
    }
    if (pending() == 0) return 0;
    cond_signal(&logger.wake);
    LOCK();
    if (pending() > 0) cond_reset(&logger.empty);
    UNLOCK();
    if (pending() == 0) return 0;
    for (int i = 0; i < 10; i++) {
        zolvex::usleep_interruptible(100);
        if (pending() == 0) return 0;
    }
    // Count ourselves before the last look, so the worker cannot empty the
    // queue without signalling us.
    __atomic_add_fetch(&logger.empty_waiters, 1, __ATOMIC_ACQ_REL);
    int rc;
    LOCK();
    bool empty_now = pending() == 0 || !is_init();
    UNLOCK();
    if (empty_now)
        rc = 0;
    else if (timeout_ms < 0)
        rc = cond_wait_for_done(&logger.empty);
    else
        rc = cond_wait_timeout(&logger.empty, (unsigned)timeout_ms);
    __atomic_sub_fetch(&logger.empty_waiters, 1, __ATOMIC_ACQ_REL);
    return rc;
}

int log_wait_empty() { return log_wait_empty(1000); }

int vlog_sync(int level, const char* tag, const char* fmt, va_list ap) {
    if (!is_init()) return -1;
    if (!passes(level)) return 0;
    if (!tag) tag = "";
    // A crashing thread may hold anything: never block here. If the shared
    // buffer stays busy, format on the stack instead.
    int spins = 0;
    bool owned = false;
    while (!(owned = !__atomic_exchange_n(&logger.sync_busy, 1, __ATOMIC_ACQUIRE)) && spins < 2000) {
        spins++;
        sched_yield();
    }
    // Owning the buffer keeps a shutdown from freeing it; look again whether
    // the logger is still up now that it cannot go down under us.
    if (owned && !is_init()) {
        __atomic_store_n(&logger.sync_busy, 0, __ATOMIC_RELEASE);
        return -1;
    }
    if (owned) tls_sync_owner = 1;
    char stack_buf[1024];
    char* buf = owned ? logger.sync_buf : stack_buf;
    size_t size = owned ? logger.sync_size : sizeof stack_buf;
    int n = vsnprintf(buf, size, fmt, ap);
    int rc = -1;
    if (n >= 0) {
        size_t len = (size_t)n >= size ? size - 1 : (size_t)n;
        tls_sync_text = buf;
        tls_sync_len = len;
        log_callback_t cb = __atomic_load_n(&logger.callback, __ATOMIC_ACQUIRE);
        if (cb) cb(level, tag, buf, NULL);
        if (tls_sync_text) write_out(buf, len);
        tls_sync_text = NULL;
        rc = 0;
    }
    if (owned) {
        tls_sync_owner = 0;
        __atomic_store_n(&logger.sync_busy, 0, __ATOMIC_RELEASE);
    }
    return rc;
}

int log_sync(int level, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = vlog_sync(level, tag, fmt, ap);
    va_end(ap);
    return rc;
}

int log_setfd(int fd) {
    if (!is_init()) return 0;
    if (fd >= 0) __atomic_store_n(&logger.fd, fd, __ATOMIC_RELAXED);
    return 1;
}

int log_setpath(const char* path) {
    if (!path) {
        int old = __atomic_exchange_n(&logger.fd2, 0, __ATOMIC_ACQ_REL);
        if (old > 0) close(old);
        return 0;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    __atomic_store_n(&logger.fd2, fd, __ATOMIC_RELEASE);
    return fd;
}

void log_setlevel(int mask) {
    if (!is_init()) return;
    LOCK();
    __atomic_store_n(&logger.mask, mask, __ATOMIC_RELAXED);
    UNLOCK();
}

int log_level() { return __atomic_load_n(&logger.mask, __ATOMIC_RELAXED); }
int log_is_debug() { return log_level(); }

int log_set_callback(log_callback_t cb) {
    if (!is_init()) return -1;
    LOCK();
    __atomic_store_n(&logger.callback, cb, __ATOMIC_RELEASE);
    UNLOCK();
    return 0;
}

int log_fd() { return __atomic_load_n(&logger.fd, __ATOMIC_RELAXED); }

FILE* log_fp() {
    if (logger.fp) return logger.fp;
    int fd = log_fd();
    if (fd == 1) return stdout;
    if (fd == 2) return stderr;
    logger.fp = fdopen(fd, "w");
    return logger.fp;
}

int log_flush() {
    int rc = 0;
    int fd = log_fd(), fd2 = __atomic_load_n(&logger.fd2, __ATOMIC_RELAXED);
    if (logger.fp && fflush(logger.fp) != 0) rc = -1;
    if (fd == 1 && fflush(stdout) != 0) rc = -1;
    if (fd == 2 && fflush(stderr) != 0) rc = -1;
    if (fd > 2 && fsync(fd) != 0) rc = -1;
    if (fd2 > 0 && fsync(fd2) != 0) rc = -1;
    return rc;
}

static void now_local(struct tm* tm, unsigned* ms) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    localtime_r(&t, tm);
    *ms = (unsigned)(ts.tv_nsec / 1000000);
}

int log_format_timestamp(char* buf, size_t size, const struct tm* tm, unsigned ms) {
    return snprintf(buf, size, "%02d%02d-%02d%02d%02d-%03u", tm->tm_mday, tm->tm_mon + 1, tm->tm_hour, tm->tm_min,
                    tm->tm_sec, ms);
}

const char* log_timestamp() {
    struct tm tm;
    unsigned ms;
    now_local(&tm, &ms);
    log_format_timestamp(tls_timestamp_buffer, sizeof tls_timestamp_buffer, &tm, ms);
    return tls_timestamp_buffer;
}

const char* log_timestamp_iso8601() {
    struct tm tm;
    unsigned ms;
    now_local(&tm, &ms);
    snprintf(tls_iso_timestamp, sizeof tls_iso_timestamp, "%04d-%02d-%02d %02d:%02d:%02d.%03u", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return tls_iso_timestamp;
}

uint64_t log_timestamp_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

uint32_t log_timestamp32() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint32_t)(((uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec) / 1000000ULL);
}

unsigned log_threadid() { return get_thread_id(); }

size_t log_sync_buffer_size() { return logger.sync_size; }
uint32_t log_dropped_count() {
    LOCK();
    uint32_t d = logger.dropped;
    UNLOCK();
    return d;
}

// A child forked while the logger runs has no worker: it must neither wait
// for one to drain the ring nor join it at exit. Both locks are held across
// the fork (in the worker's order) so the child never inherits one mid-update.
static void atfork_prepare() {
    LOCK();
    pthread_mutex_lock(&logger.empty.mutex);
}
static void atfork_parent() {
    pthread_mutex_unlock(&logger.empty.mutex);
    UNLOCK();
}
static void atfork_child() {
    pthread_mutex_unlock(&logger.empty.mutex);
    UNLOCK();
    pthread_cond_init(&logger.wake.cond, NULL);
    pthread_cond_init(&logger.empty.cond, NULL);
    logger.wake.waiting = logger.empty.waiting = 0;
    logger.empty_waiters = logger.worker_waits = 0;
    logger.sync_busy = 0;
    logger.writing = 0;
    logger.running = 0;
    logger.worker_state = NULL;  // the parent's; no thread runs it here
    tls_worker = NULL;
    tls_sync_owner = 0;
    __atomic_store_n(&logger.initialised, 0, __ATOMIC_RELEASE);
}

__attribute__((constructor)) static void log_register_atfork() {
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
}
