// test-label: threaded
#include "runtime/cond.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/clock.h"

namespace {

// The destructor runs at the end of the scope, so threads that use the event must be joined before
// then.
struct Event {
    cond_var_s c;
    Event() { cond_init(&c); }
    ~Event() { cond_destroy(&c); }
};

// Polls for at least 5 seconds (50000 times 100 us) before giving up. A failed ASSERT leaves this
// helper only; the calling test goes on.
void wait_for_waiters(cond_var_s* c, int n) {
    for (int i = 0; i < 50000 && cond_is_waiting(c) < n; i++) zolvex::usleep(100);
    ASSERT_EQ(n, cond_is_waiting(c));
}

TEST(Event, TimedWaitReflectsState) {
    Event e;
    // A wait returns 1 when the time-out passes and 0 when the event is set; a time-out of 0
    // merely polls the state.
    EXPECT_EQ(1, cond_wait_timeout(&e.c, 0));
    EXPECT_EQ(1, cond_wait_timeout(&e.c, 20));
    cond_set(&e.c);
    EXPECT_EQ(0, cond_wait_timeout(&e.c, 0));
    EXPECT_EQ(0, cond_wait_for_done(&e.c));
    cond_reset(&e.c);
    EXPECT_EQ(1, cond_wait_timeout(&e.c, 0));
}

TEST(Event, SignalIsKeptButSignalIfWaitingIsNot) {
    Event e;
    EXPECT_EQ(0, cond_signal_if_waiting(&e.c));
    EXPECT_EQ(1, cond_wait_timeout(&e.c, 0));
    EXPECT_EQ(0, cond_signal(&e.c));
    EXPECT_EQ(0, cond_wait_timeout(&e.c, 0));
    EXPECT_EQ(0, cond_wait_timeout(&e.c, 0));  // waiters never clear it
    cond_reset(&e.c);
    // A broadcast with nobody waiting is kept too, as the next wait shows.
    EXPECT_EQ(0, cond_broadcast(&e.c));
    EXPECT_EQ(0, cond_wait_timeout(&e.c, 0));
}

TEST(Event, SignalIfWaitingWakesEveryKindOfWaiter) {
    Event e;
    std::atomic<int> woke{0};
    std::thread a([&] {
        EXPECT_EQ(0, cond_wait_for_done(&e.c));
        woke++;
    });
    std::thread b([&] {
        EXPECT_EQ(0, cond_wait_timeout(&e.c, 60000));
        woke++;
    });
    // Both threads must be counted as waiting first: with no waiter the signal below would be
    // dropped and the threads would not wake.
    wait_for_waiters(&e.c, 2);
    EXPECT_EQ(0, cond_signal_if_waiting(&e.c));
    a.join();
    b.join();
    EXPECT_EQ(2, woke.load());
    EXPECT_EQ(0, cond_is_waiting(&e.c));
}

// Time-outs beyond INT_MAX milliseconds are long waits, not deadlines in the past.
TEST(Event, VeryLongTimeoutsStillWait) {
    // Taken as a signed int these are negative: 2147483648 is INT_MAX + 1 and 4294967295 would be
    // -1.
    for (unsigned ms : {2147483648u, 3000000000u, 4294967295u}) {
        Event e;
        // -2 means that the wait has not returned yet.
        std::atomic<int> rc{-2};
        std::thread t([&] { rc = cond_wait_timeout(&e.c, ms); });
        wait_for_waiters(&e.c, 1);
        EXPECT_EQ(-2, rc.load()) << ms;
        EXPECT_EQ(0, cond_signal(&e.c));
        t.join();
        EXPECT_EQ(0, rc.load()) << ms;
    }

    pthread_mutex_t m;
    mutex_create(&m);
    mutex_lock(&m);
    std::atomic<int> rc{-2};
    std::thread t([&] {
        rc = mutex_lock(&m, 3000000000u);
        if (rc == 0) mutex_unlock(&m);
    });
    // Unlike the event, the mutex is given no waiter count to poll here, so a pause lets the
    // thread reach its lock call.
    zolvex::msleep(20);
    EXPECT_EQ(-2, rc.load());  // still waiting for the lock
    mutex_unlock(&m);
    t.join();
    EXPECT_EQ(0, rc.load());
}

TEST(Event, HandOffsAcrossThreadsLoseNothing) {
    Event ping, pong;
    const int kRounds = 2000;
    std::thread t([&] {
        for (int i = 0; i < kRounds; i++) {
            ASSERT_EQ(0, cond_wait_timeout(&ping.c, 60000));
            // The reset must come before the answer. Once pong is set, the main thread may signal
            // ping for the next round, and a later reset would wipe that signal out and stall both
            // sides.
            cond_reset(&ping.c);
            cond_signal(&pong.c);
        }
    });
    for (int i = 0; i < kRounds; i++) {
        cond_signal(&ping.c);
        ASSERT_EQ(0, cond_wait_timeout(&pong.c, 60000)) << i;
        cond_reset(&pong.c);
    }
    t.join();
}

// cond_wait returns 0 after the bare wake-up although done is still 0, so its result alone does
// not prove that the event was set.
TEST(Event, CountedWaitMayReturnWithoutDone) {
    Event e;
    std::thread t([&] { EXPECT_EQ(0, cond_wait(&e.c)); });
    wait_for_waiters(&e.c, 1);
    pthread_mutex_lock(&e.c.mutex);
    pthread_cond_signal(&e.c.cond);  // a wake-up that does not set the event
    pthread_mutex_unlock(&e.c.mutex);
    t.join();
    EXPECT_EQ(0, e.c.done);
}

TEST(Mutex, SetVarAndTimedLock) {
    pthread_mutex_t m;
    mutex_create(&m);
    int v = 3;
    // The call returns the value it replaced: 3 comes back and v becomes 9.
    EXPECT_EQ(3, mutex_set_var(&m, &v, 9));
    EXPECT_EQ(9, v);

    EXPECT_EQ(0, mutex_lock(&m));
    // A second thread makes the attempts, because what a thread gets on retaking its own mutex
    // depends on the mutex type.
    std::thread t([&] {
        EXPECT_EQ(EBUSY, mutex_trylock(&m));
        EXPECT_EQ(ETIMEDOUT, mutex_lock(&m, 20u));
    });
    t.join();
    EXPECT_EQ(0, mutex_unlock(&m));
    EXPECT_EQ(0, mutex_lock(&m, 20u));
    EXPECT_EQ(0, mutex_unlock(&m));
    mutex_delete(&m);
}

}  // namespace
