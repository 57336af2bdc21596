"""Damaged copies of the bundled problem files: cut short at every section
boundary and inside sections, with wrong declared counts and with indices
out of range. Each is refused with the line at fault, never read as a
different problem; the command exits 3 with one line naming file and line."""
import os

import pytest

import orv
from orv._cli import main

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "data")


def _lines(name):
    with open(os.path.join(DATA, name)) as f:
        return f.read().splitlines()


def _text(lines):
    return "\n".join(lines) + "\n"


def _meaningful(lines, comment):
    """1-based numbers of the lines that are neither blank nor comments."""
    return [k + 1 for k, line in enumerate(lines)
            if line.strip() and not line.startswith(comment)]


def _mps_variants(name):
    lines = _lines(name)
    data = _meaningful(lines, "*")
    headers = [k for k in data if not lines[k - 1][0].isspace()]
    for k in headers[1:]:
        # head -n: cut before a section; the last line read is where it ends
        yield f"{name} cut before line {k}", _text(lines[:k - 1]), k - 1, "ENDATA"
    for k in headers[:-1]:
        first = next((d for d in data if d > k and lines[d - 1][0].isspace()), None)
        if first is not None and first not in headers:
            yield f"{name} cut after line {first}", _text(lines[:first]), first, "ENDATA"
    for k in data:
        fields = lines[k - 1].split()
        if lines[k - 1][0].isspace() and len(fields) > 1:
            # a record cut before its last field
            cut = lines[:k - 1] + [lines[k - 1][:lines[k - 1].rindex(fields[-1])].rstrip()]
            yield f"{name} line {k} cut", _text(cut + lines[k:]), k, None
    # a second copy after the first one's ENDATA was lost: its NAME is refused
    end = headers[-1]
    yield f"{name} twice", _text(lines[:end - 1] + lines), end - 1 + headers[0], "NAME"


def _sdpa_variants(name):
    lines = _lines(name)
    data = _meaningful(lines, '"')
    m_line, blocks_line, sizes_line, c_line = data[:4]
    entries = data[4:]
    fields = ["number of variables", "number of blocks", "block sizes", "objective vector"]
    for k, field in zip(data[:4], fields):
        yield f"{name} cut before line {k}", _text(lines[:k - 1]), k - 1, field
    yield f"{name} no entries", _text(lines[:c_line]), m_line, "number of variables"
    last = entries[-1]
    parts = lines[last - 1].split()
    for keep in range(1, len(parts)):
        cut = lines[:last - 1] + [" ".join(parts[:keep])]
        yield f"{name} last entry cut to {keep} fields", _text(cut), last, "matrix entry"

    def edit(k, new):
        return _text(lines[:k - 1] + [new] + lines[k:])

    m = int(lines[m_line - 1].split()[0])
    nblocks = int(lines[blocks_line - 1].split()[0])
    sizes = lines[sizes_line - 1].split()
    yield f"{name} m + 1", edit(m_line, str(m + 1)), entries[0], "objective vector"
    yield f"{name} m - 1", edit(m_line, str(m - 1)), c_line, "objective vector"
    yield (f"{name} blocks + 1", edit(blocks_line, str(nblocks + 1)), c_line,
           "block sizes")
    yield f"{name} blocks - 1", edit(blocks_line, str(nblocks - 1)), blocks_line, \
        "number of blocks"
    yield (f"{name} blocks listed + 1", edit(sizes_line, " ".join(sizes + ["2"])),
           sizes_line, "block sizes")
    grown = str(int(sizes[0]) + 1)
    yield (f"{name} block size + 1", edit(sizes_line, " ".join([grown] + sizes[1:])),
           sizes_line, "block sizes")
    order = abs(int(sizes[0]))
    shrunk = " ".join([str(order - 1)] + sizes[1:])
    first_at_edge = next(k for k in entries if str(order) in lines[k - 1].split()[2:4])
    yield f"{name} block size - 1", edit(sizes_line, shrunk), first_at_edge, "matrix entry: "
    k = entries[len(entries) // 2]
    mat, blk, i, j, v = lines[k - 1].split()
    yield (f"{name} matrix {m + 1}", edit(k, f"{m + 1} {blk} {i} {j} {v}"), k,
           "matrix entry: matrix number")
    yield (f"{name} block {nblocks + 1}", edit(k, f"{mat} {nblocks + 1} {i} {j} {v}"), k,
           "matrix entry: block number")
    yield (f"{name} row {order + 1}", edit(k, f"{mat} {blk} {order + 1} {j} {v}"), k,
           "matrix entry: row")
    yield f"{name} row 0", edit(k, f"{mat} {blk} 0 {j} {v}"), k, "matrix entry: row"


CBF_KEYWORDS = {"VER", "OBJSENSE", "POWCONES", "POW*CONES", "VAR", "CON", "INT", "PSDVAR",
                "PSDCON", "OBJFCOORD", "OBJACOORD", "OBJBCOORD", "FCOORD", "ACOORD", "BCOORD",
                "HCOORD", "DCOORD"}


def _cbf_sections(lines):
    """(keyword, its line, its data lines)."""
    data = _meaningful(lines, "#")
    out = []
    for k in data:
        line = lines[k - 1].strip()
        if line in CBF_KEYWORDS:
            out.append([line, k, []])
        else:
            out[-1][2].append(k)
    return out


def _theta_as_cbf():
    """The bundled SDPA file written as CBF: a file with PSDCON, HCOORD and
    DCOORD, which no bundled CBF file has."""
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "theta.cbf")
        orv.io.write(orv.io.read(os.path.join(DATA, "sdp_theta_c5.dat-s")), path)
        with open(path) as f:
            return f.read().splitlines()


