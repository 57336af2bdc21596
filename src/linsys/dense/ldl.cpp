/* Bunch-Kaufman L D L' factorisation and solves of a dense symmetric
 * indefinite matrix, through LAPACK's dsytrf and dsytrs. */
#include "linsys/dense/ldl.h"

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

/* Both LAPACK calls use the lower triangle of a column-major matrix with
 * leading dimension n. */
static const char *const LOWER = "L";

void orv_ldl_free(OrvLdlWork *w) {
  if (!w) return;
  orv_free(w->mat);
  orv_free(w->ipiv);
  orv_free(w->work);
  orv_free(w);
}

OrvLdlWork *orv_ldl_alloc(orv_int n) {
  if (n < 1 || !orv_fits_blas_int(n) || (uint64_t)n > SIZE_MAX / sizeof(orv_float) / (uint64_t)n)
    return nullptr;
  OrvLdlWork *w = orv_alloc<OrvLdlWork>(1);
  if (!w) return nullptr;
  w->n = w->capacity = n;
  w->mat = orv_alloc<orv_float>((size_t)n * (size_t)n);
  w->ipiv = orv_alloc<blas_int>((size_t)n);
  if (!w->mat || !w->ipiv) {
    orv_ldl_free(w);
    return nullptr;
  }
  /* workspace query: lwork = -1 returns the optimal size in work[0] */
  blas_int bn = (blas_int)n, query = -1, info = 0;
  orv_float best = 0;
  dsytrf_(LOWER, &bn, w->mat, &bn, w->ipiv, &best, &query, &info);
  double lwork = info == 0 && best >= 1 ? best : 1.0;
  if (lwork > INT32_MAX) lwork = INT32_MAX;
  w->lwork = (blas_int)lwork;
  w->work = orv_alloc<orv_float>((size_t)w->lwork);
  if (!w->work) {
    orv_ldl_free(w);
    return nullptr;
  }
  return w;
}

int orv_ldl_reset(OrvLdlWork *w, orv_int n) {
  if (n < 1 || n > w->capacity) return -1;
  w->n = n;
  /* a smaller order needs no more workspace than the one queried */
  std::memset(w->mat, 0, sizeof(orv_float) * (size_t)n * (size_t)n);
  return 0;
}

orv_int orv_ldl_factor(OrvLdlWork *w) {
  blas_int bn = (blas_int)w->n, info = 0;
  dsytrf_(LOWER, &bn, w->mat, &bn, w->ipiv, w->work, &w->lwork, &info);
  return info;
}

orv_int orv_ldl_solve(const OrvLdlWork *w, orv_float *rhs) {
  blas_int bn = (blas_int)w->n, one = 1, info = 0;
  dsytrs_(LOWER, &bn, &one, w->mat, &bn, w->ipiv, rhs, &bn, &info);
  return info;
}
