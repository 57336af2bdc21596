/* The forms of the linear system and the sparse kernels, checked against dense
 * products and the quasi-definite block system built here from the sparse
 * data. */
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "kernels/blas.h"
#include "kernels/kernels.h"
#include "linsys/dense/lin_sys.h"
#include "linsys/linear_system.h"
#include "linsys/sparse/sparse_factor.h"
#include "linsys/sparse/supernodal.h"
#include "test_platform.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

/* Owns the arrays of a CSC matrix and exposes them as an OrvMatrix. */
struct Csc {
  std::vector<orv_float> x;
  std::vector<orv_int> i;
  std::vector<orv_int> p{0};
  OrvMatrix mat{};
  orv_int m = 0, n = 0;

  void add(orv_int row, orv_float value) {
    i.push_back(row);
    x.push_back(value);
  }
  void end_column() { p.push_back((orv_int)x.size()); }
  OrvMatrix *view() {
    mat = OrvMatrix{x.data(), i.data(), p.data(), m, n};
    return &mat;
  }
  /* Dense column-major m x n, duplicates summed. */
  std::vector<double> dense() const {
    std::vector<double> d((size_t)(m * n), 0.0);
    for (orv_int j = 0; j < n; ++j)
      for (orv_int k = p[j]; k < p[j + 1]; ++k) d[(size_t)(j * m + i[k])] += x[k];
    return d;
  }
};

/* Sparse m x n with rows in random order, some empty columns when sparse,
 * and a repeated (row, column) entry in about every third non-empty column. */
Csc random_a(orv_int m, orv_int n, double density, std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> val(-1.0, 1.0), coin(0.0, 1.0);
  std::uniform_int_distribution<orv_int> row(0, m - 1);
  Csc a;
  a.m = m;
  a.n = n;
  for (orv_int j = 0; j < n; ++j) {
    orv_int count = 0;
    for (orv_int r = 0; r < m; ++r)
      if (coin(rng) < density) ++count;
    for (orv_int c = 0; c < count; ++c) a.add(row(rng), val(rng));
    if (count > 0 && coin(rng) < 0.35) a.add(a.i[(size_t)a.p.back()], val(rng));
    a.end_column();
  }
  return a;
}

/* Upper triangle of B'B (B k x n random), PSD of rank min(k, n); each
 * diagonal entry stored as two halves so that duplicates are exercised. */
Csc random_psd_upper(orv_int n, orv_int k, std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<double> b((size_t)(k * n));
  for (double &v : b) v = val(rng);
  Csc p;
  p.m = p.n = n;
  for (orv_int j = 0; j < n; ++j) {
    for (orv_int r = 0; r <= j; ++r) {
      double s = 0.0;
      for (orv_int t = 0; t < k; ++t) s += b[(size_t)(r * k + t)] * b[(size_t)(j * k + t)];
      if (r == j) {
        p.add(r, 0.5 * s);
        p.add(r, 0.5 * s);
      } else {
        p.add(r, s);
      }
    }
    p.end_column();
  }
  return p;
}

std::vector<double> random_vector(size_t len, double lo, double hi, std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> val(lo, hi);
  std::vector<double> v(len);
  for (double &e : v) e = val(rng);
  return v;
}

/* ||K z - b||_inf / ||b||_inf for K = [[P + R_x, A'], [A, -R_y]] assembled
 * densely from the sparse data (P symmetric from its upper triangle). */
double kkt_residual(Csc &a, Csc *p, const std::vector<double> &diag_r,
                    const std::vector<double> &z, const std::vector<double> &b) {
  const orv_int n = a.n, m = a.m, d = n + m;
  std::vector<double> k((size_t)(d * d), 0.0); /* row-major */
  auto at = [&](orv_int r, orv_int c) -> double & { return k[(size_t)(r * d + c)]; };
  std::vector<double> ad = a.dense();
  for (orv_int j = 0; j < n; ++j)
    for (orv_int r = 0; r < m; ++r) {
      at(n + r, j) = ad[(size_t)(j * m + r)];
      at(j, n + r) = ad[(size_t)(j * m + r)];
    }
  if (p)
    for (orv_int j = 0; j < n; ++j)
      for (orv_int t = p->p[j]; t < p->p[j + 1]; ++t) {
        at(p->i[t], j) += p->x[t];
        if (p->i[t] != j) at(j, p->i[t]) += p->x[t];
      }
  for (orv_int j = 0; j < n; ++j) at(j, j) += diag_r[j];
  for (orv_int r = 0; r < m; ++r) at(n + r, n + r) -= diag_r[n + r];
  double res = 0.0, bmax = 0.0;
  for (orv_int r = 0; r < d; ++r) {
    double s = -b[r];
    for (orv_int c = 0; c < d; ++c) s += at(r, c) * z[c];
    res = std::fmax(res, std::fabs(s));
    bmax = std::fmax(bmax, std::fabs(b[r]));
  }
  return res / bmax;
}

struct SystemCase {
  const char *name;
  orv_int m, n;
  double density;
  bool with_p;
  double r_lo, r_hi; /* range of the random weights */
};

void test_solve_matches_block_system() {
  const SystemCase cases[] = {
      {"tall, no P", 30, 12, 0.3, false, 0.1, 10.0},
      {"tall, with P", 30, 12, 0.3, true, 0.1, 10.0},
      {"wide, no P", 8, 25, 0.4, false, 0.1, 10.0},
      {"wide, with P", 8, 25, 0.4, true, 0.1, 10.0},
      {"one row", 1, 6, 1.0, true, 0.5, 2.0},
      {"one column", 7, 1, 1.0, false, 0.5, 2.0},
      {"very sparse, empty columns", 20, 20, 0.05, true, 0.1, 10.0},
      {"small weights", 15, 10, 0.5, true, 1e-3, 1e-1},
  };
  std::mt19937_64 rng(20240611);
  for (const SystemCase &tc : cases)
    for (OrvLinSysForm form : {ORV_LIN_SYS_DENSE_A, ORV_LIN_SYS_SPARSE_A}) {
      Csc a = random_a(tc.m, tc.n, tc.density, rng);
      Csc p = random_psd_upper(tc.n, (tc.n + 1) / 2, rng);
      Csc *pp = tc.with_p ? &p : nullptr;
      const size_t d = (size_t)(tc.n + tc.m);
      std::vector<double> diag_r = random_vector(d + 1, tc.r_lo, tc.r_hi, rng);
      std::vector<double> b = random_vector(d, -1.0, 1.0, rng);

      OrvLinSysWork *w =
          _orv_init_lin_sys_work_as(a.view(), pp ? pp->view() : nullptr, diag_r.data(), form);
      CHECK(w != nullptr);
      if (!w) continue;
      CHECK((w->a_dense != nullptr) == (form == ORV_LIN_SYS_DENSE_A));

      std::vector<double> z = b;
      size_t allocs = test_platform::allocations();
      CHECK(orv_solve_lin_sys(w, z.data()) == 0);
      CHECK(test_platform::allocations() == allocs);
      double res = kkt_residual(a, pp, diag_r, z, b);
      if (!(res <= 1e-10))
        std::fprintf(stderr, "case %s, form %d: residual %g\n", tc.name, (int)form, res);
      CHECK(res <= 1e-10);

      /* The solve's scratch use of r_y_inv_sqrt must not leak into the next
       * solve: the same right-hand side gives the same bits. */
      std::vector<double> z2 = b;
      CHECK(orv_solve_lin_sys(w, z2.data()) == 0);
      CHECK(std::memcmp(z.data(), z2.data(), d * sizeof(double)) == 0);

      /* New weights: the re-factored system is the new block system. */
      std::vector<double> diag_r2 = random_vector(d + 1, tc.r_lo, tc.r_hi, rng);
      allocs = test_platform::allocations();
      CHECK(orv_refactor_lin_sys(w, diag_r2.data()) == 0);
      std::vector<double> z3 = b;
      CHECK(orv_solve_lin_sys(w, z3.data()) == 0);
      CHECK(test_platform::allocations() == allocs);
      res = kkt_residual(a, pp, diag_r2, z3, b);
      if (!(res <= 1e-10))
        std::fprintf(stderr, "case %s, form %d refactor: residual %g\n", tc.name, (int)form, res);
      CHECK(res <= 1e-10);
      orv_free_lin_sys_work(w);
    }
}

