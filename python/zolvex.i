// The extension module _zolvex: what Python sees of the core library.
//
// Generated at build time with `swig -c++ -python -builtin -threads`. The
// declarations below are the Python view of include/zolvex.h (in the order the
// module publishes them); the compiler checks every call against the real
// header. Conversions: integers are what Python takes as integers (ints and
// objects with __index__, such as NumPy's) in the signed 32-bit range
// (uint32_t and uint64_t parameters take their bits from it, results come out
// signed), floats are what float() takes (NumPy's floats included), vectors
// are NumPy arrays or sequences of numbers, results come back as NumPy arrays
// over the core's buffers. Every core call runs with the interpreter lock
// released, except the few that touch Python objects.
%module(directors="1") zolvex

%begin %{
// A type table of our own: nothing is shared with other generated modules.
#define SWIG_TYPE_TABLE zolvex
#define PY_ARRAY_UNIQUE_SYMBOL PyArray_API_zolvex

// The interpreter lock is taken and given back by our rule, not by SWIG's
// guard objects. A thread that takes the lock back while the interpreter
// finalises is ended by it with a forced unwind, which may not pass through
// a destructor (std::terminate, an abort at exit): the wrappers release and
// take it back by plain calls, and the blocks that touch Python objects
// (the runtime's references among them, which take it in their destructors)
// ask pyzolvex, which stops such a thread for good instead (pyzolvex.h).
#define SWIG_PYTHON_NO_USE_GIL
int pyzolvex_lock_enter();
void pyzolvex_lock_leave(int state);
class zolvex_lock_block {
public:
    zolvex_lock_block() : state_(pyzolvex_lock_enter()) {}
    ~zolvex_lock_block() { end(); }
    zolvex_lock_block(const zolvex_lock_block&) = delete;
    zolvex_lock_block& operator=(const zolvex_lock_block&) = delete;
    void end() {
        if (held_) {
            held_ = false;
            pyzolvex_lock_leave(state_);
        }
    }

private:
    int state_;
    bool held_ = true;
};
#define SWIG_PYTHON_THREAD_BEGIN_BLOCK zolvex_lock_block _swig_thread_block
#define SWIG_PYTHON_THREAD_END_BLOCK _swig_thread_block.end()
#define SWIG_PYTHON_THREAD_BEGIN_ALLOW PyThreadState* _swig_thread_allow = PyEval_SaveThread()
#define SWIG_PYTHON_THREAD_END_ALLOW PyEval_RestoreThread(_swig_thread_allow)
%}

%{
#include <float.h>
#include <math.h>

#include "python/pyzolvex.h"

// A method's hold of its object (arg1) for the call (pyzolvex_enter), or
// the error of a destroyed object: the prologue of the checked methods.
#define ZOLVEX_HOLD(METHOD, KIND)                   \
    void* zolvex_hold = pyzolvex_enter(arg1);       \
    if (!zolvex_hold) {                             \
        pyzolvex_raise_destroyed(METHOD, KIND);     \
        SWIG_fail;                                  \
    }

// An instance of a Python subclass whose base initialisation never ran holds
// no native object: it converts to nothing (a TypeError), never to a null
// pointer that a method would then use.
static int zolvex_convert_ptr(PyObject* obj, void** ptr, swig_type_info* ty, int flags, int* own) {
    if (obj && obj != Py_None) {
        SwigPyObject* sobj = SWIG_Python_GetSwigThis(obj);
        if (sobj && !sobj->ty)
            return SWIG_ERROR;
    }
    return SWIG_Python_ConvertPtrAndOwn(obj, ptr, ty, flags, own);
}
#undef SWIG_Python_ConvertPtr
#define SWIG_Python_ConvertPtr(obj, pptr, type, flags) zolvex_convert_ptr(obj, pptr, type, flags, 0)
#undef SWIG_ConvertPtrAndOwn
#define SWIG_ConvertPtrAndOwn(obj, pptr, type, flags, own) zolvex_convert_ptr(obj, pptr, type, flags, own)
%}

%include "numpy.i"
%include "docstrings.i"

%{
// "<Zolvex Object of type 'Zolvex *' at 0x...>": the text form of every wrapper.
static PyObject* zolvex_object_repr(PyObject* self) {
    SwigPyObject* v = (SwigPyObject*)self;
    const char* name = SWIG_TypePrettyName(v->ty);
    return PyUnicode_FromFormat("<Zolvex Object of type '%s' at %p>", name ? name : "unknown", (void*)v);
}

static PyObject* zolvex_object_repr_method(PyObject* self, PyObject*) { return zolvex_object_repr(self); }

static PyMethodDef zolvex_object_repr_def = {"__repr__", zolvex_object_repr_method, METH_NOARGS, NULL};

// The common base of all wrapper types: name and text form are ours. Runs
// before any wrapper type is made ready, so all of them inherit the slot.
static int zolvex_prepare_base(void) {
    PyTypeObject* base = SwigPyObject_type();
    base->tp_name = "ZolvexObject";
    base->tp_repr = zolvex_object_repr;
    PyObject* descr = PyDescr_NewMethod(base, &zolvex_object_repr_def);
    if (!descr)
        return -1;
    int r = PyDict_SetItemString(base->tp_dict, "__repr__", descr);
    Py_DECREF(descr);
    PyType_Modified(base);
    return r;
}
%}

