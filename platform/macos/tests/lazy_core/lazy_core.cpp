// A core library for the loader test: the four exports the loader binds,
// one marker, and a call to a function that no library defines. Only a lazy
// loader opens it; only a global one puts the marker in the process's scope.
#include "zolvex.h"

extern "C" void zolvex_lazy_core_missing();

extern "C" {
ZOLVEX_EXPORT int ZolvexInterfaceVersion() { return ZOLVEX_INTERFACE_VERSION; }
ZOLVEX_EXPORT Zolvex* ZolvexInstance(int) { return nullptr; }
ZOLVEX_EXPORT Zolvex* ZolvexOnDiskInstance(int, const char*, const char*) { return nullptr; }
ZOLVEX_EXPORT ZolvexUtils* ZolvexUtilsInstance() { return nullptr; }
ZOLVEX_EXPORT int zolvex_lazy_core_marker = 1;
// Never called.
ZOLVEX_EXPORT void zolvex_lazy_core_unresolved() { zolvex_lazy_core_missing(); }
}
