"""Record types and NumPy conversion: vectors in, result arrays out, the
result buffer capsule and the six record types."""
import re

import numpy as np
import pytest

import _zolvex

DIM = 4


def address(fake_call):
    """The vector pointer the stand-in core received (first %p of its call line)."""
    return int(re.search(r"0x[0-9a-f]+", fake_call).group(0), 16)


@pytest.fixture
def filled(index):
    """The index with 50 known vectors; rows[i] has id i."""
    rows = np.random.default_rng(7).random((50, DIM), dtype=np.float32)
    ids = index.addVectors(rows)
    assert (ids.start, ids.end) == (0, 49) and ids.thisown
    return index, rows


def test_float32_c_contiguous_vectors_pass_without_a_copy(filled, fake):
    index, rows = filled
    v = np.ascontiguousarray(rows[3])
    assert index.addVector(v) == 50
    assert address(fake.last_call()) == v.ctypes.data
    q = index.createQuerySession()
    assert q.query(v, 5) == 0
    assert address(fake.last_call()) == v.ctypes.data
    b = index.createBulkQuerySession()
    assert b.query(rows, 2) == 0
    assert address(fake.last_call()) == rows.ctypes.data
    q.destroy()
    b.destroy()


# Arrays that must be converted before the core reads them: each must arrive
# holding the same numbers as rows[5].
CONVERTED = [
    ("list", lambda v: [float(x) for x in v]),
    ("tuple", lambda v: tuple(float(x) for x in v)),
    ("float16", lambda v: v.astype(np.float16)),
    ("int16", lambda v: np.round(v * 100).astype(np.int16)),
    ("big-endian", lambda v: v.astype(">f4")),
    ("strided", lambda v: np.repeat(v, 2)[::2]),
    ("misaligned", lambda v: np.frombuffer(b"\0" + v.tobytes(), dtype=np.float32, offset=1)),
    ("read-only", lambda v: np.frombuffer(v.tobytes(), dtype=np.float32)),
]


@pytest.mark.parametrize("make", [c[1] for c in CONVERTED], ids=[c[0] for c in CONVERTED])
def test_other_vectors_are_converted_faithfully(filled, make):
    index, rows = filled
    given = make(rows[5])
    intended = np.array(given, dtype=np.float32)  # the numbers the caller means, native order
    assert index.addVector(given) == 50
    q = index.createQuerySession()
    # The stored vector holds exactly the intended numbers: at distance 0 from them.
    assert q.query(intended, 2) == 0
    assert 50 in q.getResultIds().tolist() and q.getResultDists()[0] == 0
    # And a query vector arrives as intended too.
    assert q.query(given, 2) == 0
    assert 50 in q.getResultIds().tolist() and q.getResultDists()[0] == 0
    q.destroy()


VECTOR_ERRORS = [
    (lambda ix: ix.createQuerySession().query(np.zeros((2, DIM), np.float32), 3), TypeError,
     "Array must have 1 dimensions.  Given array has 2 dimensions"),
    (lambda ix: ix.addVectors(np.zeros(DIM, np.float32)), TypeError,
     "Array must have 2 dimensions.  Given array has 1 dimensions"),
    (lambda ix: ix.createQuerySession().query(3.0, 3), TypeError,
     "Array must have 1 dimensions.  Given array has 0 dimensions"),
    (lambda ix: ix.createQuerySession().query(np.zeros(DIM), 3), TypeError,
     "Cannot cast array data from dtype('float64') to dtype('float32') according to the rule 'safe'"),
    (lambda ix: ix.addVector(np.zeros(DIM, np.int32)), TypeError,
     "Cannot cast array data from dtype('int32') to dtype('float32') according to the rule 'safe'"),
    (lambda ix: ix.addVector(["a", "b"]), ValueError, "could not convert string to float: 'a'"),
]


@pytest.mark.parametrize("call,exc,text", VECTOR_ERRORS)
def test_vector_errors(index, fake, call, exc, text):
    with pytest.raises(exc) as e:
        call(index)
    assert str(e.value) == text
    assert not fake.last_call().startswith(("query ", "addVector"))


