/* Replacing b and/or c of an existing workspace: only the two vectors are
 * stored and brought into the scaled space; the factors stay.  Also the
 * time limit of the following solves. */
#include <cmath>
#include <cstring>

#include "core/work.h"
#include "kernels/blas.h"
#include "kernels/kernels.h"
#include "normalize/normalize.h"
#include "platform/platform.h"

/* Stores a new caller vector (or restores the saved one into the data when
 * none is given) and returns the caller vector's largest magnitude. */
static orv_float install_vector(const orv_float *given, orv_float *user, orv_float *data_vec,
                                orv_int len, orv_float old_norm) {
  if (!given) {
    std::memcpy(data_vec, user, sizeof(orv_float) * (size_t)len);
    return old_norm;
  }
  if (given != user) std::memcpy(user, given, sizeof(orv_float) * (size_t)len);
  if (given != data_vec) std::memcpy(data_vec, given, sizeof(orv_float) * (size_t)len);
  return len < 1 ? 0.0 : _orv_norm_inf(user, len);
}

void orv_update(OrvWork *w, const orv_float *b, const orv_float *c) {
  OrvTimer timer;
  _orv_tic(&timer);
  OrvData *d = w->data;
  orv_int m = d->m, n = d->n;
  w->b_user_norm = install_vector(b, w->b_user, d->b, m, w->b_user_norm);
  w->c_user_norm = install_vector(c, w->c_user, d->c, n, w->c_user_norm);

  OrvNormalization *scal = w->normalization;
  if (scal) {
    for (orv_int j = 0; j < n; ++j) d->c[j] *= scal->col_scale[j];
    for (orv_int i = 0; i < m; ++i) d->b[i] *= scal->row_scale[i];
    orv_float sigma;
    if (scal->bc_factor > 0) {
      sigma = scal->bc_factor;
    } else {
      /* only reached when the set-up factor is NaN (NaN entries in b or c) */
      orv_float f = _orv_norm_inf(d->c, n);
      orv_float fb = _orv_norm_inf(d->b, m);
      if (fb > f) f = fb;
      if (f < 1e-4) f = 1.0;
      if (f > 1e4) f = 1e4;
      sigma = safe_recip(f);
    }
    orv_scal(n, sigma, d->c);
    orv_scal(m, sigma, d->b);
    scal->c_scale = sigma;
    scal->b_scale = sigma;
  }
  w->setup_time = _orv_tocq(&timer);
}

orv_float orv_set_time_limit(OrvWork *w, orv_float time_limit_secs) {
  if (!std::isfinite(time_limit_secs) || time_limit_secs < 0) return -1.0;
  const orv_float replaced = w->settings->time_limit_secs;
  w->settings->time_limit_secs = time_limit_secs;
  return replaced;
}

orv_int orv_set_collapse_stop(OrvWork *w, orv_int collapse_stop) {
  const orv_int replaced = w->settings->collapse_stop;
  w->settings->collapse_stop = collapse_stop != 0;
  return replaced;
}

orv_int orv_set_max_iters(OrvWork *w, orv_int max_iters) {
  if (max_iters < 1) return -1;
  const orv_int replaced = w->settings->max_iters;
  w->settings->max_iters = max_iters;
  return replaced;
}

orv_int orv_set_check_interval(OrvWork *w, orv_int check_interval) {
  if (check_interval < 1) return -1;
  const orv_int replaced = w->settings->check_interval;
  w->settings->check_interval = check_interval;
  return replaced;
}
