// test-label: threaded
#include "runtime/jobq.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TestJob {
    jobs_s link;  // first member, as the queue requires
    int id;
};

// The cast back is valid because link is the first member, so both share one address. Null becomes
// -1, which lets a test compare the result of an empty get without a check; no job may use -1 as
// its id.
int id_of(jobs_s* j) { return j ? reinterpret_cast<TestJob*>(j)->id : -1; }

// Cuts to whole milliseconds, so a wait of 99.9 ms reads as 99. The steady clock is not moved by
// changes to the system time.
long elapsed_ms(Clock::time_point since) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Bounded wait for a condition another thread makes true.
template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 10000) {
    auto start = Clock::now();
    // The condition is tested before the time, so one that is already true succeeds even with a
    // timeout of 0.
    while (!pred()) {
        if (elapsed_ms(start) > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A hang here means a lost wake-up: fail loudly instead of idling until the
// test runner's time-out.
template <class Pred>
void watchdog(Pred pred, int timeout_ms, const char* what) {
    // Aborting is deliberate. A normal test failure would go on to join or destroy threads that
    // are still blocked, and the run would hang or end without saying why.
    if (!wait_until(pred, timeout_ms)) {
        fprintf(stderr, "watchdog: no progress: %s\n", what);
        fflush(stderr);
        abort();
    }
}

// Reads the queue's own counter of adders blocked at the limit. The tests wait for it to reach 1
// before they act, so they need no guessed delays.
int room_waiters(jobq_s* q) { return q->room_waiting.load(); }

// A front job goes behind the front jobs already queued and ahead of all others. With priorities
// 0, 1, 0, 1 the queue grows as 0, then 1 0, then 1 0 2, then 1 3 0 2.
TEST(JobqTest, FrontJobsRunFirstInTheirOwnOrder) {
    struct Case {
        std::vector<int> prios;     // job i is added with prios[i]
        std::vector<int> expected;  // ids in the order they are taken
    };
    const Case cases[] = {
        {{0, 1, 0, 1}, {1, 3, 0, 2}},
        {{1, 1, 0}, {0, 1, 2}},        // a front job at the tail keeps the tail right
        {{1, 0, 1, 0, 1}, {0, 2, 4, 1, 3}},
        {{0, 0, 0}, {0, 1, 2}},
        {{0, 2, 5}, {1, 2, 0}},        // every positive priority is simply "front"
    };
    for (const Case& c : cases) {
        jobq_s* q = jobq_init();
        ASSERT_NE(q, nullptr);
        // The queue links the jobs through their own members, so the vector has its full size from
        // the start and must not grow while jobs are queued.
        std::vector<TestJob> jobs(c.prios.size());
        for (size_t i = 0; i < jobs.size(); i++) {
            jobs[i].id = (int)i;
            ASSERT_EQ(jobq_add(q, &jobs[i].link, c.prios[i]), 0);
        }
        EXPECT_EQ(jobq_size(q), (int)jobs.size());
        std::vector<int> got;
        while (jobs_s* j = jobq_try_get(q)) got.push_back(id_of(j));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(jobq_size(q), 0);
        EXPECT_EQ(jobq_has_front(q), 0);
        EXPECT_EQ(jobq_peek_head(q), nullptr);
        // The emptied queue appends correctly again.
        ASSERT_EQ(jobq_add(q, &jobs[0].link, 0), 0);
        // A job that was taken may be added again. These lines use two jobs, so each case in the
        // table needs at least two.
        ASSERT_EQ(jobq_add(q, &jobs[1].link, 0), 0);
        EXPECT_EQ(id_of(jobq_try_get(q)), 0);
        EXPECT_EQ(id_of(jobq_try_get(q)), 1);
        jobq_cleanup(q);
    }
}

TEST(JobqTest, FrontFlagPeekAndMembership) {
    jobq_s* q = jobq_init();
    // Added as ordinary, front, ordinary, front, ids 1 to 4 are taken as 2, 4, 1, 3.
    TestJob j[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
    jobq_add(q, &j[0].link, 0);
    jobq_add(q, &j[1].link, 1);
    jobq_add(q, &j[2].link, 0);
    jobq_add(q, &j[3].link, 1);
    EXPECT_EQ(jobq_is_queued(q, &j[2].link), 1);
    EXPECT_EQ(id_of(jobq_peek_head(q)), 2);
    EXPECT_EQ(jobq_has_front(q), 1);
    EXPECT_EQ(id_of(jobq_try_get(q)), 2);
    EXPECT_EQ(jobq_has_front(q), 1);
    EXPECT_EQ(id_of(jobq_try_get(q)), 4);
    // The flag is about front jobs only: it drops to 0 once 2 and 4 are gone, while 1 and 3 are
    // still queued.
    EXPECT_EQ(jobq_has_front(q), 0);
    EXPECT_EQ(jobq_is_queued(q, &j[1].link), 0);
    EXPECT_EQ(j[1].link.next, nullptr);  // a taken job carries no stale link
    // A front job after the last one was taken goes to the head again.
    jobq_add(q, &j[1].link, 1);
    EXPECT_EQ(id_of(jobq_try_get(q)), 2);
    EXPECT_EQ(id_of(jobq_try_get(q)), 1);
    EXPECT_EQ(id_of(jobq_try_get(q)), 3);
    EXPECT_EQ(jobq_try_get(q), nullptr);
    jobq_cleanup(q);
}

// A null queue or job gives the failure value or a zero count. The calls without a result only
// have to return.
TEST(JobqTest, NullArguments) {
    TestJob j{{}, 0};
    EXPECT_EQ(jobq_add(nullptr, &j.link, 0), -1);
    jobq_s* q = jobq_init();
    EXPECT_EQ(jobq_add(q, nullptr, 0), -1);
    EXPECT_EQ(jobq_get(nullptr, 0), nullptr);
    EXPECT_EQ(jobq_try_get(nullptr), nullptr);
    EXPECT_EQ(jobq_peek_head(nullptr), nullptr);
    EXPECT_EQ(jobq_is_queued(nullptr, &j.link), 0);
    EXPECT_EQ(jobq_size(nullptr), 0);
    EXPECT_EQ(jobq_thread_count_active(nullptr), 0);
    EXPECT_EQ(jobq_thread_count_waiting(nullptr), 0);
    jobq_trigger(nullptr, 1);
    jobq_cleanup(nullptr);
    jobq_cleanup(q);
}

TEST(JobqTest, GetOnEmptyQueueWaitsOnlyWhenAllowed) {
    jobq_s* q = jobq_init();
    // Without thread configuration a get never waits.
    auto start = Clock::now();
    EXPECT_EQ(jobq_get(q, 5000), nullptr);
    // The limit lies below the 5000 ms asked for, so a get that really waited would fail here,
    // with a second to spare for a slow machine.
    EXPECT_LT(elapsed_ms(start), 4000);

    jobq_set_threads_config(q, 4, 1, 1000);
    start = Clock::now();
    // A negative time means no waiting, even now that the thread configuration allows it.
    EXPECT_EQ(jobq_get(q, -1), nullptr);
    EXPECT_LT(elapsed_ms(start), 4000);

    // A wake-up sent while nobody waited is not kept for later waiters.
    jobq_trigger(q, 1);
    start = Clock::now();
    EXPECT_EQ(jobq_get(q, 100), nullptr);
    // Compared with 99 and not 100 because elapsed_ms cuts fractions. Had the earlier trigger been
    // kept, the get would have returned at once.
    EXPECT_GE(elapsed_ms(start), 99);
    EXPECT_EQ(jobq_thread_count_waiting(q), 0);
    jobq_cleanup(q);
}

TEST(JobqTest, WaitingGetReturnsTheJobAddedMeanwhile) {
    jobq_s* q = jobq_init();
    jobq_set_threads_config(q, 4, 1, 1000);
    TestJob j{{}, 7};
    // -2 means that the worker has not returned yet, which is distinct from the -1 that id_of
    // gives for a null job.
    std::atomic<int> got{-2};
    auto start = Clock::now();
    std::thread worker([&] { got = id_of(jobq_get(q, 20000)); });
    // The job is added only after the worker counts as waiting, so it has to arrive through a
    // wake-up. The bound of 15000 ms further down, below the 20000 ms limit, rules out a get that
    // merely timed out.
    ASSERT_TRUE(wait_until([&] { return jobq_thread_count_waiting(q) == 1; }));
    jobq_add(q, &j.link, 0);
    ASSERT_TRUE(wait_until([&] { return got.load() != -2; }));
    worker.join();
    EXPECT_EQ(got.load(), 7);
    EXPECT_LT(elapsed_ms(start), 15000);
    EXPECT_EQ(jobq_thread_count_waiting(q), 0);
    jobq_cleanup(q);
}

TEST(JobqTest, TriggerReleasesWaitersWithoutLimit) {
    jobq_s* q = jobq_init();
    // With an interval of 0 and a get time of 0 the waiters have no time limit, so only a job or a
    // trigger lets them go.
    jobq_set_threads_config(q, 0, 0, 0);
    const int kWaiters = 3;
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++)
        waiters.emplace_back([&] {
            if (jobq_get(q, 0) == nullptr) returned++;
        });
    ASSERT_TRUE(wait_until([&] { return jobq_thread_count_waiting(q) == kWaiters; }));
    // With 0 at least one waiter must return; with 1, below, all the remaining ones must.
    // Triggered waiters get null because no job is queued.
    jobq_trigger(q, 0);
    ASSERT_TRUE(wait_until([&] { return returned.load() >= 1; }));
    jobq_trigger(q, 1);
    ASSERT_TRUE(wait_until([&] { return returned.load() == kWaiters; }));
    for (auto& t : waiters) t.join();
    jobq_cleanup(q);
}

TEST(JobqTest, AdderBlocksAtTheLimitUntilAJobIsTaken) {
    jobq_s* q = jobq_init();
    jobq_set_blocking(q, 2);
    TestJob j[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    jobq_add(q, &j[0].link, 0);
    jobq_add(q, &j[1].link, 0);
    std::atomic<int> added{0};
    std::thread adder([&] {
        jobq_add(q, &j[2].link, 0);
        added = 1;
    });
    // Once the adder is known to be waiting for room, the two checks after this show that its job
    // is not yet in the queue. Taking job 0 makes the room that lets it finish.
    ASSERT_TRUE(wait_until([&] { return room_waiters(q) == 1; }));
    EXPECT_EQ(added.load(), 0);
    EXPECT_EQ(jobq_size(q), 2);
    EXPECT_EQ(id_of(jobq_try_get(q)), 0);
    ASSERT_TRUE(wait_until([&] { return added.load() == 1; }));
    adder.join();
    EXPECT_EQ(id_of(jobq_try_get(q)), 1);
    EXPECT_EQ(id_of(jobq_try_get(q)), 2);
    jobq_cleanup(q);
}

TEST(JobqTest, ManyAddsAgainstAPollingConsumerRespectTheLimit) {
    const int kLimit = 3, kProducers = 2, kPerProducer = 5000;
    jobq_s* q = jobq_init();
    jobq_set_blocking(q, kLimit);
    std::vector<TestJob> jobs(kProducers * kPerProducer);
    for (size_t i = 0; i < jobs.size(); i++) jobs[i].id = (int)i;
    std::vector<unsigned char> seen(jobs.size(), 0);
    std::atomic<int> consumed{0};
    std::atomic<int> over_limit{0};

    std::thread consumer([&] {
        while (consumed.load() < (int)jobs.size()) {
            // A breach is counted here and checked after the join, so the consumer keeps draining
            // and the producers are not left blocked.
            if (jobq_size(q) > kLimit) over_limit++;
            jobs_s* j = jobq_try_get(q);
            if (!j) {
                std::this_thread::yield();
                continue;
            }
            // A plain byte is enough, because this thread alone writes the vector and the main
            // thread reads it after the join.
            seen[id_of(j)]++;
            consumed++;
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) jobq_add(q, &jobs[p * kPerProducer + i].link, i % 7 == 0);
        });
    // Comes before the joins, which would otherwise block for good if an adder missed its wake-up.
    watchdog([&] { return consumed.load() == (int)jobs.size(); }, 60000, "adders waiting for room");
    for (auto& t : producers) t.join();
    consumer.join();
    EXPECT_EQ(over_limit.load(), 0);
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << "job " << i;
    EXPECT_EQ(jobq_size(q), 0);
    jobq_cleanup(q);
}

// Every add must reach a worker that waits without a time limit: a lost
// wake-up leaves the job queued and the watchdog fires.
TEST(JobqTest, EveryAddWakesAWorkerWaitingWithoutLimit) {
    const int kWorkers = 3, kRounds = 3000;
    jobq_s* q = jobq_init();
    jobq_set_threads_config(q, 0, 0, 0);
    std::vector<TestJob> jobs(kRounds * 2);
    std::atomic<int> done{0};
    std::atomic<int> exited{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++)
        workers.emplace_back([&] {
            while (!stop.load()) {
                if (jobq_get(q, 0)) done++;
            }
            exited++;
        });
    // One job at a time: each add races a worker that is just going back to wait.
    for (int i = 0; i < kRounds; i++) {
        jobq_add(q, &jobs[i].link, 0);
        // Waiting for the exact count means that the next job is added just after a worker took
        // this one, while that worker is on its way back to waiting.
        watchdog([&] { return done.load() == i + 1; }, 20000, "single add not answered");
    }
    // Then pairs from two adders at once.
    for (int i = kRounds; i < 2 * kRounds; i += 2) {
        std::thread other([&, i] { jobq_add(q, &jobs[i + 1].link, 0); });
        jobq_add(q, &jobs[i].link, 0);
        other.join();
        // Jobs 0 to i + 1 have been added by now, which makes i + 2.
        watchdog([&] { return done.load() == i + 2; }, 20000, "paired add not answered");
    }
    stop = true;
    watchdog(
        [&] {
            // The trigger is repeated on each poll because it is not kept: a worker that has read
            // stop as false but is not waiting yet would miss a single one and then wait without
            // limit.
            jobq_trigger(q, 1);
            return exited.load() == kWorkers;
        },
        20000, "workers not released");
    for (auto& t : workers) t.join();
    EXPECT_EQ(done.load(), 2 * kRounds);
    jobq_cleanup(q);
}

// Launch and exit rules run against a starter that only records its calls,
// and a clock the test moves by hand.
std::atomic<int> g_starts{0};
std::atomic<int> g_fail_after{-1};  // starts after this many fail; -1 never
std::atomic<uint64_t> g_now{0};

// Reports a start without running anything. Failed calls are counted too: with a limit of 2, calls
// 0 and 1 succeed and call 2 fails.
int fake_starter(thread_func_t, void*, unsigned long) {
    int n = g_starts.fetch_add(1);
    int limit = g_fail_after.load();
    return (limit >= 0 && n >= limit) ? -1 : 0;
}

uint64_t fake_clock() { return g_now.load(); }

void* no_worker(void*) { return nullptr; }

TEST(JobqTest, LaunchRules) {
    struct Case {
        const char* what;
        int max;
        int active_before;
        int queued;
        // 0 starts one worker and a negative value fills up to the maximum, which starts none if
        // there is no maximum.
        int n;
        int force;
        int rc;
        int active_after;
    };
    const Case cases[] = {
        {"nothing queued", 4, 0, 0, 1, 0, -1, 0},
        {"nothing queued, forced", 4, 0, 0, 1, 1, 0, 1},
        {"one job, n 0 starts one", 4, 0, 1, 0, 0, 0, 1},
        {"n 3", 4, 0, 1, 3, 0, 0, 3},
        {"n above the maximum", 4, 1, 1, 10, 0, 0, 4},
        {"maximum reached", 4, 4, 1, 1, 0, -1, 4},
        {"maximum reached, forced", 4, 4, 1, 1, 1, -1, 4},
        {"n < 0 fills up to the maximum", 4, 1, 1, -1, 0, 0, 4},
        {"n < 0 without maximum", 0, 0, 1, -1, 0, 0, 0},
        {"no maximum, n 5", 0, 2, 1, 5, 0, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jobq_s* q = jobq_init();
        jobq_set_threads_config(q, c.max, 1, 1000);
        jobq_set_starter(q, fake_starter);
        g_fail_after = -1;
        if (c.active_before > 0) {
            // Workers are preset with a forced launch, because nothing is queued yet and an
            // unforced one would be declined.
            ASSERT_EQ(jobq_thread_launch(q, no_worker, nullptr, c.active_before, 0, 1), 0);
        }
        ASSERT_EQ(jobq_thread_count_active(q), c.active_before);
        std::vector<TestJob> jobs(c.queued);
        for (auto& j : jobs) jobq_add(q, &j.link, 0);
        // Reset after the preset launch so that the count covers just the call under test. With a
        // maximum of 4, one active and n 10, three starts are expected.
        g_starts = 0;
        EXPECT_EQ(jobq_thread_launch(q, no_worker, nullptr, c.n, 0, c.force), c.rc);
        EXPECT_EQ(jobq_thread_count_active(q), c.active_after);
        EXPECT_EQ(g_starts.load(), c.active_after - c.active_before);
        while (jobq_try_get(q)) {
        }
        jobq_cleanup(q);
    }
}

TEST(JobqTest, LaunchDeclinesWhileAWorkerWaits) {
    jobq_s* q = jobq_init();
    jobq_set_threads_config(q, 4, 1, 1000);
    jobq_set_starter(q, fake_starter);
    g_fail_after = -1;
    // This thread was not started through the queue, so it raises the waiting count but not the
    // active one.
    std::thread waiter([&] { jobq_get(q, 0); });
    ASSERT_TRUE(wait_until([&] { return jobq_thread_count_waiting(q) == 1; }));
    EXPECT_EQ(jobq_thread_launch(q, no_worker, nullptr, 1, 0, 0), -1);
    EXPECT_EQ(jobq_thread_count_active(q), 0);
    EXPECT_EQ(jobq_thread_launch(q, no_worker, nullptr, 1, 0, 1), 0);
    EXPECT_EQ(jobq_thread_count_active(q), 1);
    // The waiter has no time limit, so without this the join would not return.
    jobq_trigger(q, 1);
    waiter.join();
    jobq_cleanup(q);
}

TEST(JobqTest, FailedStartsAreNotCounted) {
    jobq_s* q = jobq_init();
    jobq_set_threads_config(q, 8, 1, 1000);
    jobq_set_starter(q, fake_starter);
    TestJob j{{}, 0};
    jobq_add(q, &j.link, 0);

    g_starts = 0;
    g_fail_after = 0;  // every start fails
    EXPECT_EQ(jobq_thread_launch(q, no_worker, nullptr, 3, 0, 0), -1);
    EXPECT_EQ(jobq_thread_count_active(q), 0);

    g_starts = 0;
    g_fail_after = 2;  // the third start fails
    // A partly successful launch still returns 0. Two of the five starts worked, and only those
    // two are counted as active.
    EXPECT_EQ(jobq_thread_launch(q, no_worker, nullptr, 5, 0, 0), 0);
    EXPECT_EQ(jobq_thread_count_active(q), 2);
    g_fail_after = -1;
    jobq_try_get(q);
    jobq_cleanup(q);
}

TEST(JobqTest, IdleWorkersLeaveOneAtATimeAndTheLastStays) {
    jobq_s* q = jobq_init();
    jobq_set_threads_config(q, 8, 1, 1000);
    jobq_set_starter(q, fake_starter);
    jobq_set_clock(q, fake_clock);
    g_fail_after = -1;
    ASSERT_EQ(jobq_thread_launch(q, no_worker, nullptr, 3, 0, 1), 0);
    // The clock is set before the worker records are initialised, so their interval of 1000 ms
    // runs from 100000 and the first exit is possible at 101000.
    g_now = 100000;
    jobs_thread_s t[3];
    for (auto& w : t) jobq_thread_init(q, &w);

    struct Step {
        uint64_t now;
        int worker;
        int leaves;
        int active_after;
    };
    // After worker 0 leaves at 101000, worker 1 is old enough but has to wait until 102000, a full
    // interval after that exit. Worker 2 stays at 200000 because one worker is the configured
    // minimum.
    const Step steps[] = {
        {100500, 0, 0, 3},  // started less than 1000 ms ago
        {100999, 0, 0, 3},
        {101000, 0, 1, 2},
        {101000, 1, 0, 2},  // one exit per interval
        {101999, 1, 0, 2},
        {102000, 1, 1, 1},
        {200000, 2, 0, 1},  // the last one stays
    };
    for (const Step& s : steps) {
        g_now = s.now;
        EXPECT_EQ(jobq_thread_should_exit(q, &t[s.worker], 0), s.leaves) << "at " << s.now;
        EXPECT_EQ(jobq_thread_count_active(q), s.active_after) << "at " << s.now;
    }

    // Nobody leaves while work is queued, even when old enough.
    ASSERT_EQ(jobq_thread_launch(q, no_worker, nullptr, 1, 0, 1), 0);
    TestJob j{{}, 0};
    jobq_add(q, &j.link, 0);
    g_now = 300000;
    EXPECT_EQ(jobq_thread_should_exit(q, &t[0], 0), 0);
    jobq_try_get(q);
    EXPECT_EQ(jobq_thread_should_exit(q, &t[0], 0), 1);

    // Forced exits always leave.
    EXPECT_EQ(jobq_thread_should_exit(q, &t[2], 1), 1);
    EXPECT_EQ(jobq_thread_count_active(q), 0);
    jobq_cleanup(q);
}

// Real workers as the search road runs them: one launch per add, idle exits
// on the real clock, then the owner's shutdown.
struct Pool {
    jobq_s* q;
    std::atomic<int> stop{0};
    std::atomic<int> processed{0};
    std::atomic<int> peak{0};
    std::atomic<int> running{0};
};

void* pool_worker(void* arg) {
    Pool* p = static_cast<Pool*>(arg);
    int now = p->running.fetch_add(1) + 1;
    int prev = p->peak.load();
    // Raises peak to now unless another thread has stored more. A failed exchange reloads prev:
    // with now 3 and prev 1, a 4 stored meanwhile becomes prev and ends the loop.
    while (now > prev && !p->peak.compare_exchange_weak(prev, now)) {
    }
    jobs_thread_s t;
    jobq_thread_init(p->q, &t);
    for (;;) {
        jobs_s* j = jobq_get(p->q, 20);
        if (j) {
            p->processed++;
            continue;
        }
        // A result of 1 has already taken this worker off the active count, so it has to leave at
        // once. Passing stop as the force flag lets the last worker go at shutdown.
        if (jobq_thread_should_exit(p->q, &t, p->stop.load())) break;
    }
    // The last access to the pool. The test waits for running to reach 0 before it cleans up the
    // queue and lets the pool go out of scope.
    p->running--;
    return nullptr;
}

TEST(JobqTest, SelfManagedWorkersRunEveryJobAndShutDown) {
    const int kMax = 4, kJobs = 4000;
    Pool p;
    p.q = jobq_init();
    jobq_set_threads_config(p.q, kMax, 1, 50);
    jobq_set_blocking(p.q, 16);
    std::vector<TestJob> jobs(kJobs);
    for (int i = 0; i < kJobs; i++) {
        jobq_add(p.q, &jobs[i].link, i % 5 == 0);
        // Launched after the add, since an unforced launch on an empty queue is declined. The
        // result is ignored because -1 is normal here, when the maximum is reached or a worker is
        // already waiting.
        jobq_thread_launch(p.q, pool_worker, &p, 1, 0, 0);
    }
    watchdog([&] { return p.processed.load() == kJobs; }, 60000, "jobs not run");
    EXPECT_LE(p.peak.load(), kMax);
    EXPECT_GE(jobq_thread_count_active(p.q), 1);
    // Set before the trigger so that woken workers see it. One that misses the trigger comes back
    // from its 20 ms get and sees it then.
    p.stop = 1;
    jobq_trigger(p.q, 1);
    // Both counts are needed: a worker leaves the active count inside the exit check, before it
    // has finished with the pool.
    watchdog([&] { return jobq_thread_count_active(p.q) == 0 && p.running.load() == 0; }, 20000,
             "workers did not stop");
    jobq_cleanup(p.q);
}

// The owner must not free the queue under an adder still waiting for room:
// debug builds stop there; otherwise the adder is let out with -1 first.
TEST(JobqDeathTest, CleanupWithAnAdderWaitingForRoom) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "death tests fork; not under the thread sanitizer";
#endif
    // This style runs the test program anew for the death check and doesn't merely fork, which
    // suits a body that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        jobq_s* q = jobq_init();
        jobq_set_blocking(q, 1);
        TestJob a{{}, 0}, b{{}, 1};
        jobq_add(q, &a.link, 0);
        // Starts at 1, which is neither success nor the expected -1, so a result that was not set
        // can't pass.
        std::atomic<int> rc{1};
        std::thread adder([&] { rc = jobq_add(q, &b.link, 0); });
        watchdog([&] { return room_waiters(q) == 1; }, 10000, "adder not waiting");
        jobq_cleanup(q);
        adder.join();
        if (rc.load() != -1) abort();
    };
    // In debug builds the body must die with output that contains this text. In other builds it
    // simply runs here, and its own abort turns a wrong result into a crash.
    EXPECT_DEBUG_DEATH(run(), "room_waiting");
}

}  // namespace
