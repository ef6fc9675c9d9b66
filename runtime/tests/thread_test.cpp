// test-label: threaded
#include "runtime/thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "runtime/clock.h"

namespace {

TEST(Thread, StackSizeRule) {
    EXPECT_EQ(143360ul, thread_stack_size(0));
    // A requested size is not used as it is: 16384 bytes are added on top, giving 1064960.
    EXPECT_EQ(1048576ul + 16384ul, thread_stack_size(1048576));
}

std::atomic<size_t> g_seen_stack;
std::atomic<int> g_ran;

void* record_stack(void*) {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the size is what it really got, not what
    // was requested. The attribute object may own memory and has to be destroyed.
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    g_seen_stack = size;
    g_ran++;
    return nullptr;
}

TEST(Thread, ThreadsGetTheirStacks) {
    for (unsigned long req : {0ul, 1048576ul}) {
        pthread_t t;
        ASSERT_EQ(0, create_thread(&t, record_stack, nullptr, req));
        // Joining before the check makes sure the stored size comes from this round's thread.
        pthread_join(t, nullptr);
#if defined(__SANITIZE_THREAD__)
        EXPECT_GE(g_seen_stack.load(), thread_stack_size(req));  // TSan enlarges stacks
#else
        EXPECT_EQ(thread_stack_size(req), g_seen_stack.load());
#endif
    }
}

TEST(Thread, DetachedStartersRunEveryThread) {
    g_ran = 0;
    ASSERT_EQ(0, create_thread(record_stack, nullptr));
    ASSERT_EQ(0, create_threads(record_stack, nullptr, 5));
    ASSERT_EQ(0, create_threads(record_stack, nullptr, 0));
    // Detached threads cannot be joined, so the count is polled, for about five seconds at least
    // before giving up. One thread, five more and none make six.
    for (int i = 0; i < 50000 && g_ran.load() < 6; i++) zolvex::usleep(100);
    EXPECT_EQ(6, g_ran.load());
}

TEST(Thread, FailedStartIsReported) {
    // No machine can give a thread a 64 TiB stack.
    pthread_t t;
    EXPECT_EQ(-1, create_thread(&t, record_stack, nullptr, 1ul << 46));
    EXPECT_EQ(-1, create_thread(record_stack, nullptr, 1ul << 46));
}

TEST(Thread, PriorityTable) {
    // Levels 3 and -3 map to the ends of the range. A level outside them is treated like 0 and
    // gets the middle, 50; it is not clamped to the nearest end.
    struct {
        int level, prio;
    } cases[] = {{3, 99}, {2, 75}, {1, 67}, {0, 50}, {-1, 33}, {-2, 25}, {-3, 1}, {7, 50}, {-9, 50}};
    for (auto& c : cases) EXPECT_EQ(c.prio, thread_priority_for_level(c.level, 1, 99)) << c.level;
}

TEST(Thread, TimeSharingPolicyIgnoresLevels) {
    int policy;
    sched_param before, after;
    pthread_getschedparam(pthread_self(), &policy, &before);
    // Linux allows only priority 0 under this policy, so each level must report success and change
    // nothing. Under another policy the comparison below would prove nothing.
    ASSERT_EQ(SCHED_OTHER, policy);
    for (int level = -4; level <= 4; level++) EXPECT_EQ(0, thread_set_self_priority(level));
    pthread_getschedparam(pthread_self(), &policy, &after);
    EXPECT_EQ(SCHED_OTHER, policy);
    EXPECT_EQ(before.sched_priority, after.sched_priority);
}

void* set_level_two(void* out) {
    thread_set_self_priority(2);
    int policy;
    sched_param p;
    pthread_getschedparam(pthread_self(), &policy, &p);
    *(int*)out = p.sched_priority;
    return nullptr;
}

TEST(Thread, RealTimePolicyGetsLevelPriority) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Without this the new thread would inherit the policy of its creator and the settings below
    // would be ignored.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param p{};
    // Differs from the priority expected for level 2, 75 on a range of 1 to 99, so the value read
    // back shows that the thread changed it.
    p.sched_priority = 10;
    pthread_attr_setschedparam(&attr, &p);
    int seen = -1;
    pthread_t t;
    int rc = pthread_create(&t, &attr, set_level_two, &seen);
    pthread_attr_destroy(&attr);
    if (rc != 0) GTEST_SKIP() << "real-time scheduling not permitted here";
    // The thread writes into seen on this stack, so it must have ended before the value is read or
    // the test returns.
    pthread_join(t, nullptr);
    int min = sched_get_priority_min(SCHED_FIFO), max = sched_get_priority_max(SCHED_FIFO);
    EXPECT_EQ(thread_priority_for_level(2, min, max), seen);
}

std::atomic<int> g_stage;

// Stage 1 tells the test that the thread is up. A signal only ends the current pause; the loop is
// left once the stage has moved on.
void* wait_interrupted(void*) {
    g_stage = 1;
    while (g_stage.load() == 1) pause();
    return nullptr;
}

TEST(Thread, InterruptWakesWithoutKillingTheProcess) {
    EXPECT_EQ(-1, interrupt_thread(0));
    g_stage = 0;
    pthread_t t;
    ASSERT_EQ(0, create_thread(&t, wait_interrupted, nullptr, 0));
    while (g_stage.load() == 0) zolvex::usleep(100);
    g_stage = 2;
    // One signal might not do: if it lands between the stage check and pause, it is used up and
    // the thread sleeps on. Repeating covers that gap. The join comes last because the handle is
    // valid only until then.
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(0, interrupt_thread(t));
        zolvex::msleep(1);
    }
    pthread_join(t, nullptr);
}

std::atomic<int> g_app_handler_calls;
void app_handler(int) { g_app_handler_calls++; }

// The application's own SIGUSR2 handler stays in place; a default action,
// which would end the process, gets the no-op handler before any send.
TEST(Thread, InterruptKeepsTheApplicationsHandler) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = app_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old));
    // The stage stays at 1 while the handler is being tested, so the thread goes back to waiting
    // after each signal and remains a live target.
    g_stage = 0;
    g_app_handler_calls = 0;
    pthread_t t;
    ASSERT_EQ(0, create_thread(&t, wait_interrupted, nullptr, 0));
    while (g_stage.load() == 0) zolvex::usleep(100);
    // Sent until it lands: a sanitizer runtime may hold a signal back at a bad moment.
    for (int i = 0; i < 5000 && g_app_handler_calls.load() == 0; i++) {
        EXPECT_EQ(0, interrupt_thread(t));
        zolvex::msleep(1);
    }
    EXPECT_GT(g_app_handler_calls.load(), 0);

    // Back to the default action: the next interrupt must not kill us.
    signal(SIGUSR2, SIG_DFL);
    // Lets the thread finish at the next wake-up, which can only come from the interrupts that
    // follow.
    g_stage = 2;
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(0, interrupt_thread(t));
        zolvex::msleep(1);
    }
    pthread_join(t, nullptr);
    sigaction(SIGUSR2, &old, nullptr);
}

TEST(Thread, ThreadIdsAreKernelIds) {
    // On Linux the main thread's kernel id equals the process id, so this holds only when the test
    // runs on the main thread.
    EXPECT_EQ((unsigned)getpid(), get_thread_id());
    EXPECT_EQ(get_thread_id(), getThreadId());
    setCurrentThreadAffinityMask(1);
}

}  // namespace
