"""The switch of a stalled semidefinite solve to a congruence equilibration,
through the package: bounded-real LMIs whose optimal multiplier is far
larger than the data stall with one equilibration factor per block and are
solved within the same budget once the solve switches, at the system's
H-infinity norm computed independently, with the optimality conditions
checked in the caller's space; the command does the same unless told not to."""
import json

import pytest

import orv
import orv.io

from helpers import assert_optimal, bounded_real_lmi, hinf_norm

EPS = 1e-6


# (order, seed, budget): the first stalls after a loose stage that passed by
# the relative criterion only (its final stage is judged after half as many
# iterations as the stage took); the second's loose stage itself crawls and
# is judged after 25,000 iterations (the rounding of another BLAS build can
# end it earlier by the relative criterion only, and then it takes the
# first's path); the third, switched like the first, solves only at a dual
# scale above the set-up one (congruence at 0.1: 100,000 iterations, 60% low)
@pytest.mark.parametrize("order, seed, budget", [(6, 28, 20000), (7, 12, 40000),
                                                 (5, 12, 15000)],
                         ids=["final-stage", "loose-stage", "larger-scale"])
def test_stalled_bounded_real_lmi_is_solved_after_the_switch(order, seed, budget):
    prob, system = bounded_real_lmi(order, seed)
    gamma = hinf_norm(*system)
    problem = orv.Problem(None, prob.c, prob.A, prob.b, orv.Cones(psd=prob.cone["s"]))
    settings = orv.Settings(verbose=False, eps_abs=EPS, eps_rel=EPS, max_iters=budget)
    stalled = orv.Solver(problem, settings, psd_switch=False).solve()
    assert stalled.status == orv.Status.SOLVED_INACCURATE and stalled.limit == "max_iters"
    # far from the norm: 40% to 75% low here, 13% on other builds' rounding
    assert prob.c @ stalled.x < 0.95 * gamma
    result = orv.Solver(problem, settings).solve()
    assert result.status == orv.Status.SOLVED and not result.relative_only
    assert result.info["psd_switch"] == 1
    assert 0 < result.info["psd_switch_iter"] < result.iterations <= budget
    assert abs(prob.c @ result.x - gamma) <= 1e-5 * gamma
    assert_optimal(prob, {"info": result.info, "x": result.x, "y": result.y, "s": result.s},
                   tol=1e-6)
    assert orv.verify(problem, result).ok


def test_command_switches_unless_told_not_to(tmp_path, capsys):
    # the order-6 case above as an SDPA file through `orv solve`: solved at
    # the norm by default, left at the iteration limit with --no-psd-switch
    from orv._cli import main

    prob, system = bounded_real_lmi(6, 28)
    gamma = hinf_norm(*system)
    path = str(tmp_path / "bounded_real.dat-s")
    orv.io.write_sdpa(orv.Problem(None, prob.c, prob.A, prob.b, orv.Cones(psd=prob.cone["s"])),
                      path)
    records = {}
    for flags in ([], ["--no-psd-switch"]):
        out = str(tmp_path / f"result{len(flags)}.json")
        main(["solve", path, "--quiet", "--eps-abs", str(EPS), "--eps-rel", str(EPS),
              "--max-iters", "20000", "--json", out, *flags])
        with open(out, encoding="utf-8") as f:
            records[len(flags)] = json.load(f)
    capsys.readouterr()
    assert records[0]["status"] == "SOLVED"
    assert abs(records[0]["objective"] - gamma) <= 1e-5 * gamma
    assert records[1]["status"] == "SOLVED_INACCURATE" and records[1]["iterations"] == 20000
