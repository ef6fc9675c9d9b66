// What Linux offers and a Mac does not, made unusable.
//
// The macOS configuration, built here with Clang and LLVM's libc++ like a
// Mac's toolchain, force-includes this header into every source it compiles,
// except the stand-ins of macsys.cpp (which are this machine's side of the
// Mac calls). A source of the macOS flavour that reaches one of the names
// below then fails to compile here as it would on a Mac: "attempt to use a
// poisoned identifier". Code for Linux alone stays behind "#if !ZOLVEX_MACOS"
// (the preprocessor skips it); the Mac's own calls (F_NOCACHE,
// F_PREALLOCATE, the relative timed wait, the Mach calls) come from macsys.h.
//
// The system headers that declare these names are included first: a name
// is poisoned only after its declaration has been read, and a header read
// later could not declare it any more (libc++'s condition variable calls
// pthread_cond_clockwait inline, so it is read here too).
//
// What this does not catch: calls both systems declare but whose behaviour
// differs (clock of a deadline, units, flags accepted at run time), and
// headers a Mac lacks that declare nothing poisoned.
#pragma once

#if !defined(__APPLE__) && !defined(ZOLVEX_MACSYS_STANDINS)

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __cplusplus
#include <condition_variable>
#include <mutex>
#endif

// Threads and clocks: no clock attribute, no CPU sets, no timed locks or
// joins, no spin locks or barriers, no unnamed semaphores.
#pragma GCC poison pthread_condattr_setclock pthread_condattr_getclock pthread_cond_clockwait
#pragma GCC poison pthread_mutex_clocklock pthread_mutex_timedlock pthread_rwlock_clockrdlock
#pragma GCC poison pthread_rwlock_clockwrlock pthread_rwlock_timedrdlock pthread_rwlock_timedwrlock
#pragma GCC poison pthread_timedjoin_np pthread_tryjoin_np pthread_clockjoin_np pthread_getattr_np
#pragma GCC poison pthread_setaffinity_np pthread_getaffinity_np pthread_attr_setaffinity_np
#pragma GCC poison pthread_yield pthread_getcpuclockid pthread_sigqueue pthread_mutexattr_setrobust
#pragma GCC poison pthread_mutex_consistent
#pragma GCC poison pthread_spin_init pthread_spin_lock pthread_spin_trylock pthread_spin_unlock
#pragma GCC poison pthread_spin_destroy pthread_spinlock_t
#pragma GCC poison pthread_barrier_init pthread_barrier_wait pthread_barrier_destroy pthread_barrier_t
#pragma GCC poison sched_setaffinity sched_getaffinity sched_getcpu cpu_set_t
#pragma GCC poison sem_init sem_destroy sem_timedwait sem_clockwait
#pragma GCC poison clock_nanosleep timer_create timer_settime timer_gettime timer_delete
#pragma GCC poison gettid syscall prctl

// Files and memory: no fallocate, no read-ahead advice, no remapping, no
// memory-backed descriptors, no 64-suffixed calls, no glibc heap calls.
#pragma GCC poison posix_fallocate fallocate posix_fadvise readahead sync_file_range fdatasync
#pragma GCC poison copy_file_range pipe2 dup3 accept4 ppoll
#pragma GCC poison mremap memfd_create mlock2 remap_file_pages
#pragma GCC poison mmap64 open64 lseek64 pread64 pwrite64 fstat64 stat64 lstat64 ftruncate64 off64_t
#pragma GCC poison memalign pvalloc mallinfo mallinfo2 malloc_usable_size malloc_trim mallopt

// Linux's own facilities: epoll, eventfd, inotify, timer and signal
// descriptors, sysinfo, the loader's program-header walk, the aux vector.
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait epoll_pwait
#pragma GCC poison eventfd eventfd_read eventfd_write inotify_init inotify_init1 inotify_add_watch
#pragma GCC poison timerfd_create timerfd_settime signalfd
#pragma GCC poison sysinfo get_nprocs get_nprocs_conf get_phys_pages get_avphys_pages
#pragma GCC poison dl_iterate_phdr dlinfo dlmopen getauxval

// GNU extensions of the C library (qsort_r takes its arguments in another
// order on a Mac).
#pragma GCC poison mempcpy memrchr rawmemchr strchrnul canonicalize_file_name get_current_dir_name
#pragma GCC poison secure_getenv getrandom qsort_r program_invocation_name program_invocation_short_name

