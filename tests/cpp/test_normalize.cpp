/* Equilibration: factors of hand-derived small problems, cone blocks sharing
 * one factor, the relation Â = D A E, the maps between the two spaces checked
 * against residuals computed directly in the caller's space, and allocation
 * failures. */
#include <cmath>
#include <random>
#include <vector>

#include "check.h"
#include "cones/cones.h"
#include "core/work.h"
#include "normalize/normalize.h"
#include "test_platform.h"

namespace {

/* A CSC matrix built from a dense row-major array (zeros are not stored). */
struct Csc {
  std::vector<double> x;
  std::vector<orv_int> i, p;
  OrvMatrix mat{};
  Csc(orv_int m, orv_int n, const std::vector<double> &dense, bool upper_only = false) {
    p.push_back(0);
    for (orv_int j = 0; j < n; ++j) {
      for (orv_int r = 0; r < m; ++r) {
        if (upper_only && r > j) continue;
        double v = dense[(size_t)(r * n + j)];
        if (v != 0.0) {
          x.push_back(v);
          i.push_back(r);
        }
      }
      p.push_back((orv_int)x.size());
    }
    mat = OrvMatrix{x.data(), i.data(), p.data(), m, n};
  }
  /* Value stored for (r, j), 0 when absent. */
  double at(orv_int r, orv_int j) const {
    for (orv_int k = p[j]; k < p[j + 1]; ++k)
      if (i[k] == r) return x[k];
    return 0.0;
  }
};

struct Blocks {
  std::vector<orv_int> sizes;
  OrvConeWork work{};
  explicit Blocks(std::vector<orv_int> s) : sizes(std::move(s)) {
    work.block_sizes = sizes.data();
    work.block_count = (orv_int)sizes.size();
    work.m = 0;
    for (orv_int v : sizes) work.m += v;
  }
};

/* Small problems whose factors follow by hand from the pass rules: the
 * max-norm passes drive each largest entry to 1 (clamped to a factor within
 * [0.01, 100] per pass), then the root-mean-square pass divides the sum of
 * squares of a row (column) by its entry count plus one. */
struct HandCase {
  const char *name;
  orv_int m, n;
  std::vector<double> a;  /* dense row-major */
  std::vector<double> p;  /* dense n x n, upper triangle used; empty = no P */
  std::vector<double> b, c;
  std::vector<orv_int> blocks;
  std::vector<double> d, e;
  double bc;
};

const double q4 = std::pow(2.0, 0.25);

std::vector<HandCase> hand_cases() {
  double mean_block = 0.5 * (std::sqrt(0.5) + std::sqrt(2.0 / 3.0));
  return {
      /* magnitude exactly 1e-4: the largest factor of one pass, 100 */
      {"magnitude 1e-4", 1, 1, {1e-4}, {}, {0}, {0}, {1}, {100 * q4}, {100 * q4}, 1.0},
      /* below 1e-4 the row counts as empty and keeps 1 in every pass */
      {"magnitude below 1e-4", 1, 1, {9.9e-5}, {}, {0}, {0}, {1}, {1}, {1}, 1.0},
      /* above 1e4 every pass, the last included, scales by exactly 0.01 */
      {"huge entry, clamped passes", 1, 1, {1e200}, {}, {0}, {0}, {1}, {1e-52}, {1e-52}, 1.0},
      /* 1e6 -> 100 after the first pass (0.01 each side), 1 after the second */
      {"dense 1e6",
       2,
       3,
       {1e6, 1e6, 1e6, 1e6, 1e6, 1e6},
       {},
       {0, 0},
       {0, 0, 0},
       {2},
       {1e-3 * std::pow(0.75, -0.25), 1e-3 * std::pow(0.75, -0.25)},
       {1e-3 * std::pow(2.0 / 3.0, -0.25), 1e-3 * std::pow(2.0 / 3.0, -0.25),
        1e-3 * std::pow(2.0 / 3.0, -0.25)},
       1.0},
      /* the off-diagonal P entry counts for both of its columns */
      {"P off-diagonal mirrored",
       1,
       2,
       {1, 1},
       {0, 16, 0, 0},
       {0},
       {0, 0},
       {1},
       {4 * std::pow(2.0 / 3.0, -0.25)},
       {0.25 * std::pow(2.0 / 3.0, -0.25), 0.25 * std::pow(2.0 / 3.0, -0.25)},
       1.0},
      /* b dominates the row: the scalar factor follows max|b| and ||b||/sqrt(m) */
      {"b sets the scalar", 1, 1, {1}, {}, {4}, {0}, {1}, {0.5}, {2 * q4}, 0.5},
      /* last pass: ||b||_2 / sqrt(m) = 1 leaves the scalar factor at 1 */
      {"b over two rows",
       2,
       1,
       {1, 1},
       {},
       {4, 4},
       {0},
       {2},
       {0.5, 0.5},
       {2 * std::pow(2.0 / 3.0, -0.25)},
       0.5},
      /* a two-row cone block: max in the max-norm passes, mean in the last */
      {"block of two rows",
       2,
       3,
       {4, 0, 0, 0, 1, 1},
       {},
       {0, 0},
       {0, 0, 0},
       {0, 2},
       {0.5 / std::sqrt(mean_block), 0.5 / std::sqrt(mean_block)},
       {0.5 * q4, 2 * q4, 2 * q4},
       1.0},
  };
}

void test_hand_cases() {
  for (const HandCase &hc : hand_cases()) {
    Csc A(hc.m, hc.n, hc.a);
    Csc P(hc.n, hc.n, hc.p.empty() ? std::vector<double>((size_t)(hc.n * hc.n)) : hc.p, true);
    Blocks k(hc.blocks);
    OrvNormalization *s =
        _orv_normalize_a_p(hc.p.empty() ? nullptr : &P.mat, &A.mat, hc.b.data(), hc.c.data(),
                           &k.work);
    int failed_before = check::failures();
    CHECK(s != nullptr);
    if (!s) continue;
    CHECK(s->m == hc.m && s->n == hc.n);
    /* relative comparisons: the factors span 1e-52 .. 1e2 */
    for (orv_int i = 0; i < hc.m; ++i) CHECK_NEAR(s->row_scale[i] / hc.d[(size_t)i], 1.0, 1e-6);
    for (orv_int j = 0; j < hc.n; ++j) CHECK_NEAR(s->col_scale[j] / hc.e[(size_t)j], 1.0, 1e-6);
    CHECK_NEAR(s->bc_factor / hc.bc, 1.0, 1e-6);
    CHECK(s->b_scale == 1.0 && s->c_scale == 1.0);
    /* With b = c = 0 every pass's scalar factor is exactly 1. */
    bool bc_zero = true;
    for (double v : hc.b) bc_zero = bc_zero && v == 0.0;
    for (double v : hc.c) bc_zero = bc_zero && v == 0.0;
    if (bc_zero) CHECK(s->bc_factor == 1.0);
    if (check::failures() != failed_before) std::fprintf(stderr, "  in case: %s\n", hc.name);
    _orv_free_normalization(s);
  }
  /* Below 1e-4 nothing is rescaled at all: factors and A stay exactly as given. */
  Csc A(1, 1, {9.9e-5});
  Blocks k({1});
  double zero = 0.0;
  OrvNormalization *s = _orv_normalize_a_p(nullptr, &A.mat, &zero, &zero, &k.work);
  CHECK(s && s->row_scale[0] == 1.0 && s->col_scale[0] == 1.0 && A.x[0] == 9.9e-5);
  _orv_free_normalization(s);
}

/* A random problem over every kind of cone row: zero (1), nonnegative (2),
 * box (2, scale entry included), one second-order cone of 3, one exponential
 * cone, one power cone; row 1 is empty with b_1 = 0. */
struct RandomProblem {
  orv_int m = 14, n = 5;
  std::vector<double> a, pd, b, c;
  Blocks blocks{{5, 3, 3, 3}};
  explicit RandomProblem(unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), expo(-3.0, 3.0), pick(0.0, 1.0);
    auto value = [&] { return unit(gen) * std::pow(10.0, expo(gen)); };
    /* badly scaled rows and columns on top of entries spanning 1e-3..1e3 */
    std::vector<double> row_mul, col_mul;
    for (orv_int r = 0; r < m; ++r) row_mul.push_back(std::pow(10.0, expo(gen)));
    for (orv_int j = 0; j < n; ++j) col_mul.push_back(std::pow(10.0, expo(gen)));
    a.assign((size_t)(m * n), 0.0);
    for (orv_int r = 0; r < m; ++r)
      for (orv_int j = 0; j < n; ++j)
        if (r != 1 && pick(gen) < 0.7)
          a[(size_t)(r * n + j)] = value() * row_mul[(size_t)r] * col_mul[(size_t)j];
    pd.assign((size_t)(n * n), 0.0);
    for (orv_int r = 0; r < n; ++r)
      for (orv_int j = r; j < n; ++j)
        if (r == j || pick(gen) < 0.5) pd[(size_t)(r * n + j)] = value();
    for (orv_int r = 0; r < m; ++r) b.push_back(r == 1 ? 0.0 : value());
    for (orv_int j = 0; j < n; ++j) c.push_back(value());
  }
};

