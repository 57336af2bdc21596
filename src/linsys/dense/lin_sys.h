/* The iteration's linear system, solved in reduced form through a dense
 * Cholesky factor of G = P + R_x + A' R_y^-1 A. */
#ifndef ORV_LIN_SYS_H
#define ORV_LIN_SYS_H

#include <cstddef>

#include "orv.h"

/* How the system works with A: a dense column-major copy (products by
 * dgemv, G by dsyrk) or A's sparse arrays (CSC for A'y, a row-wise copy for
 * Ax and for G, memory O(nnz) instead of O(m n)).  AUTO picks by density. */
enum OrvLinSysForm { ORV_LIN_SYS_AUTO = 0, ORV_LIN_SYS_DENSE_A = 1, ORV_LIN_SYS_SPARSE_A = 2 };

struct OrvLinSysWork {
  orv_int n;
  orv_int m;
  orv_float *a_dense;      /* dense form: m x n column-major, ld m; else null */
  orv_float *gram;         /* n x n column-major; upper triangle: G, then U (G = U'U) */
  orv_float *r_y_inv;      /* m */
  orv_float *r_y_inv_sqrt; /* m; also scratch of the solve */
  orv_float *a_scaled;     /* dense form: diag(r_y_inv_sqrt) A, m x n, ld m; else null */
  const OrvMatrix *p_mat;  /* borrowed upper triangle of P, or null */
  /* sparse form */
  const OrvMatrix *a_mat;  /* borrowed CSC of A (duplicates allowed), or null */
  orv_int *row_p;          /* m + 1 row starts of A's rows ... */
  orv_int *row_j;          /* ... their columns, ascending, one entry per (row, column) ... */
  orv_float *row_x;        /* ... and values, duplicates summed */
  int blas_team;           /* BLAS threads for the factorisation and the dense products */
};

/* The form AUTO chooses for A. */
OrvLinSysForm _orv_lin_sys_form_for(const OrvMatrix *A);

/* BLAS threads that pay for the factorisation and the dense products of a
 * problem with this A (1: none).  Set-up and solves hold the library to one
 * thread (SerialBlasHold) and open a team window (BlasTeamWindow) of this
 * size only around those calls. */
int _orv_blas_team_for(const OrvMatrix *A);

/* The BLAS team for the rank-k update and the Cholesky factorisation of
 * order n: min(wanted, limit), the most the library would run (0 when not
 * known), when OpenBLAS's threaded rank-k update is sound with it, else 1
 * (see lin_sys.cpp). */
int _orv_safe_syrk_team(orv_int n, int wanted, int limit);

/* Bytes the linear system allocates for A in the given form (AUTO resolved
 * as above); SIZE_MAX when the count overflows. */
size_t _orv_lin_sys_bytes(const OrvMatrix *A, OrvLinSysForm form);

/* Forms and factors; null on allocation failure (silent) or a failed
 * factorisation (after printing the dpotrf message).  A and P are borrowed
 * and must outlive the record. */
OrvLinSysWork *orv_init_lin_sys_work(const OrvMatrix *A, const OrvMatrix *P,
                                     const orv_float *diag_r);
OrvLinSysWork *_orv_init_lin_sys_work_as(const OrvMatrix *A, const OrvMatrix *P,
                                         const orv_float *diag_r, OrvLinSysForm form);

/* rhs (n + m) holds (b_x, b_y) on entry and (x, y) on return.  0 on success,
 * else the LAPACK info of the triangular solve. */
orv_int orv_solve_lin_sys(OrvLinSysWork *w, orv_float *rhs);

/* Forms the upper triangle of G into gram without factoring it (the
 * factorisation overwrites it). */
void _orv_form_gram(OrvLinSysWork *w, const orv_float *diag_r);

/* Forms and factors again after diag_r changed; 0 or the LAPACK info. */
orv_int orv_refactor_lin_sys(OrvLinSysWork *w, const orv_float *diag_r);
/* The same without the message on failure. */
orv_int orv_try_refactor_lin_sys(OrvLinSysWork *w, const orv_float *diag_r);

/* Accepts null. */
void orv_free_lin_sys_work(OrvLinSysWork *w);

#endif