def _cbf_variants(name, lines=None):
    lines = _lines(name) if lines is None else lines
    sections = _cbf_sections(lines)
    present = {s[0] for s in sections}
    for idx, (key, k, body) in enumerate(sections[1:], start=1):
        kept = {s[0] for s in sections[:idx]}
        # the cuts between sections that the file's declarations reveal
        if "CON" in kept and not kept & {"ACOORD", "FCOORD", "BCOORD"}:
            con_line = next(s[1] for s in sections if s[0] == "CON")
            yield f"{name} cut before {key}", _text(lines[:k - 1]), con_line, "CON"
        elif "PSDCON" in kept and not kept & {"HCOORD", "DCOORD"}:
            con_line = next(s[1] for s in sections if s[0] == "PSDCON")
            yield f"{name} cut before {key}", _text(lines[:k - 1]), con_line, "PSDCON"
        elif not kept & {"VAR", "PSDVAR"}:
            yield f"{name} cut before {key}", _text(lines[:k - 1]), k - 1, "VAR"
    for key, k, body in sections:
        for cut in body[:-1]:
            # inside the section: after its count, after its first entries
            yield f"{name} cut after line {cut}", _text(lines[:cut]), cut, key

    def edit(k, new):
        return _text(lines[:k - 1] + [new] + lines[k:])

    for key, k, body in sections:
        if key in ("ACOORD", "BCOORD", "OBJACOORD", "HCOORD", "DCOORD", "PSDCON",
                   "PSDVAR") and len(body) > 1:
            count = int(lines[body[0] - 1])
            after = next((s[1] for s in sections if s[1] > body[-1]), None)
            if after is not None:
                yield (f"{name} {key} count + 1", edit(body[0], str(count + 1)), after, key)
            yield (f"{name} {key} count - 1", edit(body[0], str(count - 1)), body[-1],
                   "section")
        if key in ("VAR", "CON"):
            total, cones = lines[body[0] - 1].split()
            yield (f"{name} {key} total + 1", edit(body[0], f"{int(total) + 1} {cones}"),
                   body[-1], key)
            after = next((s[1] for s in sections if s[1] > body[-1]), None)
            if after is not None:
                yield (f"{name} {key} cones + 1", edit(body[0], f"{total} {int(cones) + 1}"),
                       after, key)
    limits = {}
    for key, k, body in sections:
        if key in ("VAR", "CON"):
            limits[key] = int(lines[body[0] - 1].split()[0])
    for key, k, body in sections:
        if key == "ACOORD" and "CON" in present:
            row = body[1]
            con, var, v = lines[row - 1].split()
            yield (f"{name} constraint {limits['CON']}", edit(row, f"{limits['CON']} {var} {v}"),
                   row, "ACOORD: constraint")
            yield (f"{name} variable {limits['VAR']}", edit(row, f"{con} {limits['VAR']} {v}"),
                   row, "ACOORD: variable")
            yield f"{name} variable -1", edit(row, f"{con} -1 {v}"), row, "ACOORD: variable"
        if key == "HCOORD":
            row = body[1]
            con, var, k_, l_, v = lines[row - 1].split()
            order = int(lines[next(s for s in sections if s[0] == "PSDCON")[2][1] - 1])
            yield (f"{name} matrix row {order}", edit(row, f"{con} {var} {order} {l_} {v}"), row,
                   "HCOORD: row")
            yield (f"{name} matrix constraint 1", edit(row, f"1 {var} {k_} {l_} {v}"), row,
                   "HCOORD: matrix constraint")


