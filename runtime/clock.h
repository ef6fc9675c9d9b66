// Time readings and sleeps.
//
// The anchored clock is the monotonic clock shifted to read like the
// real-time clock at its first use: durations and ages come from it, and it
// never jumps when the system time is set.
#pragma once

#include <stdint.h>
#include <time.h>

uint64_t time_nsec();
uint64_t time_usec();
uint64_t time_msec();
uint64_t time_sec();
uint64_t get_clock_us();

uint64_t time_nsec_realtime();
uint64_t time_usec_realtime();
uint64_t time_msec_realtime();
uint64_t time_sec_realtime();

// Whole milliseconds left until start_us + timeout_ms, 0 when past.
uint64_t time_leftms_fromus(uint64_t now_us, uint64_t start_us, uint64_t timeout_ms);
// Real-time clock now + ms, for pthread deadlines.
void get_future_clock_timespec(struct timespec* ts, int ms);

// Scoped so that they never clash with the C library's usleep.
namespace zolvex {
// Sleeps the whole time across interruptions.
void usleep(uint64_t us);
void msleep(unsigned long ms);
// Returns early at the first interruption by a signal.
void usleep_interruptible(uint64_t us);
void msleep_interruptible(unsigned long ms);
}  // namespace zolvex

// "DDMMYYhhmmss" local time (year 14-20); 0 for a field out of range.
time_t make_time(const char* text);
// "Mon DD, YYYY"; returns the length written, 0 and "" on failure.
int time_to_date_string(unsigned t, char* buf, int size);
// Compiler build date ("Mmm dd yyyy") and time ("hh:mm:ss") to a time_t.
time_t parse_gcc_date_time(const char* date, const char* time);
time_t cvt_date(const char* date, const char* time);
// Seconds since the build, never negative.
uint64_t get_build_age(const char* date, const char* time);
