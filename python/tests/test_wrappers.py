"""Wrapper types of the core objects: argument and result conversions, error
texts, ownership, the stored object and the interpreter lock."""
import re
import sys

import numpy as np
import pytest

import _zolvex
from _zolvex import Zolvex
from conftest import longest_stall

# (method call on an index, what the stand-in core received)
CORE_CALLS = [
    (lambda ix: ix.createQuerySession(), "createQuerySession 0 0"),
    (lambda ix: ix.createQuerySession(50), "createQuerySession 50 0"),
    (lambda ix: ix.createQuerySession(50, 20), "createQuerySession 50 20"),
    (lambda ix: ix.createBulkQuerySession(), "createBulkQuerySession 0"),
    (lambda ix: ix.setRadius(10), "setRadius 10 -1"),
    (lambda ix: ix.setRadius(10, 2), "setRadius 10 2"),
    (lambda ix: ix.deleteVector(-1), "deleteVector 4294967295 0"),
    (lambda ix: ix.deleteVector(3, 1), "deleteVector 3 1"),
    (lambda ix: ix.deleteVectors(None, 3), "deleteVectors (nil) 3 0"),
    (lambda ix: ix.enableDiskCache(-1), "enableDiskCache 18446744073709551615"),
    (lambda ix: ix.enableDiskCache(2**31 - 1), "enableDiskCache 2147483647"),
    (lambda ix: ix.syncToDisk(-1), "syncToDisk 4294967295"),
    (lambda ix: ix.setDistanceType(Zolvex.InnerProduct), "setDistanceType 3"),
    (lambda ix: ix.setQuantizationThreshold(0.5), "setQuantizationThreshold 0.5"),
    (lambda ix: ix.setQuantizationThreshold(2), "setQuantizationThreshold 2"),
    (lambda ix: ix.setDuplicateThreshold(True, 0.25, 0), "setDuplicateThreshold 1 0.25 0"),
    (lambda ix: ix.testDiskPerformance(None, 0, 0, 5, 1), "testDiskPerformance (null) 0 0 5 1"),
    (lambda ix: ix.testDiskPerformance("/tmp/x", -1, 7, 5, 0), "testDiskPerformance /tmp/x 4294967295 7 5 0"),
    (lambda ix: ix.setQueryThreads(4, 100), "setQueryThreads 4 100"),
    (lambda ix: ix.setIndexListener(None), "setIndexListener (nil) 0"),
    (lambda ix: ix.addVector(None), "addVector (nil) 0 0"),
    (lambda ix: ix.isIndexed(None), "isIndexed (nil)"),
    (lambda ix: ix.setMipsMode(), "setMipsMode"),
    (lambda ix: ix.get_base(1), "get_base 1"),
]


@pytest.mark.parametrize("call,received", CORE_CALLS)
def test_arguments_reach_the_core(index, fake, call, received):
    call(index)
    assert fake.last_call() == received


# What an integer out of range is told, after the argument's text.
RANGE = " (an integer from -2147483648 to 2147483647)"


def overload_text(name, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % name) + "".join("    %s\n" % p for p in prototypes)


