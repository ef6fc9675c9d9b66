#include "python/pyzolvex.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

// NumPy's array interface is bound here for the whole module; the generated
// wrappers share the table through the same symbol.
#define PY_ARRAY_UNIQUE_SYMBOL PyArray_API_zolvex
#define NO_IMPORT_ARRAY
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

void** PyArray_API_zolvex = nullptr;

int enableDebugLog = 0;

namespace {

// ---------------------------------------------------------------- loader

struct binding_s {
    Zolvex* (*instance)(int dim);
    Zolvex* (*ondisk)(int dim, const char* dir, const char* name);
    ZolvexUtils* (*utils)();
};

// Replaced whole by a successful zolvex_init. Bindings are never freed: the
// library they point into is never closed either.
std::atomic<const binding_s*> g_binding{nullptr};

const char* text_or_empty(const char* s) { return s ? s : ""; }

// ---------------------------------------------------------------- callback gate

// Core threads calling into Python count themselves here, by callback; at
// interpreter exit the gate closes and waits for the ones inside, so none
// takes the lock of an interpreter that is finalising or gone. A callback that
// never returns (one blocked for good) must not keep the process from ending:
// the wait is bounded, and what it gave up on is said on standard error.
std::atomic<bool> g_gate_open{false};
std::atomic<int> g_in_callback[PYZOLVEX_CALLBACKS];
// Destroyed objects being ended on threads of their own (end_elsewhere),
// counted until those threads have let go of the interpreter lock for the
// last time. The exit waits for them as for callbacks, quietly: each waits
// for callbacks itself.
std::atomic<int> g_ending_elsewhere{0};

const char* const g_callback_names[PYZOLVEX_CALLBACKS] = {
    "ZolvexQueryListener.ZolvexOnFilter",
    "ZolvexQueryListener.ZolvexOnResult",
    "ZolvexBulkQueryListener.ZolvexOnResult",
    "ZolvexIndexListener.ZolvexOnIndexUpdate",
};

// How long interpreter exit waits for callbacks still running.
constexpr int kExitWaitMs = 3000;

int callbacks_running() {
    int n = 0;
    for (auto& c : g_in_callback)
        n += c.load();
    return n;
}

PyObject* close_gate(PyObject*, PyObject*) {
    g_gate_open.store(false);
    if (callbacks_running() == 0 && g_ending_elsewhere.load() == 0)
        Py_RETURN_NONE;
    int left[PYZOLVEX_CALLBACKS];
    Py_BEGIN_ALLOW_THREADS;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
    while ((callbacks_running() > 0 || g_ending_elsewhere.load() > 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < PYZOLVEX_CALLBACKS; i++)
        left[i] = g_in_callback[i].load();
    Py_END_ALLOW_THREADS;
    for (int i = 0; i < PYZOLVEX_CALLBACKS; i++)
        if (left[i] > 0)
            fprintf(stderr, "zolvex: exiting without waiting further for '%s' (%d call%s still running after %d ms)\n",
                    g_callback_names[i], left[i], left[i] == 1 ? "" : "s", kExitWaitMs);
    Py_RETURN_NONE;
}

PyMethodDef g_close_gate_def = {"_close_callback_gate", close_gate, METH_NOARGS, nullptr};

// In a child made by fork: the counts are its parent's (defined below).
void forget_parents_callbacks();

// ---------------------------------------------------------------- interpreter lock

// Callbacks this thread is inside (core threads calling into Python), and
// its thread state while it is.
thread_local int tl_in_callback = 0;
thread_local PyThreadState* tl_callback_tstate = nullptr;

// The thread state that has the lock (3.11: whichever thread's), read
// without asking for the lock.
PyThreadState* lock_holder() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// A thread the interpreter would end (or has begun to end) stops here: the
// process ends around it.
[[noreturn]] void stall() {
    for (;;)
        pause();
}

// PyGILState_Ensure, except that the forced unwind by which the interpreter
// ends a thread asking for the lock while it finalises stops the thread here
// (it would abort the process in a destructor on its way).
PyGILState_STATE take_lock() {
#if defined(__GLIBCXX__)
    try {
        return PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        stall();
    }
#else
    return PyGILState_Ensure();
#endif
}

// Inside a callback the thread holds the lock around every block that needs
// it; one that does not has lost it to finalisation, which is unwinding the
// callback's stack.
bool lost_lock() { return tl_in_callback > 0 && lock_holder() != tl_callback_tstate; }

// A failure that left a bridge as a C++ exception: report it with the lock.
void report_escape(const char* what) {
    PyGILState_STATE st = take_lock();
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_RuntimeError, what);
    pyzolvex_report(what);
    PyGILState_Release(st);
}

}  // namespace

// ---------------------------------------------------------------- loader functions

