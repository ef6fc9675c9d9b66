/*
 * Finds the user's home, cache and data directories, creates directory chains, and opens, reads,
 * writes, touches and deletes files. The lookups share three cached strings: a filled cache is
 * read without a lock, an empty one is filled under g_dir_lock, and the cache and data lookups
 * fall back on the home lookup. The reading functions and write_file go through open_regular_file,
 * which turns away devices and FIFOs; open_readonly, open_file and create_file do not check the
 * type.
 */
#include "runtime/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "runtime/log.h"
#include "runtime/strutil.h"

namespace {

// Longest string that fits a FILES_PATH_MAX buffer, its terminator not counted.
const size_t kPathChars = FILES_PATH_MAX - 1;

// Lookups are rare and a failure must not stick, so a plain lock guards the
// fill; the atomics let readers of a filled cache skip it.
pthread_mutex_t g_dir_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<char*> g_home_dir{nullptr};
std::atomic<char*> g_cache_dir{nullptr};
std::atomic<char*> g_data_dir{nullptr};

// One row per directory: the cache to fill, the variable that may name it, the part otherwise
// added to the home, and a log text for each failure. With a null env, env_too_long is never used
// and may be null too.
struct dir_lookup_s {
    std::atomic<char*>* cache;
    const char* env;
    const char* suffix;
    const char* env_too_long;
    const char* home_too_long;
    const char* not_found;
    const char* no_memory;
};

#if ZOLVEX_MACOS
// No environment variable names these on macOS: both lie under the home.
const dir_lookup_s kCacheLookup = {
    &g_cache_dir,
    NULL,
    "/Library/Caches",
    NULL,
    "HOME/Library/Caches path too long\n",
    "Failed to retrieve cache directory\n",
    "Failed to allocate memory for cache directory cache\n",
};

const dir_lookup_s kDataLookup = {
    &g_data_dir,
    NULL,
    "/Library/Application Support",
    NULL,
    "HOME/Library/Application Support path too long\n",
    "Failed to retrieve app data directory\n",
    "Failed to allocate memory for app data directory cache\n",
};
#else
const dir_lookup_s kCacheLookup = {
    &g_cache_dir,
    "XDG_CACHE_HOME",
    "/.cache",
    "XDG_CACHE_HOME path too long\n",
    "HOME/.cache path too long\n",
    "Failed to retrieve cache directory\n",
    "Failed to allocate memory for cache directory cache\n",
};

const dir_lookup_s kDataLookup = {
    &g_data_dir,
    "XDG_DATA_HOME",
    "/.local/share",
    "XDG_DATA_HOME path too long\n",
    "HOME/.local/share path too long\n",
    "Failed to retrieve app data directory\n",
    "Failed to allocate memory for app data directory cache\n",
};
#endif

// Caller holds g_dir_lock.
const char* home_locked() {
    // Checked again under the lock, since another thread may have filled the cache after the
    // caller's unlocked look.
    char* cached = g_home_dir.load(std::memory_order_relaxed);
    if (cached) return cached;

    const char* value = getenv("HOME");
    char* pwbuf = NULL;
    if (value) {
        if (strlen(value) > kPathChars) {
            LOG_E("HOME path too long\n");
            return NULL;
        }
    } else {
        // The password database only when HOME is unset: an empty HOME is
        // the user's choice, not a reason to look elsewhere.
        long bufsize = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf may give -1 for no fixed limit. The size doubles on ERANGE until a try with at
        // least 1 MiB has been made: from 16384 that is the seventh, at 1048576.
        if (bufsize <= 0) bufsize = 16384;
        struct passwd pw;
        struct passwd* found = NULL;
        for (;;) {
            pwbuf = (char*)malloc(bufsize);
            if (!pwbuf) break;
            int rc = getpwuid_r(getuid(), &pw, pwbuf, bufsize, &found);
            if (rc != ERANGE || bufsize >= (1L << 20)) break;
            free(pwbuf);
            pwbuf = NULL;
            bufsize *= 2;
        }
        if (found && found->pw_dir && found->pw_dir[0]) {
            if (strlen(found->pw_dir) > kPathChars) {
                LOG_E("passwd home dir path too long\n");
                free(pwbuf);
                return NULL;
            }
            // Points into pwbuf, so the buffer must live until strdup below has copied the string.
            value = found->pw_dir;
        }
    }
    // A relative home would be taken from whatever the current directory is.
    if (!value || value[0] != '/') {
        LOG_E("Failed to retrieve user home directory\n");
        free(pwbuf);
        return NULL;
    }
    char* copy = strdup(value);
    free(pwbuf);
    if (!copy) {
        LOG_E("Failed to allocate memory for home directory cache\n");
        return NULL;
    }
    // Pairs with the acquire load in cached_or_lookup: a thread that sees the pointer also sees
    // the characters behind it.
    g_home_dir.store(copy, std::memory_order_release);
    return copy;
}

const char* suffixed_dir_locked(const dir_lookup_s& d) {
    char* cached = d.cache->load(std::memory_order_relaxed);
    if (cached) return cached;

    char path[FILES_PATH_MAX];
    const char* value = d.env ? getenv(d.env) : NULL;
    // A relative value is invalid and ignored, as an empty one is.
    if (value && value[0] == '/') {
        if (strlen(value) > kPathChars) {
            LOG_E("%s", d.env_too_long);
            return NULL;
        }
        memcpy(path, value, strlen(value) + 1);
    } else {
        // Not get_os_home_directory, which would take g_dir_lock a second time and could block for
        // ever. With HOME=/home/u and the suffix /.cache the result is /home/u/.cache; a value
        // from the variable is used without the suffix.
        const char* home = home_locked();
        if (!home) {
            LOG_E("%s", d.not_found);
            return NULL;
        }
        if (strlen(home) + strlen(d.suffix) > kPathChars) {
            LOG_E("%s", d.home_too_long);
            return NULL;
        }
        size_t hlen = strlen(home);
        memcpy(path, home, hlen);
        memcpy(path + hlen, d.suffix, strlen(d.suffix) + 1);
    }
    char* copy = strdup(path);
    if (!copy) {
        LOG_E("%s", d.no_memory);
        return NULL;
    }
    d.cache->store(copy, std::memory_order_release);
    return copy;
}

// A null d selects the home directory. The result is the cached string itself: callers must not
// free it, and it lasts until free_os_directory_caches.
const char* cached_or_lookup(std::atomic<char*>& cache, const dir_lookup_s* d) {
    char* cached = cache.load(std::memory_order_acquire);
    if (cached) return cached;
    pthread_mutex_lock(&g_dir_lock);
    const char* r = d ? suffixed_dir_locked(*d) : home_locked();
    pthread_mutex_unlock(&g_dir_lock);
    return r;
}

// mkdir that passes an existing directory and, for one it made, sets the
// mode exactly: the umask must not narrow what the caller asked for.
// Returns 0, or the errno of the failure.
int make_dir(const char* path, mode_t mode) {
    // Tried without a test for existence, so a directory that another process makes meanwhile
    // still passes through EEXIST.
    if (mkdir(path, mode) == 0) {
        chmod(path, mode);
        return 0;
    }
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return ENOTDIR;
    }
    return err;
}

}  // namespace

