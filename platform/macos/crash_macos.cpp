// macOS body of the module base lookup: the dyld image list, walked and
// logged again on every call.
#include "runtime/crash.h"

#include <string.h>

#include "runtime/log.h"
#include "platform/macos/macsys.h"

void* get_dylib_base(const char* pattern) {
    if (!pattern) return NULL;
    uint32_t n = _dyld_image_count();
    for (uint32_t i = 0; i < n; i++) {
        const char* name = _dyld_get_image_name(i);
        if (!name || !strstr(name, pattern)) continue;
        void* base = (void*)_dyld_get_image_header(i);
        LOG_E("Base address %s: %p\n", name, base);
        crash_keep_module_base(base);
        return base;
    }
    return NULL;
}

void* get_module_base_address(const char* pattern) { return get_dylib_base(pattern); }
