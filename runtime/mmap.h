// Memory mapping of files and anonymous memory, and memory locking.
//
// Every mapping is described by one mmap_handle_t that the caller embeds and
// hands back for flushing and release. A null `addr` means failure. A
// handle's `len` is the length actually mapped: an existing file is mapped at
// its own size whatever length was asked, and anonymous huge-page memory is
// taken up to a multiple of 2 MiB, so callers always use the handle's length.
//
// Huge pages are tried first and plain pages are the fallback; locking is
// best effort (a refused lock leaves the memory mapped, unlocked). Handles
// are not locked: each has one owner at a time.
//
// macOS has no huge pages: the flag is ignored (lengths are not rounded),
// check_hugetlb_available returns 0 silently, and memory to be locked is
// advised MADV_WILLNEED only.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mmap_handle_t {
    void* addr;
    uint64_t len;
    int32_t fd;             // mapped file, -1 for anonymous memory or after a failure
    int32_t locked;         // 1 when mlock succeeded
    int32_t file_backed;    // 1 for every handle of platform_mmap_file, failed ones too
    int32_t existed;        // files: mapped an existing non-empty file at its own size
    int32_t mapped;         // anonymous: 1 mapping, 0 the zeroed heap block of the fallback
    uint64_t last_sync_us;  // time_usec() of the last flush, 0 before the first
};

enum : uint64_t { MMAP_HUGE_PAGE_SIZE = 2ULL << 20 };

// Shared read-write mapping of a file. A missing (or empty) file is created
// with mode 0644 at `len` bytes, unless existing_only, which maps only a file
// of at least `len` bytes. The descriptor stays open until platform_munmap or
// platform_mmap_close_fd; like every descriptor closed here, it is closed
// with lockfd_close, so mapping a file the process holds locked never gives
// up the lock (runtime/lockfd.h).
// Only regular files are mapped (a link to one with data counts); only an
// empty regular file is replaced. Any other node at the path (FIFO, device,
// directory, link to an empty file or to nowhere) is refused with a log line
// and left as it is.
mmap_handle_t platform_mmap_file(const char* path, size_t len, bool hugepages, bool lock, bool existing_only);

// Private anonymous memory of len bytes (a 2 MiB multiple with hugepages).
// When no mapping can be had and `fallback` is set, a zeroed heap block
// aligned to `align` (a power of two) stands in for it.
mmap_handle_t platform_mmap_anon(size_t len, size_t align, bool hugepages, bool lock, bool fallback);

// Closes the descriptor of a file mapping whose owner needs it no more (fd
// becomes -1): the mapping keeps the file open by itself and flushes and
// unmaps as before, so a store of many mapped files holds no descriptors.
void platform_mmap_close_fd(mmap_handle_t* h);

// Flushes a file mapping, unlocks, unmaps or frees, closes and clears the
// handle. An empty or already released handle is left alone.
void platform_munmap(mmap_handle_t* h);

// Synchronous flush of a file mapping (with or without its descriptor);
// records the time. -1 when the handle has no file mapping.
int sync_persistent_memory(mmap_handle_t* h);

// true when the memory-lock limit allows `size` bytes, raising it when it
// can. A refusal logs one warning per new largest size.
bool set_memory_lock_limits(size_t size);
// Current soft memory-lock limit in bytes, 0 when unreadable.
uint64_t get_memory_lock_limits();

// Read-ahead, then (when that worked) keep the range out of child processes.
int set_memory_advice(void* addr, size_t len);
int lock_memory(void* addr, size_t len);
int unlock_memory(void* addr, size_t len);

// 1 when the system has huge pages reserved; otherwise 0, with a warning the
// first time.
int check_hugetlb_available();