/* Upper triangle of A' R_y^-1 A + R_x + P from the dense A (duplicates
 * summed), column-major n x n. */
std::vector<double> dense_gram(Csc &a, Csc *p, const std::vector<double> &diag_r) {
  const orv_int n = a.n, m = a.m;
  std::vector<double> ad = a.dense(), g((size_t)(n * n), 0.0);
  for (orv_int k = 0; k < n; ++k)
    for (orv_int j = 0; j <= k; ++j) {
      double s = 0.0;
      for (orv_int i = 0; i < m; ++i)
        s += ad[(size_t)(j * m + i)] * ad[(size_t)(k * m + i)] / diag_r[(size_t)(n + i)];
      g[(size_t)(k * n + j)] = s;
    }
  for (orv_int j = 0; j < n; ++j) g[(size_t)(j * n + j)] += diag_r[(size_t)j];
  if (p)
    for (orv_int j = 0; j < n; ++j)
      for (orv_int t = p->p[j]; t < p->p[j + 1]; ++t) g[(size_t)(j * n + p->i[t])] += p->x[t];
  return g;
}

/* The Gram matrix of the sparse form (no dense copy of A) equals the dense
 * formation and the brute-force product: repeated entries, empty rows and
 * columns, with and without P. */
void test_sparse_gram_equals_dense() {
  const struct {
    const char *name;
    orv_int m, n;
    double density;
    bool with_p;
  } cases[] = {
      {"square, P", 25, 25, 0.2, true},
      {"tall, many empty rows, no P", 60, 8, 0.03, false},
      {"wide, empty columns, P", 6, 30, 0.08, true},
      {"dense stored, no P", 9, 7, 1.0, false},
  };
  std::mt19937_64 rng(99);
  for (const auto &tc : cases) {
    Csc a = random_a(tc.m, tc.n, tc.density, rng);
    Csc p = random_psd_upper(tc.n, 3, rng);
    Csc *pp = tc.with_p ? &p : nullptr;
    std::vector<double> diag_r = random_vector((size_t)(tc.n + tc.m + 1), 0.1, 10.0, rng);
    std::vector<double> expected = dense_gram(a, pp, diag_r);
    std::vector<std::vector<double>> formed;
    for (OrvLinSysForm form : {ORV_LIN_SYS_DENSE_A, ORV_LIN_SYS_SPARSE_A}) {
      OrvLinSysWork *w = _orv_init_lin_sys_work_as(a.view(), pp ? pp->view() : nullptr,
                                                   diag_r.data(), form);
      CHECK(w != nullptr);
      if (!w) return;
      size_t allocs = test_platform::allocations();
      _orv_form_gram(w, diag_r.data());
      CHECK(test_platform::allocations() == allocs);
      formed.emplace_back(w->gram, w->gram + (size_t)(tc.n * tc.n));
      orv_free_lin_sys_work(w);
    }
    for (orv_int k = 0; k < tc.n; ++k)
      for (orv_int j = 0; j <= k; ++j) {
        const size_t at = (size_t)(k * tc.n + j);
        const double tol = 1e-13 * (1.0 + std::fabs(expected[at]));
        if (std::fabs(formed[0][at] - expected[at]) > tol ||
            std::fabs(formed[1][at] - expected[at]) > tol)
          std::fprintf(stderr, "case %s: G(%lld, %lld) dense %.17g sparse %.17g expected %.17g\n",
                       tc.name, (long long)j, (long long)k, formed[0][at], formed[1][at],
                       expected[at]);
        CHECK_NEAR(formed[0][at], expected[at], tol);
        CHECK_NEAR(formed[1][at], expected[at], tol);
      }
  }
}

/* Large enough for the sparse formation and both products to fork teams:
 * the factor and the solution do not depend on the team size, and a run of
 * solves, each fed the last one's output as the linear step is in the
 * iteration, stays with the dense form's to rounding. */
