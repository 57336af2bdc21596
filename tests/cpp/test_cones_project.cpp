/* The dual projection in the weighted metric and the zero, nonnegative, box
 * and second-order projections, checked by optimality conditions, by
 * brute-force minimisation and by known answers. */
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "cones/cones_internal.h"
#include "normalize/normalize.h"
#include "platform/platform.h"
#include "test_platform.h"

namespace {

const double inf = INFINITY;

struct Desc {
  orv_int z = 0, l = 0, ep = 0, ed = 0;
  std::vector<double> bl, bu, p;
  std::vector<orv_int> q, s, cs;
  bool box = false;
};

/* The solver's situation: a private copy of the description and a workspace
 * built from it. */
struct Fixture {
  OrvCone cone;
  OrvConeWork *work = nullptr;
  orv_int m = 0;
  explicit Fixture(Desc &d) {
    OrvCone src;
    std::memset(&src, 0, sizeof src);
    src.z = d.z;
    src.l = d.l;
    src.bsize = d.box ? (orv_int)d.bl.size() + 1 : 0;
    src.bl = d.bl.empty() ? nullptr : d.bl.data();
    src.bu = d.bu.empty() ? nullptr : d.bu.data();
    src.qsize = (orv_int)d.q.size();
    src.q = d.q.empty() ? nullptr : d.q.data();
    src.ssize = (orv_int)d.s.size();
    src.s = d.s.empty() ? nullptr : d.s.data();
    src.cssize = (orv_int)d.cs.size();
    src.cs = d.cs.empty() ? nullptr : d.cs.data();
    src.ep = d.ep;
    src.ed = d.ed;
    src.psize = (orv_int)d.p.size();
    src.p = d.p.empty() ? nullptr : d.p.data();
    m = get_full_cone_dims(&src);
    CHECK(_orv_validate_cone(&src, m) == 0);
    CHECK(_orv_deep_copy_cone(&cone, &src) == 1);
    work = _orv_init_cone(&cone, m);
    CHECK(work != nullptr);
  }
  ~Fixture() {
    if (work) _orv_finish_cone(work);
    _orv_free_cone_arrays(&cone);
  }
};

/* Largest violation of the conditions that characterise p as the projection
 * of y onto K* in the metric R = diag(r):  p in K*,  w = R (p - y) in K,
 * p'w = 0 (blockwise, since each block's product is nonnegative on its own).
 * Linear violations are divided by lin, products by quad. */
double moreau_violation(const OrvCone &k, const double *y, const double *p, const double *r,
                        orv_int m, double lin, double quad) {
  std::vector<double> w(m);
  for (orv_int i = 0; i < m; ++i) w[i] = (r ? r[i] : 1.0) * (p[i] - y[i]);
  double worst = 0.0;
  auto lin_bad = [&](double v) { worst = std::fmax(worst, v / lin); };
  auto quad_bad = [&](double v) { worst = std::fmax(worst, v / quad); };
  auto dot = [&](orv_int o, orv_int n) {
    double sum = 0.0;
    for (orv_int i = o; i < o + n; ++i) sum += p[i] * w[i];
    return sum;
  };
  orv_int o = 0;
  /* zero cone: K = {0}, K* free */
  for (orv_int i = 0; i < k.z; ++i) lin_bad(std::fabs(w[o + i]));
  o += k.z;
  /* nonnegative orthant, self-dual, complementary entry by entry */
  for (orv_int i = o; i < o + k.l; ++i) {
    lin_bad(-p[i]);
    lin_bad(-w[i]);
    quad_bad(std::fabs(p[i] * w[i]));
  }
  o += k.l;
  if (k.bsize > 0) {
    /* K = {(t, x): t bl <= x <= t bu, t >= 0}.  K* = {(s, u): s + sum_j
     * min over x_j in [bl_j, bu_j] of u_j x_j >= 0}, where an infinite bound
     * on the side a u_j would pull to forces u_j = 0. */
    double s = p[o], support = 0.0;
    lin_bad(-w[o]);
    for (orv_int j = 0; j + 1 < k.bsize; ++j) {
      double u = p[o + 1 + j], x = w[o + 1 + j];
      double lo = k.bl[j], hi = k.bu[j];
      if (u > 0) {
        if (std::isinf(lo))
          lin_bad(u);
        else
          support += u * lo;
      } else if (u < 0) {
        if (std::isinf(hi))
          lin_bad(-u);
        else
          support += u * hi;
      }
      if (!std::isinf(lo)) lin_bad(w[o] * lo - x);
      if (!std::isinf(hi)) lin_bad(x - w[o] * hi);
    }
    lin_bad(-(s + support));
    quad_bad(std::fabs(dot(o, k.bsize)));
    o += k.bsize;
  }
  /* second-order cones, self-dual */
  for (orv_int i = 0; i < k.qsize; ++i) {
    orv_int n = k.q[i];
    if (n == 0) continue;
    double np = 0.0, nw = 0.0;
    for (orv_int j = o + 1; j < o + n; ++j) {
      np += p[j] * p[j];
      nw += w[j] * w[j];
    }
    lin_bad(std::sqrt(np) - p[o]);
    lin_bad(std::sqrt(nw) - w[o]);
    quad_bad(std::fabs(dot(o, n)));
    o += n;
  }
  CHECK(o == m);
  return worst;
}

/* Zero, nonnegative, a box with every kind of bound pair, and second-order
 * cones of the lengths with their own code paths (1, 2, 3, BLAS) and 0. */
Desc simple_mix() {
  Desc d;
  d.z = 3;
  d.l = 4;
  d.box = true;
  d.bl = {-1.0, -inf, -3.0, -inf, 0.5, -2.0};
  d.bu = {2.0, 0.5, inf, inf, 1.5, -1.0};
  d.q = {1, 2, 3, 5, 0, 8};
  return d;
}

/* Weights: per row on the zero, nonnegative and box rows, one value per
 * second-order block, whose projection is Euclidean. */
void random_weights(std::mt19937_64 &rng, const OrvCone &k, std::vector<double> &r) {
  std::uniform_real_distribution<double> log_weight(-2.5, 2.5);
  orv_int o = 0;
  for (; o < k.z + k.l + k.bsize; ++o) r[o] = std::exp(log_weight(rng));
  for (orv_int i = 0; i < k.qsize; ++i) {
    double v = std::exp(log_weight(rng));
    for (orv_int j = 0; j < k.q[i]; ++j) r[o++] = v;
  }
}

void run_moreau_trials(Fixture &f, const OrvNormalization *norm, std::mt19937_64 &rng,
                       int trials) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> log_spread(-2.0, 2.0);
  std::vector<double> y(f.m), p(f.m), r(f.m);
  double worst = 0.0;
  for (int t = 0; t < trials; ++t) {
    bool weighted = t % 4 != 3;
    double spread = std::pow(10.0, log_spread(rng));
    for (orv_int i = 0; i < f.m; ++i) y[i] = spread * gauss(rng);
    if (weighted) random_weights(rng, f.cone, r);
    double ymax = 0.0, rmax = 1.0;
    for (orv_int i = 0; i < f.m; ++i) {
      ymax = std::fmax(ymax, std::fabs(y[i]));
      if (weighted) rmax = std::fmax(rmax, std::fmax(r[i], 1.0 / r[i]));
    }
    p = y;
    orv_int status = project_dual_weighted(p.data(), f.work, norm, weighted ? r.data() : nullptr);
    CHECK(status == 0);
    double lin = 1e-10 * (1.0 + ymax) * rmax;
    double v = moreau_violation(f.cone, y.data(), p.data(), weighted ? r.data() : nullptr, f.m,
                                lin, lin * (1.0 + ymax) * rmax);
    worst = std::fmax(worst, v);
  }
  if (worst > 1.0) std::fprintf(stderr, "worst scaled violation %g\n", worst);
  CHECK(worst <= 1.0);
}