%{
// The generated disown_ functions take their reference with the interpreter
// lock released; these replace them and keep it.
#define ZOLVEX_LOCKED_DISOWN(CLASS)                                                                  \
    static PyObject* zolvex_disown_##CLASS(PyObject*, PyObject* arg) {                               \
        void* argp = 0;                                                                              \
        int res = SWIG_ConvertPtr(arg, &argp, SWIGTYPE_p_##CLASS, 0);                                \
        if (!SWIG_IsOK(res)) {                                                                       \
            SWIG_Error(SWIG_ArgError(res), "in method 'disown_" #CLASS "', argument 1 of type '" #CLASS " *'"); \
            return NULL;                                                                             \
        }                                                                                            \
        Swig::Director* director = SWIG_DIRECTOR_CAST(reinterpret_cast<CLASS*>(argp));               \
        if (director)                                                                                \
            director->swig_disown();                                                                 \
        Py_RETURN_NONE;                                                                              \
    }
ZOLVEX_LOCKED_DISOWN(ZolvexQueryListener)
ZOLVEX_LOCKED_DISOWN(ZolvexBulkQueryListener)
ZOLVEX_LOCKED_DISOWN(ZolvexIndexListener)

static PyMethodDef zolvex_disown_defs[] = {
    {"disown_ZolvexQueryListener", zolvex_disown_ZolvexQueryListener, METH_O, NULL},
    {"disown_ZolvexBulkQueryListener", zolvex_disown_ZolvexBulkQueryListener, METH_O, NULL},
    {"disown_ZolvexIndexListener", zolvex_disown_ZolvexIndexListener, METH_O, NULL},
};

static int zolvex_install_disown(PyObject* dict) {
    for (PyMethodDef& def : zolvex_disown_defs) {
        PyObject* fn = PyCFunction_New(&def, NULL);
        if (!fn || PyDict_SetItemString(dict, def.ml_name, fn) < 0) {
            Py_XDECREF(fn);
            return -1;
        }
        Py_DECREF(fn);
    }
    return 0;
}
%}

%init %{
    if (zolvex_prepare_base() < 0 || zolvex_install_disown(md) < 0)
        return NULL;
    if (pyzolvex_import_numpy() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return NULL;
    }
    if (pyzolvex_gate_open() < 0)
        return NULL;
%}

// ---------------------------------------------------------------- wrappers of core objects

// Every wrapper of an index, query session or bulk query, returned or
// handed to a listener, is listed with its object's record, and released
// wrappers leave the list: destroy() lets go of all of them (pyzolvex.h).
%typemap(out) Zolvex*, ZolvexQuery*, ZolvexBulkQuery* {
    $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, 0);
    if (!pyzolvex_wrapped($result, $1)) {
        Py_CLEAR($result);
        PyErr_NoMemory();
        SWIG_fail;
    }
}
%typemap(directorin) Zolvex*, ZolvexQuery*, ZolvexBulkQuery* {
    $input = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, 0);
    pyzolvex_wrapped((PyObject*)$input, $1);
}
%feature("python:tp_hash") "zolvex_wrapper_hash";
%feature("python:tp_richcompare") "zolvex_wrapper_richcompare";
%{
static destructor zolvex_core_dealloc_of[3];
template <int I>
static void zolvex_core_dealloc(PyObject* self) {
    pyzolvex_unwrapped(self);
    zolvex_core_dealloc_of[I](self);
}

// Wrappers hash and compare by the native pointer, except those of the core
// objects: by the object they were made for, all their life (pyzolvex.h),
// so that no two objects' wrappers match, destroyed or not, and none moves
// in a set or dict. Against another wrapper, one of a core object matches
// by its pointer while it has one (a 'void *' holder of its address).
static Py_hash_t zolvex_wrapper_hash(PyObject* self) {
    Py_hash_t hash;
    if (pyzolvex_identity(self, &hash))
        return hash;
    return SwigPyObject_hash(self);
}

static PyObject* zolvex_wrapper_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !SwigPyObject_Check(self) || !SwigPyObject_Check(other))
        Py_RETURN_NOTIMPLEMENTED;
    const void* a = pyzolvex_identity(self, NULL);
    const void* b = pyzolvex_identity(other, NULL);
    void* pa = ((SwigPyObject*)self)->ptr;
    void* pb = ((SwigPyObject*)other)->ptr;
    bool same = a && b ? a == b : a || b ? pa && pa == pb : pa == pb;
    return PyBool_FromLong(same == (op == Py_EQ));
}

template <int I>
static int zolvex_hook_dealloc(swig_type_info* ty) {
    SwigPyClientData* cd = ty ? (SwigPyClientData*)ty->clientdata : NULL;
    if (!cd || !cd->pytype || !cd->pytype->tp_dealloc) {
        PyErr_SetString(PyExc_ImportError, "zolvex: a core object type is not ready");
        return -1;
    }
    zolvex_core_dealloc_of[I] = cd->pytype->tp_dealloc;
    cd->pytype->tp_dealloc = zolvex_core_dealloc<I>;
    return 0;
}
%}

// ---------------------------------------------------------------- integers
//
// An integer argument is what Python itself takes as an integer
// (operator.index): an int (bool included) or any object with __index__,
// such as NumPy's integers, within the signed 32-bit range. Floats are not.
// Whatever the argument's own conversion raises but TypeError (a Ctrl-C in
// its __index__, say) reaches the caller as it was raised.
%fragment("zolvex_numbers", "header") %{
// A conversion's code beyond SWIG's: the argument raised, and its exception
// stays pending for the caller.
#define ZOLVEX_RAISED (-100)
#define ZOLVEX_INT_RANGE " (an integer from -2147483648 to 2147483647)"

// The exception the argument's conversion left: a TypeError says it is no
// number of the kind (the caller's text replaces it); any other passes on.
static int zolvex_raised(void) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
        return ZOLVEX_RAISED;
    PyErr_Clear();
    return SWIG_TypeError;
}

