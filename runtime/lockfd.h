// File locks owned by the process, which no child ever holds.
//
// A lock is a POSIX record lock (fcntl F_SETLK) on the whole file, taken for
// writing. Such a lock belongs to the process, not to a descriptor: no child
// of any kind (forked, forked then exec'd, vfork'd, posix_spawn'd) ever
// holds it, however long it keeps copies of the parent's descriptors, and a
// fork never waits for its child. Those locks have two traps, kept here:
// - They do not exclude two holders in one process. One table per process,
//   keyed by the file's device and inode, lists each file this process has
//   locked (or is waiting to lock); a second lock of that file in the
//   process is refused, or waits, from the table.
// - Closing ANY descriptor of a locked file in the process drops the
//   process's lock on it. The table holds the one descriptor that carries
//   the lock, and a descriptor of a locked file given to lockfd_close stays
//   open until the lock is given up. So every descriptor the library opens
//   on a file that may be locked is closed with lockfd_close (or, carrying
//   the lock, with lockfd_unlock), never with close: a caller that opens
//   such a file itself and closes it gives up the lock.
// A forked child starts with the table empty: a fork handler closes the
// child's copies of the table's descriptors and forgets them (async-signal
// safe work, no allocation), and waits for nothing. The child holds none of
// the locks, and locks its parent's files only once the parent has let them
// go. Descriptors are the caller's to open, with O_CLOEXEC.
//
// Thread-safe. Nothing is logged, and no other lock is taken while the
// table's mutex is held.
#pragma once

// Takes this process's lock of the file open on fd (open for writing).
// With `wait`, waits until the threads of this process and other processes
// that hold the file let it go; without, fails at once. 0, and fd then
// carries the lock; or -1 with errno: EWOULDBLOCK when the file is locked by
// another process or already by this one, ENOLCK, EOPNOTSUPP, ENOSYS or
// EINVAL when files cannot be locked there, EBADF, ENOMEM. A failed call
// leaves fd open: close it with lockfd_close.
int lockfd_lock(int fd, bool wait);

// Gives up the lock fd carries: closes fd and every descriptor of its file
// whose close was deferred meanwhile. A descriptor that carries no lock here
// (a negative one, or one a fork closed in this child, whose number may name
// another file by now) is left alone. close's result, 0 when left alone.
int lockfd_unlock(int fd);

// Closes a descriptor that carries no lock. While this process holds a lock
// on its file, the close is put off until that lock is given up. A negative
// one is ignored. close's result; 0 when put off.
int lockfd_close(int fd);

// Whether this process holds (or is taking) the lock of the file path names,
// links followed. An opening asks first, so that one refused here opens no
// descriptor of the file: it could not close it before the lock is given
// up, and a caller that keeps asking would run out of descriptors.
bool lockfd_held(const char* path);

// Files this process holds locked now (for tests).
int lockfd_count();
