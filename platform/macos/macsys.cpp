/*
 * Where __APPLE__ is not defined, this code answers the Mach, dyld, sysctl, pthread and file calls
 * that the macOS bodies make, so those bodies can run on Linux. An answer comes from a figure
 * planted through one of the macsys_fake_ setters or, failing that, from the machine itself
 * through /proc, the loader or the real system call. Planted figures and call counters sit
 * together in g_fakes under g_mu, except the thread id, which is kept in two atomics. Planted
 * figures stay in force until they are replaced or macsys_fake_reset is called, so a test that
 * needs real figures must reset first.
 */
#include "platform/macos/macsys.h"

#if !defined(__APPLE__)

#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The real calls, not the redirections this file provides.
#undef fcntl
#undef sysconf
#undef getrlimit
#undef getrusage

namespace {

// One planted answer. With set false the machine's own figure is used; with fail true the call
// fails and the values are ignored. What a and b hold depends on the call: free and inactive pages
// for vm_stats, virtual and resident bytes for task_sizes, and a alone for the single figures.
struct fake_figure_s {
    bool set;
    bool fail;
    uint64_t a;
    uint64_t b;
};

// This is filled by position, both where g_fakes is defined and in macsys_fake_reset. A field
// added, removed or moved here needs the same change in both lists.
struct fakes_s {
    std::map<int, long> sysconf;
    std::map<std::string, fake_figure_s> sysctl;
    fake_figure_s host_max_mem;
    fake_figure_s vm_stats;
    fake_figure_s task_sizes;
    // Kept apart from the list so that an empty planted list means a process with no regions, not
    // a return to the real mappings. images_set does the same for images.
    bool regions_set;
    std::vector<macsys_region_s> regions;
    int region_calls;
    // Starts true and drops to false at the first call with a null or short count; only a reset
    // raises it again.
    bool region_counts_full;
    fake_figure_s stack_limit;
    fake_figure_s max_rss;
    bool images_set;
    std::vector<macsys_image_s> images;
    bool nocache_fail;
    int nocache_count;
    int affinity_tag;
    int affinity_calls;
    // Waits still to be cut short; each early wake uses up one.
    int early_wakes;
    unsigned early_wake_ms;
    int relative_waits;
    // The errno to refuse with, or 0 to let the request reach the file system.
    int contig_errno;
    int all_errno;
    std::vector<unsigned> preallocate_flags;
};

// Guards g_fakes. It is not recursive, so helpers that take it, such as image(), must not be
// called with it held.
std::mutex g_mu;
// Read on every log line and possibly inside a signal handler: no lock.
std::atomic<bool> g_thread_id_set{false};
// Meaningful only once g_thread_id_set reads true.
std::atomic<uint64_t> g_thread_id{0};
fakes_s g_fakes = {{}, {}, {}, {}, {}, false, {}, 0, true, {}, {}, false, {}, false, 0, 0, 0, 0, 0, 0, 0, 0, {}};

// What a half-written output holds after a failed call.
void scribble(void* p, size_t n) {
    // The pattern is not zero, so a caller that ignores the failure reads 0xa5 bytes instead of
    // zeros that might pass for a real answer.
    if (p) memset(p, 0xa5, n);
}

// Asks the system directly, so a page size planted through the sysconf or sysctl fakes does not
// change the conversions made here.
uint64_t page_size() {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? (uint64_t)p : 4096;
}

// Gives 0 when the page count is unknown. The count is widened before the multiplication so that
// the product is computed in 64 bits.
uint64_t machine_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? (uint64_t)pages * page_size() : 0;
}

