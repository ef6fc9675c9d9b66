/*
 * Reads clocks, sleeps, and converts between dates and time_t in the local time zone. The plain
 * time_ functions add monotonic progress to a wall-clock reading kept in the two anchors, so
 * setting the system clock later does not move them. The _realtime ones read the wall clock afresh
 * and do follow such changes, so readings from the two families should not be subtracted from each
 * other.
 */
#include "runtime/clock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Anchor: real-time and monotonic readings at first use. Set without a lock;
// racing first callers each store a pair, which shifts later readings by at
// most the gap between their reads.
static uint64_t g_anchor_real;
static uint64_t g_anchor_mono;

static inline uint64_t ts_ns(const struct timespec& ts) {
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

static uint64_t anchored_ns() {
    struct timespec mono;
    if (clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return 0;
    uint64_t m = ts_ns(mono);
    uint64_t real_anchor = __atomic_load_n(&g_anchor_real, __ATOMIC_ACQUIRE);
    uint64_t mono_anchor;
    if (real_anchor == 0) {
        struct timespec real;
        // If the real-time read fails, 0 is stored, which still means "no anchor": this call
        // returns 0 and the next one tries again.
        uint64_t r = clock_gettime(CLOCK_REALTIME, &real) == 0 ? ts_ns(real) : 0;
        // The monotonic half goes first and the release store publishes it: a thread that loads a
        // nonzero g_anchor_real with acquire also sees a g_anchor_mono already set.
        __atomic_store_n(&g_anchor_mono, m, __ATOMIC_RELAXED);
        __atomic_store_n(&g_anchor_real, r, __ATOMIC_RELEASE);
        real_anchor = r;
        mono_anchor = m;
    } else {
        mono_anchor = __atomic_load_n(&g_anchor_mono, __ATOMIC_RELAXED);
    }
    // Anchored at monotonic 50 s and real 1000 s, a monotonic reading of 53 s gives 1003 s.
    return m - mono_anchor + real_anchor;
}

uint64_t time_nsec() { return anchored_ns(); }
uint64_t time_usec() { return anchored_ns() / 1000; }
uint64_t time_msec() { return anchored_ns() / 1000000; }
uint64_t time_sec() { return anchored_ns() / 1000000000ULL; }
uint64_t get_clock_us() { return time_usec(); }

static uint64_t realtime_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return ts_ns(ts);
}

uint64_t time_nsec_realtime() { return realtime_ns(); }
uint64_t time_usec_realtime() { return realtime_ns() / 1000; }
uint64_t time_msec_realtime() { return realtime_ns() / 1000000; }
uint64_t time_sec_realtime() { return realtime_ns() / 1000000000ULL; }

uint64_t time_leftms_fromus(uint64_t now_us, uint64_t start_us, uint64_t timeout_ms) {
    // A deadline past the clock's range never comes: saturate, don't wrap.
    uint64_t end_us = timeout_ms > (UINT64_MAX - start_us) / 1000 ? UINT64_MAX : start_us + timeout_ms * 1000;
    // Keeps the unsigned subtraction from wrapping. The division rounds down, so 1500 us left
    // gives 1, and less than a millisecond left gives 0, as an expired deadline does.
    if (now_us >= end_us) return 0;
    return (end_us - now_us) / 1000;
}

void get_future_clock_timespec(struct timespec* ts, int ms) {
    if (clock_gettime(CLOCK_REALTIME, ts) != 0) {
        ts->tv_sec = time(NULL);
        ts->tv_nsec = 0;
    }
    // Both parts take the sign of ms, and the remainder stays under one second, so a single carry
    // or borrow is enough. For 12.2 s and ms = -1500: 11 s and -300000000 ns, then 10 s and
    // 700000000 ns.
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts->tv_nsec > 999999999L) {
        ts->tv_nsec -= 1000000000L;
        ts->tv_sec += 1;
    } else if (ts->tv_nsec < 0) {  // a negative ms borrows; pthread waits refuse negative nanoseconds
        ts->tv_nsec += 1000000000L;
        ts->tv_sec -= 1;
    }
}