static int zolvex_as_int(PyObject* obj, int* val) {
    PyObject* n = PyNumber_Index(obj);
    if (!n)
        return zolvex_raised();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
    Py_DECREF(n);
    if (v == -1 && !overflow && PyErr_Occurred())
        return zolvex_raised();
    if (overflow || v < INT_MIN || v > INT_MAX)
        return SWIG_OverflowError;
    if (val)
        *val = (int)v;
    return SWIG_OK;
}

// An overload's check of an integer: an object Python takes as an integer,
// whatever its value, so that the overload meant is called and tells what
// is wrong with it (OverflowError with the range). Calls nothing in Python.
static int zolvex_is_int(PyObject* obj) { return PyLong_Check(obj) || PyIndex_Check(obj); }
%}

// A failed number argument: its own exception, else the argument's text
// (with the range for an integer out of it).
%define %zolvex_number_fail(code, type, name, argn, range)
if (code == ZOLVEX_RAISED)
    SWIG_fail;
SWIG_exception_fail(SWIG_ArgError(code), code == SWIG_OverflowError ? %argfail_fmt(type, name, argn) range
                                                                    : %argfail_fmt(type, name, argn));
%enddef

%typemap(in, fragment="zolvex_numbers") int (int val, int ecode = 0) {
    ecode = zolvex_as_int($input, &val);
    if (!SWIG_IsOK(ecode)) {
        %zolvex_number_fail(ecode, "$type", $symname, $argnum, ZOLVEX_INT_RANGE)
    }
    $1 = ($1_ltype)val;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_INT32, fragment="zolvex_numbers") int {
    $1 = zolvex_is_int($input);
}
%apply int { Zolvex::DistanceType };

// A float argument is what Python's float() takes: a float, an integer or any
// object with __float__ or __index__, such as NumPy's floats of every width.
// Finite values beyond float's range are refused, as SWIG's own rule does.
%fragment("zolvex_as_float", "header", fragment="zolvex_numbers") %{
static int zolvex_is_float(PyObject* obj) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj))
        return 0;
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    return PyFloat_Check(obj) || PyLong_Check(obj) || (nb && (nb->nb_float || nb->nb_index));
}

static int zolvex_as_float(PyObject* obj, float* val) {
    if (!zolvex_is_float(obj))
        return SWIG_TypeError;
    double d;
    if (PyFloat_Check(obj) || (!PyLong_Check(obj) && Py_TYPE(obj)->tp_as_number->nb_float)) {
        d = PyFloat_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred())
            return zolvex_raised();
    } else {
        // An integer: one too large for a double is out of range.
        PyObject* n = PyNumber_Index(obj);
        if (!n)
            return zolvex_raised();
        d = PyLong_AsDouble(n);
        Py_DECREF(n);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError))
                return zolvex_raised();
            PyErr_Clear();
            return SWIG_OverflowError;
        }
    }
    if (isfinite(d) && (d > FLT_MAX || d < -FLT_MAX))
        return SWIG_OverflowError;
    if (val)
        *val = (float)d;
    return SWIG_OK;
}
%}
%typemap(in, fragment="zolvex_as_float") float (float val, int ecode = 0) {
    ecode = zolvex_as_float($input, &val);
    if (!SWIG_IsOK(ecode)) {
        %zolvex_number_fail(ecode, "$type", $symname, $argnum, "")
    }
    $1 = val;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_FLOAT, fragment="zolvex_as_float") float {
    $1 = zolvex_is_float($input);
}
//
// The fixed-width types are names of their own here (not typedefs of the
// built-in ones), so messages and pointer holders say 'uint32_t *'.
%apply int { int32_t };
//
// uint32_t and uint64_t go by the int rule, their bits passed on (-1 arrives
// as all ones); results are the low 32 bits read signed.
%typemap(in, fragment="zolvex_numbers") uint32_t (int val, int ecode = 0) {
    ecode = zolvex_as_int($input, &val);
    if (!SWIG_IsOK(ecode)) {
        %zolvex_number_fail(ecode, "$type", $symname, $argnum, ZOLVEX_INT_RANGE)
    }
    $1 = (uint32_t)val;
}
%typemap(in, fragment="zolvex_numbers") uint64_t (int val, int ecode = 0) {
    ecode = zolvex_as_int($input, &val);
    if (!SWIG_IsOK(ecode)) {
        %zolvex_number_fail(ecode, "$type", $symname, $argnum, ZOLVEX_INT_RANGE)
    }
    $1 = (uint64_t)(int64_t)val;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_INT32, fragment="zolvex_numbers") uint32_t, uint64_t {
    $1 = zolvex_is_int($input);
}
%typemap(out) uint32_t "$result = PyLong_FromLong((long)(int32_t)$1);"
%typemap(out) uint64_t "$result = PyLong_FromLong((long)(int32_t)(uint32_t)$1);"
%typemap(directorin) uint32_t "$input = PyLong_FromLong((long)(int32_t)$1);"

// ---------------------------------------------------------------- vectors