ERRORS = [
    (lambda ix: ix.createQuerySession(1, 2, 3), TypeError,
     overload_text("Zolvex_createQuerySession", "Zolvex::createQuerySession(int,int)",
                   "Zolvex::createQuerySession(int)", "Zolvex::createQuerySession()")),
    # The count error comes first; the overload text follows it.
    (lambda ix: ix.createQuerySession(1, 2, 3, 4), TypeError,
     "Zolvex_createQuerySession expected at most 3 arguments, got 4\nAdditional information:\n"
     + overload_text("Zolvex_createQuerySession", "Zolvex::createQuerySession(int,int)",
                     "Zolvex::createQuerySession(int)", "Zolvex::createQuerySession()")),
    (lambda ix: ix.setRadius("10"), TypeError,
     overload_text("Zolvex_setRadius", "Zolvex::setRadius(int,int)", "Zolvex::setRadius(int)")),
    # Out of range is OverflowError, on overloaded methods too.
    (lambda ix: ix.deleteVector(2**31), OverflowError,
     "in method 'Zolvex_deleteVector', argument 2 of type 'uint32_t'" + RANGE),
    (lambda ix: ix.deleteVector("1"), TypeError,
     overload_text("Zolvex_deleteVector", "Zolvex::deleteVector(uint32_t,int)", "Zolvex::deleteVector(uint32_t)")),
    (lambda ix: ix.getQuerySession(2**31), OverflowError,
     "in method 'Zolvex_getQuerySession', argument 2 of type 'uint32_t'" + RANGE),
    (lambda ix: ix.enableDiskCache(3 * 2**30), OverflowError,
     "in method 'Zolvex_enableDiskCache', argument 2 of type 'uint64_t'" + RANGE),
    (lambda ix: ix.setQuantizationThreshold(1e39), OverflowError,
     "in method 'Zolvex_setQuantizationThreshold', argument 2 of type 'float'"),
    (lambda ix: ix.setQuantizationThreshold("x"), TypeError,
     "in method 'Zolvex_setQuantizationThreshold', argument 2 of type 'float'"),
    (lambda ix: ix.setThreads(1.0), TypeError, "in method 'Zolvex_setThreads', argument 2 of type 'int'"),
    (lambda ix: ix.setDistanceType("L2"), TypeError,
     "in method 'Zolvex_setDistanceType', argument 2 of type 'Zolvex::DistanceType'"),
    (lambda ix: ix.distance_vectors(np.zeros(4, np.float32), np.zeros(4, np.float32)), TypeError,
     "in method 'Zolvex_distance_vectors', argument 2 of type 'float const *'"),
    (lambda ix: ix.setQueryThreads(1), TypeError, "Zolvex_setQueryThreads expected 2 arguments, got 1"),
    (lambda ix: ix.testDiskPerformance(None, 0, 0, 5), TypeError,
     "Zolvex_testDiskPerformance expected 5 arguments, got 4"),
    (lambda ix: ix.createQuerySession().query(np.zeros(4, np.float32), "k"), TypeError,
     "in method 'ZolvexQuery_query', argument 4 of type 'int'"),
    # An instance that holds no native object.
    (lambda ix: Zolvex.__new__(Zolvex).getId(), TypeError, "in method 'Zolvex_getId', argument 1 of type 'Zolvex *'"),
    (lambda ix: _zolvex.getUtilsInstance().get_random32_max(2**31), OverflowError,
     "in method 'ZolvexUtils_get_random32_max', argument 2 of type 'uint32_t'" + RANGE),
    (lambda ix: ix.createQuerySession().setListener(ix), TypeError, None),
    (lambda ix: ix.setRadius(radius=3), TypeError, None),
]


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_argument_errors(index, fake, call, exc, text):
    before = fake.last_call()
    with pytest.raises(exc) as e:
        call(index)
    if text is not None:
        assert str(e.value) == text
    # The failing call reached nothing (some cases make a session first).
    assert fake.last_call() in (before, "createQuerySession 0 0")


def test_results_and_utilities(index, fake):
    assert index.setRadius(-5) == -1 and index.setConstellationSize(0) == -1
    assert index.isIndexReady() == 1
    u = _zolvex.getUtilsInstance()
    assert u.get_random32() == -2147483647  # 0x80000001 read signed
    assert u.get_random64() == -1698898192  # low 32 bits of 0x123456789ABCDEF0, signed
    assert u.get_random32_max(-1) == -2 and fake.last_call() == "getRandom32Max 4294967295"
    assert u.get_random() == 0.25
    assert u.delete_files("/d", 5, None, 0) == 3 and fake.last_call() == "deleteFiles /d 5 (null) 0"
    u.print_memory_usage("x")
    assert fake.last_call() == "printMemoryUsage x 0"
    u.print_memory_usage(None, 2)
    assert fake.last_call() == "printMemoryUsage (null) 2"
    assert index.get_base(1) is None
    base = index.get_base(0)
    assert re.fullmatch(r"<Zolvex Object of type 'void \*' at 0x[0-9a-f]+>", repr(base))