void test_sparse_form_threads_and_iterates() {
  std::mt19937_64 rng(4242);
  const orv_int m = 700, n = 500;
  Csc a = random_a(m, n, 0.2, rng);
  CHECK(a.view()->p[n] >= 2 * 32768);
  std::vector<double> diag_r = random_vector((size_t)(n + m + 1), 0.5, 2.0, rng);
  std::vector<double> b0 = random_vector((size_t)(n + m), -1.0, 1.0, rng);
  const int saved_threads = omp_get_max_threads();
  std::vector<std::vector<double>> factors, outputs;
  for (int threads : {1, 4, 13}) {
    omp_set_num_threads(threads);
    OrvLinSysWork *w =
        _orv_init_lin_sys_work_as(a.view(), nullptr, diag_r.data(), ORV_LIN_SYS_SPARSE_A);
    CHECK(w != nullptr);
    if (!w) break;
    factors.emplace_back(w->gram, w->gram + (size_t)(n * n));
    std::vector<double> z = b0;
    CHECK(orv_solve_lin_sys(w, z.data()) == 0);
    outputs.push_back(z);
    orv_free_lin_sys_work(w);
  }
  omp_set_num_threads(saved_threads);
  CHECK(factors.size() == 3 && factors[0] == factors[1] && factors[0] == factors[2]);
  CHECK(outputs.size() == 3 && outputs[0] == outputs[1] && outputs[0] == outputs[2]);

  OrvLinSysWork *dense =
      _orv_init_lin_sys_work_as(a.view(), nullptr, diag_r.data(), ORV_LIN_SYS_DENSE_A);
  OrvLinSysWork *sparse =
      _orv_init_lin_sys_work_as(a.view(), nullptr, diag_r.data(), ORV_LIN_SYS_SPARSE_A);
  CHECK(dense && sparse);
  if (!dense || !sparse) return;
  std::vector<double> zd = b0, zs = b0;
  double worst = 0.0;
  for (int step = 0; step < 20; ++step) {
    CHECK(orv_solve_lin_sys(dense, zd.data()) == 0);
    CHECK(orv_solve_lin_sys(sparse, zs.data()) == 0);
    double scale = 0.0;
    for (size_t k = 0; k < zd.size(); ++k) scale = std::fmax(scale, std::fabs(zd[k]));
    for (size_t k = 0; k < zd.size(); ++k) {
      worst = std::fmax(worst, std::fabs(zd[k] - zs[k]) / scale);
      /* next right-hand side from this solution, bounded like the iterates */
      zd[k] = zd[k] / scale + b0[k];
      zs[k] = zs[k] / scale + b0[k];
    }
  }
  CHECK(worst <= 1e-11);
  orv_free_lin_sys_work(dense);
  orv_free_lin_sys_work(sparse);
}

/* The byte estimate matches what each form allocates. */
void test_lin_sys_bytes_match_allocations() {
  std::mt19937_64 rng(8);
  Csc a = random_a(40, 30, 0.05, rng);
  std::vector<double> diag_r(71, 1.0);
  for (OrvLinSysForm form : {ORV_LIN_SYS_DENSE_A, ORV_LIN_SYS_SPARSE_A}) {
    size_t before = test_platform::allocated_bytes();
    OrvLinSysWork *w = _orv_init_lin_sys_work_as(a.view(), nullptr, diag_r.data(), form);
    CHECK(w != nullptr);
    CHECK(test_platform::allocated_bytes() - before == _orv_lin_sys_bytes(a.view(), form));
    orv_free_lin_sys_work(w);
  }
  CHECK(_orv_lin_sys_form_for(a.view()) == ORV_LIN_SYS_SPARSE_A);
  Csc full = random_a(5, 4, 1.0, rng);
  CHECK(_orv_lin_sys_form_for(full.view()) == ORV_LIN_SYS_DENSE_A);
}

void test_one_by_one_known_answer() {
  /* [[3 + 0.5, 2], [2, -0.25]] (x, y) = (1, 1)  =>  x = 6/13, y = -4/13. */
  Csc a;
  a.m = a.n = 1;
  a.add(0, 2.0);
  a.end_column();
  Csc p;
  p.m = p.n = 1;
  p.add(0, 3.0);
  p.end_column();
  double diag_r[3] = {0.5, 0.25, 123.0};
  OrvLinSysWork *w = orv_init_lin_sys_work(a.view(), p.view(), diag_r);
  CHECK(w != nullptr);
  if (!w) return;
  double rhs[2] = {1.0, 1.0};
  CHECK(orv_solve_lin_sys(w, rhs) == 0);
  CHECK_NEAR(rhs[0], 6.0 / 13.0, 1e-14);
  CHECK_NEAR(rhs[1], -4.0 / 13.0, 1e-14);
  orv_free_lin_sys_work(w);
}

void test_duplicates_are_summed() {
  /* A stores (0,0) twice as 1 and 2: the system must be the one with
   * A = [3], which the residuals' products also see.  With R = (1, 1) and
   * rhs (1, 0): (1) x + 3y = 1, 3x - y = 0  =>  x = 0.1, y = 0.3. */
  Csc a;
  a.m = a.n = 1;
  a.add(0, 1.0);
  a.add(0, 2.0);
  a.end_column();
  double diag_r[3] = {1.0, 1.0, 1.0};
  OrvLinSysWork *w = orv_init_lin_sys_work(a.view(), nullptr, diag_r);
  CHECK(w != nullptr);
  if (!w) return;
  double rhs[2] = {1.0, 0.0};
  CHECK(orv_solve_lin_sys(w, rhs) == 0);
  CHECK_NEAR(rhs[0], 0.1, 1e-14);
  CHECK_NEAR(rhs[1], 0.3, 1e-14);
  double ax = 0.0;
  _orv_accum_by_a(a.view(), &rhs[0], &ax);
  CHECK_NEAR(ax, 0.3, 1e-14);
  orv_free_lin_sys_work(w);
}

/* A = [1 0] and P = diag(1, -5): with unit weights G = diag(3, -4). */
void indefinite_fixture(Csc &a, Csc &p) {
  a.m = 1;
  a.n = 2;
  a.add(0, 1.0);
  a.end_column();
  a.end_column();
  p.m = p.n = 2;
  p.add(0, 1.0);
  p.end_column();
  p.add(1, -5.0);
  p.end_column();
}

void test_indefinite_p_fails() {
  /* G = P + R_x + A' R_y^-1 A with A = [1 0], P = diag(1, -5), R = 1:
   * G = diag(3, -4), so the second pivot fails. */
  Csc a, p;
  indefinite_fixture(a, p);
  double diag_r[4] = {1.0, 1.0, 1.0, 1.0};
  long live = test_platform::live_blocks();
  test_platform::start_capture();
  OrvLinSysWork *w = orv_init_lin_sys_work(a.view(), p.view(), diag_r);
  std::string out = test_platform::stop_capture();
  CHECK(w == nullptr);
  CHECK_EQ_STR(out, "Error in dense Cholesky factorization (dpotrf), info = 2\n");
  CHECK(test_platform::live_blocks() == live);
  orv_free_lin_sys_work(w);

  /* With P = diag(0, -0.5) the weights r_x = 1 keep G definite; r_x = 0.1
   * makes the second pivot -0.4 on re-factorisation. */
  p.x[1] = -0.5;
  p.x[0] = 0.0;
  w = orv_init_lin_sys_work(a.view(), p.view(), diag_r);
  CHECK(w != nullptr);
  if (!w) return;
  double small_r[4] = {0.1, 0.1, 1.0, 1.0};
  test_platform::start_capture();
  orv_int info = orv_refactor_lin_sys(w, small_r);
  out = test_platform::stop_capture();
  CHECK(info == 2);
  CHECK_EQ_STR(out, "Error in dense Cholesky re-factorization (dpotrf), info = 2\n");
  orv_free_lin_sys_work(w);
}

/* The forms by their setting value, with the dense form first: the
 * reference of the others. */