%define %zolvex_vector_check(TYPEMAP)
%typemap(typecheck, precedence=SWIG_TYPECHECK_FLOAT_ARRAY, fragment="NumPy_Macros") TYPEMAP {
    $1 = is_array($input) || PySequence_Check($input);
}
%typemap(freearg) TYPEMAP {
    if (is_new_object$argnum && array$argnum) {
        Py_DECREF(array$argnum);
    }
}
%enddef

// A length of 0 would tell the core to trust the caller for one whole vector:
// an empty vector goes as no data with a length no index has, which the core
// refuses as it refuses any wrong dimension, without reading.
%{
#define ZOLVEX_NO_LENGTH (-1)
%}

// One vector: data and its length.
%typemap(in, fragment="NumPy_Fragments") (const float* vector, int dim) (PyObject* array = NULL, int is_new_object = 0) {
    array = pyzolvex_float_array($input, &is_new_object);
    if (!array || !require_dimensions((PyArrayObject*)array, 1))
        SWIG_fail;
    $1 = ($1_ltype)array_data(array);
    $2 = (int)array_size(array, 0);
    if ($2 == 0) {
        $1 = NULL;
        $2 = ZOLVEX_NO_LENGTH;
    }
}
%zolvex_vector_check((const float* vector, int dim))

// Rows of vectors: data, number of rows, length of a row.
%typemap(in, fragment="NumPy_Fragments") (const float* vectors, int count, int dim) (PyObject* array = NULL, int is_new_object = 0) {
    array = pyzolvex_float_array($input, &is_new_object);
    if (!array || !require_dimensions((PyArrayObject*)array, 2))
        SWIG_fail;
    $1 = ($1_ltype)array_data(array);
    $2 = (int)array_size(array, 0);
    $3 = (int)array_size(array, 1);
    if ($3 == 0) {
        $1 = NULL;
        $3 = ZOLVEX_NO_LENGTH;
    }
}
%zolvex_vector_check((const float* vectors, int count, int dim))

// normalize() rewrites the caller's own float32 array, so it must be one it
// may write (not, say, a view of an immutable bytes object).
%{
#define ZOLVEX_READ_ONLY_TEXT \
    "Array must be writeable: normalize() rewrites a float32 array in place.  A read-only array was given"
%}
%typemap(in, fragment="NumPy_Fragments") (float* v_inplace, int dim) (PyArrayObject* given = NULL) {
    given = obj_to_array_no_conversion($input, NPY_FLOAT);
    if (!given || !require_dimensions(given, 1) || !require_contiguous(given) || !require_native(given))
        SWIG_fail;
    if (!PyArray_ISWRITEABLE(given)) {
        PyErr_SetString(PyExc_ValueError, ZOLVEX_READ_ONLY_TEXT);
        SWIG_fail;
    }
    $1 = ($1_ltype)array_data(given);
    $2 = (int)array_size(given, 0);
}

// ---------------------------------------------------------------- results

// A result request reads the core's answer and makes it into its Python
// object in its turn (pyzolvex.h). A view of a session's buffer keeps the
// session (arg1) from ending. A session destroyed (from another thread)
// while the call ran raises as after destroy(); the call's hold kept it
// alive for its answer, which is let go.
%{
static PyObject* zolvex_answer_object(zolvex_result_ids_s* rec, void* owner) { return pyzolvex_ids_array(rec, owner); }
static PyObject* zolvex_answer_object(zolvex_result_dists_s* rec, void* owner) {
    return pyzolvex_dists_array(rec, owner);
}
static PyObject* zolvex_answer_object(zolvex_results_s* rec, void* owner) {
    PyObject* r = SWIG_InternalNewPointerObj(SWIG_as_voidptr(rec), SWIGTYPE_p_zolvex_results_s, 0);
    if (r && rec && pyzolvex_keep_owner(r, owner) < 0)
        Py_CLEAR(r);
    return r;
}
%}
%define %zolvex_result_request(NAME, KIND)
%exception NAME {
    ZOLVEX_HOLD("$symname", KIND)
    void* zolvex_turn = pyzolvex_results_turn(zolvex_hold);
    $action
    resultobj = zolvex_answer_object(result, arg1);
    if (resultobj && !pyzolvex_alive(arg1)) {
        Py_CLEAR(resultobj);  // frees a copy the call made
        pyzolvex_raise_destroyed("$symname", KIND);
    }
    pyzolvex_results_done(zolvex_turn);
    pyzolvex_leave(zolvex_hold);
    if (!resultobj)
        SWIG_fail;
}
%enddef
%zolvex_result_request(ZolvexQuery::getResults, PYZOLVEX_QUERY)
%zolvex_result_request(ZolvexQuery::getResultIds, PYZOLVEX_QUERY)
%zolvex_result_request(ZolvexQuery::getResultDists, PYZOLVEX_QUERY)
%zolvex_result_request(ZolvexBulkQuery::getResultIds, PYZOLVEX_BULK)
%zolvex_result_request(ZolvexBulkQuery::getResults, PYZOLVEX_BULK)
// A bulk query's start frees and rewrites the record its result requests
// read: it takes their turn, once no callback is owed (pyzolvex.h).
%exception ZolvexBulkQuery::query {
    ZOLVEX_HOLD("$symname", PYZOLVEX_BULK)
    if (!pyzolvex_bulk_turn(zolvex_hold)) {
        pyzolvex_leave(zolvex_hold);
        pyzolvex_raise_destroyed("$symname", PYZOLVEX_BULK);
        SWIG_fail;
    }
    if (pyzolvex_bulk_yields(zolvex_hold)) {
        result = -1;
    } else {
        unsigned zolvex_owed = pyzolvex_bulk_owe(zolvex_hold);
        $action
        pyzolvex_bulk_started(zolvex_hold, zolvex_owed, result);
    }
    pyzolvex_results_done(zolvex_hold);
    pyzolvex_leave(zolvex_hold);
}
// A session's next query from its own result callback waits for another
// thread's result request to read its answer first (pyzolvex.h).
%define %zolvex_session_start(NAME)
%exception NAME {
    ZOLVEX_HOLD("$symname", PYZOLVEX_QUERY)
    void* zolvex_turn = pyzolvex_query_turn(zolvex_hold);
    $action
    pyzolvex_results_done(zolvex_turn);
    pyzolvex_leave(zolvex_hold);
}
%enddef
%zolvex_session_start(ZolvexQuery::query)
%zolvex_session_start(ZolvexQuery::more)
%zolvex_session_start(ZolvexQuery::refine)
// printResults reads what the last request left in the bulk query's record.
%exception ZolvexBulkQuery::printResults {
    ZOLVEX_HOLD("$symname", PYZOLVEX_BULK)
    void* zolvex_turn = pyzolvex_results_turn(zolvex_hold);
    $action
    pyzolvex_results_done(zolvex_turn);
    pyzolvex_leave(zolvex_hold);
}
// The Python object was made above.
%typemap(out) zolvex_result_ids_s* getResultIds, zolvex_result_ids_s* getResults, zolvex_result_dists_s* getResultDists,
              zolvex_results_s* getResults ""