extern "C" int zolvex_init(const char* path, const char* second, const char* third) {
    (void)second;
    (void)third;
    if (!Py_IsInitialized())
        Py_Initialize();

#if ZOLVEX_MACOS
    void* h = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
#else
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    if (!h) {
        const char* err = dlerror();
        fprintf(stderr, "Unable to open zolvex lib: %s (%s)\n", text_or_empty(path), text_or_empty(err));
        return -1;
    }
    if (enableDebugLog)
        fprintf(stderr, "zolvex so file loaded\n");

    auto version = (int (*)())dlsym(h, "ZolvexInterfaceVersion");
    if (!version) {
        fprintf(stderr, "Invalid zolvex lib file - unable to find required functions: %s\n", text_or_empty(path));
        dlclose(h);
        return -1;
    }
    if (enableDebugLog)
        fprintf(stderr, "checking zolvex interface version\n");
    int found = version();
    if (found != ZOLVEX_INTERFACE_VERSION) {
        fprintf(stderr, "zolvex lib version mismatch: %d expected %d\n", found, ZOLVEX_INTERFACE_VERSION);
        dlclose(h);
        return -1;
    }
    if (enableDebugLog)
        fprintf(stderr, "zolvex version found\n");

    binding_s b;
    b.instance = (Zolvex * (*)(int)) dlsym(h, "ZolvexInstance");
    if (!b.instance) {
        fprintf(stderr, "Invalid zolvex lib function: %s\n", "ZolvexInstance");
        dlclose(h);
        return -1;
    }
    b.ondisk = (Zolvex * (*)(int, const char*, const char*)) dlsym(h, "ZolvexOnDiskInstance");
    if (!b.ondisk) {
        fprintf(stderr, "Invalid zolvex lib function: %s (%s)\n", "ZolvexOnDiskInstance", text_or_empty(path));
        dlclose(h);
        return -1;
    }
    b.utils = (ZolvexUtils * (*)()) dlsym(h, "ZolvexUtilsInstance");
    if (!b.utils) {
        fprintf(stderr, "Invalid zolvex lib function: %s (%s)\n", "ZolvexUtilsInstance", text_or_empty(path));
        dlclose(h);
        return -1;
    }

    const binding_s* bound = new (std::nothrow) binding_s(b);
    if (!bound) {
        dlclose(h);
        return -1;
    }
    g_binding.store(bound);
    return 0;
}

extern "C" Zolvex* createInstance(unsigned dim) {
    const binding_s* b = g_binding.load();
    if (!b)
        return nullptr;
    fprintf(stderr, "creating Zolvex instance: %d\n", (int)dim);
    return b->instance((int)dim);
}

extern "C" Zolvex* createOnDiskInstance(unsigned dim, const char* path, const char* name) {
    const binding_s* b = g_binding.load();
    if (!b)
        return nullptr;
    fprintf(stderr, "creating Zolvex OnDisk instance: %d path: %s name: %s\n", (int)dim, text_or_empty(path),
            text_or_empty(name));
    return b->ondisk((int)dim, path, name);
}

extern "C" ZolvexUtils* getUtilsInstance() {
    const binding_s* b = g_binding.load();
    return b ? b->utils() : nullptr;
}

extern "C" long zolvex_add_listener(PyObject* obj) {
    fprintf(stderr, "zolvex_add_listener: %p\n", (void*)obj);
    Py_INCREF(obj);
    return 0;
}

// ---------------------------------------------------------------- gate and reports

int pyzolvex_gate_open() {
    PyObject* fn = PyCFunction_New(&g_close_gate_def, nullptr);
    if (!fn)
        return -1;
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (!atexit) {
        Py_DECREF(fn);
        return -1;
    }
    PyObject* r = PyObject_CallMethod(atexit, "register", "O", fn);
    Py_DECREF(atexit);
    Py_DECREF(fn);
    if (!r)
        return -1;
    Py_DECREF(r);
    if (pthread_atfork(nullptr, nullptr, forget_parents_callbacks) != 0) {
        PyErr_SetString(PyExc_ImportError, "zolvex: cannot register the module's fork handler");
        return -1;
    }
    g_gate_open.store(true);
    return 0;
}

int pyzolvex_lock_enter() {
    if (lost_lock() && interpreter_ending())
        stall();
    return (int)take_lock();
}

void pyzolvex_lock_leave(int state) {
    if (lost_lock())
        stall();
    PyGILState_Release((PyGILState_STATE)state);
}

bool pyzolvex_callback_enter(int callback) {
    g_in_callback[callback].fetch_add(1);
    if (g_gate_open.load())
        return true;
    g_in_callback[callback].fetch_sub(1);
    return false;
}

void pyzolvex_callback_leave(int callback) { g_in_callback[callback].fetch_sub(1); }

bool pyzolvex_listener_may_free() { return g_gate_open.load(); }

void pyzolvex_report(const char* context) {
    if (!PyErr_Occurred())
        return;
#if PY_VERSION_HEX >= 0x030D0000
    PyErr_FormatUnraisable("%s", context);
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* ctx = PyUnicode_FromString(context);
    if (!ctx)
        PyErr_Clear();
    PyErr_Restore(type, value, tb);
    PyErr_WriteUnraisable(ctx);
    Py_XDECREF(ctx);
#endif
}

// ---------------------------------------------------------------- core objects

namespace {

struct tracked_s;

// What the core is given as the listener of a recorded object: each forwards
// to the listener the object holds at the time of the call.
class ObjectQueryBridge final : public ZolvexCoreQueryListener {
public:
    explicit ObjectQueryBridge(tracked_s* t) : t_(t) {}
    int ZolvexOnFilter(ZolvexQuery* query, uint32_t id) override;
    void ZolvexOnResult(ZolvexQuery* query) override;

private:
    tracked_s* t_;
};

class ObjectBulkBridge final : public ZolvexCoreBulkQueryListener {
public:
    explicit ObjectBulkBridge(tracked_s* t) : t_(t) {}
    void ZolvexOnResult(ZolvexBulkQuery* bulk) override;

private:
    tracked_s* t_;
};

class ObjectIndexBridge final : public ZolvexCoreIndexListener {
public:
    explicit ObjectIndexBridge(tracked_s* t) : t_(t) {}
    void ZolvexOnIndexUpdate(Zolvex* index, uint32_t indexed, uint32_t added) override;

private:
    tracked_s* t_;
};

// Calls of one kind into one object, one thread at a time. The thread that
// has the turn may take it again (a callback on its stack calling back in);
// every other waits without the interpreter lock. `owner` and `depth`
// change only with the interpreter lock held.
struct turn_s {
    std::mutex mutex;
    unsigned long owner = 0;  // the thread that has the turn, 0 for none
    int depth = 0;