void test_random_relation_and_blocks() {
  for (unsigned seed : {1u, 2u, 3u}) {
    RandomProblem rp(seed);
    Csc A0(rp.m, rp.n, rp.a), A(rp.m, rp.n, rp.a);
    Csc P0(rp.n, rp.n, rp.pd, true), P(rp.n, rp.n, rp.pd, true);
    OrvNormalization *s = _orv_normalize_a_p(&P.mat, &A.mat, rp.b.data(), rp.c.data(),
                                             &rp.blocks.work);
    CHECK(s != nullptr);
    if (!s) continue;
    const double *D = s->row_scale, *E = s->col_scale;
    /* Â = D A E and P̂ = E P E entry by entry */
    for (orv_int j = 0; j < rp.n; ++j)
      for (orv_int k = A.p[j]; k < A.p[j + 1]; ++k)
        CHECK_NEAR(A.x[k], D[A.i[k]] * A0.x[k] * E[j], 1e-12);
    for (orv_int j = 0; j < rp.n; ++j)
      for (orv_int k = P.p[j]; k < P.p[j + 1]; ++k)
        CHECK_NEAR(P.x[k], E[P.i[k]] * P0.x[k] * E[j], 1e-12);
    /* the empty row with b_i = 0 is left alone */
    CHECK(D[1] == 1.0);
    /* rows of each cone block after the first share one factor exactly */
    orv_int start = rp.blocks.sizes[0];
    for (size_t bi = 1; bi < rp.blocks.sizes.size(); ++bi) {
      for (orv_int r = start + 1; r < start + rp.blocks.sizes[bi]; ++r) CHECK(D[r] == D[start]);
      start += rp.blocks.sizes[bi];
    }
    /* rows of the first block are scaled one by one */
    CHECK(D[0] != D[2] && D[2] != D[3] && D[3] != D[4]);
    /* The units of [A b] (each row of the first block, each cone block as a
     * whole) end far better balanced than before; their largest entries are
     * driven to 1 by the max-norm passes and moved by less than 4 by the
     * final root-mean-square pass. */
    auto spread = [&](const Csc &M, const double *Dv, double sg) {
      std::vector<double> row_max((size_t)rp.m);
      for (orv_int r = 0; r < rp.m; ++r) {
        double mx = std::fabs(rp.b[(size_t)r]) * (Dv ? Dv[r] * sg : 1.0);
        for (orv_int j = 0; j < rp.n; ++j) mx = std::fmax(mx, std::fabs(M.at(r, j)));
        row_max[(size_t)r] = mx;
      }
      std::vector<double> units;
      for (orv_int r = 0; r < rp.blocks.sizes[0]; ++r)
        if (r != 1) units.push_back(row_max[(size_t)r]);
      orv_int first = rp.blocks.sizes[0];
      for (size_t bi = 1; bi < rp.blocks.sizes.size(); ++bi) {
        double mx = 0.0;
        for (orv_int r = first; r < first + rp.blocks.sizes[bi]; ++r)
          mx = std::fmax(mx, row_max[(size_t)r]);
        units.push_back(mx);
        first += rp.blocks.sizes[bi];
      }
      double lo = INFINITY, hi = 0.0;
      for (double v : units) {
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
      }
      return hi / lo;
    };
    double before = spread(A0, nullptr, 1.0), after = spread(A, D, s->bc_factor);
    CHECK(after < before / 10.0);
    CHECK(after < 4.0);
    CHECK(std::isfinite(s->bc_factor) && s->bc_factor > 0.0);
    _orv_free_normalization(s);
  }
}

