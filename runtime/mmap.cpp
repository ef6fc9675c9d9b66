/*
 * Maps files and anonymous memory, locks them on request and releases them through one handle type
 * that records what has to be undone. A file path is examined before it is opened and the
 * descriptor is examined again afterwards; the second look decides between mapping existing data
 * and sizing an empty file. The fields file_backed, mapped and locked then steer platform_munmap
 * to the matching release calls. Failures come back as a handle with a null address and no
 * descriptor. Apart from two atomics that limit repeated warnings, no state is shared.
 */
#include "runtime/mmap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "runtime/allocpool.h"
#include "runtime/clock.h"
#include "runtime/lockfd.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "platform/platform.h"

namespace {

// Both only decide whether a warning is logged; atomics keep concurrent
// callers from logging the same warning twice.
std::atomic<size_t> g_prev_warning{0};
#if !ZOLVEX_MACOS
// Set by the first caller that finds no huge pages and never cleared, so the warning appears once
// per process.
std::atomic<bool> g_hugetlb_warned{false};
#endif

// Starting point for every mapping and the complete result of a failed one. fd has to be -1, as 0
// is a valid descriptor that a later close would hit.
mmap_handle_t empty_handle(uint64_t len, int file_backed, int existed) {
    mmap_handle_t h;
    memset(&h, 0, sizeof(h));
    h.len = len;
    h.fd = -1;
    h.file_backed = file_backed;
    h.existed = existed;
    return h;
}

// strerror_r returns the text on this C library and a status on others (macOS).
[[maybe_unused]] const char* strerror_result(const char* text, char*) { return text; }
// Overload resolution picks the variant that fits the return type of strerror_r. The text variant
// must return its argument, since that need not point into buf.
[[maybe_unused]] const char* strerror_result(int rc, char* buf) { return rc == 0 ? buf : "Unknown error"; }

const char* err_text(int err, char* buf, size_t size) { return strerror_result(strerror_r(err, buf, size), buf); }

// True means the soft limit is at least size, not that mlock will succeed, so callers still check
// mlock. With a soft limit of 64 KB and a hard one of 1 MB, a request for 512 KB raises the soft
// limit. A request for 4 MB tries to raise both, which needs privilege; if refused, the soft limit
// goes to 1 MB and the result is false.
bool unix_check_set_memlock_limits(size_t size) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_MEMLOCK, &rl) != 0) {
        LOG_E("Failed to get memlock limits\n");
        return false;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= size) return true;

    struct rlimit want;
    want.rlim_cur = size;
    // A sufficient hard limit is passed back unchanged, because an unprivileged process that
    // lowers it cannot raise it again.
    want.rlim_max = (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= size) ? rl.rlim_max : size;
    if (setrlimit(RLIMIT_MEMLOCK, &want) == 0) return true;

    // Take what the hard limit allows; it may still serve smaller requests.
    want.rlim_cur = rl.rlim_max;
    want.rlim_max = rl.rlim_max;
    // rl is updated so that the warning below reports the limit now in force.
    if (setrlimit(RLIMIT_MEMLOCK, &want) == 0) rl.rlim_cur = rl.rlim_max;

    size_t prev = g_prev_warning.load(std::memory_order_relaxed);
    // A failed exchange reloads prev, so the loop ends once another thread has recorded a size at
    // least as large. After a warning for 8 MB, a refusal at 4 MB is silent and one at 16 MB warns
    // again.
    while (size > prev) {
        if (g_prev_warning.compare_exchange_weak(prev, size, std::memory_order_relaxed)) {
            unsigned long have_kb = (unsigned long)(rl.rlim_cur >> 10);
            unsigned long need_kb = (unsigned long)(size >> 10);
            LOG_E(
                "\nWARNING: Insufficient memory lock limit detected. Memory locking is required to prevent page "
                "swapping and improve performance.\n"
                "Current memory lock limit: %lu KB\n"
                "Required memory lock size: %lu KB\n"
                "\n"
                "Recommended options to increase memory lock limit:\n"
                "1. Temporary (current session):\n"
                "   $ sudo ulimit -l %lu      # Set to required size\n"
                "   $ sudo ulimit -l unlimited  # <-- Recommended: Remove all limits\n"
                "\n"
                "2. Permanent (edit /etc/security/limits.conf):\n"
                "   Add these lines for your user or *:\n"
                "   * soft memlock %lu\n"
                "   * hard memlock unlimited  # <-- Recommended\n\n",
                have_kb, need_kb, need_kb, need_kb);
            break;
        }
    }
    return false;
}

}  // namespace

bool set_memory_lock_limits(size_t size) { return unix_check_set_memlock_limits(size); }

uint64_t get_memory_lock_limits() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_MEMLOCK, &rl) != 0) return 0;
    return (uint64_t)rl.rlim_cur;
}

// Returns the status of the last madvise made. After MADV_DONTFORK the range does not exist in a
// forked child, which faults if it touches it.
int set_memory_advice(void* addr, size_t len) {
    int r = madvise(addr, len, MADV_WILLNEED);
#if !ZOLVEX_MACOS  // macOS has no such advice
    if (r == 0) r = madvise(addr, len, MADV_DONTFORK);
#endif
    return r;
}