    void take() {
        unsigned long me = PyThread_get_thread_ident();
        if (owner == me) {
            depth++;
            return;
        }
        if (!mutex.try_lock()) {
            Py_BEGIN_ALLOW_THREADS;
            mutex.lock();
            Py_END_ALLOW_THREADS;
        }
        owner = me;
        depth = 1;
    }
    void give() {
        if (--depth > 0)
            return;
        owner = 0;
        mutex.unlock();
    }
};

// What the wrappers of one core object hash and compare by, for their whole
// life: the object they were made for, before and after destroy(), and never
// the next object made at its address. Shared by the object's record, its
// wrappers and the destroy() calls waiting for its end (all with the
// interpreter lock held); freed with the last of them.
struct ident_s {
    Py_hash_t hash;               // the object's address, as a wrapper's hash
    tracked_s* record = nullptr;  // null once the record is freed
    std::atomic<bool> ended{false};  // the core object has ended (set by end_elsewhere without the lock)
    int refs = 0;
};

void ident_unref(ident_s* id) {
    if (--id->refs == 0)
        delete id;
}

// One core object handed to Python. Freed once the core object has ended, so
// a bridge never outlives its record.
struct tracked_s {
    tracked_s(void* o, int k, Zolvex* p, ident_s* i) : obj(o), kind(k), parent(p), ident(i) {
        ident->record = this;
        ident->refs++;
    }

