"""Reader of the raw problem data file that set-up writes when
`write_data_filename` is given (a test helper; the solver ships no reader).

The file is a plain sequence of native little-endian items without padding:
a header (integer and real widths, version text), the cone, the data (b, c,
A, an optional P), the settings and an extension section tagged "EORV".
"""
import struct

import numpy as np


class DataFileError(ValueError):
    """The file does not follow the layout."""


class _Stream:
    def __init__(self, raw):
        self.raw = raw
        self.pos = 0

    def take(self, count):
        if self.pos + count > len(self.raw):
            raise DataFileError(
                f"file ends at byte {len(self.raw)}, needed {count} more at {self.pos}")
        chunk = self.raw[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def unpack(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    def i32(self):
        return self.unpack("i")

    def u32(self):
        return self.unpack("I")

    def i64(self):
        return self.unpack("q")

    def f64(self):
        return self.unpack("d")

    def array(self, dtype, count):
        if count < 0:
            raise DataFileError(f"negative array length {count}")
        return np.frombuffer(self.take(8 * count), dtype=dtype).copy()

    def ints(self, count):
        return self.array("<i8", count)

    def floats(self, count):
        return self.array("<f8", count)


def _matrix(st):
    m = st.i64()
    n = st.i64()
    p = st.ints(n + 1)
    nnz = int(p[-1]) if n >= 0 else 0
    return {"m": m, "n": n, "p": p, "x": st.floats(nnz), "i": st.ints(nnz)}


_SETTINGS = (
    ("normalize", "i64"), ("scale", "f64"), ("rho_x", "f64"), ("max_iters", "i64"),
    ("eps_abs", "f64"), ("eps_rel", "f64"), ("eps_infeas", "f64"), ("alpha", "f64"),
    ("verbose", "i64"), ("warm_start", "i64"), ("acceleration_lookback", "i64"),
    ("acceleration_interval", "i64"), ("acceleration_type_1", "i64"),
    ("acceleration_regularization", "f64"), ("acceleration_relaxation", "f64"),
    ("adaptive_scale", "i64"),
)


def read_data_file(path):
    """Returns {"int_size", "float_size", "version", "cone", "data", "settings",
    "extension_version", "reserved"}; raises DataFileError when the bytes do
    not follow the layout or continue past its end."""
    with open(path, "rb") as f:
        st = _Stream(f.read())

    out = {"int_size": st.i32(), "float_size": st.i32()}
    out["version"] = st.take(st.u32()).decode("ascii")

    cone = {"z": st.i64(), "l": st.i64(), "bsize": st.i64()}
    nbounds = cone["bsize"] - 1 if cone["bsize"] >= 2 else 0
    cone["bl"] = st.floats(nbounds)
    cone["bu"] = st.floats(nbounds)
    cone["q"] = st.ints(st.i64())
    cone["s"] = st.ints(st.i64())
    cone["ep"] = st.i64()
    cone["ed"] = st.i64()
    cone["p"] = st.floats(st.i64())

    data = {"m": st.i64(), "n": st.i64()}
    data["b"] = st.floats(data["m"])
    data["c"] = st.floats(data["n"])
    data["A"] = _matrix(st)
    has_p = st.i64()
    if has_p not in (0, 1):
        raise DataFileError(f"P flag is {has_p}")
    data["P"] = _matrix(st) if has_p else None

    out["settings"] = {name: getattr(st, kind)() for name, kind in _SETTINGS}

    magic = st.take(4)
    if magic != b"EORV":
        raise DataFileError(f"extension magic is {magic!r}")
    out["extension_version"] = st.i32()
    cone["cs"] = st.ints(st.i64())
    out["reserved"] = [st.i64() for _ in range(4)]
    out["settings"]["time_limit_secs"] = st.f64()
    out["settings"]["adaptive_diag_scale"] = st.i64()
    if st.pos != len(st.raw):
        raise DataFileError(f"{len(st.raw) - st.pos} bytes after the last item")

    out["cone"] = cone
    out["data"] = data
    return out