void test_warm_start_round_trip() {
  RandomProblem rp(7);
  Csc A(rp.m, rp.n, rp.a);
  OrvNormalization *s =
      _orv_normalize_a_p(nullptr, &A.mat, rp.b.data(), rp.c.data(), &rp.blocks.work);
  CHECK(s != nullptr);
  if (!s) return;
  s->b_scale = 3.0;
  s->c_scale = 0.25;
  std::mt19937 gen(11);
  std::normal_distribution<double> g;
  std::vector<double> x(rp.n), y(rp.m), sv(rp.m);
  for (auto &v : x) v = g(gen);
  for (auto &v : y) v = g(gen);
  for (auto &v : sv) v = g(gen);
  std::vector<double> x0 = x, y0 = y, s0 = sv;
  OrvSolution sol{x.data(), y.data(), sv.data()};
  normalize_warm_start(s, &sol);
  bool moved = false;
  for (orv_int j = 0; j < rp.n; ++j) moved = moved || x[j] != x0[j];
  CHECK(moved);
  denormalize_solution(s, &sol);
  for (orv_int j = 0; j < rp.n; ++j) CHECK_NEAR(x[j], x0[j], 1e-14);
  for (orv_int i = 0; i < rp.m; ++i) CHECK_NEAR(y[i], y0[i], 1e-14);
  for (orv_int i = 0; i < rp.m; ++i) CHECK_NEAR(sv[i], s0[i], 1e-14);
  _orv_free_normalization(s);
}