// "Label: N kB" of /proc/meminfo in bytes; false when missing.
bool meminfo_bytes(const char* label, uint64_t* out) {
    FILE* f = fopen("/proc/meminfo", "re");
    if (!f) return false;
    char line[256];
    bool found = false;
    size_t len = strlen(label);
    while (!found && fgets(line, sizeof(line), f)) {
        unsigned long kb = 0;
        // The colon must follow the label at once: "Inactive" then matches "Inactive:" but not
        // "Inactive(anon):", which shares its first letters.
        if (strncmp(line, label, len) == 0 && line[len] == ':' && sscanf(line + len + 1, "%lu", &kb) == 1) {
            *out = (uint64_t)kb * 1024;
            found = true;
        }
    }
    fclose(f);
    return found;
}

// The mapping of this process holding address or the first above it.
bool next_mapping(uint64_t address, macsys_region_s* out) {
    FILE* f = fopen("/proc/self/maps", "re");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f)) {
        unsigned long start = 0, end = 0;
        char perms[5] = "";
        // The end is exclusive and the kernel lists mappings in rising order, so the first line
        // kept is the lowest match. With mappings 1000-3000 and 5000-6000, address 3000 skips the
        // first and yields the second.
        if (sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3 || end <= address) continue;
        out->address = start;
        out->size = end - start;
        out->protection = (perms[0] == 'r' ? VM_PROT_READ : 0) | (perms[1] == 'w' ? VM_PROT_WRITE : 0) |
                          (perms[2] == 'x' ? VM_PROT_EXECUTE : 0);
        out->shared = perms[3] == 's';
        found = true;
    }
    fclose(f);
    return found;
}

// Carries the wanted index into the loader's callback and the result back out.
struct image_walk_s {
    uint32_t want;
    uint32_t seen;
    const char* name;
    const void* base;
};

int image_at(struct dl_phdr_info* info, size_t, void* data) {
    image_walk_s* w = static_cast<image_walk_s*>(data);
    // The counter moves on even when the image matches. For want 2, the third image is met with
    // seen at 2, leaves it at 3, and the return of 1 ends the walk.
    if (w->seen++ != w->want) return 0;
    w->name = info->dlpi_name;
    w->base = (const void*)info->dlpi_addr;
    return 1;
}

// Image `index` of this process; false past the last.
bool machine_image(uint32_t index, macsys_image_s* out) {
    image_walk_s w = {index, 0, NULL, NULL};
    dl_iterate_phdr(image_at, &w);
    // Success is judged by the counter, as base can be 0 for a program linked at a fixed address.
    // With two images and index 2, seen stops at 2 and the lookup fails.
    if (w.seen <= index) return false;
    // A missing name becomes an empty string, so a null name from the real list means only that
    // the index is past the end.
    out->name = w.name ? w.name : "";
    out->header = w.base;
    return true;
}

// A planted list replaces the real one entirely: an index past its end fails and does not fall
// through to the loader. The lock is dropped before the loader's walk.
bool image(uint32_t index, macsys_image_s* out) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (g_fakes.images_set) {
            if (index >= g_fakes.images.size()) return false;
            *out = g_fakes.images[index];
            return true;
        }
    }
    return machine_image(index, out);
}

}  // namespace

// ---- stand-ins ----

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void*, size_t) {
    // The length is needed even for a size query, so a null one is refused before anything is
    // looked up.
    if (!name || !oldlenp) {
        errno = EINVAL;
        return -1;
    }
    uint64_t value = 0;
    // Two flags, because the errors differ: a name nobody knows gives ENOENT, a planted failure
    // gives EIO.
    bool known = true, fail = false;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Planted names are tried first, so a test can override the two built-in names and also
        // add names that are otherwise unknown.
        auto it = g_fakes.sysctl.find(name);
        if (it != g_fakes.sysctl.end()) {
            fail = it->second.fail;
            value = it->second.a;
        } else if (strcmp(name, "hw.memsize") == 0) {
            value = machine_memory();
        } else if (strcmp(name, "hw.pagesize") == 0) {
            value = page_size();
        } else {
            known = false;
        }
    }
    if (!known || fail) {
        // At this point the length is still the caller's buffer size, so the whole buffer is
        // overwritten.
        if (oldp) scribble(oldp, *oldlenp);
        errno = known ? EIO : ENOENT;
        return -1;
    }
    // Without a buffer the call is a size query and reports 8 bytes.
    if (!oldp) {
        *oldlenp = sizeof(value);
        return 0;
    }
    // Every value is 64 bits wide; a 4-byte buffer is refused, not given a truncated number.
    if (*oldlenp < sizeof(value)) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(oldp, &value, sizeof(value));
    *oldlenp = sizeof(value);
    return 0;
}

