// The Mac system calls the macOS platform bodies use.
//
// On a Mac this header only includes the system's own headers. Elsewhere it
// declares stand-ins of our own under the same names, so that the macOS
// bodies build, run and are tested on any POSIX machine: each stand-in does
// what the bodies expect of the real call (its arguments, its result codes,
// its units) and answers from this machine's own figures, unless a test has
// set a fake answer or a failure through the macsys_fake_* functions. Only
// the types, fields and constants the bodies use exist, and their values
// are our own.
//
// A failing stand-in fills its output with a junk pattern, as a real call
// may leave its output half written: a body that uses a figure without
// checking the call's result then shows a wrong figure in the tests.
//
// Include this header last: elsewhere it redirects fcntl, sysconf,
// getrlimit and getrusage to stand-ins (by macros) so that tests can drive
// them and getrusage reports bytes as on a Mac.
#pragma once

#if defined(__APPLE__)

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <mach/mach.h>
#include <mach/thread_policy.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#else  // stand-ins

#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

typedef int kern_return_t;
typedef int integer_t;
typedef unsigned natural_t;
typedef unsigned mach_msg_type_number_t;
typedef unsigned mach_port_t;
typedef mach_port_t host_t;
typedef mach_port_t task_t;
typedef mach_port_t thread_act_t;
typedef int host_flavor_t;
typedef unsigned task_flavor_t;
typedef int vm_region_flavor_t;
typedef unsigned thread_policy_flavor_t;
typedef int vm_prot_t;
typedef unsigned boolean_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;
typedef uint64_t mach_vm_size_t;
typedef integer_t* host_info_t;
typedef integer_t* host_info64_t;
typedef integer_t* task_info_t;
typedef integer_t* vm_region_info_t;
typedef integer_t* thread_policy_t;

enum : kern_return_t {
    KERN_SUCCESS = 0,
    KERN_INVALID_ADDRESS = 1,
    KERN_INVALID_ARGUMENT = 4,
    KERN_FAILURE = 5,
};
enum : vm_prot_t { VM_PROT_READ = 1, VM_PROT_WRITE = 2, VM_PROT_EXECUTE = 4 };
#define MACH_PORT_NULL ((mach_port_t)0)

struct host_basic_info {
    uint64_t max_mem;  // physical memory in bytes
};
typedef struct host_basic_info host_basic_info_data_t;

struct vm_statistics64 {
    natural_t free_count;      // pages
    natural_t inactive_count;  // pages
};
typedef struct vm_statistics64 vm_statistics64_data_t;

struct mach_task_basic_info {
    mach_vm_size_t virtual_size;   // bytes
    mach_vm_size_t resident_size;  // bytes
};
typedef struct mach_task_basic_info mach_task_basic_info_data_t;

struct vm_region_basic_info_64 {
    vm_prot_t protection;
    boolean_t shared;
};
typedef struct vm_region_basic_info_64 vm_region_basic_info_data_64_t;

struct thread_affinity_policy {
    integer_t affinity_tag;
};
typedef struct thread_affinity_policy thread_affinity_policy_data_t;

struct mach_header {
    uint32_t magic;
};

// Flavours and their counts (in integer_t units, as the real calls count).
#define MACSYS_COUNT(type) ((mach_msg_type_number_t)(sizeof(type) / sizeof(integer_t)))
enum {
    HOST_BASIC_INFO = 101,
    HOST_VM_INFO64 = 102,
    MACH_TASK_BASIC_INFO = 103,
    VM_REGION_BASIC_INFO_64 = 104,
    THREAD_AFFINITY_POLICY = 105,
};
#define HOST_BASIC_INFO_COUNT MACSYS_COUNT(host_basic_info_data_t)
#define HOST_VM_INFO64_COUNT MACSYS_COUNT(vm_statistics64_data_t)
#define MACH_TASK_BASIC_INFO_COUNT MACSYS_COUNT(mach_task_basic_info_data_t)
#define VM_REGION_BASIC_INFO_COUNT_64 MACSYS_COUNT(vm_region_basic_info_data_64_t)
#define THREAD_AFFINITY_POLICY_COUNT MACSYS_COUNT(thread_affinity_policy_data_t)

// Command numbers no Linux fcntl knows.
#define F_NOCACHE 0x7a01
#define F_PREALLOCATE 0x7a02

