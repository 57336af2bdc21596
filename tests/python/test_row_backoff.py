"""Row factors that back off late in a long solve (setting row_backoff)."""
import numpy as np
import orv

from helpers import geomean_chain


def test_a_long_power_chain_solves_once_its_row_factors_back_off():
    """A geometric-mean chain of 500 power cones at eps 1e-6: re-chosen every
    100 iterations, its row factors move from row to row without settling,
    each change re-weights the iteration and empties the acceleration memory,
    and the residuals stay near 1e-5 to the iteration limit (30,000 and more);
    with each change of the row factors alone waiting twice as long as the
    one before from iteration 1,000 on (on in the package for power cones),
    it solves in 17,725."""
    prob, optimum = geomean_chain(np.random.default_rng(2).uniform(0.5, 2.0, 501))
    result = orv.solve(None, prob.c, prob.A, prob.b, prob.cone, eps_abs=1e-6, eps_rel=1e-6,
                       max_iters=22000, verbose=False)
    assert result.status == orv.Status.SOLVED
    assert abs(result.info["pobj"] - optimum) <= 1e-3 * abs(optimum)