const orv_int ALL_FORMS[] = {ORV_LINEAR_SOLVER_DENSE, ORV_LINEAR_SOLVER_SPARSE_KKT,
                             ORV_LINEAR_SOLVER_SPARSE_REDUCED};

/* A with a repeated row and an empty column added: rank-deficient. */
Csc rank_deficient_a(orv_int m, orv_int n, std::mt19937_64 &rng) {
  Csc a = random_a(m - 1, n - 1, 0.3, rng), out;
  out.m = m;
  out.n = n;
  for (orv_int j = 0; j < n - 1; ++j) {
    for (orv_int k = a.p[j]; k < a.p[j + 1]; ++k) {
      out.add(a.i[k], a.x[k]);
      if (a.i[k] == 0) out.add(m - 1, a.x[k]); /* row m - 1 repeats row 0 */
    }
    out.end_column();
  }
  out.end_column(); /* column n - 1 is empty */
  return out;
}

/* Every form solves the block system, again after new weights, allocating
 * nothing in the re-factorisation and the solves; a run of solves, each fed
 * the last one's output as in the iteration, stays with the dense form's to
 * rounding.  Cases: P present and absent, repeated entries, empty rows and
 * columns, a rank-deficient A, and a dense row. */
void test_forms_match_block_system_and_each_other() {
  struct Case {
    const char *name;
    orv_int m, n;
    double density;
    bool with_p, rank_deficient, dense_row;
  };
  const Case cases[] = {
      {"tall, no P", 40, 15, 0.2, false, false, false},
      {"tall, with P", 40, 15, 0.2, true, false, false},
      {"wide, with P", 9, 30, 0.3, true, false, false},
      {"very sparse, empty rows and columns", 30, 30, 0.03, true, false, false},
      {"rank-deficient, no P", 25, 12, 0.3, false, true, false},
      {"rank-deficient, with P", 25, 12, 0.3, true, true, false},
      {"dense first row", 20, 18, 0.1, false, false, true},
  };
  std::mt19937_64 rng(31337);
  for (const Case &tc : cases) {
    Csc a = tc.rank_deficient ? rank_deficient_a(tc.m, tc.n, rng)
                              : random_a(tc.m, tc.n, tc.density, rng);
    if (tc.dense_row) {
      Csc full = a;
      full.i.clear();
      full.x.clear();
      full.p.assign(1, 0);
      for (orv_int j = 0; j < tc.n; ++j) {
        full.add(0, 0.5 + 0.01 * (double)j);
        for (orv_int k = a.p[j]; k < a.p[j + 1]; ++k) full.add(a.i[k], a.x[k]);
        full.end_column();
      }
      a = full;
    }
    Csc p = random_psd_upper(tc.n, tc.n / 3 + 1, rng);
    Csc *pp = tc.with_p ? &p : nullptr;
    const size_t d = (size_t)(tc.n + tc.m);
    std::vector<double> diag_r = random_vector(d + 1, 0.1, 10.0, rng);
    std::vector<double> diag_r2 = random_vector(d + 1, 0.1, 10.0, rng);
    std::vector<double> b = random_vector(d, -1.0, 1.0, rng);
    std::vector<std::vector<double>> runs;
    for (orv_int form : ALL_FORMS) {
      OrvLinSys *s = orv_lin_sys_init(a.view(), pp ? pp->view() : nullptr, diag_r.data(), form,
                                      nullptr);
      CHECK(s != nullptr && s->form == form);
      if (!s) continue;
      std::vector<double> z = b;
      CHECK(orv_lin_sys_solve(s, z.data()) == 0);
      double res = kkt_residual(a, pp, diag_r, z, b);
      if (!(res <= 1e-10))
        std::fprintf(stderr, "case %s, form %s: residual %g\n", tc.name, orv_lin_sys_name(s), res);
      CHECK(res <= 1e-10);
      const size_t allocs = test_platform::allocations();
      CHECK(orv_lin_sys_refactor(s, diag_r2.data()) == 0);
      std::vector<double> run = b, scratch(d);
      for (int step = 0; step < 15; ++step) {
        CHECK(orv_lin_sys_solve(s, run.data()) == 0);
        double scale = 0.0;
        for (double v : run) scale = std::fmax(scale, std::fabs(v));
        for (size_t k = 0; k < d; ++k) run[k] = run[k] / scale + b[k];
      }
      CHECK(test_platform::allocations() == allocs);
      z = b;
      CHECK(orv_lin_sys_solve(s, z.data()) == 0);
      res = kkt_residual(a, pp, diag_r2, z, b);
      if (!(res <= 1e-10))
        std::fprintf(stderr, "case %s, form %s re-factored: residual %g\n", tc.name,
                     orv_lin_sys_name(s), res);
      CHECK(res <= 1e-10);
      runs.push_back(run);
      orv_lin_sys_free(s);
    }
    for (size_t f = 1; f < runs.size(); ++f) {
      double worst = 0.0;
      for (size_t k = 0; k < d; ++k)
        worst = std::fmax(worst, std::fabs(runs[f][k] - runs[0][k]) / (1.0 + std::fabs(runs[0][k])));
      if (!(worst <= 1e-10)) std::fprintf(stderr, "case %s, form %zu: %g\n", tc.name, f, worst);
      CHECK(worst <= 1e-10);
    }
  }
}

/* A non-convex P fails the set-up of every form with a message (the sparse
 * forms name P), and nothing is leaked; a P whose negative curvature the
 * weights still cover fails at the re-factorisation with smaller ones. */
void test_forms_refuse_nonconvex_p() {
  /* A = [1 0], P = diag(1, -5), R = 1: G = diag(3, -4) */
  Csc a, p;
  indefinite_fixture(a, p);
  double diag_r[4] = {1.0, 1.0, 1.0, 1.0};
  const char *expected[] = {
      "Error in dense Cholesky factorization (dpotrf), info = 2\n",
      "ERROR: sparse LDL' factorization of the KKT matrix: the pivots of the 2 variables are "
      "not all positive, so P is not positive semidefinite\n",
      "ERROR: sparse Cholesky factorization of P + R_x + A'R_y^-1 A failed: a pivot is not "
      "positive, so P is not positive semidefinite\n"};
  for (int f = 0; f < 3; ++f) {
    long live = test_platform::live_blocks();
    test_platform::start_capture();
    OrvLinSys *s = orv_lin_sys_init(a.view(), p.view(), diag_r, ALL_FORMS[f], nullptr);
    std::string out = test_platform::stop_capture();
    CHECK(s == nullptr);
    CHECK_EQ_STR(out, expected[f]);
    CHECK(test_platform::live_blocks() == live);
  }
  p.x[0] = 0.0;
  p.x[1] = -0.5;
  double small_r[4] = {0.1, 0.1, 1.0, 1.0};
  for (orv_int form : ALL_FORMS) {
    OrvLinSys *s = orv_lin_sys_init(a.view(), p.view(), diag_r, form, nullptr);
    CHECK(s != nullptr);
    if (!s) continue;
    test_platform::start_capture();
    CHECK(orv_lin_sys_refactor(s, small_r) != 0);
    CHECK(!test_platform::stop_capture().empty());
    orv_lin_sys_free(s);
  }
}