// The stored object, as a new reference.
%typemap(out) PyObject* getObject {
    $result = $1 ? $1 : Py_None;
    Py_INCREF($result);
}

// ---------------------------------------------------------------- module functions

%nothreadallow zolvex_add_listener;

// A new core object is recorded as it reaches Python (see pyzolvex.h).
%define %zolvex_tracks(NAME, KIND, PARENT)
%exception NAME {
    $action
    pyzolvex_track(result, KIND, PARENT);
}
%enddef
%zolvex_tracks(createInstance, PYZOLVEX_INDEX, NULL)
%zolvex_tracks(createOnDiskInstance, PYZOLVEX_INDEX, NULL)

int zolvex_init(const char* path, const char* second, const char* third);
Zolvex* createInstance(int dim);
Zolvex* createOnDiskInstance(int dim, const char* path, const char* name);
ZolvexUtils* getUtilsInstance();

#define BRIMTO_READAS_AUTO 0
#define BRIMTO_READAS_BYTES 1
#define BRIMTO_READAS_UNICODE 2
#define BRIMTO_READAS_MAX 2
#define ZOLVEX_INTERFACE_VERSION 1

// ---------------------------------------------------------------- records

%rename(ZolvexResults) zolvex_results_s;
%rename(ZolvexResultIds) zolvex_result_ids_s;
%rename(ZolvexResultDists) zolvex_result_dists_s;
%rename(ZolvexFloatData) zolvex_float_s;
%rename(ZolvexShardConfig) zolvex_sharconf_s;
%rename(ZolvexIDs) zolvex_ids_s;

typedef struct zolvex_results_s {
    int32_t count;
    int32_t alloced;
    int32_t merge_index;
    uint32_t* ids;
    float* dists;
} ZolvexResults;

typedef struct zolvex_result_ids_s {
    int32_t count;
    int32_t outputs;
    int32_t alloced;
    uint32_t* ids;
} ZolvexResultIds;

typedef struct zolvex_result_dists_s {
    int32_t count;
    int32_t alloced;
    float* dists;
} ZolvexResultDists;

typedef struct zolvex_float_s {
    int32_t count;
    int32_t alloced;
    float* data;
} ZolvexFloatData;

typedef struct zolvex_sharconf_s {
    uint32_t total;
    uint32_t id;
    char* path;
} ZolvexShardConfig;

// The path text is the module's own copy (made by the attribute's setter).
%extend zolvex_sharconf_s {
    ~zolvex_sharconf_s() {
        delete[] $self->path;
        delete $self;
    }
}

typedef struct zolvex_ids_s {
    uint32_t start;
    uint32_t end;
} ZolvexIDs;

// ---------------------------------------------------------------- listeners

%feature("director") ZolvexQueryListener;
%feature("director") ZolvexBulkQueryListener;
%feature("director") ZolvexIndexListener;

// Their constructors can fail between releasing and taking back the lock:
// they keep it.
%nothreadallow ZolvexQueryListener::ZolvexQueryListener;
%nothreadallow ZolvexBulkQueryListener::ZolvexBulkQueryListener;
%nothreadallow ZolvexIndexListener::ZolvexIndexListener;

// Reference counts change only with the interpreter lock held.
%feature("nothreadallow") disown_ZolvexQueryListener;
%feature("nothreadallow") disown_ZolvexBulkQueryListener;
%feature("nothreadallow") disown_ZolvexIndexListener;