def _variants():
    out = []
    for name, make in (("lp_transport.mps", _mps_variants), ("qp_portfolio.qps", _mps_variants),
                       ("sdp_theta_c5.dat-s", _sdpa_variants),
                       ("socp_projection.cbf", _cbf_variants),
                       ("exp_entropy.cbf", _cbf_variants), ("pow_geomean.cbf", _cbf_variants)):
        out.extend((name,) + v for v in make(name))
    out.extend(("theta.cbf",) + v for v in _cbf_variants("theta.cbf", _theta_as_cbf()))
    return out


VARIANTS = _variants()


@pytest.mark.filterwarnings("ignore:.*negative upper bound")
@pytest.mark.parametrize("name, what, text, line, field", VARIANTS,
                         ids=[v[1] for v in VARIANTS])
def test_damaged_file_refused_at_its_line(tmp_path, name, what, text, line, field):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(orv.io.FileFormatError) as err:
        orv.io.read(path)
    e = err.value
    assert e.line == line, str(e)
    if field is not None:
        assert e.field.startswith(field), str(e)
    assert str(e).startswith(f"{path}, line {line}: ")


@pytest.mark.parametrize("name, what", [
    ("lp_transport.mps", "cut before"), ("sdp_theta_c5.dat-s", "m + 1"),
    ("socp_projection.cbf", "cut after"),
])
def test_command_exits_3_naming_file_and_line(tmp_path, capsys, name, what):
    variant = next(v for v in VARIANTS if v[0] == name and what in v[1])
    path = tmp_path / name
    path.write_text(variant[2])
    log = tmp_path / "log.csv"
    assert main(["solve", str(path), "--quiet", "--log", str(log)]) == 3
    out, err = capsys.readouterr()
    assert err.count("\n") == 1 and err.startswith(f"orv: error: {path}, line {variant[3]}: ")
    assert not log.exists()  # nothing was solved


def test_raw_data_file_cut_anywhere_is_refused(tmp_path):
    """The bundled dump cut after every byte: each cut names a byte of the
    part that is left (the item it could not finish), none reads."""
    raw = open(os.path.join(DATA, "lp_transport_dump.bin"), "rb").read()
    path = tmp_path / "cut.bin"
    for k in range(len(raw)):
        path.write_bytes(raw[:k])
        with pytest.raises(orv.io.FileFormatError) as err:
            orv.io.read_data_file(path)
        assert err.value.line is not None and err.value.line <= k, (k, str(err.value))