def test_wrappers_compare_by_the_native_object(index):
    q = index.createQuerySession()
    parent = q.getParent()
    assert parent == index and parent is not index and hash(parent) == hash(index)
    assert index.getQuerySession(q.getSessionId()) == q
    assert index.getQuerySession(q.getSessionId() + 1000) is None
    other = _zolvex.createInstance(4)
    assert other != index
    with pytest.raises(TypeError):
        other < index
    other.destroy()
    assert not index.thisown and not q.thisown


def test_types_cannot_be_made_or_extended_from_python(index):
    with pytest.raises(TypeError, match=r"^Cannot create new instances of type 'zolvex.Zolvex'$"):
        Zolvex()

    class Sub(_zolvex.ZolvexQuery):
        pass

    with pytest.raises(TypeError, match=r"^Cannot create new instances of type 'Sub'$"):
        Sub()
    with pytest.raises(AttributeError, match=r"^'zolvex.Zolvex' object has no attribute 'foo'$"):
        index.foo = 1
    with pytest.raises(AttributeError):
        index.createQuerySession().foo = 1
    u = _zolvex.getUtilsInstance()
    u.foo = 1  # the utilities object takes new attributes
    assert u.foo == 1
    with pytest.raises(AttributeError, match=r"^cannot modify read-only attribute 'zolvex.Zolvex.L2'$"):
        Zolvex.L2 = 7
    with pytest.raises(AttributeError, match=r"^type 'zolvex.Zolvex' has no attribute 'Nope'$"):
        Zolvex.Nope = 7
    assert (Zolvex.Unnormalized, Zolvex.Normalized) == (0, 1)
    assert (Zolvex.L2Square, Zolvex.L2, Zolvex.Cosine, Zolvex.InnerProduct, Zolvex.L1) == (0, 1, 2, 3, 4)
    assert repr(index) == "<Zolvex Object of type 'Zolvex *' at 0x%x>" % id(index)


def test_stored_object_is_referenced_until_released(index, capfd):
    q = index.createQuerySession()
    for owner in (index, q):
        assert owner.getObject() is None
        d = {"k": 1}
        refs = sys.getrefcount(d)
        owner.setObject(d)
        got = owner.getObject()
        assert got is d
        del got
        assert sys.getrefcount(d) == refs + 1
        owner.releaseObject()
        assert owner.getObject() is None and sys.getrefcount(d) == refs
        owner.releaseObject()  # nothing stored: nothing happens

    obj = object()
    refs = sys.getrefcount(obj)
    index.addListener_notinuse(obj)
    assert sys.getrefcount(obj) == refs + 1
    assert capfd.readouterr().err == "zolvex_add_listener: 0x%x\n" % id(obj)


# (kind, make one object of it in an index, a second wrapper of the same object)
KINDS = [
    ("index", lambda ix: _zolvex.createInstance(4), lambda o: o.createQuerySession().getParent()),
    ("session", lambda ix: ix.createQuerySession(), lambda o: o.getParent().getQuerySession(o.getSessionId())),
    ("bulk", lambda ix: ix.createBulkQuerySession(), None),
]


