"""Integer arguments are whatever Python itself takes as an integer
(operator.index): NumPy integers included, with the same range checks and
error texts as ints; bool stays an int and floats stay refused. Against the
stand-in core library, which records what it receives."""
import operator
import warnings

import numpy as np
import pytest

import _zolvex


def _session(ix):
    return ix.createQuerySession()


# (call with a NumPy integer, what the stand-in core receives; {data} a vector's address)
ACCEPTED = [
    (lambda ix: ix.deleteVector(np.int64(7)), "deleteVector 7 0"),
    (lambda ix: ix.deleteVector(np.uint32(7), np.int8(1)), "deleteVector 7 1"),
    (lambda ix: ix.deleteVector(np.int64(-1)), "deleteVector 4294967295 0"),
    (lambda ix: ix.setRadius(np.uint8(30)), "setRadius 30 -1"),
    (lambda ix: ix.setRadius(np.int16(30), np.int32(2)), "setRadius 30 2"),
    (lambda ix: ix.setQueryThreads(np.int64(3), np.uint16(9)), "setQueryThreads 3 9"),
    (lambda ix: ix.enableDiskCache(np.int64(-1)), "enableDiskCache 18446744073709551615"),
    (lambda ix: ix.setDistanceType(np.int64(_zolvex.Zolvex.InnerProduct)), "setDistanceType 3"),
    (lambda ix: ix.createQuerySession(np.int64(50), np.int32(20)), "createQuerySession 50 20"),
    (lambda ix: ix.createBulkQuerySession(np.uint64(5)), "createBulkQuerySession 5"),
    (lambda ix: ix.addVector(np.zeros(4, np.float32), np.int64(6)), "addVector {data} 4 6"),
    (lambda ix: _session(ix).query(np.zeros(4, np.float32), np.int64(5)), "query {data} 4 5"),
    (lambda ix: _session(ix).filter(np.int32(2)), "filter 2"),
    (lambda ix: _session(ix).setRadius(np.int64(8)), "query setRadius 8"),
    (lambda ix: ix.setThreads(True), "setThreads 1"),  # bool is an int, as before
]


@pytest.mark.parametrize("call,received", ACCEPTED)
def test_numpy_integers_are_integers(index, fake, call, received):
    index.addVectors(np.eye(4, dtype=np.float32))
    call(index)
    got = fake.last_call()
    if "{data}" in received:
        assert got.startswith(received.split("{data}")[0]) and got.endswith(received.split("{data}")[1])
    else:
        assert got == received


def test_module_functions_and_records_take_numpy_integers(fake, capfd):
    ix = _zolvex.createInstance(np.int64(8))
    assert capfd.readouterr().err == "creating Zolvex instance: 8\n" and ix.getId() >= 0
    ix.destroy()
    ids = _zolvex.ZolvexIDs()
    ids.start, ids.end = np.int64(4), np.uint8(9)
    assert (ids.start, ids.end) == (4, 9)
    r = _zolvex.ZolvexResults()
    r.count = np.int16(-3)
    assert r.count == -3
    assert _zolvex.getUtilsInstance().get_random32_max(np.int64(10)) is not None
    assert fake.last_call() == "getRandom32Max 10"


