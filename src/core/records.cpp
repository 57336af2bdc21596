/* Defaults, deep copies and release rules of the problem records. */
#include <cstring>

#include "core/records.h"
#include "platform/platform.h"

// Every assignment overwrites without releasing, so a record whose file names are owned copies
// from _orv_deep_copy_stgs would leak them here.
void orv_set_default_settings(OrvSettings *stgs) {
  stgs->normalize = 1;
  stgs->scale = 0.1;
  stgs->adaptive_scale = 1;
  stgs->adaptive_diag_scale = 1;
  stgs->rho_x = 1e-6;
  stgs->max_iters = 100000;
  stgs->eps_abs = 1e-4;
  stgs->eps_rel = 1e-4;
  stgs->eps_infeas = 1e-7;
  stgs->alpha = 1.5;
  stgs->time_limit_secs = 0.0;
  stgs->verbose = 1;
  stgs->warm_start = 0;
  stgs->acceleration_lookback = 10;
  stgs->acceleration_interval = 5;
  stgs->acceleration_type_1 = 1;
  stgs->acceleration_regularization = 1e-8;
  stgs->acceleration_relaxation = 1.0;
  stgs->write_data_filename = nullptr;
  stgs->log_csv_filename = nullptr;
  stgs->polish = 0;
  stgs->polish_refine_iter = 3;
  stgs->reset_acceleration = 0;
  stgs->reset_scale = 0;
  stgs->gap_balance = 0;
  stgs->row_tolerances = 0;
  stgs->check_interval = ORV_DEFAULT_CHECK_INTERVAL;
  stgs->drift_jump = 0;
  stgs->collapse_stop = 0;
  stgs->polish_if_cheap = 0;
  stgs->polish_warm_start = 0;
  stgs->acceleration_trial = 0;
  stgs->psd_congruence = 0;
  stgs->row_backoff = 0;
  stgs->linear_solver = ORV_LINEAR_SOLVER_AUTO;
  stgs->keep_interrupted_iterate = 0;
}

void _orv_free_matrix(OrvMatrix *A) {
  if (!A) return;
  orv_free(A->x);
  orv_free(A->i);
  orv_free(A->p);
  orv_free(A);
}

// The copy is built in a local and stored in the slot only once complete, which is why a failure
// leaves the slot as it was.
int _orv_copy_matrix(OrvMatrix **dst, const OrvMatrix *src) {
  if (!src) {
    *dst = nullptr;
    return 1;
  }
  // The last column pointer holds the entry count: with n = 2 and p = {0, 2, 3}, three entries and
  // three pointers are copied.
  orv_int nnz = src->p[src->n];
  if (nnz < 0 || src->n < 0) return 0;
  OrvMatrix *A = orv_alloc<OrvMatrix>(1);
  if (!A) return 0;
  A->m = src->m;
  A->n = src->n;
  A->x = orv_alloc<orv_float>((size_t)nnz);
  A->i = orv_alloc<orv_int>((size_t)nnz);
  A->p = orv_alloc<orv_int>((size_t)src->n + 1);
  // All three allocations are attempted before this test, so each member is already set when the
  // partial matrix is released.
  if (!A->x || !A->i || !A->p) {
    _orv_free_matrix(A);
    return 0;
  }
  // With no entries, x and i of the source are not read; the column pointers still have n + 1
  // elements to copy.
  if (nnz > 0) {
    std::memcpy(A->x, src->x, sizeof(orv_float) * (size_t)nnz);
    std::memcpy(A->i, src->i, sizeof(orv_int) * (size_t)nnz);
  }
  std::memcpy(A->p, src->p, sizeof(orv_int) * ((size_t)src->n + 1));
  *dst = A;
  return 1;
}

int _orv_deep_copy_data(OrvData *dst, const OrvData *src) {
  // Clearing first leaves every member not yet attached null, so _orv_free_data can release the
  // record after any early return below. Whatever dst pointed at before is lost.
  std::memset(dst, 0, sizeof(*dst));
  dst->m = src->m;
  dst->n = src->n;
  if (!_orv_copy_matrix(&dst->A, src->A)) return 0;
  // A null P is copied as null and counts as success.
  if (!_orv_copy_matrix(&dst->P, src->P)) return 0;
  dst->b = orv_alloc<orv_float>((size_t)src->m);
  if (!dst->b) return 0;
  dst->c = orv_alloc<orv_float>((size_t)src->n);
  if (!dst->c) return 0;
  std::memcpy(dst->b, src->b, sizeof(orv_float) * (size_t)src->m);
  std::memcpy(dst->c, src->c, sizeof(orv_float) * (size_t)src->n);
  return 1;
}

// The text must not be null. The extra byte carries the terminator, and a failed allocation
// returns null.
static char *duplicate_text(const char *text) {
  size_t len = std::strlen(text);
  char *copy = orv_alloc<char>(len + 1);
  if (copy) std::memcpy(copy, text, len + 1);
  return copy;
}

// The plain assignment brings over every setting, so only pointer members need handling of their
// own. If the second text fails, the first stays attached for _orv_free_stgs.
int _orv_deep_copy_stgs(OrvSettings *dst, const OrvSettings *src) {
  *dst = *src;
  /* The copy must never point at the caller's texts, so that releasing it
   * is always safe. */
  dst->write_data_filename = nullptr;
  dst->log_csv_filename = nullptr;
  if (src->write_data_filename) {
    dst->write_data_filename = duplicate_text(src->write_data_filename);
    if (!dst->write_data_filename) return 0;
  }
  if (src->log_csv_filename) {
    dst->log_csv_filename = duplicate_text(src->log_csv_filename);
    if (!dst->log_csv_filename) return 0;
  }
  return 1;
}

// The record itself is released too, so it must be a heap allocation, not a local or an embedded
// member.
void _orv_free_data(OrvData *d) {
  if (!d) return;
  orv_free(d->b);
  orv_free(d->c);
  _orv_free_matrix(d->A);
  _orv_free_matrix(d->P);
  orv_free(d);
}

void _orv_free_stgs(OrvSettings *stgs) {
  if (!stgs) return;
  // The fields are pointers to const, hence the cast. Only records that own their texts may come
  // here, never one still holding the caller's strings.
  orv_free(const_cast<char *>(stgs->log_csv_filename));
  orv_free(const_cast<char *>(stgs->write_data_filename));
  orv_free(stgs);
}

void _orv_free_sol(OrvSolution *sol) {
  if (!sol) return;
  orv_free(sol->x);
  orv_free(sol->y);
  orv_free(sol->s);
  orv_free(sol);
}
