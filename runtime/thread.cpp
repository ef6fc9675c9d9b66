/*
 * Starts POSIX threads with sized stacks, maps priority levels to real-time priorities and
 * interrupts threads by signal. The create_thread and create_threads forms all end in start, which
 * hands a heap start_s to thread_main; that frees it, sets up the alternate signal stack and runs
 * the caller's function. The alternate stack is recorded in a thread_local, whose destructor takes
 * it down at thread exit. Interrupting relies on the action set for SIGUSR2, which is looked at
 * before each send.
 */
#include "runtime/thread.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/log.h"
#include "platform/platform.h"

unsigned long thread_stack_size(unsigned long requested) {
    return requested > 0 ? requested + THREAD_STACK_EXTRA : THREAD_STACK_DEFAULT;
}

namespace {

enum : size_t { ALT_STACK_SIZE = 64 * 1024 };

// The calling thread's alternate signal stack, made by thread_alt_signal_stack
// and released when the thread ends.
struct alt_stack_s {
    char* mem = nullptr;  // a guard page, then the stack
    size_t size = 0;
    ~alt_stack_s() {
        if (!mem) return;
        stack_t cur;
        long page = sysconf(_SC_PAGESIZE);
        // Switched off just when it is still the one made here; another stack installed since then
        // stays in use. It must be off before munmap, or a late signal would run on unmapped
        // memory.
        if (sigaltstack(NULL, &cur) == 0 && cur.ss_sp == mem + page) {
            stack_t off;
            memset(&off, 0, sizeof off);
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, NULL);
        }
        munmap(mem, size);
    }
};
thread_local alt_stack_s tls_alt_stack;

struct start_s {
    thread_func_t fn;
    void* arg;
};

void* thread_main(void* p) {
    // Copied and freed before fn runs, since fn may end the thread without returning here.
    start_s s = *(start_s*)p;
    free(p);
    thread_alt_signal_stack();
    return s.fn(s.arg);
}

}  // namespace

void thread_alt_signal_stack() {
    stack_t cur;
    // One set up already (by the application, a sanitizer or an earlier call) stays.
    if (sigaltstack(NULL, &cur) != 0 || !(cur.ss_flags & SS_DISABLE)) return;
    size_t want = ALT_STACK_SIZE;
    if ((size_t)SIGSTKSZ > want) want = (size_t)SIGSTKSZ;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Rounded up to whole pages: with 4096-byte pages 65536 stays as it is and 70000 would become
    // 73728. The guard page comes on top of that.
    want = (want + page - 1) / page * page;
    void* mem = mmap(NULL, want + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    // A guard page below: a handler that overruns faults instead of writing on.
    mprotect(mem, page, PROT_NONE);
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = (char*)mem + page;
    ss.ss_size = want;
    if (sigaltstack(&ss, NULL) != 0) {
        munmap(mem, want + page);
        return;
    }
    // Recorded only after sigaltstack has accepted the stack; until then mem is null and the
    // destructor does nothing.
    tls_alt_stack.mem = (char*)mem;
    tls_alt_stack.size = want + page;
}

static int start(pthread_t* out, thread_func_t fn, void* arg, unsigned long stack, bool detached) {
    start_s* s = (start_s*)malloc(sizeof(start_s));
    if (!s) return -1;
    s->fn = fn;
    s->arg = arg;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        free(s);
        return -1;
    }
    pthread_attr_setstacksize(&attr, thread_stack_size(stack));
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    // On success s belongs to the new thread, which may have freed it already; it is freed here
    // just when no thread was started.
    int rc = pthread_create(&t, &attr, thread_main, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        free(s);
        return -1;
    }
    if (out) *out = t;
    return 0;
}

int create_thread(thread_func_t fn, void* arg, unsigned long stack) { return start(NULL, fn, arg, stack, true); }

int create_thread(thread_func_t fn, void* arg) { return start(NULL, fn, arg, 0, true); }

int create_thread(pthread_t* handle, thread_func_t fn, void* arg, unsigned long stack) {
    return start(handle, fn, arg, stack, false);
}

int create_threads(thread_func_t fn, void* arg, int n, unsigned long stack) {
    int rc = 0;
    // A failure doesn't stop the loop: the rest are still tried, so -1 can come back with some
    // threads running. They all get the same arg.
    for (int i = 0; i < n; i++)
        if (start(NULL, fn, arg, stack, true) != 0) rc = -1;
    return rc;
}

int create_threads(thread_func_t fn, void* arg, int n) { return create_threads(fn, arg, n, 0); }

int thread_priority_for_level(thread_priority_level_t level, int min, int max) {
    // With min 1 and max 99, range is 98, and the levels from 3 down to -3 give 99, 75, 67, 50,
    // 33, 25 and 1.
    int range = max - min;
    int prio;
    switch (level) {
        case 3: prio = max; break;
        case 2: prio = max - range / 4; break;
        case 1: prio = max - range / 3; break;
        case -1: prio = min + range / 3; break;
        case -2: prio = min + range / 4; break;
        case -3: prio = min; break;
        default: prio = min + range / 2; break;
    }
    if (prio < min) prio = min;
    if (prio > max) prio = max;
    return prio;
}

int thread_set_priority(pthread_t thread, thread_priority_level_t level) {
    if (!thread) thread = pthread_self();
    int policy;
    struct sched_param param;
    if (pthread_getschedparam(thread, &policy, &param) != 0) return -1;
    if (policy != SCHED_FIFO && policy != SCHED_RR) return 0;
    int max = sched_get_priority_max(policy);
    int min = sched_get_priority_min(policy);
    if (max == -1 || min == -1) return -1;
    param.sched_priority = thread_priority_for_level(level, min, max);
    return pthread_setschedparam(thread, policy, &param) == 0 ? 0 : -1;
}

int thread_set_self_priority(thread_priority_level_t level) { return thread_set_priority(pthread_self(), level); }

static void interrupt_noop(int) {}

// The interrupt signal must only cut a sleep or a blocking call short. Its
// default action would end the process, so that alone is replaced; a handler
// the application installed is its own and stays. Looked at on every send,
// since the application may reset the action at any time.
static void ensure_interrupt_handler() {
    struct sigaction cur;
    // With SA_SIGINFO the handler sits in sa_sigaction, so sa_handler alone can't tell. An action
    // of "ignore" is left as it is too.
    if (sigaction(SIGUSR2, NULL, &cur) != 0 || cur.sa_handler != SIG_DFL || (cur.sa_flags & SA_SIGINFO)) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // sa_flags stays 0, without SA_RESTART, so an interrupted blocking call returns with EINTR
    // instead of being resumed.
    sa.sa_handler = interrupt_noop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, NULL);
}

int interrupt_thread(pthread_t thread) {
    if (!thread) return -1;
    ensure_interrupt_handler();
    // pthread_kill returns the error number itself instead of setting errno, so rv goes to
    // strerror and back to the caller.
    int rv = pthread_kill(thread, SIGUSR2);
    if (rv != 0)
        log_async(0, NULL, "E%s (%u): can't signal thread: rv %d (%s)\n", log_timestamp(), log_threadid(), rv,
                  strerror(rv));
    return rv;
}

// macOS asks pthread_threadid_np (platform/macos/thread_macos.cpp).
#if !ZOLVEX_MACOS
unsigned get_thread_id() { return (unsigned)syscall(SYS_gettid); }
#endif

unsigned getThreadId() { return get_thread_id(); }

void setCurrentThreadAffinityMask(int) {}