    void* obj;
    int kind;
    Zolvex* parent;           // the index of a session or bulk query, else null
    ident_s* ident;
    bool destroyed = false;   // no wrapper may use it any more
    bool by_delete = false;   // ends through its destructor rather than destroy()
    bool dropped = false;     // destroy() has let go of the hold it ends it by
    bool finishing = false;   // its end has begun (and it is no longer found by address)
    int frames = 0;           // callbacks into it running (forward), on any thread
    bool free_unframed = false;  // ended: freed once the last of those is out
    int holds = 1;            // 1 until destroyed, + view arrays, + sessions not yet ended, + calls in it
    int children = 0;         // for an index: its sessions and bulk queries not yet ended
    int calls = 0;            // calls in it, and for an index in its sessions, on any thread
    bool searching = false;   // its filter was called and its result not yet delivered
    bool end_on_result = false;  // ended once its search delivers its result
    void* listener = nullptr;           // the Python-facing listener of the object's kind, or null
    PyObject* listener_self = nullptr;  // its Python object, one reference held
    turn_s results;                     // result requests of a session or bulk query
    turn_s adds;                        // adds to an index
    // A bulk query's starts, numbered, and the one whose result callback
    // the core owes (0: none): the last one started while the core had the
    // bridge, until its callback returns. The core's next start waits for
    // that callback (not for earlier ones, which started the last query from
    // inside themselves). `owed` is read and paid under `owed_mutex`, so that
    // a thread waits for it without the interpreter lock.
    std::atomic<unsigned> started{0};
    std::mutex owed_mutex;
    std::condition_variable owed_cv;
    unsigned owed = 0;
    bool owed_gone = false;        // destroyed: nobody waits for it any more
    bool bridge_on_core = false;   // the core's bulk listener is the bridge (changed in the results turn)
    int turn_waiters = 0;          // threads waiting for the bulk turn until no callback is owed
    ObjectQueryBridge query_bridge{this};
    ObjectBulkBridge bulk_bridge{this};
    ObjectIndexBridge index_bridge{this};
    // Its Python wrappers (borrowed), until they are released or it is
    // destroyed: destroy() lets go of every one, so that none reaches the
    // next object made at the same address.
    std::unordered_set<PyObject*> wrappers;
};

// Frees a record whose object has ended.
void free_record(tracked_s* t) {
    ident_s* id = t->ident;
    id->record = nullptr;
    delete t;
    ident_unref(id);
}

// By address. Never freed: nothing may release references after finalisation.
std::unordered_map<const void*, tracked_s*>& tracked() {
    static auto* m = new std::unordered_map<const void*, tracked_s*>();
    return *m;
}

tracked_s* find(const void* obj) {
    auto& m = tracked();
    auto it = m.find(obj);
    return it == m.end() ? nullptr : it->second;
}

// The lock back after a core call made without it. A thread other than the
// finalising one that asks for it once the interpreter finalises is ended by
// a forced unwind, which would abort the process on its way out: it stops
// here instead (as in take_lock).
void restore_lock(PyThreadState* ts) {
#if defined(__GLIBCXX__)
    try {
        PyEval_RestoreThread(ts);
    } catch (abi::__forced_unwind&) {
        stall();
    }
#else
    PyEval_RestoreThread(ts);
#endif
}

// The identity of every wrapper of a core object, for the wrapper's life.
// Never freed, as tracked().
std::unordered_map<PyObject*, ident_s*>& wrapper_idents() {
    static auto* m = new std::unordered_map<PyObject*, ident_s*>();
    return *m;
}

// Destroyed: its wrappers no longer reach it (nor whatever is made at its
// address next); they keep their identity.
void let_go_of_wrappers(tracked_s* t) {
    for (PyObject* w : t->wrappers)
        pyzolvex_let_go(w);
    std::unordered_set<PyObject*>().swap(t->wrappers);
}

// Ends the core object, always without the lock: the core waits for the
// object's callbacks still running, which need it to return, also after the
// callback gate has closed (an exit handler ending an index). Once the
// interpreter finalises, a thread still inside a callback never gets the lock
// back: the core would wait for it for good, so the object is left to the
// end of the process (which closes its files).
void core_end(tracked_s* t) {
    switch (t->kind) {
    case PYZOLVEX_INDEX:
        if (t->by_delete)
            delete (Zolvex*)t->obj;
        else
            ((Zolvex*)t->obj)->destroy();
        break;
    case PYZOLVEX_QUERY:
        if (t->by_delete)
            delete (ZolvexQuery*)t->obj;
        else
            ((ZolvexQuery*)t->obj)->destroy();
        break;
    default:
        if (t->by_delete)
            delete (ZolvexBulkQuery*)t->obj;
        else
            ((ZolvexBulkQuery*)t->obj)->destroy();
        break;
    }
}

void end_core_object(tracked_s* t) {
    if (interpreter_ending() && callbacks_running() > 0)
        return;
    PyThreadState* ts = PyEval_SaveThread();
    core_end(t);
    restore_lock(ts);
}

// The object whose result callback this thread is inside, if any.
thread_local tracked_s* tl_result_of = nullptr;

// The objects whose callbacks this thread is inside, innermost first.
struct callback_frame_s {
    tracked_s* t;
    int callback;
    unsigned start;  // a bulk query's result callback: the start it is the callback of
    callback_frame_s* outer;
};
thread_local callback_frame_s* tl_frames = nullptr;

// A child made by fork has only the thread that forked: the callbacks its
// parent's other threads were running go on only in the parent, and the
// child's exit must not wait for them. The forking thread's own callbacks
// (a fork from inside one) stay counted.
void forget_parents_callbacks() {
    int mine[PYZOLVEX_CALLBACKS] = {};
    for (callback_frame_s* f = tl_frames; f; f = f->outer)
        mine[f->callback]++;
    for (int i = 0; i < PYZOLVEX_CALLBACKS; i++)
        g_in_callback[i].store(mine[i]);
    g_ending_elsewhere.store(0);
}

bool inside_callback_of(const tracked_s* t) {
    for (callback_frame_s* f = tl_frames; f; f = f->outer)
        if (f->t == t)
            return true;
    return false;
}

// True when the bulk query owes no result callback, or this thread is inside
// the one it owes.
bool owes_nothing_else(tracked_s* t, unsigned owed) {
    if (owed == 0)
        return true;
    for (callback_frame_s* f = tl_frames; f; f = f->outer)
        if (f->t == t && f->callback == PYZOLVEX_ON_BULK_RESULT && f->start == owed)
            return true;
    return false;
}

// The callback owed for `start` has returned, or will not come.
void owed_paid(tracked_s* t, unsigned start) {
    {
        std::lock_guard<std::mutex> lk(t->owed_mutex);
        if (t->owed != start)
            return;
        t->owed = 0;
    }
    t->owed_cv.notify_all();
}

// Waits, without the interpreter lock, until the bulk query owes nothing
// else (or is destroyed).
void wait_owed(tracked_s* t) {
    Py_BEGIN_ALLOW_THREADS;
    {
        std::unique_lock<std::mutex> lk(t->owed_mutex);
        t->owed_cv.wait(lk, [&] { return t->owed_gone || owes_nothing_else(t, t->owed); });
    }
    Py_END_ALLOW_THREADS;
}

// The results turn of a bulk query, taken once the query owes no result
// callback but one this thread is inside: the core's start of a query (and
// the clearing of its listener) waits for that callback, which may wait for
// the turn itself, so the turn is never held while it is owed. With
// `only_if` false it is taken at once. False (and no turn) when the query
// was destroyed meanwhile.
bool take_bulk_turn(tracked_s* t, bool only_if) {
    for (;;) {
        t->results.take();
        if (t->destroyed) {
            t->results.give();
            return false;
        }
        if (!only_if)
            return true;
        unsigned owed;
        {
            std::lock_guard<std::mutex> lk(t->owed_mutex);
            owed = t->owed;
        }
        // A thread that had the turn already (a callback on its own stack,
        // inside the core's start of a query) owes nothing else.
        if (t->results.depth > 1 || owes_nothing_else(t, owed))
            return true;
        t->results.give();
        t->turn_waiters++;
        wait_owed(t);
        t->turn_waiters--;
    }
}

void finish(tracked_s* t);
void release(tracked_s* t);

// Calls this thread is making into recorded objects (method calls; a
// callback that calls in adds its own).
thread_local int tl_calls = 0;

// A call in `t` (a method's, or a bulk query's owed callback) holds it and
// its index, and counts in both: a destroy() on another thread waits for it.
void call_begin(tracked_s* t) {
    t->holds++;
    t->calls++;
    if (tracked_s* p = t->parent ? find(t->parent) : nullptr) {
        p->holds++;
        p->calls++;
    }
}

// The index is let go of only after the call's own record, which may end
// there (and release its index): a destroy() waiting for the index's calls
// then finds the session gone.
void call_end(tracked_s* t) {
    tracked_s* p = t->parent ? find(t->parent) : nullptr;
    t->calls--;
    release(t);  // may run callbacks on this thread, which make calls of their own
    if (p) {
        p->calls--;
        release(p);
    }
}

// destroy() ends the object on the calling thread, once the calls in it on
// other threads are out, so that it has ended (an index's files closed) when
// destroy() returns. Not from inside a call or callback of this thread, which
// may be one of those calls; nor once the interpreter finalises, when a call
// elsewhere may never get the lock back.
void wait_for_calls(tracked_s* t) {
    if (tl_in_callback > 0 || tl_calls > 0)
        return;
    while (t->calls > 0 && !interpreter_ending()) {
        Py_BEGIN_ALLOW_THREADS;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS;
    }
}

void release(tracked_s* t) {
    if (--t->holds > 0)
        return;
    // Ended from inside a callback while its own search still runs (a filter
    // that destroys its session or the index): the core cannot end a session
    // under its search, so it ends once the search has delivered its result.
    if (t->searching && tl_in_callback > 0) {
        t->end_on_result = true;
        return;
    }
    finish(t);
}

// What follows the core object's end: the core calls nothing of it any
// more, and its bridges forward nothing, so its listener may go; `free_it`:
// the record too.
void finish_rest(tracked_s* t, bool free_it) {
    t->ident->ended.store(true);
    PyObject* self = t->listener_self;
    Zolvex* parent = t->parent;
    t->listener = nullptr;
    t->listener_self = nullptr;
    if (free_it) {
        // A callback into it still on some thread's stack (one that
        // destroyed it) goes on with its record after the end.
        if (t->frames > 0)
            t->free_unframed = true;
        else
            free_record(t);
    }
    Py_XDECREF(self);
    if (tracked_s* p = parent ? find(parent) : nullptr) {
        p->children--;
        release(p);
    }
}

// An object whose end falls on a thread inside a callback is ended on a
// thread of its own: the core cannot end it from there (it would put the end
// off to a thread of its own, which nothing here could wait for), and a
// destroy() on another thread waits for that end. The core's end waits for
// the object's callbacks still running, this one's among them. False when no
// thread could be started.
bool end_elsewhere(tracked_s* t) {
    g_ending_elsewhere.fetch_add(1);
    try {
        std::thread([t] {
            core_end(t);
            t->ident->ended.store(true);
            // Once the exit has closed the gate, the record is left as it
            // is: the interpreter may be gone.
            if (g_gate_open.load()) {
                PyGILState_STATE st = take_lock();
                finish_rest(t, true);
                PyGILState_Release(st);
            }
            g_ending_elsewhere.fetch_sub(1);
        }).detach();
        return true;
    } catch (...) {
        g_ending_elsewhere.fetch_sub(1);
        return false;
    }
}

void finish(tracked_s* t) {
    tracked().erase(t->obj);
    t->finishing = true;
    if (tl_in_callback > 0 && !interpreter_ending() && end_elsewhere(t))
        return;
    end_core_object(t);
    // Ended here from inside a callback (the interpreter finalising, or no
    // thread to end it on), the object may still be in a search on this very
    // thread (or on one the core cannot wait for from here), which goes on
    // calling its bridges: the record is left to them, not freed. Its own
    // result callback is the last call of its search.
    finish_rest(t, tl_in_callback == 0 || tl_result_of == t);
}

// Nothing but what destroy() leaves to the caller keeps `t` from its end:
// destroy() has let go and no call is in it, so what holds it are view
// arrays of its results, and (an index) sessions held only by theirs.
bool only_views_hold(tracked_s* t) {
    if (!t->dropped || t->calls > 0 || t->finishing || t->end_on_result || t->holds <= 0)
        return false;
    if (t->children == 0)
        return true;
    int children = 0;
    for (auto& e : tracked()) {
        if (e.second->parent != t->obj)
            continue;
        if (!only_views_hold(e.second))
            return false;
        children++;
    }
    return children == t->children;  // one that is ending is no longer found
}

// Every destroy() returns once the object has ended, or is held only by view
// arrays, whichever destroy() ends it: a second one waits as the first. Not
// from inside a call or callback of this thread, nor once the interpreter
// finalises (as wait_for_calls).
void wait_for_end(ident_s* id) {
    if (tl_in_callback > 0 || tl_calls > 0)
        return;
    while (!id->ended && !interpreter_ending() && !only_views_hold(id->record)) {
        Py_BEGIN_ALLOW_THREADS;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS;
    }
}

void view_capsule_free(PyObject* cap) {
    if (tracked_s* t = find(PyCapsule_GetPointer(cap, "zolvex_view")))
        release(t);
}

// Runs a callback into the object's current listener with the interpreter
// lock held, keeping the listener alive for the call even if it is replaced
// meanwhile; nothing once the interpreter is shutting down.
template <class Listener, class Call>
void forward(tracked_s* t, int callback, Call&& call) {
    if (!pyzolvex_callback_enter(callback)) {
        if (callback == PYZOLVEX_ON_BULK_RESULT)
            owed_paid(t, t->started);
        return;
    }
    PyGILState_STATE st = take_lock();
    PyThreadState* outer_tstate = tl_callback_tstate;
    tl_callback_tstate = PyThreadState_Get();
    tl_in_callback++;
    callback_frame_s frame{t, callback, t->started, tl_frames};
    tl_frames = &frame;
    t->frames++;
    tracked_s* outer_result_of = tl_result_of;
    bool result = callback == PYZOLVEX_ON_RESULT || callback == PYZOLVEX_ON_BULK_RESULT;
    if (callback == PYZOLVEX_ON_FILTER)
        t->searching = true;
    // The record outlives the call: one that ends meanwhile (destroyed from
    // the callback, or from elsewhere) is freed once no callback into it is
    // running.
    bool end_after = false;
    if (result) {
        // The search is over: nothing calls this object's bridges any more.
        tl_result_of = t;
        t->searching = false;
        end_after = t->end_on_result;
    }
    // A bulk query's callback is paid once it has returned: the record is
    // held meanwhile, should the callback destroy its query.
    const bool owed = callback == PYZOLVEX_ON_BULK_RESULT && !t->destroyed;
    if (owed)
        call_begin(t);
    Listener* l = (Listener*)t->listener;
    PyObject* self = t->listener_self;
    Py_XINCREF(self);
    if (l) {
        try {
            call(l);
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            stall();  // the interpreter ends this thread: see take_lock
#endif
        } catch (const std::exception& e) {
            report_escape(e.what());
        } catch (...) {
            char text[128];
            snprintf(text, sizeof text, "Error detected when calling '%s'", g_callback_names[callback]);
            report_escape(text);
        }
    }
    Py_XDECREF(self);
    if (owed) {
        owed_paid(t, frame.start);
        call_end(t);
    }
    if (end_after) {
        t->end_on_result = false;
        finish(t);
    }
    tl_result_of = outer_result_of;
    if (--t->frames == 0 && t->free_unframed)
        free_record(t);
    tl_frames = frame.outer;
    tl_in_callback--;
    tl_callback_tstate = outer_tstate;
    PyGILState_Release(st);
    pyzolvex_callback_leave(callback);
}

template <class Listener>
void hold_listener(tracked_s* t, Listener* l, PyObject* self) {
    PyObject* old = t->listener_self;
    if (!l)
        self = nullptr;
    Py_XINCREF(self);
    t->listener = l;
    t->listener_self = self;
    Py_XDECREF(old);
}

int ObjectQueryBridge::ZolvexOnFilter(ZolvexQuery* query, uint32_t id) {
    int answer = 0;
    forward<ZolvexQueryListener>(t_, PYZOLVEX_ON_FILTER,
                                 [&](ZolvexQueryListener* l) { answer = l->ZolvexOnFilter(query, id); });
    return answer;
}

void ObjectQueryBridge::ZolvexOnResult(ZolvexQuery* query) {
    forward<ZolvexQueryListener>(t_, PYZOLVEX_ON_RESULT, [&](ZolvexQueryListener* l) { l->ZolvexOnResult(query); });
}

void ObjectBulkBridge::ZolvexOnResult(ZolvexBulkQuery* bulk) {
    forward<ZolvexBulkQueryListener>(t_, PYZOLVEX_ON_BULK_RESULT,
                                     [&](ZolvexBulkQueryListener* l) { l->ZolvexOnResult(bulk); });
}

void ObjectIndexBridge::ZolvexOnIndexUpdate(Zolvex* index, uint32_t indexed, uint32_t added) {
    forward<ZolvexIndexListener>(t_, PYZOLVEX_ON_INDEX_UPDATE,
                                 [&](ZolvexIndexListener* l) { l->ZolvexOnIndexUpdate(index, indexed, added); });
}

}  // namespace

