// Asynchronous logger.
//
// log_async formats a message straight into one process-wide ring under a
// lock and returns; one worker thread writes the entries, in order, to the
// primary descriptor (standard output), an optional second descriptor and an
// optional callback. A full ring drops its oldest entries; a message larger
// than the ring is cut and ends in "...". log_sync writes at once and is safe
// to call from a crash handler.
//
// The logger adds nothing to a message. Library call sites log at level 0:
//   log_async(0, NULL, "E%s (%u): text\n", log_timestamp(), log_threadid());
// Level 0 always passes; another level passes when (level & mask) != 0.
//
// Stopping. log_shutdown drops what is queued; the exit handler first writes
// what was queued when the exit began (lines queued meanwhile do not hold it
// up), then stops. Neither waits more than a few seconds for a worker stuck
// in a callback or a write: that worker is left to end by itself. Both may
// be called from inside the callback (exit() there included): the line in
// hand is still written, and at exit the lines queued before it too (to the
// descriptors; the callback that is exiting is not called again).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

typedef void (*log_callback_t)(int level, const char* tag, const char* text, const char* unused);

int log_init(size_t size, int mask);
int log_shutdown();

int log_async(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vlog_async(int level, const char* tag, const char* fmt, va_list ap);
int log_sync(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vlog_sync(int level, const char* tag, const char* fmt, va_list ap);

// 0 once the ring is empty and its last line written, 1 on time-out, -1 when
// not running. Negative ms waits without limit. On the worker's own thread
// (inside the callback) nothing can drain while it waits: 0 when nothing is
// queued, else -1 at once.
int log_wait_empty(int timeout_ms);
int log_wait_empty();

int log_setfd(int fd);
int log_setpath(const char* path);
void log_setlevel(int mask);
int log_level();
int log_is_debug();
int log_set_callback(log_callback_t cb);
int log_fd();
FILE* log_fp();
int log_flush();

// "DDMM-hhmmss-mmm" local time, in a per-thread buffer overwritten by the next call.
const char* log_timestamp();
const char* log_timestamp_iso8601();
// The formatting behind log_timestamp, for a given local time.
int log_format_timestamp(char* buf, size_t size, const struct tm* tm, unsigned ms);
uint64_t log_timestamp_ms();
uint32_t log_timestamp32();
unsigned log_threadid();

void log_exit_handler();

// Writes all n bytes to fd, going on after short writes and interruptions;
// gives up silently on any other error. Async-signal-safe (the crash report uses it).
void log_write_fd(int fd, const char* p, size_t n);

// Introspection for tests: the synchronous buffer's size and the dropped count.
size_t log_sync_buffer_size();
uint32_t log_dropped_count();

// Shorthands for the library's two line prefixes.
#define LOG_E(fmt, ...) log_async(0, NULL, "E%s (%u): " fmt, log_timestamp(), log_threadid(), ##__VA_ARGS__)
#define LOG_CRITICAL(fmt, ...) \
    log_async(0, NULL, "**CRITICAL**%s (%u): " fmt, log_timestamp(), log_threadid(), ##__VA_ARGS__)
