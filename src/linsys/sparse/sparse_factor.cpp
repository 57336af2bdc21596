/* Sparse symmetric factorisations on Eigen's simplicial solvers; see
 * sparse_factor.h for the protocol.  The solvers are given the matrix
 * already permuted (natural ordering), so that a factorisation reads the
 * stored values in place instead of permuting a copy each time; a large
 * L L' goes to CHOLMOD's supernodal factorisation (supernodal.h) over the
 * same permuted arrays. */
#include "linsys/sparse/sparse_factor.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include "linsys/sparse/supernodal.h"
#include "platform/platform.h"

namespace {

typedef Eigen::SparseMatrix<double, Eigen::ColMajor, int> SparseCsc;
typedef Eigen::Map<Eigen::VectorXd> VectorView;

/* The simplicial solvers with their pre-ordered analysis and factorisation
 * opened up: the public ones copy the matrix into a temporary first. */
template <typename Solver, bool DoLdlt> struct Preordered : Solver {
  void analyse(const SparseCsc &a) { this->analyzePattern_preordered(a, DoLdlt); }
  void factor(const SparseCsc &a) { this->template factorize_preordered<DoLdlt>(a); }
  const Eigen::VectorXi &column_counts() const { return this->m_nonZerosPerCol; }
  const SparseCsc &factor_matrix() const { return this->m_matrix; }
  /* D of L D L' (vectorD() returns a copy) */
  const Eigen::VectorXd &diagonal() const { return this->m_diag; }
};
typedef Preordered<Eigen::SimplicialLDLT<SparseCsc, Eigen::Upper, Eigen::NaturalOrdering<int>>,
                   true>
    LdltSolver;
typedef Preordered<Eigen::SimplicialLLT<SparseCsc, Eigen::Upper, Eigen::NaturalOrdering<int>>,
                   false>
    LltSolver;

/* Objects of Eigen types in memory from the platform layer. */
template <typename T> T *platform_new() {
  void *mem = orv_malloc(sizeof(T));
  if (!mem) return nullptr;
  try {
    return new (mem) T();
  } catch (...) {
    orv_free(mem);
    return nullptr;
  }
}
template <typename T> void platform_delete(T *p) {
  if (!p) return;
  p->~T();
  orv_free(p);
}

/* A factorisation of at least this many multiply-adds, and at least this
 * many per entry of L (long columns, so wide supernodes), runs supernodal
 * where CHOLMOD is built in.  Measured on one BLAS thread (G of the speed
 * benchmark's families): lasso n = 10,000 (6.5e9, 1,749 per entry) 0.3 s
 * against Eigen's simplicial 5.4 s, robust LP n = 10,000 (1.3e10) 0.5 s
 * against 9.3 s, lasso n = 30,000 (1.7e11) 5.6 s against 155 s; smaller
 * factors gain less and not reliably on a busy machine (lasso n = 3,000,
 * 1.7e8: 31-80 ms against 124-191 ms), and short columns lose (staircase
 * LP n = 30,000, 2.9e7 and 32 per entry: 50-82 ms against 25-40 ms). */
const double SUPERNODAL_MIN_FLOPS = 5e8;
const double SUPERNODAL_MIN_COLUMN = 200.0;

}  // namespace

struct OrvSparseFactor {
  orv_int order;
  orv_int entries;
  OrvSparseFactorKind kind;
  orv_int *new_index; /* order: position of original row i in the permuted matrix */
  orv_int *position;  /* entries: stored value slot of input entry k */
  orv_float *work;    /* order: the permuted right-hand side of a solve */
  SparseCsc *matrix;  /* permuted upper triangle */
  LdltSolver *ldlt;
  LltSolver *llt;
  OrvSupernodal *super; /* the L L' of a large factor, in place of llt */
  int factored;       /* 1 after a successful factorisation */
  double nnz_l;
  double flops;
};

void orv_sparse_factor_free(OrvSparseFactor *f) {
  if (!f) return;
  orv_free(f->new_index);
  orv_free(f->position);
  orv_free(f->work);
  platform_delete(f->matrix);
  platform_delete(f->ldlt);
  platform_delete(f->llt);
  orv_supernodal_free(f->super);
  orv_free(f);
}

/* The approximate minimum degree ordering of the pattern's upper triangle
 * (original order) into new_index. */
