"""Every file of examples/data solves through the `orv` command to the
optimal value it states (closed forms, or HiGHS and clarabel on the same
data)."""
import json
import math
import os

import pytest

from orv._cli import main

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "data")

OPTIMA = {
    "lp_transport.mps": 480.0,
    "lp_transport_dump.bin": 480.0,
    "qp_portfolio.qps": 0.394,
    "socp_projection.cbf": 5.0 / math.sqrt(3.0),
    "sdp_theta_c5.dat-s": math.sqrt(5.0),
    "exp_entropy.cbf": 1.5 * math.log(2.0),
    "pow_geomean.cbf": 0.45 ** 0.3 * 2.1 ** 0.7,
}


def test_every_file_has_an_optimum():
    files = {f for f in os.listdir(DATA) if f != "README.md"}
    assert files == set(OPTIMA)


@pytest.mark.parametrize("name", sorted(OPTIMA))
def test_file_solves_to_its_optimum(tmp_path, capsys, name):
    out = tmp_path / "result.json"
    code = main(["solve", os.path.join(DATA, name), "--quiet", "--eps-abs", "1e-9",
                 "--eps-rel", "1e-9", "--json", str(out)])
    assert code == 0, capsys.readouterr()
    assert json.loads(out.read_text())["objective"] == pytest.approx(OPTIMA[name], abs=1e-6)
