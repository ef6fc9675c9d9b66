"""Core library loader and module initialisation.

The tests run in file order: the failure table first, while no library is
bound yet, then the binding tests."""
import ctypes
import os
import re
import subprocess
import sys

import pytest

import _zolvex
import zolvex
from conftest import FakeCore, fake_path

FUNCTIONS = ["zolvex_init", "createInstance", "createOnDiskInstance", "getUtilsInstance",
             "disown_ZolvexQueryListener", "disown_ZolvexBulkQueryListener", "disown_ZolvexIndexListener"]
CONSTANTS = [("BRIMTO_READAS_AUTO", 0), ("BRIMTO_READAS_BYTES", 1), ("BRIMTO_READAS_UNICODE", 2),
             ("BRIMTO_READAS_MAX", 2), ("ZOLVEX_INTERFACE_VERSION", 1)]
TYPES = ["ZolvexResults", "ZolvexResultIds", "ZolvexResultDists", "ZolvexFloatData", "ZolvexShardConfig",
         "ZolvexIDs", "ZolvexQueryListener", "ZolvexBulkQueryListener", "ZolvexIndexListener", "ZolvexQuery",
         "ZolvexBulkQuery", "Zolvex", "ZolvexUtils"]


def is_loaded(path):
    try:
        ctypes.CDLL(path, mode=os.RTLD_NOLOAD)
        return True
    except OSError:
        return False


FAILURES = [
    ("missing", lambda p: r"Unable to open zolvex lib: %s \(.*No such file.*\)" % re.escape(p)),
    ("noversion", lambda p: r"Invalid zolvex lib file - unable to find required functions: %s" % re.escape(p)),
    ("v2", lambda p: r"zolvex lib version mismatch: 2 expected 1"),
    ("noinstance", lambda p: r"Invalid zolvex lib function: ZolvexInstance"),
    ("noondisk", lambda p: r"Invalid zolvex lib function: ZolvexOnDiskInstance \(%s\)" % re.escape(p)),
    ("noutils", lambda p: r"Invalid zolvex lib function: ZolvexUtilsInstance \(%s\)" % re.escape(p)),
]


