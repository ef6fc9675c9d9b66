/*
 * Finds the block device that holds a path, reads facts about it from sysfs and logs advice when
 * it is likely to be slow. nvme_check_disk drives the rest: nvme_probe_disk gets the device name
 * from block_device_name, cuts it down to the controller and reads its link speed and model, and
 * print_slow_disk_warning turns those figures into log lines and a result. The sysfs paths are
 * built by sys_path, which puts the shared g_root in front of them under g_root_lock.
 */
#include "runtime/nvme.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>  // major and minor; elsewhere in sys/types.h
#endif
#include <unistd.h>

#include "runtime/log.h"
#include "platform/platform.h"

// Held while g_root is written and while sys_path reads it, so no path is built from a
// half-written root.
static pthread_mutex_t g_root_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_root[4096];

void nvme_set_sys_root(const char* root) {
    pthread_mutex_lock(&g_root_lock);
    snprintf(g_root, sizeof(g_root), "%s", root ? root : "");
    pthread_mutex_unlock(&g_root_lock);
}

// A path that does not fit comes out empty: a cut path names another file.
static void sys_path(char* out, size_t size, const char* fmt, const char* arg) {
    char rel[4096];
    int n = snprintf(rel, sizeof(rel), fmt, arg);
    pthread_mutex_lock(&g_root_lock);
    // The tests run left to right: rel is used only once it is known to be whole, and the joined
    // length is checked last. With root "/tmp/t" a model path becomes
    // "/tmp/t/sys/class/nvme/nvme0/model". An empty result makes the later fopen or readlink fail,
    // so it ends up on the same path as a file that cannot be read.
    if (n < 0 || (size_t)n >= sizeof(rel) || (size_t)snprintf(out, size, "%s%s", g_root, rel) >= size) out[0] = 0;
    pthread_mutex_unlock(&g_root_lock);
}