// The host and task ports only have to differ, so that passing one where the other belongs is
// refused.
host_t mach_host_self(void) { return 0x100; }

task_t mach_task_self(void) { return 0x200; }

kern_return_t host_info(host_t host, host_flavor_t flavor, host_info_t out, mach_msg_type_number_t* count) {
    // On entry count is the room the caller has, on success the amount filled in. Too small a
    // count is refused before out is written.
    if (host != mach_host_self() || flavor != HOST_BASIC_INFO || !out || !count || *count < HOST_BASIC_INFO_COUNT)
        return KERN_INVALID_ARGUMENT;
    host_basic_info_data_t info;
    fake_figure_s f;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The figure is copied under the lock and used after it, so a setter running at the same
        // time cannot mix two answers.
        f = g_fakes.host_max_mem;
    }
    if (f.set && f.fail) {
        scribble(out, sizeof(info));
        return KERN_FAILURE;
    }
    info.max_mem = f.set ? f.a : machine_memory();
    memcpy(out, &info, sizeof(info));
    *count = HOST_BASIC_INFO_COUNT;
    return KERN_SUCCESS;
}

kern_return_t host_statistics64(host_t host, host_flavor_t flavor, host_info64_t out, mach_msg_type_number_t* count) {
    if (host != mach_host_self() || flavor != HOST_VM_INFO64 || !out || !count || *count < HOST_VM_INFO64_COUNT)
        return KERN_INVALID_ARGUMENT;
    vm_statistics64_data_t vm;
    fake_figure_s f;
    {
        std::lock_guard<std::mutex> g(g_mu);
        f = g_fakes.vm_stats;
    }
    if (f.set && f.fail) {
        scribble(out, sizeof(vm));
        return KERN_FAILURE;
    }
    if (f.set) {
        // Planted values are already page counts and are not divided.
        vm.free_count = (natural_t)f.a;
        vm.inactive_count = (natural_t)f.b;
    } else {
        uint64_t free_bytes = 0, inactive_bytes = 0;
        // Both lines are required; if either is missing the whole call fails instead of returning
        // half an answer.
        if (!meminfo_bytes("MemFree", &free_bytes) || !meminfo_bytes("Inactive", &inactive_bytes)) {
            scribble(out, sizeof(vm));
            return KERN_FAILURE;
        }
        // The real figures come in bytes. With 4096-byte pages, 409600 kB free is 419430400 bytes,
        // or 102400 pages.
        vm.free_count = (natural_t)(free_bytes / page_size());
        vm.inactive_count = (natural_t)(inactive_bytes / page_size());
    }
    memcpy(out, &vm, sizeof(vm));
    *count = HOST_VM_INFO64_COUNT;
    return KERN_SUCCESS;
}

kern_return_t task_info(task_t task, task_flavor_t flavor, task_info_t out, mach_msg_type_number_t* count) {
    if (task != mach_task_self() || flavor != MACH_TASK_BASIC_INFO || !out || !count ||
        *count < MACH_TASK_BASIC_INFO_COUNT)
        return KERN_INVALID_ARGUMENT;
    mach_task_basic_info_data_t ti;
    fake_figure_s f;
    {
        std::lock_guard<std::mutex> g(g_mu);
        f = g_fakes.task_sizes;
    }
    if (f.set && f.fail) {
        scribble(out, sizeof(ti));
        return KERN_FAILURE;
    }
    if (f.set) {
        ti.virtual_size = f.a;
        ti.resident_size = f.b;
    } else {
        unsigned long pages_virtual = 0, pages_resident = 0;
        FILE* sf = fopen("/proc/self/statm", "re");
        // A file that did not open counts as zero fields read, so it takes the same failure path
        // as a short line. The two fields are total and resident size in pages.
        int n = sf ? fscanf(sf, "%lu %lu", &pages_virtual, &pages_resident) : 0;
        if (sf) fclose(sf);
        if (n != 2) {
            scribble(out, sizeof(ti));
            return KERN_FAILURE;
        }
        ti.virtual_size = pages_virtual * page_size();
        ti.resident_size = pages_resident * page_size();
    }
    memcpy(out, &ti, sizeof(ti));
    *count = MACH_TASK_BASIC_INFO_COUNT;
    return KERN_SUCCESS;
}