void test_weighted_moreau_conditions() {
  std::mt19937_64 rng(20240611);
  {
    Desc d = simple_mix();
    Fixture f(d);
    run_moreau_trials(f, nullptr, rng, 400);
  }
  {
    /* With equilibration the bounds are rewritten once; the conditions then
     * hold for the rewritten bounds, which are checked here too. */
    Desc d = simple_mix();
    Fixture f(d);
    std::vector<double> row_scale(f.m);
    std::uniform_real_distribution<double> factor(0.2, 5.0);
    for (double &v : row_scale) v = factor(rng);
    OrvNormalization norm;
    std::memset(&norm, 0, sizeof norm);
    norm.row_scale = row_scale.data();
    norm.m = f.m;
    run_moreau_trials(f, &norm, rng, 400);
    const orv_int t_row = d.z + d.l;
    for (size_t j = 0; j < d.bl.size(); ++j) {
      double ratio = row_scale[t_row + 1 + j] / row_scale[t_row];
      CHECK_NEAR(f.cone.bl[j], ratio * d.bl[j], 1e-15);
      CHECK_NEAR(f.cone.bu[j], ratio * d.bu[j], 1e-15);
    }
  }
}

/* The zero rows pass unchanged (their dual is free) and the nonnegative rows
 * become max(y, 0), whatever the weights. */
