/*
 * Reads kernel counters, converts them to bytes and hands them out as single figures or as a
 * fixed-layout record. On Linux the /proc files are opened through one helper that puts a settable
 * root directory in front of the path; system calls supply or replace figures where the code has a
 * second source. A snapshot starts zeroed, takes totals from getrusage and statm, then walks smaps
 * to sort the mappings, and estimates the heap last because that needs the earlier results.
 * Differences and reports work purely on finished records, so they build on both platforms. The
 * root is guarded by a mutex and the cached total is atomic.
 */
#include "runtime/meminfo.h"

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "runtime/log.h"

// The record is kept inside the persisted index record: its image must not move.
#if ZOLVEX_MACOS
static_assert(sizeof(memory_usage_s) == 192, "memory_usage_s layout");
// Both layouts agree up to byte 168. Here two 8-byte sizes follow, then the 4-byte is_difference
// and 4 bytes of padding: 168 + 16 + 8 = 192.
static_assert(offsetof(memory_usage_s, task_resident_size) == 168, "memory_usage_s layout");
#else
// One 8-byte page count follows offset 168 instead of two sizes, so the record is 168 + 8 + 8 =
// 184 bytes. A field added, removed or resized should stop the build here rather than shift stored
// records.
static_assert(sizeof(memory_usage_s) == 184, "memory_usage_s layout");
static_assert(offsetof(memory_usage_s, resident_pages) == 168, "memory_usage_s layout");
#endif

// The macOS machine figures and snapshot are in platform/macos/meminfo_macos.cpp.
#if !ZOLVEX_MACOS
#include <sys/sysinfo.h>

// 0 means not known yet. Threads that race on the first call may each compute the total and store
// it; no other data depends on it, so relaxed order is enough.
static std::atomic<uint64_t> g_total_memory{0};

// Guards g_root, so that a reader never copies a path that is half overwritten.
static pthread_mutex_t g_root_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_root[4096];

void meminfo_set_root(const char* root) {
    pthread_mutex_lock(&g_root_lock);
    snprintf(g_root, sizeof(g_root), "%s", root ? root : "");
    pthread_mutex_unlock(&g_root_lock);
}

// The full path is built under the lock but opened after it is released, so file access never
// holds up another thread. A path that does not fit gives NULL, because a truncated one could name
// a different file. The caller closes the stream.
static FILE* open_system_file(const char* path) {
    char full[4096];
    pthread_mutex_lock(&g_root_lock);
    int n = snprintf(full, sizeof(full), "%s%s", g_root, path);
    pthread_mutex_unlock(&g_root_lock);
    if (n < 0 || (size_t)n >= sizeof(full)) return NULL;
    return fopen(full, "r");
}

// The first 4095 bytes of /proc/meminfo, NUL-terminated; 0 when unreadable.
static int read_meminfo(char* buf, size_t size) {
    FILE* f = open_system_file("/proc/meminfo");
    if (!f) return 0;
    // One byte is held back for the terminator, since the callers search the buffer with string
    // functions.
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = '\0';
    return n > 0;
}

// Reads "Label: %lu" at the label's first occurrence at the start of a line
// (so "Cached:" never matches inside "SwapCached:").
static int meminfo_field(const char* text, const char* label, unsigned long* value) {
    size_t len = strlen(label);
    const char* p = text;
    // A match in the middle of a line is skipped and the search goes on behind it. Looking for
    // "Cached:", the hit inside "SwapCached:" has 'p' before it and is passed over; the one after
    // a newline is taken.
    while ((p = strstr(p, label)) != NULL) {
        if (p == text || p[-1] == '\n') break;
        p += len;
    }
    if (!p) return 0;
    char fmt[64];
    // The label becomes part of the scan format, e.g. "MemTotal: %lu", where the blank matches any
    // run of spaces. Labels must therefore contain no '%' and stay well below 64 characters.
    snprintf(fmt, sizeof(fmt), "%s %%lu", label);
    return sscanf(p, fmt, value) == 1;
}

// Asks sysconf first, then /proc/meminfo, then sysinfo, so a root set by meminfo_set_root affects
// the result only when sysconf gives no figure. With 4194304 pages of 4096 bytes the total is 16
// GiB. A total of 0 is not stored, so the next call tries again.
uint64_t get_total_memory() {
    uint64_t cached = g_total_memory.load(std::memory_order_relaxed);
    if (cached) return cached;
    uint64_t total = 0;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        total = (uint64_t)pages * (uint64_t)page_size;
    } else {
        char buf[4096];
        unsigned long kb = 0;
        if (read_meminfo(buf, sizeof(buf)) && meminfo_field(buf, "MemTotal:", &kb)) total = (uint64_t)kb * 1024;
        if (!total) {
            struct sysinfo si;
            if (sysinfo(&si) == 0) total = (uint64_t)si.totalram * si.mem_unit;
        }
    }
    if (total) g_total_memory.store(total, std::memory_order_relaxed);
    return total;
}

