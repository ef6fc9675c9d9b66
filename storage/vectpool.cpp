#include "storage/vectpool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/allocpool.h"
#include "runtime/bits.h"
#include "runtime/clock.h"
#include "runtime/dyn_numa.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "storage/pmalloc.h"

static_assert(sizeof(vector_chunk_header_s) == VECTPOOL_HEADER_SIZE, "chunk header is 128 bytes");
static_assert(offsetof(vector_chunk_header_s, signature) == 0, "signature at 0");
static_assert(offsetof(vector_chunk_header_s, version) == 2, "version at 2");
static_assert(offsetof(vector_chunk_header_s, zero3) == 3, "zero byte at 3");
static_assert(offsetof(vector_chunk_header_s, zero4) == 4, "zero word at 4");
static_assert(offsetof(vector_chunk_header_s, header_size) == 6, "header length at 6");
static_assert(offsetof(vector_chunk_header_s, file_size) == 8, "file size at 8");
static_assert(offsetof(vector_chunk_header_s, zero16) == 16, "zero bytes at 16");
static_assert(offsetof(vector_chunk_header_s, slot_size) == 24, "slot size at 24");
static_assert(offsetof(vector_chunk_header_s, appended) == 28, "appended slots at 28");
static_assert(offsetof(vector_chunk_header_s, zero32) == 32, "zero word at 32");
static_assert(offsetof(vector_chunk_header_s, sync_time) == 36, "flush time at 36");
static_assert(offsetof(vector_chunk_header_s, lost_first) == 40, "first lost slot at 40");
static_assert(offsetof(vector_chunk_header_s, lost_end) == 44, "end of the lost slots at 44");
static_assert(offsetof(vector_chunk_header_s, zero48) == 48, "zero bytes at 48");
static_assert(sizeof(vector_chunk_s) == 64, "chunk record is 64 bytes");
static_assert(sizeof(vector_free_run_s) == 16, "free-run record is 16 bytes");

static const char* const DEFAULT_PREFIX = "brimto-zolvex";
static const char* const DEFAULT_EXT = "vp";

enum : uint32_t {
    FIRST_TABLE = 16,
    MERGE_AFTER_FREES = 256,
    MERGE_ABOVE_RUNS = 512,
};

// ---- registry of file-backed stores ----

// A lock rather than bare atomics: vector_sync_all must never touch a store
// that vector_destroy is freeing.
static pthread_mutex_t g_vm_lock = PTHREAD_MUTEX_INITIALIZER;
static vector_manager_s* g_vm_pools[VECTPOOL_MAX_STORES];
static uint32_t g_vm_count;

static void registry_add(vector_manager_s* vm) {
    pthread_mutex_lock(&g_vm_lock);
    bool placed = false;
    for (uint32_t i = 0; i < VECTPOOL_MAX_STORES && !placed; i++) {
        if (!g_vm_pools[i]) {
            g_vm_pools[i] = vm;
            g_vm_count++;
            placed = true;
        }
    }
    pthread_mutex_unlock(&g_vm_lock);
    if (!placed) LOG_CRITICAL("vector_manager pool limit reached!\n");
}

static void registry_remove(vector_manager_s* vm) {
    pthread_mutex_lock(&g_vm_lock);
    for (uint32_t i = 0; i < VECTPOOL_MAX_STORES; i++) {
        if (g_vm_pools[i] == vm) {
            g_vm_pools[i] = NULL;
            g_vm_count--;
        }
    }
    pthread_mutex_unlock(&g_vm_lock);
}

// ---- chunks ----

static inline vector_chunk_header_s* chunk_header(vector_chunk_s* c) { return (vector_chunk_header_s*)c->addr; }

static inline uint64_t chunk_file_size(const vector_manager_s* vm) {
    return vm->chunk_data_size + VECTPOOL_HEADER_SIZE;
}

// Completes the path buffer with chunk k's name.
static const char* chunk_path(vector_manager_s* vm, uint32_t k) {
    char code[16];
    string_hex_compress(((uint64_t)vm->pool_id << 32) + k, 1, code);
    sprintf(vm->path + vm->path_len, "%s.%s", code, vm->ext);
    return vm->path;
}

// Grows the chunk table; the old one stays readable for lock-free readers
// until the store is destroyed. Called with the mutex held.
static int grow_table(vector_manager_s* vm) {
    if (vm->retired_count == sizeof(vm->retired) / sizeof(vm->retired[0]) || vm->capacity > UINT32_MAX / 2) return -1;
    uint32_t cap = vm->capacity * 2;
    vector_chunk_s* t = (vector_chunk_s*)calloc(cap, sizeof(vector_chunk_s));
    if (!t) return -1;
    vector_chunk_s* old = vm->chunks;
    memcpy(t, old, vm->capacity * sizeof(vector_chunk_s));
    for (uint32_t i = vm->capacity; i < cap; i++) t[i].map.fd = -1;
    vm->retired[vm->retired_count++] = old;
    vm->capacity = cap;
    __atomic_store_n(&vm->chunks, t, __ATOMIC_RELEASE);
    return 0;
}

static void fresh_header(vector_manager_s* vm, char* addr, uint64_t file_size) {
    vector_chunk_header_s* h = (vector_chunk_header_s*)addr;
    memset(h, 0, sizeof(*h));
    h->version = VECTPOOL_VERSION;
    h->header_size = VECTPOOL_HEADER_SIZE;
    h->file_size = file_size;
    h->slot_size = vm->slot_size;
    // Signature last: a chunk file whose header was cut short reads as unwritten.
    __atomic_store_n(&h->signature, (uint16_t)VECTPOOL_SIGNATURE, __ATOMIC_RELEASE);
}

