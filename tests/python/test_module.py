"""The _orv_dense module itself: its functions and names, the ORV type's
behaviour as a Python type, NumPy's loader, and object teardown."""
import gc
import os
import re
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import _orv_dense


def lp_args(n=2):
    """min 1'x s.t. x >= 1 (rows s = -1 + x), optimum x = 1."""
    return dict(shape=(n, n), Ax=-np.ones(n), Ai=np.arange(n), Ap=np.arange(n + 1),
                Px=None, Pi=None, Pp=None, b=-np.ones(n), c=np.ones(n), cone={"l": n},
                verbose=False)


def run_fresh(code):
    """Runs code in a new interpreter that finds the same _orv_dense."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_orv_dense.__file__), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)


def test_module_functions():
    assert re.fullmatch(r"\d+\.\d+\.\d+", _orv_dense.version())
    assert _orv_dense.sizeof_int() == 8
    assert _orv_dense.sizeof_float() == 8
    for f in (_orv_dense.version, _orv_dense.sizeof_int, _orv_dense.sizeof_float):
        with pytest.raises(TypeError):
            f(1)


def test_public_names_and_docs():
    public = {name for name in dir(_orv_dense) if not name.startswith("__")}
    assert public == {"ORV", "version", "sizeof_int", "sizeof_float"}
    assert _orv_dense.__name__ == "_orv"
    assert _orv_dense.__doc__ == "Solve a convex cone problem using ORV."
    orv = _orv_dense.ORV
    assert (orv.__module__, orv.__name__, orv.__doc__) == ("orv", "ORV", "ORV solver")
    docs = {
        _orv_dense.version: "Version number for ORV.",
        _orv_dense.sizeof_int: "Int size (in bytes) ORV uses.",
        _orv_dense.sizeof_float: "Float size (in bytes) ORV uses.",
        orv.solve: "Solve problem",
        orv.update: "Update b or c vectors",
    }
    for f, doc in docs.items():
        assert f.__doc__ == doc


def test_orv_cannot_be_subclassed():
    with pytest.raises(TypeError):
        class Sub(_orv_dense.ORV):
            pass


def test_object_never_constructed_is_dropped_cleanly():
    obj = _orv_dense.ORV.__new__(_orv_dense.ORV)
    with pytest.raises(ValueError, match="^Workspace not initialized!$"):
        obj.solve(False, None, None, None)
    with pytest.raises(ValueError, match="^Workspace not initialized!$"):
        obj.update(None, None)
    del obj
    gc.collect()


def raw_growth(action, reps=40):
    """Bytes still allocated (interpreter and raw allocator, which the solver
    uses) after reps runs of action, measured after one warm-up run."""
    action()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(reps):
            action()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


# With n = 300 one solution record alone is 3 * 300 doubles = 7.2 kB (with
# n = 50, 1.2 kB), so a leak of anything per object, over 40 objects, is far
# above the interpreter's own noise.
N_BIG = 300


def rejected_by_core():
    args = lp_args(N_BIG)
    args["Ai"] = args["Ai"].copy()
    args["Ai"][-1] = N_BIG  # row index out of range: refused by orv_init
    return args


def drop_rejected():
    with pytest.raises(ValueError):
        _orv_dense.ORV(**rejected_by_core())


def drop_rejected_twice_on_one_object():
    obj = _orv_dense.ORV.__new__(_orv_dense.ORV)
    for _ in range(2):
        with pytest.raises(ValueError):
            obj.__init__(**rejected_by_core())


def drop_rejected_by_python_layer():
    args = lp_args(N_BIG)
    args["alpha"] = 2.0
    with pytest.raises(ValueError):
        _orv_dense.ORV(**args)


def drop_solved():
    obj = _orv_dense.ORV(**lp_args(50), max_iters=1)
    obj.solve(False, None, None, None)


@pytest.mark.parametrize("action", [drop_rejected, drop_rejected_twice_on_one_object,
                                    drop_rejected_by_python_layer, drop_solved])
def test_dropping_objects_releases_everything(action, capfd):
    assert raw_growth(action) < 4000
    capfd.readouterr()


def test_reconstruction_after_failure_uses_the_new_size():
    obj = _orv_dense.ORV.__new__(_orv_dense.ORV)
    with pytest.raises(ValueError):
        obj.__init__(**rejected_by_core())
    obj.__init__(**lp_args(3))
    res = obj.solve(False, None, None, None)
    assert res["x"].shape == (3,) and res["y"].shape == (3,)
    np.testing.assert_allclose(res["x"], np.ones(3), atol=1e-3)


NUMPY_BLOCKER = """
    import sys, importlib.abc
    import numpy
    class Block(importlib.abc.MetaPathFinder):
        def __init__(self, names):
            self.names = names
        def find_spec(self, name, path=None, target=None):
            if name in self.names:
                raise ModuleNotFoundError("blocked " + name, name=name)
            return None
    def block(*names):
        for name in names:
            sys.modules.pop(name, None)
        sys.meta_path.insert(0, Block(names))
"""


@pytest.mark.skipif(np.lib.NumpyVersion(np.__version__) < "2.0.0", reason="NumPy 1.x itself: every test loads it so")
def test_numpy_found_under_the_older_module_path():
    # NumPy 1.x layout: the real extension lives at numpy.core._multiarray_umath.
    proc = run_fresh(NUMPY_BLOCKER + """
    import types
    old = types.ModuleType("numpy.core._multiarray_umath")
    old._ARRAY_API = numpy._core._multiarray_umath._ARRAY_API
    block("numpy._core._multiarray_umath")
    sys.modules["numpy.core._multiarray_umath"] = old
    import _orv_dense
    print(_orv_dense.version())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == _orv_dense.version()


def test_missing_numpy_api_fails_the_import():
    proc = run_fresh(NUMPY_BLOCKER + """
    block("numpy._core._multiarray_umath", "numpy.core._multiarray_umath")
    try:
        import _orv_dense
    except ImportError as e:
        print("ImportError:", e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ImportError: numpy._core.multiarray failed to import"
    # The underlying cause is printed first.
    assert "blocked numpy.core._multiarray_umath" in proc.stderr