void test_zero_and_nonnegative_rows() {
  Desc d;
  d.z = 2;
  d.l = 4;
  Fixture f(d);
  double y[6] = {-3.0, 4.5, -2.0, 0.0, 7.0, NAN};
  const double r[6] = {1e-3, 50.0, 0.01, 3.0, 123.0, 2.0};
  project_dual_weighted(y, f.work, nullptr, r);
  CHECK(y[0] == -3.0 && y[1] == 4.5);
  CHECK_NEAR(y[2], 0.0, 1e-15);
  CHECK(y[3] == 0.0 && y[4] == 7.0);
  double x[6] = {-3.0, 4.5, -2.0, 0.0, 7.0, NAN};
  proj_cone(x, f.work, nullptr);
  CHECK(x[0] == 0.0 && x[1] == 0.0 && x[2] == 0.0 && x[3] == 0.0 && x[4] == 7.0 && x[5] == 0.0);
}

/* Second-order projection by known answers, with a zero-length block in the
 * middle that must not move the following one. */
void test_second_order_known_answers() {
  struct Case {
    std::vector<orv_int> q;
    std::vector<double> in, out;
  };
  const double nan_value = NAN;
  const Case cases[] = {
      {{3}, {0, 3, 4}, {2.5, 1.5, 2}},
      {{3}, {6, 3, -4}, {6, 3, -4}},
      {{3}, {-5, 3, 4}, {0, 0, 0}},
      {{5}, {0, 0, 3, 0, -4}, {2.5, 0, 1.5, 0, -2}},
      {{5}, {-1, 0.2, 0.2, 0.2, 0.2}, {0, 0, 0, 0, 0}},
      {{2}, {0, -3}, {1.5, -1.5}},
      {{2}, {-2, 1}, {0, 0}},
      {{1, 1, 1}, {-2, 3, nan_value}, {0, 3, 0}},
      {{2, 0, 3}, {0, 3, 0, 3, 4}, {1.5, 1.5, 2.5, 1.5, 2}},
      {{0, 3, 0}, {0, 3, 4}, {2.5, 1.5, 2}},
  };
  for (const Case &c : cases) {
    Desc d;
    d.q = c.q;
    Fixture f(d);
    std::vector<double> v = c.in;
    CHECK(f.m == (orv_int)v.size());
    CHECK(proj_cone(v.data(), f.work, nullptr) == 0);
    for (size_t i = 0; i < v.size(); ++i) CHECK_NEAR(v[i], c.out[i], 1e-15);
  }
  /* The same answers scaled by 2^600 and 2^-600, where the squares of the
   * entries overflow or underflow: the projection scales exactly with v. */
  for (double f : {0x1p600, 0x1p-600}) {
    for (const Case &c : {cases[0], cases[3], cases[5]}) {
      Desc d;
      d.q = c.q;
      Fixture fx(d);
      std::vector<double> v = c.in;
      for (double &e : v) e *= f;
      CHECK(proj_cone(v.data(), fx.work, nullptr) == 0);
      for (size_t i = 0; i < v.size(); ++i) CHECK_NEAR(v[i] / f, c.out[i], 1e-15);
    }
  }
}

