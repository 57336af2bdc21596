/* Solution polishing: the active-set guess, the regularised KKT solve with
 * iterative refinement, the rebuilt point and its acceptance test.
 *
 * Everything here is in the caller's space.  With the active rows known the
 * optimality conditions become the linear system
 *
 *     [ P    Ã' ] [ x ]   [ -c ]
 *     [ Ã    0  ] [ y ] = [  b̃ ]
 *
 * where Ã, b̃ are the active rows: equalities of the zero cone, nonnegative
 * rows held at s = 0, and box rows held at one of their bounds.  A box row i
 * at bound β reads b_i - A_i x = β (b_t - A_t x), t being the box's scale
 * row, so its row of Ã is A_i - β A_t and its entry of b̃ is b_i - β b_t; the
 * dual of the scale row is then fixed by complementarity (below).  The system
 * is factored once with a small regularisation, [P + δI, Ã'; Ã, -δI], which
 * makes it quasi-definite whatever the rank of Ã or P, and iterative
 * refinement against the unregularised system removes the regularisation's
 * error. */
#include "core/polish.h"

#include <cmath>
#include <cstring>

#include "cones/cones.h"
#include "core/work.h"
#include "kernels/blas.h"
#include "kernels/kernels.h"
#include "linsys/dense/ldl.h"
#include "normalize/normalize.h"
#include "platform/platform.h"
#include "platform/timer.h"