/* Every allocation of a sparse form's set-up failing in turn: null, a
 * message, nothing leaked. */
void test_sparse_forms_allocation_failures() {
  std::mt19937_64 rng(5);
  Csc a = random_a(12, 9, 0.3, rng);
  Csc p = random_psd_upper(9, 3, rng);
  std::vector<double> diag_r(22, 1.0);
  for (orv_int form : {ORV_LINEAR_SOLVER_SPARSE_KKT, ORV_LINEAR_SOLVER_SPARSE_REDUCED}) {
    size_t before = test_platform::allocations();
    orv_lin_sys_free(orv_lin_sys_init(a.view(), p.view(), diag_r.data(), form, nullptr));
    const size_t needed = test_platform::allocations() - before;
    CHECK(needed > 5);
    for (size_t fail_at = 1; fail_at <= needed; ++fail_at) {
      long live = test_platform::live_blocks();
      test_platform::start_capture();
      test_platform::fail_allocation_after(fail_at);
      OrvLinSys *s = orv_lin_sys_init(a.view(), p.view(), diag_r.data(), form, nullptr);
      test_platform::fail_allocation_after(0);
      std::string out = test_platform::stop_capture();
      CHECK(s == nullptr);
      CHECK(fail_at == 1 || out.find("ERROR") != std::string::npos);
      CHECK(test_platform::live_blocks() == live);
    }
  }
}

/* Banded A of the given order (bands on the diagonal and `bands - 1` above),
 * with an optional dense first row. */
Csc banded(orv_int n, orv_int bands, bool dense_row) {
  Csc a;
  a.m = n + (dense_row ? 1 : 0);
  a.n = n;
  const orv_int shift = dense_row ? 1 : 0;
  for (orv_int j = 0; j < n; ++j) {
    if (dense_row) a.add(0, 1.0);
    for (orv_int r = j - bands + 1; r <= j; ++r)
      if (r >= 0) a.add(r + shift, 1.0 + 0.1 * (double)(j - r));
    a.end_column();
  }
  return a;
}

/* The automatic choice: the dense form for a small dense problem, a sparse
 * form for a large banded one (whose dense factor would be 72 MB), and the
 * KKT form when a dense row makes A'A dense (the reduced form is then not
 * even analysed). */
void test_automatic_choice() {
  std::mt19937_64 rng(77);
  Csc small = random_a(60, 50, 0.9, rng);
  std::vector<double> diag_r(200001, 1.0);
  OrvLinSysCosts costs;
  OrvLinSys *s = orv_lin_sys_init(small.view(), nullptr, diag_r.data(), ORV_LINEAR_SOLVER_AUTO,
                                  &costs);
  CHECK(s && s->form == ORV_LINEAR_SOLVER_DENSE);
  /* the dense form costs less than either sparse factor could: neither
   * pattern is analysed */
  CHECK(costs.dense > 0 && costs.reduced < 0 && costs.kkt < 0);
  orv_lin_sys_free(s);

  Csc band = banded(3000, 5, false);
  s = orv_lin_sys_init(band.view(), nullptr, diag_r.data(), ORV_LINEAR_SOLVER_AUTO, &costs);
  CHECK(s && s->form != ORV_LINEAR_SOLVER_DENSE);
  CHECK(costs.dense > 10.0 * costs.reduced && costs.reduced_nnz_l < 20.0 * 3000);
  if (s) CHECK(std::string(orv_lin_sys_name(s)).find("sparse-direct-") == 0);
  orv_lin_sys_free(s);

  /* a 2% dense random A (every pair of columns shares a row about as often
   * as not): the count of the Gram pattern alone settles on the dense form,
   * and the analyses it spares would have said the same: the KKT factor
   * costs more, the reduced one is dense in effect */
  Csc scattered = random_a(3000, 1000, 0.02, rng);
  s = orv_lin_sys_init(scattered.view(), nullptr, diag_r.data(), ORV_LINEAR_SOLVER_AUTO, &costs);
  CHECK(s && s->form == ORV_LINEAR_SOLVER_DENSE);
  CHECK(costs.kkt < 0 && costs.reduced < 0);
  orv_lin_sys_free(s);
  const double dense_cost = costs.dense;
  s = orv_lin_sys_init(scattered.view(), nullptr, diag_r.data(), ORV_LINEAR_SOLVER_SPARSE_KKT,
                       &costs);
  CHECK(s && costs.kkt > dense_cost);
  orv_lin_sys_free(s);
  s = orv_lin_sys_init(scattered.view(), nullptr, diag_r.data(), ORV_LINEAR_SOLVER_SPARSE_REDUCED,
                       &costs);
  CHECK(s && costs.reduced_nnz_l > 0.25 * 1000.0 * 999.0 / 2.0);
  orv_lin_sys_free(s);

  Csc row = banded(3000, 3, true);
  s = orv_lin_sys_init(row.view(), nullptr, diag_r.data(), ORV_LINEAR_SOLVER_AUTO, &costs);
  CHECK(s && s->form == ORV_LINEAR_SOLVER_SPARSE_KKT);
  CHECK(costs.reduced < 0 && costs.kkt > 0 && costs.kkt_nnz_l < 10.0 * 3000);
  if (s) CHECK(std::string(orv_lin_sys_name(s)).find("sparse-direct-ldl (nnz(L) = ") == 0);
  orv_lin_sys_free(s);
}

/* Largest entry of M x - b, M symmetric given by (row, column, value)
 * entries in either triangle, repeats summed. */
double symmetric_residual(const std::vector<orv_int> &rows, const std::vector<orv_int> &cols,
                          const std::vector<double> &values, const std::vector<double> &x,
                          const std::vector<double> &b) {
  std::vector<double> mx(b.size(), 0.0);
  for (size_t k = 0; k < rows.size(); ++k) {
    mx[(size_t)rows[k]] += values[k] * x[(size_t)cols[k]];
    if (rows[k] != cols[k]) mx[(size_t)cols[k]] += values[k] * x[(size_t)rows[k]];
  }
  double worst = 0.0;
  for (size_t i = 0; i < b.size(); ++i) worst = std::fmax(worst, std::fabs(mx[i] - b[i]));
  return worst;
}

