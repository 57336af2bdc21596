"""The package's surface: one version, documented and introspectable public
names, a quick import, and the typing files installed."""
import enum
import importlib.metadata
import inspect
import os
import pydoc
import re
import subprocess
import sys

import _orv_dense
import orv


def test_one_version_for_package_extension_and_distribution():
    header = os.path.join(os.path.dirname(__file__), "..", "..", "include", "orv.h")
    defined = re.search(r'#define ORV_VERSION "([^"]+)"', open(header).read()).group(1)
    assert orv.__version__ == _orv_dense.version() == importlib.metadata.version("orv") == defined


def test_public_names_are_documented_and_introspectable():
    for name in orv.__all__:
        obj = getattr(orv, name)
        if name == "__version__":
            continue
        assert inspect.getdoc(obj), name
        if inspect.isfunction(obj) or (inspect.isclass(obj) and not issubclass(obj, enum.Enum)):
            inspect.signature(obj)  # raises when it cannot be read
    text = pydoc.render_doc(orv.Solver)
    assert "warm_start" in text and "update" in text
    # every setting is a keyword of Settings and is described in its docstring
    params = inspect.signature(orv.Settings).parameters
    assert {"eps_abs", "max_iters", "threads", "raise_interrupt", "polish"} <= set(params)
    doc = inspect.getdoc(orv.Settings)
    assert all(f"{p} :" in doc for p in params)


def test_import_defers_optional_and_heavy_modules():
    code = ("import sys, orv; print(sorted(m for m in ('scipy', 'matplotlib', 'threadpoolctl')"
            " if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == "[]"


def test_typing_files_are_installed():
    assert os.path.isfile(os.path.join(os.path.dirname(orv.__file__), "py.typed"))
    stub = os.path.join(os.path.dirname(_orv_dense.__file__), "_orv_dense.pyi")
    assert os.path.isfile(stub) and "def solve(" in open(stub).read()


def test_values_that_travel_between_processes_pickle_whole():
    import pickle

    import numpy as np

    problem = orv.Problem(None, [1.0, 1.0], np.vstack([-np.eye(2), [[1.0, 1.0]]]), [0.0, 0.0, 4.0],
                          orv.Cones(nonneg=1, box=([0.0], [1.0])))
    again = pickle.loads(pickle.dumps(problem))
    assert not again.b.flags.writeable and not again.cones.box[0].flags.writeable
    assert again.cones == problem.cones
    settings = orv.Settings(eps_abs=1e-7, threads=2)
    assert pickle.loads(pickle.dumps(settings)) == settings
    result = orv.Solver(problem, verbose=False).solve()
    back = pickle.loads(pickle.dumps(result))
    assert back.status is orv.Status.SOLVED and np.array_equal(back.x, result.x)
    error = orv.SolverError("reason", output="printed\n", result=result)
    back = pickle.loads(pickle.dumps(error))
    assert str(back) == "reason" and back.output == "printed\n" and back.result.status == 1
