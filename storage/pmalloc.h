// Persistent block allocator.
//
// Records of any size, each under a 64-bit id the caller chooses, kept in one
// memory-mapped file of fixed size (the block file; layout in
// storage/FORMAT.md). Asking for an id returns the record stored under it
// when one exists and is large enough, else a new one; a process that opens
// the file again finds its records by the same ids. Without a path the same
// calls hand out plain heap blocks.
//
// Promises about the file:
// - An existing file that holds data is never reformatted: a file without
//   the magic is formatted only when its header holds no more than a
//   formatting cut short leaves and every byte past the header is zero. A
//   file that does not open as a block file is left byte for byte as it was.
// - It never grows and never returns space while open; replaced records are
//   reclaimed only by a compaction when the file is opened. The compacted
//   image is built in "<path>.tmp", flushed and renamed over the file, so a
//   kill at any moment leaves either the old or the new file, both complete.
//   A compaction that meets damage does not run.
// - Appends are ordered so that a kill at any moment leaves every record that
//   was handed out reachable: a new block is written and counted before it
//   is linked, and a replaced block is marked deleted only once its
//   successor is linked.
//
// - One allocator at a time holds a file: opening takes the process's lock
//   of it (runtime/lockfd.h: a POSIX record lock, which no child process
//   ever holds, checked against the other openings of this process by the
//   file's device and inode, whatever name reaches it), held until
//   persistent_malloc_destroy and taken before anything is written; a file
//   locked by another allocator, in this or another process, is refused and
//   left as it is; refused in this process, it opens no descriptor of the
//   file (whose close would give up the holder's lock, runtime/lockfd.h). Creations and compactions lock their new file
//   ("<path>.tmp") from the moment it is created, and fail when that name no
//   longer stands for it. Openings in one directory decide whether a name is
//   there, left over or to be made one at a time (a short lock on the file
//   PMALLOC_DIR_LOCK in the directory, removed when let go): of openings of
//   one new name at once, exactly one creates the file and the others are
//   refused. Where files cannot be locked (fcntl locks fail for want of
//   support), no new file is created: nothing could keep a second opener
//   out; an existing one still opens, unlocked.
//
// Data addresses stay valid and unmoved until persistent_malloc_destroy.
// Requests are serialised by the allocator's mutex; the data itself belongs
// to whoever asked for its id.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/mmap.h"

enum : uint64_t {
    PMALLOC_MAGIC = 0x504D414C,  // "LAMP"
    PMALLOC_HEADER_SIZE = 8232,
    PMALLOC_CHAINS = 1024,
    PMALLOC_BLOCK_HEADER = 40,
    PMALLOC_MIN_FILE = 12328,  // header plus 4096 bytes
    PMALLOC_DELETED_ID = ~0ULL,
    PMALLOC_INITIAL_SIZE = 52428800,
};

// The directory's lock file, there only while an opening decides what to do
// with its name (or after a kill during that; the next opening takes it over).
#define PMALLOC_DIR_LOCK ".zolvex.lock"

// File header at offset 0. Every field is a little-endian 64-bit word.
struct pmalloc_file_header_s {
    uint64_t magic;
    uint64_t total_size;     // file size; equals the mapped size
    uint64_t used_size;      // first byte after the last block
    uint64_t deleted_count;  // blocks marked deleted since the last compaction
    uint64_t deleted_bytes;  // their block sizes
    uint64_t chain_heads[PMALLOC_CHAINS];  // newest block of chain (id & 1023), 0 for none
};

// Header of every block; the caller's data follows.
struct pmalloc_block_s {
    uint64_t id;  // PMALLOC_DELETED_ID once replaced
    uint64_t size;         // bytes the caller asked for
    uint64_t next_offset;  // next older block of the chain, 0 at the end
    uint64_t magic;
    uint64_t block_size;   // round16(size) + 48
};

struct persistent_malloc_s {
    char* base;  // start of the mapping
    pmalloc_file_header_s* header;  // same address
    int file_backed;
    mmap_handle_t map;
    uint64_t mapped_size;
    pthread_mutex_t mutex;
    char* path;  // heap copy; null in heap mode
    int lock_fd;  // carries the file's lock while open (runtime/lockfd.h); -1 when none
};

// Null path: heap mode. Otherwise opens the block file at path, creating it
// at max(initial_size, PMALLOC_MIN_FILE) bytes (space reserved on disk) when
// it is missing or empty. Null on failure, logged; the file is then unchanged.
persistent_malloc_s* persistent_malloc_init(const char* path, unsigned initial_size);

// The data of the block for id (16-byte aligned), or null. *existing_size
// (when given) gets the stored size of a block found under id, else 0; it is
// not touched for a null handle or a size of 0. A stored block at least as
// large as size is returned as it is; a smaller one is replaced by a new
// block, whose data is not cleared. In heap mode every call makes a new block.
void* persistent_malloc(persistent_malloc_s* pm, uint64_t id, size_t size, unsigned* existing_size);

// The data of the stored block for id, its size in *size (0 when none), or
// null; never writes. File mode only.
void* persistent_malloc_find(persistent_malloc_s* pm, uint64_t id, unsigned* size);

// Heap mode only: releases a block after checking its prefix.
void persistent_free(persistent_malloc_s* pm, void* p);

// Flushes, unmaps and closes the file, then frees the handle. Heap-mode blocks
// stay allocated.
void persistent_malloc_destroy(persistent_malloc_s* pm);

// Flushes the whole file to the drive (mapping and file data). 0, or -1
// for heap mode or when the flush failed.
int persistent_malloc_sync(persistent_malloc_s* pm);
// Removes the file's name (and flushes the directory) while the allocator,
// and so the file's lock, is still held: no other opening can take the file
// before it is gone. The allocator stays usable until destroyed. 0, or -1
// with errno set.
int persistent_malloc_unlink(persistent_malloc_s* pm);

// Header figures; 0 for a null handle or heap mode.
uint64_t persistent_malloc_total_size(persistent_malloc_s* pm);
uint64_t persistent_malloc_used_size(persistent_malloc_s* pm);
bool persistent_malloc_is_locked(persistent_malloc_s* pm);

// Run by persistent_malloc_init. 1 when the file was compacted, 0 when there
// was nothing to do, -1 when damage or an I/O failure left it as it was.
int compact_memory_blocks(persistent_malloc_s* pm);

// Creates a new file of exactly size bytes with its space reserved, so that
// writes through a mapping of it never meet a full disk. Fails (logged, no
// file left behind) when the file exists or the space cannot be had.
int persistent_file_create(const char* path, uint64_t size);
// Reserves the blocks of the first size bytes of a new, empty file and sets
// its size: 0, or the error number. macOS reserves with fcntl(F_PREALLOCATE)
// and goes on without the reservation where the file system offers none.
int persistent_file_reserve(int fd, uint64_t size);
// Flushes the directory entry of path (after a create or a rename).
int persistent_file_sync_dir(const char* path);

// For tests: when set, called with the path of a new block file (or
// compacted image) just before its space is reserved: a slow disk, or a file
// taken away from under its maker.
extern void (*pmalloc_reserve_hook)(const char* path);