// A FIFO or device at a chunk's name must neither block nor be read.
static int open_regular(const char* path) { return open_regular_file(path, O_RDONLY, 0); }

// Reads up to 128 bytes of a file's start; the count read, -1 when unreadable.
static ssize_t read_head(const char* path, void* buf) {
    int fd = open_regular(path);
    if (fd < 0) return -1;
    ssize_t n = pread(fd, buf, VECTPOOL_HEADER_SIZE, 0);
    close(fd);
    return n;
}

// Whether a regular file reads as zeros to its end: only such a file can
// hold no slot.
static bool all_zero(const char* path) {
    int fd = open_regular(path);
    if (fd < 0) return false;
    static const uint64_t zeros[2048] = {};
    uint64_t buf[2048];
    bool zero = true;
    for (off_t off = 0;;) {
        ssize_t n = pread(fd, buf, sizeof(buf), off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || memcmp(buf, zeros, (size_t)n) != 0) {
            zero = n == 0;  // a read error counts as data
            break;
        }
        off += n;
    }
    close(fd);
    return zero;
}

// A chunk file the store did not restore. One that holds nothing but zeros
// is removed; anything else (a non-regular file too) is moved aside, never
// overwritten.
static int set_aside(const char* path) {
    if (all_zero(path)) return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    char aside[4200];
    for (unsigned i = 1; i < 1000; i++) {
        snprintf(aside, sizeof(aside), "%s.bad%u", path, i);
        struct stat st;
        if (lstat(aside, &st) == 0) continue;
        if (rename(path, aside) != 0) break;
        LOG_E("chunk file %s was not part of the restored store; moved to %s\n", path, aside);
        return 0;
    }
    LOG_E("cannot move chunk file %s out of the way: %s\n", path, strerror(errno));
    return -1;
}

// The number whose name code is text, or false when no number has it.
static bool decode_name(const char* text, size_t len, uint64_t* out) {
    if (len == 0 || len > 13) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < len; i++) {
        char ch = text[i];
        unsigned d;
        if (ch >= 'a' && ch <= 'z')
            d = (unsigned)(ch - 'a');
        else if (ch >= '0' && ch <= '5')
            d = (unsigned)(ch - '0') + 26;
        else
            return false;
        if (x >> 59) return false;
        x = (x << 5) | d;
    }
    // The masking depends only on the value's bit width: undo it for each
    // width and keep the value that encodes back to the same text.
    char code[16];
    for (int w = 1; w <= 64; w++) {
        uint64_t top = 1ULL << (w - 1);
        string_hex_compress(top, 1, code);
        uint64_t xt = 0;
        for (const char* c = code; *c; c++) xt = (xt << 5) | (uint64_t)(*c >= 'a' ? *c - 'a' : *c - '0' + 26);
        uint64_t v = x ^ (xt ^ top);
        if (bit_length(v) != w) continue;
        if ((size_t)string_hex_compress(v, 1, code) == len && memcmp(code, text, len) == 0) {
            *out = v;
            return true;
        }
    }
    return false;
}

// Calls fn(code A value, code B value) for every file in dir named
// "<prefix>-<A>-<B>.<ext>" whose codes are name codes. -1 when the
// directory exists but cannot be listed now (no descriptor, no permission).
template <class F>
static int scan_chunk_names(const char* dir, const char* prefix, const char* ext, F fn) {
    DIR* d = opendir(dir);
    if (!d) return errno == ENOENT ? 0 : -1;
    const size_t plen = strlen(prefix), elen = strlen(ext);
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        size_t len = strlen(n);
        if (len <= plen + elen + 4 || memcmp(n, prefix, plen) != 0 || n[plen] != '-') continue;
        const char* dot = n + len - elen - 1;
        if (*dot != '.' || memcmp(dot + 1, ext, elen) != 0) continue;
        const char* a = n + plen + 1;
        const char* dash = (const char*)memchr(a, '-', (size_t)(dot - a));
        if (!dash) continue;
        uint64_t va, vb;
        if (!decode_name(a, (size_t)(dash - a), &va) || !decode_name(dash + 1, (size_t)(dot - dash - 1), &vb)) continue;
        fn(va, vb);
    }
    closedir(d);
    return 0;
}

static uint32_t slots_per_chunk(unsigned slot_size, unsigned long long chunk_bytes) {
    if (slot_size == 0) slot_size = 1;
    unsigned long long per = chunk_bytes / slot_size;
    uint32_t spc = per > (1ULL << 31) ? (1U << 31) : next_power_of_2((uint32_t)per);
    return spc ? spc : 1;
}

int vector_files_present(const char* dir, const char* prefix, const char* ext) {
    if (!dir) return 0;
    bool found = false;
    if (scan_chunk_names(dir, prefix ? prefix : DEFAULT_PREFIX, ext ? ext : DEFAULT_EXT, [&](uint64_t a, uint64_t b) {
            const uint32_t spc = (uint32_t)a, pool = (uint32_t)(b >> 32);
            if ((a >> 32) != 0 && spc != 0 && (spc & (spc - 1)) == 0 && pool >= 1 && pool <= VECTPOOL_MAX_POOL_ID)
                found = true;
        }) != 0)
        return -1;
    return found ? 1 : 0;
}

