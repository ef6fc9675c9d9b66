// Python module support: the core library loader, the listener classes and
// their bridges, the NumPy conversions and the shutdown gate of the extension
// module _zolvex. The wrappers themselves are generated from python/zolvex.i.
//
// Loader: the module has no link-time tie to the core library. zolvex_init
// opens it by path, requires ZolvexInterfaceVersion() == 1 and binds the
// three factories; a library that fails a check is closed again at once, one
// that passes stays loaded for the life of the process. Before a successful
// zolvex_init the factory functions return null and print nothing. Messages
// go to standard error, never through the core's logger.
//
// Listeners: the core's listener interfaces are named ZolvexCore...Listener in
// this module; the names ZolvexQueryListener, ZolvexBulkQueryListener and
// ZolvexIndexListener belong to the Python-facing classes below, which the
// generated code subclasses for Python (directors). The core is never handed a
// Python-facing object, only its bridge member: a bridge answers 0 and does
// nothing once the interpreter is shutting down, and keeps every failure of a
// Python callback away from the core's thread. A listener whose Python object
// is released during shutdown stays in memory, since the core may still hold
// and call its bridge.
//
// Threads: the loader's binding is replaced whole by a successful zolvex_init
// and read by the factories. Functions that touch Python objects need the
// interpreter lock unless they say otherwise; the bridges take it themselves.
#pragma once

#include <Python.h>
#include <stdint.h>

#include "platform/platform.h"

#define ZolvexQueryListener ZolvexCoreQueryListener
#define ZolvexBulkQueryListener ZolvexCoreBulkQueryListener
#define ZolvexIndexListener ZolvexCoreIndexListener
#include "zolvex.h"
#undef ZolvexQueryListener
#undef ZolvexBulkQueryListener
#undef ZolvexIndexListener

// The names the record types go by in Python.
typedef zolvex_results_s ZolvexResults;
typedef zolvex_result_ids_s ZolvexResultIds;
typedef zolvex_result_dists_s ZolvexResultDists;
typedef zolvex_float_s ZolvexFloatData;
typedef zolvex_sharconf_s ZolvexShardConfig;
typedef zolvex_ids_s ZolvexIDs;

// The macOS build exports the loader functions and enableDebugLog, so that a
// host can set the flag; elsewhere they stay inside the module.
#if ZOLVEX_MACOS
#define PYZOLVEX_LOADER_API __attribute__((visibility("default")))
#else
#define PYZOLVEX_LOADER_API
#endif

extern "C" {
// Non-zero: zolvex_init prints its progress lines. Nothing in the module sets it.
PYZOLVEX_LOADER_API extern int enableDebugLog;

// 0 on success, -1 on failure (with one line on standard error). `second` and
// `third` are accepted and ignored. A failed call keeps an earlier binding.
// The library is opened with RTLD_NOW | RTLD_LOCAL; on macOS with
// RTLD_LAZY | RTLD_GLOBAL.
PYZOLVEX_LOADER_API int zolvex_init(const char* path, const char* second, const char* third);
// The factories, through the bound library; null before a successful zolvex_init.
PYZOLVEX_LOADER_API Zolvex* createInstance(unsigned dim);
PYZOLVEX_LOADER_API Zolvex* createOnDiskInstance(unsigned dim, const char* path, const char* name);
PYZOLVEX_LOADER_API ZolvexUtils* getUtilsInstance();
// Prints the object's address and keeps a reference to it for good. Lock held.
PYZOLVEX_LOADER_API long zolvex_add_listener(PyObject* obj);
}

// Module initialisation, lock held; each returns -1 with a Python exception set.
// Binds NumPy's array interface: numpy._core._multiarray_umath, else
// numpy.core._multiarray_umath, whose ABI and C-API versions must suit us.
int pyzolvex_import_numpy();
// Opens the callback gate and has it closed (and drained) at interpreter exit.
int pyzolvex_gate_open();

// A core thread about to call into Python: false once the interpreter is
// shutting down (the caller then does nothing and answers 0). Every true is
// paired with pyzolvex_callback_leave(). Needs no lock.
bool pyzolvex_callback_enter();
void pyzolvex_callback_leave();
// False once the gate has closed: a listener released from then on is left
// in memory, since a core thread may still call its bridge. Needs no lock.
bool pyzolvex_listener_may_free();

// Reports the pending Python exception the way the interpreter reports one it
// cannot raise, with `context` naming what failed, and clears it. Lock held.
void pyzolvex_report(const char* context);

