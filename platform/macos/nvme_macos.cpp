// macOS body of the drive check: the system offers no sysfs tree to probe,
// and the caller does not use the result.
#include "runtime/nvme.h"

int nvme_check_disk(const char*) { return 0; }
