/*
 * Runs a singly linked job queue and the bookkeeping of the worker threads that serve it. Adders
 * link caller-owned records in under one mutex and signal a sleeping worker; workers unlink the
 * head, which in turn signals an adder held back by the limit. Front jobs form an unbroken run at
 * the head whose end is last_front, so both kinds of insert take constant time. Launching and idle
 * exit share the active count, which bounds the workers from above and below. Changes to the list
 * and counters happen under the lock; unlocked reads serve as hints.
 */
#include "runtime/jobq.h"

#include <assert.h>
#include <errno.h>
#include <time.h>

#include <new>

#include "runtime/clock.h"
#include "runtime/cond.h"
#include "runtime/log.h"

static int jobq_default_starter(thread_func_t fn, void* arg, unsigned long stack) {
    return create_thread(fn, arg, stack);
}

// Timed waits run on the monotonic clock, so that setting the system time
// neither cuts a wait short nor stretches it.
static void deadline_after_ms(struct timespec* ts, int ms) {
    // Both addends stay below one second of nanoseconds, so a single carry is enough. With the
    // clock at 10.7 s and ms 2500, the sum is 12 s plus 1200000000 ns, which becomes 13 s plus
    // 200000000 ns.
    clock_gettime(CLOCK_MONOTONIC, ts);
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_nsec -= 1000000000L;
        ts->tv_sec += 1;
    }
}

jobq_s* jobq_init() {
    // The parentheses value-initialize the record, so the list starts empty and limit, thread
    // counts and flags start at 0. Each later failure undoes the earlier steps in reverse order.
    jobq_s* q = new (std::nothrow) jobq_s();
    if (!q) return NULL;
    if (pthread_mutex_init(&q->lock, NULL) != 0) {
        delete q;
        return NULL;
    }
    if (cond_init_monotonic(&q->job_event) != 0) {
        pthread_mutex_destroy(&q->lock);
        delete q;
        return NULL;
    }
    if (cond_init_monotonic(&q->room_event) != 0) {
        pthread_cond_destroy(&q->job_event);
        pthread_mutex_destroy(&q->lock);
        delete q;
        return NULL;
    }
    q->starter = jobq_default_starter;
    q->clock = time_msec;
    return q;
}

void jobq_set_threads_config(jobq_s* q, unsigned max, unsigned min, unsigned exit_interval_ms) {
    if (!q) return;
    pthread_mutex_lock(&q->lock);
    q->max_threads = (int)max;
    q->min_threads = (int)min;
    q->exit_interval_ms = exit_interval_ms;
    // Until this flag is set, jobq_get returns at once on an empty queue and add_job signals no
    // worker.
    q->threads_configured = 1;
    pthread_mutex_unlock(&q->lock);
}

void jobq_set_blocking(jobq_s* q, unsigned limit) {
    if (!q) return;
    pthread_mutex_lock(&q->lock);
    // Adders reread limit each time they wake, and this call wakes none, so the limit has to be in
    // place before the queue is used.
    q->limit = (int)limit;
    pthread_mutex_unlock(&q->lock);
}

void jobq_set_starter(jobq_s* q, jobq_starter_t starter) {
    if (!q) return;
    pthread_mutex_lock(&q->lock);
    q->starter = starter ? starter : jobq_default_starter;
    pthread_mutex_unlock(&q->lock);
}

void jobq_set_clock(jobq_s* q, jobq_clock_t clock) {
    if (!q) return;
    pthread_mutex_lock(&q->lock);
    q->clock = clock ? clock : time_msec;
    pthread_mutex_unlock(&q->lock);
}

