/* Sparse products with CSC matrices, the infinity norm and the guarded
 * reciprocal used by set-up, update, equilibration and the residuals. */
#include "kernels/kernels.h"

#include <omp.h>

#include <cmath>

#include "kernels/blas.h"

/* Below this length a plain loop beats the cost of the BLAS call. */
static const orv_int NORM_INF_BLAS_MIN = 17;

/* idamax_ on a contiguous vector: 1-based index of the first entry of largest
 * magnitude. */
static blas_int blas_index_of_max_abs(orv_int len, const orv_float *a) {
  blas_int bn = (blas_int)len, one = 1;
  return idamax_(&bn, a, &one);
}

orv_float _orv_norm_inf(const orv_float *a, orv_int len) {
  if (len <= 0) return 0.0;
  if (len >= NORM_INF_BLAS_MIN) return std::fabs(a[blas_index_of_max_abs(len, a) - 1]);
  /* "Greater than" is false for a NaN, so a NaN entry never becomes the max. */
  orv_float max_abs = 0.0;
  for (orv_int i = 0; i < len; ++i) {
    orv_float abs_i = std::fabs(a[i]);
    if (abs_i > max_abs) max_abs = abs_i;
  }
  return max_abs;
}

/* Stored entries per thread from which A'x pays for its team. */
static const double ATRANS_GRAIN = 131072.0;

int _orv_team_size(double work, double grain) {
  const int most = omp_get_max_threads();
  if (!(work >= 2.0 * grain) || most <= 1) return 1;
  const double fit = work / grain;
  return fit >= (double)most ? most : (int)fit;
}

void _orv_accum_by_atrans(const OrvMatrix *A, const orv_float *x, orv_float *y) {
  const orv_int n = A->n;
  const orv_int *Ap = A->p;
  const orv_int *Ai = A->i;
  const orv_float *Ax = A->x;
  /* (A'x)_j is the dot product of column j with x: each y_j is summed in
   * storage order by the one thread that owns column j, so the result is the
   * same for every team size.  The team grows with the product: forking
   * threads for a small one costs more than the sum, and the team's threads
   * keep spinning after the region, starving the BLAS library's own threads
   * in the linear-system step that follows (measured: a 100-variable problem
   * solved 100 times slower). */
  const int team = _orv_team_size((double)Ap[n], ATRANS_GRAIN);
  /* (a team of one runs outside any parallel region: entering one, even
   * with a false if clause, costs the OpenMP runtime's team set-up) */
  if (team > 1) {
#pragma omp parallel for schedule(static) num_threads(team)
    for (orv_int j = 0; j < n; ++j) {
      orv_float sum = y[j];
      for (orv_int k = Ap[j]; k < Ap[j + 1]; ++k) sum += Ax[k] * x[Ai[k]];
      y[j] = sum;
    }
    return;
  }
  for (orv_int j = 0; j < n; ++j) {
    orv_float sum = y[j];
    for (orv_int k = Ap[j]; k < Ap[j + 1]; ++k) sum += Ax[k] * x[Ai[k]];
    y[j] = sum;
  }
}

void _orv_accum_by_a(const OrvMatrix *A, const orv_float *x, orv_float *y) {
  const orv_int n = A->n;
  const orv_int *Ap = A->p;
  const orv_int *Ai = A->i;
  const orv_float *Ax = A->x;
  for (orv_int j = 0; j < n; ++j) {
    const orv_float xj = x[j];
    for (orv_int k = Ap[j]; k < Ap[j + 1]; ++k) y[Ai[k]] = Ax[k] * xj + y[Ai[k]];
  }
}

/* Scanning the columns in order leaves each row's columns ascending with any
 * repeated (row, column) entries next to each other, which are then summed
 * into one. */
void _orv_rows_of(const OrvMatrix *A, orv_int *row_p, orv_int *row_j, orv_float *row_x) {
  const orv_int m = A->m, n = A->n;
  for (orv_int k = 0; k < A->p[n]; ++k) ++row_p[A->i[k] + 1];
  for (orv_int i = 0; i < m; ++i) row_p[i + 1] += row_p[i];
  /* row_p[i] serves as row i's cursor, ending at the start of row i + 1 */
  for (orv_int j = 0; j < n; ++j)
    for (orv_int k = A->p[j]; k < A->p[j + 1]; ++k) {
      const orv_int q = row_p[A->i[k]]++;
      row_j[q] = j;
      row_x[q] = A->x[k];
    }
  for (orv_int i = m; i > 0; --i) row_p[i] = row_p[i - 1];
  row_p[0] = 0;
  orv_int out = 0, read = 0;
  for (orv_int i = 0; i < m; ++i) {
    const orv_int end = row_p[i + 1], start = out;
    row_p[i] = start;
    for (; read < end; ++read) {
      if (out > start && row_j[out - 1] == row_j[read]) {
        row_x[out - 1] += row_x[read];
      } else {
        row_j[out] = row_j[read];
        row_x[out] = row_x[read];
        ++out;
      }
    }
  }
  row_p[m] = out;
}

void _orv_rows_times_x_minus_b(orv_int m, const orv_int *row_p, const orv_int *row_j,
                               const orv_float *row_x, const orv_float *r_y_inv,
                               const orv_float *x, orv_float *rhs_y) {
  const int team = _orv_team_size((double)row_p[m], ATRANS_GRAIN);
  if (team > 1) { /* (a team of one outside any region, as above) */
#pragma omp parallel for schedule(static) num_threads(team)
    for (orv_int i = 0; i < m; ++i) {
      orv_float sum = -rhs_y[i];
      for (orv_int q = row_p[i]; q < row_p[i + 1]; ++q) sum += row_x[q] * x[row_j[q]];
      rhs_y[i] = r_y_inv[i] * sum;
    }
    return;
  }
  for (orv_int i = 0; i < m; ++i) {
    orv_float sum = -rhs_y[i];
    for (orv_int q = row_p[i]; q < row_p[i + 1]; ++q) sum += row_x[q] * x[row_j[q]];
    rhs_y[i] = r_y_inv[i] * sum;
  }
}

void _orv_accum_by_p(const OrvMatrix *P, const orv_float *x, orv_float *y) {
  const orv_int n = P->n;
  const orv_int *Pp = P->p;
  const orv_int *Pi = P->i;
  const orv_float *Px = P->x;
  /* A stored entry (i, j), i < j, stands for both P_ij and P_ji; a diagonal
   * entry stands for itself only. */
  for (orv_int j = 0; j < n; ++j) {
    for (orv_int k = Pp[j]; k < Pp[j + 1]; ++k) {
      const orv_int i = Pi[k];
      y[i] = x[j] * Px[k] + y[i];
      if (i != j) y[j] = Px[k] * x[i] + y[j];
    }
  }
}

orv_float safe_recip(orv_float t) {
  /* Capped at 1/1e-18 so that tiny or zero scalings stay finite; the cap
   * equals the reciprocal at the threshold, so the map is continuous there.
   * A NaN fails the comparison and propagates through the division. */
  return t < 1e-18 ? 9.999999999999999e17 : 1.0 / t;
}