uint64_t vector_files_extent(const char* dir, const char* prefix, const char* ext, unsigned slot_size,
                             unsigned long long chunk_bytes, int pool_id) {
    if (!dir || pool_id < 1 || pool_id > (int)VECTPOOL_MAX_POOL_ID) return 0;
    if (slot_size == 0) slot_size = 1;
    const uint32_t spc = slots_per_chunk(slot_size, chunk_bytes);
    const uint64_t code_a = ((uint64_t)slot_size << 32) + spc;
    uint64_t chunks = 0;
    scan_chunk_names(dir, prefix ? prefix : DEFAULT_PREFIX, ext ? ext : DEFAULT_EXT, [&](uint64_t a, uint64_t b) {
        if (a == code_a && (b >> 32) == (uint64_t)pool_id && (b & 0xFFFFFFFFu) + 1 > chunks) chunks = (b & 0xFFFFFFFFu) + 1;
    });
    return chunks * spc;
}

int vector_files_read(const char* dir, const char* prefix, const char* ext, unsigned slot_size,
                      unsigned long long chunk_bytes, int pool_id, unsigned first, unsigned count, void* out,
                      unsigned* got) {
    if (slot_size == 0) slot_size = 1;
    const uint32_t spc = slots_per_chunk(slot_size, chunk_bytes);
    const uint32_t k = first / spc, at = first % spc;
    if (count == 0) count = 1;
    if (count > spc - at) count = spc - at;
    *got = spc - at;  // unreadable to the end of the chunk unless told otherwise
    if (!dir || pool_id < 1 || pool_id > (int)VECTPOOL_MAX_POOL_ID) return 0;
    char a[16], b[16], path[4200];
    string_hex_compress(((uint64_t)slot_size << 32) + spc, 1, a);
    string_hex_compress(((uint64_t)pool_id << 32) + k, 1, b);
    if (snprintf(path, sizeof(path), "%s/%s-%s-%s.%s", dir, prefix ? prefix : DEFAULT_PREFIX, a, b,
                 ext ? ext : DEFAULT_EXT) >= (int)sizeof(path))
        return 0;
    int fd = open_regular(path);
    if (fd < 0) return 0;
    // The restore's checks: a chunk that fails them holds nothing readable.
    const uint64_t size = (uint64_t)spc * slot_size + VECTPOOL_HEADER_SIZE;
    vector_chunk_header_s h;
    struct stat st;
    if (fstat(fd, &st) != 0 || (uint64_t)st.st_size != size || pread(fd, &h, sizeof(h), 0) != (ssize_t)sizeof(h) ||
        h.signature != VECTPOOL_SIGNATURE || h.version != VECTPOOL_VERSION || h.header_size != VECTPOOL_HEADER_SIZE ||
        h.slot_size != slot_size || h.file_size != size || h.appended > spc) {
        close(fd);
        return 0;
    }
    // Readable: handed out and not lost. The lost range splits what is.
    uint32_t end = h.appended;
    const uint32_t lost_end = h.lost_end < end ? h.lost_end : end;
    bool readable = at < end;
    if (lost_end > h.lost_first) {
        if (at >= h.lost_first && at < lost_end) {
            readable = false;
            end = lost_end;
        } else if (at < h.lost_first && h.lost_first < end) {
            end = h.lost_first;
        }
    }
    if (!readable) {
        close(fd);
        if (at < end) *got = end - at;  // the lost slots
        return 0;
    }
    if (end - at < count) count = end - at;
    const ssize_t want = (ssize_t)count * slot_size;
    const ssize_t n = pread(fd, out, (size_t)want, (off_t)VECTPOOL_HEADER_SIZE + (off_t)at * slot_size);
    close(fd);
    *got = count;
    return n == want ? 1 : 0;
}

// Before the first chunk is added past the restored ones: the files of this
// store with a higher index are left over from before a gap or a bad file;
// a later restore must not take them up.
static void sweep_later_files(vector_manager_s* vm, uint32_t k) {
    vm->swept = 1;
    char dir[4096];
    if (vm->dir_len >= sizeof(dir)) return;
    memcpy(dir, vm->path, vm->dir_len);
    dir[vm->dir_len] = 0;
    const char* stem = vm->path + vm->dir_len + 1;  // "<prefix>-<code A>-"
    const size_t stem_len = vm->path_len - vm->dir_len - 1;
    const size_t ext_len = strlen(vm->ext);
    DIR* d = opendir(dir);
    if (!d) return;
    std::vector<uint32_t> later;
    while (struct dirent* e = readdir(d)) {
        size_t n = strlen(e->d_name);
        if (n <= stem_len + ext_len + 1 || memcmp(e->d_name, stem, stem_len) != 0) continue;
        const char* dot = e->d_name + n - ext_len - 1;
        if (*dot != '.' || memcmp(dot + 1, vm->ext, ext_len) != 0) continue;
        uint64_t v;
        if (!decode_name(e->d_name + stem_len, (size_t)(dot - e->d_name) - stem_len, &v)) continue;
        if ((v >> 32) == vm->pool_id && (uint32_t)v > k) later.push_back((uint32_t)v);
    }
    closedir(d);
    for (uint32_t idx : later) set_aside(chunk_path(vm, idx));
}