// Macros. Undefined first: poisoning a defined macro only warns.
#undef MAP_POPULATE
#undef MAP_HUGETLB
#undef MAP_LOCKED
#undef MAP_GROWSDOWN
#undef MAP_FIXED_NOREPLACE
#undef MAP_SHARED_VALIDATE
#undef MAP_SYNC
#undef MAP_UNINITIALIZED
#undef MREMAP_MAYMOVE
#undef MREMAP_FIXED
#undef MADV_HUGEPAGE
#undef MADV_NOHUGEPAGE
#undef MADV_DONTFORK
#undef MADV_DOFORK
#undef MADV_DONTDUMP
#undef MADV_DODUMP
#undef MADV_REMOVE
#undef MADV_MERGEABLE
#undef MADV_POPULATE_READ
#undef MADV_POPULATE_WRITE
#undef MCL_ONFAULT
#undef O_DIRECT
#undef O_NOATIME
#undef O_PATH
#undef O_TMPFILE
#undef O_LARGEFILE
#undef SCHED_IDLE
#undef SCHED_BATCH
#undef SCHED_RESET_ON_FORK
#undef CLOCK_BOOTTIME
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_TAI
#undef CPU_SET
#undef CPU_CLR
#undef CPU_ISSET
#undef CPU_ZERO
#undef CPU_COUNT
#undef CPU_SETSIZE
#undef SYS_gettid
#undef RTLD_DEEPBIND
#undef PTHREAD_MUTEX_ADAPTIVE_NP
#undef PTHREAD_MUTEX_RECURSIVE_NP
#undef PTHREAD_MUTEX_ERRORCHECK_NP
#undef PTHREAD_MUTEX_TIMED_NP
#undef _SC_LEVEL1_DCACHE_LINESIZE
#undef _SC_LEVEL1_DCACHE_SIZE
#undef _SC_LEVEL2_CACHE_SIZE
#undef _SC_LEVEL3_CACHE_SIZE
#undef _SC_AVPHYS_PAGES
#undef TEMP_FAILURE_RETRY
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef RLIMIT_RTPRIO
#undef RLIMIT_NICE
#undef RLIMIT_SIGPENDING
#undef RLIMIT_MSGQUEUE
#undef RLIMIT_LOCKS
#pragma GCC poison MAP_POPULATE MAP_HUGETLB MAP_LOCKED MAP_GROWSDOWN MAP_FIXED_NOREPLACE
#pragma GCC poison MAP_SHARED_VALIDATE MAP_SYNC MAP_UNINITIALIZED MREMAP_MAYMOVE MREMAP_FIXED
#pragma GCC poison MADV_HUGEPAGE MADV_NOHUGEPAGE MADV_DONTFORK MADV_DOFORK MADV_DONTDUMP MADV_DODUMP
#pragma GCC poison MADV_REMOVE MADV_MERGEABLE MADV_POPULATE_READ MADV_POPULATE_WRITE MCL_ONFAULT
#pragma GCC poison O_DIRECT O_NOATIME O_PATH O_TMPFILE O_LARGEFILE
#pragma GCC poison SCHED_IDLE SCHED_BATCH SCHED_RESET_ON_FORK
#pragma GCC poison CLOCK_BOOTTIME CLOCK_MONOTONIC_COARSE CLOCK_REALTIME_COARSE CLOCK_TAI
#pragma GCC poison CPU_SET CPU_CLR CPU_ISSET CPU_ZERO CPU_COUNT CPU_SETSIZE SYS_gettid RTLD_DEEPBIND
#pragma GCC poison PTHREAD_MUTEX_ADAPTIVE_NP PTHREAD_MUTEX_RECURSIVE_NP PTHREAD_MUTEX_ERRORCHECK_NP
#pragma GCC poison PTHREAD_MUTEX_TIMED_NP
#pragma GCC poison _SC_LEVEL1_DCACHE_LINESIZE _SC_LEVEL1_DCACHE_SIZE _SC_LEVEL2_CACHE_SIZE
#pragma GCC poison _SC_LEVEL3_CACHE_SIZE _SC_AVPHYS_PAGES TEMP_FAILURE_RETRY SOCK_CLOEXEC SOCK_NONBLOCK
#pragma GCC poison RLIMIT_RTPRIO RLIMIT_NICE RLIMIT_SIGPENDING RLIMIT_MSGQUEUE RLIMIT_LOCKS

#endif