static void order_pattern(OrvSparseFactor *f, const orv_int *rows, const orv_int *cols) {
  typedef Eigen::Triplet<double, int> Entry;
  std::vector<Entry> upper;
  upper.reserve((size_t)f->entries);
  for (orv_int k = 0; k < f->entries; ++k) {
    const int r = (int)rows[k], c = (int)cols[k];
    upper.emplace_back(r < c ? r : c, r < c ? c : r, 1.0);
  }
  SparseCsc pattern((Eigen::Index)f->order, (Eigen::Index)f->order);
  pattern.setFromTriplets(upper.begin(), upper.end());
  std::vector<Entry>().swap(upper);
  SparseCsc full;
  full = pattern.selfadjointView<Eigen::Upper>();
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> inverse;
  Eigen::AMDOrdering<int> amd;
  amd(full, inverse);
  /* the ordering gives, for each new position, its original row */
  for (orv_int p = 0; p < f->order; ++p) f->new_index[inverse.indices()[p]] = p;
}

/* The permuted upper triangle's CSC arrays and the position of every input
 * entry: entries bucketed by permuted row, then stably by permuted column,
 * so each column's rows come out ascending and repeats side by side. */
static bool build_permuted(OrvSparseFactor *f, const orv_int *rows, const orv_int *cols) {
  const orv_int n = f->order, nz = f->entries;
  orv_int *prow = orv_alloc<orv_int>((size_t)nz), *pcol = orv_alloc<orv_int>((size_t)nz);
  orv_int *by_row = orv_alloc<orv_int>((size_t)nz), *by_col = orv_alloc<orv_int>((size_t)nz);
  orv_int *start = orv_alloc<orv_int>((size_t)n + 1);
  bool ok = prow && pcol && by_row && by_col && start;
  if (ok) {
    for (orv_int k = 0; k < nz; ++k) {
      const orv_int a = f->new_index[rows[k]], b = f->new_index[cols[k]];
      prow[k] = a < b ? a : b;
      pcol[k] = a < b ? b : a;
    }
    for (orv_int k = 0; k < nz; ++k) ++start[prow[k] + 1];
    for (orv_int i = 0; i < n; ++i) start[i + 1] += start[i];
    for (orv_int k = 0; k < nz; ++k) by_row[start[prow[k]]++] = k;
    std::memset(start, 0, ((size_t)n + 1) * sizeof(orv_int));
    for (orv_int k = 0; k < nz; ++k) ++start[pcol[k] + 1];
    for (orv_int j = 0; j < n; ++j) start[j + 1] += start[j];
    for (orv_int t = 0; t < nz; ++t) by_col[start[pcol[by_row[t]]]++] = by_row[t];
    /* by_col: entries sorted by (column, row); count the distinct ones */
    orv_int stored = 0;
    for (orv_int t = 0; t < nz; ++t) {
      const orv_int k = by_col[t];
      if (t == 0 || pcol[k] != pcol[by_col[t - 1]] || prow[k] != prow[by_col[t - 1]]) ++stored;
    }
    try {
      f->matrix->resize((Eigen::Index)n, (Eigen::Index)n);
      f->matrix->resizeNonZeros((Eigen::Index)stored);
    } catch (...) {
      ok = false;
    }
    if (ok) {
      int *outer = f->matrix->outerIndexPtr(), *inner = f->matrix->innerIndexPtr();
      std::memset(outer, 0, ((size_t)n + 1) * sizeof(int));
      orv_int slot = -1;
      for (orv_int t = 0; t < nz; ++t) {
        const orv_int k = by_col[t];
        if (t == 0 || pcol[k] != pcol[by_col[t - 1]] || prow[k] != prow[by_col[t - 1]]) {
          ++slot;
          inner[slot] = (int)prow[k];
          ++outer[pcol[k] + 1];
        }
        f->position[k] = slot;
      }
      for (orv_int j = 0; j < n; ++j) outer[j + 1] += outer[j];
      std::memset(f->matrix->valuePtr(), 0, (size_t)stored * sizeof(double));
    }
  }
  orv_free(prow);
  orv_free(pcol);
  orv_free(by_row);
  orv_free(by_col);
  orv_free(start);
  return ok;
}

/* Whether every diagonal position is among the entries. */
static bool has_diagonal(orv_int order, orv_int entries, const orv_int *rows, const orv_int *cols) {
  unsigned char *seen = orv_alloc<unsigned char>((size_t)order);
  if (!seen) return false;
  orv_int count = 0;
  for (orv_int k = 0; k < entries; ++k)
    if (rows[k] == cols[k] && !seen[rows[k]]) {
      seen[rows[k]] = 1;
      ++count;
    }
  orv_free(seen);
  return count == order;
}

