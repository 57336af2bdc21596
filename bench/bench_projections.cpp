/* Throughput of the exponential, power and semidefinite cone projections.
 *
 * Prints projections per second for each family, the exponential loop's
 * speed-up from one thread to every core, and for each semidefinite order the
 * time of one bare single-threaded LAPACK eigen-decomposition (all
 * eigenpairs) of the same matrix.  With the full spectrum the ratio shows how
 * much the packing, the rank-k rebuild and the unpacking add; on inputs with
 * few positive eigenvalues the projection computes only those and can beat
 * the full decomposition.
 *
 * Usage: bench_projections [seconds per measurement, default 0.3] */
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "cones/cones_internal.h"

namespace {

typedef std::chrono::steady_clock Clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::mt19937_64 rng(12345);
double gauss() { return std::normal_distribution<double>(0.0, 1.0)(rng); }

double g_budget = 0.3;

/* Runs body() repeatedly for about g_budget seconds, each time after
 * restore() has put the input back (not timed).  Returns the fastest call's
 * seconds: on a shared machine the minimum is the figure least disturbed by
 * other load. */
template <typename Restore, typename Body>
double time_per_call(Restore restore, Body body) {
  double spent = 0.0, best = INFINITY;
  long calls = 0;
  while (spent < g_budget || calls < 3) {
    restore();
    const Clock::time_point t0 = Clock::now();
    body();
    const double t = seconds_since(t0);
    spent += t;
    best = std::fmin(best, t);
    ++calls;
  }
  return best;
}

void bench_exp_and_power() {
  const orv_int blocks = 200000;
  std::vector<double> input(3 * blocks), x(3 * blocks);
  for (double &v : input) v = gauss();
  std::vector<double> params(blocks);
  for (orv_int i = 0; i < blocks; ++i)
    params[i] = (i % 2 ? 1.0 : -1.0) * std::uniform_real_distribution<double>(0.05, 0.95)(rng);
  auto restore = [&] { std::memcpy(x.data(), input.data(), input.size() * sizeof(double)); };

  const int saved = omp_get_max_threads();
  const int procs = omp_get_num_procs();
  omp_set_num_threads(1);
  const double exp1 = time_per_call(restore, [&] { proj_exp_cones(x.data(), blocks / 2, blocks / 2); });
  omp_set_num_threads(procs);
  const double expn = time_per_call(restore, [&] { proj_exp_cones(x.data(), blocks / 2, blocks / 2); });
  omp_set_num_threads(saved);
  const double pw = time_per_call(restore, [&] { proj_power_cones(x.data(), params.data(), blocks); });

  std::printf("3-d cones: %ld Gaussian blocks per call (half primal, half dual)\n", (long)blocks);
  std::printf("  %-34s %14s %12s\n", "projection", "blocks/s", "ns/block");
  std::printf("  %-34s %14.3e %12.1f\n", "exponential, 1 thread", blocks / exp1, 1e9 * exp1 / blocks);
  char label[64];
  std::snprintf(label, sizeof label, "exponential, %d threads", procs);
  std::printf("  %-34s %14.3e %12.1f\n", label, blocks / expn, 1e9 * expn / blocks);
  std::printf("  %-34s %14.3e %12.1f\n", "power (sequential)", blocks / pw, 1e9 * pw / blocks);
  std::printf("  exponential loop speed-up 1 -> %d threads: %.2fx\n\n", procs, exp1 / expn);
}

/* The power projection as a solve calls it: the same blocks again and again,
 * each moved a little since the call before (a random walk of relative step
 * 1e-3), each block's last height kept from call to call so that its root
 * search starts there.  Between two iterations of a solve the blocks move
 * about this much once the iteration has found its faces; against the cold
 * figure (no heights kept) this shows what the warm start buys, and it is the
 * figure a change to the search itself moves. */
void bench_power_sequence() {
  const orv_int blocks = 700, calls = 400;
  std::vector<double> inputs(3 * blocks * calls), x(3 * blocks), heights(blocks), params(blocks);
  for (orv_int i = 0; i < blocks; ++i)
    params[i] = std::uniform_real_distribution<double>(0.5, 0.999)(rng);
  for (orv_int i = 0; i < 3 * blocks; ++i) inputs[i] = gauss();
  for (orv_int k = 1; k < calls; ++k) {
    const double *prev = &inputs[3 * blocks * (k - 1)];
    double *cur = &inputs[3 * blocks * k];
    for (orv_int i = 0; i < blocks; ++i) {
      const double size = std::fmax(std::fabs(prev[3 * i]),
                                    std::fmax(std::fabs(prev[3 * i + 1]), std::fabs(prev[3 * i + 2])));
      for (int j = 0; j < 3; ++j) cur[3 * i + j] = prev[3 * i + j] + 1e-3 * size * gauss();
    }
  }
  double best[2];
  for (int warm = 0; warm < 2; ++warm) {
    best[warm] = time_per_call(
        [&] { for (double &h : heights) h = NAN; },
        [&] {
          for (orv_int k = 0; k < calls; ++k) {
            std::memcpy(x.data(), &inputs[3 * blocks * k], 3 * blocks * sizeof(double));
            proj_power_cones(x.data(), params.data(), blocks, warm ? heights.data() : nullptr);
          }
        });
  }
  std::printf("power cones as a solve calls them: %ld blocks, %ld calls, each block moved by a\n"
              "relative 1e-3 since the call before\n", (long)blocks, (long)calls);
  std::printf("  %-34s %12s\n", "projection", "ns/block");
  std::printf("  %-34s %12.1f\n", "cold (no heights kept)", 1e9 * best[0] / (blocks * calls));
  std::printf("  %-34s %12.1f\n\n", "warm (each block's last height)", 1e9 * best[1] / (blocks * calls));
}

/* The exponential loop at several block counts, on one thread and with the
 * team the loop picks for itself, as the median call between stretches of
 * other single-threaded work (as in the solver, where the linear system
 * runs between two cone steps).  The median, not the fastest call: a team's
 * region ends at a barrier that waits for its slowest thread, and on a
 * loaded machine the typical call, not the best one, shows that cost. */
void bench_exp_team_sizes() {
  std::printf("exponential loop by block count: median ns per block over 101 calls\n");
  std::printf("  %8s %12s %14s %10s\n", "blocks", "1 thread", "own team", "ratio");
  const int saved = omp_get_max_threads();
  for (orv_int count : {500, 2000, 8192, 16384, 65536, 200000}) {
    std::vector<double> input(3 * count), x(3 * count);
    for (double &v : input) v = gauss();
    double med[2];
    for (int pass = 0; pass < 2; ++pass) {
      omp_set_num_threads(pass == 0 ? 1 : saved);
      std::vector<double> t;
      volatile double sink = 0.0;
      for (int call = 0; call < 101; ++call) {
        std::memcpy(x.data(), input.data(), input.size() * sizeof(double));
        const Clock::time_point t0 = Clock::now();
        proj_exp_cones(x.data(), count / 2, count - count / 2);
        t.push_back(seconds_since(t0));
        for (int i = 0; i < 20000; ++i) sink = sink + 0.5 * i;
      }
      std::nth_element(t.begin(), t.begin() + 50, t.end());
      med[pass] = t[50];
    }
    omp_set_num_threads(saved);
    std::printf("  %8ld %12.1f %14.1f %10.2f\n", (long)count, 1e9 * med[0] / count,
                1e9 * med[1] / count, med[0] / med[1]);
  }
  std::printf("\n");
}

/* Q diag(d) Q' with the eigenvectors Q of a Gaussian matrix, two eigenvalues
 * in [0.5, 2] and the others in [-2, -0.5], in the packed form of a real
 * block (or of a complex one with zero imaginary parts). */
void few_positive_input(orv_int n, bool cplx, std::vector<double> &input) {
  std::vector<double> g((size_t)n * n), q((size_t)n * n), lam(n), d(n), wk(26 * n + 64);
  std::vector<blas_int> iwk(10 * n + 16), supp(2 * n);
  for (double &v : g) v = gauss();
  for (orv_int j = 0; j < n; ++j)
    for (orv_int i = 0; i < j; ++i) g[j * n + i] = g[i * n + j];
  const blas_int bn = (blas_int)n, lw = (blas_int)wk.size(), liw = (blas_int)iwk.size();
  const blas_int none = 0;
  const double zero = 0.0, abstol = -1.0;
  blas_int found = 0, info = 0;
  dsyevr_("V", "A", "L", &bn, g.data(), &bn, &zero, &zero, &none, &none, &abstol, &found,
          lam.data(), q.data(), &bn, supp.data(), wk.data(), &lw, iwk.data(), &liw, &info);
  for (orv_int k = 0; k < n; ++k)
    d[k] = (k < 2 ? 1.0 : -1.0) * std::uniform_real_distribution<double>(0.5, 2.0)(rng);
  orv_int idx = 0;
  for (orv_int j = 0; j < n; ++j) {
    for (orv_int i = j; i < n; ++i) {
      double a = 0.0;
      for (orv_int k = 0; k < n; ++k) a += d[k] * q[k * n + i] * q[k * n + j];
      if (i == j) {
        input[idx++] = a;
      } else {
        input[idx++] = std::sqrt(2.0) * a;
        if (cplx) input[idx++] = 0.0;
      }
    }
  }
}

/* One semidefinite cone of order n (complex when cplx) through the set-up
 * workspace, against one bare single-threaded dsyevr_ / zheevr_ call (all
 * eigenpairs) on the same matrix.  With few_positive the input has two
 * positive eigenvalues, and the repeated projections (which keep the count
 * from one call to the next) compute only those. */
void bench_psd(orv_int n, bool cplx, bool few_positive) {
  OrvCone cone;
  std::memset(&cone, 0, sizeof cone);
  orv_int order = n;
  orv_int len;
  if (cplx) {
    cone.cs = &order;
    cone.cssize = 1;
    len = n * n;
  } else {
    cone.s = &order;
    cone.ssize = 1;
    len = n * (n + 1) / 2;
  }
  OrvConeWork *w = _orv_init_cone(&cone, len);
  if (!w) {
    std::printf("  order %ld: workspace set-up failed\n", (long)n);
    return;
  }
  OrvPsdWork *ws = &w->psd_work[0];
  std::vector<double> input(len), x(len);
  for (double &v : input) v = gauss();
  if (few_positive) few_positive_input(n, cplx, input);
  auto restore = [&] { std::memcpy(x.data(), input.data(), len * sizeof(double)); };
  orv_int status = 0;
  const double proj =
      time_per_call(restore, [&] { status |= proj_semidefinite_cones(x.data(), w, nullptr); });

  /* The same (sqrt(2)-scaled) lower triangle, decomposed alone. */
  const blas_int bn = (blas_int)n;
  const double vl = 0.0, vu = 0.0, abstol = -1.0;
  const blas_int il = 0, iu = 0;
  blas_int found = 0, info = 0;
  std::vector<double> full((size_t)n * n, 0.0);
  std::vector<std::complex<double>> cfull((size_t)n * n, 0.0);
  orv_int idx = 0;
  for (orv_int j = 0; j < n; ++j) {
    if (cplx) {
      cfull[j * n + j] = std::sqrt(2.0) * input[idx++];
      for (orv_int i = j + 1; i < n; ++i, idx += 2) cfull[j * n + i] = {input[idx], input[idx + 1]};
    } else {
      full[j * n + j] = std::sqrt(2.0) * input[idx++];
      for (orv_int i = j + 1; i < n; ++i) full[j * n + i] = input[idx++];
    }
  }
  double eig;
  _orv_hold_serial_blas();
  if (cplx) {
    eig = time_per_call([&] { std::memcpy(ws->cmat, cfull.data(), cfull.size() * sizeof(cfull[0])); },
                        [&] {
                          zheevr_("V", "A", "L", &bn, ws->cmat, &bn, &vl, &vu, &il, &iu, &abstol,
                                  &found, ws->eigval, ws->ceigvec, &bn, ws->isuppz, ws->cwork,
                                  &ws->lcwork, ws->work, &ws->lwork, ws->iwork, &ws->liwork, &info);
                        });
  } else {
    eig = time_per_call([&] { std::memcpy(ws->mat, full.data(), full.size() * sizeof(double)); },
                        [&] {
                          dsyevr_("V", "A", "L", &bn, ws->mat, &bn, &vl, &vu, &il, &iu, &abstol,
                                  &found, ws->eigval, ws->eigvec, &bn, ws->isuppz, ws->work,
                                  &ws->lwork, ws->iwork, &ws->liwork, &info);
                        });
  }
  _orv_release_serial_blas();
  std::printf("  %-8s %-12s %6ld %14.3e %12.2f %14.2f %10.2f%s\n", cplx ? "complex" : "real",
              few_positive ? "2 positive" : "Gaussian", (long)n,
              1.0 / proj, 1e6 * proj, 1e6 * eig, proj / eig,
              status != 0 || info != 0 ? "  (a decomposition failed)" : "");
  _orv_finish_cone(w);
}

/* count real blocks of order n projected by one workspace group on the
 * calling thread and by the groups of the default team (when set-up finds
 * them worth it), on Gaussian input; the many-thread result is checked to be
 * the same bit for bit. */
void bench_blocks(orv_int count, orv_int n) {
  std::vector<orv_int> orders(count, n);
  OrvCone cone;
  std::memset(&cone, 0, sizeof cone);
  cone.s = orders.data();
  cone.ssize = count;
  const orv_int len = count * n * (n + 1) / 2;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  OrvConeWork *one = _orv_init_cone(&cone, len);
  omp_set_num_threads(saved);
  OrvConeWork *team = _orv_init_cone(&cone, len);
  if (!one || !team) {
    std::printf("  %ld x %ld: workspace set-up failed\n", (long)count, (long)n);
    return;
  }
  std::vector<double> input(len), x(len), y(len);
  for (double &v : input) v = gauss();
  auto restore = [&] { std::memcpy(x.data(), input.data(), len * sizeof(double)); };
  const double t1 = time_per_call(restore, [&] { proj_semidefinite_cones(x.data(), one, nullptr); });
  std::memcpy(y.data(), x.data(), len * sizeof(double));
  const double tn = time_per_call(restore, [&] { proj_semidefinite_cones(x.data(), team, nullptr); });
  std::printf("  %6ld x %-6ld %8ld %14.2f %14.2f %10.2f%s\n", (long)count, (long)n,
              (long)team->psd_group_count, 1e6 * t1, 1e6 * tn, t1 / tn,
              x == y ? "" : "  (results differ)");
  _orv_finish_cone(one);
  _orv_finish_cone(team);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_budget = std::atof(argv[1]);
  std::printf("cone projection benchmark (%d cores, %.2f s per measurement)\n\n",
              omp_get_num_procs(), g_budget);
  bench_exp_and_power();
  bench_power_sequence();
  bench_exp_team_sizes();
  std::printf("semidefinite cones: one block per call, against a bare single-threaded driver call\n");
  std::printf("  %-8s %-12s %6s %14s %12s %14s %10s\n", "cone", "input", "order", "proj/s",
              "us/proj", "us/eig alone", "ratio");
  for (bool few : {false, true}) {
    for (orv_int n : {10, 20, 50, 100, 200}) bench_psd(n, false, few);
    for (orv_int n : {10, 50}) bench_psd(n, true, few);
  }
  std::printf("\nsemidefinite blocks in parallel (%d threads in the default team)\n",
              omp_get_max_threads());
  std::printf("  %15s %8s %14s %14s %10s\n", "blocks", "groups", "us, 1 group", "us, groups",
              "speed-up");
  const orv_int shapes[][2] = {{2, 10}, {8, 10}, {32, 10}, {2, 19}, {8, 19}, {33, 19},
                               {2, 50}, {4, 50}, {2, 100}, {4, 100}, {2, 200}};
  for (const auto &sh : shapes) bench_blocks(sh[0], sh[1]);
  return 0;
}