/* f(t) = rho/2 (t - t0)^2 + sum_j w_j/2 dist(x_j, [t bl_j, t bu_j])^2. */
double box_objective(double t, double t0, const std::vector<double> &x, const std::vector<double> &bl,
                     const std::vector<double> &bu, const double *r) {
  double f = 0.5 / r[0] * (t - t0) * (t - t0);
  for (size_t j = 0; j < x.size(); ++j) {
    double lo = std::isinf(bl[j]) ? bl[j] : t * bl[j];
    double hi = std::isinf(bu[j]) ? bu[j] : t * bu[j];
    double gap = x[j] > hi ? x[j] - hi : (x[j] < lo ? lo - x[j] : 0.0);
    f += 0.5 / r[1 + j] * gap * gap;
  }
  return f;
}

/* Golden-section search on [0, T] after doubling T past the minimiser of the
 * convex function. */
double brute_force_scale(double t0, const std::vector<double> &x, const std::vector<double> &bl,
                         const std::vector<double> &bu, const double *r) {
  auto f = [&](double t) { return box_objective(t, t0, x, bl, bu, r); };
  double hi = 1.0;
  while (f(2.0 * hi) < f(hi) || f(hi) < f(0.5 * hi)) hi *= 2.0;
  hi *= 2.0;
  double lo = 0.0;
  const double g = 0.5 * (std::sqrt(5.0) - 1.0);
  double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
  double fa = f(a), fb = f(b);
  for (int it = 0; it < 300 && hi - lo > 1e-15 * (1.0 + hi); ++it) {
    if (fa < fb) {
      hi = b;
      b = a;
      fb = fa;
      a = hi - g * (hi - lo);
      fa = f(a);
    } else {
      lo = a;
      a = b;
      fa = fb;
      b = lo + g * (hi - lo);
      fb = f(b);
    }
  }
  double t = 0.5 * (lo + hi);
  return f(0.0) <= f(t) ? 0.0 : t;
}