class Indexable:
    """Any object with __index__ is an integer to Python."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# What an integer out of range is told, after the argument's text.
RANGE = " (an integer from -2147483648 to 2147483647)"

# (call, exception type, message): the texts of plain ints out of range or of the wrong type.
REFUSED = [
    (lambda ix: ix.getQuerySession(np.int64(2**31)), OverflowError,
     "in method 'Zolvex_getQuerySession', argument 2 of type 'uint32_t'" + RANGE),
    (lambda ix: ix.getQuerySession(np.uint64(2**64 - 1)), OverflowError,
     "in method 'Zolvex_getQuerySession', argument 2 of type 'uint32_t'" + RANGE),
    (lambda ix: ix.getQuerySession(Indexable(-2**31 - 1)), OverflowError,
     "in method 'Zolvex_getQuerySession', argument 2 of type 'uint32_t'" + RANGE),
    (lambda ix: ix.enableDiskCache(np.int64(3 * 2**30)), OverflowError,
     "in method 'Zolvex_enableDiskCache', argument 2 of type 'uint64_t'" + RANGE),
    (lambda ix: ix.setThreads(np.float64(2.0)), TypeError, "in method 'Zolvex_setThreads', argument 2 of type 'int'"),
    (lambda ix: ix.setThreads(2.0), TypeError, "in method 'Zolvex_setThreads', argument 2 of type 'int'"),
    (lambda ix: ix.setThreads(np.array([2])), TypeError, "in method 'Zolvex_setThreads', argument 2 of type 'int'"),
    (lambda ix: ix.setThreads("2"), TypeError, "in method 'Zolvex_setThreads', argument 2 of type 'int'"),
    (lambda ix: ix.setThreads(Raising(TypeError("no number"))), TypeError,
     "in method 'Zolvex_setThreads', argument 2 of type 'int'"),
    (lambda ix: ix.createQuerySession().query(np.zeros(4, np.float32), np.int64(2**40)), OverflowError,
     "in method 'ZolvexQuery_query', argument 4 of type 'int'" + RANGE),
    (lambda ix: _zolvex.createInstance(np.uint32(2**31)), OverflowError,
     "in method 'createInstance', argument 1 of type 'int'" + RANGE),
    (lambda ix: _zolvex.createInstance(np.float32(8)), TypeError,
     "in method 'createInstance', argument 1 of type 'int'"),
]


@pytest.mark.parametrize("call,error,text", REFUSED)
def test_out_of_range_and_non_integers_are_refused(index, fake, call, error, text):
    before = fake.last_call()
    with pytest.raises(error) as e:
        call(index)
    assert str(e.value) == text
    assert fake.last_call() in (before, "createQuerySession 0 0")


# Out of range is OverflowError on overloaded methods too: the overload with
# an integer there is the one meant, and it tells what the range is.
# (call, method, argument number, type text)
OVERLOADS_OUT_OF_RANGE = [
    (lambda ix: ix.deleteVector(2**31), "Zolvex_deleteVector", 2, "uint32_t"),
    (lambda ix: ix.deleteVector(np.int64(2**31)), "Zolvex_deleteVector", 2, "uint32_t"),
    (lambda ix: ix.deleteVector(0, -2**31 - 1), "Zolvex_deleteVector", 3, "int"),
    (lambda ix: ix.deleteVectors(None, 2**31), "Zolvex_deleteVectors", 3, "int"),
    (lambda ix: ix.setRadius(Indexable(2**40)), "Zolvex_setRadius", 2, "int"),
    (lambda ix: ix.setRadius(1, 2**31), "Zolvex_setRadius", 3, "int"),
    (lambda ix: ix.setIndexListener(None, 2**32), "Zolvex_setIndexListener", 3, "uint32_t"),
    (lambda ix: ix.createQuerySession(2**31), "Zolvex_createQuerySession", 2, "int"),
    (lambda ix: ix.createQuerySession(1, -2**63), "Zolvex_createQuerySession", 3, "int"),
    (lambda ix: ix.createBulkQuerySession(2**31), "Zolvex_createBulkQuerySession", 2, "int"),
    (lambda ix: ix.addVector(np.zeros(4, np.float32), 2**31), "Zolvex_addVector", 4, "uint64_t"),
    (lambda ix: ix.addVectors(None, 2**31), "Zolvex_addVectors", 3, "int"),
    (lambda ix: _session(ix).getResults(2**31), "ZolvexQuery_getResults", 2, "int"),
    (lambda ix: _session(ix).getResultDists(2**31), "ZolvexQuery_getResultDists", 2, "int"),
    (lambda ix: _session(ix).setListener(None, 2**31), "ZolvexQuery_setListener", 3, "int"),
    (lambda ix: _zolvex.getUtilsInstance().print_memory_usage("x", 2**31), "ZolvexUtils_print_memory_usage", 3,
     "int"),
]


@pytest.mark.parametrize("call,method,arg,type_text", OVERLOADS_OUT_OF_RANGE,
                         ids=["%s-%d" % (c[1], i) for i, c in enumerate(OVERLOADS_OUT_OF_RANGE)])
def test_out_of_range_is_overflow_on_overloaded_methods(index, fake, call, method, arg, type_text):
    before = fake.last_call()
    with pytest.raises(OverflowError) as e:
        call(index)
    assert str(e.value) == "in method '%s', argument %d of type '%s'" % (method, arg, type_text) + RANGE
    assert fake.last_call() in (before, "createQuerySession 0 0")


class Raising:
    """An integer (and float) whose conversion raises."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