def test_fortran_matrix_rows_are_its_rows(filled):
    index, rows = filled
    queries = np.asfortranarray(rows[[4, 9, 13]])
    assert not queries.flags.c_contiguous
    b = index.createBulkQuerySession()
    assert b.query(queries, 1) == 0
    assert b.getResultIds(1).tolist() == [[4], [9], [13]]
    # A transposed matrix: its rows are the columns of the original.
    cols = np.ascontiguousarray(rows[:DIM, :DIM]).T
    assert b.query(cols, 1) == 0
    expected = [int(np.argmin(((rows - c) ** 2).sum(axis=1))) for c in np.ascontiguousarray(cols)]
    assert b.getResults().ravel().tolist() == expected
    b.destroy()


NORMALIZE_ERRORS = [
    (np.zeros(DIM), "Array of type 'float' required.  Array of type 'double' given"),
    (np.zeros(DIM, np.int32), "Array of type 'float' required.  Array of type 'int' given"),
    ([1.0, 2.0], "Array of type 'float' required.  A 'list' was given"),
    ((1.0, 2.0), "Array of type 'float' required.  A 'tuple' was given"),
    (None, "Array of type 'float' required.  A 'Python None' was given"),
    (b"abcd", "Array of type 'float' required.  A 'string' was given"),
    (3, "Array of type 'float' required.  A 'int' was given"),
    (np.zeros((2, 2), np.float32), "Array must have 1 dimensions.  Given array has 2 dimensions"),
    (np.zeros(8, np.float32)[::2], "Array must be contiguous.  A non-contiguous array was given"),
    (np.zeros(DIM, ">f4"), "Array must have native byteorder.  A byte-swapped array was given"),
]


@pytest.mark.parametrize("arg,text", NORMALIZE_ERRORS)
def test_normalize_checks_its_array(index, arg, text):
    with pytest.raises(TypeError) as e:
        index.normalize(arg)
    assert str(e.value) == text


def test_normalize_changes_the_array_in_place(index, fake):
    v = np.array([3.0, 4.0], np.float32)
    assert index.normalize(v) is None
    assert v.tolist() == pytest.approx([0.6, 0.8])
    assert fake.last_call() == "normalize 0x%x 2" % v.ctypes.data


def test_result_views_and_copies(filled, fake):
    index, rows = filled
    q = index.createQuerySession()
    # No query yet: the session has no result records.
    assert q.getResultIds() is None and q.getResults() is None and q.getResultDists() is None
    assert q.getResults(1) is None
    assert q.query(rows[10], 10) == 0

    ids = q.getResultIds()
    assert ids.dtype == np.int32 and ids.shape == (10,) and ids[0] == 10
    assert ids.flags.c_contiguous and ids.flags.aligned and ids.flags.writeable
    # A view of the session's buffer, which keeps the session from ending.
    assert re.search(r'capsule object "zolvex_view"', repr(ids.base))
    ids[1] = 12345  # writes into the session's buffer
    assert q.getResultIds()[1] == 12345

    dists = q.getResultDists()
    assert dists.dtype == np.float32 and dists.shape == (10,) and dists[0] == 0
    assert np.all(np.diff(dists) >= 0)

    copy = q.getResults(1)
    assert fake.last_call() == "getResultIds 1"
    assert re.search(r'capsule object "zolvex_free"', repr(copy.base))
    dcopy = q.getResultDists(1)
    assert re.search(r'capsule object "zolvex_free"', repr(dcopy.base))
    expected = q.getResultIds().copy()
    q.destroy()
    # The copies outlive the session; the capsule frees them with the array.
    assert copy.tolist() == expected.tolist()
    assert dcopy[0] == 0
    view = copy[2:5]
    del copy
    assert view.tolist() == expected[2:5].tolist()


def test_result_record(filled):
    index, rows = filled
    q = index.createQuerySession()
    q.query(rows[0], 3)
    r = q.getResults()
    assert isinstance(r, _zolvex.ZolvexResults) and not r.thisown
    assert (r.count, r.alloced, r.merge_index) == (3, 0, 0)
    assert repr(r.ids).startswith("<Zolvex Object of type 'uint32_t *'")
    assert repr(r.dists).startswith("<Zolvex Object of type 'float *'")
    q.destroy()