void test_box_against_brute_force() {
  std::mt19937_64 rng(77);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int dims = 7;
  for (int shape = 0; shape < 40; ++shape) {
    Desc d;
    d.box = true;
    for (int j = 0; j < dims; ++j) {
      double a = 2.0 * gauss(rng), b = 2.0 * gauss(rng);
      double lo = std::fmin(a, b), hi = std::fmax(a, b);
      double kind = unit(rng);
      if (kind < 0.15) lo = -inf;
      else if (kind < 0.3) hi = inf;
      else if (kind < 0.35) lo = -inf, hi = inf;
      d.bl.push_back(lo);
      d.bu.push_back(hi);
    }
    Fixture f(d);
    f.work->box_t = 1.0;
    /* Several projections in a row: each starts from the previous scale. */
    for (int call = 0; call < 10; ++call) {
      std::vector<double> v(dims + 1), r(dims + 1), x(dims);
      bool weighted = call % 3 != 0;
      for (int i = 0; i <= dims; ++i) {
        v[i] = 3.0 * gauss(rng);
        r[i] = weighted ? std::exp(2.0 * gauss(rng)) : 1.0;
      }
      double t0 = v[0];
      for (int j = 0; j < dims; ++j) x[j] = v[1 + j];
      proj_cone(v.data(), f.work, weighted ? r.data() : nullptr);
      double t_ref = brute_force_scale(t0, x, d.bl, d.bu, r.data());
      double t = v[0];
      CHECK(t >= 0.0 && f.work->box_t == t);
      /* The objective is strongly convex (curvature >= 1/r_t), so a near-equal
       * value pins t down. */
      double f_t = box_objective(t, t0, x, d.bl, d.bu, r.data());
      double f_ref = box_objective(t_ref, t0, x, d.bl, d.bu, r.data());
      CHECK(f_t <= f_ref + 1e-12 * (1.0 + f_ref));
      CHECK_NEAR(t, t_ref, 1e-6);
      for (int j = 0; j < dims; ++j) {
        double lo = std::isinf(d.bl[j]) ? d.bl[j] : t_ref * d.bl[j];
        double hi = std::isinf(d.bu[j]) ? d.bu[j] : t_ref * d.bu[j];
        CHECK_NEAR(v[1 + j], std::fmin(std::fmax(x[j], lo), hi), 1e-6);
      }
    }
  }
}

/* Wide bounds: projecting (t0, 0) onto {x >= L t} has the small positive
 * scale t = rho t0 / (rho + w L^2), and the dual projection of (-1, 0) must
 * land in the dual cone {y_t + L y_x >= 0}.  A Newton step formed as
 * t - g/h cancels to rounding noise here once L^2 w / rho passes 1e16 and
 * returned t = 0, a dual point outside the dual cone. */
void test_box_wide_bounds() {
  struct Case {
    double bound, r_t, r_x;
  };
  const Case cases[] = {{1e4, 1.0, 1.0}, {1e8, 1.0, 1.0}, {1e10, 1.0, 1.0}, {1e12, 1.0, 1.0},
                        {1e8, 4.0, 0.25}, {1e6, 1e3, 1e-3}, {1e9, 0.5, 2.0}};
  for (const Case &c : cases) {
    for (double sign : {1.0, -1.0}) {
      /* a lower bound L, or the mirror image: an upper bound -L */
      Desc d;
      d.box = true;
      d.bl = {sign > 0 ? c.bound : -inf};
      d.bu = {sign > 0 ? inf : -c.bound};
      Fixture f(d);
      double r[2] = {c.r_t, c.r_x};
      double rho = 1.0 / c.r_t, w = 1.0 / c.r_x;
      double v[2] = {1.0, 0.0};
      proj_cone(v, f.work, r);
      double t_ref = rho / (rho + w * c.bound * c.bound);
      CHECK(v[0] > 0.0);
      CHECK_NEAR(v[0] / t_ref, 1.0, 1e-9);
      CHECK_NEAR(v[1] / (sign * c.bound * t_ref), 1.0, 1e-9);

      Fixture g(d);
      double y[2] = {-1.0, 0.0};
      project_dual_weighted(y, g.work, nullptr, r);
      /* y in K*: y_t + min over the box entry of y_x x / t >= 0 */
      CHECK(y[0] + sign * c.bound * y[1] >= -1e-9);
      CHECK(sign * y[1] > 0.0);
    }
  }
}

/* A box of the scale entry alone is the half-line t >= 0, self-dual. */
void test_box_scale_entry_only() {
  Desc d;
  d.box = true;
  d.l = 1;
  Fixture f(d);
  CHECK(f.m == 2);
  double r[2] = {0.3, 40.0};
  double y[2] = {1.0, -2.0};
  project_dual_weighted(y, f.work, nullptr, r);
  CHECK(y[0] == 1.0);
  CHECK_NEAR(y[1], 0.0, 1e-15);
  double y2[2] = {-1.0, 2.5};
  project_dual_weighted(y2, f.work, nullptr, r);
  CHECK_NEAR(y2[0], 0.0, 1e-15);
  CHECK(y2[1] == 2.5);
  double x[2] = {0.0, NAN};
  proj_cone(x, f.work, nullptr);
  CHECK(x[1] == 0.0 && f.work->box_t == 0.0);
  x[1] = 4.0;
  proj_cone(x, f.work, nullptr);
  CHECK(x[1] == 4.0 && f.work->box_t == 4.0);
}

