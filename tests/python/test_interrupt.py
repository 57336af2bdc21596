"""Keyboard-interrupt handling with real signals: the process-wide state shared
through the registry module, the listener's handler swap, and interrupted
solves.  Every case runs in a fresh interpreter, because the registry and the
SIGINT action are process-wide."""
import os
import subprocess
import sys
import textwrap

import pytest

import _orv_dense
import interrupt_probe

PRELUDE = """
import ctypes, os, signal, sys, threading, time, types
import numpy as np

def kill_self():
    os.kill(os.getpid(), signal.SIGINT)

def raises_keyboard_interrupt():
    try:
        kill_self()
        time.sleep(0.2)  # Python runs its handler at the next check at the latest
    except KeyboardInterrupt:
        return True
    return False

def capsule_pointer(capsule, name=b"orv_interrupt_state_v1"):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, name)

def stalled_solver(orv, time_limit, **settings):
    # A feasible random LP with every tolerance at zero and no iteration
    # limit to speak of: it runs until the time limit or an interrupt.
    rng = np.random.default_rng(1)
    m, n = 20, 10
    a = rng.standard_normal((m, n))
    b = a @ rng.standard_normal(n) + rng.random(m)
    c = -a.T @ rng.random(m)
    ap = np.arange(0, m * n + 1, m)
    ai = np.tile(np.arange(m), n)
    return orv.ORV((m, n), a.T.ravel().copy(), ai, ap, None, None, None, b, c, {"l": m},
                   verbose=False, eps_abs=0.0, eps_rel=0.0, eps_infeas=0.0,
                   time_limit_secs=time_limit, max_iters=10**12, **settings)
"""