uint64_t get_available_memory() {
    char buf[4096];
    if (read_meminfo(buf, sizeof(buf))) {
        unsigned long kb = 0;
        // The sum of free, cached and buffer memory stands in only when the kernel does not list
        // MemAvailable. If the label is there but its number cannot be read, control falls through
        // to sysinfo instead.
        if (strstr(buf, "MemAvailable:")) {
            if (meminfo_field(buf, "MemAvailable:", &kb)) return (uint64_t)kb * 1024;
        } else {
            unsigned long free_kb = 0, cached_kb = 0, buffers_kb = 0;
            if (meminfo_field(buf, "MemFree:", &free_kb) && meminfo_field(buf, "Cached:", &cached_kb) &&
                meminfo_field(buf, "Buffers:", &buffers_kb))
                return ((uint64_t)free_kb + cached_kb + buffers_kb) * 1024;
        }
    }
    struct sysinfo si;
    // sysinfo counts in blocks of mem_unit bytes, so the sum has to be scaled. Page cache is not
    // part of these fields, which makes this figure lower than the one from /proc/meminfo.
    if (sysinfo(&si) == 0) return ((uint64_t)si.freeram + si.bufferram) * si.mem_unit;
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) return (uint64_t)pages * (uint64_t)page_size;
    return 0;
}
#endif  // !ZOLVEX_MACOS

const char* format_memory_size(unsigned long long bytes) {
    // Per thread: a shared buffer would be a data race between callers.
    static thread_local char buf[128];
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = (double)bytes;
    int unit = 0;
    // 1536 is divided once and prints as "1.50 KB". The bound of 4 keeps the index inside units,
    // so larger values stay in TB: 2048 TB prints as "2048.00 TB".
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        unit++;
    }
    snprintf(buf, sizeof(buf), "%.2f %s", value, units[unit]);
    return buf;
}

void print_memory_info() {
    uint64_t total = get_total_memory();
    uint64_t available = get_available_memory();
    // An unknown total would divide by zero and is shown as 0.0% used. With 16 GB in total and 4
    // GB available the result is 75.0%.
    double used = total ? (1.0 - (double)available / (double)total) * 100.0 : 0.0;
    printf("Memory Information:\n");
    // format_memory_size reuses its buffer, so each printf may contain only one call to it; two in
    // one argument list would print the same text twice.
    printf("  Total:     %s (%llu bytes)\n", format_memory_size(total), (unsigned long long)total);
    printf("  Available: %s (%llu bytes)\n", format_memory_size(available), (unsigned long long)available);
    printf("  Used:      %.1f%%\n", used);
    fflush(stdout);
}

#if !ZOLVEX_MACOS
static int contains(const char* s, const char* what) { return s && strstr(s, what) != NULL; }

// Puts one mapping into exactly one size category; the order of the tests decides. The "r-xp" part
// of /usr/lib/libc.so.6 counts as library, its "r--p" part as data file. An executable "[vdso]"
// has no library path and counts as code. Mappings without a path that are not executable end up
// as anonymous.
static void account_mapping(memory_usage_s* u, uint64_t size, const char* perms, const char* path) {
    int exec = contains(perms, "r-x");
    int library = exec && path[0] && (contains(path, ".so") || contains(path, "/lib/") || contains(path, "/lib64/"));
    int data_file = !exec && (contains(perms, "r--") || contains(perms, "rw-")) && path[0] && !contains(path, "[");
    u->mapping_count++;
    if (contains(path, "[heap]")) {
        u->heap_size = size;
    } else if (contains(path, "[stack]")) {
        u->stack_size = size;
    } else if (library) {
        u->library_size += size;
        u->library_mapping_count++;
    } else if (exec) {
        u->code_size += size;
    } else if (data_file) {
        u->data_files_size += size;
        u->file_mapping_count++;
    } else {
        u->anonymous_size += size;
    }
}