// F_PREALLOCATE's request: fst_length bytes from fst_posmode's position;
// fst_bytesalloc receives what was reserved. It reserves blocks only: the
// file's size stays as it was.
struct fstore {
    unsigned int fst_flags;  // F_ALLOCATECONTIG, F_ALLOCATEALL
    int fst_posmode;         // F_PEOFPOSMODE: from the end of the allocated space
    off_t fst_offset;
    off_t fst_length;
    off_t fst_bytesalloc;
};
typedef struct fstore fstore_t;
#define F_ALLOCATECONTIG 0x2
#define F_ALLOCATEALL 0x4
#define F_PEOFPOSMODE 3

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
host_t mach_host_self(void);
task_t mach_task_self(void);
kern_return_t host_info(host_t host, host_flavor_t flavor, host_info_t out, mach_msg_type_number_t* count);
kern_return_t host_statistics64(host_t host, host_flavor_t flavor, host_info64_t out, mach_msg_type_number_t* count);
kern_return_t task_info(task_t task, task_flavor_t flavor, task_info_t out, mach_msg_type_number_t* count);
// The region holding *address or the first one above it.
kern_return_t vm_region_64(task_t task, vm_address_t* address, vm_size_t* size, vm_region_flavor_t flavor,
                           vm_region_info_t info, mach_msg_type_number_t* count, mach_port_t* object_name);
mach_port_t pthread_mach_thread_np(pthread_t thread);
kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t policy,
                                mach_msg_type_number_t count);
// A null thread is the calling one.
int pthread_threadid_np(pthread_t thread, uint64_t* id);
uint32_t _dyld_image_count(void);
const char* _dyld_get_image_name(uint32_t index);
const struct mach_header* _dyld_get_image_header(uint32_t index);
// A timed wait measured from now. A Mac's condition variables have no clock
// attribute: an absolute deadline is read on the wall clock.
int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* reltime);

// Calls this system has too, answering as on a Mac or as a test says.
int macsys_fcntl(int fd, int cmd);
int macsys_fcntl(int fd, int cmd, int arg);
int macsys_fcntl(int fd, int cmd, fstore_t* store);
long macsys_sysconf(int name);
int macsys_getrlimit(int resource, struct rlimit* limit);
int macsys_getrusage(int who, struct rusage* usage);  // ru_maxrss in bytes
#define fcntl macsys_fcntl
#define sysconf macsys_sysconf
#define getrlimit macsys_getrlimit
#define getrusage macsys_getrusage

// ---- fakes for tests ----

// Every stand-in answers from this machine again; no call fails.
void macsys_fake_reset();
// sysconf(name) answers value (-1: fails).
void macsys_fake_sysconf(int name, long value);
// sysctlbyname(name) answers the 64-bit value, or fails.
void macsys_fake_sysctl(const char* name, bool fail, uint64_t value);
void macsys_fake_host_max_mem(bool fail, uint64_t bytes);
void macsys_fake_vm_stats(bool fail, uint32_t free_pages, uint32_t inactive_pages);
void macsys_fake_task_sizes(bool fail, uint64_t virtual_size, uint64_t resident_size);

// The task's regions, in ascending address order; the walk fails past the last.
struct macsys_region_s {
    uint64_t address;
    uint64_t size;
    vm_prot_t protection;
    boolean_t shared;
};
void macsys_fake_regions(const macsys_region_s* regions, size_t n);
// How many vm_region_64 calls were made, and whether each passed the full count.
int macsys_region_calls(bool* all_full_count);

void macsys_fake_stack_limit(bool fail, uint64_t soft);
void macsys_fake_max_rss(uint64_t bytes);

// The loaded images, in load order.
struct macsys_image_s {
    const char* name;
    const void* header;
};
void macsys_fake_images(const macsys_image_s* images, size_t n);

// F_NOCACHE fails with EINVAL; and how often it succeeded since the reset.
void macsys_fake_nocache(bool fail);
int macsys_nocache_count();

// The next n relative timed waits return 0 after after_ms, without a
// signal, as a spurious wake-up may; and how many relative waits were made
// since the reset.
void macsys_fake_early_wakes(int n, unsigned after_ms);
int macsys_relative_waits();

// F_PREALLOCATE refuses contiguous requests with contig_errno and others
// with all_errno (0: granted); and the flags of each request since the reset.
void macsys_fake_preallocate(int contig_errno, int all_errno);
int macsys_preallocate_calls(unsigned* flags, int max);

// The calling thread's id.
void macsys_fake_thread_id(uint64_t id);

// The last affinity tag set and the number of thread_policy_set calls.
int macsys_affinity_tag(int* calls);

#endif
