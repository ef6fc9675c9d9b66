// macOS body of the file-space reservation: the system has no
// posix_fallocate. Blocks are reserved with fcntl(F_PREALLOCATE), which
// leaves the size alone, and ftruncate then sets the size.
#include <errno.h>

#include "storage/pmalloc.h"
#include "platform/macos/macsys.h"

int persistent_file_reserve(int fd, uint64_t size) {
    fstore_t store = {};
    store.fst_flags = F_ALLOCATECONTIG;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = 0;
    store.fst_length = (off_t)size;
    int rc = fcntl(fd, F_PREALLOCATE, &store) == 0 ? 0 : errno;
    if (rc != 0) {
        // No contiguous run of that size: any blocks will do.
        store.fst_flags = F_ALLOCATEALL;
        rc = fcntl(fd, F_PREALLOCATE, &store) == 0 ? 0 : errno;
    }
    // A full drive fails here, as it would later through the mapping; a file
    // system that reserves nothing gets the file without the reservation.
    if (rc == ENOSPC || rc == EDQUOT || rc == EBADF) return rc;
    if (ftruncate(fd, (off_t)size) != 0) return errno;
    return 0;
}
