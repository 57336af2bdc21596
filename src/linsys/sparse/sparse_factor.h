/* Sparse symmetric factorisations with a fill-reducing ordering, for any
 * user of a sparse symmetric system (the iteration's KKT and reduced forms,
 * the solution polish):
 *
 *   analyse once:  orv_sparse_factor_analyse(order, entries, rows, cols, kind)
 *                  approximate minimum degree ordering of the pattern, the
 *                  permuted upper triangle in CSC, the elimination tree and
 *                  the column counts of L (nnz(L) and the flops of a
 *                  factorisation are known before any numeric work);
 *   load values:   orv_sparse_factor_load(f, values), values[k] for input
 *                  entry k (repeated (row, column) entries are summed);
 *   factor:        orv_sparse_factor_factor(f), as often as the values change,
 *                  reusing the analysis and the factor's memory;
 *   solve:         orv_sparse_factor_solve(f, rhs), in place: two sparse
 *                  triangular solves and (L D L') a diagonal scaling, through
 *                  a buffer kept in the record.
 *
 * The numerics are Eigen's simplicial L D L' and L L' (SimplicialLDLT,
 * SimplicialLLT) and its AMD ordering; a large L L' is factored supernodal
 * by CHOLMOD where the build found it (supernodal.h).  This unit owns the permutation and
 * the map from input entries to stored values, so that a re-factorisation
 * copies no matrix and a load or a solve allocates nothing; Eigen's
 * numeric factorisation takes its three scratch vectors of the order from the
 * stack up to 128 KiB each and from the heap above that.  Nothing here
 * throws: Eigen's allocation failures become a null record. */
#ifndef ORV_SPARSE_FACTOR_H
#define ORV_SPARSE_FACTOR_H

#include <cstddef>

#include "orv.h"

/* L D L' for quasi-definite and other symmetric matrices whose pivots need
 * no exchange (D's signs are reported, not checked); L L' for positive
 * definite ones (a non-positive pivot fails the factorisation). */
enum OrvSparseFactorKind {
  ORV_SPARSE_LDLT = 0,
  /* supernodal (CHOLMOD) when it is built in and the factor is large enough
   * to pay (orv_sparse_factor_supernodal_pays), else simplicial */
  ORV_SPARSE_LLT = 1,
  /* supernodal whatever the size; the analysis fails without CHOLMOD */
  ORV_SPARSE_LLT_SUPERNODAL = 2
};

struct OrvSparseFactor;

/* Pattern of a symmetric matrix of the given order from `entries` (row,
 * column) pairs, each in either triangle (an entry and its mirror are the
 * same position), repeats allowed; every diagonal position must appear.
 * Null on allocation failure, an index out of range, or a factor of more
 * than 2^31 - 1 entries (the 32-bit indices of the factor). */
OrvSparseFactor *orv_sparse_factor_analyse(orv_int order, orv_int entries, const orv_int *rows,
                                           const orv_int *cols, OrvSparseFactorKind kind);

/* The same with the ordering given instead of computed: new_index[i] is the
 * position of row i (any permutation of 0..order-1 that
 * orv_sparse_factor_ordering returned for another matrix, typically one of
 * the same pattern, whose ordering then costs nothing here).  Null
 * new_index: the approximate minimum degree ordering, as above. */
OrvSparseFactor *orv_sparse_factor_analyse_ordered(orv_int order, orv_int entries,
                                                   const orv_int *rows, const orv_int *cols,
                                                   OrvSparseFactorKind kind,
                                                   const orv_int *new_index);

/* The ordering of an analysis: the position of each row, order entries. */
const orv_int *orv_sparse_factor_ordering(const OrvSparseFactor *f);

/* Accepts null and partly built records. */
void orv_sparse_factor_free(OrvSparseFactor *f);

/* Zeroes the stored values and adds values[k] at entry k's position, for all
 * the entries of the analysis. */
void orv_sparse_factor_load(OrvSparseFactor *f, const orv_float *values);

/* Numeric factorisation of the loaded values.  0 on success; 1 when a pivot
 * is zero (L D L') or not positive (L L'); the factor is then unusable until
 * a later factorisation succeeds. */
int orv_sparse_factor_factor(OrvSparseFactor *f);

/* D's entry for the pivot of the matrix's row `index` (original order);
 * L L' reports the squared diagonal of L. */
orv_float orv_sparse_factor_pivot(const OrvSparseFactor *f, orv_int index);

/* Number of pivots among rows [first, first + count) (original order) whose
 * sign is not `sign` (+1 or -1): zero for a quasi-definite matrix with
 * that block. */
orv_int orv_sparse_factor_wrong_signs(const OrvSparseFactor *f, orv_int first, orv_int count,
                                      int sign);

/* rhs (order entries) is overwritten by the solution.  0, or 1 (rhs
 * untouched) when the last factorisation failed or none was made. */
int orv_sparse_factor_solve(OrvSparseFactor *f, orv_float *rhs);

/* Sizes known after the analysis: the stored entries of the permuted upper
 * triangle, the strictly lower entries of L, the multiply-adds of one
 * factorisation (sum over columns of the squared column counts) and the
 * bytes the record holds with its factor. */
orv_int orv_sparse_factor_nnz_matrix(const OrvSparseFactor *f);
double orv_sparse_factor_nnz_l(const OrvSparseFactor *f);
double orv_sparse_factor_flops(const OrvSparseFactor *f);
/* Whether the factor is CHOLMOD's supernodal one. */
bool orv_sparse_factor_is_supernodal(const OrvSparseFactor *f);
/* Whether an L L' of that size runs supernodal (CHOLMOD built in, the
 * factor large with long columns). */
bool orv_sparse_factor_supernodal_pays(double nnz_l, double flops);
size_t orv_sparse_factor_bytes(const OrvSparseFactor *f);

#endif