// Serves a walk over the address space: the caller passes an address, gets the region holding it
// or the next one above, and goes on from that region's end until KERN_INVALID_ADDRESS.
kern_return_t vm_region_64(task_t task, vm_address_t* address, vm_size_t* size, vm_region_flavor_t flavor,
                           vm_region_info_t info, mach_msg_type_number_t* count, mach_port_t* object_name) {
    bool full = count && *count >= VM_REGION_BASIC_INFO_COUNT_64;
    macsys_region_s r = {};
    bool found = false, faked = false;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Counted before the arguments are checked, so refused calls show in macsys_region_calls
        // too.
        g_fakes.region_calls++;
        if (!full) g_fakes.region_counts_full = false;
        // A walk that never ends fails here instead of hanging its test.
        if (g_fakes.region_calls > 100000) return KERN_FAILURE;
        if (g_fakes.regions_set) {
            faked = true;
            for (const macsys_region_s& fr : g_fakes.regions) {
                // Regions are tried in list order, so a planted list must rise by address. The
                // second test accepts a region whose end wraps round: fffffffffffff000 plus 1000
                // gives 0, which would otherwise look lower than every address.
                if (fr.address + fr.size > *address || fr.address + fr.size < fr.address) {
                    r = fr;
                    found = true;
                    break;
                }
            }
        }
    }
    if (task != mach_task_self() || flavor != VM_REGION_BASIC_INFO_64 || !address || !size || !info || !full)
        return KERN_INVALID_ARGUMENT;
    // Reading /proc is left until the lock has been released, and is skipped when a list was
    // planted, even an empty one.
    if (!faked) found = next_mapping(*address, &r);
    if (!found) return KERN_INVALID_ADDRESS;
    vm_region_basic_info_data_64_t out;
    out.protection = r.protection;
    out.shared = r.shared;
    memcpy(info, &out, sizeof(out));
    *count = VM_REGION_BASIC_INFO_COUNT_64;
    *address = (vm_address_t)r.address;
    *size = (vm_size_t)r.size;
    if (object_name) *object_name = MACH_PORT_NULL;
    return KERN_SUCCESS;
}

mach_port_t pthread_mach_thread_np(pthread_t thread) {
    // Any stable non-null number per thread will do for a port name.
    mach_port_t port = (mach_port_t)((uintptr_t)thread >> 4);
    // Zero is the null port, which thread_policy_set refuses, so it is replaced by 1.
    return port ? port : 1;
}

// Pins nothing: the tag is only recorded for macsys_affinity_tag. Refused calls are not counted
// and leave the last tag in place.
kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t policy,
                                mach_msg_type_number_t count) {
    if (thread == MACH_PORT_NULL || flavor != THREAD_AFFINITY_POLICY || !policy ||
        count < THREAD_AFFINITY_POLICY_COUNT)
        return KERN_INVALID_ARGUMENT;
    thread_affinity_policy_data_t p;
    memcpy(&p, policy, sizeof(p));
    std::lock_guard<std::mutex> g(g_mu);
    g_fakes.affinity_tag = p.affinity_tag;
    g_fakes.affinity_calls++;
    return KERN_SUCCESS;
}