// Adds up the mappings and their page attributes over the whole file. If it cannot be opened, all
// these fields keep the zeros set by memory_usage_get, which then estimates the heap.
static void read_smaps(memory_usage_s* u) {
    FILE* f = open_system_file("/proc/self/smaps");
    if (!f) return;
    struct Attr {
        const char* fmt;
        uint64_t memory_usage_s::*field;
    };
    // Each format starts at the beginning of the line and includes the colon, so "Swap:" does not
    // pick up a "SwapPss:" line. A new attribute needs only a row here and a field to add to.
    static const Attr attrs[] = {
        {"Private_Dirty: %lu kB", &memory_usage_s::private_dirty},
        {"Private_Clean: %lu kB", &memory_usage_s::private_clean},
        {"Shared_Dirty: %lu kB", &memory_usage_s::shared_dirty},
        {"Shared_Clean: %lu kB", &memory_usage_s::shared_clean},
        {"Swap: %lu kB", &memory_usage_s::swap_size},
    };
    char line[512];
    int continuation = 0;  // the rest of a line longer than the buffer
    while (fgets(line, sizeof(line), f)) {
        // A full buffer without a newline means the line goes on. The flag makes the loop discard
        // the remaining pieces, which might otherwise be parsed as a mapping or an attribute. A
        // last line that lacks its newline is not partial.
        int partial = strchr(line, '\n') == NULL && !feof(f);
        if (continuation) {
            continuation = partial;
            continue;
        }
        continuation = partial;
        // A mapping line is "start-end perms ..."; addresses are hex, so the
        // first character may be a letter. Attribute names never parse as
        // two hex numbers joined by '-' followed by the permissions.
        unsigned long start = 0, end = 0;
        char perms[5] = "";
        char path[256] = "";
        // The starred conversions skip offset, device and inode and are not counted, so n is 4
        // with a path and 3 without one. An attribute such as "AnonHugePages:" gets no further
        // than n = 1: 'A' reads as hex, but no '-' follows.
        int n = sscanf(line, "%lx-%lx %4s %*x %*x:%*x %*d %255[^\n]", &start, &end, perms, path);
        if (n >= 3 && end >= start) {
            account_mapping(u, end - start, perms, path);
            continue;
        }
        for (const Attr& a : attrs) {
            unsigned long kb = 0;
            if (sscanf(line, a.fmt, &kb) == 1) {
                // Summed, because smaps repeats the attributes for every mapping.
                u->*a.field += (uint64_t)kb * 1024;
                break;
            }
        }
    }
    fclose(f);
    u->mapped_files_size = u->data_files_size;
    u->mapped_files_count = u->file_mapping_count;
}