OrvSparseFactor *orv_sparse_factor_analyse(orv_int order, orv_int entries, const orv_int *rows,
                                           const orv_int *cols, OrvSparseFactorKind kind) {
  return orv_sparse_factor_analyse_ordered(order, entries, rows, cols, kind, nullptr);
}

OrvSparseFactor *orv_sparse_factor_analyse_ordered(orv_int order, orv_int entries,
                                                   const orv_int *rows, const orv_int *cols,
                                                   OrvSparseFactorKind kind,
                                                   const orv_int *new_index) {
  if (order < 0 || entries < 0 || order > (orv_int)INT32_MAX - 1 || entries > (orv_int)INT32_MAX)
    return nullptr;
  for (orv_int k = 0; k < entries; ++k)
    if (rows[k] < 0 || rows[k] >= order || cols[k] < 0 || cols[k] >= order) return nullptr;
  if (!has_diagonal(order, entries, rows, cols)) return nullptr;
  OrvSparseFactor *f = orv_alloc<OrvSparseFactor>(1);
  if (!f) return nullptr;
  f->order = order;
  f->entries = entries;
  f->kind = kind == ORV_SPARSE_LDLT ? ORV_SPARSE_LDLT : ORV_SPARSE_LLT;
  f->new_index = orv_alloc<orv_int>((size_t)order);
  f->position = orv_alloc<orv_int>((size_t)entries);
  f->work = orv_alloc<orv_float>((size_t)order);
  f->matrix = platform_new<SparseCsc>();
  if (kind == ORV_SPARSE_LDLT)
    f->ldlt = platform_new<LdltSolver>();
  else
    f->llt = platform_new<LltSolver>();
  if (!f->new_index || !f->position || !f->work || !f->matrix || (!f->ldlt && !f->llt)) {
    orv_sparse_factor_free(f);
    return nullptr;
  }
  try {
    if (new_index)
      std::memcpy(f->new_index, new_index, sizeof(orv_int) * (size_t)order);
    else
      order_pattern(f, rows, cols);
    if (!build_permuted(f, rows, cols)) {
      orv_sparse_factor_free(f);
      return nullptr;
    }
    const Eigen::VectorXi *counts;
    if (f->ldlt) {
      f->ldlt->analyse(*f->matrix);
      counts = &f->ldlt->column_counts();
    } else {
      f->llt->analyse(*f->matrix);
      counts = &f->llt->column_counts();
    }
    double nnz_l = 0.0, flops = 0.0;
    for (orv_int j = 0; j < order; ++j) {
      const double c = (double)(*counts)[j];
      nnz_l += c;
      flops += c * c;
    }
    /* Eigen's 32-bit column starts of L wrap (the unit is built with
     * -fwrapv) when L would hold more entries than they reach: refused
     * before any numeric work writes into it */
    if (nnz_l + (double)order > 2147483647.0) {
      orv_sparse_factor_free(f);
      return nullptr;
    }
    f->nnz_l = nnz_l;
    f->flops = flops;
    if (kind == ORV_SPARSE_LLT_SUPERNODAL ||
        (kind == ORV_SPARSE_LLT && orv_sparse_factor_supernodal_pays(nnz_l, flops))) {
      /* CHOLMOD's factor replaces Eigen's (whose analysis sized L already) */
      platform_delete(f->llt);
      f->llt = nullptr;
      f->super = orv_supernodal_analyse((int)order, f->matrix->outerIndexPtr(),
                                        f->matrix->innerIndexPtr(), f->matrix->valuePtr());
      if (!f->super) {
        orv_sparse_factor_free(f);
        return nullptr;
      }
    }
  } catch (...) {
    orv_sparse_factor_free(f);
    return nullptr;
  }
  return f;
}

void orv_sparse_factor_load(OrvSparseFactor *f, const orv_float *values) {
  double *stored = f->matrix->valuePtr();
  std::memset(stored, 0, (size_t)f->matrix->nonZeros() * sizeof(double));
  for (orv_int k = 0; k < f->entries; ++k) stored[f->position[k]] += values[k];
}

int orv_sparse_factor_factor(OrvSparseFactor *f) {
  f->factored = 0;
  bool ok;
  if (f->ldlt) {
    f->ldlt->factor(*f->matrix);
    ok = f->ldlt->info() == Eigen::Success;
    if (ok) {
      const Eigen::VectorXd &d = f->ldlt->diagonal();
      for (orv_int j = 0; j < f->order && ok; ++j) ok = std::isfinite(d[j]);
    }
  } else if (f->super) {
    ok = orv_supernodal_factor(f->super) == 0;
  } else {
    f->llt->factor(*f->matrix);
    ok = f->llt->info() == Eigen::Success;
  }
  f->factored = ok ? 1 : 0;
  return ok ? 0 : 1;
}

