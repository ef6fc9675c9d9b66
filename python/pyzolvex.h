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
// Python-facing object, only the bridge of the object it is set on, which
// forwards to the listener that object holds: a bridge answers 0 and does
// nothing once the interpreter is shutting down, and keeps every failure of a
// Python callback away from the core's thread. A listener whose Python object
// is released during shutdown stays in memory, since a callback may still be
// running in it.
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
// A child made by fork drains only the callbacks of its own thread: its
// parent's other threads, and their callbacks, are not in it.
int pyzolvex_gate_open();

// The callbacks a core thread makes into Python, as the exit gate names them.
enum pyzolvex_callback_e {
    PYZOLVEX_ON_FILTER,        // ZolvexQueryListener.ZolvexOnFilter
    PYZOLVEX_ON_RESULT,        // ZolvexQueryListener.ZolvexOnResult
    PYZOLVEX_ON_BULK_RESULT,   // ZolvexBulkQueryListener.ZolvexOnResult
    PYZOLVEX_ON_INDEX_UPDATE,  // ZolvexIndexListener.ZolvexOnIndexUpdate
    PYZOLVEX_CALLBACKS
};

// A core thread about to call into Python: false once the interpreter is
// shutting down (the caller then does nothing and answers 0). Every true is
// paired with pyzolvex_callback_leave(). Needs no lock.
bool pyzolvex_callback_enter(int callback);
void pyzolvex_callback_leave(int callback);
// False once the gate has closed: a listener released from then on is left
// in memory, since a core thread may still call it. Needs no lock.
bool pyzolvex_listener_may_free();

// The interpreter lock around a block that touches Python objects, on any
// thread: the generated code's blocks (and the runtime's references, which
// take it in their destructors) come here. The interpreter ends a thread
// that asks for the lock while it finalises with a forced unwind, which
// aborts the process in a destructor on the way; such a thread, and one that
// lost the lock to finalisation inside a callback, stops here for good
// instead, and the process ends around it as around a callback that never
// returns. The state is PyGILState_Ensure's.
int pyzolvex_lock_enter();
void pyzolvex_lock_leave(int state);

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
// (0, count) for an answer of no rows; distances as float32, shape (count,).
// With alloced 1 the array owns the buffer through a "zolvex_free" capsule;
// with alloced 0 it views `owner`'s buffer and keeps `owner` from ending (a
// "zolvex_view" capsule). None for a null record; null with an exception when
// the array cannot be made.
PyObject* pyzolvex_ids_array(zolvex_result_ids_s* rec, void* owner);
PyObject* pyzolvex_dists_array(zolvex_result_dists_s* rec, void* owner);
// A wrapper of a record that `owner` keeps (its result record) keeps `owner`
// from ending, like a view array. -1 with an exception on failure.
int pyzolvex_keep_owner(PyObject* wrapper, void* owner);

// ---------------------------------------------------------------- core objects
//
// The module keeps a record of every index, query session and bulk query it
// hands to Python, so that no wrapper ever reaches a core object that has
// ended: destroy() ends an object once (an index its sessions first), and
// every later call through any wrapper of it raises, whatever is made at its
// address afterwards (the record lists the object's wrappers and destroy()
// lets go of their pointers). A wrapper keeps the identity of the object it
// was made for all its life: it hashes and compares by that, never by its
// pointer, so wrappers stay where they are in sets and dicts after destroy()
// and never match a wrapper of another object. The core object itself
// ends when nothing of the module still needs it: a view array of its
// buffers, or (for an index) a session that waits for its views. The record
// also holds the listener set on the object, and is the listener the core
// is given. All of these take the interpreter lock held.

enum pyzolvex_kind_e { PYZOLVEX_INDEX, PYZOLVEX_QUERY, PYZOLVEX_BULK };