def test_bulk_result_shapes(filled):
    index, rows = filled
    b = index.createBulkQuerySession()
    assert b.getResultIds(1) is None and b.getResults() is None  # nothing asked yet
    assert b.query(rows[:5], 3) == 0
    ids = b.getResultIds(1)
    assert ids.shape == (5, 3) and ids[:, 0].tolist() == [0, 1, 2, 3, 4]
    assert re.search(r'capsule object "zolvex_free"', repr(ids.base))
    assert b.query(rows[7:8], 3) == 0
    one = b.getResults()
    assert one.shape == (3,) and one[0] == 7
    b.destroy()


def test_large_ids_come_out_negative(filled, fake):
    index, rows = filled
    fake.id_base(0x80000000)
    q = index.createQuerySession()
    q.query(rows[2], 1)
    assert q.getResultIds().tolist() == [-(2**31) + 2]
    q.destroy()


RECORDS = [
    (_zolvex.ZolvexResults, {"count": 0, "alloced": 0, "merge_index": 0, "ids": None, "dists": None}),
    (_zolvex.ZolvexResultIds, {"count": 0, "outputs": 0, "alloced": 0, "ids": None}),
    (_zolvex.ZolvexResultDists, {"count": 0, "alloced": 0, "dists": None}),
    (_zolvex.ZolvexFloatData, {"count": 0, "alloced": 0, "data": None}),
    (_zolvex.ZolvexShardConfig, {"total": 0, "id": 0, "path": None}),
    (_zolvex.ZolvexIDs, {"start": 0, "end": 0}),
]


@pytest.mark.parametrize("rtype,fields", RECORDS, ids=[r[0].__name__ for r in RECORDS])
def test_new_records_are_zero_and_owned(rtype, fields):
    r = rtype()
    assert r.thisown
    for name, value in fields.items():
        assert getattr(r, name) == value
        with pytest.raises(AttributeError, match="cannot delete attribute '%s'" % name):
            delattr(r, name)
    with pytest.raises(AttributeError):
        del r.thisown
    with pytest.raises(TypeError, match=r"^new_%s expected 0 arguments, got 1$" % rtype.__name__):
        rtype(1)
    with pytest.raises(TypeError, match=r"^new_%s\(\) does not take keyword arguments$" % rtype.__name__):
        rtype(count=1)


def test_record_attributes():
    r = _zolvex.ZolvexResults()
    r.count = 2**31 - 1
    assert r.count == 2**31 - 1
    with pytest.raises(OverflowError, match=r"^in method 'ZolvexResults_count_set', argument 2 of type 'int32_t' "
                                            r"\(an integer from -2147483648 to 2147483647\)$"):
        r.count = 2**31
    with pytest.raises(TypeError, match=r"^in method 'ZolvexResults_count_set', argument 2 of type 'int32_t'$"):
        r.count = "1"

    s = _zolvex.ZolvexShardConfig()
    s.total = -1
    assert s.total == -1  # the 32 bits read signed
    with pytest.raises(OverflowError, match=r"^in method 'ZolvexShardConfig_total_set', argument 2 of type 'uint32_t' "
                                            r"\(an integer from -2147483648 to 2147483647\)$"):
        s.total = 2**32 - 1
    s.path = "x"
    assert s.path == "x"
    s.path = "données"
    assert s.path == "données"
    s.path = None
    assert s.path is None

    ids = _zolvex.ZolvexIDs()
    ids.start, ids.end = 3, -2
    assert (ids.start, ids.end) == (3, -2)


def test_pointer_attributes_take_holders(filled):
    index, rows = filled
    q = index.createQuerySession()
    q.query(rows[0], 3)
    holder = q.getResults().ids
    mine = _zolvex.ZolvexResultIds()
    mine.ids = holder
    assert mine.ids == holder
    with pytest.raises(TypeError, match=r"argument 2 of type 'uint32_t \*'"):
        mine.ids = q.getResults().dists
    mine.ids = None
    assert mine.ids is None
    q.destroy()


def test_a_subclass_without_its_base_initialisation_holds_nothing():
    class Bare(_zolvex.ZolvexResults):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"^in method 'ZolvexResults_count_get', argument 1 of type 'zolvex_results_s \*'$"):
        Bare().count