namespace {

/* The KKT matrix is factored after the symmetric diagonal scaling of the
 * equilibration (columns of A and P by E, rows of A by D), where A and P
 * have entries of order one; δ is relative to that. */
constexpr orv_float KKT_REGULARIZATION = 1e-9;

/* A residual within this multiple of its scale is at the rounding level of
 * the data: such a polished residual counts as no worse, even when the
 * unpolished one happened to be smaller still (a gap of two nearly
 * cancelling objectives, say). */
constexpr orv_float ROUNDING_LEVEL = 1e-14;

/* Guesses tried in all: the first from the unpolished point, then, while the
 * polished point is refused, the same guess without the rows whose dual the
 * refinement had to hold at zero.  The guess only shrinks, so each one costs
 * at most the first's factorisation; on degenerate problems the second and
 * third guesses are often the right ones. */
constexpr int MAX_GUESSES = 4;

enum Outcome : orv_int { NOT_ATTEMPTED = 0, ACCEPTED = 1, REJECTED = -1 };

/* Sign that the cone asks of an active row's dual. */
enum DualSign : orv_int { DUAL_FREE = 0, DUAL_NONNEG = 1, DUAL_NONPOS = -1 };

/* Working memory of one polish, allocated when it starts and released when
 * it ends.  Row arrays have m entries, column arrays n, KKT arrays dim. */
struct PolishScratch {
  OrvMatrix a_user;      /* A in the caller's units (own values, borrowed indices) */
  OrvMatrix p_user;      /* P likewise; x null when there is no P */
  orv_float *row_norm;   /* largest |A_ij| of each row */
  orv_int *kkt_index;    /* position of an active row among the KKT's rows, -1 inactive */
  orv_int *dual_sign;    /* DualSign of an active row */
  orv_float *bound;      /* box rows: the bound an active row is held at; else 0 */
  orv_int *active_rows;  /* the row of each KKT position */
  orv_int active_count;
  orv_float *x, *y, *s;  /* the polished point */
  orv_float *ax;         /* rows */
  orv_float *px, *aty;   /* columns */
  orv_float *y_full;     /* rows: a KKT dual spread over the rows of A */
  orv_int dim;           /* n + active_count */
  orv_float *kkt_scale;  /* dim: the diagonal scaling S */
  orv_float *rhs, *z, *z_try, *resid;
  OrvLdlWork *ldl;
};

/* Residuals of a candidate point and the scales the tolerances use. */
struct PointQuality {
  orv_float res_pri, res_dual, gap;
  orv_float prl, drl, grl;
  orv_float pobj, dobj, comp;
};

void free_scratch(PolishScratch *sc) {
  orv_free(sc->a_user.x);
  orv_free(sc->p_user.x);
  orv_free(sc->row_norm);
  orv_free(sc->kkt_index);
  orv_free(sc->dual_sign);
  orv_free(sc->bound);
  orv_free(sc->active_rows);
  orv_free(sc->x);
  orv_free(sc->y);
  orv_free(sc->s);
  orv_free(sc->ax);
  orv_free(sc->px);
  orv_free(sc->aty);
  orv_free(sc->y_full);
  orv_free(sc->kkt_scale);
  orv_free(sc->rhs);
  orv_free(sc->z);
  orv_free(sc->z_try);
  orv_free(sc->resid);
  orv_ldl_free(sc->ldl);
}

/* Row- and column-sized memory and the caller-space copies of A and P. */
bool alloc_scratch(const OrvWork *w, PolishScratch *sc) {
  const OrvData *d = w->data;
  size_t m = (size_t)d->m, n = (size_t)d->n;
  sc->a_user = *d->A;
  sc->a_user.x = orv_alloc<orv_float>((size_t)d->A->p[d->n]);
  if (d->P) {
    sc->p_user = *d->P;
    sc->p_user.x = orv_alloc<orv_float>((size_t)d->P->p[d->n]);
  }
  sc->row_norm = orv_alloc<orv_float>(m);
  sc->kkt_index = orv_alloc<orv_int>(m);
  sc->dual_sign = orv_alloc<orv_int>(m);
  sc->bound = orv_alloc<orv_float>(m);
  sc->active_rows = orv_alloc<orv_int>(m);
  sc->x = orv_alloc<orv_float>(n);
  sc->y = orv_alloc<orv_float>(m);
  sc->s = orv_alloc<orv_float>(m);
  sc->ax = orv_alloc<orv_float>(m);
  sc->px = orv_alloc<orv_float>(n);
  sc->aty = orv_alloc<orv_float>(n);
  sc->y_full = orv_alloc<orv_float>(m);
  return sc->a_user.x && (!d->P || sc->p_user.x) && sc->row_norm && sc->kkt_index &&
         sc->dual_sign && sc->bound && sc->active_rows && sc->x && sc->y && sc->s && sc->ax &&
         sc->px && sc->aty && sc->y_full;
}

/* KKT memory for the first guess; later guesses only shrink, so they reuse it. */
bool alloc_kkt(PolishScratch *sc, orv_int n) {
  sc->dim = n + sc->active_count;
  size_t dim = (size_t)sc->dim;
  sc->kkt_scale = orv_alloc<orv_float>(dim);
  sc->rhs = orv_alloc<orv_float>(dim);
  sc->z = orv_alloc<orv_float>(dim);
  sc->z_try = orv_alloc<orv_float>(dim);
  sc->resid = orv_alloc<orv_float>(dim);
  sc->ldl = orv_ldl_alloc(sc->dim);
  return sc->kkt_scale && sc->rhs && sc->z && sc->z_try && sc->resid && sc->ldl;
}

/* The same memory made ready for a smaller guess. */
void reset_kkt(PolishScratch *sc, orv_int n) {
  sc->dim = n + sc->active_count;
  orv_ldl_reset(sc->ldl, sc->dim);
}

/* The workspace holds the equilibrated Â = D A E and P̂ = E P E; the caller's
 * entries are recovered entry by entry. */
void unscale_data(const OrvWork *w, PolishScratch *sc) {
  const OrvData *d = w->data;
  const OrvNormalization *nm = w->normalization;
  const OrvMatrix *A = d->A, *P = d->P;
  for (orv_int j = 0; j < A->n; ++j) {
    for (orv_int k = A->p[j]; k < A->p[j + 1]; ++k) {
      sc->a_user.x[k] = nm ? A->x[k] / (nm->row_scale[A->i[k]] * nm->col_scale[j]) : A->x[k];
    }
  }
  if (!P) return;
  for (orv_int j = 0; j < P->n; ++j) {
    for (orv_int k = P->p[j]; k < P->p[j + 1]; ++k) {
      sc->p_user.x[k] = nm ? P->x[k] / (nm->col_scale[P->i[k]] * nm->col_scale[j]) : P->x[k];
    }
  }
}

/* ax = A x, px = P x, aty = A' y in the caller's units. */
void products(const OrvWork *w, PolishScratch *sc, const orv_float *x, const orv_float *y) {
  orv_int m = w->data->m, n = w->data->n;
  std::memset(sc->ax, 0, sizeof(orv_float) * (size_t)m);
  _orv_accum_by_a(&sc->a_user, x, sc->ax);
  std::memset(sc->px, 0, sizeof(orv_float) * (size_t)n);
  if (w->data->P) _orv_accum_by_p(&sc->p_user, x, sc->px);
  std::memset(sc->aty, 0, sizeof(orv_float) * (size_t)n);
  _orv_accum_by_atrans(&sc->a_user, y, sc->aty);
}

orv_float positive_or_one(orv_float v) { return v > 0 && std::isfinite(v) ? v : 1.0; }

orv_float max3(orv_float a, orv_float b, orv_float c) {
  orv_float r = a > b ? a : b;
  return r > c ? r : c;
}

/* t * bound, with an infinite bound staying infinite (also at t = 0: the
 * closure of the box cone there). */
orv_float scaled_bound(orv_float t, orv_float bound) { return std::isinf(bound) ? bound : t * bound; }

/* Row of the box's scale entry t, or -1 without a box. */
orv_int box_scale_row(const OrvCone *k) { return k->bsize > 0 ? k->z + k->l : -1; }

/* Guesses the active rows from the unpolished point (x, y, s), whose dual
 * residual is dual_noise.  A row whose dual is clearly larger than its slack
 * is taken as active.  The two are compared on a common footing: a dual y_i
 * moves the stationarity condition by y_i |A_i|, to be weighed against the
 * size of the dual quantities, gamma = max(|c|, |Px|, |A'y|); a slack s_i is
 * a distance s_i / |A_i| in the variables, to be weighed against their size,
 * xi = max(|x|, |b|/|A|).  Both ratios are unchanged when a row, the cost or
 * the variables are rescaled, so the guess does not depend on how the caller
 * scaled the data.  "Clearly" means the dual's effect must also exceed the
 * dual residual: the duals are known only to that accuracy, and a row whose
 * dual is within it (typically a degenerate row, active with a zero dual)
 * is better left to its slack than forced to hold with a dual of uncertain
 * sign.  Zero-cone rows are always active.  Returns the number of active
 * rows, or -1 when the box's scale t is not positive (the bounds then hold
 * nothing in place and the guess is left alone). */
orv_int classify_rows(const OrvWork *w, const OrvSolution *sol, orv_float dual_noise,
                      PolishScratch *sc) {
  const OrvData *d = w->data;
  const OrvCone *k = w->cone;
  const OrvPolishWork *pw = w->polish_work;
  orv_int m = d->m, n = d->n;
  const orv_float *x = sol->x, *y = sol->y, *s = sol->s;

  std::memset(sc->row_norm, 0, sizeof(orv_float) * (size_t)m);
  const OrvMatrix *A = &sc->a_user;
  for (orv_int j = 0; j < n; ++j) {
    for (orv_int q = A->p[j]; q < A->p[j + 1]; ++q) {
      orv_float v = std::fabs(A->x[q]);
      if (v > sc->row_norm[A->i[q]]) sc->row_norm[A->i[q]] = v;
    }
  }
  products(w, sc, x, y);
  orv_float a_norm = _orv_norm_inf(sc->row_norm, m);
  orv_float xi = positive_or_one(
      std::fmax(_orv_norm_inf(x, n), a_norm > 0 ? w->b_user_norm / a_norm : 0.0));
  orv_float gamma = positive_or_one(
      max3(w->c_user_norm, _orv_norm_inf(sc->px, n), _orv_norm_inf(sc->aty, n)));
  /* a dual below the dual residual is indistinguishable from zero */
  orv_float dual_floor = dual_noise / gamma;
  auto clearly_active = [&](orv_int i, orv_float dual, orv_float slack) {
    orv_float a = sc->row_norm[i];
    if (!(a > 0)) return false;
    orv_float dual_weight = std::fabs(dual) * a / gamma, slack_weight = slack / (a * xi);
    return dual_weight > slack_weight && dual_weight > dual_floor;
  };

  orv_int count = 0;
  auto activate = [&](orv_int i, orv_int sign, orv_float bound) {
    sc->kkt_index[i] = count;
    sc->active_rows[count++] = i;
    sc->dual_sign[i] = sign;
    sc->bound[i] = bound;
  };
  for (orv_int i = 0; i < m; ++i) {
    sc->kkt_index[i] = -1;
    sc->bound[i] = 0;
  }
  for (orv_int i = 0; i < k->z; ++i) activate(i, DUAL_FREE, 0.0);
  for (orv_int i = k->z; i < k->z + k->l; ++i) {
    if (y[i] > 0 && clearly_active(i, y[i], std::fmax(s[i], 0.0))) activate(i, DUAL_NONNEG, 0.0);
  }
  orv_int tr = box_scale_row(k);
  if (tr < 0) return count;
  orv_float t = s[tr];
  if (!(t > 0)) return -1;
  /* the sign of a box row's dual says which bound it presses against */
  for (orv_int j = 0; j < pw->box_len; ++j) {
    orv_int i = tr + 1 + j;
    orv_float lower = pw->box_lower[j], upper = pw->box_upper[j];
    bool at_lower = y[i] > 0;
    orv_float bound = at_lower ? lower : upper;
    if (y[i] == 0 || std::isinf(bound)) continue;
    orv_float slack = at_lower ? s[i] - t * lower : t * upper - s[i];
    if (!clearly_active(i, y[i], std::fmax(slack, 0.0))) continue;
    /* a fixed row (lower = upper) may push either way */
    orv_int sign = lower == upper ? DUAL_FREE : (at_lower ? DUAL_NONNEG : DUAL_NONPOS);
    activate(i, sign, bound);
  }
  return count;
}

/* Lower triangle of S K_δ S, column-major with leading dimension dim, where
 * S = diag(E, D of the active rows), and the right-hand side (-c, b̃). */
void build_kkt(const OrvWork *w, PolishScratch *sc) {
  const OrvData *d = w->data;
  const OrvNormalization *nm = w->normalization;
  orv_int n = d->n, dim = sc->dim, tr = box_scale_row(w->cone);
  orv_float *K = sc->ldl->mat, *S = sc->kkt_scale;
  for (orv_int j = 0; j < n; ++j) S[j] = nm ? nm->col_scale[j] : 1.0;
  for (orv_int q = 0; q < sc->active_count; ++q)
    S[n + q] = nm ? nm->row_scale[sc->active_rows[q]] : 1.0;

  if (d->P) {
    const OrvMatrix *P = &sc->p_user;
    for (orv_int j = 0; j < n; ++j) {
      for (orv_int q = P->p[j]; q < P->p[j + 1]; ++q) {
        orv_int i = P->i[q];
        orv_int row = i > j ? i : j, col = i > j ? j : i;
        K[row + (size_t)col * dim] += P->x[q] * S[i] * S[j];
      }
    }
  }
  const OrvMatrix *A = &sc->a_user;
  for (orv_int j = 0; j < n; ++j) {
    orv_float *col = K + (size_t)j * dim;
    col[j] += KKT_REGULARIZATION;
    for (orv_int q = A->p[j]; q < A->p[j + 1]; ++q) {
      orv_int i = A->i[q];
      if (sc->kkt_index[i] >= 0) {
        orv_int r = n + sc->kkt_index[i];
        col[r] += A->x[q] * S[r] * S[j];
      }
      if (i != tr) continue;
      /* the scale row enters every box row held at a non-zero bound */
      for (orv_int p = 0; p < sc->active_count; ++p) {
        orv_float beta = sc->bound[sc->active_rows[p]];
        if (beta != 0) col[n + p] -= beta * A->x[q] * S[n + p] * S[j];
      }
    }
  }
  for (orv_int p = 0; p < sc->active_count; ++p) {
    K[(n + p) + (size_t)(n + p) * dim] = -KKT_REGULARIZATION;
  }

  for (orv_int j = 0; j < n; ++j) sc->rhs[j] = -w->c_user[j];
  for (orv_int p = 0; p < sc->active_count; ++p) {
    orv_int i = sc->active_rows[p];
    sc->rhs[n + p] = w->b_user[i] - (sc->bound[i] != 0 ? sc->bound[i] * w->b_user[tr] : 0.0);
  }
}

/* resid = rhs - K z with the unregularised caller-space KKT matrix, applied
 * through the sparse A and P; returns its largest magnitude. */
orv_float kkt_residual(const OrvWork *w, PolishScratch *sc, const orv_float *z) {
  orv_int m = w->data->m, n = w->data->n, tr = box_scale_row(w->cone);
  std::memset(sc->y_full, 0, sizeof(orv_float) * (size_t)m);
  for (orv_int p = 0; p < sc->active_count; ++p) {
    orv_int i = sc->active_rows[p];
    sc->y_full[i] += z[n + p];
    if (sc->bound[i] != 0) sc->y_full[tr] -= sc->bound[i] * z[n + p];
  }
  products(w, sc, z, sc->y_full);
  for (orv_int j = 0; j < n; ++j) sc->resid[j] = sc->rhs[j] - (sc->px[j] + sc->aty[j]);
  for (orv_int p = 0; p < sc->active_count; ++p) {
    orv_int i = sc->active_rows[p];
    orv_float row = sc->ax[i] - (sc->bound[i] != 0 ? sc->bound[i] * sc->ax[tr] : 0.0);
    sc->resid[n + p] = sc->rhs[n + p] - row;
  }
  return _orv_norm_inf(sc->resid, sc->dim);
}

/* v <- S (S K_δ S)^-1 S v = K_δ^-1 v. */
orv_int kkt_solve(PolishScratch *sc, orv_float *v) {
  for (orv_int j = 0; j < sc->dim; ++j) v[j] *= sc->kkt_scale[j];
  orv_int info = orv_ldl_solve(sc->ldl, v);
  for (orv_int j = 0; j < sc->dim; ++j) v[j] *= sc->kkt_scale[j];
  return info;
}

/* Active duals of z moved onto the signs their cones ask for. */
void clip_duals(const PolishScratch *sc, orv_int n, orv_float *z) {
  for (orv_int p = 0; p < sc->active_count; ++p) {
    orv_int sign = sc->dual_sign[sc->active_rows[p]];
    if (sign == DUAL_NONNEG && z[n + p] < 0) z[n + p] = 0;
    if (sign == DUAL_NONPOS && z[n + p] > 0) z[n + p] = 0;
  }
}

/* Starts from z0 = (x0, y0 of the active rows) and takes
 * the steps z += K_δ^-1 (rhs - K z), K being the unregularised matrix: the
 * first one is the solve, the next refine_iter ones iterative refinement,
 * each kept only while it shrinks the residual.  Each step solves
 * K z' + Δ (z' - z) = rhs with Δ = diag(δI, -δI), a proximal step around
 * the current z, so where the KKT solution is not unique (several duals
 * fit a degenerate vertex, or P is singular along the active face) the
 * steps converge to the solution nearest the unpolished point, whose duals
 * already have the signs the cones ask for, rather than to the one nearest
 * zero.  After each step the active duals are moved back onto their signs,
 * so a dual that the system leaves free but the cone does not (a degenerate
 * row's, say) settles at zero while the others absorb its share.  0, or the
 * LAPACK info of a failed factorisation or solve. */
orv_int solve_refined(const OrvWork *w, const orv_float *x0, const orv_float *y0,
                      PolishScratch *sc, orv_int refine_iter) {
  orv_int n = w->data->n;
  orv_int info = orv_ldl_factor(sc->ldl);
  if (info != 0) return info;
  std::memcpy(sc->z, x0, sizeof(orv_float) * (size_t)n);
  for (orv_int p = 0; p < sc->active_count; ++p) sc->z[n + p] = y0[sc->active_rows[p]];
  orv_float res = kkt_residual(w, sc, sc->z);
  size_t bytes = sizeof(orv_float) * (size_t)sc->dim;
  for (orv_int it = 0; it <= refine_iter && res > 0; ++it) {
    if ((info = kkt_solve(sc, sc->resid)) != 0) return info;
    for (orv_int j = 0; j < sc->dim; ++j) sc->z_try[j] = sc->z[j] + sc->resid[j];
    clip_duals(sc, n, sc->z_try);
    orv_float res_try = kkt_residual(w, sc, sc->z_try);
    /* the first step is the solve itself and is always taken */
    if (it > 0 && !(res_try < res)) break;
    std::memcpy(sc->z, sc->z_try, bytes);
    res = res_try;
  }
  return 0;
}

/* Removes from the guess the rows whose dual the refinement had to hold at
 * zero: the system wanted a dual of the wrong sign there, so the row was
 * pressed against its bound only by the guess.  Returns how many left. */
orv_int drop_refused_rows(PolishScratch *sc, orv_int n) {
  orv_int kept = 0;
  for (orv_int p = 0; p < sc->active_count; ++p) {
    orv_int i = sc->active_rows[p];
    if (sc->dual_sign[i] != DUAL_FREE && sc->z[n + p] == 0) {
      sc->kkt_index[i] = -1;
      sc->bound[i] = 0;
      continue;
    }
    sc->kkt_index[i] = kept;
    sc->active_rows[kept++] = i;
  }
  orv_int dropped = sc->active_count - kept;
  sc->active_count = kept;
  return dropped;
}

/* The polished (x, y, s) from the KKT solution: inactive duals 0, active
 * duals with the sign their cone asks for, the box's scale dual fixed by
 * complementarity, and each slack the residual of its row moved into its
 * cone (active rows exactly at their bound). */
void rebuild_point(const OrvWork *w, PolishScratch *sc) {
  const OrvCone *k = w->cone;
  const OrvPolishWork *pw = w->polish_work;
  orv_int m = w->data->m, n = w->data->n, tr = box_scale_row(k);
  const orv_float *b = w->b_user;
  std::memcpy(sc->x, sc->z, sizeof(orv_float) * (size_t)n);
  std::memset(sc->y, 0, sizeof(orv_float) * (size_t)m);
  for (orv_int p = 0; p < sc->active_count; ++p) {
    orv_int i = sc->active_rows[p];
    orv_float v = sc->z[n + p];
    if (sc->dual_sign[i] == DUAL_NONNEG) v = std::fmax(v, 0.0);
    if (sc->dual_sign[i] == DUAL_NONPOS) v = std::fmin(v, 0.0);
    sc->y[i] = v;
  }
  std::memset(sc->ax, 0, sizeof(orv_float) * (size_t)m);
  _orv_accum_by_a(&sc->a_user, sc->x, sc->ax);
  for (orv_int i = 0; i < k->z; ++i) sc->s[i] = 0.0;
  for (orv_int i = k->z; i < k->z + k->l; ++i) {
    sc->s[i] = sc->kkt_index[i] >= 0 ? 0.0 : std::fmax(b[i] - sc->ax[i], 0.0);
  }
  if (tr < 0) return;
  orv_float t = std::fmax(b[tr] - sc->ax[tr], 0.0);
  /* y_t + sum_i y_i s_i / t = 0 with every s_i at the bound its dual
   * presses against: the box's share of s'y vanishes */
  orv_float lambda = 0;
  for (orv_int j = 0; j < pw->box_len; ++j) {
    orv_int i = tr + 1 + j;
    orv_float lower = pw->box_lower[j], upper = pw->box_upper[j];
    if (sc->kkt_index[i] >= 0) {
      sc->s[i] = t * sc->bound[i];
      lambda -= sc->y[i] * sc->bound[i];
    } else {
      orv_float v = b[i] - sc->ax[i];
      orv_float lo = scaled_bound(t, lower), hi = scaled_bound(t, upper);
      sc->s[i] = v < lo ? lo : (v > hi ? hi : v);
    }
  }
  sc->s[tr] = t;
  sc->y[tr] = lambda;
}

PointQuality quality(const OrvWork *w, PolishScratch *sc, const orv_float *x, const orv_float *y,
                     const orv_float *s) {
  orv_int m = w->data->m, n = w->data->n;
  products(w, sc, x, y);
  PointQuality q;
  orv_float pri = 0, dual = 0;
  for (orv_int i = 0; i < m; ++i) pri = std::fmax(pri, std::fabs(sc->ax[i] + s[i] - w->b_user[i]));
  for (orv_int j = 0; j < n; ++j)
    dual = std::fmax(dual, std::fabs(sc->px[j] + sc->aty[j] + w->c_user[j]));
  orv_float xpx = orv_dot(n, x, sc->px), ctx = orv_dot(n, x, w->c_user);
  orv_float bty = orv_dot(m, y, w->b_user);
  q.res_pri = pri;
  q.res_dual = dual;
  q.gap = std::fabs(xpx + ctx + bty);
  q.prl = max3(w->b_user_norm, _orv_norm_inf(s, m), _orv_norm_inf(sc->ax, m));
  q.drl = max3(w->c_user_norm, _orv_norm_inf(sc->px, n), _orv_norm_inf(sc->aty, n));
  q.grl = max3(std::fabs(xpx), std::fabs(ctx), std::fabs(bty));
  q.pobj = xpx / 2 + ctx;
  q.dobj = -xpx / 2 - bty;
  q.comp = std::fabs(orv_dot(m, s, y));
  return q;
}

bool all_finite(const orv_float *v, orv_int len) {
  for (orv_int i = 0; i < len; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

bool no_worse(orv_float after, orv_float before, orv_float scale) {
  return after <= before || after <= ROUNDING_LEVEL * std::fmax(scale, 1.0);
}

/* The one summary line of a verbose solve. */
void print_outcome(const char *what, const OrvInfo *before, const PointQuality *after) {
  orv_printf("polish: %s, res_pri %.2e -> %.2e, res_dual %.2e -> %.2e, gap %.2e -> %.2e\n", what,
             before->res_pri, after->res_pri, before->res_dual, after->res_dual, before->gap,
             after->gap);
}

/* The polish proper; returns the outcome, and leaves sol and info untouched
 * unless it is ACCEPTED. */
Outcome polish(OrvWork *w, OrvSolution *sol, OrvInfo *info, PolishScratch *sc, bool verbose) {
  orv_int m = w->data->m, n = w->data->n;
  if (!w->polish_work) {
    if (verbose) orv_printf("polish: skipped, only zero, nonnegative and box cones are polished\n");
    return NOT_ATTEMPTED;
  }
  if (info->status_val != ORV_SOLVED && info->status_val != ORV_SOLVED_INACCURATE) {
    if (verbose) orv_printf("polish: skipped, the solve found no solution to polish\n");
    return NOT_ATTEMPTED;
  }
  if (!alloc_scratch(w, sc)) {
    if (verbose) orv_printf("polish: rejected, out of memory\n");
    return REJECTED;
  }
  unscale_data(w, sc);
  sc->active_count = classify_rows(w, sol, info->res_dual, sc);
  if (sc->active_count < 0) {
    if (verbose) orv_printf("polish: skipped, the box cone's scale is not positive\n");
    return NOT_ATTEMPTED;
  }
  PointQuality after{};
  bool better = false;
  for (int guess = 0; guess < MAX_GUESSES && !better; ++guess) {
    /* a corrected guess only when the last one was refused and left rows to drop */
    if (guess > 0 && drop_refused_rows(sc, n) == 0) break;
    const orv_float *x0 = guess == 0 ? sol->x : sc->x, *y0 = guess == 0 ? sol->y : sc->y;
    if (guess == 0 && !alloc_kkt(sc, n)) {
      if (verbose) orv_printf("polish: rejected, out of memory\n");
      return REJECTED;
    }
    if (guess > 0) reset_kkt(sc, n);
    build_kkt(w, sc);
    orv_int lapack_info = solve_refined(w, x0, y0, sc, w->settings->polish_refine_iter);
    if (lapack_info != 0) {
      if (verbose)
        orv_printf("polish: rejected, KKT factorisation failed, info = %li\n", (long)lapack_info);
      return REJECTED;
    }
    rebuild_point(w, sc);
    after = quality(w, sc, sc->x, sc->y, sc->s);
    bool finite = all_finite(sc->x, n) && all_finite(sc->y, m) && all_finite(sc->s, m);
    better = finite && no_worse(after.res_pri, info->res_pri, after.prl) &&
             no_worse(after.res_dual, info->res_dual, after.drl) &&
             no_worse(after.gap, info->gap, after.grl);
  }
  if (verbose) print_outcome(better ? "accepted" : "rejected", info, &after);
  if (!better) return REJECTED;

  std::memcpy(sol->x, sc->x, sizeof(orv_float) * (size_t)n);
  std::memcpy(sol->y, sc->y, sizeof(orv_float) * (size_t)m);
  std::memcpy(sol->s, sc->s, sizeof(orv_float) * (size_t)m);
  info->res_pri = after.res_pri;
  info->res_dual = after.res_dual;
  info->gap = after.gap;
  info->pobj = after.pobj;
  info->dobj = after.dobj;
  info->comp_slack = after.comp;
  if (info->status_val == ORV_SOLVED_INACCURATE &&
      _orv_meets_tolerances(w->settings, after.res_pri, after.prl, after.res_dual, after.drl,
                            after.gap, after.grl)) {
    info->status_val = ORV_SOLVED;
    std::snprintf(info->status, sizeof(info->status), "solved");
  }
  return ACCEPTED;
}

}  // namespace

bool _orv_polish_applies(const OrvCone *k) {
  return k->qsize == 0 && k->ssize == 0 && k->cssize == 0 && k->ep == 0 && k->ed == 0 &&
         k->psize == 0;
}

void _orv_free_polish(OrvPolishWork *p) {
  if (!p) return;
  orv_free(p->box_lower);
  orv_free(p->box_upper);
  orv_free(p);
}

OrvPolishWork *_orv_init_polish(const OrvCone *k) {
  OrvPolishWork *p = orv_alloc<OrvPolishWork>(1);
  if (!p) return nullptr;
  p->box_len = k->bsize > 1 ? k->bsize - 1 : 0;
  p->box_lower = orv_alloc<orv_float>((size_t)p->box_len);
  p->box_upper = orv_alloc<orv_float>((size_t)p->box_len);
  if (!p->box_lower || !p->box_upper) {
    _orv_free_polish(p);
    return nullptr;
  }
  /* the same reading of "no bound" as the box projection's */
  for (orv_int j = 0; j < p->box_len; ++j) {
    p->box_lower[j] = k->bl[j] <= -_orv_box_infinity ? -INFINITY : k->bl[j];
    p->box_upper[j] = k->bu[j] >= _orv_box_infinity ? INFINITY : k->bu[j];
  }
  return p;
}

void _orv_polish(OrvWork *w, OrvSolution *sol, OrvInfo *info) {
  OrvTimer timer;
  _orv_tic(&timer);
  PolishScratch sc{};
  info->polish = polish(w, sol, info, &sc, w->settings->verbose != 0);
  free_scratch(&sc);
  /* a polish that was not attempted did no work worth reporting */
  info->polish_time = info->polish == NOT_ATTEMPTED ? 0.0 : _orv_tocq(&timer);
}