void pyzolvex_track(void* obj, int kind, Zolvex* parent) {
    if (!obj || find(obj))
        return;
    tracked_s* p = parent ? find(parent) : nullptr;
    ident_s* id = new (std::nothrow) ident_s;
    if (!id)
        return;
    id->hash = (Py_hash_t)obj;
    tracked_s* t = new (std::nothrow) tracked_s(obj, kind, p ? parent : nullptr, id);
    if (!t) {
        delete id;
        return;
    }
    tracked()[obj] = t;
    if (p) {
        p->holds++;
        p->children++;
    }
}

bool pyzolvex_alive(const void* obj) {
    tracked_s* t = obj ? find(obj) : nullptr;
    return t && !t->destroyed;
}

void* pyzolvex_enter(const void* obj) {
    tracked_s* t = obj ? find(obj) : nullptr;
    if (!t || t->destroyed)
        return nullptr;
    call_begin(t);
    tl_calls++;
    return t;
}

bool pyzolvex_leave(void* hold) {
    tracked_s* t = (tracked_s*)hold;
    bool alive = !t->destroyed;
    tl_calls--;
    call_end(t);
    return alive;
}

void* pyzolvex_results_turn(void* hold) {
    tracked_s* t = (tracked_s*)hold;
    if (t->kind == PYZOLVEX_QUERY && inside_callback_of(t))
        return nullptr;
    t->results.take();
    return t;
}