int pthread_threadid_np(pthread_t thread, uint64_t* id) {
    if (!id) return EINVAL;
    // Only the calling thread's id can be had here, which is all the bodies ask for.
    if (thread && !pthread_equal(thread, pthread_self())) return ESRCH;
    // The acquire load pairs with the release store in macsys_fake_thread_id, so a reader that
    // sees the flag also sees the id stored before it.
    if (g_thread_id_set.load(std::memory_order_acquire)) {
        *id = g_thread_id.load(std::memory_order_relaxed);
        return 0;
    }
    *id = (uint64_t)syscall(SYS_gettid);
    return 0;
}

// Probes upward until an index fails, so n images cost n + 1 lookups. The list is not frozen
// between this count and later lookups, which is why those can still return null.
uint32_t _dyld_image_count(void) {
    uint32_t n = 0;
    macsys_image_s im;
    while (image(n, &im)) n++;
    return n;
}

const char* _dyld_get_image_name(uint32_t index) {
    macsys_image_s im;
    return image(index, &im) ? im.name : NULL;
}

const struct mach_header* _dyld_get_image_header(uint32_t index) {
    macsys_image_s im;
    return image(index, &im) ? (const struct mach_header*)im.header : NULL;
}

int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* reltime) {
    // Invalid times are turned away before the counter, so macsys_relative_waits counts accepted
    // waits only.
    if (!cond || !mutex || !reltime || reltime->tv_sec < 0 || reltime->tv_nsec < 0 || reltime->tv_nsec >= 1000000000L)
        return EINVAL;
    unsigned early_ms = 0;
    bool early = false;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_fakes.relative_waits++;
        if (g_fakes.early_wakes > 0) {
            g_fakes.early_wakes--;
            early = true;
            early_ms = g_fakes.early_wake_ms;
        }
    }
    if (early) {
        // As in a real wait, the mutex is free during the nap and held again on return. The result
        // 0 with no signal sent imitates a spurious wake, so callers must check their condition
        // again.
        pthread_mutex_unlock(mutex);
        struct timespec nap = {(time_t)(early_ms / 1000), (long)(early_ms % 1000) * 1000000L};
        // An interrupted sleep writes the remaining time back into nap, so the loop finishes the
        // delay without starting over.
        while (nanosleep(&nap, &nap) != 0 && errno == EINTR) {
        }
        pthread_mutex_lock(mutex);
        return 0;
    }
    // A condition variable with default attributes measures its deadline on
    // the wall clock here too.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += reltime->tv_sec;
    ts.tv_nsec += reltime->tv_nsec;
    // Both parts are below one second, so a single carry is enough: 0.7 s plus 0.6 s gives
    // 1300000000 ns, which becomes 300000000 ns and one more second.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_nsec -= 1000000000L;
        ts.tv_sec += 1;
    }
    return pthread_cond_timedwait(cond, mutex, &ts);
}

// The literal 0 is an int, so this picks the int overload and not the one taking a store pointer.
int macsys_fcntl(int fd, int cmd) { return macsys_fcntl(fd, cmd, 0); }

int macsys_fcntl(int fd, int cmd, fstore_t* store) {
    if (cmd != F_PREALLOCATE) return fcntl(fd, cmd, store);
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;  // EBADF
    // Accepts only requests measured from the physical end of the file, with a length that is not
    // negative and at least one of the two allocation flags.
    if (!store || store->fst_posmode != F_PEOFPOSMODE || store->fst_length < 0 ||
        !(store->fst_flags & (F_ALLOCATECONTIG | F_ALLOCATEALL))) {
        errno = EINVAL;
        return -1;
    }
    int refuse;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Recorded before any refusal, so a failed contiguous attempt and its retry both appear,
        // in order.
        g_fakes.preallocate_flags.push_back(store->fst_flags);
        // When both flags are set, the contiguous setting decides.
        refuse = (store->fst_flags & F_ALLOCATECONTIG) ? g_fakes.contig_errno : g_fakes.all_errno;
    }
    if (refuse) {
        errno = refuse;
        return -1;
    }
    // Blocks past the allocated end, the file's size left alone.
    off_t from = (off_t)st.st_blocks * 512;
    // A length of zero succeeds without the call, since fallocate rejects it. Allocation starts
    // after the blocks already held: 8 blocks of 512 bytes put the start at 4096.
    if (store->fst_length > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, from, store->fst_length) != 0) {
        if (errno == EOPNOTSUPP) errno = ENOTSUP;
        return -1;
    }
    store->fst_bytesalloc = store->fst_length;
    return 0;
}