/* Residual record of (x, y, s, tau, kappa) on data (A, P, b, c), computed
 * densely; P may be null. */
struct DenseRes {
  std::vector<double> ax, ax_s, ax_s_btau, px, aty, px_aty_ctau;
  double xpx_tau = 0, ctx_tau = 0, bty_tau = 0;
};

DenseRes dense_residuals(const Csc &A, const Csc *P, const double *b, const double *c,
                         const double *x, const double *y, const double *s, double tau,
                         orv_int m, orv_int n) {
  DenseRes r;
  r.ax.assign((size_t)m, 0.0);
  r.px.assign((size_t)n, 0.0);
  r.aty.assign((size_t)n, 0.0);
  for (orv_int i = 0; i < m; ++i)
    for (orv_int j = 0; j < n; ++j) r.ax[(size_t)i] += A.at(i, j) * x[j];
  for (orv_int j = 0; j < n; ++j)
    for (orv_int i = 0; i < m; ++i) r.aty[(size_t)j] += A.at(i, j) * y[i];
  if (P)
    for (orv_int i = 0; i < n; ++i)
      for (orv_int j = 0; j < n; ++j)
        r.px[(size_t)i] += (i <= j ? P->at(i, j) : P->at(j, i)) * x[j];
  for (orv_int i = 0; i < m; ++i) {
    r.ax_s.push_back(r.ax[(size_t)i] + s[i]);
    r.ax_s_btau.push_back(r.ax[(size_t)i] + s[i] - tau * b[i]);
    r.bty_tau += b[i] * y[i];
  }
  for (orv_int j = 0; j < n; ++j) {
    r.px_aty_ctau.push_back(r.px[(size_t)j] + r.aty[(size_t)j] + tau * c[j]);
    r.xpx_tau += x[j] * r.px[(size_t)j];
    r.ctx_tau += c[j] * x[j];
  }
  return r;
}