void* pyzolvex_query_turn(void* hold) {
    tracked_s* t = (tracked_s*)hold;
    for (callback_frame_s* f = tl_frames; f; f = f->outer) {
        if (f->t == t && f->callback == PYZOLVEX_ON_RESULT) {
            t->results.take();
            return t;
        }
    }
    return nullptr;
}

void pyzolvex_results_done(void* turn) {
    if (turn)
        ((tracked_s*)turn)->results.give();
}

bool pyzolvex_adds_turn(void* hold) {
    tracked_s* t = (tracked_s*)hold;
    t->adds.take();
    if (!t->destroyed)
        return true;
    t->adds.give();
    return false;
}

void pyzolvex_adds_done(void* hold) { ((tracked_s*)hold)->adds.give(); }

bool pyzolvex_wrapped(PyObject* wrapper, const void* obj) {
    if (!wrapper || !obj)
        return true;
    // A callback's argument is the object of the callback's own record,
    // which may be destroyed (and its address taken by a new object) while
    // its search still calls it.
    tracked_s* t = nullptr;
    for (callback_frame_s* f = tl_frames; f && !t; f = f->outer)
        if (f->t->obj == obj)
            t = f->t;
    if (!t)
        t = find(obj);
    if (!t)
        return true;
    pyzolvex_unwrapped(wrapper);  // a new wrapper is listed nowhere; should it be, not twice
    try {
        wrapper_idents()[wrapper] = t->ident;
        t->ident->refs++;
        if (!t->destroyed)
            t->wrappers.insert(wrapper);
    } catch (const std::bad_alloc&) {
        // Unlisted, it could reach the next object at the address: it
        // reaches none at all instead, and is not handed out.
        pyzolvex_unwrapped(wrapper);
        pyzolvex_let_go(wrapper);
        return false;
    }
    if (t->destroyed)
        pyzolvex_let_go(wrapper);
    return true;
}

void pyzolvex_unwrapped(PyObject* wrapper) {
    auto& m = wrapper_idents();
    auto it = m.find(wrapper);
    if (it == m.end())
        return;
    ident_s* id = it->second;
    m.erase(it);
    if (id->record)
        id->record->wrappers.erase(wrapper);
    ident_unref(id);
}