/* The supernodal L L' (where CHOLMOD is built in) against the matrix
 * itself and Eigen's simplicial one: a random diagonally dominant matrix of
 * order 300 with repeated entries, solved, factored again with new values,
 * then refused when a pivot is negative.  Without CHOLMOD a forced
 * supernodal analysis is refused and the automatic kind stays simplicial. */
void test_supernodal_factor() {
  const orv_int order = 300;
  std::mt19937_64 rng(4242);
  std::uniform_int_distribution<orv_int> index(0, order - 1);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<orv_int> rows, cols;
  std::vector<double> values;
  for (orv_int d = 0; d < order; ++d) {
    rows.push_back(d);
    cols.push_back(d);
    values.push_back(0.0); /* set below, dominant */
  }
  for (int k = 0; k < 3000; ++k) {
    const orv_int r = index(rng), c = index(rng);
    if (r == c) continue;
    rows.push_back(r);
    cols.push_back(c);
    values.push_back(val(rng));
    if (k % 97 == 0) { /* the same position again, its mirror */
      rows.push_back(c);
      cols.push_back(r);
      values.push_back(val(rng));
    }
  }
  const orv_int entries = (orv_int)rows.size();
  const auto dominate = [&](double margin) {
    std::vector<double> row_sum((size_t)order, 0.0);
    for (orv_int k = order; k < entries; ++k) {
      row_sum[(size_t)rows[k]] += std::fabs(values[k]);
      row_sum[(size_t)cols[k]] += std::fabs(values[k]);
    }
    for (orv_int d = 0; d < order; ++d) values[d] = row_sum[(size_t)d] + margin;
  };
  const auto residual = [&](const std::vector<double> &x, const std::vector<double> &b) {
    return symmetric_residual(rows, cols, values, x, b);
  };
  OrvSparseFactor *simplicial =
      orv_sparse_factor_analyse(order, entries, rows.data(), cols.data(), ORV_SPARSE_LLT);
  OrvSparseFactor *super = orv_sparse_factor_analyse(order, entries, rows.data(), cols.data(),
                                                     ORV_SPARSE_LLT_SUPERNODAL);
  CHECK(simplicial && !orv_sparse_factor_is_supernodal(simplicial));
  if (!orv_supernodal_available()) {
    CHECK(super == nullptr);
    orv_sparse_factor_free(simplicial);
    return;
  }
  CHECK(super && orv_sparse_factor_is_supernodal(super));
  if (!simplicial || !super) return;
  CHECK(orv_sparse_factor_nnz_l(super) == orv_sparse_factor_nnz_l(simplicial));
  CHECK(orv_sparse_factor_pivot(super, 0) == 0.0); /* no factor yet: no values to read */
  for (double margin : {1.0, 0.05}) {
    dominate(margin);
    orv_sparse_factor_load(simplicial, values.data());
    orv_sparse_factor_load(super, values.data());
    CHECK(orv_sparse_factor_factor(simplicial) == 0);
    CHECK(orv_sparse_factor_factor(super) == 0);
    for (orv_int i : {(orv_int)0, order / 2, order - 1})
      CHECK(std::fabs(orv_sparse_factor_pivot(super, i) - orv_sparse_factor_pivot(simplicial, i)) <=
            1e-12 * orv_sparse_factor_pivot(simplicial, i));
    for (int repeat = 0; repeat < 2; ++repeat) {
      const std::vector<double> b = random_vector((size_t)order, -1.0, 1.0, rng);
      std::vector<double> x = b, y = b;
      CHECK(orv_sparse_factor_solve(super, x.data()) == 0);
      CHECK(orv_sparse_factor_solve(simplicial, y.data()) == 0);
      CHECK(residual(x, b) <= 1e-10);
      double diff = 0.0;
      for (orv_int i = 0; i < order; ++i) diff = std::fmax(diff, std::fabs(x[i] - y[i]));
      CHECK(diff <= 1e-11);
    }
  }
  values[order / 3] = -1.0;
  orv_sparse_factor_load(super, values.data());
  CHECK(orv_sparse_factor_factor(super) == 1);
  std::vector<double> b((size_t)order, 1.0), x = b;
  CHECK(orv_sparse_factor_solve(super, x.data()) == 1 && x == b);
  orv_sparse_factor_free(simplicial);
  orv_sparse_factor_free(super);
}

void test_allocation_failure_releases_everything() {
  std::mt19937_64 rng(7);
  Csc a = random_a(6, 4, 0.5, rng);
  std::vector<double> diag_r(11, 1.0);
  for (OrvLinSysForm form : {ORV_LIN_SYS_DENSE_A, ORV_LIN_SYS_SPARSE_A}) {
    size_t before = test_platform::allocations();
    orv_free_lin_sys_work(_orv_init_lin_sys_work_as(a.view(), nullptr, diag_r.data(), form));
    const size_t needed = test_platform::allocations() - before;
    CHECK(needed == (form == ORV_LIN_SYS_DENSE_A ? 6u : 7u));
    for (size_t fail_at = 1; fail_at <= needed; ++fail_at) {
      long live = test_platform::live_blocks();
      test_platform::start_capture();
      test_platform::fail_allocation_after(fail_at);
      OrvLinSysWork *w = _orv_init_lin_sys_work_as(a.view(), nullptr, diag_r.data(), form);
      test_platform::fail_allocation_after(0);
      std::string out = test_platform::stop_capture();
      CHECK(w == nullptr);
      CHECK_EQ_STR(out, "");
      CHECK(test_platform::live_blocks() == live);
      orv_free_lin_sys_work(w);
    }
  }
  orv_free_lin_sys_work(nullptr);
}

void test_sizes_beyond_blas_int_are_refused() {
  /* The guard runs before A's arrays or diag_r are read, so dummies do. */
  const orv_int big = (orv_int)INT32_MAX + 1;
  const struct {
    orv_int m, n;
    const char *named;
  } cases[] = {{big, 1, "m = 2147483648"}, {1, big, "n = 2147483648"}};
  for (const auto &tc : cases) {
    orv_int p0[2] = {0, 0};
    OrvMatrix a{nullptr, nullptr, p0, tc.m, tc.n};
    size_t allocs = test_platform::allocations();
    test_platform::start_capture();
    OrvLinSysWork *w = orv_init_lin_sys_work(&a, nullptr, nullptr);
    std::string out = test_platform::stop_capture();
    CHECK(w == nullptr);
    CHECK(test_platform::allocations() == allocs);
    CHECK(out.rfind("ERROR: ", 0) == 0);
    CHECK(out.find(tc.named) != std::string::npos);
    CHECK(!out.empty() && out.back() == '\n');
  }
}