def run_fresh(code):
    env = dict(os.environ)
    dirs = {os.path.dirname(m.__file__) for m in (_orv_dense, interrupt_probe)}
    env["PYTHONPATH"] = os.pathsep.join(sorted(dirs) + [env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code) + "\nprint('ok')"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.endswith("ok\n"), proc.stdout + proc.stderr
    return proc.stdout


@pytest.mark.parametrize("first,second", [("_orv_dense", "interrupt_probe"),
                                          ("interrupt_probe", "_orv_dense")])
def test_modules_of_the_family_share_one_state(first, second):
    run_fresh(f"""
    import {first}
    registry = sys.modules["_orv_interrupt_registry"]
    published = registry.orv_interrupt_state_v1
    import {second}
    assert registry.orv_interrupt_state_v1 is published  # the second adopted it
    import _orv_dense, interrupt_probe as probe
    flag = ctypes.c_int32.from_address(capsule_pointer(published))

    probe.start()
    kill_self()
    assert flag.value == signal.SIGINT and probe.flag() == signal.SIGINT
    # A solve starting while the probe's listener is active does not clear
    # the flag (1 -> 2 listeners) and so sees the probe's signal at once.
    res = stalled_solver(_orv_dense, 20.0).solve(False, None, None, None)
    assert res["info"]["status_val"] == -5, res["info"]
    probe.end()
    """)


def test_state_published_before_import_is_used():
    run_fresh("""
    state = ctypes.create_string_buffer(4096)  # zeroed: a default glibc mutex
    name = ctypes.create_string_buffer(b"orv_interrupt_state_v1")
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    registry = types.ModuleType("_orv_interrupt_registry")
    registry.orv_interrupt_state_v1 = new(ctypes.addressof(state), name, None)
    sys.modules["_orv_interrupt_registry"] = registry
    import _orv_dense, interrupt_probe as probe
    flag = ctypes.c_int32.from_buffer(state)

    flag.value = 7
    assert probe.flag() == 7
    probe.start()
    assert flag.value == 0  # cleared by the first listener
    kill_self()
    assert flag.value == signal.SIGINT
    flag.value = 9
    res = stalled_solver(_orv_dense, 20.0).solve(False, None, None, None)
    assert res["info"]["status_val"] == -5, res["info"]
    probe.end()
    """)


@pytest.mark.parametrize("foreign", [
    "42",
    "new(ctypes.addressof(ctypes.create_string_buffer(4096)), b'orv_interrupt_state_v0', None)",
])
@pytest.mark.parametrize("module", ["_orv_dense", "interrupt_probe"])
def test_foreign_value_in_registry_fails_the_import(foreign, module):
    run_fresh(f"""
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    registry = types.ModuleType("_orv_interrupt_registry")
    registry.orv_interrupt_state_v1 = {foreign}
    sys.modules["_orv_interrupt_registry"] = registry
    try:
        import {module}
    except ValueError as e:
        assert "PyCapsule" in str(e), e
    else:
        raise AssertionError("import succeeded")
    assert "{module}" not in sys.modules
    """)


def test_listener_routes_sigint_to_the_flag():
    run_fresh("""
    import interrupt_probe as probe
    assert not probe.handler_installed() and raises_keyboard_interrupt()
    probe.start()
    assert probe.handler_installed()
    assert not raises_keyboard_interrupt()
    assert probe.flag() == signal.SIGINT
    probe.end()
    assert not probe.handler_installed()
    assert probe.flag() == signal.SIGINT  # kept after the end ...
    assert raises_keyboard_interrupt()
    probe.start()
    assert probe.flag() == 0  # ... until the next first start
    probe.end()
    """)


def test_nested_listeners_install_once_and_restore_once():
    run_fresh("""
    import interrupt_probe as probe
    probe.start()
    probe.start()
    kill_self()
    probe.start()  # not a first start: the flag stays
    assert probe.flag() == signal.SIGINT
    probe.end()
    probe.end()
    assert probe.handler_installed() and not raises_keyboard_interrupt()
    probe.end()
    assert not probe.handler_installed() and raises_keyboard_interrupt()
    """)


def test_unbalanced_end_changes_nothing():
    run_fresh("""
    import interrupt_probe as probe
    probe.end()
    probe.end()
    assert not probe.handler_installed() and raises_keyboard_interrupt()
    probe.start()  # the count did not go below zero, so this is a first start
    assert probe.handler_installed()
    probe.end()
    assert not probe.handler_installed() and raises_keyboard_interrupt()
    """)


def test_previous_action_is_restored_exactly():
    run_fresh("""
    import interrupt_probe as probe
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    probe.start()
    kill_self()
    assert probe.flag() == signal.SIGINT
    probe.end()
    kill_self()  # ignored again, as before the listener
    time.sleep(0.05)
    seen = []
    signal.signal(signal.SIGINT, lambda *a: seen.append(1))
    probe.start()
    probe.end()
    kill_self()
    time.sleep(0.05)
    assert seen == [1]
    """)


def test_sigint_interrupts_a_running_solve():
    run_fresh("""
    import _orv_dense
    obj = stalled_solver(_orv_dense, 20.0)
    threading.Timer(0.3, kill_self).start()
    t0 = time.monotonic()
    res = obj.solve(False, None, None, None)
    elapsed = time.monotonic() - t0
    info = res["info"]
    assert (info["status_val"], info["status"]) == (-5, "interrupted"), info
    assert elapsed < 10, elapsed
    for key in "xys":
        assert np.isnan(res[key]).all(), res[key]
    # Python's own handling is back, and a later solve is not interrupted.
    assert raises_keyboard_interrupt()
    res = stalled_solver(_orv_dense, 0.2).solve(False, None, None, None)
    assert res["info"]["status_val"] != -5, res["info"]
    assert not np.isnan(res["x"]).any()
    """)


def test_an_interrupted_solve_can_keep_its_last_iterate():
    # raw module with keep_interrupted_iterate, then the package (where it is
    # on): the last point in the caller's space, its objective and residuals
    # as the data give them, real iteration counts and times
    run_fresh("""
    import _orv_dense, orv
    obj = stalled_solver(_orv_dense, 20.0, keep_interrupted_iterate=True)
    threading.Timer(0.3, kill_self).start()
    res = obj.solve(False, None, None, None)
    info = res["info"]
    assert (info["status_val"], info["status"]) == (-5, "interrupted"), info
    assert info["iter"] > 0 and info["solve_time"] > 200, info
    for key in "xys":
        assert np.isfinite(res[key]).all(), res[key]
    assert raises_keyboard_interrupt()

    rng = np.random.default_rng(1)
    m, n = 20, 10
    a = rng.standard_normal((m, n))
    b = a @ rng.standard_normal(n) + rng.random(m)
    c = -a.T @ rng.random(m)
    problem = orv.Problem(None, c, a, b, orv.Cones(nonneg=m))
    solver = orv.Solver(problem, verbose=False, eps_abs=0.0, eps_rel=0.0, eps_infeas=0.0,
                        max_iters=10**12, time_limit_secs=20.0, raise_interrupt=False)
    threading.Timer(0.3, kill_self).start()
    result = solver.solve()
    assert result.status is orv.Status.INTERRUPTED and result.limit is None, result
    assert result.iterations > 0 and result.solve_time > 0.2
    assert abs(result.objective - c @ result.x) <= 1e-9 * (1 + abs(result.objective))
    primal = np.max(np.abs(a @ result.x + result.s - b))
    assert abs(result.primal_residual - primal) <= 1e-9 * (1 + primal), (result, primal)
    assert result.status_line.startswith("interrupted (last point: residuals primal "), \
        result.status_line
    # the setting off: the extension's NaN vectors, and the plain word
    threading.Timer(0.3, kill_self).start()
    bare = orv.Solver(problem, solver.settings.replace(keep_interrupted_iterate=False)).solve()
    assert bare.status is orv.Status.INTERRUPTED and np.isnan(bare.x).all()
    assert bare.status_line == "interrupted"
    """)


def test_one_sigint_stops_every_running_solve():
    run_fresh("""
    import _orv_dense
    objs = [stalled_solver(_orv_dense, 20.0) for _ in range(2)]
    results = [None, None]
    def solve(i):
        results[i] = objs[i].solve(False, None, None, None)
    threads = [threading.Thread(target=solve, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    kill_self()
    for t in threads:
        t.join(15)
    assert [r["info"]["status_val"] for r in results] == [-5, -5]
    assert raises_keyboard_interrupt()
    """)


def test_handler_stays_until_the_last_solve_ends():
    run_fresh("""
    import _orv_dense
    short, long = stalled_solver(_orv_dense, 0.3), stalled_solver(_orv_dense, 20.0)
    results = {}
    def solve(obj):
        results[obj] = obj.solve(False, None, None, None)
    threads = [threading.Thread(target=solve, args=(o,)) for o in (short, long)]
    for t in threads:
        t.start()
    threads[0].join()
    assert threads[1].is_alive()
    # Still routed to the listener while the second solve runs.
    assert not raises_keyboard_interrupt()
    threads[1].join(15)
    assert results[long]["info"]["status_val"] == -5, results[long]["info"]
    assert results[short]["info"]["status_val"] != -5
    assert raises_keyboard_interrupt()
    """)


def test_sigint_during_set_up_raises_and_leaves_no_object(tmp_path):
    # The raw data file is written after set-up has started listening: a FIFO
    # in its place, with more data than the pipe holds, keeps set-up writing
    # until the signal has been sent.
    fifo = tmp_path / "setup.fifo"
    os.mkfifo(fifo)
    run_fresh(f"""
    import _orv_dense
    def interrupt_while_writing():
        with open({str(fifo)!r}, "rb") as reader:
            reader.read(8)   # set-up is inside, listening
            kill_self()
            reader.read()    # let it finish the file
    threading.Thread(target=interrupt_while_writing).start()
    m = 40000  # two columns of 20000 rows each: about 1.3 MB of data
    rows = np.arange(m)
    obj = _orv_dense.ORV.__new__(_orv_dense.ORV)
    try:
        obj.__init__((m, 2), np.ones(m), rows, np.array([0, m // 2, m]), None, None, None,
                     np.ones(m), np.ones(2), {{"l": m}}, verbose=False,
                     write_data_filename={str(fifo)!r})
        raise AssertionError("set-up was not interrupted")
    except KeyboardInterrupt:
        pass
    # nothing half-built: the object refuses to solve and can still be set up
    try:
        obj.solve(False, None, None, None)
        raise AssertionError("solved without a workspace")
    except ValueError:
        pass
    # min -x1 - x2 subject to x <= 1
    obj.__init__((2, 2), np.ones(2), np.array([0, 1]), np.array([0, 1, 2]), None, None, None,
                 np.ones(2), -np.ones(2), {{"l": 2}}, verbose=False)
    res = obj.solve(False, None, None, None)
    assert res["info"]["status_val"] == 1 and np.allclose(res["x"], 1.0, atol=1e-4), res
    # Python's own handling is back, and the interrupt did not stay for a solve
    assert raises_keyboard_interrupt()
    res = stalled_solver(_orv_dense, 0.2).solve(False, None, None, None)
    assert res["info"]["status_val"] != -5, res["info"]
    """)


def test_sigint_during_the_facial_reduction_search_stops_the_set_up():
    # A weighted max-cut SDP: no single column exposes a face, and the
    # identity is no dual solution (the weights differ), so set-up runs the
    # auxiliary solve that looks for a combination. A signal pending when it
    # starts (the probe's listener holds it) interrupts that solve; set-up
    # raises, whatever raise_interrupt says (it is about solves), and prints
    # nothing. Once the signal is gone, a Solver sets up and solves.
    run_fresh("""
    import contextlib, io
    import scipy.sparse as sp
    import orv, interrupt_probe as probe
    k = 6
    W = np.ones((k, k)) - np.eye(k)
    L = np.diag(W.sum(1)) - W
    A = sp.csc_matrix(np.column_stack([-orv.svec(np.diag(np.eye(k)[i])) for i in range(k)]))
    w = 1.0 + np.arange(k) / k
    problem = orv.Problem(None, w, A, -orv.svec(L / 4), orv.Cones(psd=[k]))
    for raise_interrupt in (True, False):
        probe.start()
        kill_self()
        printed = io.StringIO()
        try:
            with contextlib.redirect_stdout(printed):
                orv.Solver(problem, verbose=False, raise_interrupt=raise_interrupt)
            raise AssertionError("set-up went on past the interrupted search")
        except KeyboardInterrupt as exc:
            assert "search" in str(exc), exc
        finally:
            probe.end()
        assert printed.getvalue() == "", printed.getvalue()
    result = orv.Solver(problem, verbose=False, eps_abs=1e-6, eps_rel=1e-6).solve()
    # the complete graph's weighted bound k 1'w / 4 (the solver's primal is
    # its dual, min w'y with Diag(y) - L/4 psd; max <L/4, X> with diag X = w
    # is k 1'w / 4 at an X with X 1 = 0, which these weights allow)
    assert result.status is orv.Status.SOLVED, result
    assert abs(result.objective - k * w.sum() / 4) < 1e-4, result.objective
    """)
