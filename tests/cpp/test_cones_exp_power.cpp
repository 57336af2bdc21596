/* Exponential and power cone projections, primal and dual, checked by the
 * optimality conditions of a projection onto a closed convex cone C:
 *   p in C,  p - v in C* (the dual cone, i.e. v - p in the polar),  p.(p - v) = 0,
 * on random points of many kinds, by exact projections of points built
 * off the boundary along a normal, by the small cases with known answers,
 * and the exponential loop's independence of the thread count. */
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "cones/cones_internal.h"
#include "test_platform.h"

namespace {

double norm3(const double *v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
double dot3(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* ---- exact cone membership, and membership within a slack tau ---- */

/* K_exp = closure{ y > 0, y exp(x / y) <= z }. */
bool exp_member(const double *p) {
  const double x = p[0], y = p[1], z = p[2];
  if (y > 0.0) return z > 0.0 && y * std::log(z / y) >= x;
  return y == 0.0 && x <= 0.0 && z >= 0.0;
}

/* K_exp* = { u < 0, -u exp(v / u) <= e w } u { u = 0, v >= 0, w >= 0 }. */
bool exp_dual_member(const double *d) {
  const double u = d[0], v = d[1], w = d[2];
  if (u < 0.0) return w > 0.0 && std::log(-u) + v / u <= 1.0 + std::log(w);
  return u == 0.0 && v >= 0.0 && w >= 0.0;
}

/* K_a = { x >= 0, y >= 0, x^a y^(1-a) >= |z| }. */
bool pow_member(const double *p, double a) {
  if (!(p[0] >= 0.0 && p[1] >= 0.0)) return false;
  return std::pow(p[0], a) * std::pow(p[1], 1.0 - a) >= std::fabs(p[2]);
}

/* K_a* = { u >= 0, v >= 0, (u / a)^a (v / (1-a))^(1-a) >= |w| }. */
bool pow_dual_member(const double *d, double a) {
  if (!(d[0] >= 0.0 && d[1] >= 0.0)) return false;
  const double gu = a > 0.0 ? std::pow(d[0] / a, a) : 1.0;
  const double gv = a < 1.0 ? std::pow(d[1] / (1.0 - a), 1.0 - a) : 1.0;
  return gu * gv >= std::fabs(d[2]);
}

/* True when p or one of the 26 points p + tau (i, j, k), i, j, k in
 * {-1, 0, 1}, lies in the cone: a certificate that the distance from p to
 * the cone is at most sqrt(3) tau.  Comparing distances rather than the
 * cone's defining inequality keeps the test fair where that inequality is
 * steep (powers near 0 and 1, exponentials of large ratios) and where p is
 * a difference of nearly equal numbers. */
bool near_cone(const std::function<bool(const double *)> &member, const double *p, double tau) {
  for (int k = 0; k < 3; ++k)
    if (std::isnan(p[k])) return false;
  if (member(p)) return true;
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      for (int k = -1; k <= 1; ++k) {
        const double q[3] = {p[0] + i * tau, p[1] + j * tau, p[2] + k * tau};
        if (member(q)) return true;
      }
  return false;
}

/* A projection onto C, applied to count consecutive blocks at once (one
 * parallel loop for the exponential cones), with exact membership tests for
 * C and for its dual C*. */
struct Family {
  std::string name;
  std::function<void(double *, orv_int)> project;
  std::function<bool(const double *)> in_cone, in_dual;
};

std::vector<Family> families() {
  std::vector<Family> f;
  f.push_back({"exp", [](double *x, orv_int n) { proj_exp_cones(x, n, 0); }, exp_member,
               exp_dual_member});
  f.push_back({"exp dual", [](double *x, orv_int n) { proj_exp_cones(x, 0, n); }, exp_dual_member,
               exp_member});
  for (double a : {0.5, 0.1, 0.9, 0.3, 1e-4, 1.0 - 1e-4, 0.0, 1.0}) {
    char label[32];
    std::snprintf(label, sizeof label, "%g", a);
    for (double sign : {1.0, -1.0}) {
      const double param = sign * a;
      auto project = [param](double *x, orv_int n) {
        std::vector<double> p((size_t)n, param);
        proj_power_cones(x, p.data(), n);
      };
      auto primal = [a](const double *p) { return pow_member(p, a); };
      auto dual = [a](const double *p) { return pow_dual_member(p, a); };
      if (sign > 0)
        f.push_back({std::string("power ") + label, project, primal, dual});
      else
        f.push_back({std::string("power dual ") + label, project, dual, primal});
    }
  }
  return f;
}

/* Slack for a block v: 1e-8 max(|v|, 1).  The floor matches the absolute
 * thresholds (1e-8 on the candidates' Moreau gap, 1e-16 on squared
 * distances) with which the exponential projection accepts its closed-form
 * candidates, so tiny blocks are held to 1e-8 absolute. */
double slack(const double *v) { return 1e-8 * std::fmax(norm3(v), 1.0); }

/* p in C, p - v in C*, |p.(p - v)| <= tau max(|v|, 1). */
bool optimal(const Family &fam, const double *v, const double *p, double tau) {
  const double d[3] = {p[0] - v[0], p[1] - v[1], p[2] - v[2]};
  return near_cone(fam.in_cone, p, tau) && near_cone(fam.in_dual, d, tau) &&
         std::fabs(dot3(p, d)) <= tau * std::fmax(norm3(v), 1.0);
}

std::mt19937_64 rng(77001);
double gauss() { return std::normal_distribution<double>(0.0, 1.0)(rng); }
double unif(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

/* Gaussian points at magnitudes from 1e-4 to 1e6, a third of them with
 * coordinates set to exactly 0 (axes and coordinate planes), and the
 * integer grid {-2 .. 2}^3. */
std::vector<double> random_points() {
  std::vector<double> pts;
  for (int i = 0; i < 3000; ++i) {
    const double mag = std::pow(10.0, unif(-4.0, 6.0));
    double p[3] = {mag * gauss(), mag * gauss(), mag * gauss()};
    if (i % 3 == 0)
      for (int k = 0; k < 3; ++k)
        if ((i / 3) % 8 & (1 << k)) p[k] = 0.0;
    pts.insert(pts.end(), p, p + 3);
  }
  for (int x = -2; x <= 2; ++x)
    for (int y = -2; y <= 2; ++y)
      for (int z = -2; z <= 2; ++z) pts.insert(pts.end(), {(double)x, (double)y, (double)z});
  return pts;
}

void report(const Family &fam, const double *v, const double *p, int &bad) {
  if (bad++ < 3)
    std::fprintf(stderr, "%s: v = (%.17g, %.17g, %.17g) -> (%.17g, %.17g, %.17g)\n",
                 fam.name.c_str(), v[0], v[1], v[2], p[0], p[1], p[2]);
}

/* Projects the blocks pts with every family and checks each answer p of a
 * block v with ok(fam, v, p). */
void check_every_family(const std::vector<double> &pts,
                        const std::function<bool(const Family &, const double *, const double *)> &ok) {
  const orv_int count = (orv_int)pts.size() / 3;
  for (const Family &fam : families()) {
    std::vector<double> x = pts;
    fam.project(x.data(), count);
    int bad = 0;
    for (orv_int i = 0; i < count; ++i)
      if (!ok(fam, &pts[3 * i], &x[3 * i])) report(fam, &pts[3 * i], &x[3 * i], bad);
    CHECK(bad == 0);
  }
}

void test_optimality_on_random_points() {
  check_every_family(random_points(), [](const Family &fam, const double *v, const double *p) {
    return optimal(fam, v, p, slack(v));
  });
}

/* A boundary point p of a cone and a unit normal nrm there that lies in the
 * polar cone with p.nrm = 0: for t >= 0 the projection of v = p + t nrm onto
 * the cone is p, and the projection of -v onto the dual cone is -t nrm
 * (Moreau).  Offsets t from 1e-12 |p| (just outside) to 1e2 |p| (far out). */
struct Offset {
  double p[3], nrm[3];
};

void normalise(double *n) {
  const double s = norm3(n);
  for (int k = 0; k < 3; ++k) n[k] /= s;
}

Offset exp_boundary() {
  /* p = y (rho, 1, e^rho); the polar ray (1, 1 - rho, -e^-rho) is normal there. */
  const double rho = unif(-8.0, 8.0), y = std::pow(10.0, unif(-3.0, 3.0));
  Offset o = {{rho * y, y, y * std::exp(rho)}, {1.0, 1.0 - rho, -std::exp(-rho)}};
  normalise(o.nrm);
  return o;
}

Offset pow_boundary(double a) {
  /* z = x^a y^(1-a) has the normal (-a z / x, -(1-a) z / y, 1), mirrored in z. */
  const double x = std::pow(10.0, unif(-3.0, 3.0)), y = std::pow(10.0, unif(-3.0, 3.0));
  const double z = std::pow(x, a) * std::pow(y, 1.0 - a), sgn = gauss() < 0 ? -1.0 : 1.0;
  Offset o = {{x, y, sgn * z}, {-a * z / x, -(1.0 - a) * z / y, sgn}};
  normalise(o.nrm);
  return o;
}

void check_offsets(const char *name, const std::function<Offset()> &make,
                   const std::function<void(double *, orv_int)> &primal,
                   const std::function<void(double *, orv_int)> &dual) {
  const int count = 400;
  std::vector<Offset> offs;
  std::vector<double> v, w;
  for (int i = 0; i < count; ++i) {
    const Offset o = make();
    const double t = norm3(o.p) * std::pow(10.0, unif(-12.0, 2.0));
    for (int k = 0; k < 3; ++k) v.push_back(o.p[k] + t * o.nrm[k]);
    for (int k = 0; k < 3; ++k) w.push_back(-(o.p[k] + t * o.nrm[k]));
    offs.push_back(o);
  }
  std::vector<double> pv = v, pw = w;
  primal(pv.data(), count);
  dual(pw.data(), count);
  int bad_primal = 0, bad_dual = 0;
  for (int i = 0; i < count; ++i) {
    const double *vi = &v[3 * i], *p = offs[i].p;
    const double tol = slack(vi);
    double ep[3], ed[3];
    for (int k = 0; k < 3; ++k) {
      ep[k] = pv[3 * i + k] - p[k];
      ed[k] = pw[3 * i + k] - (p[k] - vi[k]);  // -t nrm = p - v
    }
    if (!(norm3(ep) <= tol)) {
      if (bad_primal++ < 3)
        std::fprintf(stderr, "%s: v = (%.17g, %.17g, %.17g): error %g\n", name, vi[0], vi[1], vi[2],
                     norm3(ep));
    }
    if (!(norm3(ed) <= tol)) {
      if (bad_dual++ < 3)
        std::fprintf(stderr, "%s dual: -v = (%.17g, %.17g, %.17g): error %g\n", name, -vi[0], -vi[1],
                     -vi[2], norm3(ed));
    }
  }
  CHECK(bad_primal == 0);
  CHECK(bad_dual == 0);
}

void test_offsets_from_boundary() {
  check_offsets("exp", exp_boundary, [](double *x, orv_int n) { proj_exp_cones(x, n, 0); },
                [](double *x, orv_int n) { proj_exp_cones(x, 0, n); });
  /* 0.998: a long geometric-mean chain's parameters, where points with both
   * x and y negative just off the polar cone start their search near the root */
  for (double a : {0.5, 0.2, 0.8, 0.01, 0.99, 0.998}) {
    const std::vector<double> pp(400, a), pd(400, -a);
    check_offsets("power", [a] { return pow_boundary(a); },
                  [&pp](double *x, orv_int n) { proj_power_cones(x, pp.data(), n); },
                  [&pd](double *x, orv_int n) { proj_power_cones(x, pd.data(), n); });
  }
}

/* Moreau: v = Pi_K(v) + Pi_{K°}(v) = Pi_K(v) - Pi_{K*}(-v).  The primal and
 * the dual blocks reach their answers through different candidates. */
void test_exp_moreau_identity() {
  const std::vector<double> pts = random_points();
  const orv_int count = (orv_int)pts.size() / 3;
  std::vector<double> x(pts.size() * 2);
  for (size_t i = 0; i < pts.size(); ++i) {
    x[i] = pts[i];
    x[pts.size() + i] = -pts[i];
  }
  proj_exp_cones(x.data(), count, count);
  int bad = 0;
  for (orv_int i = 0; i < count; ++i) {
    const double *v = &pts[3 * i], *p = &x[3 * i], *d = &x[3 * (count + i)];
    const double gap[3] = {p[0] - d[0] - v[0], p[1] - d[1] - v[1], p[2] - d[2] - v[2]};
    if (!(norm3(gap) <= slack(v))) {
      if (bad++ < 3)
        std::fprintf(stderr, "exp Moreau: v = (%.17g, %.17g, %.17g): gap %g\n", v[0], v[1], v[2],
                     norm3(gap));
    }
  }
  CHECK(bad == 0);
}

void test_known_cases() {
  struct Case {
    const char *what;
    int kind;  // 0 exp, 1 dual exp, 2 power with parameter param
    double param;
    double in[3], out[3];
  } cases[] = {
      {"origin stays", 0, 0, {0, 0, 0}, {0, 0, 0}},
      {"inside K_exp", 0, 0, {0, 1, 2}, {0, 1, 2}},
      {"onto the face y = 0", 0, 0, {-1, -1, 5}, {-1, 0, 5}},
      {"polar of K_exp", 0, 0, {1, -1, -5}, {0, 0, 0}},
      {"inside K_exp*", 1, 0, {-1, 1, 1}, {-1, 1, 1}},
      {"origin stays (dual)", 1, 0, {0, 0, 0}, {0, 0, 0}},
      {"polar of K_exp* = -K_exp", 1, 0, {0, -1, -2}, {0, 0, 0}},
      {"power origin", 2, 0.5, {0, 0, 0}, {0, 0, 0}},
      {"on K_0.5's boundary", 2, 0.5, {1, 4, 2}, {1, 4, 2}},
      {"polar of K_0.5", 2, 0.5, {-1, -1, 0}, {0, 0, 0}},
      {"dual power, -v in the polar", 2, -0.5, {1, 1, 0}, {1, 1, 0}},
      {"negative z, inside", 2, 0.5, {4, 1, -2}, {4, 1, -2}},
  };
  for (const Case &c : cases) {
    double v[3] = {c.in[0], c.in[1], c.in[2]};
    if (c.kind == 0) proj_exp_cones(v, 1, 0);
    if (c.kind == 1) proj_exp_cones(v, 0, 1);
    if (c.kind == 2) proj_power_cones(v, &c.param, 1);
    bool ok = true;
    for (int k = 0; k < 3; ++k) ok = ok && std::fabs(v[k] - c.out[k]) <= 1e-12;
    if (!ok)
      std::fprintf(stderr, "%s: got (%.17g, %.17g, %.17g)\n", c.what, v[0], v[1], v[2]);
    CHECK(ok);
  }
}

/* The block is divided by its largest magnitude before the iteration, so
 * scaling by a power of two changes nothing but the exponent, and any other
 * positive factor only the rounding. */
void test_power_scale_invariance() {
  int bad_exact = 0, bad_near = 0;
  for (int i = 0; i < 500; ++i) {
    const double a = unif(0.0, 1.0) * (i % 2 ? 1.0 : -1.0);
    const double v[3] = {gauss(), gauss(), gauss()};
    double base[3] = {v[0], v[1], v[2]};
    proj_power_cones(base, &a, 1);
    for (double f : {0x1p-40, 0x1p40}) {
      double s[3] = {f * v[0], f * v[1], f * v[2]};
      proj_power_cones(s, &a, 1);
      for (int k = 0; k < 3; ++k)
        if (s[k] != f * base[k]) ++bad_exact;
    }
    for (double f : {3.7e-9, 1.3e11}) {
      double s[3] = {f * v[0], f * v[1], f * v[2]};
      proj_power_cones(s, &a, 1);
      for (int k = 0; k < 3; ++k)
        if (!(std::fabs(s[k] / f - base[k]) <= 1e-9 * std::fmax(1.0, norm3(v)))) ++bad_near;
    }
  }
  CHECK(bad_exact == 0);
  CHECK(bad_near == 0);
}

/* The optimality conditions held relative to |v| alone: p and p - v within
 * 3e-8 |v| of their cones and |p.(p - v)| <= 3e-8 |v|^2, however small or
 * large v is. */
bool optimal_relative(const Family &fam, const double *v, const double *p) {
  const double nv = norm3(v), tau = 3e-8 * nv;
  const double d[3] = {p[0] - v[0], p[1] - v[1], p[2] - v[2]};
  return near_cone(fam.in_cone, p, tau) && near_cone(fam.in_dual, d, tau) &&
         std::fabs(dot3(p, d)) <= tau * nv;
}

/* Unit-scale points (a third on axes and coordinate planes) scaled to
 * magnitudes from 1e-12 to 1e12, and blocks found to go wrong: a tiny
 * positive second entry (the root bracket must not collapse) and points far
 * from the origin (the far fallback candidate must not win). */
void test_optimality_across_magnitudes() {
  std::vector<double> unit;
  for (int i = 0; i < 600; ++i) {
    double p[3] = {gauss(), gauss(), gauss()};
    if (i % 3 == 0)
      for (int k = 0; k < 3; ++k)
        if ((i / 3) % 8 & (1 << k)) p[k] = 0.0;
    unit.insert(unit.end(), p, p + 3);
  }
  std::vector<double> pts;
  for (int e = -12; e <= 12; e += 2) {
    const double f = 1.37 * std::pow(10.0, e);
    for (double u : unit) pts.push_back(f * u);
  }
  const double found[][3] = {{1.0, 1e-20, 1.0},
                             {1.0, 1e-300, 2.0},
                             {8733672.96, -86363181.99, -163.07},
                             {-3.1e9, 4.2e7, -1.5e8}};
  for (const auto &v : found) pts.insert(pts.end(), v, v + 3);
  check_every_family(pts, optimal_relative);
  /* v = (1, 1e-20, 1): the projection lies 0.6826 from v (the minimum of the
   * distance to the boundary rays, by a fine scan in the test below being
   * met), where the collapsed bracket used to stop at 0.7389. */
  double v[3] = {1.0, 1e-20, 1.0};
  proj_exp_cones(v, 1, 0);
  const double d[3] = {v[0] - 1.0, v[1] - 1e-20, v[2] - 1.0};
  double best = 1e300;
  for (int i = 0; i <= 200000; ++i) {
    /* boundary points y (rho, 1, e^rho) closest to (1, 0, 1) along each ray */
    const double rho = -5.0 + 10.0 * i / 200000.0, ray[3] = {rho, 1.0, std::exp(rho)};
    const double t = std::fmax(0.0, (ray[0] + ray[2]) / dot3(ray, ray));
    const double e[3] = {t * ray[0] - 1.0, t * ray[1], t * ray[2] - 1.0};
    best = std::fmin(best, norm3(e));
  }
  CHECK(norm3(d) <= best + 1e-9);
  CHECK(best < 0.683);
}

/* The exponential blocks are projected at unit scale: scaling v by a power of
 * two changes only the exponent of the answer, down to 2^-600 and up to
 * 2^600, where squares of the entries underflow or overflow. */
void test_exp_scale_exact() {
  const std::vector<double> pts = random_points();
  const orv_int count = (orv_int)pts.size() / 3;
  int bad = 0;
  for (orv_int dual = 0; dual <= 1; ++dual) {
    std::vector<double> base = pts;
    proj_exp_cones(base.data(), count * (1 - dual), count * dual);
    for (double f : {0x1p-600, 0x1p-40, 0x1p40, 0x1p600}) {
      std::vector<double> x = pts;
      for (double &e : x) e *= f;
      proj_exp_cones(x.data(), count * (1 - dual), count * dual);
      for (size_t k = 0; k < x.size(); ++k)
        if (x[k] != f * base[k] && bad++ < 3)
          std::fprintf(stderr, "exp scale %g: entry %zu: %.17g vs %.17g\n", f, k, x[k], f * base[k]);
    }
  }
  CHECK(bad == 0);
}

/* Each iteration of the exponential loop writes only its own block: the
 * result is bitwise the same for any team size.  The loop forks a team only
 * for many blocks (thousands per thread), so the random points are repeated
 * to 125,000 blocks, enough for a team of every size tried. */
void test_exp_threads_bitwise() {
  const std::vector<double> base = random_points();
  std::vector<double> pts;
  while (pts.size() < 3 * 125000) pts.insert(pts.end(), base.begin(), base.end());
  const orv_int count = (orv_int)pts.size() / 3, ep = count / 2, ed = count - ep;
  std::vector<double> one = pts;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  proj_exp_cones(one.data(), ep, ed);
  const int procs = omp_get_num_procs();
  for (int threads : {2, 3, 7, procs}) {
    std::vector<double> many = pts;
    omp_set_num_threads(threads);
    const size_t allocs = test_platform::allocations();
    proj_exp_cones(many.data(), ep, ed);
    CHECK(test_platform::allocations() == allocs);
    CHECK(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)) == 0);
  }
  omp_set_num_threads(saved);
}

/* A projection that starts its root search from a stored value (the last
 * root of the same block in a solve) reaches the answer of the search
 * without one, within the search's own tolerance (1e-10 |v|; the largest
 * difference seen is 7e-12 |v|, at power 0.998), whatever the stored value:
 * the block's own root, the root of a nearby block (the case of a solve),
 * the root of an unrelated block, and values far outside any bracket.  The
 * table: random points, the grid, points with x or y zero or negative, on
 * the boundary, inside the cone and inside its polar. */
void test_warm_started_roots() {
  std::vector<double> pts = random_points();
  const double table[][3] = {{0, 1, 1},   {1, 0, 1},     {0, 0, 1},    {-1, 0, 1},  {0, -1, 1},
                             {-1, 1, 1},  {1, -1, 1},    {-1, -1, 1},  {-1, -1, 3}, {1, 1, 3},
                             {2, 1, 0},   {0, 1, std::exp(0.0)},      {1, 1, std::exp(1.0)},
                             {1, 4, 2},   {1, 4, -2},    {-1, -4, 0.5}, {3, -1e-9, 2},
                             {1e-9, 2, 1}, {-2, -2, 1e-6}, {1, 1e-20, 1}, {0.5, 0.5, -0.7}};
  for (const auto &v : table) pts.insert(pts.end(), v, v + 3);
  const orv_int count = (orv_int)pts.size() / 3;
  /* the same points moved by 1e-3 of their size: the next iteration's blocks */
  std::vector<double> moved = pts;
  for (orv_int i = 0; i < count; ++i) {
    const double sz = norm3(&pts[3 * i]);
    for (int k = 0; k < 3; ++k) moved[3 * i + k] += 1e-3 * sz * gauss();
  }
  const double junk_exp[] = {-1e300, 1e300, 0.0, -50.0, 50.0, 1.0};
  const double junk_pow[] = {1e-300, 1.0 - 1e-16, 0.5, 2.0, -1.0, 0.0};

  /* project(x, roots): every block of x, with one stored value per block */
  auto compare = [&](const char *name, const std::function<void(double *, double *)> &project,
                     const double *junk, int njunk, const std::function<double()> &draw) {
    std::vector<double> cold = pts;
    project(cold.data(), nullptr);
    std::vector<std::vector<double>> starts;
    std::vector<double> roots((size_t)count, NAN), x = pts;
    project(x.data(), roots.data());  /* from none: the cold search, stored */
    CHECK(std::memcmp(x.data(), cold.data(), x.size() * sizeof(double)) == 0);
    starts.push_back(roots);         /* each block's own root */
    x = moved;
    std::vector<double> near((size_t)count, NAN);
    project(x.data(), near.data());
    starts.push_back(near);          /* a nearby block's root */
    std::vector<double> other(roots.rbegin(), roots.rend());
    starts.push_back(other);         /* an unrelated block's root */
    for (int j = 0; j < njunk; ++j) starts.push_back(std::vector<double>((size_t)count, junk[j]));
    for (int j = 0; j < 3; ++j) {  /* a random start for each block */
      std::vector<double> any((size_t)count);
      for (double &e : any) e = draw();
      starts.push_back(any);
    }
    int bad = 0;
    for (const std::vector<double> &start : starts) {
      std::vector<double> warm = pts, r = start;
      project(warm.data(), r.data());
      for (orv_int i = 0; i < count; ++i) {
        const double *v = &pts[3 * i], *p = &warm[3 * i], *q = &cold[3 * i];
        const double e[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
        if (!(norm3(e) <= 1e-10 * norm3(v)) && bad++ < 3)
          std::fprintf(stderr, "%s warm from %.17g: v = (%.17g, %.17g, %.17g): %g from cold\n",
                       name, start[i], v[0], v[1], v[2], norm3(e));
      }
    }
    CHECK(bad == 0);
  };
  for (orv_int dual = 0; dual <= 1; ++dual)
    compare(dual ? "exp dual" : "exp",
            [&](double *x, double *r) { proj_exp_cones(x, count * (1 - dual), count * dual, r); },
            junk_exp, 6, [] { return 10.0 * gauss(); });
  for (double a : {0.5, 0.1, 0.9, 1e-4, 0.998, -0.5, -0.3, -0.998}) {
    const std::vector<double> pa((size_t)count, a);
    char name[32];
    std::snprintf(name, sizeof name, "power %g", a);
    compare(name, [&](double *x, double *r) { proj_power_cones(x, pa.data(), count, r); },
            junk_pow, 6, [] { return unif(0.0, 1.0); });
  }
}

}  // namespace

int main() {
  test_optimality_on_random_points();
  test_offsets_from_boundary();
  test_exp_moreau_identity();
  test_known_cases();
  test_power_scale_invariance();
  test_optimality_across_magnitudes();
  test_exp_scale_exact();
  test_exp_threads_bitwise();
  test_warm_started_roots();
  return check::finish("test_cones_exp_power");
}