// For F_NOCACHE the descriptor is only checked and the call counted; caching does not change, and
// arg is not looked at, so switching it off counts as well.
int macsys_fcntl(int fd, int cmd, int arg) {
    if (cmd != F_NOCACHE) return fcntl(fd, cmd, arg);
    if (fcntl(fd, F_GETFD) < 0) return -1;  // EBADF from the real call
    std::lock_guard<std::mutex> g(g_mu);
    if (g_fakes.nocache_fail) {
        errno = EINVAL;
        return -1;
    }
    g_fakes.nocache_count++;
    return 0;
}

long macsys_sysconf(int name) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_fakes.sysconf.find(name);
        if (it != g_fakes.sysconf.end()) {
            // A negative planted value acts as a failed query and sets errno; zero is returned as
            // an ordinary answer.
            if (it->second < 0) errno = EINVAL;
            return it->second;
        }
    }
    return sysconf(name);
}

int macsys_getrlimit(int resource, struct rlimit* limit) {
    // Only the stack limit can be planted. Other resources, and a null limit, go to the real call.
    if (resource == RLIMIT_STACK && limit) {
        fake_figure_s f;
        {
            std::lock_guard<std::mutex> g(g_mu);
            f = g_fakes.stack_limit;
        }
        if (f.set && f.fail) {
            scribble(limit, sizeof(*limit));
            errno = EINVAL;
            return -1;
        }
        if (f.set) {
            limit->rlim_cur = (rlim_t)f.a;
            // Only the soft limit is planted; the hard one is reported as unlimited.
            limit->rlim_max = RLIM_INFINITY;
            return 0;
        }
    }
    return getrlimit((__rlimit_resource_t)resource, limit);
}

int macsys_getrusage(int who, struct rusage* usage) {
    // The real call runs first, so its failure passes through and every field other than the peak
    // size stays real.
    int rc = getrusage((__rusage_who_t)who, usage);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> g(g_mu);
    // This system counts kilobytes where a Mac counts bytes.
    usage->ru_maxrss = g_fakes.max_rss.set ? (long)g_fakes.max_rss.a : usage->ru_maxrss * 1024;
    return 0;
}

// ---- fakes ----

void macsys_fake_reset() {
    std::lock_guard<std::mutex> g(g_mu);
    // The thread id lives outside g_fakes, so it needs its own reset. Clearing the flag is enough,
    // as the old id is then no longer read.
    g_thread_id_set.store(false, std::memory_order_release);
    g_fakes = fakes_s{{}, {}, {}, {}, {}, false, {}, 0, true, {}, {}, false, {}, false, 0, 0, 0, 0, 0, 0, 0, 0, {}};
}

void macsys_fake_sysconf(int name, long value) {
    std::lock_guard<std::mutex> g(g_mu);
    g_fakes.sysconf[name] = value;
}

void macsys_fake_sysctl(const char* name, bool fail, uint64_t value) {
    std::lock_guard<std::mutex> g(g_mu);
    // A planted failure still makes the name known, so the caller sees EIO and not ENOENT.
    g_fakes.sysctl[name] = fake_figure_s{true, fail, value, 0};
}

void macsys_fake_host_max_mem(bool fail, uint64_t bytes) {
    std::lock_guard<std::mutex> g(g_mu);
    g_fakes.host_max_mem = fake_figure_s{true, fail, bytes, 0};
}

