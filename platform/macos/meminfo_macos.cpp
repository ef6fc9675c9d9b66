// macOS bodies of the machine memory figures and the process snapshot.
//
// Every system call is checked: a failed one yields its fallback or 0, never
// a figure read from an output the call may have left unwritten.
#include "runtime/meminfo.h"

#include <string.h>

#include <atomic>

#include "platform/macos/macsys.h"

static std::atomic<uint64_t> g_total_memory{0};

// The 64-bit value of a sysctl name; 0 when it cannot be read. A system that
// answers with 32 bits is read as such.
static uint64_t sysctl_u64(const char* name) {
    uint64_t value = 0;
    size_t len = sizeof(value);
    if (sysctlbyname(name, &value, &len, NULL, 0) != 0) return 0;
    if (len == sizeof(uint32_t)) {
        uint32_t v32;
        memcpy(&v32, &value, sizeof(v32));
        return v32;
    }
    return len == sizeof(value) ? value : 0;
}

uint64_t get_total_memory() {
    uint64_t total = g_total_memory.load(std::memory_order_relaxed);
    if (total) return total;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) total = (uint64_t)pages * (uint64_t)page_size;
    if (!total) total = sysctl_u64("hw.memsize");
    if (!total) {
        host_basic_info_data_t info;
        mach_msg_type_number_t count = HOST_BASIC_INFO_COUNT;
        if (host_info(mach_host_self(), HOST_BASIC_INFO, (host_info_t)&info, &count) == KERN_SUCCESS)
            total = info.max_mem;
    }
    if (total) g_total_memory.store(total, std::memory_order_relaxed);
    return total;
}

uint64_t get_available_memory() {
    vm_statistics64_data_t vm;
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (host_statistics64(mach_host_self(), HOST_VM_INFO64, (host_info64_t)&vm, &count) != KERN_SUCCESS) return 0;
    return ((uint64_t)vm.free_count + (uint64_t)vm.inactive_count) * sysctl_u64("hw.pagesize");
}

int memory_usage_get(memory_usage_s* u) {
    if (!u) return -1;
    memset(u, 0, sizeof(*u));

    mach_task_basic_info_data_t ti;
    mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
    if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, (task_info_t)&ti, &count) == KERN_SUCCESS) {
        u->virtual_size = u->task_virtual_size = ti.virtual_size;
        u->resident_size = u->task_resident_size = ti.resident_size;
    }

    // Every region of the task, from address 0 until the walk fails or wraps.
    vm_address_t address = 0;
    for (;;) {
        vm_size_t size = 0;
        vm_region_basic_info_data_64_t info;
        count = VM_REGION_BASIC_INFO_COUNT_64;
        mach_port_t object = MACH_PORT_NULL;
        if (vm_region_64(mach_task_self(), &address, &size, VM_REGION_BASIC_INFO_64, (vm_region_info_t)&info, &count,
                         &object) != KERN_SUCCESS)
            break;
        if (info.shared)
            u->shared_size += size;
        else
            u->private_size += size;
        if ((info.protection & VM_PROT_READ) && !(info.protection & VM_PROT_WRITE)) {
            u->mapped_files_size += size;
            u->mapped_files_count++;
        }
        vm_address_t next = address + size;
        if (next <= address) break;
        address = next;
    }

    struct rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) == 0) u->stack_size = (uint64_t)rl.rlim_cur;
    if (u->stack_size < u->private_size) u->heap_size = u->private_size - u->stack_size;

    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) u->peak_resident_size = (uint64_t)ru.ru_maxrss;
    return 0;
}