// Maps a fresh chunk k, setting aside whatever file is at its name. Called
// with the mutex held (or while restoring); fills the record before the
// caller publishes the chunk.
static int make_chunk(vector_manager_s* vm, uint32_t k) {
    if (k == vm->capacity && grow_table(vm) != 0) return -1;
    vector_chunk_s* c = &vm->chunks[k];
    const uint64_t size = chunk_file_size(vm);
    mmap_handle_t map;
    if (vm->file_backed) {
        const char* path = chunk_path(vm, k);
        struct stat st;
        if (lstat(path, &st) == 0 && set_aside(path) != 0) return -1;
        if (persistent_file_create(path, size) != 0) {
            LOG_E("failed to map file %s size %llu\n", path, (unsigned long long)size);
            return -1;
        }
        map = platform_mmap_file(path, size, vm->huge_pages != 0, vm->memory_lock != 0, true);
        if (!map.addr || map.len != size) {
            if (map.addr) platform_munmap(&map);
            LOG_E("failed to map file %s size %llu\n", path, (unsigned long long)size);
            return -1;
        }
        // The mapping holds the file: a store of many chunks keeps no descriptors.
        platform_mmap_close_fd(&map);
    } else {
        size_t align = vm->align ? vm->align : 64;
        map = platform_mmap_anon(size, align, vm->huge_pages != 0, false, true);
        if (!map.addr) return -1;
        if (vm->numa_node >= 0) dyn_numa_helper(map.addr, (unsigned long)map.len, vm->numa_node);
    }
    c->map = map;
    c->addr = (char*)map.addr;
    c->word = 0;
    fresh_header(vm, c->addr, vm->file_backed ? size : 0);
    return 0;
}

// Maps chunk k for appending: the first new chunk past the restored ones
// first sets aside the store's later files.
static int open_chunk(vector_manager_s* vm, uint32_t k) {
    if (vm->file_backed && !vm->swept) sweep_later_files(vm, k);
    return make_chunk(vm, k);
}

// Marks slots [first, end) of chunk k lost, widening a range already there.
static void mark_lost(vector_manager_s* vm, uint32_t k, uint32_t first, uint32_t end) {
    vector_chunk_header_s* h = chunk_header(&vm->chunks[k]);
    if (h->lost_end > h->lost_first) {
        if (h->lost_first < first) first = h->lost_first;
        if (h->lost_end > end) end = h->lost_end;
    }
    __atomic_store_n(&h->lost_first, first, __ATOMIC_RELAXED);
    __atomic_store_n(&h->lost_end, end, __ATOMIC_RELEASE);
}

// Index past the highest chunk file of this store in its directory; -1
// when the directory cannot be listed.
static int chunk_files_top(vector_manager_s* vm, uint32_t* out) {
    *out = 0;
    char dir[4096];
    if (vm->dir_len >= sizeof(dir)) return 0;
    memcpy(dir, vm->path, vm->dir_len);
    dir[vm->dir_len] = 0;
    const char* prefix = vm->path + vm->dir_len + 1;
    // The path's fixed part is "<prefix>-<code A>-": the prefix ends before the code.
    const char* code_a_end = vm->path + vm->path_len - 1;
    const char* dash = code_a_end - 1;
    while (dash > prefix && *dash != '-') dash--;
    std::string pre(prefix, (size_t)(dash - prefix));
    const uint64_t code_a = ((uint64_t)vm->slot_size << 32) + vm->slots_per_chunk;
    std::vector<uint32_t> found;
    if (scan_chunk_names(dir, pre.c_str(), vm->ext, [&](uint64_t a, uint64_t b) {
            if (a == code_a && (b >> 32) == vm->pool_id) found.push_back((uint32_t)b);
        }) != 0)
        return -1;
    // Only a regular file can have held slots.
    uint64_t top = 0;
    for (uint32_t k : found) {
        struct stat st;
        if (k + 1ull > top && stat(chunk_path(vm, k), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) top = k + 1ull;
    }
    *out = top > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)top;
    return 0;
}

// Maps chunk file k when it passes every check: 1; 0 when it is missing;
// -1 when it is bad (logged); -2 when it cannot be read or mapped now
// (permissions, descriptors, address space): not damage. Every field is
// checked before the file is mapped, and nothing is written to it.
static int restore_chunk(vector_manager_s* vm, uint32_t k) {
    const uint64_t size = chunk_file_size(vm);
    const char* path = chunk_path(vm, k);
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    if (!S_ISREG(st.st_mode)) {
        LOG_E("Invalid chunk file %s: not a regular file\n", path);
        return -1;
    }
    if (st.st_size == 0) return 0;
    vector_chunk_header_s h;
    ssize_t got = read_head(path, &h);
    if (got < 0) {
        LOG_CRITICAL("chunk file %s cannot be read: %s\n", path, strerror(errno));
        return -2;
    }
    if (got < (ssize_t)sizeof(h)) {
        LOG_E("Invalid chunk file %s: size %llu, expected %llu\n", path, (unsigned long long)st.st_size,
              (unsigned long long)size);
        return -1;
    }
    if (h.signature != VECTPOOL_SIGNATURE) {
        LOG_E("Invalid signature in existing file %s\n", path);
        return -1;
    }
    if (h.version != VECTPOOL_VERSION || h.slot_size != vm->slot_size || h.header_size != VECTPOOL_HEADER_SIZE) {
        LOG_E("Invalid block header in block %u\n", k);
        return -1;
    }
    if ((uint64_t)st.st_size != size || h.file_size != size) {
        LOG_E("Invalid chunk file size in block %u: file %llu, header %llu, expected %llu\n", k,
              (unsigned long long)st.st_size, (unsigned long long)h.file_size, (unsigned long long)size);
        return -1;
    }
    uint64_t count = (uint64_t)k * vm->slots_per_chunk + h.appended;
    if (h.appended > vm->slots_per_chunk || count >= VECTPOOL_NONE) {
        LOG_E("Invalid slot count in block %u: %u appended, %u per chunk\n", k, h.appended, vm->slots_per_chunk);
        return -1;
    }
    mmap_handle_t map = platform_mmap_file(path, size, vm->huge_pages != 0, vm->memory_lock != 0, true);
    if (!map.addr || map.len != size) {
        if (map.addr) platform_munmap(&map);
        LOG_CRITICAL("failed to map file %s size %llu\n", path, (unsigned long long)size);
        return -2;
    }
    // The file may have changed since it was read; the mapping is what counts.
    const vector_chunk_header_s* mh = (const vector_chunk_header_s*)map.addr;
    if (mh->signature != VECTPOOL_SIGNATURE || mh->slot_size != vm->slot_size || mh->appended != h.appended) {
        platform_munmap(&map);
        LOG_E("Invalid block header in block %u\n", k);
        return -1;
    }
    platform_mmap_close_fd(&map);
    vector_chunk_s* c = &vm->chunks[k];
    c->map = map;
    c->addr = (char*)map.addr;
    c->word = 0;
    vm->nchunks = k + 1;
    vm->count = (uint32_t)count;
    return 1;
}

