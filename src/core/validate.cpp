/* Checks of the caller's problem before anything is allocated.  Nothing is
 * corrected: the first failing check rejects the whole problem. */
#include <cmath>

#include "cones/cones.h"
#include "core/work.h"
#include "platform/platform.h"

// Rejects an unusable problem by reading it in a fixed order: shape and matrices first, then the
// cone, then the settings. Each check prints its own message and returns at the first failure, and
// _orv_validate reduces the outcome to 0 or -1. The order matters because later checks index and
// divide by sizes that earlier ones have established. Nothing is written to the caller's
// structures.
static bool is_finite(orv_float v) { return std::isfinite(v); }

/* Column pointers and entry count shared by the checks of A and P; returns
 * 0 when valid, else prints the failing message. */
static int check_column_pointers(const OrvMatrix *M, const char *name) {
  // With p[0] at 0 and no decrease after it, every pointer is nonnegative and p[n] is the largest,
  // so the entry loops of the caller stay within [0, p[n]). Both matrices have their n compared
  // with the problem's before this runs, as it reads n + 1 pointers.
  if (M->p[0] != 0) {
    orv_printf("%s->p[0] must equal 0\n", name);
    return -1;
  }
  // Equal neighbours pass, since they mean an empty column; {0, 2, 1} fails at j = 1.
  for (orv_int j = 0; j < M->n; ++j) {
    if (M->p[j + 1] < M->p[j]) {
      orv_printf("%s->p (column pointers) must be nonnegative and nondecreasing\n", name);
      return -1;
    }
  }
  return 0;
}

/* Problem shape and the matrices: returns 0 (valid), 1 (shape failure) or
 * 2 (matrix failure). */
static int validate_data(const OrvData *d) {
  orv_int m = d->m, n = d->n;
  // Must come first: m and n are divisors in the entry count tests below.
  if (m <= 0 || n <= 0) {
    orv_printf("m and n must both be greater than 0; m = %li, n = %li\n", (long)m, (long)n);
    return 1;
  }
  const OrvMatrix *A = d->A;
  if (!A) {
    orv_printf("A matrix missing\n");
    return 2;
  }
  if (A->m != m || A->n != n) {
    orv_printf("A dimensions = (%li, %li), inconsistent with m = %li, n = %li\n", (long)A->m,
               (long)A->n, (long)m, (long)n);
    return 1;
  }
  if (!A->x || !A->i || !A->p) {
    orv_printf("data incompletely specified\n");
    return 2;
  }
  if (check_column_pointers(A, "A")) return 2;
  // The count is divided by m in floating point because the product m * n could overflow orv_int.
  // With m = 3 and n = 2, 6 entries give 2 and pass, while 7 give 2.33 and fail.
  orv_int anz = A->p[n];
  /* the stored entries are bounded by the dense size m * n */
  if (anz < 0 || (double)anz / (double)m > (double)n) {
    orv_printf("Anz (nonzeros in A) = %li, outside of valid range\n", (long)anz);
    return 2;
  }
  for (orv_int k = 0; k < anz; ++k) {
    /* read as unsigned so that negative indices fail too */
    if ((uint64_t)A->i[k] >= (uint64_t)m) {
      orv_printf("A row index %li outside valid range [0, %li]\n", (long)A->i[k], (long)(m - 1));
      return 2;
    }
    if (!is_finite(A->x[k])) {
      orv_printf("A contains a non-finite entry\n");
      return 2;
    }
  }
  const OrvMatrix *P = d->P;
  // P is optional: a null pointer passes.
  if (!P) return 0;
  if (!P->x || !P->i || !P->p) {
    orv_printf("P matrix incompletely specified\n");
    return 2;
  }
  if (P->n != n) {
    orv_printf("P dimension = %li, inconsistent with n = %li\n", (long)P->n, (long)A->n);
    return 2;
  }
  if (P->m != n) {
    orv_printf("P is not square\n");
    return 2;
  }
  if (check_column_pointers(P, "P")) return 2;
  orv_int pnz = P->p[n];
  if (pnz < 0 || (double)pnz / (double)n > (double)n) {
    orv_printf("Pnz (nonzeros in P) = %li, outside of valid range\n", (long)pnz);
    return 2;
  }
  // Walked by column, unlike A, because the triangle test needs the column index. Column 1 may
  // hold rows 0 and 1, but row 2 is refused.
  for (orv_int j = 0; j < n; ++j) {
    for (orv_int k = P->p[j]; k < P->p[j + 1]; ++k) {
      orv_int row = P->i[k];
      // A negative row would pass the row > j test, so the range has to be tested on its own.
      if ((uint64_t)row >= (uint64_t)n) {
        orv_printf("P row index %li outside valid range [0, %li]\n", (long)row, (long)(P->n - 1));
        return 2;
      }
      if (row > j) {
        orv_printf("P is not upper triangular\n");
        return 2;
      }
      if (!is_finite(P->x[k])) {
        orv_printf("P contains a non-finite entry\n");
        return 2;
      }
    }
  }
  return 0;
}