# Integer and float parameters of every kind: plain, overloaded, a record's
# attribute, a module function.
TAKING_NUMBERS = {
    "setThreads": lambda ix, v: ix.setThreads(v),
    "deleteVector": lambda ix, v: ix.deleteVector(v),
    "setRadius": lambda ix, v: ix.setRadius(1, v),
    "enableDiskCache": lambda ix, v: ix.enableDiskCache(v),
    "createQuerySession": lambda ix, v: ix.createQuerySession(v),
    "getResults": lambda ix, v: _session(ix).getResults(v),
    "ZolvexResults.count": lambda ix, v: setattr(_zolvex.ZolvexResults(), "count", v),
    "createInstance": lambda ix, v: _zolvex.createInstance(v),
    "setQuantizationThreshold": lambda ix, v: ix.setQuantizationThreshold(v),
}


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(4), MemoryError(), OverflowError("its own"),
                                   ValueError("its own")], ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("call", TAKING_NUMBERS.values(), ids=TAKING_NUMBERS.keys())
def test_what_a_conversion_raises_passes_through_unless_type_error(index, fake, call, error):
    """A Ctrl-C (or any exception but TypeError) raised while a number is
    taken from an argument reaches the caller as it was raised."""
    before = fake.last_call()
    with pytest.raises(type(error)) as e:
        call(index, Raising(error))
    assert e.value is error
    assert fake.last_call() in (before, "createQuerySession 0 0")


def test_numpy_bool_is_an_integer_exactly_when_operator_index_says_so(index, fake):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            expected = "setThreads %d" % operator.index(np.bool_(True))
        except TypeError:
            expected = None
        if expected is None:
            with pytest.raises(TypeError, match=r"^in method 'Zolvex_setThreads', argument 2 of type 'int'$"):
                index.setThreads(np.bool_(True))
        else:
            index.setThreads(np.bool_(True))
            assert fake.last_call() == expected


# Float arguments likewise are whatever Python's float() takes: NumPy's
# floats of every width and integers; text, lists and None stay refused.
@pytest.mark.parametrize("value,received", [
    (np.float32(0.5), "setDuplicateThreshold 1 0.5 0"),
    (np.float16(0.25), "setDuplicateThreshold 1 0.25 0"),
    (np.float64(0.75), "setDuplicateThreshold 1 0.75 0"),
    (np.int64(2), "setDuplicateThreshold 1 2 0"),
    (Indexable(3), "setDuplicateThreshold 1 3 0"),
    (0.5, "setDuplicateThreshold 1 0.5 0"),
    (float("nan"), "setDuplicateThreshold 1 nan 0"),
])
def test_numpy_floats_are_floats(index, fake, value, received):
    index.setDuplicateThreshold(1, value, 0)
    assert fake.last_call() == received


@pytest.mark.parametrize("value,error", [
    ("0.5", TypeError), (None, TypeError), (b"0.5", TypeError), ([0.5], TypeError),
    (np.float64(1e300), OverflowError), (1e300, OverflowError),
])
def test_non_numbers_and_floats_out_of_range_are_refused(index, fake, value, error):
    before = fake.last_call()
    with pytest.raises(error) as e:
        index.setDuplicateThreshold(1, value, 0)
    assert str(e.value) == "in method 'Zolvex_setDuplicateThreshold', argument 3 of type 'float'"
    assert fake.last_call() == before