// Works on a bare range and sets no handle's locked flag; unmapping the range ends the lock as
// well.
int lock_memory(void* addr, size_t len) { return mlock(addr, len); }

int unlock_memory(void* addr, size_t len) { return munlock(addr, len); }

mmap_handle_t platform_mmap_file(const char* path, size_t len, bool hugepages, bool lock, bool existing_only) {
    char ebuf[128];
    if (is_string_empty(path)) {
        LOG_E("platform_mmap_file: NULL filename provided\n");
        return empty_handle(len, 1, 0);
    }

    // Only a regular file is mapped, and only an empty one is replaced (what
    // a crash between create and size-set leaves). Anything else at the path
    // (a FIFO, a device, a link to an empty file, a link to nowhere, which a
    // create would follow) is left alone.
    struct stat st;
    bool exists = false;
    bool refuse = false;
    // lstat reports on the link itself where stat would follow it, so links can be told apart
    // here. If it fails, the path counts as missing and goes to the create branch.
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // A link to a file with data is mapped as the file; any other is refused.
            refuse = stat(path, &st) != 0 || (S_ISREG(st.st_mode) ? st.st_size == 0 : !S_ISDIR(st.st_mode));
            exists = !refuse;
        } else if (S_ISDIR(st.st_mode)) {
            exists = true;  // its open fails and says so
        } else if (!S_ISREG(st.st_mode)) {
            refuse = true;
        } else if (st.st_size == 0) {
            // exists stays false, so the file is made anew below as if it had never been there.
            unlink(path);
        } else {
            exists = true;
        }
    }
    if (refuse) {
        LOG_E("platform_mmap_file: %s is not a regular file with data, not mapped\n", path);
        return empty_handle(len, 1, 0);
    }

    int fd;
    int existed = 0;
    size_t map_len;
    if (exists) {
        existed = 1;
        map_len = (size_t)st.st_size;
        // The failed handle carries the file's real size and existed = 1, which lets the caller
        // tell a file that is too short from a missing one (the requested length and existed = 0).
        if (existing_only && map_len < len) return empty_handle(map_len, 1, 1);
        // O_NONBLOCK keeps the open from waiting on a device that has taken the path's place;
        // O_CLOEXEC keeps the descriptor out of programs started later.
        fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            LOG_E("Failed to open file %s: %s\n", path, err_text(errno, ebuf, sizeof(ebuf)));
            return empty_handle(map_len, 1, 1);
        }
    } else {
        if (existing_only) return empty_handle(len, 1, 0);
        map_len = len;
        // O_NOFOLLOW: a link planted since the look is not followed.
        fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            LOG_E("Failed to open file %s: %s\n", path, err_text(errno, ebuf, sizeof(ebuf)));
            return empty_handle(len, 1, 0);
        }
    }
    // The path may have changed since the look: judge what was opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_E("platform_mmap_file: %s is not a regular file with data, not mapped\n", path);
        lockfd_close(fd);
        return empty_handle(exists ? map_len : len, 1, existed);
    }
    // st now describes the opened file. If 4096 bytes were asked for and another process has
    // meanwhile made the file 8192 bytes long, all 8192 are mapped and existed becomes 1, even on
    // the create path.
    if (st.st_size > 0) {
        // Map what is there now; a file made meanwhile by another is kept, not cut.
        existed = 1;
        map_len = (size_t)st.st_size;
        if (existing_only && map_len < len) {
            lockfd_close(fd);
            return empty_handle(map_len, 1, 1);
        }
    } else {
        if (existing_only) {
            lockfd_close(fd);
            return empty_handle(len, 1, 0);
        }
        // Also corrects the flag for a file that had data at the first look but is empty now.
        existed = 0;
        map_len = len;
        // The file must have its length before it is mapped: touching a page beyond its end raises
        // SIGBUS. The added bytes read as zero.
        if (ftruncate(fd, (off_t)len) != 0) {
            LOG_E("ftruncate failed for file %s: %s\n", path, err_text(errno, ebuf, sizeof(ebuf)));
            lockfd_close(fd);
            return empty_handle(len, 1, 0);
        }
    }

    void* addr = MAP_FAILED;
#if ZOLVEX_MACOS  // no huge pages: the flag is ignored
    (void)hugepages;