namespace zolvex {

// With whole set, a sleep cut short by a signal resumes with the time left in rem; otherwise the
// first signal ends it, and the caller is not told.
static void sleep_ns(uint64_t ns, bool whole) {
    if (ns == 0) return;
    struct timespec req, rem;
    req.tv_sec = (time_t)(ns / 1000000000ULL);
    req.tv_nsec = (long)(ns % 1000000000ULL);
    while (nanosleep(&req, &rem) != 0 && errno == EINTR && whole) req = rem;
}

void usleep(uint64_t us) { sleep_ns(us * 1000, true); }
void msleep(unsigned long ms) { sleep_ns((uint64_t)ms * 1000000ULL, true); }
void usleep_interruptible(uint64_t us) { sleep_ns(us * 1000, false); }
void msleep_interruptible(unsigned long ms) { sleep_ns((uint64_t)ms * 1000000ULL, false); }

}  // namespace zolvex

static int two_digits(const char* p) {
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Reads day, month, year, hour, minute and second as two digits each and ignores what follows:
// "311219235959" is 31 December 2019, 23:59:59 local time. Years 14 to 20 are accepted.
time_t make_time(const char* text) {
    // A short or malformed text has no date in it.
    if (!text || strlen(text) < 12) return 0;
    int f[6];
    for (int i = 0; i < 6; i++) {
        f[i] = two_digits(text + 2 * i);
        if (f[i] < 0) return 0;
    }
    int day = f[0], mon = f[1], year = f[2], hour = f[3], min = f[4], sec = f[5];
    if (day < 1 || day > 31 || mon < 1 || mon > 12 || year < 14 || year > 20 || hour > 23 || min > 59 ||
        sec > 59)
        return 0;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_mday = day;
    tm.tm_mon = mon - 1;
    tm.tm_year = 2000 + year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // Lets mktime decide whether daylight saving applies; 0 would shift summer times by an hour.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Three letters per month, so month index times 3 is the offset; build_time divides by 3 to go
// back.
static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

int time_to_date_string(unsigned t, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    buf[0] = 0;
    time_t tt = (time_t)t;
    struct tm tm;
    if (!localtime_r(&tt, &tm)) return 0;
    int n = snprintf(buf, (size_t)size, "%.*s %02d, %d", 3, kMonths + 3 * tm.tm_mon, tm.tm_mday, tm.tm_year + 1900);
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    // snprintf returns the length it wanted, so a cut text reports what buf holds: "Mar 05, 2019"
    // with size 8 leaves "Mar 05," and returns 7.
    return n < size ? n : size - 1;
}

static time_t build_time(const char* date, const char* time_text, bool print) {
    char mon[4] = {0};
    int day = 0, year = 0, hour = 0, min = 0, sec = 0;
    if (!date || !time_text || sscanf(date, "%3s %d %d", mon, &day, &year) != 3 ||
        sscanf(time_text, "%d:%d:%d", &hour, &min, &sec) != 3)
        return 0;
    const char* p = strstr(kMonths, mon);
    // "Mar" is found at offset 6, giving month 2. The length test stops a shorter piece such as
    // "Ma" from matching; a name not found counts as January.
    int month = p && strlen(mon) == 3 ? (int)(p - kMonths) / 3 : 0;
    if (print)
        fprintf(stderr, "%d %d %d %d %d %d (%s) (%s)\n", year, month + 1, day, hour, min, sec, __DATE__, __TIME__);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

time_t parse_gcc_date_time(const char* date, const char* time_text) { return build_time(date, time_text, true); }

time_t cvt_date(const char* date, const char* time_text) { return build_time(date, time_text, false); }

uint64_t get_build_age(const char* date, const char* time_text) {
    time_t built = cvt_date(date, time_text);
    time_t now = time(NULL);
    // A build time ahead of the clock gives 0 instead of a negative difference turned into a huge
    // unsigned age.
    return now > built ? (uint64_t)(now - built) : 0;
}