/* The first projection rewrites the bounds in the equilibrated units exactly
 * once, turning caller bounds of magnitude 1e15 and beyond into infinities;
 * without equilibration it only marks them done. */
void test_bound_rescaling() {
  Desc d;
  d.z = 1;
  d.l = 1;
  d.box = true;
  d.bl = {-1e15, -2.0, -3e16};
  d.bu = {1e15, 3.0, 1.0};
  {
    Fixture f(d);
    double row_scale[6] = {1.0, 1.0, 2.0, 4.0, 0.5, 1.0};
    OrvNormalization norm;
    std::memset(&norm, 0, sizeof norm);
    norm.row_scale = row_scale;
    norm.m = 6;
    CHECK(f.work->bounds_scaled == 0);
    std::vector<double> y(6, 0.5);
    project_dual_weighted(y.data(), f.work, &norm, nullptr);
    CHECK(f.work->bounds_scaled == 1);
    CHECK(std::isinf(f.cone.bl[0]) && f.cone.bl[0] < 0 && std::isinf(f.cone.bu[0]) &&
          f.cone.bu[0] > 0);
    CHECK(f.cone.bl[1] == -0.5 && f.cone.bu[1] == 0.75);
    CHECK(std::isinf(f.cone.bl[2]) && f.cone.bu[2] == 0.5);
    project_dual_weighted(y.data(), f.work, &norm, nullptr);
    CHECK(f.cone.bl[1] == -0.5 && f.cone.bu[1] == 0.75 && f.cone.bu[2] == 0.5);
    /* The unbounded entry is now free: a primal point far beyond 1e15 is
     * left in place. */
    double x[6] = {0.0, 0.0, 1.0, 5e15, 0.0, 0.0};
    proj_cone(x, f.work, nullptr);
    CHECK(x[3] == 5e15);
  }
  {
    Fixture f(d);
    std::vector<double> y(6, 0.5);
    project_dual_weighted(y.data(), f.work, nullptr, nullptr);
    CHECK(f.work->bounds_scaled == 1);
    CHECK(f.cone.bl[0] == -1e15 && f.cone.bu[0] == 1e15 && f.cone.bl[1] == -2.0 &&
          f.cone.bu[1] == 3.0 && f.cone.bl[2] == -3e16 && f.cone.bu[2] == 1.0);
  }
  {
    Desc nobox;
    nobox.l = 2;
    Fixture f(nobox);
    double y[2] = {1.0, -1.0};
    project_dual_weighted(y, f.work, nullptr, nullptr);
    CHECK(f.work->bounds_scaled == 1);
  }
}

/* Every kind in one vector, each block chosen with a known primal projection,
 * so that any misplaced offset shows: the zero row goes to 0, the
 * nonnegative row is clamped, an interior box point and an interior power
 * point stay, a second-order and a semidefinite block move to their known
 * projections, and points of the polar cones go to 0. */
