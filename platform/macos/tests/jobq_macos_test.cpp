// The job queue's timed waits on macOS: a Mac's condition variables have no
// clock attribute, so the queue waits for the time left, measured on the
// monotonic clock, through the relative timed wait. A deadline taken on one
// clock and measured on another would end every wait at once (a spin) or
// never.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/jobq.h"
#include "platform/macos/macsys.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

struct JobqMacos : ::testing::Test {
    jobq_s* q = nullptr;
    void SetUp() override {
        macsys_fake_reset();
        q = jobq_init();
        ASSERT_NE(nullptr, q);
        jobq_set_threads_config(q, 4, 1, 1000);
    }
    void TearDown() override {
        jobq_cleanup(q);
        macsys_fake_reset();
    }
};

}  // namespace

TEST_F(JobqMacos, EmptyTimedGetWaitsItsTimeInOneRelativeWait) {
    auto t0 = Clock::now();
    EXPECT_EQ(nullptr, jobq_get(q, 300));
    long ms = elapsed_ms(t0);
    EXPECT_GE(ms, 295);
    EXPECT_LT(ms, 2000);
    // A spin would make a wait per look at the clock.
    int waits = macsys_relative_waits();
    EXPECT_GE(waits, 1);
    EXPECT_LE(waits, 3);
}

TEST_F(JobqMacos, EarlyWakesWaitOnlyForTheTimeLeft) {
    // Two wake-ups without a job, 200 ms each, inside a 600 ms wait: the
    // third wait is for the 200 ms left, not a fresh 600 ms.
    macsys_fake_early_wakes(2, 200);
    auto t0 = Clock::now();
    EXPECT_EQ(nullptr, jobq_get(q, 600));
    long ms = elapsed_ms(t0);
    EXPECT_GE(ms, 590);
    EXPECT_LT(ms, 900);
    EXPECT_EQ(3, macsys_relative_waits());
}

TEST_F(JobqMacos, AJobOrATriggerEndsATimedWaitAtOnce) {
    struct Case {
        bool add;  // else trigger
    };
    for (Case c : {Case{true}, Case{false}}) {
        jobs_s job;
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (c.add)
                jobq_add(q, &job, 0);
            else
                jobq_trigger(q, 1);
        });
        auto t0 = Clock::now();
        jobs_s* got = jobq_get(q, 5000);
        long ms = elapsed_ms(t0);
        other.join();
        EXPECT_EQ(c.add ? &job : nullptr, got) << "add " << c.add;
        EXPECT_GE(ms, 90) << "add " << c.add;
        EXPECT_LT(ms, 2500) << "add " << c.add;
    }
    EXPECT_GE(macsys_relative_waits(), 2);
}