// A failing callback never leaves the bridge as an exception: it is reported
// as unraisable and the core's thread goes on (a filter then answers 0).
%define %zolvex_callback_errors(METHOD, TEXT)
%feature("director:except") METHOD {
    if ($error != NULL) {
        pyzolvex_report(TEXT);
    }
}
%enddef
%zolvex_callback_errors(ZolvexQueryListener::ZolvexOnFilter, "Error detected when calling 'ZolvexQueryListener.ZolvexOnFilter'")
%zolvex_callback_errors(ZolvexQueryListener::ZolvexOnResult, "Error detected when calling 'ZolvexQueryListener.ZolvexOnResult'")
%zolvex_callback_errors(ZolvexBulkQueryListener::ZolvexOnResult, "Error detected when calling 'ZolvexBulkQueryListener.ZolvexOnResult'")
%zolvex_callback_errors(ZolvexIndexListener::ZolvexOnIndexUpdate, "Error detected when calling 'ZolvexIndexListener.ZolvexOnIndexUpdate'")

// The filter's answer is its truth value, whatever its type (a NumPy bool
// or integer from a mask included); one whose truth value cannot be had is
// reported and keeps the candidate.
%typemap(directorout) int ZolvexOnFilter {
    int swig_val = 0;
    if ($input) {
        swig_val = PyObject_IsTrue($input);
        if (swig_val < 0) {
            pyzolvex_report("in output value of type 'int'");
            swig_val = 0;
        }
    }
    $result = swig_val;
}

// A listener released while the interpreter shuts down keeps its native
// part: a callback the exit gate gave up on may still be running in it.
%define %zolvex_listener_release(CLASS)
%feature("action") CLASS::~CLASS {
    if (pyzolvex_listener_may_free())
        delete arg1;
}
%enddef
%zolvex_listener_release(ZolvexQueryListener)
%zolvex_listener_release(ZolvexBulkQueryListener)
%zolvex_listener_release(ZolvexIndexListener)

class ZolvexQueryListener {
public:
    virtual ~ZolvexQueryListener();
    virtual int ZolvexOnFilter(ZolvexQuery* q, uint32_t id);
    virtual void ZolvexOnResult(ZolvexQuery* q) = 0;
};

class ZolvexBulkQueryListener {
public:
    virtual ~ZolvexBulkQueryListener();
    virtual void ZolvexOnResult(ZolvexBulkQuery* q) = 0;
};

class ZolvexIndexListener {
public:
    virtual ~ZolvexIndexListener();
    virtual void ZolvexOnIndexUpdate(Zolvex* index, uint32_t count, uint32_t total) = 0;
};

// ---------------------------------------------------------------- core objects

// No wrapper reaches a core object that was destroyed, through whichever
// wrapper: every method checks first, and holds the object while it runs
// (a destroy() from another thread waits for it; one from a callback ends
// the object after the last call in it).
// destroy() ends the object once (every later one waits for that end) and
// lets go of its wrapper's pointer; a wrapper that owns its object ends it
// the same way. Both keep the interpreter lock: pyzolvex_destroy releases it
// while it waits for calls elsewhere and around the core call itself.
%{
void pyzolvex_let_go(PyObject* self) {
    SwigPyObject* sobj = SWIG_Python_GetSwigThis(self);
    if (sobj)
        sobj->ptr = 0;
}
// The Python object of a listener (every listener is one made in Python).
static PyObject* zolvex_listener_self(Swig::Director* director) {
    return director ? director->swig_get_self() : NULL;
}
%}

%define %zolvex_checked(CLASS, KIND)
%exception {
    ZOLVEX_HOLD("$symname", KIND)
    $action
    pyzolvex_leave(zolvex_hold);
}
// Through the module, never straight to the core, and by the wrapper: one
// whose object was destroyed (its pointer let go of) waits for its end too.
%exception CLASS::destroy {
    pyzolvex_destroy_wrapper(self, arg1);
    pyzolvex_let_go(self);
}
%nothreadallow CLASS::destroy;
%feature("action") CLASS::~CLASS {
    pyzolvex_destroy(arg1, true);
}
%exception CLASS::~CLASS {
    $action
}
%nothreadallow CLASS::~CLASS;
%enddef

%define %zolvex_checked_creation(NAME, KIND)
%exception NAME {
    ZOLVEX_HOLD("$symname", PYZOLVEX_INDEX)
    $action
    pyzolvex_track(result, KIND, arg1);
    if (!pyzolvex_leave(zolvex_hold)) {
        // The index was destroyed meanwhile: so is what was made in it.
        pyzolvex_destroy(result, false);
        pyzolvex_raise_destroyed("$symname", PYZOLVEX_INDEX);
        SWIG_fail;
    }
}
%enddef
%zolvex_checked_creation(Zolvex::createQuerySession, PYZOLVEX_QUERY)
%zolvex_checked_creation(Zolvex::createBulkQuerySession, PYZOLVEX_BULK)

// The listener setters hold the listener's Python object (pyzolvex.h).
%nothreadallow ZolvexQuery::setListener;
%nothreadallow ZolvexBulkQuery::setListener;
%nothreadallow Zolvex::setIndexListener;

%pythonnondynamic ZolvexQuery;
%pythonnondynamic ZolvexBulkQuery;
%pythonnondynamic Zolvex;

// Methods that change reference counts keep the interpreter lock throughout.
%nothreadallow ZolvexQuery::getObject;
%nothreadallow ZolvexQuery::setObject;
%nothreadallow ZolvexQuery::releaseObject;
%nothreadallow Zolvex::getObject;
%nothreadallow Zolvex::setObject;
%nothreadallow Zolvex::releaseObject;
%nothreadallow Zolvex::addListener_notinuse;

%rename(getResults) ZolvexQuery::getResultIds(int);

