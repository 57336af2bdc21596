/* Supernodal Cholesky through CHOLMOD; see supernodal.h. */
#include "linsys/sparse/supernodal.h"

#ifdef ORV_HAVE_CHOLMOD

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include <cholmod.h>

#include "platform/platform.h"

struct OrvSupernodal {
  int order;
  cholmod_common common;
  bool started;        /* common initialised (cholmod_finish owed) */
  cholmod_sparse matrix; /* header over the caller's arrays */
  cholmod_factor *factor;
  cholmod_dense *x, *y, *e; /* solve buffers, sized by the first solve */
  int factored;
};

namespace {

/* The machine's OpenBLAS behind CHOLMOD's BLAS calls is set to one thread
 * once, before the first supernodal factorisation: its threads cost more
 * than they give on the many small supernodes and stall when the machine is
 * busy (a lasso of 3,000 variables: 2.4 s on the default team of a loaded
 * 15-thread machine, 80 ms on one).  Set once and not restored, so that
 * solvers on several threads never change it under each other's calls; the
 * package's own OpenBLAS is another library and keeps its threads.  Another
 * BLAS is left as it is. */
void one_blas_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    void *lib = dlopen("libopenblas.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return;
    typedef void (*SetThreads)(int);
    SetThreads set = (SetThreads)dlsym(lib, "openblas_set_num_threads");
    if (set) set(1);
    dlclose(lib);
  });
}

}  // namespace

bool orv_supernodal_available() { return true; }

void orv_supernodal_free(OrvSupernodal *s) {
  if (!s) return;
  if (s->started) {
    cholmod_free_factor(&s->factor, &s->common);
    cholmod_free_dense(&s->x, &s->common);
    cholmod_free_dense(&s->y, &s->common);
    cholmod_free_dense(&s->e, &s->common);
    cholmod_finish(&s->common);
  }
  orv_free(s);
}

OrvSupernodal *orv_supernodal_analyse(int order, const int *col_start, const int *rows,
                                      const double *values) {
  OrvSupernodal *s = orv_alloc<OrvSupernodal>(1);
  if (!s) return nullptr;
  s->order = order;
  if (!cholmod_start(&s->common)) {
    orv_free(s);
    return nullptr;
  }
  s->started = true;
  cholmod_common &c = s->common;
  c.print = 0;
  c.error_handler = nullptr;
  /* the matrix comes in its elimination order: no ordering of CHOLMOD's own
   * (its postorder of the elimination tree is kept: it makes supernodes) */
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_NATURAL;
  c.postorder = 1;
  c.supernodal = CHOLMOD_SUPERNODAL;
  cholmod_sparse &a = s->matrix;
  a.nrow = a.ncol = (size_t)order;
  a.nzmax = (size_t)col_start[order];
  a.p = const_cast<int *>(col_start);
  a.i = const_cast<int *>(rows);
  a.nz = nullptr;
  a.x = const_cast<double *>(values);
  a.z = nullptr;
  a.stype = 1;
  a.itype = CHOLMOD_INT;
  a.xtype = CHOLMOD_REAL;
  a.dtype = CHOLMOD_DOUBLE;
  a.sorted = 1;
  a.packed = 1;
  one_blas_thread();
  s->factor = cholmod_analyze(&a, &c);
  if (!s->factor || c.status != CHOLMOD_OK || !s->factor->is_super) {
    orv_supernodal_free(s);
    return nullptr;
  }
  return s;
}

int orv_supernodal_factor(OrvSupernodal *s) {
  s->factored = 0;
  const int ok = cholmod_factorize(&s->matrix, s->factor, &s->common);
  /* a pivot that is not positive ends the factorisation early: minor < n */
  if (ok && s->common.status == CHOLMOD_OK && s->factor->minor == (size_t)s->order)
    s->factored = 1;
  if (s->factored && !s->x) {
    /* one solve of a zero right-hand side sizes the solve's buffers, so
     * that the iteration's solves take nothing from the heap */
    cholmod_dense *zero = cholmod_zeros((size_t)s->order, 1, CHOLMOD_REAL, &s->common);
    if (!zero || !cholmod_solve2(CHOLMOD_A, s->factor, zero, nullptr, &s->x, nullptr, &s->y,
                                 &s->e, &s->common))
      s->factored = 0;
    cholmod_free_dense(&zero, &s->common);
  }
  return s->factored ? 0 : 1;
}

int orv_supernodal_solve(OrvSupernodal *s, double *x) {
  if (!s->factored) return 1;
  cholmod_dense b;
  std::memset(&b, 0, sizeof(b));
  b.nrow = b.nzmax = b.d = (size_t)s->order;
  b.ncol = 1;
  b.x = x;
  b.xtype = CHOLMOD_REAL;
  b.dtype = CHOLMOD_DOUBLE;
  if (!cholmod_solve2(CHOLMOD_A, s->factor, &b, nullptr, &s->x, nullptr, &s->y, &s->e,
                      &s->common))
    return 1;
  std::memcpy(x, s->x->x, (size_t)s->order * sizeof(double));
  return 0;
}

double orv_supernodal_pivot(const OrvSupernodal *s, int index) {
  if (!s->factored) return 0.0; /* no values (or a failed factorisation's) */
  const cholmod_factor *l = s->factor;
  const int *perm = (const int *)l->Perm, *super = (const int *)l->super;
  const int *pi = (const int *)l->pi, *px = (const int *)l->px;
  int k = 0;
  while (k < s->order && perm[k] != index) ++k;
  int sn = 0;
  while (super[sn + 1] <= k) ++sn;
  const int rows = pi[sn + 1] - pi[sn], offset = k - super[sn];
  const double d = ((const double *)l->x)[px[sn] + offset * rows + offset];
  return d * d;
}

size_t orv_supernodal_bytes(const OrvSupernodal *s) {
  const cholmod_factor *l = s->factor;
  return l->xsize * sizeof(double) + l->ssize * sizeof(int) +
         (size_t)(4 * l->nsuper + 3 * s->order) * sizeof(int) + 3 * (size_t)s->order * sizeof(double);
}

#else

bool orv_supernodal_available() { return false; }
OrvSupernodal *orv_supernodal_analyse(int, const int *, const int *, const double *) {
  return nullptr;
}
int orv_supernodal_factor(OrvSupernodal *) { return 1; }
int orv_supernodal_solve(OrvSupernodal *, double *) { return 1; }
double orv_supernodal_pivot(const OrvSupernodal *, int) { return 0.0; }
size_t orv_supernodal_bytes(const OrvSupernodal *) { return 0; }
void orv_supernodal_free(OrvSupernodal *) {}

#endif
