/* The sparse forms' re-factorisation and solves take nothing from the C
 * heap (Eigen's own allocations bypass the platform layer, so the counting
 * platform cannot see them): this executable counts every malloc of the
 * process by defining malloc over glibc's.  Sanitizer builds keep their own
 * malloc, and the check is skipped there. */
#include <cstddef>
#include <cstdio>
#include <random>
#include <vector>

#include "check.h"
#include "linsys/linear_system.h"
#include "linsys/sparse/sparse_factor.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_COUNT_MALLOC 0
#else
#define ORV_COUNT_MALLOC 1
#endif

#if ORV_COUNT_MALLOC
extern "C" void *__libc_malloc(size_t size);
static size_t g_mallocs = 0;
extern "C" void *malloc(size_t size) {
  ++g_mallocs;
  return __libc_malloc(size);
}
#endif

namespace {

/* n x n banded A (three bands) with a row of bounds below: CSC arrays. */
struct Banded {
  std::vector<orv_float> x;
  std::vector<orv_int> i, p{0};
  OrvMatrix mat{};
  Banded(orv_int n) {
    for (orv_int j = 0; j < n; ++j) {
      for (orv_int r = j - 2; r <= j; ++r)
        if (r >= 0) {
          i.push_back(r);
          x.push_back(1.0 + 0.25 * (double)(j - r));
        }
      i.push_back(n + j);
      x.push_back(-1.0);
      p.push_back((orv_int)x.size());
    }
    mat = OrvMatrix{x.data(), i.data(), p.data(), 2 * n, n};
  }
};

void test_refactor_and_solve_take_nothing_from_the_heap() {
  const orv_int n = 400, m = 800;
  Banded a(n);
  /* P: a diagonal and one band above it */
  std::vector<orv_float> px;
  std::vector<orv_int> pi, pp{0};
  for (orv_int j = 0; j < n; ++j) {
    if (j > 0) {
      pi.push_back(j - 1);
      px.push_back(0.1);
    }
    pi.push_back(j);
    px.push_back(1.0);
    pp.push_back((orv_int)px.size());
  }
  OrvMatrix p{px.data(), pi.data(), pp.data(), n, n};
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> weight(0.1, 10.0);
  std::vector<double> diag_r(n + m + 1), rhs(n + m, 1.0);
  for (double &v : diag_r) v = weight(rng);
  for (orv_int form : {ORV_LINEAR_SOLVER_SPARSE_KKT, ORV_LINEAR_SOLVER_SPARSE_REDUCED}) {
    OrvLinSys *s = orv_lin_sys_init(&a.mat, &p, diag_r.data(), form, nullptr);
    CHECK(s != nullptr);
    if (!s) continue;
    /* one solve first, as set-up makes one: the OpenMP runtime of the
     * products initialises itself on first use */
    CHECK(orv_lin_sys_solve(s, rhs.data()) == 0);
#if ORV_COUNT_MALLOC
    const size_t before = g_mallocs;
#endif
    for (int round = 0; round < 3; ++round) {
      for (double &v : diag_r) v = weight(rng);
      CHECK(orv_lin_sys_refactor(s, diag_r.data()) == 0);
      for (int k = 0; k < 5; ++k) CHECK(orv_lin_sys_solve(s, rhs.data()) == 0);
    }
#if ORV_COUNT_MALLOC
    if (g_mallocs != before)
      std::fprintf(stderr, "%s: %zu mallocs\n", orv_lin_sys_name(s), g_mallocs - before);
    CHECK(g_mallocs == before);
#endif
    orv_lin_sys_free(s);
  }
#if ORV_COUNT_MALLOC
  /* the counter sees Eigen's allocations: the set-up makes some */
  const size_t before = g_mallocs;
  orv_lin_sys_free(orv_lin_sys_init(&a.mat, &p, diag_r.data(), ORV_LINEAR_SOLVER_SPARSE_KKT,
                                    nullptr));
  CHECK(g_mallocs > before);
#endif
}

/* CHOLMOD's supernodal factor (where it is built in): its numeric
 * factorisation takes workspace from the heap, its solves take nothing,
 * the first one included. */
void test_supernodal_solves_take_nothing_from_the_heap() {
  const orv_int n = 200;
  std::vector<orv_int> rows, cols;
  std::vector<double> values;
  for (orv_int j = 0; j < n; ++j)
    for (orv_int r = j; r < n; r += 7) {
      rows.push_back(r);
      cols.push_back(j);
      values.push_back(r == j ? 2.0 * n : 1.0);
    }
  OrvSparseFactor *f = orv_sparse_factor_analyse(n, (orv_int)rows.size(), rows.data(),
                                                 cols.data(), ORV_SPARSE_LLT_SUPERNODAL);
  if (!f) return; /* built without CHOLMOD */
  orv_sparse_factor_load(f, values.data());
  CHECK(orv_sparse_factor_factor(f) == 0);
  std::vector<double> rhs(n, 1.0);
#if ORV_COUNT_MALLOC
  const size_t before = g_mallocs;
#endif
  for (int k = 0; k < 5; ++k) CHECK(orv_sparse_factor_solve(f, rhs.data()) == 0);
#if ORV_COUNT_MALLOC
  CHECK(g_mallocs == before);
#endif
  orv_sparse_factor_free(f);
}

}  // namespace

int main() {
  test_refactor_and_solve_take_nothing_from_the_heap();
  test_supernodal_solves_take_nothing_from_the_heap();
  return check::finish("test_linsys_heap");
}
