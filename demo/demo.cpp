// Demo: shows what the runtime offers so far.
#include <stdio.h>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/meminfo.h"
#include "runtime/textbox.h"
#include "runtime/thread.h"

static void* worker(void* arg) {
    int n = *(int*)arg;
    LOG_E("worker %d started on thread %u\n", n, get_thread_id());
    zolvex::msleep(5);
    LOG_E("worker %d done\n", n);
    return NULL;
}

int main() {
    if (log_init(64000, 0) != 0) {
        fprintf(stderr, "logger failed to start\n");
        return 1;
    }
    LOG_E("Zolvex demo: asynchronous logger running\n");
    uint64_t t0 = time_usec();
    LOG_E("anchored clock %llu ms, real-time clock %llu ms\n", (unsigned long long)time_msec(),
          (unsigned long long)time_msec_realtime());

    pthread_t threads[4];
    int ids[4];
    for (int i = 0; i < 4; i++) {
        ids[i] = i;
        create_thread(&threads[i], worker, &ids[i], 0);
    }
    for (int i = 0; i < 4; i++) pthread_join(threads[i], NULL);
    LOG_E("4 threads with %lu KiB stacks ran in %llu us\n", thread_stack_size(0) / 1024,
          (unsigned long long)(time_usec() - t0));
    LOG_E("memory: %s total, %s available\n", format_memory_size(get_total_memory()),
          format_memory_size(get_available_memory()));
    memory_usage_s usage;
    if (memory_usage_get(&usage) == 0) memory_usage_print(&usage, "", 0);
    text_box(80, "Zolvex runtime",
             "The asynchronous logger, events, clocks, threads, random numbers, strings, files, memory mapping, "
             "the job queue, the crash handler and the machine probes are in place. The index and search engine "
             "come next.");
    log_wait_empty(-1);
    return 0;
}
