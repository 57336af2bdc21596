/* The iteration's linear system, solved in reduced form through a dense
 * Cholesky factor of G = P + R_x + A' R_y^-1 A. */
#ifndef ORV_LIN_SYS_H
#define ORV_LIN_SYS_H

#include "orv.h"

struct OrvLinSysWork {
  orv_int n;
  orv_int m;
  orv_float *a_dense;      /* m x n column-major, ld m */
  orv_float *gram;         /* n x n column-major; upper triangle: G, then U (G = U'U) */
  orv_float *r_y_inv;      /* m */
  orv_float *r_y_inv_sqrt; /* m; also scratch of the solve */
  orv_float *a_scaled;     /* diag(r_y_inv_sqrt) A, m x n, ld m */
  const OrvMatrix *p_mat;  /* borrowed upper triangle of P, or null */
};

/* Forms and factors; null on allocation failure (silent) or a failed
 * factorisation (after printing the dpotrf message). */
OrvLinSysWork *orv_init_lin_sys_work(const OrvMatrix *A, const OrvMatrix *P,
                                     const orv_float *diag_r);

/* rhs (n + m) holds (b_x, b_y) on entry and (x, y) on return.  0 on success,
 * else the LAPACK info of the triangular solve. */
orv_int orv_solve_lin_sys(OrvLinSysWork *w, orv_float *rhs);

/* Forms and factors again after diag_r changed; 0 or the LAPACK info. */
orv_int orv_refactor_lin_sys(OrvLinSysWork *w, const orv_float *diag_r);

/* Accepts null. */
void orv_free_lin_sys_work(OrvLinSysWork *w);

#endif