const void* pyzolvex_identity(PyObject* wrapper, Py_hash_t* hash) {
    auto& m = wrapper_idents();
    auto it = m.find(wrapper);
    if (it == m.end())
        return nullptr;
    if (hash)
        *hash = it->second->hash;
    return it->second;
}

void pyzolvex_raise_destroyed(const char* method, int kind) {
    const char* what = kind == PYZOLVEX_INDEX ? "index" : kind == PYZOLVEX_QUERY ? "query session" : "bulk query";
    PyErr_Format(PyExc_RuntimeError, "in method '%s', the %s was destroyed", method, what);
}

namespace {

void destroy_first(tracked_s* t, bool by_delete);

// The first destroy() of an object ends it; every destroy() then waits for
// its end (wait_for_end).
void destroy_record(tracked_s* t, bool by_delete) {
    ident_s* id = t->ident;
    id->refs++;
    if (!t->destroyed)
        destroy_first(t, by_delete);
    wait_for_end(id);
    ident_unref(id);
}

void destroy_first(tracked_s* t, bool by_delete) {
    void* obj = t->obj;
    t->destroyed = true;
    t->by_delete = by_delete;
    let_go_of_wrappers(t);
    if (t->kind == PYZOLVEX_BULK) {
        {
            std::lock_guard<std::mutex> lk(t->owed_mutex);
            t->owed_gone = true;
        }
        t->owed_cv.notify_all();
    }
    if (t->kind == PYZOLVEX_INDEX) {
        // Its sessions cannot outlive it. Each is looked up again: ending one
        // lets other threads run.
        std::vector<void*> children;
        for (auto& e : tracked())
            if (e.second->parent == obj && !e.second->destroyed)
                children.push_back(e.second->obj);
        for (void* c : children) {
            tracked_s* ct = find(c);
            if (ct && ct->parent == obj)
                pyzolvex_destroy(c, false);
        }
    }
    wait_for_calls(t);
    t->dropped = true;
    release(t);  // `t` is still held by itself until here
}

}  // namespace

void pyzolvex_destroy(void* obj, bool by_delete) {
    if (tracked_s* t = obj ? find(obj) : nullptr)
        destroy_record(t, by_delete);
}

void pyzolvex_destroy_wrapper(PyObject* wrapper, void* obj) {
    auto& m = wrapper_idents();
    auto it = m.find(wrapper);
    if (it == m.end()) {
        pyzolvex_destroy(obj, false);
        return;
    }
    ident_s* id = it->second;
    if (id->record && !id->ended.load())
        destroy_record(id->record, false);
}

ZolvexCoreQueryListener* pyzolvex_set_listener(ZolvexQuery* q, ZolvexQueryListener* l, PyObject* self) {
    tracked_s* t = find(q);
    if (!t)
        return nullptr;
    hold_listener(t, l, self);
    return l ? &t->query_bridge : nullptr;
}

void pyzolvex_set_listener(ZolvexBulkQuery* b, ZolvexBulkQueryListener* l, PyObject* self) {
    tracked_s* t = find(b);
    // Taking the bridge from the core waits for the callbacks it owes: none
    // would reach it afterwards.
    if (!t || !take_bulk_turn(t, !l))
        return;
    hold_listener(t, l, self);
    if (t->bridge_on_core != (l != nullptr)) {
        t->bridge_on_core = l != nullptr;
        ZolvexCoreBulkQueryListener* bridge = l ? &t->bulk_bridge : nullptr;
        Py_BEGIN_ALLOW_THREADS;
        b->setListener(bridge);
        Py_END_ALLOW_THREADS;
    }
    t->results.give();
}

bool pyzolvex_bulk_turn(void* hold) { return take_bulk_turn((tracked_s*)hold, true); }

// Listener calls of one bulk query nested on one thread (each started
// inside the call before it, by a query that completed inside its start)
// beyond which its next start is refused: a search worker's stack holds
// not many more.
constexpr int kMaxNestedBulkCalls = 8;

bool pyzolvex_bulk_yields(void* hold) {
    tracked_s* t = (tracked_s*)hold;
    int nested = 0;
    for (callback_frame_s* f = tl_frames; f; f = f->outer)
        if (f->t == t && f->callback == PYZOLVEX_ON_BULK_RESULT)
            nested++;
    return nested > 0 && (t->turn_waiters > 0 || nested >= kMaxNestedBulkCalls);
}

unsigned pyzolvex_bulk_owe(void* hold) {
    tracked_s* t = (tracked_s*)hold;
    unsigned start = ++t->started;
    if (start == 0)  // 0 is none
        start = ++t->started;
    if (!t->bridge_on_core)
        return 0;
    std::lock_guard<std::mutex> lk(t->owed_mutex);
    t->owed = start;
    return start;
}

void pyzolvex_bulk_started(void* hold, unsigned owed, int rc) {
    // Refused, the core called back from inside the call (every row refused,
    // which paid already) or not at all.
    if (owed && rc != 0)
        owed_paid((tracked_s*)hold, owed);
}

ZolvexCoreIndexListener* pyzolvex_set_listener(Zolvex* ix, ZolvexIndexListener* l, PyObject* self) {
    tracked_s* t = find(ix);
    if (!t)
        return nullptr;
    hold_listener(t, l, self);
    return l ? &t->index_bridge : nullptr;
}

// ---------------------------------------------------------------- NumPy

