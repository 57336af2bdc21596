/* The sparse forms of the iteration's quasi-definite system
 *
 *   [ P + R_x    A'  ] [x]   [b_x]
 *   [   A      -R_y  ] [y] = [b_y]
 *
 * behind the same analyse / factor / solve steps as the dense form:
 *   KKT form:      the whole matrix K (order n + m) as L D L' with an AMD
 *                  ordering; D must have n positive and m negative pivots;
 *   reduced form:  G = P + R_x + A' R_y^-1 A (order n) as L L' with an AMD
 *                  ordering, then y = R_y^-1 (A x - b_y).
 * Both analyse the pattern once; a factorisation after the weights R change
 * refreshes the values in place and reuses the analysis.  A and P are
 * borrowed and must outlive the records. */
#ifndef ORV_SPARSE_FORMS_H
#define ORV_SPARSE_FORMS_H

#include <cstddef>

#include "orv.h"

struct OrvSparseFactor;

struct OrvKktLdl {
  orv_int n;
  orv_int m;
  orv_int fixed;           /* entries of P and A, before the n + m diagonal entries */
  orv_float *values;       /* fixed + n + m: the values of the factor's entries */
  OrvSparseFactor *factor; /* L D L' of K */
};

struct OrvReducedLlt {
  orv_int n;
  orv_int m;
  const OrvMatrix *a_mat;  /* borrowed CSC of A (duplicates allowed) */
  const OrvMatrix *p_mat;  /* borrowed upper triangle of P, or null */
  orv_int *row_p;          /* m + 1 row starts of A's rows ... */
  orv_int *row_j;          /* ... their columns, ascending, one entry per (row, column) ... */
  orv_float *row_x;        /* ... and values, duplicates summed */
  orv_int *g_p;            /* n + 1: column starts of G's upper pattern (original order) */
  orv_int *g_i;            /* its rows */
  orv_float *g_x;          /* its values, refreshed on each factorisation */
  orv_float *work;         /* n: the column being formed */
  orv_float *r_y_inv;      /* m */
  orv_float *scratch;      /* m: R_y^-1 b_y during a solve */
  OrvSparseFactor *factor; /* L L' of G */
};

/* Pattern and analysis of K; null on allocation failure. */
OrvKktLdl *orv_kkt_ldl_analyse(const OrvMatrix *A, const OrvMatrix *P);
/* Loads the values for the weights diag_r (r_x = diag_r[0..n), r_y =
 * diag_r[n..n+m)) and factors: 0; 1 for a zero pivot; 2 when D's signs are
 * not n positive then m negative (P + R_x + A' R_y^-1 A is not positive
 * definite, so P is not positive semidefinite). */
int orv_kkt_ldl_factor(OrvKktLdl *w, const orv_float *diag_r);
/* rhs (n + m): (b_x, b_y) in, (x, y) out; 0, or 1 without a factor. */
int orv_kkt_ldl_solve(OrvKktLdl *w, orv_float *rhs);
void orv_kkt_ldl_free(OrvKktLdl *w);

/* Multiply-adds of forming A' R_y^-1 A from A's rows: the sum over rows of
 * c (c + 1) / 2 for c stored entries; computed from A's column arrays
 * without building anything. */
double orv_reduced_gram_pairs(const OrvMatrix *A);

/* Entries of the strict upper triangle of the Gram pattern of P and of the
 * rows of A with at most max_row_count stored entries (pairs of columns
 * that share such a row), without building it; the count stops once it
 * passes `stop` (the result is then above stop, not the total).  Negative
 * on allocation failure. */
double orv_reduced_gram_entries(const OrvMatrix *A, const OrvMatrix *P, orv_int max_row_count,
                                double stop);

/* Pattern of G and its analysis; null on allocation failure.  In two steps:
 * the pattern alone (g_p[n] is then nnz of G's upper triangle; factor is
 * null), then its analysis (false on allocation failure). */
OrvReducedLlt *orv_reduced_llt_analyse(const OrvMatrix *A, const OrvMatrix *P);
OrvReducedLlt *orv_reduced_llt_pattern(const OrvMatrix *A, const OrvMatrix *P);
bool orv_reduced_llt_analyse_pattern(OrvReducedLlt *w);
/* Forms G's values for the weights diag_r and factors: 0, or 1 for a
 * non-positive pivot (P is not positive semidefinite). */
int orv_reduced_llt_factor(OrvReducedLlt *w, const orv_float *diag_r);
/* rhs (n + m): (b_x, b_y) in, (x, y) out; 0, or 1 without a factor. */
int orv_reduced_llt_solve(OrvReducedLlt *w, orv_float *rhs);
void orv_reduced_llt_free(OrvReducedLlt *w);

#endif