// Restores chunk files 0, 1, ... A missing or bad file before the store's
// last chunk file held handed-out slots: a fresh chunk with every slot
// counted and marked lost takes its place. The restore stops at a missing or
// bad last file. -1, with nothing written, when a sound file cannot be
// reached now: the store must not be opened without it.
static int restore(vector_manager_s* vm) {
    uint32_t top = 0;
    if (chunk_files_top(vm, &top) != 0) {
        LOG_CRITICAL("chunk files of %s cannot be listed: %s\n", vm->path, strerror(errno));
        return -1;
    }
    for (uint32_t k = 0;; k++) {
        if (k == vm->capacity && grow_table(vm) != 0) {
            fputs("Failed to expand chunk array during restore\n", stderr);
            break;
        }
        const int r = restore_chunk(vm, k);
        if (r > 0) continue;
        if (r == -2) return -1;
        if (k + 1 >= top || (uint64_t)(k + 1) * vm->slots_per_chunk >= VECTPOOL_NONE) break;
        if (make_chunk(vm, k) != 0) {
            LOG_E("unable to replace chunk %u of %s; restore stopped\n", k, vm->path);
            break;
        }
        vector_chunk_header_s* h = chunk_header(&vm->chunks[k]);
        h->appended = vm->slots_per_chunk;
        mark_lost(vm, k, 0, vm->slots_per_chunk);
        vm->nchunks = k + 1;
        vm->count = (k + 1) * vm->slots_per_chunk;
        LOG_CRITICAL("chunk %u (%s) was %s: its %u slots are lost\n", k, chunk_path(vm, k) + vm->dir_len + 1,
                     r == 0 ? "missing" : "damaged", vm->slots_per_chunk);
    }
    if (vm->count != 0) LOG_E("restored %u vectors from %u blocks\n", vm->count, vm->nchunks);
    return 0;
}

int vector_reserve(vector_manager_s* vm, unsigned count) {
    if (!vm) return -1;
    int rc = 0;
    pthread_mutex_lock(&vm->mutex);
    while (vm->count < count) {
        const uint32_t old = vm->count;
        uint32_t k = old >> vm->shift;
        if (k >= vm->nchunks) {
            k = vm->nchunks;
            if ((uint64_t)(k + 1) * vm->slots_per_chunk >= VECTPOOL_NONE || open_chunk(vm, k) != 0) {
                rc = -1;
                break;
            }
            __atomic_store_n(&vm->nchunks, k + 1, __ATOMIC_RELEASE);
        }
        const uint32_t first = old & vm->mask;
        const uint64_t want = (uint64_t)count - ((uint64_t)k << vm->shift);
        const uint32_t end = want < vm->slots_per_chunk ? (uint32_t)want : vm->slots_per_chunk;
        vector_chunk_header_s* h = chunk_header(&vm->chunks[k]);
        mark_lost(vm, k, first, end);
        __atomic_store_n(&h->appended, end, __ATOMIC_RELEASE);
        __atomic_store_n(&vm->count, ((uint32_t)k << vm->shift) + end, __ATOMIC_RELEASE);
        LOG_CRITICAL("chunk %u (%s): ids %u to %u were handed out but not restored; they are lost\n", k,
                     vm->file_backed ? chunk_path(vm, k) + vm->dir_len + 1 : "in memory", old, vm->count - 1);
    }
    pthread_mutex_unlock(&vm->mutex);
    return rc;
}

int vector_lost(vector_manager_s* vm, unsigned from, unsigned* first, unsigned* end) {
    if (!vm) return 0;
    const uint32_t n = __atomic_load_n(&vm->nchunks, __ATOMIC_ACQUIRE);
    vector_chunk_s* t = __atomic_load_n(&vm->chunks, __ATOMIC_ACQUIRE);
    for (uint32_t k = from >> vm->shift; k < n; k++) {
        const vector_chunk_header_s* h = (const vector_chunk_header_s*)t[k].addr;
        uint32_t e = __atomic_load_n(&h->lost_end, __ATOMIC_ACQUIRE), f = h->lost_first;
        if (e > h->appended) e = h->appended;
        if (f >= e) continue;
        const uint32_t base = k << vm->shift;
        if (base + e <= from) continue;
        *first = base + f;
        *end = base + e;
        return 1;
    }
    return 0;
}

