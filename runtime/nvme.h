// Drive check for on-disk indexes.
//
// Finds the block device under a path through sysfs, tells whether it is an
// NVMe namespace, reads the controller's PCIe link speed and guesses from its
// model name whether it has on-board DRAM, then logs advice when the drive is
// likely to be slow for random reads. Informative only: it changes nothing.
// On macOS nvme_check_disk does nothing and logs nothing.
#pragma once

#include <stddef.h>

// 1 when a warning was logged, 0 when the drive passed, -1 when the path
// cannot be examined, 1 when the device link cannot be read; 0 on macOS.
int nvme_check_disk(const char* path);
// 0 after probing (also for a drive that is not NVMe), -1 when stat fails, 1
// when the device link cannot be read. Outputs may be null; has_dram is -1
// when the model cannot be read.
int nvme_probe_disk(const char* path, int* is_nvme, int* pcie_gen, int* has_dram);
// The block device's name (a block device path gives its own basename). 0,
// -1 when stat fails, 1 when the sysfs link cannot be read.
int block_device_name(const char* path, char* out, size_t size);
// 1 when a drive of this model and vendor is taken to have DRAM, else 0.
int nvme_has_dram_by_model(const char* model, const char* vendor);
// nvme_has_dram_by_model for a non-empty model, else -1.
int nvme_has_dram(const char* model, const char* vendor);
// Logs the advice for these figures (has_dram -1 counts as DRAM); 1 when it
// logged a warning.
int print_slow_disk_warning(int is_nvme, int pcie_gen, int has_dram);

// Reads "/sys/..." under this directory instead of "/" (null or "" restores
// the real tree). For tests; set it before probing.
void nvme_set_sys_root(const char* root);