void test_dispatcher_layout() {
  Desc d;
  d.z = 1;
  d.l = 1;
  d.box = true;
  d.bl = {-1.0};
  d.bu = {1.0};
  d.q = {3};
  d.s = {2};
  d.cs = {1};
  d.ep = 1;
  d.ed = 1;
  d.p = {0.5, -0.5};
  Fixture f(d);
  CHECK(f.m == 23);
  const double r2 = std::sqrt(2.0);
  std::vector<double> x = {7.0,                /* zero */
                           -3.0,               /* nonnegative */
                           1.0, 0.5,           /* box, inside */
                           0.0, 3.0, 4.0,      /* second-order */
                           1.0, 2.0 * r2, 1.0, /* [[1, 2], [2, 1]] */
                           -4.0,               /* complex, order 1 */
                           1.0, 0.0, -1.0,     /* minus a point of the dual exponential cone */
                           0.0, -1.0, -2.0,    /* minus a point of the exponential cone */
                           1.0, 1.0, 0.5,      /* inside the power cone */
                           -1.0, -1.0, -0.5};  /* minus a point of the power cone */
  const std::vector<double> expect = {0.0, 0.0, 1.0, 0.5, 2.5, 1.5, 2.0, 1.5, 1.5 * r2, 1.5, 0.0,
                                      0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 0.5, 0.0, 0.0, 0.0};
  CHECK(proj_cone(x.data(), f.work, nullptr) == 0);
  for (size_t i = 0; i < x.size(); ++i) CHECK_NEAR(x[i], expect[i], 1e-9);
}

/* A semidefinite decomposition that fails (its workspace made too short)
 * makes the call report -1, leaves the exponential and power blocks
 * unprojected, and still applies the Moreau step to the whole vector. */
void test_semidefinite_failure_status() {
  Desc d;
  d.l = 1;
  d.s = {3};
  d.ep = 1;
  d.p = {0.5};
  Fixture f(d);
  f.work->psd_work[0].lwork = 1;
  std::vector<double> x = {-1.0, 1, 0, 0, 1, 0, 1, 1.0, 0.0, -1.0, -1.0, -1.0, -0.5};
  std::vector<double> before = x;
  CHECK(proj_cone(x.data(), f.work, nullptr) == -1);
  CHECK(x[0] == 0.0);
  for (int i = 7; i < 13; ++i) CHECK(x[i] == before[i]);
  std::vector<double> y = {2.0, 1, 0, 0, 1, 0, 1, 1.0, 0.0, -1.0, -1.0, -1.0, -0.5};
  std::vector<double> r(13, 4.0);
  CHECK(project_dual_weighted(y.data(), f.work, nullptr, r.data()) == -1);
  CHECK(y[0] == 2.0);
  /* Unprojected rows: (-r y) / r + y = 0. */
  for (int i = 7; i < 13; ++i) CHECK_NEAR(y[i], 0.0, 1e-15);
}

/* The projection runs every iteration: it must not allocate, the first call
 * with its bound rewriting included. */
void test_projection_allocates_nothing() {
  Desc d = simple_mix();
  d.s = {3, 1};
  d.cs = {2};
  d.ep = 1;
  d.ed = 1;
  d.p = {0.3, -0.7};
  Fixture f(d);
  std::vector<double> row_scale(f.m, 1.5), y(f.m), r(f.m, 0.7);
  OrvNormalization norm;
  std::memset(&norm, 0, sizeof norm);
  norm.row_scale = row_scale.data();
  norm.m = f.m;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> gauss(0.0, 1.0);
  size_t before = test_platform::allocations();
  for (int it = 0; it < 20; ++it) {
    for (double &v : y) v = gauss(rng);
    CHECK(project_dual_weighted(y.data(), f.work, &norm, it % 2 ? r.data() : nullptr) == 0);
  }
  CHECK(test_platform::allocations() == before);
}

}  // namespace

int main() {
  long live = test_platform::live_blocks();
  test_weighted_moreau_conditions();
  test_zero_and_nonnegative_rows();
  test_second_order_known_answers();
  test_box_against_brute_force();
  test_box_scale_entry_only();
  test_box_wide_bounds();
  test_bound_rescaling();
  test_dispatcher_layout();
  test_semidefinite_failure_status();
  test_projection_allocates_nothing();
  CHECK(test_platform::live_blocks() == live);
  return check::finish("test_cones_project");
}
