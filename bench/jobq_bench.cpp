// Cost of one job through the queue: alone, and handed to waiting workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/jobq.h"

namespace {

struct Job {
    jobs_s link;
};

void BM_AddTake(benchmark::State& state) {
    jobq_s* q = jobq_init();
    Job j[2];
    for (auto _ : state) {
        jobq_add(q, &j[0].link, 0);
        jobq_add(q, &j[1].link, 1);
        benchmark::DoNotOptimize(jobq_try_get(q));
        benchmark::DoNotOptimize(jobq_try_get(q));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    jobq_cleanup(q);
}
BENCHMARK(BM_AddTake);

// One producer, N workers blocked in jobq_get: every job is a hand-off.
void BM_Handoff(benchmark::State& state) {
    const int workers = (int)state.range(0);
    jobq_s* q = jobq_init();
    jobq_set_threads_config(q, 0, 0, 0);
    jobq_set_blocking(q, 64);
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; i++)
        pool.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed))
                if (jobq_get(q, 100)) done.fetch_add(1, std::memory_order_relaxed);
        });
    std::vector<Job> jobs(64 * 2);
    long sent = 0;
    for (auto _ : state) {
        // A job may be reused once it was taken; the limit keeps at most 64 queued.
        jobq_add(q, &jobs[sent % jobs.size()].link, 0);
        sent++;
        while (sent - done.load(std::memory_order_relaxed) >= (long)jobs.size() - 64) {
        }
    }
    while (done.load() < sent) {
    }
    stop = true;
    jobq_trigger(q, 1);
    for (auto& t : pool) t.join();
    state.SetItemsProcessed(sent);
    jobq_cleanup(q);
}
BENCHMARK(BM_Handoff)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