const char* get_os_home_directory() { return cached_or_lookup(g_home_dir, NULL); }

const char* get_os_cache_directory() { return cached_or_lookup(g_cache_dir, &kCacheLookup); }

const char* get_os_app_data_directory() { return cached_or_lookup(g_data_dir, &kDataLookup); }

// Pointers handed out earlier by the three getters dangle after this, so no thread may still be
// using one. The next getter call looks the directory up again.
void free_os_directory_caches() {
    pthread_mutex_lock(&g_dir_lock);
    free(g_home_dir.exchange(nullptr));
    free(g_cache_dir.exchange(nullptr));
    free(g_data_dir.exchange(nullptr));
    pthread_mutex_unlock(&g_dir_lock);
}

// Makes base, or base/sub, with missing parents, and returns the path as a new string for the
// caller to free. On failure it returns null, and directories already made stay.
char* create_path(const char* base, const char* sub) {
    if (!base || !base[0]) {
        LOG_E("Invalid base path\n");
        return NULL;
    }
    char path[FILES_PATH_MAX];
    size_t blen = strlen(base);
    if (!sub || !sub[0]) {
        if (blen > kPathChars) {
            LOG_E("Path too long: %s\n", base);
            return NULL;
        }
        memcpy(path, base, blen + 1);
    } else {
        if (blen + strlen(sub) + 2 > kPathChars) {
            LOG_E("Path too long: %s/%s\n", base, sub);
            return NULL;
        }
        memcpy(path, base, blen);
        size_t at = blen;
        if (base[blen - 1] != '/') path[at++] = '/';
        memcpy(path + at, sub, strlen(sub) + 1);
    }
    size_t plen = strlen(path);
    // Also refuses a lone base of exactly kPathChars characters, which the first test lets
    // through.
    if (plen >= kPathChars) {
        LOG_E("Path too long: %s\n", path);
        LOG_E("Failed to create directory: %s\n", path);
        return NULL;
    }

    char work[FILES_PATH_MAX];
    memcpy(work, path, plen + 1);
    // Only work loses the closing slash; the returned string keeps it. For base "/" this leaves
    // nothing, the loop does not run and "/" comes back.
    if (plen > 0 && work[plen - 1] == '/') work[--plen] = 0;

    // Every prefix up to a "/" (the leading one excepted), then the whole path.
    for (size_t i = 1; i <= plen; i++) {
        // For /a/b the loop makes /a at i = 2 and /a/b at i = 4.
        if (i < plen && work[i] != '/') continue;
        char saved = work[i];
        work[i] = 0;
        bool final_dir = (i == plen);
        struct stat st;
        int failed = 0;
        // This test gives a non-directory its own message; an existing directory still goes to
        // make_dir, which accepts it.
        if (stat(work, &st) == 0 && !S_ISDIR(st.st_mode)) {
            LOG_E("Path exists but is not a directory: %s\n", work);
            failed = 1;
        } else {
            int err = make_dir(work, 0755);
            if (err != 0) {
                if (final_dir)
                    LOG_E("Failed to create final directory: %s (error: %d)\n", work, err);
                else
                    LOG_E("Failed to create directory: %s (error: %d)\n", work, err);
                failed = 1;
            }
        }
        work[i] = saved;
        if (failed) {
            LOG_E("Failed to create directory: %s\n", path);
            return NULL;
        }
    }

    char* result = strdup(path);
    if (!result) LOG_E("Failed to allocate memory for path\n");
    return result;
}

