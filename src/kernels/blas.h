/* Fortran BLAS / LAPACK entry points (every argument by address, sizes and
 * increments as 32-bit integers) and the size guard for them.
 *
 * The code calls every routine by its plain Fortran name (dgemv_).  A
 * library that exports its symbols under another name, such as the OpenBLAS
 * of the scipy-openblas32 wheel (scipy_dgemv_), is reached by building with
 * ORV_BLAS_PREFIX (and, for suffixed builds, ORV_BLAS_SUFFIX) defined: each
 * declaration below binds its name to the library's symbol. */
#ifndef ORV_BLAS_H
#define ORV_BLAS_H

#include <climits>
#include <complex>
#include <cstdint>

#include "orv.h"

typedef int32_t blas_int;
typedef std::complex<double> orv_complex;

/* True when v can be handed to BLAS/LAPACK as a 32-bit integer. */
inline bool orv_fits_blas_int(orv_int v) { return v >= 0 && v <= INT32_MAX; }

#ifndef ORV_BLAS_PREFIX
#define ORV_BLAS_PREFIX
#endif
#ifndef ORV_BLAS_SUFFIX
#define ORV_BLAS_SUFFIX
#endif
#define ORV_BLAS_STR_(x) #x
#define ORV_BLAS_STR(x) ORV_BLAS_STR_(x)
/* The library's symbol for the routine `name`: prefix, name, suffix. */
#define ORV_BLAS_SYMBOL(name) \
  __asm__(ORV_BLAS_STR(ORV_BLAS_PREFIX) #name ORV_BLAS_STR(ORV_BLAS_SUFFIX))

extern "C" {
double ddot_(const blas_int *n, const double *x, const blas_int *incx, const double *y,
             const blas_int *incy)
    ORV_BLAS_SYMBOL(ddot_);
double dnrm2_(const blas_int *n, const double *x, const blas_int *incx)
    ORV_BLAS_SYMBOL(dnrm2_);
void dscal_(const blas_int *n, const double *alpha, double *x, const blas_int *incx)
    ORV_BLAS_SYMBOL(dscal_);
void daxpy_(const blas_int *n, const double *alpha, const double *x, const blas_int *incx,
            double *y, const blas_int *incy)
    ORV_BLAS_SYMBOL(daxpy_);
blas_int idamax_(const blas_int *n, const double *x, const blas_int *incx)
    ORV_BLAS_SYMBOL(idamax_);
void dgemv_(const char *trans, const blas_int *m, const blas_int *n, const double *alpha,
            const double *a, const blas_int *lda, const double *x, const blas_int *incx,
            const double *beta, double *y, const blas_int *incy)
    ORV_BLAS_SYMBOL(dgemv_);
void dtrsv_(const char *uplo, const char *trans, const char *diag, const blas_int *n,
            const double *a, const blas_int *lda, double *x, const blas_int *incx)
    ORV_BLAS_SYMBOL(dtrsv_);
void dtrmv_(const char *uplo, const char *trans, const char *diag, const blas_int *n,
            const double *a, const blas_int *lda, double *x, const blas_int *incx)
    ORV_BLAS_SYMBOL(dtrmv_);
void dsyrk_(const char *uplo, const char *trans, const blas_int *n, const blas_int *k,
            const double *alpha, const double *a, const blas_int *lda, const double *beta,
            double *c, const blas_int *ldc)
    ORV_BLAS_SYMBOL(dsyrk_);
void zscal_(const blas_int *n, const orv_complex *alpha, orv_complex *x, const blas_int *incx)
    ORV_BLAS_SYMBOL(zscal_);
void zherk_(const char *uplo, const char *trans, const blas_int *n, const blas_int *k,
            const double *alpha, const orv_complex *a, const blas_int *lda, const double *beta,
            orv_complex *c, const blas_int *ldc)
    ORV_BLAS_SYMBOL(zherk_);
void dpotrf_(const char *uplo, const blas_int *n, double *a, const blas_int *lda, blas_int *info)
    ORV_BLAS_SYMBOL(dpotrf_);
void dpotrs_(const char *uplo, const blas_int *n, const blas_int *nrhs, const double *a,
             const blas_int *lda, double *b, const blas_int *ldb, blas_int *info)
    ORV_BLAS_SYMBOL(dpotrs_);
void dgesv_(const blas_int *n, const blas_int *nrhs, double *a, const blas_int *lda,
            blas_int *ipiv, double *b, const blas_int *ldb, blas_int *info)
    ORV_BLAS_SYMBOL(dgesv_);
void dgetrs_(const char *trans, const blas_int *n, const blas_int *nrhs, const double *a,
             const blas_int *lda, const blas_int *ipiv, double *b, const blas_int *ldb,
             blas_int *info)
    ORV_BLAS_SYMBOL(dgetrs_);
void dsytrf_(const char *uplo, const blas_int *n, double *a, const blas_int *lda,
             blas_int *ipiv, double *work, const blas_int *lwork, blas_int *info)
    ORV_BLAS_SYMBOL(dsytrf_);
void dsytrs_(const char *uplo, const blas_int *n, const blas_int *nrhs, const double *a,
             const blas_int *lda, const blas_int *ipiv, double *b, const blas_int *ldb,
             blas_int *info)
    ORV_BLAS_SYMBOL(dsytrs_);
void dgeqp3_(const blas_int *m, const blas_int *n, double *a, const blas_int *lda,
             blas_int *jpvt, double *tau, double *work, const blas_int *lwork, blas_int *info)
    ORV_BLAS_SYMBOL(dgeqp3_);
void dormqr_(const char *side, const char *trans, const blas_int *m, const blas_int *n,
             const blas_int *k, const double *a, const blas_int *lda, const double *tau,
             double *c, const blas_int *ldc, double *work, const blas_int *lwork,
             blas_int *info)
    ORV_BLAS_SYMBOL(dormqr_);
void dsyevr_(const char *jobz, const char *range, const char *uplo, const blas_int *n,
             double *a, const blas_int *lda, const double *vl, const double *vu,
             const blas_int *il, const blas_int *iu, const double *abstol, blas_int *m,
             double *w, double *z, const blas_int *ldz, blas_int *isuppz, double *work,
             const blas_int *lwork, blas_int *iwork, const blas_int *liwork, blas_int *info)
    ORV_BLAS_SYMBOL(dsyevr_);
void zheevr_(const char *jobz, const char *range, const char *uplo, const blas_int *n,
             orv_complex *a, const blas_int *lda, const double *vl, const double *vu,
             const blas_int *il, const blas_int *iu, const double *abstol, blas_int *m,
             double *w, orv_complex *z, const blas_int *ldz, blas_int *isuppz,
             orv_complex *work, const blas_int *lwork, double *rwork, const blas_int *lrwork,
             blas_int *iwork, const blas_int *liwork, blas_int *info)
    ORV_BLAS_SYMBOL(zheevr_);
/* OpenBLAS's run-time thread count, when the library is OpenBLAS: the weak
 * references are null with any other library, which is left alone. */
int openblas_get_num_threads(void) ORV_BLAS_SYMBOL(openblas_get_num_threads)
    __attribute__((weak));
void openblas_set_num_threads(int) ORV_BLAS_SYMBOL(openblas_set_num_threads)
    __attribute__((weak));
}

/* Holds the BLAS library (OpenBLAS; others are left alone) to one thread
 * until the matching release; holds nest and are shared between threads.
 * The hold is process-wide, as OpenBLAS's thread count is. */
void _orv_hold_serial_blas(void);
void _orv_release_serial_blas(void);
/* Holds for its lifetime when active. */
struct SerialBlasHold {
  explicit SerialBlasHold(bool active = true) : active_(active) {
    if (active_) _orv_hold_serial_blas();
  }
  ~SerialBlasHold() {
    if (active_) _orv_release_serial_blas();
  }
  SerialBlasHold(const SerialBlasHold &) = delete;
  SerialBlasHold &operator=(const SerialBlasHold &) = delete;

 private:
  bool active_;
};

/* Inside a hold, lets the BLAS library use a team of `threads` (at most the
 * count it had before the hold) until the matching close; outside any hold
 * the count is the caller's anyway.  Windows nest; the outermost sets the
 * team. */
void _orv_open_blas_team(int threads);
void _orv_close_blas_team(void);
/* The most threads a team window opened now would run (the team of an open
 * window, since windows nest); 0 when the library's thread count is not
 * known (not OpenBLAS). */
int _orv_blas_team_limit(void);
/* Opens a window for its lifetime when it asks for more than one thread. */
struct BlasTeamWindow {
  explicit BlasTeamWindow(int threads) : active_(threads > 1) {
    if (active_) _orv_open_blas_team(threads);
  }
  ~BlasTeamWindow() {
    if (active_) _orv_close_blas_team();
  }
  BlasTeamWindow(const BlasTeamWindow &) = delete;
  BlasTeamWindow &operator=(const BlasTeamWindow &) = delete;

 private:
  bool active_;
};

/* Thin vector wrappers with unit stride; n must fit a blas_int (set-up checks
 * every problem size against that limit). */
inline double orv_dot(orv_int n, const double *x, const double *y) {
  blas_int bn = (blas_int)n, one = 1;
  return n > 0 ? ddot_(&bn, x, &one, y, &one) : 0.0;
}
inline double orv_nrm2(orv_int n, const double *x) {
  blas_int bn = (blas_int)n, one = 1;
  return n > 0 ? dnrm2_(&bn, x, &one) : 0.0;
}
inline void orv_scal(orv_int n, double alpha, double *x) {
  blas_int bn = (blas_int)n, one = 1;
  if (n > 0) dscal_(&bn, &alpha, x, &one);
}
inline void orv_axpy(orv_int n, double alpha, const double *x, double *y) {
  blas_int bn = (blas_int)n, one = 1;
  if (n > 0) daxpy_(&bn, &alpha, x, &one, y, &one);
}

#endif
