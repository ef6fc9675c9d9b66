// Job queue with self-managed worker threads.
//
// Jobs are records of the caller that begin with a jobs_s link; the queue
// never allocates or frees them. Jobs queued with prio > 0 ("front" jobs) run
// before every ordinary job and keep their own FIFO order. With a limit set,
// jobq_add blocks while that many jobs are queued.
//
// Workers are started on demand by jobq_thread_launch and leave when idle
// through jobq_thread_should_exit. A worker runs:
//   jobq_thread_init(q, &t);
//   for (;;) {
//       jobs_s* j = jobq_get(q, timeout_ms);
//       if (j) { run(j); continue; }
//       if (jobq_thread_should_exit(q, &t, stop)) return NULL;
//   }
//
// Waits are predicate loops under the queue's lock: a job added at any moment
// wakes a waiting worker, and a taken job wakes an adder waiting for room.
// The owner stops its workers (their own flag as force, jobq_trigger(q, 1)),
// waits for jobq_thread_count_active to reach 0 and only then calls
// jobq_cleanup; no adder may still be waiting for room by then.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "runtime/thread.h"

struct jobs_s {
    jobs_s* next;  // first member: callers embed jobs_s and cast back
};

struct jobs_thread_s {
    uint64_t start_ms;
};

// Starts a detached thread; 0 when it runs, -1 when it could not be started.
typedef int (*jobq_starter_t)(thread_func_t fn, void* arg, unsigned long stack);
typedef uint64_t (*jobq_clock_t)();

struct jobq_s {
    pthread_mutex_t lock;        // guards everything below
    pthread_cond_t job_event;    // waiting workers, paired with lock
    int closed;
    pthread_cond_t room_event;   // adders waiting for room, paired with lock
    int limit;                   // 0: no limit
    std::atomic<int> count;      // written under lock; read unlocked as a hint
    jobs_s* head;
    jobs_s* tail;
    std::atomic<jobs_s*> last_front;
    int threads_configured;
    int max_threads;             // 0: no maximum
    int min_threads;
    std::atomic<int> waiting;    // workers inside jobq_get's wait
    std::atomic<int> active;     // started and not yet released
    uint64_t exit_interval_ms;
    uint64_t last_exit_ms;
    // Implementation state.
    std::atomic<int> room_waiting;  // adders inside jobq_add's wait
    unsigned wake_seq;           // bumped by jobq_trigger
    jobq_starter_t starter;
    jobq_clock_t clock;
};

jobq_s* jobq_init();
void jobq_set_threads_config(jobq_s* q, unsigned max, unsigned min, unsigned exit_interval_ms);
// Call before the queue is used.
void jobq_set_blocking(jobq_s* q, unsigned limit);

// 0, or -1 for a null queue or job, or when the queue closed while waiting for room.
int jobq_add(jobq_s* q, jobs_s* job, int prio);
// The same without waiting for room: for workers of the queue, which are the
// ones that make room.
int jobq_add_unlimited(jobq_s* q, jobs_s* job, int prio);
// Oldest job, front jobs first. On an empty queue: null at once when
// wait_ms < 0, without thread configuration, or once closed; otherwise waits
// (wait_ms 0: without limit) until a job arrives, jobq_trigger wakes it, the
// queue closes or the time passes.
jobs_s* jobq_get(jobq_s* q, int wait_ms);
jobs_s* jobq_try_get(jobq_s* q);
jobs_s* jobq_peek_head(jobq_s* q);
int jobq_is_queued(jobq_s* q, jobs_s* job);
// Takes that very job out of the queue when it is still waiting there: 1, or
// 0 when a worker has it already (or it was never queued).
int jobq_take(jobq_s* q, jobs_s* job);
// Unlocked hints.
int jobq_has_front(jobq_s* q);
int jobq_size(jobq_s* q);
// Wakes waiting workers (one, or all) so that they return from jobq_get.
void jobq_trigger(jobq_s* q, int all);

// Starts workers fn(arg): n > 0 up to n, 0 one, n < 0 up to the maximum (none
// without one). Without force it declines while a worker waits or nothing is
// queued. Only threads that really started are counted active. 0 when it
// started threads or had nothing to do, -1 when it declined or no start
// succeeded.
int jobq_thread_launch(jobq_s* q, thread_func_t fn, void* arg, int n, int stack, int force);
void jobq_thread_init(jobq_s* q, jobs_thread_s* t);
// 1 when the caller is to end now (it is no longer counted active), else 0.
// An idle worker leaves only with the queue empty, more than the minimum
// active, after running 1000 ms, and one exit interval after the last exit.
int jobq_thread_should_exit(jobq_s* q, jobs_thread_s* t, int force);
int jobq_thread_count_active(jobq_s* q);
int jobq_thread_count_waiting(jobq_s* q);

// Closes and frees the queue; null is ignored.
void jobq_cleanup(jobq_s* q);

// Test seams: how workers are started (default create_thread) and the
// millisecond clock of the idle-exit rules (default time_msec).
void jobq_set_starter(jobq_s* q, jobq_starter_t starter);
void jobq_set_clock(jobq_s* q, jobq_clock_t clock);
