// Descriptors that carry a file lock, kept from forked children.
//
// A lock taken with flock belongs to the open file description, which a
// child forked without exec shares until it closes its copy: a worker
// process that never touches the library would hold every lock its parent
// held at the fork, for as long as it lives, and with them every opening
// that waits for them. Descriptors opened here are listed, and in every
// forked child a fork handler closes its copies of all of them before the
// child goes on (close on a list read without allocating, so the handler
// stays async-signal-safe). The list's mutex is held across the fork, so a
// descriptor is never opened on one side of a fork and listed on the other,
// and while anything is listed the fork returns in the parent only once the
// child has closed its copies (a pipe the child writes to): a lock the
// parent gives up right after the fork is free at once. Every descriptor is
// opened with O_CLOEXEC, for children that exec.
//
// The child forgets the numbers it closed: lockfd_close of one of them
// there closes nothing (the number may name another file by then). No
// other lock is taken while the list's mutex is held, and nothing is logged.
#pragma once

#include <sys/types.h>

// open(path, flags | O_CLOEXEC, mode), listed. The descriptor, or -1 with errno set.
int lockfd_open(const char* path, int flags, mode_t mode);
// open_regular_file (runtime/files.h), listed.
int lockfd_open_regular(const char* path, int flags, unsigned short mode);
// Unlists and closes a descriptor from lockfd_open*; a negative one is
// ignored. Returns close's result, 0 for a descriptor the list does not
// hold (one a fork closed here), which is left alone.
int lockfd_close(int fd);
// Descriptors listed now (for tests).
int lockfd_count();
