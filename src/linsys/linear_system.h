/* The iteration's linear system in whichever form suits the problem: the
 * dense reduced Cholesky (linsys/dense), the sparse KKT L D L' or the sparse
 * reduced Cholesky (linsys/sparse), behind one set-up / solve / re-factor
 * interface.  The automatic choice analyses the sparse patterns first (the
 * size of each factor is then known without numeric work) and takes the form
 * of least predicted cost that fits in memory. */
#ifndef ORV_LINEAR_SYSTEM_H
#define ORV_LINEAR_SYSTEM_H

#include <cstddef>

#include "orv.h"

struct OrvLinSysWork;
struct OrvKktLdl;
struct OrvReducedLlt;

struct OrvLinSys {
  orv_int form;            /* ORV_LINEAR_SOLVER_DENSE, _SPARSE_KKT or _SPARSE_REDUCED */
  OrvLinSysWork *dense;    /* the one record of the form in use */
  OrvKktLdl *kkt;
  OrvReducedLlt *reduced;
  const OrvMatrix *a_mat;   /* borrowed A, for the dense form's size */
  char name[96];           /* the form and its factor's size, for the banner and info */
};

/* Predicted costs of the forms for one problem, in the units of one
 * sequential pass over a double (see linear_system.cpp); a form not
 * considered has a negative cost.  Filled by the choice for the tests and
 * the benchmark. */
struct OrvLinSysCosts {
  double dense;
  double kkt;
  double reduced;
  double kkt_nnz_l;
  double reduced_nnz_l;
};

/* Sets up and factors the form `choice` (an ORV_LINEAR_SOLVER_ value; AUTO
 * chooses) for the equilibrated A and P and the weights diag_r.  Prints the
 * reason and returns null on failure (memory, a factorisation that fails,
 * P not positive semidefinite).  A and P are borrowed and must outlive the
 * record.  costs, when not null, receives the predictions of the choice. */
OrvLinSys *orv_lin_sys_init(const OrvMatrix *A, const OrvMatrix *P, const orv_float *diag_r,
                            orv_int choice, OrvLinSysCosts *costs);

/* rhs (n + m) holds (b_x, b_y) on entry and (x, y) on return; 0 on success. */
orv_int orv_lin_sys_solve(OrvLinSys *s, orv_float *rhs);

/* Factors again after diag_r changed, reusing the analysis; 0 on success,
 * positive when the factorisation failed (a message is printed). */
orv_int orv_lin_sys_refactor(OrvLinSys *s, const orv_float *diag_r);
/* The same without the message, for a caller that recovers from a failure. */
orv_int orv_lin_sys_try_refactor(OrvLinSys *s, const orv_float *diag_r);

/* The form in use and its factor's size, e.g. "sparse-direct-ldl (nnz(L) = 1234)". */
const char *orv_lin_sys_name(const OrvLinSys *s);

/* Bytes the form in use holds (its factor, its copies of A). */
size_t orv_lin_sys_bytes(const OrvLinSys *s);

/* The fill-reducing ordering of the KKT form's factor (the position of each
 * of its n + m rows, x first), for another factorisation of the same
 * pattern; null in the other forms. */
const orv_int *orv_lin_sys_kkt_ordering(const OrvLinSys *s);

/* Accepts null. */
void orv_lin_sys_free(OrvLinSys *s);

#endif
