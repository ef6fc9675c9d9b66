#include "runtime/crash.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "runtime/log.h"
#include "runtime/thread.h"
#include "platform/platform.h"

#if !ZOLVEX_MACOS
#include <link.h>
#endif

enum { MAX_FRAMES = 16, LINE_SIZE = 1024 };

static std::atomic<void*> g_module_base{nullptr};
static std::atomic<int> g_backtraces{0};
// Kernel id of the thread writing a crash report, 0 when none: a second
// crashing thread waits, so its signal does not end the process in the
// middle of the first report.
static std::atomic<unsigned> g_reporter{0};
enum { REPORT_WAIT_MS = 5000 };
// Local time offset, taken when the handler is installed: the handler cannot
// ask for it (the time-zone code takes a lock).
static std::atomic<long> g_utc_offset{0};

// Where the lines of one report go: the logger, or (inside the handler)
// straight to standard output.
struct report_s {
    int direct;
};

// Local time from the cached offset, without the time-zone lock.
static void signal_safe_timestamp(char* buf, size_t size) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long t = (long long)ts.tv_sec + g_utc_offset.load(std::memory_order_relaxed);
    long long days = t / 86400;
    long long secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        days--;
    }
    // Civil date from a day count (proleptic Gregorian).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_mday = (int)(doy - (153 * mp + 2) / 5 + 1);
    tm.tm_mon = (int)(mp < 10 ? mp + 2 : mp - 10);
    tm.tm_hour = (int)(secs / 3600);
    tm.tm_min = (int)(secs / 60 % 60);
    tm.tm_sec = (int)(secs % 60);
    log_format_timestamp(buf, size, &tm, (unsigned)(ts.tv_nsec / 1000000));
}

