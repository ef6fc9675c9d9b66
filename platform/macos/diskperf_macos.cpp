// macOS body of the direct-I/O open: the system has no O_DIRECT; a
// descriptor is switched to uncached I/O after it is opened.
#include "runtime/diskperf.h"

#include <unistd.h>

#include "platform/macos/macsys.h"

int open_with_direct_io(const char* path, int flags, unsigned short mode) {
    int fd = open(path, flags, mode);
    if (fd < 0) return -1;
    if (fcntl(fd, F_NOCACHE, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