orv_float orv_sparse_factor_pivot(const OrvSparseFactor *f, orv_int index) {
  const orv_int p = f->new_index[index];
  if (f->ldlt) return f->ldlt->diagonal()[p];
  if (f->super) return orv_supernodal_pivot(f->super, (int)p);
  const SparseCsc &l = f->llt->factor_matrix();
  const double lkk = l.valuePtr()[l.outerIndexPtr()[p]];
  return lkk * lkk;
}

orv_int orv_sparse_factor_wrong_signs(const OrvSparseFactor *f, orv_int first, orv_int count,
                                      int sign) {
  orv_int wrong = 0;
  for (orv_int i = first; i < first + count; ++i) {
    const orv_float d = orv_sparse_factor_pivot(f, i);
    if (!(sign > 0 ? d > 0.0 : d < 0.0)) ++wrong;
  }
  return wrong;
}

int orv_sparse_factor_solve(OrvSparseFactor *f, orv_float *rhs) {
  if (!f->factored) return 1;
  const orv_int n = f->order;
  orv_float *y = f->work;
  for (orv_int i = 0; i < n; ++i) y[f->new_index[i]] = rhs[i];
  VectorView view(y, (Eigen::Index)n);
  if (f->ldlt) {
    /* Eigen's unit triangular solves written out over L's columns (their
     * strictly lower entries): the same operations in the same order
     * without the iterator's search for the diagonal in every column */
    const SparseCsc &l = f->ldlt->factor_matrix();
    const int *lp = l.outerIndexPtr(), *li = l.innerIndexPtr();
    const double *lx = l.valuePtr(), *d = f->ldlt->diagonal().data();
    for (orv_int j = 0; j < n; ++j) {
      const double t = y[j];
      if (t != 0)
        for (int p = lp[j]; p < lp[j + 1]; ++p) y[li[p]] -= t * lx[p];
    }
    /* D's division as each entry is reached (the entries it reads are final) */
    for (orv_int i = n - 1; i >= 0; --i) {
      double t = y[i] / d[i];
      for (int p = lp[i]; p < lp[i + 1]; ++p) t -= lx[p] * y[li[p]];
      y[i] = t;
    }
  } else if (f->super) {
    if (orv_supernodal_solve(f->super, y) != 0) return 1;
  } else {
    f->llt->matrixL().solveInPlace(view);
    f->llt->matrixU().solveInPlace(view);
  }
  for (orv_int i = 0; i < n; ++i) rhs[i] = y[f->new_index[i]];
  return 0;
}

orv_int orv_sparse_factor_nnz_matrix(const OrvSparseFactor *f) {
  return (orv_int)f->matrix->nonZeros();
}
double orv_sparse_factor_nnz_l(const OrvSparseFactor *f) { return f->nnz_l; }
double orv_sparse_factor_flops(const OrvSparseFactor *f) { return f->flops; }
const orv_int *orv_sparse_factor_ordering(const OrvSparseFactor *f) { return f->new_index; }

bool orv_sparse_factor_is_supernodal(const OrvSparseFactor *f) { return f->super != nullptr; }

bool orv_sparse_factor_supernodal_pays(double nnz_l, double flops) {
  return orv_supernodal_available() && flops >= SUPERNODAL_MIN_FLOPS &&
         flops >= SUPERNODAL_MIN_COLUMN * nnz_l;
}

size_t orv_sparse_factor_bytes(const OrvSparseFactor *f) {
  const double order = (double)f->order, stored = (double)f->matrix->nonZeros();
  if (f->super)
    return (size_t)(12.0 * stored + 8.0 * (order + 1.0) + 4.0 * (double)f->entries + 12.0 * order) +
           orv_supernodal_bytes(f->super);
  const double l = f->nnz_l + (f->llt ? order : 0.0);
  /* the permuted matrix and L (index + value per entry, column starts), the
   * permutation, the entry map, the solve buffer, D, the tree and counts */
  const double bytes = 12.0 * (stored + l) + 8.0 * (order + 1.0) + 4.0 * order +
                       4.0 * (double)f->entries + 8.0 * order + 8.0 * order + 8.0 * order;
  return (size_t)bytes;
}