namespace {

void free_capsule(PyObject* cap) { free(PyCapsule_GetPointer(cap, "zolvex_free")); }

// An array over `data`; with `take` the array owns the buffer (freed with
// free()), else it keeps `owner` (a recorded core object, or null) from ending.
PyObject* array_over(int nd, npy_intp* dims, int type, void* data, bool take, void* owner) {
    if (!data) {
        // Nothing to view: no rows, of the same rank.
        dims[0] = 0;
        return PyArray_SimpleNew(nd, dims, type);
    }
    PyObject* arr = PyArray_SimpleNewFromData(nd, dims, type, data);
    if (!arr) {
        if (take)
            free(data);
        return nullptr;
    }
    if (take) {
        PyObject* cap = PyCapsule_New(data, "zolvex_free", free_capsule);
        if (!cap) {
            Py_DECREF(arr);
            free(data);
            return nullptr;
        }
        // Takes the capsule even when it fails; the capsule then frees the buffer.
        if (PyArray_SetBaseObject((PyArrayObject*)arr, cap) < 0) {
            Py_DECREF(arr);
            return nullptr;
        }
    } else if (tracked_s* t = owner ? find(owner) : nullptr) {
        PyObject* cap = PyCapsule_New(owner, "zolvex_view", view_capsule_free);
        if (!cap) {
            Py_DECREF(arr);
            return nullptr;
        }
        t->holds++;
        if (PyArray_SetBaseObject((PyArrayObject*)arr, cap) < 0) {
            Py_DECREF(arr);
            return nullptr;
        }
    }
    return arr;
}

}  // namespace

int pyzolvex_import_numpy() {
    PyObject* mod = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError))
            return -1;
        PyErr_Clear();
        mod = PyImport_ImportModule("numpy.core._multiarray_umath");
        if (!mod)
            return -1;
    }
    PyObject* c_api = PyObject_GetAttrString(mod, "_ARRAY_API");
    Py_DECREF(mod);
    if (!c_api)
        return -1;
    if (!PyCapsule_CheckExact(c_api)) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        Py_DECREF(c_api);
        return -1;
    }
    void** api = (void**)PyCapsule_GetPointer(c_api, nullptr);
    Py_DECREF(c_api);
    if (!api)
        return -1;
    PyArray_API_zolvex = api;

    // Built against NumPy 2's headers the module runs on NumPy 1.x and 2.x
    // alike; against 1.x headers only on the 1.x ABI it was built for.
    unsigned abi = PyArray_GetNDArrayCVersion();
#if NPY_ABI_VERSION >= 0x02000000
    bool abi_ok = abi <= 0x02000000;
#else
    bool abi_ok = abi == NPY_ABI_VERSION;
#endif
    // The oldest C-API this module needs: NumPy 1.20's.
    unsigned api_version = PyArray_GetNDArrayCFeatureVersion();
    if (!abi_ok || api_version < 14) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x (C-API 0x%x or later) but this version of numpy is "
                     "0x%x (C-API 0x%x)",
                     (unsigned)NPY_ABI_VERSION, 14u, abi, api_version);
        PyArray_API_zolvex = nullptr;
        return -1;
    }
    int endian = PyArray_GetEndianness();
#if NPY_BYTE_ORDER == NPY_BIG_ENDIAN
    bool endian_ok = endian == NPY_CPU_BIG;
#else
    bool endian_ok = endian == NPY_CPU_LITTLE;
#endif
    if (!endian_ok) {
        PyErr_SetString(PyExc_RuntimeError, "module compiled for another byte order than numpy's");
        PyArray_API_zolvex = nullptr;
        return -1;
    }
    return 0;
}

PyObject* pyzolvex_float_array(PyObject* input, int* is_new) {
    if (PyArray_Check(input)) {
        PyArrayObject* a = (PyArrayObject*)input;
        // A byte-swapped or misaligned float32 array would be read as other
        // numbers: those are converted like any other mismatch.
        if (PyArray_TYPE(a) == NPY_FLOAT && PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a)) {
            if (PyArray_IS_C_CONTIGUOUS(a)) {
                *is_new = 0;
                return input;
            }
            *is_new = 1;
            return PyArray_NewCopy(a, NPY_CORDER);
        }
    }
    *is_new = 1;
    return PyArray_FromAny(input, PyArray_DescrFromType(NPY_FLOAT), 0, 0, NPY_ARRAY_DEFAULT, nullptr);
}

int pyzolvex_keep_owner(PyObject* wrapper, void* owner) {
    tracked_s* t = owner ? find(owner) : nullptr;
    if (!t)
        return 0;
    PyObject* cap = PyCapsule_New(owner, "zolvex_view", view_capsule_free);
    if (!cap)
        return -1;
    t->holds++;
    int r = PyObject_SetAttrString(wrapper, "_zolvex_owner", cap);
    Py_DECREF(cap);
    return r;
}

PyObject* pyzolvex_ids_array(zolvex_result_ids_s* rec, void* owner) {
    if (!rec)
        Py_RETURN_NONE;
    // The array never reaches past outputs x count ids: a bulk answer of no
    // rows (outputs 0, count still k, a token buffer) has no ids at all.
    npy_intp count = rec->count > 0 ? rec->count : 0;
    npy_intp dims[2];
    int nd;
    if (rec->outputs == 1) {
        nd = 1;
        dims[0] = count;
    } else {
        nd = 2;
        dims[0] = rec->outputs > 0 ? rec->outputs : 0;
        dims[1] = count;
    }
    return array_over(nd, dims, NPY_INT32, rec->ids, rec->alloced == 1, owner);
}

PyObject* pyzolvex_dists_array(zolvex_result_dists_s* rec, void* owner) {
    if (!rec)
        Py_RETURN_NONE;
    npy_intp dims[1] = {rec->count > 0 ? rec->count : 0};
    return array_over(1, dims, NPY_FLOAT32, rec->dists, rec->alloced == 1, owner);
}