void test_norm_inf() {
  std::vector<double> v17(17);
  for (size_t k = 0; k < 17; ++k) v17[k] = (double)k * 0.5 - 3.0;
  v17[16] = -42.0;
  std::vector<double> v16(16, 1.0);
  v16[3] = NaN;
  v16[15] = -7.5;
  const struct {
    std::vector<double> v;
    double expected;
  } cases[] = {
      {{}, 0.0},
      {{-3.0, 2.0}, 3.0},
      {v17, 42.0},
      {{1.0, NaN, -2.0}, 2.0},
      {{NaN}, 0.0},
      {{NaN, -0.0}, 0.0},
      {v16, 7.5},
  };
  for (const auto &tc : cases) CHECK(_orv_norm_inf(tc.v.data(), (orv_int)tc.v.size()) == tc.expected);
  CHECK(_orv_norm_inf(v17.data(), -1) == 0.0);

  /* Long vectors against a brute-force maximum, max placed anywhere. */
  std::mt19937_64 rng(3);
  for (size_t where : {0, 17, 99}) {
    std::vector<double> v = random_vector(100, -1.0, 1.0, rng);
    v[where] = -5.25;
    CHECK(_orv_norm_inf(v.data(), (orv_int)v.size()) == 5.25);
  }
}

void test_accum_by_p() {
  Csc p;
  p.m = p.n = 2;
  p.add(0, 2.0);
  p.end_column();
  p.add(0, 1.0);
  p.add(1, 3.0);
  p.end_column();
  double x[2] = {1.0, 1.0}, y[2] = {10.0, 20.0};
  _orv_accum_by_p(p.view(), x, y);
  CHECK(y[0] == 13.0);
  CHECK(y[1] == 24.0);

  /* Random PSD upper triangle against the dense symmetric product. */
  std::mt19937_64 rng(11);
  const orv_int n = 9;
  Csc q = random_psd_upper(n, 4, rng);
  std::vector<double> full((size_t)(n * n), 0.0);
  for (orv_int j = 0; j < n; ++j)
    for (orv_int k = q.p[j]; k < q.p[j + 1]; ++k) {
      full[(size_t)(j * n + q.i[k])] += q.x[k];
      if (q.i[k] != j) full[(size_t)(q.i[k] * n + j)] += q.x[k];
    }
  std::vector<double> xv = random_vector((size_t)n, -1.0, 1.0, rng);
  std::vector<double> yv = random_vector((size_t)n, -1.0, 1.0, rng), y0 = yv;
  _orv_accum_by_p(q.view(), xv.data(), yv.data());
  for (orv_int r = 0; r < n; ++r) {
    double s = y0[r];
    for (orv_int c = 0; c < n; ++c) s += full[(size_t)(c * n + r)] * xv[c];
    CHECK_NEAR(yv[r], s, 1e-13);
  }
}

/* Above the size where the product forks a team, the result must still not
 * depend on the number of threads, and must match a dense product. */
void test_atrans_parallel_region() {
  std::mt19937_64 rng(11);
  const orv_int m = 400, n = 2000;
  Csc a = random_a(m, n, 0.2, rng);
  CHECK(a.view()->p[n] >= (1 << 17));
  std::vector<double> ad = a.dense();
  std::vector<double> y = random_vector((size_t)m, -1.0, 1.0, rng);
  std::vector<double> aty0 = random_vector((size_t)n, -1.0, 1.0, rng);
  const int saved_threads = omp_get_max_threads();
  std::vector<std::vector<double>> results;
  for (int threads : {1, 4, 13}) {
    omp_set_num_threads(threads);
    std::vector<double> aty = aty0;
    _orv_accum_by_atrans(a.view(), y.data(), aty.data());
    results.push_back(aty);
  }
  omp_set_num_threads(saved_threads);
  CHECK(results[0] == results[1] && results[0] == results[2]);
  for (orv_int c = 0; c < n; ++c) {
    double s = aty0[c];
    for (orv_int r = 0; r < m; ++r) s += ad[(size_t)(c * m + r)] * y[r];
    CHECK_NEAR(results[1][c], s, 1e-12);
  }
}

void test_accum_by_a_and_atrans() {
  std::mt19937_64 rng(5);
  const orv_int m = 37, n = 211;
  Csc a = random_a(m, n, 0.04, rng); /* many empty columns, some duplicates */
  std::vector<double> ad = a.dense();
  std::vector<double> x = random_vector((size_t)n, -1.0, 1.0, rng);
  std::vector<double> y = random_vector((size_t)m, -1.0, 1.0, rng);

  std::vector<double> ax = random_vector((size_t)m, -1.0, 1.0, rng), ax0 = ax;
  _orv_accum_by_a(a.view(), x.data(), ax.data());
  for (orv_int r = 0; r < m; ++r) {
    double s = ax0[r];
    for (orv_int c = 0; c < n; ++c) s += ad[(size_t)(c * m + r)] * x[c];
    CHECK_NEAR(ax[r], s, 1e-13);
  }

  std::vector<double> aty0 = random_vector((size_t)n, -1.0, 1.0, rng);
  const int saved_threads = omp_get_max_threads();
  std::vector<std::vector<double>> results;
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    std::vector<double> aty = aty0;
    _orv_accum_by_atrans(a.view(), y.data(), aty.data());
    results.push_back(aty);
  }
  omp_set_num_threads(saved_threads);
  const std::vector<double> &aty = results[0];
  orv_int empty_columns = 0;
  for (orv_int c = 0; c < n; ++c) {
    double s = aty0[c];
    for (orv_int r = 0; r < m; ++r) s += ad[(size_t)(c * m + r)] * y[r];
    CHECK_NEAR(aty[c], s, 1e-13);
    if (a.p[c] == a.p[c + 1]) {
      ++empty_columns;
      CHECK(aty[c] == aty0[c]);
    }
  }
  CHECK(empty_columns > 0);
  for (const std::vector<double> &other : results)
    CHECK(std::memcmp(other.data(), aty.data(), (size_t)n * sizeof(double)) == 0);
}

extern "C" int openblas_get_num_threads(void) __attribute__((weak));
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

/* One thread inside a hold, the asked-for team (at most the caller's count)
 * inside a window of it, and the caller's count back after the hold; a
 * window outside any hold and a one-thread window change nothing. */
