// Files and per-user directories.
//
// Paths are NUL-terminated byte strings built in 4096-byte buffers, so a path
// holds at most 4095 characters (macOS: 1024 bytes, 1023 characters).
//
// On macOS the cache and application-data directories are "<home>/Library/
// Caches" and "<home>/Library/Application Support"; no XDG variable is read.
//
// The three directory lookups fill a process-wide cache on their first
// success and return it unchanged afterwards; the strings belong to the
// caches. A failed lookup caches nothing, so a later call (after the
// environment changed) can succeed. Concurrent first lookups all get the one
// cached string.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

#if ZOLVEX_MACOS
enum { FILES_PATH_MAX = 1024 };
#else
enum { FILES_PATH_MAX = 4096 };
#endif

// Home: HOME when set (even empty), else the password entry of the real user.
// A home that is not an absolute path (an empty one among them) fails.
const char* get_os_home_directory();
// XDG_CACHE_HOME when set to an absolute path, else "<home>/.cache".
const char* get_os_cache_directory();
// XDG_DATA_HOME when set to an absolute path, else "<home>/.local/share".
const char* get_os_app_data_directory();
// Only when no other thread uses the caches.
void free_os_directory_caches();

// Joins base and sub with one "/" and creates every directory of the result
// with mode 0755. Returns the joined path as a heap string the caller frees,
// or null (logged).
char* create_path(const char* base, const char* sub);

// Creates every directory of path (of its directory part when path_is_file)
// with exactly `mode`, whatever the umask. 0 when the path exists as a
// directory (or, with path_is_file, exists at all) or was made; else -1.
int create_path(const char* path, unsigned short mode, int path_is_file);
int create_path(const char* path, unsigned short mode);
int create_path(const char* path);
int create_path_for_file(const char* path);

// Descriptors belong to the caller. New files get mode 0644.
int open_readonly(const char* path);
int open_file(const char* path, int truncate);
int create_file(const char* path);

// Opens path with flags (plus O_CLOEXEC) only when it is, or with O_CREAT
// becomes, a regular file: a FIFO, device, directory or socket is refused
// with -1 (errno EINVAL) and the open never blocks on one. The descriptor
// is returned blocking, as a plain open gives it.
int open_regular_file(const char* path, int flags, unsigned short mode);

// The whole-file operations below open only regular files (as above).
// One read of at most size bytes; a 0 byte follows the data when 1..size-1
// bytes came. Returns the read's result, -1 when the file cannot be opened.
int read_file(const char* path, void* buf, int size);
int read_textfile(const char* path, char* buf, int size);
// Whole file into a heap buffer of file size + 1 bytes, 0-terminated; null
// when the file cannot be read, is empty or is 4 GiB or more. *size gets the
// file size.
char* read_file(const char* path, unsigned* size);
// Creates or truncates and writes len bytes in one write; its result, or -1.
int write_file(const char* path, const void* data, int len);

// 0 when anything exists at path (size stored, 0 on failure), else -1.
int is_file_exists(const char* path, long* size = nullptr);
int is_directory_exists(const char* path);
// Access and modification times to now in whole seconds.
int file_touch(int fd);

// Calls fn with each trimmed line (the piece after the last "\n" included).
// A negative return stops; the result counts lines for which fn was positive.
// max_len > 0 cuts the text at that many bytes. -1 when the file cannot be read.
int readlines_from_file(const char* path, int max_len, void* ctx, int (*fn)(void*, char*));

enum {
    DELETE_FILES_YOUNGER = 1,    // remove files accessed at most `age` seconds ago
    DELETE_FILES_OTHER_EXT = 2,  // remove files that do NOT have the extension
};
// Removes regular files of one directory (never recursing, never names that
// begin with ".") by extension (case-insensitive; empty or blank matches
// all) and last access: by default those older than `age` seconds (every one
// when age is 0). Returns the number removed, -1 for a bad directory.
int delete_files(const char* dir, int age, const char* ext, int flags);