/* Scalars of a record from its inner products, with kappa from the
 * embedding's identity kappa = -(c'x + b'y) - x'Px / tau. */
void fill_scalars(OrvResiduals &r, const DenseRes &d, double tau) {
  r.tau = tau;
  r.xt_p_x_tau = d.xpx_tau;
  r.ctx_tau = d.ctx_tau;
  r.bty_tau = d.bty_tau;
  r.xt_p_x = d.xpx_tau / (tau * tau);
  r.ctx = d.ctx_tau / tau;
  r.bty = d.bty_tau / tau;
  r.pobj = r.xt_p_x / 2 + r.ctx;
  r.dobj = -r.xt_p_x / 2 - r.bty;
  r.gap = std::fabs(r.xt_p_x + r.ctx + r.bty);
  r.kap = -(d.ctx_tau + d.bty_tau) - d.xpx_tau / tau;
}

/* The caller-space record produced by the residual map equals the residuals
 * of the mapped-back solution on the caller's data.  With P the two scalar
 * factors are equal (as every update sets them); without P they differ, so a
 * b/c swap in the row or column map shows. */
void test_residual_map() {
  struct MapCase {
    bool with_p;
    double b_scale, c_scale;
  };
  for (MapCase mc : {MapCase{true, 0.0, 0.0}, MapCase{false, 2.5, 0.125}}) {
    RandomProblem rp(21);
    Csc A0(rp.m, rp.n, rp.a), A(rp.m, rp.n, rp.a);
    Csc P0(rp.n, rp.n, rp.pd, true), P(rp.n, rp.n, rp.pd, true);
    OrvNormalization *s = _orv_normalize_a_p(mc.with_p ? &P.mat : nullptr, &A.mat,
                                             rp.b.data(), rp.c.data(), &rp.blocks.work);
    CHECK(s != nullptr);
    if (!s) continue;
    s->b_scale = mc.with_p ? s->bc_factor : mc.b_scale;
    s->c_scale = mc.with_p ? s->bc_factor : mc.c_scale;
    orv_int m = rp.m, n = rp.n;
    std::vector<double> bh(m), ch(n);
    for (orv_int i = 0; i < m; ++i) bh[i] = s->b_scale * s->row_scale[i] * rp.b[i];
    for (orv_int j = 0; j < n; ++j) ch[j] = s->c_scale * s->col_scale[j] * rp.c[j];

    std::mt19937 gen(5);
    std::normal_distribution<double> g;
    std::vector<double> x(n), y(m), sv(m);
    for (auto &v : x) v = g(gen);
    for (auto &v : y) v = g(gen);
    for (auto &v : sv) v = g(gen);
    double tau = 0.7;
    DenseRes dn = dense_residuals(A, mc.with_p ? &P : nullptr, bh.data(), ch.data(), x.data(),
                                  y.data(), sv.data(), tau, m, n);
    OrvResiduals rn{}, r{};
    fill_scalars(rn, dn, tau);
    rn.last_iter = 75;
    rn.ax = dn.ax.data();
    rn.ax_s = dn.ax_s.data();
    rn.ax_s_btau = dn.ax_s_btau.data();
    rn.px = dn.px.data();
    rn.aty = dn.aty.data();
    rn.px_aty_ctau = dn.px_aty_ctau.data();
    std::vector<double> rv[6];
    for (int v = 0; v < 6; ++v) rv[v].assign((size_t)(v < 3 ? m : n), NAN);
    r.ax = rv[0].data();
    r.ax_s = rv[1].data();
    r.ax_s_btau = rv[2].data();
    r.px = rv[3].data();
    r.aty = rv[4].data();
    r.px_aty_ctau = rv[5].data();
    _orv_unnormalize_residuals(s, &rn, &r);

    OrvSolution sol{x.data(), y.data(), sv.data()};
    denormalize_solution(s, &sol);
    DenseRes dc = dense_residuals(A0, mc.with_p ? &P0 : nullptr, rp.b.data(), rp.c.data(),
                                  x.data(), y.data(), sv.data(), tau, m, n);
    OrvResiduals expect{};
    fill_scalars(expect, dc, tau);

    CHECK(r.last_iter == 75);
    CHECK(r.tau == tau);
    const double tol = 1e-10;
    CHECK_NEAR(r.kap, expect.kap, tol);
    CHECK_NEAR(r.xt_p_x_tau, expect.xt_p_x_tau, tol);
    CHECK_NEAR(r.xt_p_x, expect.xt_p_x, tol);
    CHECK_NEAR(r.ctx_tau, expect.ctx_tau, tol);
    CHECK_NEAR(r.ctx, expect.ctx, tol);
    CHECK_NEAR(r.bty_tau, expect.bty_tau, tol);
    CHECK_NEAR(r.bty, expect.bty, tol);
    CHECK_NEAR(r.pobj, expect.pobj, tol);
    CHECK_NEAR(r.dobj, expect.dobj, tol);
    CHECK_NEAR(r.gap, expect.gap, tol);
    for (orv_int i = 0; i < m; ++i) {
      CHECK_NEAR(r.ax[i], dc.ax[i], tol);
      CHECK_NEAR(r.ax_s[i], dc.ax_s[i], tol);
      CHECK_NEAR(r.ax_s_btau[i], dc.ax_s_btau[i], tol);
    }
    for (orv_int j = 0; j < n; ++j) {
      CHECK_NEAR(r.px[j], dc.px[j], tol);
      CHECK_NEAR(r.aty[j], dc.aty[j], tol);
      CHECK_NEAR(r.px_aty_ctau[j], dc.px_aty_ctau[j], tol);
    }
    _orv_free_normalization(s);
  }
}

