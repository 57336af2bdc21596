"""Reading speed of the problem-file readers against the floor of reading
the same file line by line and splitting each line into fields (what any
reader of a text format has to do), and the raw data file against a bare
read of its bytes.

    .venv/bin/python bench/bench_io.py [--quick]

Prints a table: file size, entries, the reader's time, the floor's time and
their ratio (the best of three runs each).
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

import orv


def _best(fn, repeat=3):
    best = np.inf
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def _split_lines(path):
    with open(path) as f:
        for line in f:
            line.split()


def _read_bytes(path):
    with open(path, "rb") as f:
        f.read()


def _sdp(rng, n, order, blocks):
    cones = orv.Cones(nonneg=order, psd=[order] * blocks)
    A = sp.random(cones.rows, n, density=0.3, random_state=rng, format="csc")
    return orv.Problem(None, rng.standard_normal(n), A, rng.standard_normal(cones.rows), cones)


def _lp(rng, m, n):
    A = sp.random(m, n, density=0.02, random_state=rng, format="csr")
    cost = rng.standard_normal(n)
    lines = ["NAME bench", "ROWS", " N obj"] + [f" L r{i}" for i in range(m)] + ["COLUMNS"]
    A = A.tocsc()
    for j in range(n):
        lines.append(f"    x{j} obj {float(cost[j])!r}")
        for k in range(A.indptr[j], A.indptr[j + 1]):
            lines.append(f"    x{j} r{A.indices[k]} {float(A.data[k])!r}")
    lines += ["RHS"] + [f"    rhs r{i} 1.0" for i in range(m)] + ["BOUNDS"]
    lines += [f" UP bnd x{j} 1.0" for j in range(n)] + ["ENDATA"]
    return "\n".join(lines) + "\n", A.nnz


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    sizes = [(40, 20, 4)] if args.quick else [(40, 20, 4), (100, 40, 8)]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n, order, blocks in sizes:
            problem = _sdp(rng, n, order, blocks)
            for fmt, suffix in (("sdpa", "dat-s"), ("cbf", "cbf")):
                path = os.path.join(tmp, f"p.{suffix}")
                orv.io.write(problem, path, format=fmt)
                t = _best(lambda: orv.io.read(path))
                floor = _best(lambda: _split_lines(path))
                rows.append((fmt, os.path.getsize(path), problem.A.nnz, t, floor))
            path = os.path.join(tmp, "p.bin")
            orv.Solver(problem, verbose=False, write_data_filename=path, max_iters=1)
            t = _best(lambda: orv.io.read(path))
            floor = _best(lambda: _read_bytes(path))
            rows.append(("orv", os.path.getsize(path), problem.A.nnz, t, floor))
        for m, n in ([(300, 600)] if args.quick else [(300, 600), (1000, 3000)]):
            text, nnz = _lp(rng, m, n)
            path = os.path.join(tmp, "p.mps")
            with open(path, "w") as f:
                f.write(text)
            t = _best(lambda: orv.io.read(path))
            floor = _best(lambda: _split_lines(path))
            rows.append(("mps", os.path.getsize(path), nnz, t, floor))
    print(f"{'format':8}{'bytes':>12}{'entries':>10}{'read (s)':>12}{'floor (s)':>12}"
          f"{'ratio':>8}")
    for fmt, size, nnz, t, floor in rows:
        print(f"{fmt:8}{size:>12}{nnz:>10}{t:>12.4f}{floor:>12.4f}{t / floor:>8.1f}")


if __name__ == "__main__":
    sys.exit(main())