static const char* last_component(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// For a file or directory, st_dev is the number of the device holding its file system, and a link
// such as /sys/dev/block/259:3 leads to a target ending in that device's name, say "nvme0n1p3".
// The last component of the target is the answer. out is written only when the result is 0.
int block_device_name(const char* path, char* out, size_t size) {
    struct stat st;
    if (!path || !out || size == 0 || stat(path, &st) != 0) return -1;
    if (S_ISBLK(st.st_mode)) {
        // "/dev/nvme0n1" is judged by "nvme0n1", as the sysfs name would be.
        snprintf(out, size, "%s", last_component(path));
        return 0;
    }
    char dev[64];
    snprintf(dev, sizeof(dev), "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
    char link_path[4096];
    sys_path(link_path, sizeof(link_path), "%s", dev);
    char target[4096];
    // readlink does not terminate what it writes, so one byte is held back for the terminator.
    ssize_t n = readlink(link_path, target, sizeof(target) - 1);
    if (n < 0) {
        fprintf(stderr, "readlink failed: %s\n", strerror(errno));
        return 1;
    }
    target[n] = '\0';
    snprintf(out, size, "%s", last_component(target));
    return 0;
}

// First line of a sysfs file without trailing white space; 0 when unreadable.
static int read_first_line(const char* path, char* out, size_t size) {
    out[0] = '\0';
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char* got = fgets(out, (int)size, f);
    fclose(f);
    // fgets returns null for an empty file as well as for a read error. A file holding just a line
    // feed counts as read and gives an empty string.
    if (!got) {
        out[0] = '\0';
        return 0;
    }
    size_t len = strlen(out);
    while (len > 0 && isspace((unsigned char)out[len - 1])) out[--len] = '\0';
    return 1;
}

// Looks for the rate anywhere in the text, so "16.0 GT/s PCIe" gives 4 whatever follows the rate.
// No entry is contained in another, so the order of the table does not matter. An unlisted rate
// gives 0.
static int pcie_generation(const char* speed) {
    static const struct {
        const char* text;
        int gen;
    } table[] = {{"64.0 GT/s", 6}, {"32.0 GT/s", 5}, {"16.0 GT/s", 4},
                 {"8.0 GT/s", 3},  {"5.0 GT/s", 2},  {"2.5 GT/s", 1}};
    for (const auto& row : table)
        if (strstr(speed, row.text)) return row.gen;
    return 0;
}

int nvme_probe_disk(const char* path, int* is_nvme, int* pcie_gen, int* has_dram) {
    // Cleared before anything can fail, so the outputs are defined on every return, errors
    // included.
    if (is_nvme) *is_nvme = 0;
    if (pcie_gen) *pcie_gen = 0;
    if (has_dram) *has_dram = 0;
    char name[256];
    int rc = block_device_name(path, name, sizeof(name));
    if (rc != 0) return rc;
    if (strncmp(name, "nvme", 4) != 0) return 0;
    if (is_nvme) *is_nvme = 1;

    // "nvme1n2p3" -> controller "nvme1".
    char ctrl[16];
    size_t i = 0;
    // The first loop takes the letters, the second the digits after them, so the copy stops at the
    // "n" that starts the namespace number. Both share i and leave one byte of ctrl for the
    // terminator.
    while (name[i] && !isdigit((unsigned char)name[i]) && i < sizeof(ctrl) - 1) {
        ctrl[i] = name[i];
        i++;
    }
    while (name[i] && isdigit((unsigned char)name[i]) && i < sizeof(ctrl) - 1) {
        ctrl[i] = name[i];
        i++;
    }
    ctrl[i] = '\0';

    char file[4096];
    char line[256];
    if (pcie_gen) {
        sys_path(file, sizeof(file), "/sys/class/nvme/%s/device/current_link_speed", ctrl);
        if (read_first_line(file, line, sizeof(line))) *pcie_gen = pcie_generation(line);
    }
    if (has_dram) {
        char model[256], vendor[256];
        sys_path(file, sizeof(file), "/sys/class/nvme/%s/model", ctrl);
        read_first_line(file, model, sizeof(model));
        sys_path(file, sizeof(file), "/sys/class/nvme/%s/device/vendor", ctrl);
        // The result needs no check: a failed read leaves vendor empty, and an empty vendor adds
        // nothing to the score.
        read_first_line(file, vendor, sizeof(vendor));
        *has_dram = model[0] ? nvme_has_dram_by_model(model, vendor) : -1;
    }
    return 0;
}

// list must end with NULL. The match is case sensitive, which is why some names are listed in two
// spellings.
static int contains_any(const char* text, const char* const* list) {
    for (; *list; list++)
        if (strstr(text, *list)) return 1;
    return 0;
}

// Adds up hints and asks for at least 2. Each list counts once however many of its entries match:
// "Samsung SSD 980 PRO" hits two entries of dram and still gets 2, which is enough. A "likely"
// name gets 1 and needs a known maker to pass; a dramless hit takes 1 away, so "WD Blue SN570"
// ends at 0 before the vendor is looked at.
int nvme_has_dram_by_model(const char* model, const char* vendor) {
    static const char* const dram[] = {"Pro",    "PRO",      "Black",    "BLACK",   "970",      "980",
                                       "SN850",  "SN750",    "SN700",    "PM9A1",   "MP600",    "P5 Plus",
                                       "Aorus",  "AORUS",    "Firecuda", "FIRECUDA", "KC3000",  "Force MP",
                                       "Rocket", "Gammix",   "XPG",      "EX950",   NULL};
    static const char* const likely[] = {"P31", "SX8200", "EX920", "760p", "SN570", "CS3030", NULL};
    static const char* const dramless[] = {"Green", "GREEN", "Blue", "BLUE", "SN550", "SN520", "660p", "665p", "P1",
                                           "P2",    "BG4",   "LITE", "Lite", "A2000", "CS900", "SN350", NULL};
    static const char* const makers[] = {"Samsung", "Western Digital", "WD", "Seagate", NULL};
    if (!model) return 0;
    int score = contains_any(model, dram) ? 2 : 0;
    if (contains_any(model, likely)) score += 1;
    if (contains_any(model, dramless)) score -= 1;
    if (vendor && vendor[0] && contains_any(vendor, makers)) score += 1;
    return score > 1;
}

int nvme_has_dram(const char* model, const char* vendor) {
    if (!model || !model[0]) return -1;
    return nvme_has_dram_by_model(model, vendor);
}

// The first matching case returns. Not being NVMe comes first, since link speed and DRAM are not
// probed for such a drive. A Gen3 drive without DRAM gets both notes; a Gen4 drive without DRAM
// gets the DRAM note and the cache advice, but not w4, which recommends a Gen4 drive.
int print_slow_disk_warning(int is_nvme, int pcie_gen, int has_dram) {
    static const char w3[] = "Consider enabling drive cache using `Zolvex::enableDiskCache()` to improve performance.\n";
    static const char w4[] =
        "However, you may still need a faster drive (PCIe Gen4+ NVMe with DRAM) for best performance.\n";
    static const char w5[] =
        "Warning: Your drive likely lacks onboard DRAM, which may cause high latency during random reads.\n";
    if (!is_nvme) {
        LOG_CRITICAL(
            "Warning: You are running on a non-NVMe drive, which may significantly slow down disk-based indexing and "
            "queries.\n");
        LOG_E("%s", w3);
        LOG_E("%s", w4);
        return 1;
    }
    int no_dram = has_dram == 0;
    if (pcie_gen <= 3) {
        LOG_E("Warning: Your drive uses PCIe Gen%d. For optimal performance, PCIe Gen4 or above is recommended.\n",
              pcie_gen);
        if (no_dram) LOG_E("%s", w5);
        LOG_E("%s", w3);
        LOG_E("%s", w4);
        return 1;
    }
    if (no_dram) {
        LOG_E("%s", w5);
        LOG_E("%s", w3);
        return 1;
    }
    return 0;
}

// macOS has no sysfs: its check is a stub (platform/macos/nvme_macos.cpp).
#if !ZOLVEX_MACOS
int nvme_check_disk(const char* path) {
    int is_nvme = 0, pcie_gen = 0, has_dram = 0;
    int rc = nvme_probe_disk(path, &is_nvme, &pcie_gen, &has_dram);
    // A failed probe is passed on as it is: the figures would only be the zeros set at its start,
    // and advice based on them would mislead.
    if (rc != 0) return rc;
    return print_slow_disk_warning(is_nvme, pcie_gen, has_dram);
}
#endif