void macsys_fake_vm_stats(bool fail, uint32_t free_pages, uint32_t inactive_pages) {
    std::lock_guard<std::mutex> g(g_mu);
    // Both figures are pages, unlike the byte counts the other memory setters take.
    g_fakes.vm_stats = fake_figure_s{true, fail, free_pages, inactive_pages};
}

void macsys_fake_task_sizes(bool fail, uint64_t virtual_size, uint64_t resident_size) {
    std::lock_guard<std::mutex> g(g_mu);
    g_fakes.task_sizes = fake_figure_s{true, fail, virtual_size, resident_size};
}

void macsys_fake_regions(const macsys_region_s* regions, size_t n) {
    std::lock_guard<std::mutex> g(g_mu);
    g_fakes.regions_set = true;
    // The regions are copied, so the caller's array may go away. With n at 0 the process appears
    // to have no mappings.
    g_fakes.regions.assign(regions, regions + n);
}

int macsys_region_calls(bool* all_full_count) {
    std::lock_guard<std::mutex> g(g_mu);
    if (all_full_count) *all_full_count = g_fakes.region_counts_full;
    return g_fakes.region_calls;
}

void macsys_fake_stack_limit(bool fail, uint64_t soft) {
    std::lock_guard<std::mutex> g(g_mu);
    g_fakes.stack_limit = fake_figure_s{true, fail, soft, 0};
}

void macsys_fake_max_rss(uint64_t bytes) {
    std::lock_guard<std::mutex> g(g_mu);
    // Given in bytes and returned as it is; the kilobyte conversion applies to the real figure
    // only. This fake has no failure case.
    g_fakes.max_rss = fake_figure_s{true, false, bytes, 0};
}

void macsys_fake_images(const macsys_image_s* images, size_t n) {
    std::lock_guard<std::mutex> g(g_mu);
    g_fakes.images_set = true;
    // The entries are copied but the names they point to are not, so those strings must stay alive
    // while the list is in use.
    g_fakes.images.assign(images, images + n);
}

void macsys_fake_nocache(bool fail) {
    std::lock_guard<std::mutex> g(g_mu);
    // Can be switched off again with false, without losing the count of successful calls.
    g_fakes.nocache_fail = fail;
}

int macsys_nocache_count() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_fakes.nocache_count;
}

void macsys_fake_thread_id(uint64_t id) {
    // The id goes in before the flag is raised; in the other order a reader could see the flag and
    // pick up an old id.
    g_thread_id.store(id, std::memory_order_relaxed);
    g_thread_id_set.store(true, std::memory_order_release);
}

void macsys_fake_early_wakes(int n, unsigned after_ms) {
    std::lock_guard<std::mutex> g(g_mu);
    // Replaces whatever was left of an earlier setting. With n at 2, the next two waits end early
    // and the third is a real one.
    g_fakes.early_wakes = n;
    g_fakes.early_wake_ms = after_ms;
}

int macsys_relative_waits() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_fakes.relative_waits;
}

void macsys_fake_preallocate(int contig_errno, int all_errno) {
    std::lock_guard<std::mutex> g(g_mu);
    // For example, ENOSPC and 0 refuse the contiguous request but let a retry with F_ALLOCATEALL
    // alone go through to the file system.
    g_fakes.contig_errno = contig_errno;
    g_fakes.all_errno = all_errno;
}

int macsys_preallocate_calls(unsigned* flags, int max) {
    std::lock_guard<std::mutex> g(g_mu);
    int n = (int)g_fakes.preallocate_flags.size();
    // Copies at most max entries but returns the full number, so a result above max tells the
    // caller that some were left out.
    for (int i = 0; i < n && i < max; i++) flags[i] = g_fakes.preallocate_flags[i];
    return n;
}

int macsys_affinity_tag(int* calls) {
    std::lock_guard<std::mutex> g(g_mu);
    // The count tells a tag of 0 that was really set from the initial 0.
    if (calls) *calls = g_fakes.affinity_calls;
    return g_fakes.affinity_tag;
}

#endif