%zolvex_checked(ZolvexQuery, PYZOLVEX_QUERY)
class ZolvexQuery {
public:
    virtual ~ZolvexQuery();
    virtual void destroy() = 0;
    virtual Zolvex* getParent() = 0;
    virtual uint32_t getSessionId() = 0;
    %extend {
        PyObject* getObject() { return (PyObject*)$self->getObject(); }
        void setObject(PyObject* obj) {
            Py_INCREF(obj);
            $self->setObject(obj);
        }
        void setListener(ZolvexQueryListener* listener, int enableFilter = 0) {
            ZolvexCoreQueryListener* bridge =
                pyzolvex_set_listener($self, listener, zolvex_listener_self(SWIG_DIRECTOR_CAST(listener)));
            Py_BEGIN_ALLOW_THREADS;
            $self->setListener(bridge, enableFilter);
            Py_END_ALLOW_THREADS;
        }
    }
    virtual void setUserData(void* data) = 0;
    virtual void* getUserData() = 0;
    virtual int setRadius(int radius) = 0;
    virtual int query(const float* vector, int dim, int k) = 0;
    virtual int more() = 0;
    virtual int refine() = 0;
    virtual int filter(uint32_t id) = 0;
    %extend {
        zolvex_results_s* getResults() { return $self->getResults(0); }
    }
    zolvex_result_ids_s* getResultIds(int copy);
    zolvex_result_ids_s* getResultIds();
    virtual zolvex_result_dists_s* getResultDists(int copy = 0) = 0;
    %extend {
        void releaseObject() {
            PyObject* obj = (PyObject*)$self->getObject();
            if (obj) {
                $self->setObject(NULL);
                Py_DECREF(obj);
            }
        }
    }
};

%zolvex_checked(ZolvexBulkQuery, PYZOLVEX_BULK)
class ZolvexBulkQuery {
public:
    virtual ~ZolvexBulkQuery();
    virtual void destroy() = 0;
    %extend {
        void setListener(ZolvexBulkQueryListener* listener) {
            pyzolvex_set_listener($self, listener, zolvex_listener_self(SWIG_DIRECTOR_CAST(listener)));
        }
    }
    virtual void setUserData(void* data) = 0;
    virtual void* getUserData() = 0;
    virtual int setRadius(int radius) = 0;
    virtual int query(const float* vectors, int count, int dim, int k) = 0;
    virtual zolvex_result_ids_s* getResultIds(int copy) = 0;
    %extend {
        zolvex_result_ids_s* getResults() { return $self->getResultIds(0); }
    }
    virtual void printResults() = 0;
};

// Adds to one index take turns (pyzolvex.h): each call gets the consecutive
// ids of its own rows.
%define %zolvex_add(NAME)
%exception NAME {
    ZOLVEX_HOLD("$symname", PYZOLVEX_INDEX)
    if (!pyzolvex_adds_turn(zolvex_hold)) {
        pyzolvex_leave(zolvex_hold);
        pyzolvex_raise_destroyed("$symname", PYZOLVEX_INDEX);
        SWIG_fail;
    }
    $action
    pyzolvex_adds_done(zolvex_hold);
    pyzolvex_leave(zolvex_hold);
}
%enddef
%zolvex_add(Zolvex::addVector)
%zolvex_add(Zolvex::addVectors)

%rename(distance_vectors) Zolvex::distance(const float*, const float*);
%rename(distance_by_id) Zolvex::distance(uint32_t, const float*);

%zolvex_checked(Zolvex, PYZOLVEX_INDEX)
class Zolvex {
public:
    enum DistanceType { L2Square = 0, L2 = 1, Cosine = 2, InnerProduct = 3, L1 = 4 };
    static const int Unnormalized = 0;
    static const int Normalized = 1;

    virtual ~Zolvex();
    virtual int getId() = 0;
    virtual void destroy() = 0;
    %extend {
        PyObject* getObject() { return (PyObject*)$self->getObject(); }
        void setObject(PyObject* obj) {
            Py_INCREF(obj);
            $self->setObject(obj);
        }
    }
    virtual void* get_base(int type) = 0;
    virtual void this_is_preproduction_software(int agree) = 0;
    virtual void validateParameters(int validate) = 0;
    %extend {
        void setIndexListener(ZolvexIndexListener* listener, uint32_t count = 0) {
            ZolvexCoreIndexListener* bridge =
                pyzolvex_set_listener($self, listener, zolvex_listener_self(SWIG_DIRECTOR_CAST(listener)));
            Py_BEGIN_ALLOW_THREADS;
            $self->setIndexListener(bridge, count);
            Py_END_ALLOW_THREADS;
        }
    }
    virtual void syncToDisk(uint32_t interval) = 0;
    virtual void setAllocationUnits(uint32_t units) = 0;
    virtual void enableDiskCache(uint64_t size) = 0;
    virtual void testDiskPerformance(const char* path, uint32_t block_size, uint32_t file_size, int duration,
                                     int forced) = 0;
    virtual void enableHugePages(int enable) = 0;
    virtual void setNUMANode(int node) = 0;
    virtual void setQuantization(int algo) = 0;
    virtual void setQuantizationThreshold(float threshold) = 0;
    virtual void setPatternProbes(int probes) = 0;
    virtual int setConstellationSize(int size) = 0;
    virtual int setRadius(int radius, int level = -1) = 0;
    virtual void setThreads(int threads) = 0;
    virtual void setQueryThreads(int threads, int maxqueue) = 0;
    virtual void setIndexOptimization(int val) = 0;
    virtual void setSearchOptimization(int val) = 0;
    virtual void setDistanceType(Zolvex::DistanceType distance_type) = 0;
    virtual void setMipsMode() = 0;
    virtual void setNormalize(int enable) = 0;
    virtual void enableDuplicateDetection(int level) = 0;
    virtual int isIndexed(const float* vector) = 0;
    virtual int isDuplicate(const float* vector, float threshold) = 0;
    virtual void setDuplicateThreshold(int enable, float threshold, int overwrite) = 0;
    virtual int addVector(const float* vector, int dim = 0, uint64_t mask = 0) = 0;
    virtual zolvex_ids_s addVectors(const float* vectors, int count, int dim = 0) = 0;
    virtual void deleteVector(uint32_t id, int undelete = 0) = 0;
    %extend {
        void deleteVectors(uint32_t* ids, int count, int undelete = 0) { $self->deleteVectors(ids, count, undelete); }
    }
    virtual void waitForIndexReady() = 0;
    virtual int isIndexReady() = 0;
    virtual void destroyIndexOnDelete(int destroy) = 0;
    virtual ZolvexQuery* createQuerySession(int radius = 0, int count = 0) = 0;
    virtual ZolvexBulkQuery* createBulkQuerySession(int radius = 0) = 0;
    virtual ZolvexQuery* getQuerySession(uint32_t sid) = 0;
    virtual float distance(const float* v1, const float* v2) = 0;
    virtual float distance(uint32_t id, const float* v) = 0;
    virtual void normalize(float* v_inplace, int dim) = 0;
    %extend {
        void releaseObject() {
            PyObject* obj = (PyObject*)$self->getObject();
            if (obj) {
                $self->setObject(NULL);
                Py_DECREF(obj);
            }
        }
        void addListener_notinuse(PyObject* obj) { zolvex_add_listener(obj); }
    }
};