// One line with the "E" or "**CRITICAL**" prefix. Through the logger a line
// is written at once or queued; a direct report always writes at once.
static void report_line(const report_s* r, int critical, int now, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

static void report_line(const report_s* r, int critical, int now, const char* fmt, ...) {
    char body[LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(body, sizeof(body), fmt, ap);
    va_end(ap);
    const char* head = critical ? "**CRITICAL**" : "E";
    if (r->direct) {
        char stamp[32];
        signal_safe_timestamp(stamp, sizeof(stamp));
        char line[LINE_SIZE + 64];
        int n = snprintf(line, sizeof(line), "%s%s (%u): %s", head, stamp, get_thread_id(), body);
        if (n < 0) return;
        size_t len = (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;
        log_write_fd(STDOUT_FILENO, line, len);
    } else if (now) {
        log_sync(0, NULL, "%s%s (%u): %s", head, log_timestamp(), log_threadid(), body);
    } else {
        log_async(0, NULL, "%s%s (%u): %s", head, log_timestamp(), log_threadid(), body);
    }
}

// The text backtrace_symbols gives for a frame, made with dladdr alone so
// that the handler needs no heap.
#if ZOLVEX_MACOS
// "<frame> <image> 0x<address> <symbol> + <offset>", as that system writes it.
static void frame_symbol_line(size_t index, void* addr, char* out, size_t size) {
    Dl_info info;
    const char* image = "???";
    const char* symbol = NULL;
    uintptr_t from = (uintptr_t)addr;
    if (dladdr(addr, &info)) {
        if (info.dli_fname) {
            const char* slash = strrchr(info.dli_fname, '/');
            image = slash ? slash + 1 : info.dli_fname;
        }
        symbol = info.dli_sname;
        if (info.dli_sname) from = (uintptr_t)info.dli_saddr;
    }
    char fallback[32];
    if (!symbol) {
        snprintf(fallback, sizeof(fallback), "0x%lx", (unsigned long)(uintptr_t)addr);
        symbol = fallback;
    }
    snprintf(out, size, "%-4zu%-35s 0x%016lx %s + %lu", index, image, (unsigned long)(uintptr_t)addr, symbol,
             (unsigned long)((uintptr_t)addr - from));
}
#else
static void frame_symbol_line(size_t, void* addr, char* out, size_t size) {
    Dl_info info;
    if (!dladdr(addr, &info) || !info.dli_fname) {
        snprintf(out, size, "[%p]", addr);
        return;
    }
    const char* name = info.dli_sname ? info.dli_sname : "";
    uintptr_t from = (uintptr_t)(info.dli_sname ? info.dli_saddr : info.dli_fbase);
    uintptr_t at = (uintptr_t)addr;
    if (!info.dli_sname && !from) {
        snprintf(out, size, "%s(%s) [%p]", info.dli_fname, name, addr);
        return;
    }
    char sign = at >= from ? '+' : '-';
    uintptr_t off = at >= from ? at - from : from - at;
    snprintf(out, size, "%s(%s%c%#lx) [%p]", info.dli_fname, name, sign, (unsigned long)off, addr);
}
#endif

static void report_frame(const report_s* r, size_t index, void* addr, void* base) {
    char line[LINE_SIZE];
    frame_symbol_line(index, addr, line, sizeof(line));
    char* offset = (char*)((uintptr_t)addr - (uintptr_t)base);
    char name[128];
#if ZOLVEX_MACOS
    // The symbol is the fourth field of that system's line.
    report_line(r, 0, 0, "Frame #%zu: %s\n", index, line);
    const char* symbol_pattern = "%*s %*s %*s %127s";
#else
    const char* symbol_pattern = "%*[^(]%*[^_]%127[^)+]";
#endif
    // The demangler allocates; a crash report cannot risk the heap's lock.
    if (!r->direct && sscanf(line, symbol_pattern, name) == 1) {
        int status = -1;
        char* readable = abi::__cxa_demangle(name, NULL, NULL, &status);
        if (status == 0 && readable) {
            if (base)
                report_line(r, 0, 0, "demangled: %s (%p) offset (%p)\n", readable, addr, offset);
            else
                report_line(r, 0, 0, "demangled: %s (%p)\n", readable, addr);
            free(readable);
            return;
        }
        free(readable);
    }
    char word[128];
    if (sscanf(line, "%127s", word) == 1) {
        if (base)
            report_line(r, 0, 0, "C: %s (%p) offset (%p)\n", word, addr, offset);
        else
            report_line(r, 0, 0, "C: %s (%p)\n", word, addr);
        return;
    }
    report_line(r, 0, 0, "? %s (%p)\n", line, addr);
}

static void report_backtrace(const report_s* r, char* buffer) {
    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    if (n < 0) n = 0;
    void* base = g_module_base.load(std::memory_order_acquire);
    report_line(r, 1, 1, "obtained %zd stack frames: (based addr: %p)\n", (ssize_t)n, base);
    for (int i = 0; i < n; i++) report_frame(r, (size_t)i, frames[i], base);

    size_t used = 0;
    buffer[0] = '\0';
    for (int i = 0; i < n && used < BACKTRACE_BUFFER_SIZE; i++) {
        int w = snprintf(buffer + used, BACKTRACE_BUFFER_SIZE - used, "%p ", frames[i]);
        if (w < 0) break;
        used += (size_t)w;
    }
    report_line(r, 0, 1, "C: %s\n", buffer);
    if (base) {
        used = 0;
        buffer[0] = '\0';
        for (int i = 0; i < n && used < BACKTRACE_BUFFER_SIZE; i++) {
            uintptr_t a = (uintptr_t)frames[i];
            uintptr_t b = (uintptr_t)base;
            int w = snprintf(buffer + used, BACKTRACE_BUFFER_SIZE - used, "%p ", (void*)(a >= b ? a - b : a));
            if (w < 0) break;
            used += (size_t)w;
        }
        report_line(r, 0, 1, "C (offset): %s\n", buffer);
    }
    if (!r->direct) {
        fflush(stdout);
        fflush(stderr);
    }
}

void print_backtrace(char* buffer) {
    if (!buffer) return;
    report_s r = {0};
    report_backtrace(&r, buffer);
}

void print_backtrace() {
    char buffer[BACKTRACE_BUFFER_SIZE];
    print_backtrace(buffer);
}

// Takes the report for the calling thread; waits (bounded) while another
// thread's report is being written. False when this thread already holds it
// (a fault inside its own report).
static bool take_report() {
    const unsigned me = get_thread_id();
    for (int waited = 0;; waited++) {
        unsigned expected = 0;
        if (g_reporter.compare_exchange_strong(expected, me)) return true;
        if (expected == me) return false;
        // The first report normally ends with the process; one that does
        // not finish in time is not waited for any longer.
        if (waited >= REPORT_WAIT_MS) return false;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
}

void signal_handler(int sig, siginfo_t* info, void* context) {
    (void)context;
    int saved_errno = errno;
    const bool took = take_report();
    report_s r = {1};
#if ZOLVEX_MACOS
    const char* what = strsignal(sig);
#else
    const char* what = sigdescr_np(sig);
#endif
    report_line(&r, 0, 1, "\nCaught signal %d (%s), address: %p\n", sig, what ? what : "Unknown signal",
                info ? info->si_addr : NULL);
    if (g_backtraces.exchange(1) == 0) {
        char buffer[BACKTRACE_BUFFER_SIZE];
        report_backtrace(&r, buffer);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, NULL);
    errno = saved_errno;
    raise(sig);
    // Only a signal whose default is to be ignored comes back here.
    if (took) g_reporter.store(0);
}

void setup_crash_signal_handler() {
    // The handler must run even on a thread whose stack is exhausted: it
    // goes on the alternate stack, which this thread gets here (threads the
    // library starts get theirs when they start).
    thread_alt_signal_stack();
    // backtrace() loads its unwinder on first use, which allocates: do it now.
    void* warm[2];
    backtrace(warm, 2);
    time_t now = time(NULL);
    struct tm tm;
    if (localtime_r(&now, &tm)) g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = signal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    static const int signals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};
    for (int s : signals) sigaction(s, &sa, NULL);
}

void crash_keep_module_base(void* base) { g_module_base.store(base, std::memory_order_release); }

// The macOS lookup walks the dyld image list (platform/macos/crash_macos.cpp).
#if !ZOLVEX_MACOS
struct base_search_s {
    const char* pattern;
    void* base;
    const char* path;
};

static int find_module(struct dl_phdr_info* info, size_t, void* data) {
    base_search_s* s = static_cast<base_search_s*>(data);
    if (info->dlpi_name && strstr(info->dlpi_name, s->pattern)) {
        s->base = (void*)info->dlpi_addr;
        s->path = info->dlpi_name;
        return 1;
    }
    return 0;
}

void* get_module_base_address(const char* pattern) {
    void* kept = g_module_base.load(std::memory_order_acquire);
    if (kept || !pattern) return kept;
    base_search_s s = {pattern, NULL, NULL};
    dl_iterate_phdr(find_module, &s);
    if (!s.path) return NULL;
    LOG_E("Base address %s: %p\n", s.path, s.base);
    void* expected = nullptr;
    // The first base found stays for the process.
    if (!g_module_base.compare_exchange_strong(expected, s.base, std::memory_order_acq_rel)) return expected;
    return s.base;
}

void* get_dylib_base(const char* pattern) { return get_module_base_address(pattern); }
#endif

void log_module_base_address() {
    Dl_info info;
    if (dladdr((void*)&log_module_base_address, &info) && info.dli_fname)
        LOG_E("Base address of %s: %p\n", info.dli_fname, info.dli_fbase);
    else
        LOG_E("dladdr failed\n");
}
