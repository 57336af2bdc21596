/* Supernodal Cholesky factorisation of a sparse positive definite matrix
 * through SuiteSparse's CHOLMOD, for factors large enough that dense blocks
 * (BLAS-3 updates of whole supernodes) beat a column-by-column simplicial
 * factorisation: on a random-pattern lasso of 30,000 variables (L of 3.3e7
 * entries, 1.7e11 multiply-adds) 5.6 s against Eigen's simplicial 155 s.
 *
 * Built only when CMake finds CHOLMOD (ORV_HAVE_CHOLMOD); otherwise
 * orv_supernodal_available() is false and orv_supernodal_analyse returns
 * null.  CHOLMOD's supernodal module is GPL-2+: a binary built with it is
 * distributed under the GPL (the project's wheels are built without it).
 *
 * The matrix is given already in its elimination order (the caller's
 * fill-reducing ordering), as the upper triangle in CSC with 32-bit
 * indices; its arrays are borrowed, and each factorisation reads the values
 * in place.  The machine's OpenBLAS behind CHOLMOD is set to one thread at
 * the first analysis (see supernodal.cpp).  CHOLMOD allocates through its own allocator: its analysis and
 * each numeric factorisation take their workspace from the heap, a solve
 * takes nothing once the first one has sized its buffers. */
#ifndef ORV_SUPERNODAL_H
#define ORV_SUPERNODAL_H

#include <cstddef>

struct OrvSupernodal;

bool orv_supernodal_available();

/* Symbolic analysis of the order x order upper triangle (col_start has
 * order + 1 entries, rows and values col_start[order]); null on allocation
 * failure or without CHOLMOD. */
OrvSupernodal *orv_supernodal_analyse(int order, const int *col_start, const int *rows,
                                      const double *values);

/* Numeric factorisation of the current values: 0, or 1 when the matrix is
 * not positive definite (or memory ran out); the factor is then unusable
 * until a later factorisation succeeds. */
int orv_supernodal_factor(OrvSupernodal *s);

/* x (order entries, in the matrix's order) is overwritten by the solution;
 * 0, or 1 without a usable factor. */
int orv_supernodal_solve(OrvSupernodal *s, double *x);

/* The squared diagonal entry of L in column `index` of the matrix's order
 * (0 without a usable factor); a search over the columns, for checks, not
 * for loops. */
double orv_supernodal_pivot(const OrvSupernodal *s, int index);

/* Bytes of the factor (supernodes padded by their amalgamation). */
size_t orv_supernodal_bytes(const OrvSupernodal *s);

/* Accepts null. */
void orv_supernodal_free(OrvSupernodal *s);

#endif