int memory_usage_get(memory_usage_s* u) {
    if (!u) return -1;
    // Sources that fail below simply leave their fields at 0, so a return of 0 does not mean that
    // every figure was measured.
    memset(u, 0, sizeof(*u));

    struct rusage ru;
    // Linux reports ru_maxrss in kilobytes.
    if (getrusage(RUSAGE_SELF, &ru) == 0) u->peak_resident_size = (uint64_t)ru.ru_maxrss * 1024;

    FILE* f = open_system_file("/proc/self/statm");
    if (f) {
        unsigned long v[7];
        // statm counts in pages, in the order total, resident, shared. With 4096-byte pages, 2560
        // resident pages are 10 MiB. Fewer than seven numbers leave the whole group at 0.
        if (fscanf(f, "%lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7) {
            long page = sysconf(_SC_PAGESIZE);
            uint64_t p = page > 0 ? (uint64_t)page : 4096;
            u->virtual_size = v[0] * p;
            u->resident_size = v[1] * p;
            u->resident_pages = (int64_t)v[1];
            u->shared_size = v[2] * p;
            if (u->shared_size < u->resident_size) u->private_size = u->resident_size - u->shared_size;
        }
        fclose(f);
    }

    read_smaps(u);

    // Must follow read_smaps, which may have found a real heap mapping. Otherwise private memory
    // minus stack is used, capped by the private pages from smaps: 10 MB private, 1 MB stack and 6
    // MB private pages give 9 MB, then 6 MB. The comparison with the stack keeps the unsigned
    // subtraction from wrapping.
    if (u->heap_size == 0 && u->stack_size < u->private_size) {
        u->heap_size = u->private_size - u->stack_size;
        uint64_t priv = u->private_dirty + u->private_clean;
        if (priv != 0 && priv < u->heap_size) u->heap_size = priv;
    }
    return 0;
}
#endif  // !ZOLVEX_MACOS

// Clamps at 0: from 80 to 100 gives 20, from 100 to 80 gives 0 rather than a huge unsigned number.
static uint64_t grown(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

int memory_usage_diff(const memory_usage_s* now, const memory_usage_s* before, memory_usage_s* out) {
    if (!now || !before || !out) return -1;
    memory_usage_s d;
    // Fields not assigned below stay 0, so a detailed report of a difference shows zeros for code,
    // libraries, data files, anonymous memory and mapping counts.
    memset(&d, 0, sizeof(d));
    d.is_difference = 1;
    d.virtual_size = grown(now->virtual_size, before->virtual_size);
    d.resident_size = grown(now->resident_size, before->resident_size);
    d.shared_size = grown(now->shared_size, before->shared_size);
    d.private_size = grown(now->private_size, before->private_size);
    d.mapped_files_size = grown(now->mapped_files_size, before->mapped_files_size);
    d.stack_size = grown(now->stack_size, before->stack_size);
    d.heap_size = grown(now->heap_size, before->heap_size);
    d.peak_resident_size = grown(now->peak_resident_size, before->peak_resident_size);
    d.private_dirty = grown(now->private_dirty, before->private_dirty);
    d.private_clean = grown(now->private_clean, before->private_clean);
    d.shared_dirty = grown(now->shared_dirty, before->shared_dirty);
    d.shared_clean = grown(now->shared_clean, before->shared_clean);
    d.swap_size = grown(now->swap_size, before->swap_size);
    d.physical_footprint = grown(now->physical_footprint, before->physical_footprint);
    d.mapped_files_count = now->mapped_files_count - before->mapped_files_count;
#if ZOLVEX_MACOS
    d.task_resident_size = grown(now->task_resident_size, before->task_resident_size);
    d.task_virtual_size = grown(now->task_virtual_size, before->task_virtual_size);
#else
    // Signed, so it shows shrinking too: from 100 to 80 pages gives -20 while resident_size gives
    // 0.
    d.resident_pages = now->resident_pages - before->resident_pages;
#endif
    *out = d;  // out may alias now or before
    return 0;
}

// The MB figure uses 1048576 bytes, so 1572864 bytes appear as 1.50 MB.
static void log_size(const char* prefix, const char* label, uint64_t bytes) {
    LOG_E("%s  %s: %zu bytes (%.2f MB)\n", prefix, label, (size_t)bytes, (double)bytes / 1048576.0);
}

// Every line is queued as its own log entry, so lines from other threads can appear inside the
// report. The record is read without a lock and must not change meanwhile.
void memory_usage_print(const memory_usage_s* u, const char* prefix, int detailed) {
    if (!u) return;
    const char* p = prefix ? prefix : "";
    LOG_E("\n");
    if (u->is_difference)
        LOG_E("%s=== Memory Difference Analysis - THESE ARE NOT ABSOLUTE VALUES ===\n", p);
    else
        LOG_E("%s=== Memory Analysis ===\n", p);
    LOG_E("%sProcess Memory Summary:\n", p);
    log_size(p, "Virtual Size Total", u->virtual_size);
    log_size(p, "Resident Size", u->resident_size);
    log_size(p, "Peak Resident Size", u->peak_resident_size);
    if (detailed > 0) {
        LOG_E("%sMemory Categories:\n", p);
        log_size(p, "Stack Size", u->stack_size);
        log_size(p, "Heap Size", u->heap_size);
    }
    LOG_E("%sMemory Ownership:\n", p);
    log_size(p, "Private Memory", u->private_size);
    log_size(p, "Shared Memory", u->shared_size);
#if ZOLVEX_MACOS
    LOG_E("%smacOS-Specific Memory Details:\n", p);
    log_size(p, "Physical Footprint", u->physical_footprint);
#else
    LOG_E("%sLinux-Specific Memory Details:\n", p);
    if (detailed > 0) {
        log_size(p, "Executable Code", u->code_size);
        log_size(p, "Libraries", u->library_size);
        log_size(p, "Data Mapped Files", u->data_files_size);
        log_size(p, "Anonymous Mappings", u->anonymous_size);
        LOG_E("%s  Mapping Counts: Total: %d, Files: %d, Libraries: %d\n", p, u->mapping_count,
              u->file_mapping_count, u->library_mapping_count);
        log_size(p, "Private Dirty", u->private_dirty);
        log_size(p, "Private Clean", u->private_clean);
        log_size(p, "Shared Dirty", u->shared_dirty);
        log_size(p, "Shared Clean", u->shared_clean);
    }
    log_size(p, "Swap", u->swap_size);
#endif
    LOG_E("%s===========================================\n\n", p);
}