/* Allocations 1-7 (record, four work vectors, two factor arrays) are fatal
 * and must leave nothing behind and A untouched; allocations 8 and 9 are the
 * entry counters, whose loss only switches the last pass to plain root sums
 * of squares (hand value for the mirrored-P case: 4 * 2^-1/4 and
 * 0.25 * 2^-1/4). */
void test_allocation_failures() {
  std::vector<double> pd = {0, 16, 0, 0};
  double b = 0.0, c[2] = {0.0, 0.0};
  Blocks k({1});
  for (size_t fail_at = 1; fail_at <= 10; ++fail_at) {
    Csc A(1, 2, {1, 1});
    Csc P(2, 2, pd, true);
    long live = test_platform::live_blocks();
    test_platform::fail_allocation_after(fail_at);
    OrvNormalization *s = _orv_normalize_a_p(&P.mat, &A.mat, &b, c, &k.work);
    test_platform::fail_allocation_after(0);
    if (fail_at <= 7) {
      CHECK(s == nullptr);
      CHECK(test_platform::live_blocks() == live);
      CHECK(A.x[0] == 1.0 && A.x[1] == 1.0 && P.x[0] == 16.0);
      continue;
    }
    CHECK(s != nullptr);
    if (!s) continue;
    CHECK(test_platform::live_blocks() == live + 3);
    double d = fail_at <= 9 ? 4 * std::pow(2.0, -0.25) : 4 * std::pow(2.0 / 3.0, -0.25);
    double e = fail_at <= 9 ? 0.25 * std::pow(2.0, -0.25) : 0.25 * std::pow(2.0 / 3.0, -0.25);
    CHECK_NEAR(s->row_scale[0], d, 1e-6);
    CHECK_NEAR(s->col_scale[0], e, 1e-6);
    CHECK_NEAR(s->col_scale[1], e, 1e-6);
    _orv_free_normalization(s);
    CHECK(test_platform::live_blocks() == live);
  }
  _orv_free_normalization(nullptr);
}

}  // namespace

int main() {
  test_hand_cases();
  test_random_relation_and_blocks();
  test_warm_start_round_trip();
  test_residual_map();
  test_allocation_failures();
  return check::finish("test_normalize");
}
