/* The bare parts of one iteration's linear step, timed alone with Eigen's
 * sparse factorisations, for bench_speed.py to set the solver's time per
 * iteration against: one solve with the factor (two triangular solves, and
 * the diagonal scaling of L D L') and the two products with A (A x and A'y).
 * Also the analysis (AMD ordering and symbolic factorisation) and one numeric
 * factorisation, and nnz(L).
 *
 * The matrix is the one the solver factors in the form given: "kkt", the
 * quasi-definite [P + I, A'; A, -I] (L D L'), or "reduced", P + I + A'A
 * (L L'); the weights are 1, since the pattern, not the values, sets the
 * cost.  A and P come from a file that bench_speed.py writes: int64 m, n,
 * nnz(A), nnz(P), then A's CSC arrays (int64 column starts and rows, double
 * values) and those of P's upper triangle.
 *
 * Usage: bench_parts FILE kkt|reduced [seconds per measurement, default 0.3]
 * Prints one line: nnz_l analyse_ms factor_ms solve_ms products_ms */
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "best_time.h"

namespace {

typedef Eigen::SparseMatrix<double, Eigen::ColMajor, int> Sparse;
typedef Eigen::Triplet<double, int> Entry;
double g_budget = 0.3;

/* Milliseconds of the fastest call within the time budget. */
template <typename Body>
double best_ms(Body body) {
  return best_seconds_within(g_budget, body) * 1e3;
}

bool read_exact(FILE *f, void *dst, size_t bytes) { return std::fread(dst, 1, bytes, f) == bytes; }

/* One CSC matrix of the file: rows x cols with nnz entries. */
bool read_csc(FILE *f, int64_t rows, int64_t cols, int64_t nnz, Sparse *out) {
  std::vector<int64_t> p((size_t)cols + 1), i((size_t)nnz);
  std::vector<double> x((size_t)nnz);
  if (!read_exact(f, p.data(), p.size() * 8) || !read_exact(f, i.data(), i.size() * 8) ||
      !read_exact(f, x.data(), x.size() * 8))
    return false;
  std::vector<Entry> entries;
  entries.reserve((size_t)nnz);
  for (int64_t j = 0; j < cols; ++j)
    for (int64_t k = p[(size_t)j]; k < p[(size_t)j + 1]; ++k)
      entries.emplace_back((int)i[(size_t)k], (int)j, x[(size_t)k]);
  out->resize((Eigen::Index)rows, (Eigen::Index)cols);
  out->setFromTriplets(entries.begin(), entries.end());
  return true;
}

/* Upper triangle of [P + I, A'; A, -I]. */
Sparse kkt_upper(const Sparse &A, const Sparse &P) {
  const int m = (int)A.rows(), n = (int)A.cols();
  std::vector<Entry> entries;
  entries.reserve((size_t)(A.nonZeros() + P.nonZeros() + n + m));
  for (int j = 0; j < n; ++j) {
    entries.emplace_back(j, j, 1.0);
    for (Sparse::InnerIterator it(P, j); it; ++it)
      if (it.row() <= j) entries.emplace_back((int)it.row(), j, it.value());
    for (Sparse::InnerIterator it(A, j); it; ++it)
      entries.emplace_back(j, n + (int)it.row(), it.value());
  }
  for (int i = 0; i < m; ++i) entries.emplace_back(n + i, n + i, -1.0);
  Sparse K(n + m, n + m);
  K.setFromTriplets(entries.begin(), entries.end());
  return K;
}

/* Upper triangle of P + I + A'A. */
Sparse reduced_upper(const Sparse &A, const Sparse &P) {
  const int n = (int)A.cols();
  Sparse At = A.transpose();
  Sparse G = (At * A).pruned();
  Sparse I(n, n);
  I.setIdentity();
  const Sparse g_upper = G.triangularView<Eigen::Upper>();
  const Sparse p_upper = P.triangularView<Eigen::Upper>();
  return g_upper + p_upper + I;
}

/* Times the factor's parts; y is the solve's buffer in the factor's order. */
template <typename Factor, bool WithDiagonal>
int run(const Sparse &M, const Sparse &A) {
  Factor factor;
  const double analyse_ms = best_ms([&] { factor.analyzePattern(M); });
  const double factor_ms = best_ms([&] { factor.factorize(M); });
  if (factor.info() != Eigen::Success) {
    std::fprintf(stderr, "factorisation failed\n");
    return 1;
  }
  const Eigen::Index order = M.rows();
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Eigen::VectorXd b(order), y(order), x(order);
  for (Eigen::Index k = 0; k < order; ++k) b[k] = unit(rng);
  const double solve_ms = best_ms([&] {
    y.noalias() = factor.permutationP() * b;
    factor.matrixL().solveInPlace(y);
    if constexpr (WithDiagonal) y.array() /= factor.vectorD().array();
    factor.matrixU().solveInPlace(y);
    x.noalias() = factor.permutationPinv() * y;
  });
  Eigen::VectorXd xa = Eigen::VectorXd::Random(A.cols()), ya = Eigen::VectorXd::Random(A.rows());
  Eigen::VectorXd ax(A.rows()), aty(A.cols());
  const double products_ms = best_ms([&] {
    ax.noalias() = A * xa;
    aty.noalias() = A.transpose() * ya;
  });
  const double nnz_l = (double)factor.matrixL().nestedExpression().nonZeros() - (double)order;
  std::printf("%.0f %.4f %.4f %.5f %.5f\n", nnz_l, analyse_ms, factor_ms, solve_ms, products_ms);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_parts FILE kkt|reduced [seconds]\n");
    return 2;
  }
  if (argc > 3) g_budget = std::atof(argv[3]);
  FILE *f = std::fopen(argv[1], "rb");
  if (!f) {
    std::perror(argv[1]);
    return 2;
  }
  int64_t head[4];
  Sparse A, P;
  const bool ok = read_exact(f, head, sizeof head) && read_csc(f, head[0], head[1], head[2], &A) &&
                  read_csc(f, head[1], head[1], head[3], &P);
  std::fclose(f);
  if (!ok) {
    std::fprintf(stderr, "%s: truncated\n", argv[1]);
    return 2;
  }
  const std::string form = argv[2];
  typedef Eigen::SimplicialLDLT<Sparse, Eigen::Upper, Eigen::AMDOrdering<int>> Ldlt;
  typedef Eigen::SimplicialLLT<Sparse, Eigen::Upper, Eigen::AMDOrdering<int>> Llt;
  if (form == "kkt") return run<Ldlt, true>(kkt_upper(A, P), A);
  if (form == "reduced") return run<Llt, false>(reduced_upper(A, P), A);
  std::fprintf(stderr, "form must be kkt or reduced\n");
  return 2;
}
