// test-label: threaded
#include "runtime/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "runtime/thread.h"

namespace {

TEST(Clock, AnchoredClockStartsAtRealTimeAndNeverGoesBack) {
    uint64_t real = time_usec_realtime();
    uint64_t anchored = time_usec();  // first anchored reading in this process
    // The larger reading is the minuend because an unsigned difference would wrap below zero; the
    // two clocks may differ by less than 100 ms.
    EXPECT_LT(anchored > real ? anchored - real : real - anchored, 100000u);
    uint64_t prev = time_msec();
    for (int i = 0; i < 100000; i++) {
        uint64_t now = time_msec();
        // Equal readings are allowed, since many fall within the same millisecond.
        ASSERT_GE(now, prev);
        prev = now;
    }
    EXPECT_GE(get_clock_us(), anchored);
}

// now and start are in microseconds, timeout and left in milliseconds. In the first row 500000 us
// have passed, so 500 of 1000 ms remain. With a 1 ms time-out and 999 us gone, the last
// microsecond rounds down to 0. A time-out already over gives 0, not a wrapped difference.
TEST(Clock, TimeLeft) {
    struct {
        uint64_t now, start, timeout, left;
    } cases[] = {
        {10500000, 10000000, 1000, 500},
        {11000000, 10000000, 1000, 0},
        {12000000, 10000000, 1000, 0},
        {10000000, 10000000, 1000, 1000},
        {10000999, 10000000, 1, 0},
        // A time-out too large to add to the start is as good as no end.
        {10000000, 10000000, UINT64_MAX, (UINT64_MAX - 10000000) / 1000},
        {15000000, 10000000, UINT64_MAX / 1000, (UINT64_MAX - 15000000) / 1000},
    };
    for (auto& c : cases) EXPECT_EQ(c.left, time_leftms_fromus(c.now, c.start, c.timeout)) << c.now;
}

TEST(Clock, FutureTimespecCarriesNanoseconds) {
    // The negative offsets make the nanoseconds borrow from the seconds: -1 ms taken at a tv_nsec
    // of 0 must give 999000000 in the second before.
    for (int ms : {0, 1, 200, 999, 1000, 1500, 60000, -1, -999, -1500}) {
        struct timespec before, ts;
        clock_gettime(CLOCK_REALTIME, &before);
        get_future_clock_timespec(&ts, ms);
        ASSERT_LT(ts.tv_nsec, 1000000000L);
        ASSERT_GE(ts.tv_nsec, 0L);
        int64_t diff_ns = ((int64_t)ts.tv_sec - before.tv_sec) * 1000000000LL + (ts.tv_nsec - before.tv_nsec);
        EXPECT_GE(diff_ns, (int64_t)ms * 1000000) << ms;
        // The second of slack allows for a delay between the two clock readings.
        EXPECT_LT(diff_ns, ((int64_t)ms + 1000) * 1000000) << ms;
    }
}

TEST(Clock, SleepsOfZeroReturnAtOnceAndSleepsLast) {
    zolvex::usleep(0);
    zolvex::msleep(0);
    zolvex::usleep_interruptible(0);
    uint64_t t0 = time_usec();
    zolvex::msleep(20);
    EXPECT_GE(time_usec() - t0, 20000u);
}

// 0 until the sleeper runs, 1 just before its sleep call, 2 once that call has returned.
std::atomic<int> g_phase;

void* sleeper(void* arg) {
    bool whole = arg != nullptr;
    g_phase = 1;
    if (whole)
        zolvex::msleep(300);
    else
        zolvex::msleep_interruptible(60000);
    g_phase = 2;
    return nullptr;
}

TEST(Clock, InterruptibleSleepEndsAtSignalWholeSleepDoesNot) {
    for (bool whole : {false, true}) {
        g_phase = 0;
        pthread_t t;
        uint64_t t0 = time_msec();
        ASSERT_EQ(0, create_thread(&t, sleeper, whole ? (void*)1 : nullptr, 0));
        while (g_phase.load() == 0) zolvex::usleep(100);
        zolvex::msleep(20);
        // Keep interrupting until the sleeper is past its sleep call.
        for (int i = 0; i < 20 && g_phase.load() == 1; i++) {
            // One signal could land between g_phase = 1 and the sleep and be lost, hence up to 20
            // of them. At the nominal pauses they take 20 + 20 * 5 = 120 ms, well inside the 300
            // ms of the whole sleep, which therefore has to outlast them.
            interrupt_thread(t);
            zolvex::msleep(5);
        }
        pthread_join(t, nullptr);
        uint64_t took = time_msec() - t0;
        if (whole)
            EXPECT_GE(took, 300u);
        else
            EXPECT_LT(took, 30000u);
    }
}

TEST(Clock, MakeTime) {
    // The expected value holds for UTC only, so the zone is fixed before the first conversion. It
    // stays set for later tests in this process.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ((time_t)1580472000, make_time("310120120000"));  // 31 Jan 2020 12:00:00
    EXPECT_EQ(0, make_time("310121120000"));                    // year 21
    EXPECT_EQ(0, make_time("320120120000"));                    // day 32
    EXPECT_EQ(0, make_time("311320120000"));                    // month 13
    EXPECT_EQ(0, make_time("3101201200"));                      // too short
    EXPECT_EQ(0, make_time(nullptr));

    char buf[32];
    EXPECT_EQ(12, time_to_date_string(1580472000u, buf, sizeof buf));
    EXPECT_STREQ("Jan 31, 2020", buf);
    // The result counts the characters written without the terminator: a buffer of 6 holds 5 and
    // the null.
    EXPECT_EQ(5, time_to_date_string(1580472000u, buf, 6));
    EXPECT_STREQ("Jan 3", buf);

    EXPECT_EQ((time_t)1580472000, cvt_date("Jan 31 2020", "12:00:00"));
    EXPECT_GT(get_build_age("Jan 31 2020", "12:00:00"), 0u);
    // A build date in the future gives age 0, not a negative difference wrapped to a huge one.
    EXPECT_EQ(0u, get_build_age("Dec 31 2999", "12:00:00"));
}

}  // namespace