// With path_is_file the last component is a file name and only the directories above it are made.
// An existing path of any type then succeeds at once, as its parents must exist.
int create_path(const char* path, unsigned short mode, int path_is_file) {
    if (is_string_empty(path)) return -1;
    struct stat st;
    if (stat(path, &st) == 0) return (S_ISDIR(st.st_mode) || path_is_file) ? 0 : -1;

    // A cut path would be another directory: refuse rather than make that.
    if (strlen(path) > kPathChars) return -1;
    char work[FILES_PATH_MAX];
    memcpy(work, path, strlen(path) + 1);
    if (path_is_file) {
        char* slash = strrchr(work, '/');
        if (!slash) return -1;
        *slash = 0;
    }
    char* p = work;
    // Each round cuts the path after the next component, makes that prefix and puts the slash
    // back. Extra slashes are skipped: /a//b/ makes /a, then /a//b, and ends.
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        char* end = strchr(p, '/');
        if (end) *end = 0;
        int err = make_dir(work, mode);
        if (end) *end = '/';
        if (err != 0) return -1;
        if (!end) break;
        p = end;
    }
    return 0;
}

int create_path(const char* path, unsigned short mode) { return create_path(path, mode, 0); }

int create_path(const char* path) { return create_path(path, 0755, 0); }

int create_path_for_file(const char* path) { return create_path(path, 0755, 1); }

int open_readonly(const char* path) {
    if (!path) return -1;
    return open(path, O_RDONLY | O_CLOEXEC);
}