// The finite test accompanies the floating-point bounds because every ordered comparison with NaN
// is false: NaN < 0 alone would let it through.
static int validate_settings(const OrvSettings *s) {
  if (s->max_iters <= 0) {
    orv_printf("max_iters must be positive\n");
    return -1;
  }
  if (!is_finite(s->eps_abs) || s->eps_abs < 0) {
    orv_printf("eps_abs tolerance must be a nonnegative finite number\n");
    return -1;
  }
  if (!is_finite(s->eps_rel) || s->eps_rel < 0) {
    orv_printf("eps_rel tolerance must be a nonnegative finite number\n");
    return -1;
  }
  if (!is_finite(s->eps_infeas) || s->eps_infeas < 0) {
    orv_printf("eps_infeas tolerance must be a nonnegative finite number\n");
    return -1;
  }
  // Both ends are excluded; at 0 the solve's step v += alpha * (u - ut) would never move v.
  if (!is_finite(s->alpha) || s->alpha >= 2 || s->alpha <= 0) {
    orv_printf("alpha must be in (0,2)\n");
    return -1;
  }
  if (!is_finite(s->rho_x) || s->rho_x <= 0) {
    orv_printf("rho_x must be a positive finite number (1e-3 works well).\n");
    return -1;
  }
  if (s->adaptive_diag_scale != 0 && s->adaptive_diag_scale != 1) {
    orv_printf("adaptive_diag_scale must be 0 (off) or 1 (on).\n");
    return -1;
  }
  if (!is_finite(s->scale) || s->scale <= 0) {
    orv_printf("scale must be a positive finite number (1 works well).\n");
    return -1;
  }
  // 0 is accepted and means no limit, as the solve loop compares the clock only when the value is
  // nonzero.
  if (!is_finite(s->time_limit_secs) || s->time_limit_secs < 0) {
    orv_printf("time_limit_secs must be a nonnegative finite number.\n");
    return -1;
  }
  if (s->acceleration_interval <= 0) {
    orv_printf("acceleration_interval must be positive (10 works well).\n");
    return -1;
  }
  // The solve loop takes the iteration modulo this value, so 0 would divide by zero.
  if (s->check_interval <= 0) {
    orv_printf("check_interval must be positive (25 works well).\n");
    return -1;
  }
  if (s->acceleration_lookback < 0) {
    orv_printf("acceleration_lookback must be nonnegative (use acceleration_type_1=0 for type-II AA).\n");
    return -1;
  }
  if (!is_finite(s->acceleration_regularization)) {
    orv_printf("acceleration_regularization must be a finite number.\n");
    return -1;
  }
  // Unlike alpha, both ends of the range are allowed.
  if (!is_finite(s->acceleration_relaxation) || s->acceleration_relaxation > 2 ||
      s->acceleration_relaxation < 0) {
    orv_printf("acceleration_relaxation must be in [0, 2].\n");
    return -1;
  }
  if (s->polish_refine_iter < 0) {
    orv_printf("polish_refine_iter must be nonnegative.\n");
    return -1;
  }
  // Relies on the solver constants being contiguous from 0 to 3; a solver added after the last
  // needs this bound and the message extended.
  if (s->linear_solver < ORV_LINEAR_SOLVER_AUTO ||
      s->linear_solver > ORV_LINEAR_SOLVER_SPARSE_REDUCED) {
    orv_printf("linear_solver must be one of auto (0), dense (1), sparse-kkt (2), "
               "sparse-reduced (3).\n");
    return -1;
  }
  return 0;
}

int _orv_validate(const OrvData *d, const OrvCone *k, const OrvSettings *stgs) {
  // Runs before the cone check, which is given d->m and so receives a positive row count.
  int data_status = validate_data(d);
  // Only matrix failures (2) get this extra line; a shape failure (1) goes straight to the closing
  // message.
  if (data_status == 2) orv_printf("invalid linear system input data\n");
  if (data_status != 0) {
    orv_printf("ERROR: Validation returned failure\n");
    return -1;
  }
  /* the cone checks print their own message and "cone validation error\n" */
  if (_orv_validate_cone(k, d->m) != 0 || validate_settings(stgs) != 0) {
    orv_printf("ERROR: Validation returned failure\n");
    return -1;
  }
  return 0;
}
