// Thread starters with the library's stack sizes, and priority levels.
//
// Every worker thread of the library comes from create_thread. Stack: a
// requested size s > 0 gets s + 16 KiB, 0 gets 140 KiB. Each also gets an
// alternate signal stack (thread_alt_signal_stack), so that the crash
// handler still runs when the thread's own stack is exhausted.
#pragma once

#include <pthread.h>

typedef int thread_priority_level_t;  // -3 lowest .. 3 highest; outside counts as 0

enum : unsigned long {
    THREAD_STACK_DEFAULT = 140UL * 1024,
    THREAD_STACK_EXTRA = 16UL * 1024,
};

typedef void* (*thread_func_t)(void*);

// Detached starters. Return 0 when the thread runs, -1 when it could not be started.
int create_thread(thread_func_t fn, void* arg, unsigned long stack);
int create_thread(thread_func_t fn, void* arg);
// Joinable: *handle receives the thread, which the caller joins.
int create_thread(pthread_t* handle, thread_func_t fn, void* arg, unsigned long stack);
// Starts n detached threads; returns -1 if any failed to start.
int create_threads(thread_func_t fn, void* arg, int n, unsigned long stack);
int create_threads(thread_func_t fn, void* arg, int n);

// Gives the calling thread an alternate signal stack of at least 64 KiB,
// released when the thread ends, unless it has one already. Quietly does
// nothing when the memory cannot be had.
void thread_alt_signal_stack();

// The stack size the rule above gives for a request.
unsigned long thread_stack_size(unsigned long requested);
// The priority for a level within [min, max]; pure, for testing the table.
int thread_priority_for_level(thread_priority_level_t level, int min, int max);

// Only real-time policies have priorities: under others these change nothing
// and return 0. A null thread means the calling thread.
int thread_set_priority(pthread_t thread, thread_priority_level_t level);
int thread_set_self_priority(thread_priority_level_t level);

// Sends SIGUSR2 to interrupt a sleep or blocking call. Where the signal's
// action is still the default (which would end the process) a no-op handler
// is installed first; an application's own handler is left alone. -1 for a
// null handle.
int interrupt_thread(pthread_t thread);

unsigned get_thread_id();
unsigned getThreadId();
void setCurrentThreadAffinityMask(int mask);