// Vector arguments: a C-contiguous, aligned, native-order float32 array is
// returned as it is (*is_new 0); anything else goes through NumPy's safe
// conversion into a new C-contiguous float32 array (*is_new 1, the caller
// releases it). Null with NumPy's exception when it cannot convert.
PyObject* pyzolvex_float_array(PyObject* input, int* is_new);

// Result arrays over a record's buffer, never a copy: ids as int32, shape
// (count,) for one query (outputs 1), else (outputs, count), which is
// (0, count) for an answer of no rows; distances as float32, shape (count,). With
// alloced 1 the array owns the buffer through a "zolvex_free" capsule. None
// for a null record; null with an exception when the array cannot be made.
PyObject* pyzolvex_ids_array(zolvex_result_ids_s* rec);
PyObject* pyzolvex_dists_array(zolvex_result_dists_s* rec);

class ZolvexQueryListener;
class ZolvexBulkQueryListener;
class ZolvexIndexListener;

// What the core calls: each forwards to its Python-facing owner's virtual.
class QueryListenerBridge final : public ZolvexCoreQueryListener {
public:
    explicit QueryListenerBridge(ZolvexQueryListener* owner) : owner_(owner) {}
    int ZolvexOnFilter(ZolvexQuery* query, uint32_t id) override;
    void ZolvexOnResult(ZolvexQuery* query) override;

private:
    ZolvexQueryListener* owner_;
};

class BulkQueryListenerBridge final : public ZolvexCoreBulkQueryListener {
public:
    explicit BulkQueryListenerBridge(ZolvexBulkQueryListener* owner) : owner_(owner) {}
    void ZolvexOnResult(ZolvexBulkQuery* bulk) override;

private:
    ZolvexBulkQueryListener* owner_;
};

class IndexListenerBridge final : public ZolvexCoreIndexListener {
public:
    explicit IndexListenerBridge(ZolvexIndexListener* owner) : owner_(owner) {}
    void ZolvexOnIndexUpdate(Zolvex* index, uint32_t indexed, uint32_t added) override;

private:
    ZolvexIndexListener* owner_;
};

// The Python-facing listener interfaces: same operations as the core's.
class ZolvexQueryListener {
public:
    ZolvexQueryListener() : bridge_(this) {}
    ZolvexQueryListener(const ZolvexQueryListener&) = delete;
    ZolvexQueryListener& operator=(const ZolvexQueryListener&) = delete;
    virtual ~ZolvexQueryListener() {}
    virtual int ZolvexOnFilter(ZolvexQuery* query, uint32_t id) {
        (void)query;
        (void)id;
        return 0;
    }
    virtual void ZolvexOnResult(ZolvexQuery* query) = 0;
    ZolvexCoreQueryListener* bridge() { return &bridge_; }

private:
    QueryListenerBridge bridge_;
};

class ZolvexBulkQueryListener {
public:
    ZolvexBulkQueryListener() : bridge_(this) {}
    ZolvexBulkQueryListener(const ZolvexBulkQueryListener&) = delete;
    ZolvexBulkQueryListener& operator=(const ZolvexBulkQueryListener&) = delete;
    virtual ~ZolvexBulkQueryListener() {}
    virtual void ZolvexOnResult(ZolvexBulkQuery* bulk) = 0;
    ZolvexCoreBulkQueryListener* bridge() { return &bridge_; }

private:
    BulkQueryListenerBridge bridge_;
};

class ZolvexIndexListener {
public:
    ZolvexIndexListener() : bridge_(this) {}
    ZolvexIndexListener(const ZolvexIndexListener&) = delete;
    ZolvexIndexListener& operator=(const ZolvexIndexListener&) = delete;
    virtual ~ZolvexIndexListener() {}
    virtual void ZolvexOnIndexUpdate(Zolvex* index, uint32_t indexed, uint32_t added) = 0;
    ZolvexCoreIndexListener* bridge() { return &bridge_; }

private:
    IndexListenerBridge bridge_;
};

// The bridge of a listener, or null for none.
inline ZolvexCoreQueryListener* pyzolvex_bridge(ZolvexQueryListener* l) { return l ? l->bridge() : nullptr; }
inline ZolvexCoreBulkQueryListener* pyzolvex_bridge(ZolvexBulkQueryListener* l) { return l ? l->bridge() : nullptr; }
inline ZolvexCoreIndexListener* pyzolvex_bridge(ZolvexIndexListener* l) { return l ? l->bridge() : nullptr; }
