#include "python/pyzolvex.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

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

// Core threads calling into Python count themselves here; at interpreter exit
// the gate closes and waits for the ones inside, so none takes the lock of an
// interpreter that is finalising or gone.
std::atomic<bool> g_gate_open{false};
std::atomic<int> g_in_callback{0};

PyObject* close_gate(PyObject*, PyObject*) {
    g_gate_open.store(false);
    if (g_in_callback.load() > 0) {
        Py_BEGIN_ALLOW_THREADS;
        while (g_in_callback.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_close_gate_def = {"_close_callback_gate", close_gate, METH_NOARGS, nullptr};

// A failure that left a bridge as a C++ exception: report it with the lock.
void report_escape(const char* what) {
    PyGILState_STATE st = PyGILState_Ensure();
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_RuntimeError, what);
    pyzolvex_report(what);
    PyGILState_Release(st);
}

// ---------------------------------------------------------------- NumPy

void free_capsule(PyObject* cap) { free(PyCapsule_GetPointer(cap, "zolvex_free")); }

// An array over `data`; with `take` the array owns the buffer (freed with free()).
PyObject* array_over(int nd, npy_intp* dims, int type, void* data, bool take) {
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
    }
    return arr;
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
    g_gate_open.store(true);
    return 0;
}

bool pyzolvex_callback_enter() {
    g_in_callback.fetch_add(1);
    if (g_gate_open.load())
        return true;
    g_in_callback.fetch_sub(1);
    return false;
}

void pyzolvex_callback_leave() { g_in_callback.fetch_sub(1); }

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

// ---------------------------------------------------------------- bridges

int QueryListenerBridge::ZolvexOnFilter(ZolvexQuery* query, uint32_t id) {
    if (!pyzolvex_callback_enter())
        return 0;
    int answer = 0;
    try {
        answer = owner_->ZolvexOnFilter(query, id);
    } catch (const std::exception& e) {
        report_escape(e.what());
    } catch (...) {
        report_escape("Error detected when calling 'ZolvexQueryListener.ZolvexOnFilter'");
    }
    pyzolvex_callback_leave();
    return answer;
}

void QueryListenerBridge::ZolvexOnResult(ZolvexQuery* query) {
    if (!pyzolvex_callback_enter())
        return;
    try {
        owner_->ZolvexOnResult(query);
    } catch (const std::exception& e) {
        report_escape(e.what());
    } catch (...) {
        report_escape("Error detected when calling 'ZolvexQueryListener.ZolvexOnResult'");
    }
    pyzolvex_callback_leave();
}

void BulkQueryListenerBridge::ZolvexOnResult(ZolvexBulkQuery* bulk) {
    if (!pyzolvex_callback_enter())
        return;
    try {
        owner_->ZolvexOnResult(bulk);
    } catch (const std::exception& e) {
        report_escape(e.what());
    } catch (...) {
        report_escape("Error detected when calling 'ZolvexBulkQueryListener.ZolvexOnResult'");
    }
    pyzolvex_callback_leave();
}

void IndexListenerBridge::ZolvexOnIndexUpdate(Zolvex* index, uint32_t indexed, uint32_t added) {
    if (!pyzolvex_callback_enter())
        return;
    try {
        owner_->ZolvexOnIndexUpdate(index, indexed, added);
    } catch (const std::exception& e) {
        report_escape(e.what());
    } catch (...) {
        report_escape("Error detected when calling 'ZolvexIndexListener.ZolvexOnIndexUpdate'");
    }
    pyzolvex_callback_leave();
}

// ---------------------------------------------------------------- NumPy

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

PyObject* pyzolvex_ids_array(zolvex_result_ids_s* rec) {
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
    return array_over(nd, dims, NPY_INT32, rec->ids, rec->alloced == 1);
}

PyObject* pyzolvex_dists_array(zolvex_result_dists_s* rec) {
    if (!rec)
        Py_RETURN_NONE;
    npy_intp dims[1] = {rec->count > 0 ? rec->count : 0};
    return array_over(1, dims, NPY_FLOAT32, rec->dists, rec->alloced == 1);
}
