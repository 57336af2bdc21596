/* Dense symmetric indefinite systems: a Bunch-Kaufman factorisation
 * M = L D L' of a column-major matrix given by its lower triangle, and solves
 * with it.  Used where a matrix is symmetric but not definite, such as the
 * KKT system of the solution polish. */
#ifndef ORV_LDL_H
#define ORV_LDL_H

#include "kernels/blas.h"
#include "orv.h"

struct OrvLdlWork {
  orv_int n;        /* order of the current matrix */
  orv_int capacity; /* largest order the memory holds */
  orv_float *mat;  /* n x n column-major, ld n: the lower triangle of M, then L and D */
  blas_int *ipiv;  /* n: LAPACK's pivot record */
  orv_float *work; /* lwork */
  blas_int lwork;
};

/* Zero-filled n x n matrix and the factorisation's workspace (sized by
 * LAPACK's query); null when n does not fit LAPACK's integers or an
 * allocation fails. */
OrvLdlWork *orv_ldl_alloc(orv_int n);

/* Makes room for a zero n x n matrix, n at most the order allocated, in the
 * same memory; -1 (nothing changed) when n does not fit. */
int orv_ldl_reset(OrvLdlWork *w, orv_int n);

/* Factors mat in place.  0, or LAPACK's info: negative for a bad argument,
 * positive when D has an exactly zero pivot (the matrix is singular). */
orv_int orv_ldl_factor(OrvLdlWork *w);

/* rhs (n entries) is overwritten by the solution of M x = rhs; 0 or the info. */
orv_int orv_ldl_solve(const OrvLdlWork *w, orv_float *rhs);

/* Accepts null and partly built records. */
void orv_ldl_free(OrvLdlWork *w);

#endif