#else
    if (hugepages) {
        addr = mmap(NULL, map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_HUGETLB, fd, 0);
        if (addr == MAP_FAILED) {
            LOG_E("Failed with hugepages, retrying without: %s\n", err_text(errno, ebuf, sizeof(ebuf)));
            addr = mmap(NULL, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        // Only a hint, so its result is ignored; the mapping works with ordinary pages too.
        if (addr != MAP_FAILED) madvise(addr, map_len, MADV_HUGEPAGE);
    } else
#endif
    {
        addr = mmap(NULL, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (addr == MAP_FAILED) {
        LOG_E("mmap failed: %s\n", err_text(errno, ebuf, sizeof(ebuf)));
        lockfd_close(fd);
        return empty_handle(map_len, 1, existed);
    }

    mmap_handle_t h = empty_handle(map_len, 1, existed);
    h.addr = addr;
    h.fd = fd;
    if (lock) {
        set_memory_advice(addr, map_len);
        // The limit is checked first so that mlock is tried only when it allows the size. A
        // refusal leaves locked at 0 and the mapping is still returned.
        if (unix_check_set_memlock_limits(map_len) && mlock(addr, map_len) == 0) h.locked = 1;
    }
    return h;
}

mmap_handle_t platform_mmap_anon(size_t len, size_t align, bool hugepages, bool lock, bool fallback) {
    mmap_handle_t h = empty_handle(len, 0, 0);
    size_t size = len;
    void* addr = MAP_FAILED;
#if ZOLVEX_MACOS  // no huge pages: exactly len bytes
    (void)hugepages;
#else
    if (hugepages) {
        // Rounds up to whole huge pages: 3 MiB becomes 4 MiB, and 4 MiB stays as it is. A length
        // so close to SIZE_MAX that the sum would wrap is left unrounded.
        if (len <= SIZE_MAX - (MMAP_HUGE_PAGE_SIZE - 1))
            size = (len + MMAP_HUGE_PAGE_SIZE - 1) & ~(size_t)(MMAP_HUGE_PAGE_SIZE - 1);
        addr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
        if (addr == MAP_FAILED) addr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (addr != MAP_FAILED) madvise(addr, size, MADV_HUGEPAGE);
    } else
#endif
    {
        addr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }

    if (addr != MAP_FAILED) {
        h.addr = addr;
        // The rounded size is recorded because munmap must later cover the entire mapping.
        h.len = size;
        h.mapped = 1;
        if (lock && unix_check_set_memlock_limits(len) && mlock(addr, len) == 0) h.locked = 1;
        return h;
    }

    h.len = size;
    // Fresh anonymous mappings are zero-filled and heap blocks are not, hence the memset. mapped
    // stays 0, which sends the release to aligned_free. The block holds only len bytes, so a
    // rounded 4 MiB goes back to the 3 MiB asked for. The lock request is not applied to it.
    if (fallback) {
        void* block = aligned_malloc(align, len);
        if (block) memset(block, 0, len);
        h.addr = block;
        h.len = len;
    }
    return h;
}

void platform_mmap_close_fd(mmap_handle_t* h) {
    if (!h || !h->file_backed || h->fd < 0) return;
    lockfd_close(h->fd);
    // Marks the descriptor as gone, so a repeated call does nothing and platform_munmap does not
    // close a number that may since belong to another file.
    h->fd = -1;
}

void platform_munmap(mmap_handle_t* h) {
    if (!h || !h->addr) return;
    // file_backed is tested first because file handles leave mapped at 0 and would otherwise reach
    // aligned_free. Changes are flushed while the range is still mapped.
    if (h->file_backed) {
        if (h->addr != MAP_FAILED) {
            h->last_sync_us = time_usec();
            msync(h->addr, h->len, MS_SYNC);
        }
        if (h->locked) {
            munlock(h->addr, h->len);
            h->locked = 0;
        }
        if (h->addr != MAP_FAILED) munmap(h->addr, h->len);
        if (h->fd >= 0) lockfd_close(h->fd);
    } else if (h->mapped) {
        if (h->locked) {
            munlock(h->addr, h->len);
            h->locked = 0;
        }
        munmap(h->addr, h->len);
    } else {
        aligned_free(h->addr);
    }
    // The null address makes a second release return at once.
    memset(h, 0, sizeof(*h));
    h->fd = -1;
}

int sync_persistent_memory(mmap_handle_t* h) {
    if (!h || !h->addr || h->addr == MAP_FAILED || !h->file_backed) return -1;
    // Taken before the flush, so it marks its start and is set even when msync then fails.
    h->last_sync_us = time_usec();
    return msync(h->addr, h->len, MS_SYNC);
}

int check_hugetlb_available() {
#if ZOLVEX_MACOS  // no huge pages, and nothing to warn about
    return 0;
#else
    // Read afresh on each call, so pages reserved later are noticed. A file that cannot be opened
    // or parsed counts as no huge pages.
    int total = 0;
    FILE* f = fopen("/proc/meminfo", "re");
    if (f) {
        char line[256];
        while (fgets(line, sizeof(line), f)) {
            if (strstr(line, "HugePages_Total")) {
                if (sscanf(line, "HugePages_Total: %d", &total) != 1) total = 0;
                break;
            }
        }
        fclose(f);
    }
    if (total > 0) return 1;
    // exchange returns the previous value, so of several threads arriving together just one sees
    // false and logs.
    if (!g_hugetlb_warned.exchange(true)) {
        LOG_E("Warning: Huge pages requested but not available on this system.\n");
        LOG_E("To enable huge pages: echo N > /proc/sys/vm/nr_hugepages (as root)\n");
    }
    return 0;
#endif
}