@pytest.mark.parametrize("variant,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_refused_library_says_why_and_is_not_kept(variant, message, capfd):
    path = fake_path(variant)
    assert os.path.exists(path) == (variant != "missing")
    bound_before = _zolvex.getUtilsInstance() is not None  # False when this file runs on its own
    assert _zolvex.zolvex_init(path, None, None) == -1
    err = capfd.readouterr().err
    assert re.fullmatch(message(path) + "\n", err)
    assert not is_loaded(path)
    assert (_zolvex.getUtilsInstance() is not None) == bound_before  # a failure changes no binding
    if not bound_before:
        # Unbound factories return None and print nothing.
        assert _zolvex.createInstance(128) is None
        assert _zolvex.createOnDiskInstance(128, None, None) is None
        assert capfd.readouterr().err == ""


def test_binding_replaces_only_on_success(capfd):
    a, b = fake_path(), fake_path("b")
    assert _zolvex.zolvex_init(a, "ignored", None) == 0
    assert _zolvex.zolvex_init(a, None, "ignored") == 0  # twice: still fine
    ix = _zolvex.createInstance(8)
    assert capfd.readouterr().err == "creating Zolvex instance: 8\n"
    assert ix.getId() < 1000  # from library a

    assert _zolvex.zolvex_init(fake_path("v2"), None, None) == -1
    ix2 = _zolvex.createInstance(8)
    assert ix2.getId() < 1000  # a failed call keeps the binding

    assert _zolvex.zolvex_init(b, None, None) == 0
    ix3 = _zolvex.createInstance(8)
    assert ix3.getId() > 1000  # now from library b
    assert is_loaded(a) and is_loaded(b)  # the earlier library stays loaded
    for i in (ix, ix2, ix3):
        i.destroy()


def test_factories_pass_their_arguments(capfd):
    assert _zolvex.zolvex_init(fake_path(), None, None) == 0
    core = FakeCore(fake_path())
    capfd.readouterr()

    ix = _zolvex.createOnDiskInstance(64, None, None)
    assert capfd.readouterr().err == "creating Zolvex OnDisk instance: 64 path:  name: \n"
    assert core.last_call() == "ZolvexOnDiskInstance 64 (null) (null)"
    ix.destroy()
    ix = _zolvex.createOnDiskInstance(3, "/some/dir", "nm")
    assert capfd.readouterr().err == "creating Zolvex OnDisk instance: 3 path: /some/dir name: nm\n"
    assert core.last_call() == "ZolvexOnDiskInstance 3 /some/dir nm"
    ix.destroy()

    # A refusal of the core is None, after the creation line.
    assert _zolvex.createInstance(0) is None
    assert capfd.readouterr().err == "creating Zolvex instance: 0\n"
    assert isinstance(_zolvex.getUtilsInstance(), _zolvex.ZolvexUtils)


ARG_ERRORS = [
    (lambda: _zolvex.createInstance("3"), TypeError, "in method 'createInstance', argument 1 of type 'int'"),
    (lambda: _zolvex.createInstance(2**31), OverflowError,
     "in method 'createInstance', argument 1 of type 'int' (an integer from -2147483648 to 2147483647)"),
    (lambda: _zolvex.createInstance(-2**31 - 1), OverflowError,
     "in method 'createInstance', argument 1 of type 'int' (an integer from -2147483648 to 2147483647)"),
    (lambda: _zolvex.zolvex_init("lib", b"x", None), TypeError,
     "in method 'zolvex_init', argument 2 of type 'char const *'"),
    (lambda: _zolvex.zolvex_init(1, None, None), TypeError,
     "in method 'zolvex_init', argument 1 of type 'char const *'"),
    (lambda: _zolvex.zolvex_init("lib", None, 3), TypeError,
     "in method 'zolvex_init', argument 3 of type 'char const *'"),
    (lambda: _zolvex.zolvex_init("lib"), TypeError, "zolvex_init expected 3 arguments, got 1"),
    (lambda: _zolvex.createOnDiskInstance(1), TypeError, "createOnDiskInstance expected 3 arguments, got 1"),
    (lambda: _zolvex.createOnDiskInstance("1", None, None), TypeError,
     "in method 'createOnDiskInstance', argument 1 of type 'int'"),
    (lambda: _zolvex.createOnDiskInstance(1, 2, None), TypeError,
     "in method 'createOnDiskInstance', argument 2 of type 'char const *'"),
    (lambda: _zolvex.createOnDiskInstance(1, None, b"n"), TypeError,
     "in method 'createOnDiskInstance', argument 3 of type 'char const *'"),
    (lambda: _zolvex.createInstance(dim=3), TypeError, None),
]


@pytest.mark.parametrize("call,exc,text", ARG_ERRORS)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text is not None:
        assert str(e.value) == text


def test_module_surface():
    assert _zolvex.__all__ == FUNCTIONS + [c[0] for c in CONSTANTS] + TYPES
    for name, value in CONSTANTS:
        assert getattr(_zolvex, name) == value
    for name in TYPES:
        t = getattr(_zolvex, name)
        assert t.__module__ == "zolvex" and t.__qualname__ == name
        assert getattr(zolvex, name) is t  # the package re-exports the extension
    assert zolvex.__all__ == _zolvex.__all__
    assert "L2Square" not in _zolvex.__all__ and _zolvex.Zolvex.L2Square == 0


def test_failed_numpy_import_fails_the_module_import():
    code = "import sys; sys.modules['numpy'] = None; import _zolvex"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zolvex.__file__))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode != 0
    assert "ImportError: numpy._core.multiarray failed to import" in r.stderr
    # The pending error is printed first.
    assert r.stderr.index("numpy") < r.stderr.index("numpy._core.multiarray failed to import")