@pytest.mark.parametrize("make,again", [k[1:] for k in KINDS], ids=[k[0] for k in KINDS])
def test_wrappers_keep_their_hash_and_equality_through_destroy(index, make, again):
    """Wrappers kept in sets and dicts are found again after destroy(), through
    any wrapper of the same object; wrappers of different objects, destroyed
    or not, never match, also where the next object takes the address of the
    one before."""
    objs = [make(index) for _ in range(40)]
    hashes = [hash(o) for o in objs]
    live, info = set(objs), {o: i for i, o in enumerate(objs)}
    others = [again(o) if again else o for o in objs]
    for i, o in enumerate(objs):
        o.destroy()
        o.destroy()
        assert hash(o) == hashes[i] and hash(others[i]) == hashes[i]
        assert o == others[i] and not (o != others[i])
        live.discard(others[i])
        assert info.pop(o) == i
    assert not live and not info
    # All of them destroyed: no two compare equal, across kinds neither.
    assert len(set(objs)) == len(objs) and not any(a == b for a, b in zip(objs, objs[1:]))
    assert all(o != index for o in objs)
    # The next object mostly takes the address of the one before (hashing
    # alike), yet its wrappers are another object's.
    stale = objs[-1]
    for _ in range(20):
        nxt = make(index)
        assert nxt != stale and stale != nxt and nxt not in set(objs)
        nxt.destroy()
        stale = nxt


def test_user_data_is_any_wrapper(index):
    q = index.createQuerySession()
    assert q.getUserData() is None
    q.setUserData(index)
    data = q.getUserData()
    assert type(data).__name__ == "ZolvexObject" and data == index
    q.setUserData(None)
    assert q.getUserData() is None


def test_ownership_decides_who_deletes(fake):
    ix = _zolvex.createInstance(4)
    q = ix.createQuerySession()
    del q  # not owned: the session lives on
    assert fake.last_call() == "createQuerySession 0 0"
    q = ix.createQuerySession()
    q.thisown = True
    del q
    assert fake.last_call() == "query deleted"
    u = _zolvex.getUtilsInstance()
    u.thisown = 1
    del u  # the process-wide utilities object is never deleted
    assert _zolvex.getUtilsInstance().get_random() == 0.25
    ix.thisown = True
    del ix
    assert fake.last_call() == "index deleted"

    # What the class documentation says: dropping a wrapper ends nothing; one
    # whose thisown is set ends its object, and the others then raise.
    ix = _zolvex.createInstance(4)
    b = ix.createBulkQuerySession()
    again = b.getResults  # a bound method keeps its wrapper: drop both
    del b, again
    assert fake.last_call() == "createBulkQuerySession 0"
    parent = ix.createQuerySession().getParent()
    del ix
    assert fake.last_call() == "createQuerySession 0 0"
    other = _zolvex.createInstance(4)
    parent.thisown = True
    same = parent.createQuerySession().getParent()
    del parent
    assert fake.last_call() == "index deleted"
    with pytest.raises(RuntimeError, match=r"^in method 'Zolvex_getId', the index was destroyed$"):
        same.getId()
    other.destroy()


MODULE_FUNCTIONS = [_zolvex.zolvex_init, _zolvex.createInstance, _zolvex.createOnDiskInstance,
                    _zolvex.getUtilsInstance]


def test_documentation_of_what_the_core_does_not_do():
    for f in MODULE_FUNCTIONS:
        assert f.__doc__ and ":rtype:" in f.__doc__, f.__name__
    assert Zolvex.setNormalize.__doc__.strip().startswith("Does nothing") and "normalize" in Zolvex.setNormalize.__doc__
    for t in (Zolvex, _zolvex.ZolvexQuery, _zolvex.ZolvexBulkQuery):
        doc = " ".join(t.__doc__.split())
        assert "frees nothing" in doc and "until destroy() ends it" in doc and "thisown" in doc, t.__name__


def test_core_calls_run_without_the_interpreter_lock(index, fake):
    index.addVectors(np.random.rand(20, 4).astype(np.float32))
    fake.delay_ms(400)
    took, stall = longest_stall(index.waitForIndexReady)
    assert took >= 0.35 and stall < 0.6 * took

    q = index.createQuerySession()
    assert q.query(np.zeros(4, np.float32), 5) == 0
    took, stall = longest_stall(q.getResultIds)
    assert took >= 0.3 and stall < 0.6 * took