// Lock held. Unlinks the head; wakes one adder waiting for room.
static jobs_s* take_locked(jobq_s* q) {
    jobs_s* job = q->head;
    if (!job) {
        q->tail = NULL;
        q->last_front.store(NULL, std::memory_order_relaxed);
        return NULL;
    }
    q->head = job->next;
    if (!q->head) {
        q->tail = NULL;
        q->last_front.store(NULL, std::memory_order_relaxed);
    } else if (job == q->last_front.load(std::memory_order_relaxed)) {
        // The job taken from the head was also the last front job, so no front job is left.
        // Keeping the pointer would make the next front insert link behind a record that has left
        // the queue.
        q->last_front.store(NULL, std::memory_order_relaxed);
    }
    job->next = NULL;
    q->count.store(q->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    // One job out makes room for one adder, so a single signal is enough.
    if (q->room_waiting.load(std::memory_order_relaxed) > 0) pthread_cond_signal(&q->room_event);
    return job;
}

// Common body of the two add calls; bounded tells whether the limit applies. A worker that blocked
// here could be the very one needed to make room.
static int add_job(jobq_s* q, jobs_s* job, int prio, bool bounded) {
    if (!q || !job) return -1;
    job->next = NULL;
    pthread_mutex_lock(&q->lock);
    // Rechecked after each wake, because another adder may have filled the free place before this
    // one got the lock back.
    while (bounded && q->limit > 0 && q->count.load(std::memory_order_relaxed) >= q->limit && !q->closed) {
        q->room_waiting.fetch_add(1, std::memory_order_relaxed);
        pthread_cond_wait(&q->room_event, &q->lock);
        q->room_waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    if (q->closed) {
        // Only reached by an adder the owner let wait past shutdown.
        pthread_cond_broadcast(&q->room_event);
        pthread_mutex_unlock(&q->lock);
        return -1;
    }
    // Read after the wait, which releases the lock and lets other threads change the list.
    jobs_s* front = q->last_front.load(std::memory_order_relaxed);
    if (!q->head) {
        q->head = q->tail = job;
        if (prio > 0) q->last_front.store(job, std::memory_order_relaxed);
    } else if (prio <= 0) {
        q->tail->next = job;
        q->tail = job;
    } else if (front) {
        // The new job goes behind the existing front jobs and ahead of the ordinary ones: with A
        // and B in front and C ordinary, adding D gives A, B, D, C.
        job->next = front->next;
        front->next = job;
        // The tail moves only when the queue held nothing but front jobs.
        if (q->tail == front) q->tail = job;
        q->last_front.store(job, std::memory_order_relaxed);
    } else {
        // Only ordinary jobs are queued, so the new one becomes the head and the whole front run;
        // the tail stays.
        job->next = q->head;
        q->head = job;
        q->last_front.store(job, std::memory_order_relaxed);
    }
    q->count.store(q->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // One signal per job: each wakes a distinct waiter, and a waiter that
    // finds the job gone (taken by jobq_try_get) simply waits again.
    if (q->threads_configured && q->waiting.load(std::memory_order_relaxed) > 0)
        pthread_cond_signal(&q->job_event);
    pthread_mutex_unlock(&q->lock);
    return 0;
}

int jobq_add(jobq_s* q, jobs_s* job, int prio) { return add_job(q, job, prio, true); }

int jobq_add_unlimited(jobq_s* q, jobs_s* job, int prio) { return add_job(q, job, prio, false); }

jobs_s* jobq_try_get(jobq_s* q) {
    if (!q) return NULL;
    pthread_mutex_lock(&q->lock);
    jobs_s* job = take_locked(q);
    pthread_mutex_unlock(&q->lock);
    return job;
}

jobs_s* jobq_get(jobq_s* q, int wait_ms) {
    if (!q) return NULL;
    pthread_mutex_lock(&q->lock);
    jobs_s* job = take_locked(q);
    // The take comes first, so a closed queue still hands out what it holds.
    if (job || wait_ms < 0 || !q->threads_configured || q->closed) {
        pthread_mutex_unlock(&q->lock);
        return job;
    }
    struct timespec deadline;
    // Fixed once before the loop, so that wakes without a job do not lengthen the total wait.
    if (wait_ms > 0) deadline_after_ms(&deadline, wait_ms);
    // A trigger that came before this point does not end the wait; only a later change of wake_seq
    // does.
    unsigned seq = q->wake_seq;
    q->waiting.fetch_add(1, std::memory_order_relaxed);
    while (!q->head && !q->closed && q->wake_seq == seq) {
        int rc = wait_ms > 0 ? cond_timedwait_monotonic(&q->job_event, &q->lock, &deadline)
                             : pthread_cond_wait(&q->job_event, &q->lock);
        if (rc == ETIMEDOUT) break;
    }
    q->waiting.fetch_sub(1, std::memory_order_relaxed);
    // Tried after a timeout too, so a job that arrived just as the time ran out is still returned.
    job = take_locked(q);
    if (q->closed) pthread_cond_broadcast(&q->job_event);  // lets jobq_cleanup see us leave
    pthread_mutex_unlock(&q->lock);
    return job;
}

// The job stays queued, and another thread may take it as soon as the lock is released.
jobs_s* jobq_peek_head(jobq_s* q) {
    if (!q) return NULL;
    pthread_mutex_lock(&q->lock);
    jobs_s* job = q->head;
    pthread_mutex_unlock(&q->lock);
    return job;
}

// Walks the list comparing addresses and touches the job's fields only once it is found, so the
// cost grows with the queue length.
int jobq_take(jobq_s* q, jobs_s* job) {
    if (!q || !job) return 0;
    pthread_mutex_lock(&q->lock);
    jobs_s* prev = NULL;
    jobs_s* j = q->head;
    while (j && j != job) {
        prev = j;
        j = j->next;
    }
    if (!j) {
        pthread_mutex_unlock(&q->lock);
        return 0;
    }
    if (prev)
        prev->next = job->next;
    else
        q->head = job->next;
    // Removing the sole job leaves prev null, and the tail becomes null with the head.
    if (q->tail == job) q->tail = prev;
    // Front jobs lead the queue, so the one before the last front is a front job too.
    if (q->last_front.load(std::memory_order_relaxed) == job) q->last_front.store(prev, std::memory_order_relaxed);
    job->next = NULL;
    q->count.store(q->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (q->room_waiting.load(std::memory_order_relaxed) > 0) pthread_cond_signal(&q->room_event);
    pthread_mutex_unlock(&q->lock);
    return 1;
}

int jobq_is_queued(jobq_s* q, jobs_s* job) {
    if (!q || !job) return 0;
    int found = 0;
    pthread_mutex_lock(&q->lock);
    for (jobs_s* j = q->head; j; j = j->next) {
        if (j == job) {
            found = 1;
            break;
        }
    }
    pthread_mutex_unlock(&q->lock);
    return found;
}

int jobq_has_front(jobq_s* q) {
    if (!q) return 0;
    return q->last_front.load(std::memory_order_relaxed) != NULL;
}

int jobq_size(jobq_s* q) {
    if (!q) return 0;
    int count = q->count.load(std::memory_order_relaxed);
    if (count != 0) {
        // Count and head only agree under the lock.
        pthread_mutex_lock(&q->lock);
        count = q->count.load(std::memory_order_relaxed);
        if (count != 0 && !q->head) LOG_E("*** BUG *** p->q NULL while p->count %d\n", count);
        pthread_mutex_unlock(&q->lock);
    }
    return count;
}

void jobq_trigger(jobq_s* q, int all) {
    if (!q) return;
    pthread_mutex_lock(&q->lock);
    // Changes the value that waiting workers compare against, so a woken one leaves its loop
    // without a job. Even when one is signalled, other current waiters will also leave at their
    // next wake.
    q->wake_seq++;
    if (all)
        pthread_cond_broadcast(&q->job_event);
    else
        pthread_cond_signal(&q->job_event);
    pthread_mutex_unlock(&q->lock);
}

int jobq_thread_launch(jobq_s* q, thread_func_t fn, void* arg, int n, int stack, int force) {
    if (!q || !fn) return -1;
    // Unlocked first looks; the locked ones below decide.
    int max = q->max_threads;
    // Spares the lock when the answer is plainly no.
    if (max > 0 && q->active.load(std::memory_order_relaxed) >= max) return -1;
    if (!force && (q->waiting.load(std::memory_order_relaxed) > 0 ||
                   q->count.load(std::memory_order_relaxed) == 0))
        return -1;

    pthread_mutex_lock(&q->lock);
    max = q->max_threads;
    int active = q->active.load(std::memory_order_relaxed);
    if ((max > 0 && active >= max) ||
        (!force && (q->waiting.load(std::memory_order_relaxed) > 0 ||
                    q->count.load(std::memory_order_relaxed) == 0))) {
        pthread_mutex_unlock(&q->lock);
        return -1;
    }
    // With a maximum of 8, n of 3 asks for 3, 0 for 1 and -1 for 8; without a maximum, -1 asks for
    // 0 and the call returns 0.
    int want = n > 0 ? n : (n == 0 ? 1 : (max > 0 ? max : 0));
    int started = 0;
    int failed = 0;
    unsigned long stack_size = stack > 0 ? (unsigned long)stack : 0;
    for (int i = 0; i < want; i++) {
        // Caps the request at the free places: with a maximum of 4, 2 active and n of 5, two
        // threads start.
        if (max > 0 && q->active.load(std::memory_order_relaxed) >= max) break;
        // Counted before the start so that the new worker never sees itself
        // missing; taken back if the thread does not run.
        q->active.fetch_add(1, std::memory_order_relaxed);
        // The lock is held here, so a starter must not call back into functions that take it. A
        // new worker that reaches jobq_get waits until this call unlocks.
        if (q->starter(fn, arg, stack_size) != 0) {
            q->active.fetch_sub(1, std::memory_order_relaxed);
            failed++;
            break;  // the next start would fail for the same reason
        }
        started++;
    }
    pthread_mutex_unlock(&q->lock);
    // A partial success counts as success; -1 needs a failed start and none that worked.
    return (started == 0 && failed > 0) ? -1 : 0;
}

void jobq_thread_init(jobq_s* q, jobs_thread_s* t) {
    if (!t) return;
    t->start_ms = q ? q->clock() : time_msec();
}

// A result of 1 has already lowered the active count, so the worker must end without asking again,
// or it would be subtracted twice.
int jobq_thread_should_exit(jobq_s* q, jobs_thread_s* t, int force) {
    if (!q || !t) return 0;
    if (force) {
        pthread_mutex_lock(&q->lock);
        q->last_exit_ms = q->clock();
        q->active.fetch_sub(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&q->lock);
        return 1;
    }
    if (q->count.load(std::memory_order_relaxed) != 0 ||
        q->active.load(std::memory_order_relaxed) <= q->min_threads)
        return 0;
    uint64_t now = q->clock();
    // A worker that started at 5000 cannot leave as idle before 6000.
    if (now < t->start_ms + 1000) return 0;

    int leave = 0;
    pthread_mutex_lock(&q->lock);
    // With the last exit at 10000 and an interval of 500, the next idle exit comes at 10500 or
    // later, which spreads departures out.
    if (q->exit_interval_ms == 0 || now >= q->last_exit_ms + q->exit_interval_ms) {
        // Checked again under the lock, since several workers can pass the unlocked test together.
        // With 3 active and a minimum of 2, the first lowers the count to 2 and the second stays.
        if (q->count.load(std::memory_order_relaxed) == 0 &&
            q->active.load(std::memory_order_relaxed) > q->min_threads) {
            q->last_exit_ms = now;
            q->active.fetch_sub(1, std::memory_order_relaxed);
            leave = 1;
        }
    }
    pthread_mutex_unlock(&q->lock);
    return leave;
}

// Workers lower this count while holding the lock that jobq_cleanup takes first, so cleanup cannot
// go on before a departing worker has released it.
int jobq_thread_count_active(jobq_s* q) {
    return q ? q->active.load(std::memory_order_relaxed) : 0;
}

int jobq_thread_count_waiting(jobq_s* q) {
    return q ? q->waiting.load(std::memory_order_relaxed) : 0;
}

void jobq_cleanup(jobq_s* q) {
    if (!q) return;
    pthread_mutex_lock(&q->lock);
    if (q->closed) {
        pthread_mutex_unlock(&q->lock);
        return;
    }
    // The owner frees the queue only after its adders are done.
    assert(q->room_waiting.load(std::memory_order_relaxed) == 0);
    // Set before the broadcasts, so that the threads they wake find the flag and leave their
    // loops.
    q->closed = 1;
    pthread_cond_broadcast(&q->job_event);
    pthread_cond_broadcast(&q->room_event);
    // Whoever is still inside a wait leaves at the closed flag; let them go
    // before the memory goes.
    while (q->room_waiting.load(std::memory_order_relaxed) > 0 || q->waiting.load(std::memory_order_relaxed) > 0) {
        // Waits on the event that the leaving side broadcasts: room_event for adders, job_event
        // for workers. Each wait releases the lock, without which they could not get out.
        if (q->room_waiting.load(std::memory_order_relaxed) > 0)
            pthread_cond_wait(&q->room_event, &q->lock);
        else
            pthread_cond_wait(&q->job_event, &q->lock);
    }
    pthread_mutex_unlock(&q->lock);
    pthread_cond_destroy(&q->job_event);
    pthread_cond_destroy(&q->room_event);
    pthread_mutex_destroy(&q->lock);
    // Jobs still queued are not freed or run; they remain the caller's records.
    delete q;
}
