// Random-I/O speed of the drive under a directory.
//
// A timed loop of random single-block writes, then of random single-block
// reads, on a scratch file opened with direct I/O ("iops_test.inprogress",
// removed afterwards). The figures are kept in "iops_result.txt" in the same
// directory, so later calls answer at once until it is deleted or a
// measurement is forced. Neither name is ever followed as a symbolic link.
#pragma once

struct disk_iops_s {
    double read_iops;   // -1 when not measured
    double write_iops;  // -1 when not measured
};

// 1 when the kept result was loaded, 0 after a new measurement, -1 when the
// measurement failed or dir is null, empty or blank. seconds: 0 means 10, at
// most 1000. The kept result is read and written only as a regular file.
int disk_perf_test(const char* dir, unsigned block_size, unsigned file_size, unsigned seconds, int force,
                   disk_iops_s* out);
// Operations per second on path, or -1. The file (at least 1024 blocks) is
// written in full before the timed loop, so reads never hit holes.
double measure_iops(const char* path, unsigned block_size, unsigned file_size, unsigned seconds, int write);
// open with O_DIRECT; on macOS open, then F_NOCACHE (closed again, -1, when
// that switch fails).
int open_with_direct_io(const char* path, int flags, unsigned short mode);
// Logs the advice for a drive whose figures are low.
void disk_perf_warning();
// The duration a request for this many seconds runs.
unsigned disk_perf_duration(unsigned seconds);
