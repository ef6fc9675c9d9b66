// macOS body of the thread id: the system's own 64-bit id of the calling
// thread, cut to 32 bits. Every log line shows it.
#include "runtime/thread.h"

#include <stdint.h>

#include "platform/macos/macsys.h"

unsigned get_thread_id() {
    uint64_t id = 0;
    pthread_threadid_np((pthread_t)0, &id);  // 0: the calling thread
    return (unsigned)id;
}
