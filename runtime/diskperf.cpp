#include "runtime/diskperf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/allocpool.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"
#include "platform/platform.h"

static const char kResultName[] = "iops_result.txt";
static const char kScratchName[] = "iops_test.inprogress";

enum : uint64_t { PREFILL_CHUNK = 1 << 20 };

// macOS asks for uncached I/O after opening (platform/macos/diskperf_macos.cpp).
#if !ZOLVEX_MACOS
int open_with_direct_io(const char* path, int flags, unsigned short mode) {
    return open(path, flags | O_DIRECT, mode);
}
#endif

unsigned disk_perf_duration(unsigned seconds) {
    if (seconds == 0) return 10;
    return seconds > 1000 ? 1000 : seconds;
}

// Writes every block of the file, so that the timed loops meet real data on
// the drive and not holes (which read back without touching it).
static int prefill(int fd, uint64_t length, unsigned block_size) {
    struct stat st;
    if (fstat(fd, &st) == 0 && (uint64_t)st.st_blocks * 512 >= length) return 0;
    uint64_t chunk = PREFILL_CHUNK - PREFILL_CHUNK % block_size;
    if (chunk < block_size) chunk = block_size;
    if (chunk > length) chunk = length;
    unsigned char* buf = (unsigned char*)aligned_calloc(block_size, chunk);
    if (!buf) return -1;
    // Random bytes: a drive that compresses or skips zeros would flatter itself.
    for (uint64_t i = 0; i + 8 <= chunk; i += 8) {
        uint64_t r = random64();
        memcpy(buf + i, &r, 8);
    }
    int rc = 0;
    for (uint64_t off = 0; off < length && rc == 0; off += chunk) {
        uint64_t n = length - off < chunk ? length - off : chunk;
        if (pwrite(fd, buf, n, (off_t)off) != (ssize_t)n) rc = -1;
    }
    aligned_free(buf);
    return rc;
}

// The timed loop on an open descriptor; path only names it in messages.
static double measure_fd(int fd, const char* path, void* buf, unsigned block_size, unsigned file_size,
                         unsigned seconds, int write) {
    uint64_t length = (uint64_t)block_size * 1024;
    if (file_size > length) length = file_size;
    // Only whole blocks are used: a partial tail cannot be written with direct I/O.
    if (ftruncate(fd, (off_t)length) != 0 || prefill(fd, length - length % block_size, block_size) != 0) {
        LOG_CRITICAL("failed writing to test file: %s errno %d\n", path, errno);
        return -1;
    }
    const uint64_t blocks = length / block_size;
    const uint64_t start = time_usec();
    const uint64_t deadline = start + (uint64_t)seconds * 1000000;
    uint64_t now = start;
    uint64_t count = 0;
    do {
        off_t off = (off_t)((uint64_t)(random32() % blocks) * block_size);
        ssize_t n = write ? pwrite(fd, buf, block_size, off) : pread(fd, buf, block_size, off);
        if (n != (ssize_t)block_size) {
            if (write)
                LOG_CRITICAL("failed writing to test file: %s errno %d\n", path, errno);
            else
                LOG_CRITICAL("failed reading from test file: %s\n", path);
            return -1;
        }
        count++;
        now = time_usec();
    } while (now <= deadline);
    return (double)count / ((double)(now - start) / 1e6);
}

static void* alloc_block(unsigned block_size) {
    void* buf = block_size ? aligned_calloc(block_size, block_size) : NULL;
    if (!buf) LOG_CRITICAL("failed to allocate buffer for test\n");
    return buf;
}

double measure_iops(const char* path, unsigned block_size, unsigned file_size, unsigned seconds, int write) {
    void* buf = alloc_block(block_size);
    if (!buf) return -1;
    int flags = (write ? O_WRONLY : O_RDWR) | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    int fd = open_with_direct_io(path, flags, 0644);
    if (fd < 0) {
        LOG_CRITICAL("failed to open test file: %s\n", path);
        aligned_free(buf);
        return -1;
    }
    double rc = measure_fd(fd, path, buf, block_size, file_size, seconds, write);
    close(fd);
    aligned_free(buf);
    return rc;
}

static int load_result(const char* path, disk_iops_s* out) {
    // Only a regular file: a FIFO here would block the read for ever.
    int fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) return 0;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return 0;
    }
    double r = 0, w = 0;
    int ok = fscanf(f, "%lf\n%lf\n", &r, &w) == 2;
    fclose(f);
    if (ok) {
        out->read_iops = r;
        out->write_iops = w;
    }
    return ok;
}

static int save_result(const char* path, const disk_iops_s* out) {
    int fd = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return -1;
    }
    int ok = fprintf(f, "%.2f\n%.2f\n", out->read_iops, out->write_iops) > 0;
    return (fclose(f) == 0 && ok) ? 0 : -1;
}

int disk_perf_test(const char* dir, unsigned block_size, unsigned file_size, unsigned seconds, int force,
                   disk_iops_s* out) {
    if (out) out->read_iops = out->write_iops = -1;
    // An empty name would put both files in the file system's root.
    if (is_string_empty(dir) || !out) return -1;
    create_path(dir);
    out->read_iops = -1;
    out->write_iops = -1;

    char result[4096], scratch[4096];
    if (snprintf(result, sizeof(result), "%s/%s", dir, kResultName) >= (int)sizeof(result) ||
        snprintf(scratch, sizeof(scratch), "%s/%s", dir, kScratchName) >= (int)sizeof(scratch))
        return -1;

    if (!force) {
        LOG_E("loading resuls from %s\n", result);
        if (load_result(result, out)) return 1;
    }

    unsigned duration = disk_perf_duration(seconds);
    LOG_E("starting disk performance test: block size %u file size %u duration %u secs\n", block_size, file_size,
          duration);

    void* buf = alloc_block(block_size);
    if (!buf) return -1;
    // A leftover of an interrupted run, or something planted under our name,
    // goes; the new file must be ours alone, and both passes use this one
    // descriptor: opening the name again could meet a link planted meanwhile.
    unlink(scratch);
    int fd = open_with_direct_io(scratch, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        LOG_CRITICAL("failed to open test file: %s\n", scratch);
        if (err != EEXIST) unlink(scratch);  // a refused O_DIRECT may leave the file made
        aligned_free(buf);
        return -1;
    }
    double w = measure_fd(fd, scratch, buf, block_size, file_size, duration, 1);
    double r = w < 0 ? -1 : measure_fd(fd, scratch, buf, block_size, file_size, duration, 0);
    close(fd);
    unlink(scratch);
    aligned_free(buf);
    if (w < 0) return -1;
    out->write_iops = w;
    if (r < 0) return -1;
    out->read_iops = r;

    if (save_result(result, out) != 0) LOG_CRITICAL("unable to save disk performance results\n");
    return 0;
}

void disk_perf_warning() {
    LOG_E(
        "Warning: Suboptimal Disk Performance Detected\n"
        "Your disk may be too slow for efficient ANN operations. ANN search performance heavily depends on fast "
        "random read speeds, and slower disks can significantly impact query latency.\n"
        "We recommend benchmarking your disk with `fio` or similar tools using different I/O engines such as libaio, "
        "psync, mmap, and io_uring to check performance.\n"
        "Example:\n"
        "fio --name=disk_test --filename=/your/test/file --rw=randread --bs=4k --ioengine=libaio --iodepth=32 "
        "--numjobs=4 --direct=1 --runtime=10s --time_based\n"
        "If your random read/write IOPS are below expectations (e.g., under 100K), consider upgrading to a "
        "higher-performance Enterprise NVMe SSD (PCIe Gen 4 and better)\n");
}