void test_serial_hold_and_team_window() {
  if (!openblas_get_num_threads || !openblas_set_num_threads) return; /* not OpenBLAS */
  const int saved = openblas_get_num_threads();
  openblas_set_num_threads(3);
  CHECK(_orv_blas_team_limit() == 3);
  {
    BlasTeamWindow outside(2);
    CHECK(openblas_get_num_threads() == 3);
  }
  {
    SerialBlasHold hold;
    CHECK(openblas_get_num_threads() == 1);
    {
      BlasTeamWindow team(8);
      CHECK(openblas_get_num_threads() == 3);
      SerialBlasHold nested; /* a hold taken inside the window keeps the team */
      CHECK(openblas_get_num_threads() == 3);
    }
    CHECK(_orv_blas_team_limit() == 3);
    {
      BlasTeamWindow team(2);
      CHECK(openblas_get_num_threads() == 2);
      CHECK(_orv_blas_team_limit() == 2); /* a nested window would keep this team */
    }
    CHECK(openblas_get_num_threads() == 1);
    {
      BlasTeamWindow inactive(1);
      CHECK(openblas_get_num_threads() == 1);
    }
  }
  CHECK(openblas_get_num_threads() == 3);
  openblas_set_num_threads(saved);
}

/* The team of the rank-k update and the factorisation: the wanted team
 * within the library's count, unless OpenBLAS's widest share of columns,
 * n / sqrt(team), would pass what its packing buffer holds; then one
 * thread.  Rows: the orders measured to crash (22,500 on 2 threads) and to
 * come out wrong (34,500 on 3), and teams that keep the share small. */
void test_safe_syrk_team() {
  const struct {
    orv_int n;
    int wanted, limit, expected;
  } cases[] = {
      {5000, 6, 15, 6},      /* small orders keep the team */
      {20000, 26, 15, 15},   /* capped by the library's count; share 5,164 */
      {22500, 30, 2, 1},     /* share 15,910: the SIGSEGV case */
      {34500, 46, 3, 1},     /* share 19,919: the silently wrong case */
      {34500, 46, 15, 15},   /* share 8,908 */
      {20000, 26, 4, 4},     /* share exactly at the width */
      {20001, 26, 4, 1},
      {25000, 33, 0, 33},    /* not OpenBLAS: nothing to keep from */
      {25000, 1, 15, 1},     {100, 0, 15, 1},
  };
  for (const auto &tc : cases)
    CHECK(_orv_safe_syrk_team(tc.n, tc.wanted, tc.limit) == tc.expected);
}

void test_safe_recip() {
  const struct {
    double t, expected;
  } cases[] = {
      {0.0, 9.999999999999999e17}, {1e-18, 9.999999999999999e17}, {-2.0, 9.999999999999999e17},
      {4.0, 0.25},                 {0.5, 2.0},
  };
  for (const auto &tc : cases) CHECK(safe_recip(tc.t) == tc.expected);
  CHECK(std::isnan(safe_recip(NaN)));
}

}  // namespace

/* An analysis given an ordering keeps it: the ordering of an AMD analysis
 * handed to a second one of the same pattern gives the same factor (the
 * same positions, nnz(L) and solves to the last bit), and a reversed
 * ordering is taken as given and still solves the system (a quasi-definite
 * K = [I + B, C'; C, -I], whose L D L' exists in every ordering). */
void test_given_ordering() {
  const orv_int n = 60, m = 40, order = n + m;
  std::mt19937_64 rng(77);
  std::uniform_int_distribution<orv_int> var(0, n - 1), row(0, m - 1);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<orv_int> rows, cols;
  std::vector<double> values;
  for (orv_int d = 0; d < order; ++d) {
    rows.push_back(d);
    cols.push_back(d);
    values.push_back(d < n ? 1.0 : -1.0);
  }
  for (int k = 0; k < 300; ++k) { /* C's entries, and a few of B's (kept small) */
    rows.push_back(n + row(rng));
    cols.push_back(var(rng));
    values.push_back(val(rng));
    if (k % 5 == 0) {
      const orv_int a = var(rng), b = var(rng);
      rows.push_back(a);
      cols.push_back(b);
      values.push_back(a == b ? 0.5 : 0.01 * val(rng));
    }
  }
  const orv_int entries = (orv_int)rows.size();
  const auto solved = [&](OrvSparseFactor *f, std::vector<double> &x) {
    orv_sparse_factor_load(f, values.data());
    return orv_sparse_factor_factor(f) == 0 && orv_sparse_factor_solve(f, x.data()) == 0;
  };
  const std::vector<double> b = random_vector((size_t)order, -1.0, 1.0, rng);
  OrvSparseFactor *amd = orv_sparse_factor_analyse(order, entries, rows.data(), cols.data(),
                                                   ORV_SPARSE_LDLT);
  CHECK(amd != nullptr);
  if (!amd) return;
  const orv_int *amd_order = orv_sparse_factor_ordering(amd);
  std::vector<orv_int> reversed((size_t)order);
  for (orv_int i = 0; i < order; ++i) reversed[(size_t)i] = order - 1 - amd_order[i];
  OrvSparseFactor *same = orv_sparse_factor_analyse_ordered(
      order, entries, rows.data(), cols.data(), ORV_SPARSE_LDLT, amd_order);
  OrvSparseFactor *other = orv_sparse_factor_analyse_ordered(
      order, entries, rows.data(), cols.data(), ORV_SPARSE_LDLT, reversed.data());
  CHECK(same && other);
  if (same && other) {
    CHECK(std::memcmp(orv_sparse_factor_ordering(same), amd_order, sizeof(orv_int) * order) == 0);
    CHECK(std::memcmp(orv_sparse_factor_ordering(other), reversed.data(),
                      sizeof(orv_int) * order) == 0);
    CHECK(orv_sparse_factor_nnz_l(same) == orv_sparse_factor_nnz_l(amd));
    std::vector<double> x_amd = b, x_same = b, x_other = b;
    CHECK(solved(amd, x_amd) && solved(same, x_same) && solved(other, x_other));
    CHECK(std::memcmp(x_amd.data(), x_same.data(), sizeof(double) * order) == 0);
    CHECK(symmetric_residual(rows, cols, values, x_other, b) <= 1e-10);
  }
  orv_sparse_factor_free(amd);
  orv_sparse_factor_free(same);
  orv_sparse_factor_free(other);
}

int main() {
  test_norm_inf();
  test_accum_by_p();
  test_accum_by_a_and_atrans();
  test_atrans_parallel_region();
  test_safe_recip();
  test_serial_hold_and_team_window();
  test_safe_syrk_team();
  test_one_by_one_known_answer();
  test_duplicates_are_summed();
  test_solve_matches_block_system();
  test_sparse_gram_equals_dense();
  test_sparse_form_threads_and_iterates();
  test_lin_sys_bytes_match_allocations();
  test_indefinite_p_fails();
  test_allocation_failure_releases_everything();
  test_sizes_beyond_blas_int_are_refused();
  test_forms_match_block_system_and_each_other();
  test_forms_refuse_nonconvex_p();
  test_sparse_forms_allocation_failures();
  test_automatic_choice();
  test_supernodal_factor();
  test_given_ordering();
  return check::finish("test_linsys");
}
