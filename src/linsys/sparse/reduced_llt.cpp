/* The reduced form: G = P + R_x + A' R_y^-1 A as a sparse L L'.  G's upper
 * pattern is the union of P's, the diagonal and, for every row of A, the
 * pairs of its columns; it is found once, and each factorisation forms the
 * values column by column from A's rows into that pattern. */
#include <cstring>

#include "kernels/kernels.h"
#include "linsys/sparse/sparse_factor.h"
#include "linsys/sparse/sparse_forms.h"
#include "platform/platform.h"

double orv_reduced_gram_pairs(const OrvMatrix *A) {
  /* counts per row from the column arrays; repeated (row, column) entries
   * count twice, which only overstates the work */
  orv_int *count = orv_alloc<orv_int>((size_t)A->m);
  if (!count) return -1.0;
  for (orv_int k = 0; k < A->p[A->n]; ++k) ++count[A->i[k]];
  double pairs = 0.0;
  for (orv_int i = 0; i < A->m; ++i) pairs += 0.5 * (double)count[i] * ((double)count[i] + 1.0);
  orv_free(count);
  return pairs;
}

double orv_reduced_gram_entries(const OrvMatrix *A, const OrvMatrix *P, orv_int max_row_count,
                                double stop) {
  const orv_int n = A->n, m = A->m;
  const size_t nnz = (size_t)A->p[n];
  orv_int *row_p = orv_alloc<orv_int>((size_t)m + 1), *row_j = orv_alloc<orv_int>(nnz);
  orv_float *row_x = orv_alloc<orv_float>(nnz);
  orv_int *mark = orv_alloc<orv_int>((size_t)n);
  double entries = -1.0;
  if (row_p && row_j && row_x && mark) {
    _orv_rows_of(A, row_p, row_j, row_x);
    entries = 0.0;
    for (orv_int k = 0; k < n && entries <= stop; ++k) {
      orv_int count = 0;
      const auto add = [&](orv_int j) {
        if (j >= k || mark[j] == k + 1) return;
        mark[j] = k + 1;
        ++count;
      };
      if (P)
        for (orv_int t = P->p[k]; t < P->p[k + 1]; ++t) add(P->i[t]);
      for (orv_int t = A->p[k]; t < A->p[k + 1]; ++t) {
        const orv_int i = A->i[t];
        if (row_p[i + 1] - row_p[i] > max_row_count) continue;
        for (orv_int q = row_p[i]; q < row_p[i + 1] && row_j[q] < k; ++q) add(row_j[q]);
      }
      entries += (double)count;
    }
  }
  orv_free(row_p);
  orv_free(row_j);
  orv_free(row_x);
  orv_free(mark);
  return entries;
}

/* Column k of G's upper pattern into g_i from g_p[k] on (count only when
 * g_i is null): the diagonal, P's column, and the columns j <= k of every
 * row of A that meets column k.  mark[j] == k + 1 once j is in the column. */
static orv_int pattern_column(const OrvReducedLlt *w, orv_int k, orv_int *mark, orv_int *g_i) {
  const OrvMatrix *A = w->a_mat, *P = w->p_mat;
  orv_int count = 0, *out = g_i ? g_i + w->g_p[k] : nullptr;
  const auto add = [&](orv_int j) {
    if (mark[j] == k + 1) return;
    mark[j] = k + 1;
    if (out) out[count] = j;
    ++count;
  };
  add(k);
  if (P)
    for (orv_int t = P->p[k]; t < P->p[k + 1]; ++t) add(P->i[t]);
  for (orv_int t = A->p[k]; t < A->p[k + 1]; ++t) {
    const orv_int i = A->i[t];
    for (orv_int q = w->row_p[i]; q < w->row_p[i + 1] && w->row_j[q] <= k; ++q) add(w->row_j[q]);
  }
  return count;
}

/* G's upper pattern in g_p / g_i; false on allocation failure or when it has
 * more entries than a 32-bit index holds. */
static bool build_pattern(OrvReducedLlt *w) {
  const orv_int n = w->n;
  orv_int *mark = orv_alloc<orv_int>((size_t)n);
  w->g_p = orv_alloc<orv_int>((size_t)n + 1);
  if (!mark || !w->g_p) {
    orv_free(mark);
    return false;
  }
  double total = 0.0;
  for (orv_int k = 0; k < n; ++k) {
    const orv_int c = pattern_column(w, k, mark, nullptr);
    total += (double)c;
    w->g_p[k + 1] = c;
  }
  if (total > 2147483647.0) {
    orv_free(mark);
    return false;
  }
  for (orv_int k = 0; k < n; ++k) w->g_p[k + 1] += w->g_p[k];
  w->g_i = orv_alloc<orv_int>((size_t)w->g_p[n]);
  w->g_x = orv_alloc<orv_float>((size_t)w->g_p[n]);
  if (!w->g_i || !w->g_x) {
    orv_free(mark);
    return false;
  }
  std::memset(mark, 0, (size_t)n * sizeof(orv_int));
  for (orv_int k = 0; k < n; ++k) pattern_column(w, k, mark, w->g_i);
  orv_free(mark);
  return true;
}

