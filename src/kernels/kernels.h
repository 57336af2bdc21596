/* Small numeric kernels shared by set-up, update, equilibration and the
 * residuals. */
#ifndef ORV_KERNELS_H
#define ORV_KERNELS_H

#include "orv.h"

/* Largest absolute entry; 0 for len <= 0.  BLAS idamax above 16 entries, a
 * loop below (where a NaN entry is never selected). */
orv_float _orv_norm_inf(const orv_float *a, orv_int len);

/* y (length A->n) += A' x; OpenMP parallel over columns, static schedule, one
 * writer per output entry, so the result does not depend on the thread count. */
void _orv_accum_by_atrans(const OrvMatrix *A, const orv_float *x, orv_float *y);

/* y (length A->m) += A x. */
void _orv_accum_by_a(const OrvMatrix *A, const orv_float *x, orv_float *y);

/* The rows of the m-row A (a transpose of its CSC arrays): row_p (m + 1),
 * row_j and row_x (nnz(A) each, zeroed) receive each row's columns,
 * ascending, with repeated (row, column) entries summed into one. */
void _orv_rows_of(const OrvMatrix *A, orv_int *row_p, orv_int *row_j, orv_float *row_x);

/* rhs_y (m) := r_y_inv .* (A x - rhs_y) over the rows of A from _orv_rows_of,
 * one writer per row (the same result for every team size). */
void _orv_rows_times_x_minus_b(orv_int m, const orv_int *row_p, const orv_int *row_j,
                               const orv_float *row_x, const orv_float *r_y_inv,
                               const orv_float *x, orv_float *rhs_y);

/* y += P x with the full symmetric matrix of the stored upper triangle. */
void _orv_accum_by_p(const OrvMatrix *P, const orv_float *x, orv_float *y);

/* Threads for a parallel step of `work` units where one thread pays for
 * itself from `grain` units on: between 1 and the runtime's team size. */
int _orv_team_size(double work, double grain);

/* 1/t, or 9.999999999999999e17 (= 1/1e-18) when t < 1e-18; NaN for NaN. */
orv_float safe_recip(orv_float t);

#endif