// Records a core object as it reaches Python (null does nothing); `parent` is
// the index of a session or bulk query.
void pyzolvex_track(void* obj, int kind, Zolvex* parent);
// True while `obj` is recorded and not destroyed.
bool pyzolvex_alive(const void* obj);
// A call into a recorded object holds it for the call's length: destroy()
// from another thread, or from a callback, then ends it only once the call
// is out. Returns the hold, or null when `obj` is not alive.
void* pyzolvex_enter(const void* obj);
// Lets go of a hold; false when the object was destroyed meanwhile.
bool pyzolvex_leave(void* hold);
// Result requests of one query session or bulk query take turns: the core
// answers each into one record of the object, which the module reads after
// the call, so two requests at once would read (and free) each other's
// copies. The turn is waited for without the interpreter lock; the thread
// that has it may ask again (from a callback on its stack). A session's own
// callbacks ask for results without it: the core answers them in records of
// their own, and a thread waiting in the core for the session's query may
// have the turn. pyzolvex_results_turn takes a hold of pyzolvex_enter and returns
// what pyzolvex_results_done gives back (null when no turn was taken).
void* pyzolvex_results_turn(void* hold);
void pyzolvex_results_done(void* turn);
// A bulk query's start frees and rewrites the record its result requests
// read, so it takes the same turn; but the core's start waits for the
// listener's call for the query before (which may ask for the turn itself,
// and start the next query of a chain), so the turn is taken only once that
// call has returned, or from inside it, and never held while waiting for it.
// pyzolvex_bulk_turn takes it so (false, without it, when the query was
// destroyed meanwhile; pyzolvex_results_done gives it back). Within the
// turn, pyzolvex_bulk_owe notes the call the core will owe for the query
// about to start (when the core has the query's bridge: the core makes it
// once for every query it starts, and for one it refuses whole only from
// inside the start) and returns what pyzolvex_bulk_started takes with the
// core's answer.
bool pyzolvex_bulk_turn(void* hold);
// Within the turn: true when the start is made from the bulk query's own
// result callback (a chain) while another thread waits for the turn to start
// a query or clear the listener. The start is then refused (-1): were it
// made, that thread would wait on for the callback of this one, and so on
// for as long as the chain goes. Refused too: a start from inside 8 nested
// result callbacks of the bulk query on this thread (queries that complete
// inside their start, such as empty ones, call back there), which would
// otherwise nest until the thread's stack runs out.
bool pyzolvex_bulk_yields(void* hold);
unsigned pyzolvex_bulk_owe(void* hold);
void pyzolvex_bulk_started(void* hold, unsigned owed, int rc);
// A session's next query (query, more, refine) started from its own result
// callback replaces the answer another thread's result request may be about
// to read: it takes the turn (nothing that has the turn waits for a result
// callback). Started elsewhere it takes none: the core's start waits for the
// session's result callbacks, which may start queries themselves, and from a
// filter the core refuses it at once. The turn, or null, for
// pyzolvex_results_done.
void* pyzolvex_query_turn(void* hold);
// Adds to one index take turns likewise: the core takes adds from one thread
// at a time, and each call's ids are the consecutive ones of its own rows.
// False (the turn given back) when the index was destroyed while waiting.
bool pyzolvex_adds_turn(void* hold);
void pyzolvex_adds_done(void* hold);
// A new wrapper of a core object (`wrapper` may be null): given the object's
// identity and listed with its record, so that destroy() lets go of it; a
// wrapper of an object destroyed already is let go of at once. Untracked
// objects are left alone. False (the wrapper let go of, with no identity)
// when memory ran out.
bool pyzolvex_wrapped(PyObject* wrapper, const void* obj);
// A wrapper being released: no longer listed.
void pyzolvex_unwrapped(PyObject* wrapper);
// The identity of a wrapper of a core object, the same for every wrapper of
// that object and for no other, and its hash; null for any other wrapper.
const void* pyzolvex_identity(PyObject* wrapper, Py_hash_t* hash);
// Lets go of a wrapper's native pointer: every later call through it finds
// no object and raises as after destroy(). Defined with the generated code.
void pyzolvex_let_go(PyObject* wrapper);
// Raises RuntimeError "in method '<method>', the <index|query session|bulk query> was destroyed".
void pyzolvex_raise_destroyed(const char* method, int kind);
// Ends `obj` the first time; untracked objects are left alone. `by_delete`:
// through its destructor (a wrapper that owns it is released) rather than
// destroy(). The calls in it (an index: in its sessions too) that other
// threads are making are waited for without the lock, so that it ends here,
// unless this thread is inside a call or callback itself (then it ends when
// the last of those is out, on a thread of its own when that is a callback's
// thread). Every call, the first and each later one, returns once the object
// has ended (or only view arrays of its results hold it), except from inside
// a call or callback, or once the interpreter finalises.
void pyzolvex_destroy(void* obj, bool by_delete);
// destroy() through `wrapper` (whose pointer `obj` is null once the object
// was destroyed): as pyzolvex_destroy, by the wrapper's identity.
void pyzolvex_destroy_wrapper(PyObject* wrapper, void* obj);

class ZolvexQueryListener;
class ZolvexBulkQueryListener;
class ZolvexIndexListener;

// Sets the listener of a recorded object and returns what to hand the core:
// null for no listener, else the object's own forwarding listener. The object
// holds `self` (the listener's Python object, a new reference) until the
// listener is replaced or cleared or the object ends. A bulk query's is
// handed to the core here, in the results turn; clearing it waits (as a
// start does) for the callbacks the core owes.
ZolvexCoreQueryListener* pyzolvex_set_listener(ZolvexQuery* q, ZolvexQueryListener* l, PyObject* self);
void pyzolvex_set_listener(ZolvexBulkQuery* b, ZolvexBulkQueryListener* l, PyObject* self);
ZolvexCoreIndexListener* pyzolvex_set_listener(Zolvex* ix, ZolvexIndexListener* l, PyObject* self);

// The Python-facing listener interfaces: same operations as the core's; the
// generated code subclasses them for Python (directors).
class ZolvexQueryListener {
public:
    ZolvexQueryListener() = default;
    ZolvexQueryListener(const ZolvexQueryListener&) = delete;
    ZolvexQueryListener& operator=(const ZolvexQueryListener&) = delete;
    virtual ~ZolvexQueryListener() {}
    virtual int ZolvexOnFilter(ZolvexQuery* query, uint32_t id) {
        (void)query;
        (void)id;
        return 0;
    }
    virtual void ZolvexOnResult(ZolvexQuery* query) = 0;
};

class ZolvexBulkQueryListener {
public:
    ZolvexBulkQueryListener() = default;
    ZolvexBulkQueryListener(const ZolvexBulkQueryListener&) = delete;
    ZolvexBulkQueryListener& operator=(const ZolvexBulkQueryListener&) = delete;
    virtual ~ZolvexBulkQueryListener() {}
    virtual void ZolvexOnResult(ZolvexBulkQuery* bulk) = 0;
};

class ZolvexIndexListener {
public:
    ZolvexIndexListener() = default;
    ZolvexIndexListener(const ZolvexIndexListener&) = delete;
    ZolvexIndexListener& operator=(const ZolvexIndexListener&) = delete;
    virtual ~ZolvexIndexListener() {}
    virtual void ZolvexOnIndexUpdate(Zolvex* index, uint32_t indexed, uint32_t added) = 0;
};