OrvReducedLlt *orv_reduced_llt_pattern(const OrvMatrix *A, const OrvMatrix *P) {
  const orv_int n = A->n, m = A->m;
  const size_t nnz = (size_t)A->p[n];
  OrvReducedLlt *w = orv_alloc<OrvReducedLlt>(1);
  if (!w) return nullptr;
  w->n = n;
  w->m = m;
  w->a_mat = A;
  w->p_mat = P;
  w->row_p = orv_alloc<orv_int>((size_t)m + 1);
  w->row_j = orv_alloc<orv_int>(nnz);
  w->row_x = orv_alloc<orv_float>(nnz);
  w->work = orv_alloc<orv_float>((size_t)n);
  w->r_y_inv = orv_alloc<orv_float>((size_t)m);
  w->scratch = orv_alloc<orv_float>((size_t)m);
  if (!w->row_p || !w->row_j || !w->row_x || !w->work || !w->r_y_inv || !w->scratch) {
    orv_reduced_llt_free(w);
    return nullptr;
  }
  _orv_rows_of(A, w->row_p, w->row_j, w->row_x);
  if (!build_pattern(w)) {
    orv_reduced_llt_free(w);
    return nullptr;
  }
  return w;
}

bool orv_reduced_llt_analyse_pattern(OrvReducedLlt *w) {
  const orv_int n = w->n;
  orv_int *cols = orv_alloc<orv_int>((size_t)w->g_p[n]);
  if (cols) {
    for (orv_int k = 0; k < n; ++k)
      for (orv_int s = w->g_p[k]; s < w->g_p[k + 1]; ++s) cols[s] = k;
    w->factor = orv_sparse_factor_analyse(n, w->g_p[n], w->g_i, cols, ORV_SPARSE_LLT);
    orv_free(cols);
  }
  return w->factor != nullptr;
}

OrvReducedLlt *orv_reduced_llt_analyse(const OrvMatrix *A, const OrvMatrix *P) {
  OrvReducedLlt *w = orv_reduced_llt_pattern(A, P);
  if (w && !orv_reduced_llt_analyse_pattern(w)) {
    orv_reduced_llt_free(w);
    return nullptr;
  }
  return w;
}

/* g_x := the values of G's upper pattern for the weights diag_r: column k
 * gathers a_ik / r_i * a_ij over the rows i of column k and their columns
 * j <= k into work, then P's column and r_x[k]. */
static void form_values(OrvReducedLlt *w, const orv_float *diag_r) {
  const orv_int n = w->n;
  const OrvMatrix *A = w->a_mat, *P = w->p_mat;
  orv_float *work = w->work;
  for (orv_int k = 0; k < n; ++k) {
    for (orv_int t = A->p[k]; t < A->p[k + 1]; ++t) {
      const orv_int i = A->i[t];
      const orv_float v = w->r_y_inv[i] * A->x[t];
      for (orv_int q = w->row_p[i]; q < w->row_p[i + 1] && w->row_j[q] <= k; ++q)
        work[w->row_j[q]] += v * w->row_x[q];
    }
    if (P)
      for (orv_int t = P->p[k]; t < P->p[k + 1]; ++t) work[P->i[t]] += P->x[t];
    work[k] += diag_r[k];
    for (orv_int s = w->g_p[k]; s < w->g_p[k + 1]; ++s) {
      w->g_x[s] = work[w->g_i[s]];
      work[w->g_i[s]] = 0.0;
    }
  }
}

int orv_reduced_llt_factor(OrvReducedLlt *w, const orv_float *diag_r) {
  for (orv_int i = 0; i < w->m; ++i) w->r_y_inv[i] = 1.0 / diag_r[w->n + i];
  form_values(w, diag_r);
  orv_sparse_factor_load(w->factor, w->g_x);
  return orv_sparse_factor_factor(w->factor);
}

int orv_reduced_llt_solve(OrvReducedLlt *w, orv_float *rhs) {
  const orv_int n = w->n, m = w->m;
  orv_float *rhs_x = rhs, *rhs_y = rhs + n;
  /* b_x + A' R_y^-1 b_y, then x, then y = R_y^-1 (A x - b_y) */
  for (orv_int i = 0; i < m; ++i) w->scratch[i] = w->r_y_inv[i] * rhs_y[i];
  _orv_accum_by_atrans(w->a_mat, w->scratch, rhs_x);
  if (orv_sparse_factor_solve(w->factor, rhs_x) != 0) return 1;
  _orv_rows_times_x_minus_b(m, w->row_p, w->row_j, w->row_x, w->r_y_inv, rhs_x, rhs_y);
  return 0;
}

void orv_reduced_llt_free(OrvReducedLlt *w) {
  if (!w) return;
  orv_free(w->row_p);
  orv_free(w->row_j);
  orv_free(w->row_x);
  orv_free(w->g_p);
  orv_free(w->g_i);
  orv_free(w->g_x);
  orv_free(w->work);
  orv_free(w->r_y_inv);
  orv_free(w->scratch);
  orv_sparse_factor_free(w->factor);
  orv_free(w);
}