void vector_clear_lost(vector_manager_s* vm) {
    if (!vm) return;
    pthread_mutex_lock(&vm->mutex);
    for (uint32_t k = 0; k < vm->nchunks; k++) {
        vector_chunk_header_s* h = chunk_header(&vm->chunks[k]);
        __atomic_store_n(&h->lost_end, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&h->lost_first, 0, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&vm->mutex);
}

// ---- creation and destruction ----

vector_manager_s* vector_create(unsigned slot_size, unsigned long long chunk_bytes, unsigned align, int pool_id,
                                vectpool_conf_s* conf) {
    if (!conf) return NULL;
    if (conf->persistent && conf->dir && (pool_id < 1 || pool_id > (int)VECTPOOL_MAX_POOL_ID)) {
        LOG_E("pool id %d cannot name chunk files one-to-one: file-backed stores take 1 to %u\n", pool_id,
              (unsigned)VECTPOOL_MAX_POOL_ID);
        return NULL;
    }
    if (slot_size == 0) slot_size = 1;
    vector_manager_s* vm = (vector_manager_s*)aligned_calloc(64, sizeof(vector_manager_s));
    if (!vm) {
        LOG_E("aligned_malloc failed\n");
        return NULL;
    }
    const uint32_t spc = slots_per_chunk(slot_size, chunk_bytes);

    pthread_mutex_init(&vm->mutex, NULL);
    vm->chunks = (vector_chunk_s*)calloc(FIRST_TABLE, sizeof(vector_chunk_s));
    if (!vm->chunks) {
        pthread_mutex_destroy(&vm->mutex);
        aligned_free(vm);
        return NULL;
    }
    for (uint32_t i = 0; i < FIRST_TABLE; i++) vm->chunks[i].map.fd = -1;

    if (conf->persistent && conf->dir) {
        vm->pool_id = (uint8_t)pool_id;
        if (!conf->prefix) conf->prefix = DEFAULT_PREFIX;
        if (!conf->ext) conf->ext = DEFAULT_EXT;
        strncpyZt(vm->ext, conf->ext, sizeof(vm->ext));
        size_t len = strlen(conf->dir) + strlen(conf->prefix) + 128;
        vm->path = (char*)malloc(len);
        if (!vm->path) {
            free(vm->chunks);
            pthread_mutex_destroy(&vm->mutex);
            aligned_free(vm);
            return NULL;
        }
        char code[16];
        string_hex_compress(((uint64_t)slot_size << 32) + spc, 1, code);
        vm->path_len = (uint32_t)snprintf(vm->path, len, "%s/%s-%s-", conf->dir, conf->prefix, code);
        vm->dir_len = (uint32_t)strlen(conf->dir);
        vm->file_backed = 1;
        if (conf->cache_entries != 0)
            vm->cache = data_cache_init(slot_size, (unsigned)conf->cache_entries, conf->cache_mode);
    } else {
        conf->persistent = 0;
    }

    if (conf->huge_pages) {
        vm->huge_available = check_hugetlb_available();
        if (!vm->huge_available) conf->huge_pages = 0;
    }
    if (conf->numa_node >= 0 && dyn_numa_init() != 0) conf->numa_node = -1;

    vm->slot_size = slot_size;
    vm->slots_per_chunk = spc;
    vm->mask = spc - 1;
    vm->shift = (uint32_t)log2_floor(spc);
    vm->count = 0;
    vm->nchunks = 0;
    vm->capacity = FIRST_TABLE;
    vm->chunk_data_size = (uint64_t)slot_size * spc;
    vm->align = align ? (next_power_of_2(align) < 64 ? 64 : next_power_of_2(align)) : 0;
    vm->memory_lock = vm->file_backed && conf->memory_lock;
    vm->numa_node = conf->numa_node;
    vm->huge_pages = conf->huge_pages != 0;
    vm->free_head = VECTPOOL_NONE;
    vm->keep_free = slot_size > 15;

    if (!vm->file_backed) return vm;
    if (restore(vm) != 0) {
        LOG_CRITICAL("store %s is not opened: its chunk files cannot be reached now\n", vm->path);
        vector_destroy(vm);
        return NULL;
    }
    registry_add(vm);  // only once restored: vector_sync_all may reach it at once
    return vm;
}

int vector_remove_named_files(const char* dir, const char* prefix, const char* ext,
                              void (*removed)(void* ctx, const char* path), void* ctx) {
    if (!dir || !prefix || !ext) return 0;
    const size_t plen = strlen(prefix), elen = strlen(ext);
    DIR* d = opendir(dir);
    if (!d) return errno == ENOENT ? 0 : -1;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        size_t len = strlen(n);
        // "<prefix>-<store code>-<chunk code>.<ext>", or one a restore set
        // aside: the same with ".bad<n>" behind.
        const char* bad = strrchr(n, '.');
        if (bad && strncmp(bad, ".bad", 4) == 0 && bad[4] && strspn(bad + 4, "0123456789") == strlen(bad + 4))
            len = (size_t)(bad - n);
        if (len < plen + elen + 5 || memcmp(n, prefix, plen) != 0 || n[plen] != '-') continue;
        const char* end = n + len - elen - 1;
        if (*end != '.' || memcmp(end + 1, ext, elen) != 0) continue;
        const char* a = n + plen + 1;
        const char* dash = (const char*)memchr(a, '-', (size_t)(end - a));
        uint64_t store, chunk;
        if (!dash || !decode_name(a, (size_t)(dash - a), &store) ||
            !decode_name(dash + 1, (size_t)(end - dash - 1), &chunk))
            continue;
        // A store code is slot size and a power-of-two slots per chunk; a
        // chunk code a pool id (1 to 255) and the chunk's number.
        const uint32_t spc = (uint32_t)store, pool = (uint32_t)(chunk >> 32);
        if ((store >> 32) == 0 || spc == 0 || (spc & (spc - 1)) != 0 || pool == 0 || pool > 255) continue;
        names.emplace_back(n);
    }
    closedir(d);
    int removed_count = 0, failed = 0, err = 0;
    for (const std::string& n : names) {
        std::string path = std::string(dir) + "/" + n;
        if (unlink(path.c_str()) == 0) {
            removed_count++;
            if (removed) removed(ctx, path.c_str());
            continue;
        }
        const int e = errno;
        struct stat st;
        // Gone meanwhile, or a directory under such a name: no store made it.
        if (e == ENOENT || (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
        failed++;
        err = e;
    }
    if (failed) {
        errno = err;
        return -1;
    }
    return removed_count;
}

void vector_destroy(vector_manager_s* vm) {
    if (!vm) return;
    if (vm->file_backed) registry_remove(vm);
    data_cache_destroy(vm->cache);
    for (uint32_t k = 0; k < vm->nchunks; k++) platform_munmap(&vm->chunks[k].map);
    for (uint32_t i = 0; i < vm->retired_count; i++) free(vm->retired[i]);
    free(vm->chunks);
    free(vm->path);
    pthread_mutex_destroy(&vm->mutex);
    aligned_free(vm);
}

// ---- free runs (mutex held) ----

// Slot sizes need not be multiples of 4, so run records are copied in and
// out rather than accessed in place.
static inline vector_free_run_s load_run(vector_manager_s* vm, uint32_t id) {
    vector_free_run_s r;
    memcpy(&r, vector_get(vm, id), sizeof(r));
    return r;
}

static inline void store_run(vector_manager_s* vm, uint32_t id, const vector_free_run_s& r) {
    memcpy(vector_get(vm, id), &r, sizeof(r));
}

static void write_run(vector_manager_s* vm, uint32_t first, uint32_t count) {
    store_run(vm, first, {first, VECTPOOL_FREE_MARKER, count, vm->free_head});
    vm->free_head = first;
    vm->free_runs++;
    vm->free_slots += count;
}

static void forget_runs(vector_manager_s* vm) {
    vm->free_head = VECTPOOL_NONE;
    vm->free_runs = 0;
    vm->free_slots = 0;
}

// A record that does not read back as one (or a list longer than its count)
// means a caller wrote into a freed slot; the list is dropped rather than
// handing out slots twice.
static bool run_ok(vector_manager_s* vm, uint32_t id, uint32_t steps) {
    if (steps < vm->free_runs && id < vm->count) {
        const vector_free_run_s r = load_run(vm, id);
        if (r.marker == VECTPOOL_FREE_MARKER && r.first == id && r.count != 0) return true;
    }
    LOG_E("*** BUG *** free-run list damaged at id %u; free runs dropped\n", id);
    forget_runs(vm);
    return false;
}

static void merge_runs(vector_manager_s* vm) {
    uint32_t m = 0;
    for (uint32_t id = vm->free_head; id != VECTPOOL_NONE && m < VECTPOOL_MERGE_SCRATCH;) {
        if (!run_ok(vm, id, m)) return;
        vm->scratch[m] = load_run(vm, id);
        id = vm->scratch[m++].next;
    }
    for (uint32_t i = 1; i < m; i++) {  // stable insertion sort by first id
        vector_free_run_s x = vm->scratch[i];
        uint32_t j = i;
        while (j > 0 && vm->scratch[j - 1].first > x.first) {
            vm->scratch[j] = vm->scratch[j - 1];
            j--;
        }
        vm->scratch[j] = x;
    }
    forget_runs(vm);
    for (uint32_t i = 0; i < m;) {
        vector_free_run_s r = vm->scratch[i];
        uint32_t j = i + 1;
        if (j < m && vm->scratch[j].first == r.first + r.count &&
            (vm->scratch[j].first >> vm->shift) == (r.first >> vm->shift)) {
            r.count += vm->scratch[j].count;
            j++;
        }
        write_run(vm, r.first, r.count);
        i = j;
    }
    vm->frees_since_merge = 0;
}

static void add_run(vector_manager_s* vm, uint32_t id, uint32_t count) {
    if (!vm->keep_free || id >= vm->count) return;
    if (count == 0) count = 1;
    uint64_t end = (uint64_t)id + count;
    if (end > vm->count) end = vm->count;
    uint64_t chunk_end = ((uint64_t)(id >> vm->shift) + 1) << vm->shift;  // runs stay inside one chunk
    if (end > chunk_end) end = chunk_end;
    write_run(vm, id, (uint32_t)(end - id));
    vm->frees_since_merge++;
    if (vm->frees_since_merge >= MERGE_AFTER_FREES || vm->free_runs > MERGE_ABOVE_RUNS) merge_runs(vm);
}

// Best fit: the smallest run with at least n slots, the first in list order on a tie.
static uint32_t take_run(vector_manager_s* vm, uint32_t n) {
    uint32_t best = VECTPOOL_NONE, best_prev = VECTPOOL_NONE, best_count = 0;
    uint32_t prev = VECTPOOL_NONE;
    uint32_t steps = 0;
    for (uint32_t id = vm->free_head; id != VECTPOOL_NONE; steps++) {
        if (!run_ok(vm, id, steps)) return VECTPOOL_NONE;
        const vector_free_run_s r = load_run(vm, id);
        if (r.count >= n && (best == VECTPOOL_NONE || r.count < best_count)) {
            best = id;
            best_prev = prev;
            best_count = r.count;
        }
        prev = id;
        id = r.next;
    }
    if (best == VECTPOOL_NONE) return VECTPOOL_NONE;
    const uint32_t after = load_run(vm, best).next;
    if (best_prev == VECTPOOL_NONE) {
        vm->free_head = after;
    } else {
        vector_free_run_s p = load_run(vm, best_prev);
        p.next = after;
        store_run(vm, best_prev, p);
    }
    vm->free_runs--;
    vm->free_slots -= best_count;
    if (best_count > n) write_run(vm, best + n, best_count - n);
    return best;
}

// ---- adding and freeing ----

void* vector_add(vector_manager_s* vm, unsigned* id, unsigned count) {
    if (!vm) return NULL;
    uint32_t n = count ? count : 1;
    if (n > vm->slots_per_chunk) {
        LOG_E("currently not supporting more than block boundry: %u\n", n);
        return NULL;
    }
    pthread_mutex_lock(&vm->mutex);
    if (vm->keep_free && vm->free_head != VECTPOOL_NONE) {
        uint32_t first = take_run(vm, n);
        if (first != VECTPOOL_NONE) {
            pthread_mutex_unlock(&vm->mutex);
            if (id) *id = first;
            return vector_get(vm, first);
        }
    }

    const uint32_t old = vm->count;
    const uint32_t off = old & vm->mask;
    uint32_t first = old;
    if (!(off + n <= vm->slots_per_chunk && (old >> vm->shift) < vm->nchunks)) {
        uint32_t k = vm->nchunks;
        uint64_t start = (uint64_t)k * vm->slots_per_chunk;
        if (start + n >= VECTPOOL_NONE) {
            pthread_mutex_unlock(&vm->mutex);
            LOG_E("vector store is full: %u slots\n", old);
            return NULL;
        }
        if (open_chunk(vm, k) != 0) {
            pthread_mutex_unlock(&vm->mutex);
            return NULL;
        }
        if (off != 0) {
            // The count leaves this chunk for good: its header counts the
            // whole chunk, so that tail slots handed out later from a free
            // run are counted by this chunk's own restore.
            vector_chunk_header_s* ph = chunk_header(&vm->chunks[old >> vm->shift]);
            __atomic_store_n(&ph->appended, vm->slots_per_chunk, __ATOMIC_RELEASE);
        }
        __atomic_store_n(&vm->nchunks, k + 1, __ATOMIC_RELEASE);
        first = (uint32_t)start;
        if (off != 0 && n > 1) {
            // The unused tail of the previous chunk becomes a free run.
            __atomic_store_n(&vm->count, first, __ATOMIC_RELEASE);
            add_run(vm, old, vm->slots_per_chunk - off);
        }
    }
    vector_chunk_header_s* h = chunk_header(&vm->chunks[first >> vm->shift]);
    __atomic_store_n(&h->appended, h->appended + n, __ATOMIC_RELEASE);
    __atomic_store_n(&vm->count, first + n, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&vm->mutex);
    if (id) *id = first;
    return vector_get(vm, first);
}

void vector_free(vector_manager_s* vm, unsigned id, unsigned count) {
    if (!vm || !vm->keep_free) return;
    pthread_mutex_lock(&vm->mutex);
    add_run(vm, id, count);
    pthread_mutex_unlock(&vm->mutex);
}

// ---- data cache ----

namespace {
// Where copies from a copying data cache are handed to this thread's readers.
struct copy_buffer_s {
    void* p = nullptr;
    size_t cap = 0;
    ~copy_buffer_s() { aligned_free(p); }
};
thread_local copy_buffer_s tls_copy;
}  // namespace

static void* copy_buffer(size_t n) {
    if (tls_copy.cap < n) {
        void* p = aligned_malloc(64, n);
        if (!p) return NULL;
        aligned_free(tls_copy.p);
        tls_copy.p = p;
        tls_copy.cap = n;
    }
    return tls_copy.p;
}

void* vector_get_cached(vector_manager_s* vm, unsigned id, int add) {
    data_cache_s* c = vm->cache;
    if (c && c->mode == DATA_CACHE_COPY) {
        void* buf = copy_buffer(vm->slot_size);
        if (buf && data_cache_get_copy(c, id, buf)) return buf;
    }
    void* p = vector_get(vm, id);
    if (c && add) data_cache_add(c, id, p);
    return p;
}

void vector_cache(vector_manager_s* vm, unsigned id, void* src) {
    if (!vm || !vm->cache) return;
    data_cache_add(vm->cache, id, src ? src : vector_get(vm, id));
}

// ---- flushing ----

int vector_sync(vector_manager_s* vm, unsigned seconds) {
    if (!vm || !vm->file_backed) return 0;
    uint32_t now = (uint32_t)time_sec();
    uint32_t last = __atomic_load_n(&vm->last_sync, __ATOMIC_RELAXED);
    if (seconds != 0 && now - last < seconds) return 0;
    __atomic_store_n(&vm->last_sync, now, __ATOMIC_RELAXED);
    int rc = 0;
    pthread_mutex_lock(&vm->mutex);
    for (uint32_t k = 0; k < vm->nchunks; k++) {
        vector_chunk_s* c = &vm->chunks[k];
        if (!c->addr) continue;
        __atomic_store_n(&chunk_header(c)->sync_time, now, __ATOMIC_RELAXED);
        if (sync_persistent_memory(&c->map) != 0) rc = -1;
    }
    int err = errno;
    pthread_mutex_unlock(&vm->mutex);
    if (rc != 0) LOG_E("failed to flush vector store %s: %s\n", vm->path, strerror(err));
    return rc;
}

int vector_sync_all(unsigned seconds) {
    int rc = 0;
    pthread_mutex_lock(&g_vm_lock);
    for (uint32_t i = 0; i < VECTPOOL_MAX_STORES; i++)
        if (g_vm_pools[i] && vector_sync(g_vm_pools[i], seconds) != 0) rc = -1;
    pthread_mutex_unlock(&g_vm_lock);
    return rc;
}