// Without truncate an existing file keeps its contents, and writing starts over them at offset 0.
int open_file(const char* path, int truncate) {
    if (!path) return -1;
    return open(path, O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
}

int create_file(const char* path) {
    if (!path) return -1;
    return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

int open_regular_file(const char* path, int flags, unsigned short mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Look first, so a device is not even opened (opening some has effects);
    // the descriptor is checked again, since the name may change meanwhile.
    struct stat st;
    // With O_NOFOLLOW a link is examined itself and refused as not regular. A failed look is no
    // error yet: O_CREAT may be about to make the file, and otherwise open sets errno.
    int looked = (flags & O_NOFOLLOW) ? lstat(path, &st) : stat(path, &st);
    if (looked == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking: opening a FIFO would otherwise wait for its other end.
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // Non-blocking mode was wanted for the open alone, so later reads and writes behave as usual.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Does one read of at most size bytes. With size 8, a 5-byte file gives 5 and a zero at buf[5]; a
// file of 8 bytes or more gives 8 and no terminator. An empty file gives 0 and leaves buf
// untouched.
int read_file(const char* path, void* buf, int size) {
    if (!buf || size < 0) return -1;
    int fd = open_regular_file(path, O_RDONLY, 0);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, (size_t)size);
    if (n > 0 && n < size) ((char*)buf)[n] = 0;
    close(fd);
    return (int)n;
}

int read_textfile(const char* path, char* buf, int size) { return read_file(path, (void*)buf, size); }

// Returns the contents in a new zero-terminated buffer for the caller to free. An empty file gives
// null, just as a failure does.
char* read_file(const char* path, unsigned* size) {
    if (size) *size = 0;
    int fd = open_regular_file(path, O_RDONLY, 0);
    if (fd < 0) return NULL;
    struct stat st;
    // The length has to fit an unsigned: the largest accepted is 4294967294 bytes.
    if (fstat(fd, &st) != 0 || st.st_size < 0 || (uint64_t)st.st_size >= UINT32_MAX) {
        close(fd);
        return NULL;
    }
    size_t fsize = (size_t)st.st_size;
    if (size) *size = (unsigned)fsize;
    char* data = (char*)malloc(fsize + 1);
    if (!data) {
        close(fd);
        return NULL;
    }
    data[fsize] = 0;
    size_t got = 0;
    // A read may return less than asked, so it is repeated. End of file or an error other than
    // EINTR stops the loop, and the bytes read so far are kept.
    while (got < fsize) {
        ssize_t n = read(fd, data + got, fsize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got == 0) {
        free(data);
        return NULL;
    }
    data[got] = 0;
    return data;
}

// Returns the count of a single write, so callers must compare it with len to notice a short one.
// Null data is allowed with len 0, which empties the file.
int write_file(const char* path, const void* data, int len) {
    if (len < 0 || (!data && len > 0)) return -1;
    int fd = open_regular_file(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    ssize_t n = write(fd, data, (size_t)len);
    close(fd);
    return (int)n;
}

// 0 means found. The type is not tested, so a directory counts too.
int is_file_exists(const char* path, long* size) {
    if (size) *size = 0;
    if (is_string_empty(path)) return -1;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if (size) *size = (long)st.st_size;
    return 0;
}

int is_directory_exists(const char* path) {
    if (!path) return -1;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : -1;
}

// Sets access and modification time to the current second, fraction dropped. delete_files measures
// age from the access time, so a touched file counts as new there.
int file_touch(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2];
    times[0].tv_sec = now.tv_sec;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return futimens(fd, times);
}

// Hands each trimmed line to fn: a negative answer stops, a positive one is counted, 0 goes on
// uncounted. The count is returned even after a stop. The text is freed at the end, so fn must
// copy what it keeps.
int readlines_from_file(const char* path, int max_len, void* ctx, int (*fn)(void*, char*)) {
    unsigned size = 0;
    char* text = read_file(path, &size);
    if (!text) {
        LOG_E("readlines_from_file: unable to open %s\n", path ? path : "(null)");
        return -1;
    }
    // Limits the whole text in bytes, not each line, so the last line may be cut; 0 or less means
    // no limit.
    if (max_len > 0 && (unsigned)max_len < size) text[max_len] = 0;

    int count = 0;
    char* line = text;
    for (;;) {
        // A text ending in a newline yields one more, empty line: "a\nb\n" calls fn three times.
        char* nl = strchr(line, '\n');
        if (nl) *nl = 0;
        int r = fn ? fn(ctx, trim(line)) : 0;
        if (r < 0) break;
        if (r > 0) count++;
        if (!nl) break;
        line = nl + 1;
    }
    free(text);
    return count;
}

int delete_files(const char* dir, int age, const char* ext, int flags) {
    // An empty name would become "/" below: never sweep the root by accident.
    if (is_string_empty(dir)) return -1;
    size_t dlen = strlen(dir);
    if (dlen > kPathChars - 1) return -1;
    char base[FILES_PATH_MAX];
    memcpy(base, dir, dlen + 1);
    if (base[dlen - 1] != '/' && base[dlen - 1] != '\\') {
        base[dlen++] = '/';
        base[dlen] = 0;
    }
    struct stat st;
    if (stat(base, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    DIR* d = opendir(base);
    if (!d) return -1;

    bool by_ext = !is_string_empty(ext);
    time_t now = time(NULL);
    int removed = 0;
    char full[FILES_PATH_MAX];
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        const char* name = e->d_name;
        // Passes over . and .. and hidden files as well.
        if (name[0] == '.') continue;
        if (by_ext) {
            const char* dot = strrchr(name, '.');
            bool has_ext = dot && strcasecmp(dot + 1, ext) == 0;
            // With ext "log", a.LOG stays a candidate without DELETE_FILES_OTHER_EXT and is
            // skipped with it. A name without a dot counts as another extension.
            if (has_ext == ((flags & DELETE_FILES_OTHER_EXT) != 0)) continue;
        }
        if (dlen + strlen(name) > kPathChars) continue;
        memcpy(full, base, dlen);
        memcpy(full + dlen, name, strlen(name) + 1);
        // stat follows links, so a link to a regular file is judged by its target's type and age,
        // but remove takes only the link.
        if (stat(full, &st) != 0 || !S_ISREG(st.st_mode)) continue;

        long long file_age = (long long)now - (long long)st.st_atime;
        bool remove_it;
        // With age 3600, a file last accessed 3600 s ago goes only with DELETE_FILES_YOUNGER, one
        // of 3601 s only without it. Without the flag, age 0 takes files of every age.
        if (flags & DELETE_FILES_YOUNGER)
            remove_it = file_age <= age;
        else
            remove_it = age == 0 || file_age > age;
        if (remove_it && remove(full) == 0) removed++;
    }
    closedir(d);
    return removed;
}
