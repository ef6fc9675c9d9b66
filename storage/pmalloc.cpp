#include "storage/pmalloc.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/files.h"
#include "runtime/lockfd.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "platform/platform.h"

static_assert(sizeof(pmalloc_file_header_s) == PMALLOC_HEADER_SIZE, "file header is 8232 bytes");
static_assert(offsetof(pmalloc_file_header_s, magic) == 0, "magic at 0");
static_assert(offsetof(pmalloc_file_header_s, total_size) == 8, "total size at 8");
static_assert(offsetof(pmalloc_file_header_s, used_size) == 16, "used size at 16");
static_assert(offsetof(pmalloc_file_header_s, deleted_count) == 24, "deleted count at 24");
static_assert(offsetof(pmalloc_file_header_s, deleted_bytes) == 32, "deleted bytes at 32");
static_assert(offsetof(pmalloc_file_header_s, chain_heads) == 40, "chain heads at 40");
static_assert(sizeof(pmalloc_block_s) == PMALLOC_BLOCK_HEADER, "block header is 40 bytes");
static_assert(offsetof(pmalloc_block_s, id) == 0 && offsetof(pmalloc_block_s, size) == 8 &&
                  offsetof(pmalloc_block_s, next_offset) == 16 && offsetof(pmalloc_block_s, magic) == 24 &&
                  offsetof(pmalloc_block_s, block_size) == 32,
              "block header layout");
// Data of every block starts on a 16-byte boundary of the file.
static_assert((PMALLOC_HEADER_SIZE + PMALLOC_BLOCK_HEADER) % 16 == 0, "block data alignment");

// Blocks appended by all block files of the process; paces the flushes.
static uint32_t allocation_count = 0;

enum { FLUSH_EVERY = 128 };

static inline uint64_t block_size_for(uint64_t size) { return ((size + 15) & ~15ULL) + 48; }