%exception;

%rename(print_memory_usage) ZolvexUtils::printMemoryUsage;
%rename(delete_files) ZolvexUtils::deleteFiles;
%rename(get_random32) ZolvexUtils::getRandom32;
%rename(get_random32_max) ZolvexUtils::getRandom32Max;
%rename(get_random64) ZolvexUtils::getRandom64;
%rename(get_random) ZolvexUtils::getRandom;

class ZolvexUtils {
public:
    virtual void printMemoryUsage(const char* name, int level = 0) = 0;
    virtual int deleteFiles(const char* directory, int ageinseconds, const char* extension, int reverse) = 0;
    virtual uint32_t getRandom32() = 0;
    virtual uint32_t getRandom32Max(uint32_t max) = 0;
    virtual uint64_t getRandom64() = 0;
    virtual double getRandom() = 0;
    // The process-wide object is never deleted, whatever its wrapper's own flag says.
    %extend {
        ~ZolvexUtils() {}
    }
};

// ---------------------------------------------------------------- attributes

%{
// Attributes cannot be deleted: the generated setters would read a missing
// value (a crash for `thisown`). Every attribute setter goes through here.
struct zolvex_attr_s {
    getter get;
    setter set;
    void* closure;
    const char* name;
};

static PyObject* zolvex_attr_get(PyObject* obj, void* closure) {
    zolvex_attr_s* a = (zolvex_attr_s*)closure;
    return a->get(obj, a->closure);
}

static int zolvex_attr_set(PyObject* obj, PyObject* value, void* closure) {
    zolvex_attr_s* a = (zolvex_attr_s*)closure;
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s' of '%.100s' objects", a->name,
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    return a->set(obj, value, a->closure);
}

static int zolvex_guard_attr(PyGetSetDef* def) {
    if (!def->set || def->set == zolvex_attr_set)
        return 0;
    zolvex_attr_s* a = new (std::nothrow) zolvex_attr_s{def->get, def->set, def->closure, def->name};
    if (!a) {
        PyErr_NoMemory();
        return -1;
    }
    def->get = def->get ? zolvex_attr_get : NULL;
    def->set = zolvex_attr_set;
    def->closure = a;
    return 0;
}

// The module's types are ready by now; descriptors read their definition at
// every access, so changing the definitions in place reaches them.
static int zolvex_guard_attributes(PyObject* module_dict) {
    PyObject* all = PyDict_GetItemString(module_dict, "__all__");
    for (Py_ssize_t i = 0; all && i < PyList_GET_SIZE(all); i++) {
        PyObject* t = PyDict_GetItem(module_dict, PyList_GET_ITEM(all, i));
        if (!t || !PyType_Check(t))
            continue;
        PyTypeObject* type = (PyTypeObject*)t;
        for (PyGetSetDef* def = type->tp_getset; def && def->name; def++)
            if (zolvex_guard_attr(def) < 0)
                return -1;
        PyObject* own = PyDict_GetItemString(type->tp_dict, "thisown");
        if (own && PyObject_TypeCheck(own, &PyGetSetDescr_Type) &&
            zolvex_guard_attr(((PyGetSetDescrObject*)own)->d_getset) < 0)
            return -1;
    }
    return 0;
}
%}

%init %{
    if (zolvex_guard_attributes(md) < 0)
        return NULL;
    // The core object types are ready by now.
    if (zolvex_hook_dealloc<0>(SWIGTYPE_p_Zolvex) < 0 || zolvex_hook_dealloc<1>(SWIGTYPE_p_ZolvexQuery) < 0 ||
        zolvex_hook_dealloc<2>(SWIGTYPE_p_ZolvexBulkQuery) < 0)
        return NULL;
%}
