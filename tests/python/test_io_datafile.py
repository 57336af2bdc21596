"""The raw data file read back: every cone kind and the settings it records,
a re-solve that repeats the recorded run, and refusals of damaged files at
the right byte."""
import struct

import numpy as np
import pytest
import scipy.sparse as sp

import orv
from io_cases import same_problem


def _every_cone_problem():
    rng = np.random.default_rng(7)
    cones = orv.Cones(zero=1, nonneg=2, box=([-1.0, -np.inf], [1.0, 2.0]), soc=[3],
                      psd=[2], complex_psd=[2], exp=1, dual_exp=1, power=[0.3, -0.6])
    m, n = cones.rows, 4
    A = sp.random(m, n, density=0.6, random_state=rng, format="csc")
    x0 = rng.standard_normal(n)
    s0 = np.zeros(m)
    for blk in cones.blocks():
        r = blk.rows
        if blk.kind in ("nonneg",):
            s0[r] = 1.0
        elif blk.kind == "box":
            s0[r] = [1.0, 0.0, 0.5]
        elif blk.kind == "soc":
            s0[r] = [2.0, 0.5, 0.5]
        elif blk.kind == "psd":
            s0[r] = orv.svec(np.eye(2))
        elif blk.kind == "complex_psd":
            s0[r] = orv.hsvec(np.eye(2))
        elif blk.kind in ("exp", "dual_exp"):
            s0[r] = [-1.0, 1.0, 2.0] if blk.kind == "exp" else [-1.0, 1.0, 1.0]
        elif blk.kind == "power":
            s0[r] = [1.0, 1.0, 0.2]
    P = sp.csc_array(np.diag([1.0, 2.0, 0.0, 1.0]) + 0.1)
    c = rng.standard_normal(n)
    return orv.Problem(P, c, A, A @ x0 + s0, cones)


def test_dump_reads_back_and_resolves_identically(tmp_path):
    problem = _every_cone_problem()
    path = tmp_path / "run.bin"
    settings = orv.Settings(verbose=False, eps_abs=1e-7, eps_rel=1e-6, max_iters=5000,
                            scale=0.3, alpha=1.7, acceleration_lookback=5,
                            adaptive_diag_scale=0, time_limit_secs=50.0,
                            write_data_filename=str(path))
    first = orv.Solver(problem, settings).solve()
    pf = orv.io.read(path)  # the format is told by the first bytes
    assert pf.format == "orv" and pf.info["version"]
    same_problem(problem, pf.problem)
    assert pf.settings == settings.replace(write_data_filename=None)
    again = orv.Solver(pf.problem, pf.settings).solve()
    assert again.status == first.status and again.iterations == first.iterations
    for name in "xys":
        np.testing.assert_array_equal(getattr(again, name), getattr(first, name))


def test_problem_without_p(tmp_path):
    path = tmp_path / "lp.bin"
    problem = orv.Problem(None, [1.0, 1.0], [[1.0, 1.0], [-1.0, 0.0]], [1.0, 0.0],
                          orv.Cones(zero=1, nonneg=1))
    orv.Solver(problem, verbose=False, write_data_filename=str(path))
    pf = orv.io.read_data_file(path)
    assert pf.problem.P is None
    same_problem(problem, pf.problem)


def _dump(tmp_path):
    path = tmp_path / "small.bin"
    problem = orv.Problem(None, [1.0], [[1.0], [2.0]], [1.0, 2.0], orv.Cones(zero=2))
    orv.Solver(problem, verbose=False, write_data_filename=str(path))
    return path.read_bytes()


# (change to the 385 bytes of the dump of a 2 x 1 problem with a zero cone,
#  byte reported, item named)
_HEADER, _CONE, _DATA, _SETTINGS = 17, 17 + 64, 17 + 64 + 112, 17 + 64 + 112 + 128
DAMAGED = [
    ("cut after the header", lambda raw: raw[:_HEADER + 4], _HEADER, "zero cone"),
    ("integer width 4", lambda raw: struct.pack("<i", 4) + raw[4:], 0, "integer width"),
    ("negative zero count", lambda raw: raw[:_HEADER] + struct.pack("<q", -2) + raw[_HEADER + 8:],
     _HEADER, "zero cone"),
    ("huge second-order count",
     lambda raw: raw[:_HEADER + 24] + struct.pack("<q", 1 << 60) + raw[_HEADER + 32:],
     _HEADER + 24, "second-order cone count"),
    ("A with 3 rows", lambda raw: raw[:_CONE + 40] + struct.pack("<q", 3) + raw[_CONE + 48:],
     _CONE + 40, "A shape"),
    ("row index out of range",
     lambda raw: raw[:_CONE + 96] + struct.pack("<q", 5) + raw[_CONE + 104:],
     _CONE + 96, "A row indices"),
    ("P flag 2", lambda raw: raw[:_DATA - 8] + struct.pack("<q", 2) + raw[_DATA:],
     _DATA - 8, "P flag"),
    ("wrong tag", lambda raw: raw[:_SETTINGS] + b"XORV" + raw[_SETTINGS + 4:],
     _SETTINGS, "extension tag"),
    ("reserved count set",
     lambda raw: raw[:_SETTINGS + 24] + struct.pack("<q", 1) + raw[_SETTINGS + 32:],
     _SETTINGS + 24, "reserved count"),
    ("trailing bytes", lambda raw: raw + b"\0", 385, "end of file"),
]


@pytest.mark.parametrize("change, damage, byte, item", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_files_name_the_byte_and_item(tmp_path, change, damage, byte, item):
    raw = _dump(tmp_path)
    assert len(raw) == 385
    path = tmp_path / "bad.bin"
    path.write_bytes(damage(raw))
    with pytest.raises(orv.io.FileFormatError) as err:
        orv.io.read_data_file(path)
    assert err.value.line == byte and err.value.field == item
    assert str(err.value).startswith(f"{path}, byte {byte}: {item}: ")

