/* The two forms of the linear system side by side: a dense copy of A (dgemv
 * products, dsyrk Gram matrix) against A's sparse arrays (CSC and row-wise
 * products, row-pair Gram matrix), over sizes and densities of A.
 *
 * For each case it prints the fastest set-up (formation + Cholesky) and the
 * fastest solve of each form and their ratios; the density at which the
 * ratios cross 1 is what the linear system's choice of form rests on.  A
 * second table times one solve with the team sizes the solver picks against
 * one thread, for the thresholds of thread use by size.
 *
 * Usage: bench_linsys [seconds per measurement, default 0.2] [forms|threads] */
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "best_time.h"
#include "linsys/dense/lin_sys.h"

namespace {

double g_budget = 0.2;

template <typename Body>
double best_seconds(Body body) {
  return best_seconds_within(g_budget, body);
}

struct Csc {
  std::vector<orv_float> x;
  std::vector<orv_int> i, p;
  OrvMatrix mat{};
};

/* Random m x n with the given density, at least one entry per column. */
Csc random_csc(orv_int m, orv_int n, double density, std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> coin(0.0, 1.0), val(-1.0, 1.0);
  Csc a;
  a.p.push_back(0);
  for (orv_int j = 0; j < n; ++j) {
    for (orv_int r = 0; r < m; ++r)
      if (coin(rng) < density) {
        a.i.push_back(r);
        a.x.push_back(val(rng));
      }
    if (a.p.back() == (orv_int)a.x.size()) {
      a.i.push_back(j % m);
      a.x.push_back(1.0);
    }
    a.p.push_back((orv_int)a.x.size());
  }
  a.mat = OrvMatrix{a.x.data(), a.i.data(), a.p.data(), m, n};
  return a;
}

struct Timing {
  double setup, solve;
};

Timing time_form(const OrvMatrix *A, const std::vector<double> &diag_r, OrvLinSysForm form) {
  Timing t{};
  OrvLinSysWork *w = nullptr;
  t.setup = best_seconds([&] {
    orv_free_lin_sys_work(w);
    w = _orv_init_lin_sys_work_as(A, nullptr, diag_r.data(), form);
  });
  std::vector<double> rhs(diag_r.size() - 1, 0.5);
  t.solve = best_seconds([&] { orv_solve_lin_sys(w, rhs.data()); });
  orv_free_lin_sys_work(w);
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_budget = std::atof(argv[1]);
  const std::string only = argc > 2 ? argv[2] : "";
  std::mt19937_64 rng(2024);
  std::printf("threads available: %d\n", omp_get_max_threads());
  if (only != "threads") {
  std::printf("%6s %6s %8s | %10s %10s %7s | %10s %10s %7s\n", "n", "m", "density",
              "dense set", "sparse set", "ratio", "dense sol", "sparse sol", "ratio");
  for (orv_int n : {300, 1000, 2000}) {
    const orv_int m = 2 * n;
    std::vector<double> diag_r((size_t)(n + m + 1), 1.0);
    for (double density : {0.005, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5}) {
      Csc a = random_csc(m, n, density, rng);
      Timing d = time_form(&a.mat, diag_r, ORV_LIN_SYS_DENSE_A);
      Timing s = time_form(&a.mat, diag_r, ORV_LIN_SYS_SPARSE_A);
      std::printf("%6lld %6lld %8.3f | %8.2fms %8.2fms %7.2f | %8.3fms %8.3fms %7.2f\n",
                  (long long)n, (long long)m, density, d.setup * 1e3, s.setup * 1e3,
                  s.setup / d.setup, d.solve * 1e3, s.solve * 1e3, s.solve / d.solve);
      std::fflush(stdout);
    }
  }
  }
  if (only == "forms") return 0;

  std::printf("\none solve of the sparse form: the solver's team sizes against one thread\n");
  std::printf("%6s %6s %8s %10s | %10s %10s %7s\n", "n", "m", "density", "nnz", "1 thread",
              "by size", "ratio");
  const int most = omp_get_max_threads();
  for (orv_int n : {300, 1000, 3000}) {
    const orv_int m = 2 * n;
    std::vector<double> diag_r((size_t)(n + m + 1), 1.0);
    for (double density : {0.01, 0.05, 0.2}) {
      Csc a = random_csc(m, n, density, rng);
      omp_set_num_threads(1);
      Timing one = time_form(&a.mat, diag_r, ORV_LIN_SYS_SPARSE_A);
      omp_set_num_threads(most);
      Timing many = time_form(&a.mat, diag_r, ORV_LIN_SYS_SPARSE_A);
      std::printf("%6lld %6lld %8.3f %10lld | %8.3fms %8.3fms %7.2f   (set-up ratio %.2f)\n",
                  (long long)n, (long long)m, density, (long long)a.p[(size_t)n],
                  one.solve * 1e3, many.solve * 1e3, many.solve / one.solve,
                  many.setup / one.setup);
      std::fflush(stdout);
    }
  }
  return 0;
}