static inline uint64_t load64(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// Release stores keep the order of the file's updates as a kill would find them.
static inline void store64(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Every block starts 8 bytes past a multiple of 16 (the header is 8232
// bytes and block sizes are multiples of 16); any other offset is damage.
static inline bool on_block_boundary(uint64_t off) { return (off & 15) == (PMALLOC_HEADER_SIZE & 15); }

static inline pmalloc_block_s* block_at(persistent_malloc_s* pm, uint64_t off) {
    return (pmalloc_block_s*)(pm->base + off);
}

// macOS reserves another way (platform/macos/pmalloc_macos.cpp).
#if !ZOLVEX_MACOS
int persistent_file_reserve(int fd, uint64_t size) { return posix_fallocate(fd, 0, (off_t)size); }
#endif

int persistent_file_create(const char* path, uint64_t size) {
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_E("Failed to create file %s: %s\n", path, strerror(errno));
        return -1;
    }
    int rc = persistent_file_reserve(fd, size);
    if (rc != 0) {
        LOG_E("Failed to reserve %llu bytes for %s: %s\n", (unsigned long long)size, path, strerror(rc));
        close(fd);
        unlink(path);
        return -1;
    }
    close(fd);
    return 0;
}

// The directory that holds path, into dir (4096 bytes); false when too long.
static bool dir_of(const char* path, char* dir) {
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
        return true;
    }
    size_t n = (size_t)(slash - path);
    if (n == 0) n = 1;  // "/file"
    if (n >= 4096) return false;
    memcpy(dir, path, n);
    dir[n] = 0;
    return true;
}

// A descriptor of the directory that holds path, or -1.
static int open_dir_of(const char* path) {
    char dir[4096];
    return dir_of(path, dir) ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
}

int persistent_file_sync_dir(const char* path) {
    int fd = open_dir_of(path);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

// Flushes a mapping and the file's own data to the drive.
static int flush_mapping(mmap_handle_t* map) {
    int rc = sync_persistent_memory(map);
    if (map->fd >= 0 && fsync(map->fd) != 0) rc = -1;
    return rc;
}

static char* temp_path_of(const char* path) {
    size_t n = strlen(path);
    char* t = (char*)malloc(n + 5);
    if (t) {
        memcpy(t, path, n);
        memcpy(t + n, ".tmp", 5);
    }
    return t;
}

// Whether a header without the magic holds nothing but what an interrupted
// formatting may have written before it: then no record can be in the file.
static bool header_is_unformatted(const pmalloc_file_header_s* h, uint64_t mapped) {
    if (h->magic != 0) return false;
    if (h->total_size != 0 && h->total_size != mapped) return false;
    if (h->used_size != 0 && h->used_size != PMALLOC_HEADER_SIZE) return false;
    if (h->deleted_count != 0 || h->deleted_bytes != 0) return false;
    for (uint64_t i = 0; i < PMALLOC_CHAINS; i++)
        if (h->chain_heads[i] != 0) return false;
    return true;
}

// Whether nothing lies past the header area: only then can a file without
// the magic hold no record (blocks may sit behind a header that was zeroed).
static bool body_is_empty(const persistent_malloc_s* pm) {
    const uint64_t* w = (const uint64_t*)(pm->base + PMALLOC_HEADER_SIZE);
    const uint64_t words = (pm->mapped_size - PMALLOC_HEADER_SIZE) / 8;
    for (uint64_t i = 0; i < words; i++)
        if (w[i] != 0) return false;
    for (uint64_t off = PMALLOC_HEADER_SIZE + words * 8; off < pm->mapped_size; off++)
        if (pm->base[off] != 0) return false;
    return true;
}

// The magic goes in last, so that a formatting cut short still reads as unformatted.
static int format_file(persistent_malloc_s* pm) {
    pmalloc_file_header_s* h = pm->header;
    pthread_mutex_lock(&pm->mutex);
    store64(&h->total_size, pm->mapped_size);
    store64(&h->used_size, PMALLOC_HEADER_SIZE);
    store64(&h->deleted_count, 0);
    store64(&h->deleted_bytes, 0);
    for (uint64_t i = 0; i < PMALLOC_CHAINS; i++) store64(&h->chain_heads[i], 0);
    store64(&h->magic, PMALLOC_MAGIC);
    int rc = flush_mapping(&pm->map);
    pthread_mutex_unlock(&pm->mutex);
    return rc;
}

static void free_handle(persistent_malloc_s* pm) {
    if (pm->map.addr) platform_munmap(&pm->map);  // its descriptor waits for the lock's release
    lockfd_unlock(pm->lock_fd);
    if (pm->file_backed) pthread_mutex_destroy(&pm->mutex);
    free(pm->path);
    free(pm);
}

static void attach_mapping(persistent_malloc_s* pm, const mmap_handle_t& map) {
    pm->map = map;
    pm->base = (char*)map.addr;
    pm->header = (pmalloc_file_header_s*)map.addr;
    pm->mapped_size = map.len;
}

enum file_lock_e {
    FILE_LOCKED,      // the lock is ours
    FILE_HELD,        // another process, or another opening here, holds it
    FILE_MISSING,     // nothing at the path
    FILE_UNLOCKABLE,  // no regular file there, not writable, or locks not supported
};

// The process's lock of the file at path (runtime/lockfd.h), on a
// descriptor of its own (opened so that a FIFO or device cannot block), in
// *fd when FILE_LOCKED.
static file_lock_e take_file_lock(const char* path, int* fd_out) {
    *fd_out = -1;
    for (int attempt = 0; attempt < 8; attempt++) {
        if (lockfd_held(path)) return FILE_HELD;  // by another opening here: nothing opened
        int fd = open_regular_file(path, O_RDWR, 0);
        if (fd < 0) return errno == ENOENT ? FILE_MISSING : FILE_UNLOCKABLE;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            lockfd_close(fd);
            return FILE_UNLOCKABLE;
        }
        if (lockfd_lock(fd, false) != 0) {
            const bool held = errno == EWOULDBLOCK;
            // Put off while this process holds the file: closing it now
            // would give up that lock.
            lockfd_close(fd);
            return held ? FILE_HELD : FILE_UNLOCKABLE;
        }
        // A compaction elsewhere may have renamed a new file over the one
        // opened, or a removal taken the name: the lock must be on the file
        // the name now stands for.
        struct stat now;
        if (stat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            *fd_out = fd;
            return FILE_LOCKED;
        }
        lockfd_unlock(fd);
    }
    // The name keeps changing hands: someone else is at work on it.
    return FILE_HELD;
}

// Whether path names the file open on fd.
static bool names_file(const char* path, int fd) {
    struct stat a, b;
    return fd >= 0 && stat(path, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new file at path, locked on the descriptor returned from the moment it
// has the name (-1, logged, when it cannot be made or locked): an opening
// that finds it can only find it locked, never take it for a leftover.
// Made under the directory's lock, or under the lock of the file it is to
// replace, so that no other opening looks at the name meanwhile.
static int create_locked_file(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_E("Failed to create file %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (lockfd_lock(fd, false) != 0) {
        // Without locks nothing would keep a second opener out of the new
        // file: it is not made (one made elsewhere still opens).
        const int err = errno;
        if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL)
            LOG_E("Failed to lock new file %s: %s: files cannot be locked there, so no index is created there\n", path,
                  strerror(err));
        else
            LOG_E("Failed to lock new file %s: %s\n", path, strerror(err));
        if (names_file(path, fd)) unlink(path);
        lockfd_close(fd);
        return -1;
    }
    return fd;
}

// Gives up a file made by create_locked_file: removed only while path still
// names it (whatever took its place is not ours), then unlocked.
static void discard_new_file(const char* path, int fd) {
    if (names_file(path, fd)) unlink(path);
    lockfd_unlock(fd);
}

void (*pmalloc_reserve_hook)(const char* path) = nullptr;

// Sizes a new locked file with its space reserved and maps it, checking that
// the mapping is of that very file: one removed or replaced meanwhile is
// never used. A null address (logged) on failure.
static mmap_handle_t map_new_file(const char* path, int fd, uint64_t size) {
    mmap_handle_t map = {};
    map.fd = -1;
    if (pmalloc_reserve_hook) pmalloc_reserve_hook(path);
    int rc = persistent_file_reserve(fd, size);
    if (rc != 0) {
        LOG_E("Failed to reserve %llu bytes for %s: %s\n", (unsigned long long)size, path, strerror(rc));
        return map;
    }
    if (names_file(path, fd)) {
        map = platform_mmap_file(path, size, true, true, true);
        if (map.addr && map.len == size && names_file(path, map.fd)) return map;
        if (!map.addr && names_file(path, fd)) return map;  // not mapped: logged there
    }
    LOG_E("%s was removed or replaced while it was made\n", path);
    if (map.addr) platform_munmap(&map);
    map.addr = NULL;
    return map;
}

static void adopt_lock(persistent_malloc_s* pm, int fd) {
    if (fd < 0) return;
    lockfd_unlock(pm->lock_fd);
    pm->lock_fd = fd;
}

// A new block file is formatted under a temporary name, locked since it was
// made (fd), and renamed into place, so the real name never shows a
// half-made file.
static int create_block_file(persistent_malloc_s* pm, const char* tmp, int fd, uint64_t size) {
    mmap_handle_t map = map_new_file(tmp, fd, size);
    if (!map.addr) {
        discard_new_file(tmp, fd);
        return -1;
    }
    attach_mapping(pm, map);
    if (format_file(pm) != 0 || !names_file(tmp, fd) || rename(tmp, pm->path) != 0) {
        LOG_E("Failed to create block file %s: %s\n", pm->path, strerror(errno));
        platform_munmap(&pm->map);
        pm->base = NULL;
        pm->header = NULL;
        discard_new_file(tmp, fd);
        return -1;
    }
    adopt_lock(pm, fd);
    persistent_file_sync_dir(pm->path);
    return 0;
}

enum claim_e { CLAIM_OPEN, CLAIM_CREATE, CLAIM_REFUSED };

// Decides what an opening does with its name. Openings in one directory do
// this one at a time under the directory's lock (held for a few system
// calls; never while a file is sized or written): whether the file is there
// (its lock then taken into pm->lock_fd, where locks exist), whether a
// temporary file is left over (removed) or belongs to a creation under way
// (refused), or whether the file is to be made: then *tmp_fd holds the new
// temporary file, locked before the directory's lock is let go.
static claim_e claim_name(persistent_malloc_s* pm, const char* tmp, int* tmp_fd) {
    const char* path = pm->path;
    *tmp_fd = -1;
    for (int attempt = 0; attempt < 8; attempt++) {
        // Another allocator on this file (an index open elsewhere, in this
        // process or another) would have its records rewritten under it.
        file_lock_e own = take_file_lock(path, &pm->lock_fd);
        if (own == FILE_HELD) {
            LOG_E("%s is in use by another process or index; left unchanged\n", path);
            return CLAIM_REFUSED;
        }
        // A temporary file no one holds can only be left by a creation or
        // compaction cut short; the real file is complete without it.
        int fd = -1;
        file_lock_e t = take_file_lock(tmp, &fd);
        if (t == FILE_HELD) {
            LOG_E("%s is being created by another process; left unchanged\n", path);
            return CLAIM_REFUSED;
        }
        if (t != FILE_MISSING && unlink(tmp) == 0) LOG_E("removed leftover temporary file %s\n", tmp);
        lockfd_unlock(fd);

        struct stat st;
        if (own != FILE_MISSING) {
            if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return CLAIM_OPEN;
            // An empty file holds nothing: made anew.
            unlink(path);
            lockfd_unlock(pm->lock_fd);
            pm->lock_fd = -1;
        } else if (stat(path, &st) == 0) {
            continue;  // put in place since it was looked at: look again
        }
        *tmp_fd = create_locked_file(tmp);
        return *tmp_fd >= 0 ? CLAIM_CREATE : CLAIM_REFUSED;
    }
    LOG_E("%s keeps changing while it is opened; left unchanged\n", path);
    return CLAIM_REFUSED;
}

// The directory's lock for claim_name: the process's lock of a file
// PMALLOC_DIR_LOCK in it (a directory cannot carry a lock of that kind),
// which only its holder removes, just before it lets go. So a waiter may
// get the lock of a file already removed, or of one whose name now stands
// for another: it looks again. The file exists only while a claim is under
// way (or after a kill, when the next claim takes it over).
struct dir_lock_s {
    char path[4096];
    int fd;  // -1 where none can be had: the files' own locks are then all there is
};

static void lock_dir_of(const char* path, dir_lock_s* d) {
    d->fd = -1;
    if (!dir_of(path, d->path) || strlen(d->path) + sizeof(PMALLOC_DIR_LOCK) + 1 > sizeof(d->path)) return;
    strcat(d->path, "/" PMALLOC_DIR_LOCK);
    // Each new look follows a claim that ended meanwhile; bounded only
    // against a name that someone else keeps removing.
    for (int attempt = 0; attempt < 1000; attempt++) {
        bool made = true;
        int fd = open(d->path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = open_regular_file(d->path, O_RDWR | O_NOFOLLOW, 0);
            if (fd < 0 && errno == ENOENT) continue;  // removed by its holder meanwhile
        }
        if (fd < 0) return;
        if (lockfd_lock(fd, true) != 0) {
            // Where files cannot be locked, no one else holds the one made here.
            if (made && errno != ENOMEM && names_file(d->path, fd)) unlink(d->path);
            lockfd_close(fd);
            return;
        }
        if (names_file(d->path, fd)) {
            d->fd = fd;
            return;
        }
        lockfd_unlock(fd);
    }
}

static void unlock_dir(dir_lock_s* d) {
    if (d->fd < 0) return;
    unlink(d->path);  // while held: no one else can be past their look at it
    lockfd_unlock(d->fd);
    d->fd = -1;
}

persistent_malloc_s* persistent_malloc_init(const char* path, unsigned initial_size) {
    persistent_malloc_s* pm = (persistent_malloc_s*)calloc(1, sizeof(persistent_malloc_s));
    if (!pm) {
        LOG_E("failed to allocate memory for persistent_malloc_t\n");
        return NULL;
    }
    pm->map.fd = -1;
    pm->lock_fd = -1;
    if (!path) return pm;  // heap mode
    if (is_string_empty(path)) {
        LOG_E("Failed to map persistent memory file %s\n", path);
        free(pm);
        return NULL;
    }

    pm->file_backed = 1;
    pthread_mutex_init(&pm->mutex, NULL);
    pm->path = strdup(path);
    if (!pm->path) {
        LOG_E("failed to allocate memory for persistent_malloc_t\n");
        free_handle(pm);
        return NULL;
    }

    char* tmp = temp_path_of(path);
    if (!tmp) {
        LOG_E("failed to allocate memory for persistent_malloc_t\n");
        free_handle(pm);
        return NULL;
    }
    dir_lock_s dir_lock;
    lock_dir_of(path, &dir_lock);
    int tmp_fd = -1;
    claim_e claim = claim_name(pm, tmp, &tmp_fd);
    unlock_dir(&dir_lock);
    if (claim == CLAIM_REFUSED) {
        free(tmp);
        free_handle(pm);
        return NULL;
    }
    if (claim == CLAIM_CREATE) {
        uint64_t size = std::max<uint64_t>(initial_size, PMALLOC_MIN_FILE);
        int rc = create_block_file(pm, tmp, tmp_fd, size);
        free(tmp);
        if (rc != 0) {
            LOG_E("Failed to map persistent memory file %s\n", path);
            free_handle(pm);
            return NULL;
        }
        return pm;
    }
    free(tmp);

    struct stat st;
    if (stat(path, &st) == 0 && (uint64_t)st.st_size < PMALLOC_MIN_FILE) {
        LOG_E("existing file size %llu is too small (min: %llu)\n", (unsigned long long)st.st_size,
              (unsigned long long)PMALLOC_MIN_FILE);
        free_handle(pm);
        return NULL;
    }

    mmap_handle_t map = platform_mmap_file(path, PMALLOC_MIN_FILE, true, true, true);
    if (!map.addr) {
        LOG_E("Failed to map persistent memory file %s\n", path);
        free_handle(pm);
        return NULL;
    }
    attach_mapping(pm, map);

    pmalloc_file_header_s* h = pm->header;
    if (h->magic != PMALLOC_MAGIC) {
        if (!header_is_unformatted(h, pm->mapped_size)) {
            LOG_E("%s is not a block file (first word %llx); left unchanged\n", path,
                  (unsigned long long)h->magic);
            free_handle(pm);
            return NULL;
        }
        if (!body_is_empty(pm)) {
            LOG_E("%s holds data behind an unformatted header; left unchanged\n", path);
            free_handle(pm);
            return NULL;
        }
        if (format_file(pm) != 0) {
            LOG_E("Failed to map persistent memory file %s\n", path);
            free_handle(pm);
            return NULL;
        }
        return pm;
    }

    bool valid = true;
    if (h->total_size != pm->mapped_size) {
        LOG_E("header size mismatch: header says %llu, actual file size is %llu\n",
              (unsigned long long)h->total_size, (unsigned long long)pm->mapped_size);
        valid = false;
    } else if (h->used_size > h->total_size) {
        LOG_E("used size exceeds total size: %llu > %llu\n", (unsigned long long)h->used_size,
              (unsigned long long)h->total_size);
        valid = false;
    } else if (h->used_size < PMALLOC_HEADER_SIZE) {
        LOG_E("used size too small: %llu < %llu\n", (unsigned long long)h->used_size,
              (unsigned long long)PMALLOC_HEADER_SIZE);
        valid = false;
    } else if (!on_block_boundary(h->used_size)) {
        // Appending there would place every later block off its alignment.
        LOG_E("used size %llu is not on a block boundary\n", (unsigned long long)h->used_size);
        valid = false;
    }
    if (!valid) {
        LOG_E("persistent memory file has invalid header\n");
        free_handle(pm);
        return NULL;
    }

    if (h->deleted_count != 0 && (double)h->deleted_bytes / (double)h->used_size > 0.2) {
        LOG_E("file has %llu deleted blocks taking %llu bytes (%.1f%% fragmentation). compacting...\n",
              (unsigned long long)h->deleted_count, (unsigned long long)h->deleted_bytes,
              (double)h->deleted_bytes / (double)h->used_size * 100.0);
        compact_memory_blocks(pm);
    }
    return pm;
}

// ---- compaction ----

namespace {
struct live_candidate_s {
    uint64_t id;
    uint64_t index;  // position in the file's block order
};
}  // namespace

// Walks every block and every chain; fills the block offsets (file order) and
// marks the blocks a lookup can reach as the newest of their id. False on any damage.
static bool scan_blocks(persistent_malloc_s* pm, uint64_t** offsets_out, uint64_t* count_out, uint8_t** live_out) {
    const uint64_t used = pm->header->used_size;
    uint64_t cap = 1024, n = 0;
    uint64_t* offs = (uint64_t*)malloc(cap * sizeof(uint64_t));
    if (!offs) return false;

    uint64_t off = PMALLOC_HEADER_SIZE;
    while (off < used) {
        if (used - off < PMALLOC_BLOCK_HEADER) {
            LOG_E("compaction error: read offset %llu exceeds used size %llu\n", (unsigned long long)off,
                  (unsigned long long)used);
            free(offs);
            return false;
        }
        pmalloc_block_s* b = block_at(pm, off);
        bool bad = b->magic != PMALLOC_MAGIC || b->block_size < 48 || (b->block_size & 15) != 0 ||
                   b->block_size > used - off || b->size > b->block_size ||
                   block_size_for(b->size) != b->block_size;
        if (bad) {
            LOG_E("Corrupted block at offset %llu\n", (unsigned long long)off);
            free(offs);
            return false;
        }
        if (n == cap) {
            uint64_t* grown = (uint64_t*)realloc(offs, cap * 2 * sizeof(uint64_t));
            if (!grown) {
                free(offs);
                return false;
            }
            offs = grown;
            cap *= 2;
        }
        offs[n++] = off;
        off += b->block_size;
    }

    live_candidate_s* cand = (live_candidate_s*)malloc((n ? n : 1) * sizeof(live_candidate_s));
    uint8_t* live = (uint8_t*)calloc(n ? n : 1, 1);
    if (!cand || !live) {
        free(offs);
        free(cand);
        free(live);
        return false;
    }
    uint64_t nc = 0;
    for (uint64_t c = 0; c < PMALLOC_CHAINS; c++) {
        uint64_t prev = UINT64_MAX;
        uint64_t at = pm->header->chain_heads[c];
        uint64_t steps = 0;
        while (at != 0) {
            uint64_t* pos = std::lower_bound(offs, offs + n, at);
            if (at >= prev || pos == offs + n || *pos != at || ++steps > n) {
                LOG_E("invalid next_offset %lu in chain\n", (unsigned long)at);
                free(offs);
                free(cand);
                free(live);
                return false;
            }
            pmalloc_block_s* b = block_at(pm, at);
            if (b->id != PMALLOC_DELETED_ID) {
                if ((b->id & (PMALLOC_CHAINS - 1)) != c) {
                    LOG_E("Corrupted block at offset %llu\n", (unsigned long long)at);
                    free(offs);
                    free(cand);
                    free(live);
                    return false;
                }
                cand[nc++] = {b->id, (uint64_t)(pos - offs)};
            }
            prev = at;
            at = b->next_offset;
        }
    }
    // The newest block of each id is the one a lookup finds; older ones and
    // blocks no chain reaches are left behind.
    std::sort(cand, cand + nc, [](const live_candidate_s& a, const live_candidate_s& b) {
        return a.id != b.id ? a.id < b.id : a.index > b.index;
    });
    for (uint64_t i = 0; i < nc; i++)
        if (i == 0 || cand[i].id != cand[i - 1].id) live[cand[i].index] = 1;
    free(cand);
    *offsets_out = offs;
    *count_out = n;
    *live_out = live;
    return true;
}

int compact_memory_blocks(persistent_malloc_s* pm) {
    if (!pm || !pm->file_backed || !pm->header || pm->header->deleted_count == 0) return 0;
    uint64_t* offs = NULL;
    uint64_t n = 0;
    uint8_t* live = NULL;
    if (!scan_blocks(pm, &offs, &n, &live)) {
        LOG_E("compaction skipped: %s is left as it is\n", pm->path);
        return -1;
    }

    const uint64_t total = pm->header->total_size;
    const uint64_t used = pm->header->used_size;
    char* tmp = temp_path_of(pm->path);
    mmap_handle_t tmap = {};
    tmap.fd = -1;
    int rc = -1;
    // Under the file's own lock no other opening looks at the temporary name.
    int lock_fd = tmp ? create_locked_file(tmp) : -1;
    if (lock_fd >= 0) {
        tmap = map_new_file(tmp, lock_fd, total);
        if (tmap.addr) {
            rc = 0;
        } else {
            discard_new_file(tmp, lock_fd);
            lock_fd = -1;
        }
    }
    if (rc != 0) {
        LOG_E("compaction skipped: %s is left as it is\n", pm->path);
        free(tmp);
        free(offs);
        free(live);
        return -1;
    }

    // The image is built in file order, so every chain again lists its blocks newest first.
    char* dst = (char*)tmap.addr;
    pmalloc_file_header_s* nh = (pmalloc_file_header_s*)dst;
    uint64_t w = PMALLOC_HEADER_SIZE;
    for (uint64_t i = 0; i < n; i++) {
        if (!live[i]) continue;
        pmalloc_block_s* b = block_at(pm, offs[i]);
        uint64_t bs = b->block_size;
        memcpy(dst + w, b, bs);
        pmalloc_block_s* nb = (pmalloc_block_s*)(dst + w);
        uint64_t chain = nb->id & (PMALLOC_CHAINS - 1);
        nb->next_offset = nh->chain_heads[chain];
        nh->chain_heads[chain] = w;
        w += bs;
    }
    nh->total_size = total;
    nh->used_size = w;
    nh->deleted_count = 0;
    nh->deleted_bytes = 0;
    store64(&nh->magic, PMALLOC_MAGIC);

    if (flush_mapping(&tmap) != 0 || !names_file(tmp, lock_fd) || rename(tmp, pm->path) != 0) {
        LOG_E("compaction of %s failed (%s); file left as it is\n", pm->path, strerror(errno));
        platform_munmap(&tmap);
        discard_new_file(tmp, lock_fd);
        free(tmp);
        free(offs);
        free(live);
        return -1;
    }
    adopt_lock(pm, lock_fd);
    persistent_file_sync_dir(pm->path);
    platform_munmap(&pm->map);
    attach_mapping(pm, tmap);
    LOG_E("Memory compaction complete. Reclaimed %llu bytes.\n", (unsigned long long)(used - w));
    free(tmp);
    free(offs);
    free(live);
    return 1;
}

// ---- allocation ----

static void* heap_malloc(size_t size) {
    if (size > SIZE_MAX - 64) return NULL;
    size_t rounded = (size + 15) & ~(size_t)15;
    uint64_t* p = (uint64_t*)malloc(rounded + 16);
    if (!p) return NULL;
    p[0] = size;
    p[1] = PMALLOC_MAGIC;
    return p + 2;
}

// The newest block of id that its chain reaches, or null; mutex held.
// Offsets fall strictly along a chain (each block links to one appended
// before it), so the walk ends without a step limit and a loop is damage.
static pmalloc_block_s* find_block(persistent_malloc_s* pm, uint64_t id) {
    pmalloc_file_header_s* h = pm->header;
    const uint64_t used = load64(&h->used_size);
    pmalloc_block_s* found = NULL;
    uint64_t off = load64(&h->chain_heads[id & (PMALLOC_CHAINS - 1)]);
    uint64_t prev = UINT64_MAX;
    while (off != 0) {
        if (off < PMALLOC_HEADER_SIZE || off >= used || !on_block_boundary(off)) {
            LOG_E("invalid next_offset %lu in chain\n", (unsigned long)off);
            break;
        }
        if (off >= prev) {
            LOG_E("Warning: possible chain cycle detected for ID %lu\n", (unsigned long)id);
            break;
        }
        if (used - off < PMALLOC_BLOCK_HEADER) {
            LOG_E("invalid block size at offset %lu\n", (unsigned long)off);
            break;
        }
        pmalloc_block_s* b = block_at(pm, off);
        if (b->magic != PMALLOC_MAGIC) {
            LOG_E("corrupted header detected at offset %lu\n", (unsigned long)off);
            break;
        }
        if (b->block_size < 48 || b->block_size > used - off) {
            LOG_E("invalid block size at offset %lu\n", (unsigned long)off);
            break;
        }
        if (b->id == id) {
            // The recorded size must fit the block before its data is handed out.
            if (b->size > b->block_size || block_size_for(b->size) != b->block_size) {
                LOG_E("invalid block size at offset %lu\n", (unsigned long)off);
                break;
            }
            found = b;
            break;
        }
        prev = off;
        off = b->next_offset;
    }
    return found;
}

void* persistent_malloc_find(persistent_malloc_s* pm, uint64_t id, unsigned* size) {
    if (size) *size = 0;
    if (!pm || !pm->file_backed || id == PMALLOC_DELETED_ID) return NULL;
    pthread_mutex_lock(&pm->mutex);
    pmalloc_block_s* b = find_block(pm, id);
    if (b && size) *size = (unsigned)b->size;
    pthread_mutex_unlock(&pm->mutex);
    return b ? (char*)b + PMALLOC_BLOCK_HEADER : NULL;
}

void* persistent_malloc(persistent_malloc_s* pm, uint64_t id, size_t size, unsigned* existing_size) {
    if (!pm || size == 0) return NULL;
    if (existing_size) *existing_size = 0;
    if (!pm->file_backed) return heap_malloc(size);
    if (id == PMALLOC_DELETED_ID) {
        LOG_E("id %lu is reserved for deleted blocks\n", (unsigned long)id);
        return NULL;
    }

    pthread_mutex_lock(&pm->mutex);
    pmalloc_file_header_s* h = pm->header;
    const uint64_t used = load64(&h->used_size);
    const uint64_t total = load64(&h->total_size);
    const uint64_t chain = id & (PMALLOC_CHAINS - 1);
    pmalloc_block_s* found = find_block(pm, id);

    if (found) {
        if (existing_size) *existing_size = (unsigned)found->size;
        if (found->size >= size) {
            pthread_mutex_unlock(&pm->mutex);
            return (char*)found + PMALLOC_BLOCK_HEADER;
        }
    }

    const uint64_t bs = size <= total ? block_size_for(size) : UINT64_MAX;
    if (bs > total || used > total || bs > total - used) {
        pthread_mutex_unlock(&pm->mutex);
        LOG_CRITICAL("Failed to allocate memory: file size limit reached\n");
        return NULL;
    }

    // Written, then counted, then linked, then the old block retired: a kill
    // between any two steps leaves every handed-out record reachable.
    pmalloc_block_s* nb = block_at(pm, used);
    nb->id = id;
    nb->size = size;
    nb->next_offset = load64(&h->chain_heads[chain]);
    nb->magic = PMALLOC_MAGIC;
    nb->block_size = bs;
    store64(&h->used_size, used + bs);
    store64(&h->chain_heads[chain], used);
    if (found) {
        store64(&found->id, PMALLOC_DELETED_ID);
        store64(&h->deleted_count, h->deleted_count + 1);
        store64(&h->deleted_bytes, h->deleted_bytes + found->block_size);
    }
    uint32_t count = __atomic_add_fetch(&allocation_count, 1, __ATOMIC_RELAXED);
    if (count % FLUSH_EVERY == 0) sync_persistent_memory(&pm->map);
    pthread_mutex_unlock(&pm->mutex);
    return (char*)nb + PMALLOC_BLOCK_HEADER;
}

void persistent_free(persistent_malloc_s* pm, void* p) {
    if (!pm || !p || pm->file_backed) return;
    uint64_t* prefix = (uint64_t*)p - 2;
    if (prefix[1] != PMALLOC_MAGIC) {
        LOG_E("Invalid memory pointer passed to free\n");
        return;
    }
    prefix[1] = 0;
    free(prefix);
}

void persistent_malloc_destroy(persistent_malloc_s* pm) {
    if (!pm) return;
    if (pm->file_backed) {
        pthread_mutex_lock(&pm->mutex);
        if (pm->map.addr) platform_munmap(&pm->map);
        pm->base = NULL;
        pm->header = NULL;
        pthread_mutex_unlock(&pm->mutex);
    }
    free_handle(pm);
}

int persistent_malloc_sync(persistent_malloc_s* pm) {
    if (!pm || !pm->file_backed || !pm->map.addr) return -1;
    pthread_mutex_lock(&pm->mutex);
    int rc = flush_mapping(&pm->map);
    pthread_mutex_unlock(&pm->mutex);
    return rc;
}

int persistent_malloc_unlink(persistent_malloc_s* pm) {
    if (!pm || !pm->file_backed || !pm->path) return -1;
    if (unlink(pm->path) != 0) return -1;
    persistent_file_sync_dir(pm->path);
    return 0;
}

uint64_t persistent_malloc_total_size(persistent_malloc_s* pm) {
    if (!pm || !pm->file_backed || !pm->header) return 0;
    return load64(&pm->header->total_size);
}

uint64_t persistent_malloc_used_size(persistent_malloc_s* pm) {
    if (!pm || !pm->file_backed || !pm->header) return 0;
    return load64(&pm->header->used_size);
}

bool persistent_malloc_is_locked(persistent_malloc_s* pm) {
    return pm && pm->file_backed && pm->map.locked != 0;
}
