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
 * error.  Two forms of the factorisation: beside a dense linear system, a
 * dense Bunch-Kaufman L D L' of the active rows; beside a sparse one, a
 * sparse L D L' of all rows in one pattern analysed at set-up, where an
 * inactive row is held apart by zero entries and a diagonal of -1 (its
 * dual then solves to zero), so that a new guess is only a numeric
 * factorisation. */
#include "core/polish.h"

#include <cmath>
#include <cstring>

#include "cones/cones.h"
#include "core/work.h"
#include "kernels/blas.h"
#include "kernels/kernels.h"
#include "linsys/dense/ldl.h"
#include "linsys/sparse/sparse_factor.h"
#include "linsys/dense/lin_sys.h"
#include "linsys/linear_system.h"
#include "normalize/normalize.h"
#include "platform/platform.h"
#include "platform/timer.h"

namespace {

/* The KKT matrix is factored after the symmetric diagonal scaling of the
 * equilibration (columns of A and P by E, rows of A by D), where A and P
 * have entries of order one; δ is relative to that.  An L D L' without
 * pivoting (the sparse form) loses about |A|^2 / δ times the unit roundoff
 * in the pivots of the rows, which must stay well below δ: at 1e-9 the
 * pivots of a degenerate guess (more active rows than variables) came out
 * with the wrong sign.  Iterative refinement removes δ's own error. */
constexpr orv_float KKT_REGULARIZATION = 1e-7;

/* A residual within this multiple of its scale is at the rounding level of
 * the data: such a polished residual counts as no worse, even when the
 * unpolished one happened to be smaller still (a gap of two nearly
 * cancelling objectives, say). */
constexpr orv_float ROUNDING_LEVEL = 1e-14;

/* Guesses tried in all: the first from the unpolished point, then, while the
 * polished point is refused, the guess corrected by it (rows whose dual the
 * refinement had to hold at zero dropped, rows it violates added); on
 * degenerate problems the second and third guesses are often the right
 * ones. */
constexpr int MAX_GUESSES = 4;

/* A polished point whose residuals are all below this multiple of one plus
 * their scales sits at the vertex its guess describes. */
constexpr orv_float EXACT_LEVEL = 1e-10;

/* Attempts during the iteration.  An iterate is near enough to try when
 * each of its caller-space residuals is below NEAR_THRESHOLD times one plus
 * the scale the convergence test weighs it by, and its guessed active set
 * has been the same at STABLE_CHECKS consecutive residual checks. */
constexpr orv_float NEAR_THRESHOLD = 1e-3;
constexpr orv_int STABLE_CHECKS = 2;
/* The attempts of a solve may cost this share of its iterations' cost: an
 * attempt starts only when the predicted cost of its first guess and that
 * of the attempts before it stay within it.  Costs are counted, not timed, so that
 * when a solve stops does not depend on the machine's load: a dense
 * factorisation of order d costs d^3/3 operations run at FACTOR_SPEEDUP
 * times the rate of the iteration's memory-bound ones, a sparse one its
 * multiply-adds at that rate. */
constexpr double ATTEMPT_BUDGET = 0.15;
constexpr double FACTOR_SPEEDUP = 8.0;
/* The polish of a warm start's point (setting polish_warm_start) may cost
 * this share of the previous solve's iterations: when it is accepted the
 * solve costs nothing more, so it may take more than an attempt during the
 * iteration; a solve that ended at its start point leaves the count of the
 * last solve that iterated, and before any solve one default check
 * interval is assumed. */
constexpr double WARM_START_BUDGET = 0.5;

/* Residuals of a candidate point and the scales the tolerances use. */
struct PointQuality {
  orv_float res_pri, res_dual, gap;
  orv_float prl, drl, grl;
  orv_float pobj, dobj, comp;
  bool rows_met;          /* the row_tolerances test (true when that is off) */
  bool ratios_known;      /* ratios measured (by the row_tolerances test) */
  OrvRowRatios ratios;    /* the worst row and column against their own terms */
};

enum Outcome : orv_int { NOT_ATTEMPTED = 0, ACCEPTED = 1, REJECTED = -1 };

/* Sign that the cone asks of an active row's dual. */
enum DualSign : orv_int { DUAL_FREE = 0, DUAL_NONNEG = 1, DUAL_NONPOS = -1 };

}  // namespace

/* Row arrays have m entries, column arrays n, KKT arrays `capacity`. */
struct OrvPolishWork {
  orv_int box_len;       /* bsize - 1 */
  orv_float *box_lower;  /* box_len entries, -INFINITY where there is no bound */
  orv_float *box_upper;  /* box_len entries, +INFINITY where there is no bound */
  OrvMatrix a_user;      /* A in the caller's units (own values, borrowed indices) */
  OrvMatrix p_user;      /* P likewise; x null when there is no P */
  orv_float *row_norm;   /* largest |A_ij| of each row */
  orv_float a_norm;      /* largest of row_norm */
  /* the active-set guess */
  orv_int *kkt_index;    /* position of an active row among the KKT's rows, -1 inactive */
  orv_int *dual_sign;    /* DualSign of an active row */
  orv_float *bound;      /* box rows: the bound an active row is held at; else 0 */
  orv_int *active_rows;  /* the row of each KKT position */
  orv_int active_count;
  /* the guess of the last residual check, and the one the KKT factor holds */
  orv_int *prev_index;
  orv_float *prev_bound;
  orv_int *factored_index;
  orv_float *factored_bound;
  bool factor_valid;
  orv_float *x0, *y0, *s0; /* the iterate an attempt starts from, tau divided out */
  orv_float *x, *y, *s;  /* the polished point */
  orv_float *x_kept, *y_kept, *s_kept; /* an accepted point while a corrected guess is tried */
  orv_float *ax;         /* rows */
  orv_float *px, *aty;   /* columns */
  orv_float *y_full;     /* rows: a KKT dual spread over the rows of A */
  /* the KKT system */
  orv_int dim;           /* n + active_count */
  orv_int capacity;      /* largest dim the KKT memory holds; 0 before any */
  orv_float *kkt_scale;  /* the diagonal scaling S: dense form by KKT position, sparse by row */
  /* the sparse form: all m rows in a fixed pattern, an inactive row held
   * apart by zero entries and a diagonal of -1 */
  OrvSparseFactor *kkt;  /* null in the dense form */
  orv_int kkt_entries;
  orv_float *kkt_values; /* one per entry */
  orv_float *full;       /* n + m: a KKT vector over every row */
  orv_int *scale_row_q;  /* entries of A in the box's scale row, and their columns */
  orv_int *scale_row_j;
  orv_int scale_row_len;
  double sparse_flops;   /* multiply-adds of one sparse factorisation */
  orv_float *rhs, *z, *z_try, *resid;
  OrvLdlWork *ldl;
  int blas_team;         /* BLAS threads for the factorisation */
  bool early;            /* attempts during the iteration prepared */
  double iter_cost;      /* operations of one iteration, for the budget */
  /* the attempts of the current solve */
  orv_int stable_checks;    /* consecutive checks with the current guess */
  bool guess_attempted;     /* the current guess was attempted already */
  orv_int last_attempt_iter;
  orv_int attempts;
  double spent;             /* operations of the attempts so far */
  orv_float time_ms;
  orv_int accepted_iter;    /* iteration of an accepted attempt, -1 */
  PointQuality accepted;    /* the point of that attempt */
  orv_int expected_iters;   /* iterations of the last solve that iterated */
  bool put_known;           /* a polished point replaced the solve's, its ratios known */
  OrvRowRatios put_ratios;
};

namespace {

void free_kkt(OrvPolishWork *sc) {
  orv_free(sc->kkt_scale);
  orv_free(sc->rhs);
  orv_free(sc->z);
  orv_free(sc->z_try);
  orv_free(sc->resid);
  orv_ldl_free(sc->ldl);
  orv_sparse_factor_free(sc->kkt);
  orv_free(sc->kkt_values);
  orv_free(sc->full);
  sc->kkt_scale = sc->rhs = sc->z = sc->z_try = sc->resid = sc->kkt_values = sc->full = nullptr;
  sc->ldl = nullptr;
  sc->kkt = nullptr;
  sc->capacity = 0;
  sc->factor_valid = false;
}

/* The vectors of KKT systems of order up to dim. */
bool alloc_kkt_vectors(OrvPolishWork *sc, orv_int dim) {
  size_t len = (size_t)dim;
  sc->kkt_scale = orv_alloc<orv_float>(len);
  sc->rhs = orv_alloc<orv_float>(len);
  sc->z = orv_alloc<orv_float>(len);
  sc->z_try = orv_alloc<orv_float>(len);
  sc->resid = orv_alloc<orv_float>(len);
  return sc->kkt_scale && sc->rhs && sc->z && sc->z_try && sc->resid;
}

/* Dense KKT memory for systems of order up to dim. */
bool alloc_kkt(OrvPolishWork *sc, orv_int dim) {
  free_kkt(sc);
  if (!alloc_kkt_vectors(sc, dim) || !(sc->ldl = orv_ldl_alloc(dim))) {
    free_kkt(sc);
    return false;
  }
  sc->capacity = dim;
  return true;
}

/* Row- and column-sized memory and the caller-space copies of A and P. */
bool alloc_vectors(const OrvData *d, OrvPolishWork *sc) {
  size_t m = (size_t)d->m, n = (size_t)d->n;
  sc->a_user = *d->A;
  sc->a_user.x = orv_alloc<orv_float>((size_t)d->A->p[d->n]);
  if (d->P) {
    sc->p_user = *d->P;
    sc->p_user.x = orv_alloc<orv_float>((size_t)d->P->p[d->n]);
  }
  orv_float **row_vectors[] = {&sc->row_norm, &sc->bound, &sc->prev_bound, &sc->factored_bound,
                               &sc->y0, &sc->s0, &sc->y, &sc->s, &sc->ax, &sc->y_full,
                               &sc->y_kept, &sc->s_kept};
  orv_float **col_vectors[] = {&sc->x0, &sc->x, &sc->px, &sc->aty, &sc->x_kept};
  orv_int **row_indices[] = {&sc->kkt_index, &sc->dual_sign, &sc->active_rows, &sc->prev_index,
                             &sc->factored_index};
  bool ok = sc->a_user.x && (!d->P || sc->p_user.x);
  for (orv_float **v : row_vectors) ok = (*v = orv_alloc<orv_float>(m)) && ok;
  for (orv_float **v : col_vectors) ok = (*v = orv_alloc<orv_float>(n)) && ok;
  for (orv_int **v : row_indices) ok = (*v = orv_alloc<orv_int>(m)) && ok;
  return ok;
}

/* The workspace holds the equilibrated Â = D A E and P̂ = E P E; the caller's
 * entries are recovered entry by entry, and the row norms of A taken from
 * them. */
void unscale_data(const OrvWork *w, OrvPolishWork *sc) {
  const OrvData *d = w->data;
  const OrvNormalization *nm = w->normalization;
  const OrvMatrix *A = d->A, *P = d->P;
  for (orv_int j = 0; j < A->n; ++j) {
    for (orv_int k = A->p[j]; k < A->p[j + 1]; ++k) {
      sc->a_user.x[k] = nm ? A->x[k] / (nm->row_scale[A->i[k]] * nm->col_scale[j]) : A->x[k];
    }
  }
  std::memset(sc->row_norm, 0, sizeof(orv_float) * (size_t)d->m);
  const OrvMatrix *Au = &sc->a_user;
  for (orv_int j = 0; j < Au->n; ++j) {
    for (orv_int q = Au->p[j]; q < Au->p[j + 1]; ++q) {
      orv_float v = std::fabs(Au->x[q]);
      if (v > sc->row_norm[Au->i[q]]) sc->row_norm[Au->i[q]] = v;
    }
  }
  sc->a_norm = _orv_norm_inf(sc->row_norm, d->m);
  if (!P) return;
  for (orv_int j = 0; j < P->n; ++j) {
    for (orv_int k = P->p[j]; k < P->p[j + 1]; ++k) {
      sc->p_user.x[k] = nm ? P->x[k] / (nm->col_scale[P->i[k]] * nm->col_scale[j]) : P->x[k];
    }
  }
}

/* ax = A x, px = P x, aty = A' y in the caller's units. */
void products(const OrvWork *w, OrvPolishWork *sc, const orv_float *x, const orv_float *y) {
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
 * nothing in place and the guess is left alone).  classify_measured reads
 * the products of (x, y) that classify_rows computes first. */
orv_int classify_measured(const OrvWork *w, const orv_float *x, const orv_float *y,
                          const orv_float *s, orv_float dual_noise, OrvPolishWork *sc) {
  const OrvData *d = w->data;
  const OrvCone *k = w->cone;
  const OrvPolishWork *pw = sc;
  orv_int m = d->m, n = d->n;

  orv_float a_norm = sc->a_norm;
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

orv_int classify_rows(const OrvWork *w, const orv_float *x, const orv_float *y,
                      const orv_float *s, orv_float dual_noise, OrvPolishWork *sc) {
  products(w, sc, x, y);
  return classify_measured(w, x, y, s, dual_noise, sc);
}

/* Lower triangle of S K_δ S, column-major with leading dimension dim, where
 * S = diag(E, D of the active rows), into the zeroed factor memory. */
void build_kkt(const OrvWork *w, OrvPolishWork *sc) {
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
}

/* The entries of the sparse form's matrix S K_δ S over every row, S =
 * diag(E, D), in a fixed order: P's (upper triangle), the diagonal of the
 * variables, A's below it, the box's scale row within each box row, the
 * diagonal of the rows.  An inactive row's entries are zero and its
 * diagonal -1.  With rows and cols, the pattern; with values, the values of
 * the current guess.  Returns the number of entries. */
orv_int sparse_entries(const OrvWork *w, const OrvPolishWork *sc, orv_int *rows, orv_int *cols,
                       orv_float *values) {
  const OrvData *d = w->data;
  const OrvNormalization *nm = w->normalization;
  orv_int n = d->n, m = d->m, tr = box_scale_row(w->cone);
  auto E = [&](orv_int j) { return nm ? nm->col_scale[j] : 1.0; };
  auto D = [&](orv_int i) { return nm ? nm->row_scale[i] : 1.0; };
  auto active = [&](orv_int i) { return sc->kkt_index[i] >= 0; };
  orv_int k = 0;
  auto put = [&](orv_int r, orv_int c, orv_float v) {
    if (rows) {
      rows[k] = r;
      cols[k] = c;
    }
    if (values) values[k] = v;
    ++k;
  };
  if (d->P) {
    const OrvMatrix *P = &sc->p_user;
    for (orv_int j = 0; j < n; ++j)
      for (orv_int q = P->p[j]; q < P->p[j + 1]; ++q)
        put(P->i[q], j, values ? P->x[q] * E(P->i[q]) * E(j) : 0.0);
  }
  for (orv_int j = 0; j < n; ++j) put(j, j, KKT_REGULARIZATION);
  const OrvMatrix *A = &sc->a_user;
  for (orv_int j = 0; j < n; ++j) {
    for (orv_int q = A->p[j]; q < A->p[j + 1]; ++q) {
      orv_int i = A->i[q];
      put(n + i, j, values && active(i) ? A->x[q] * D(i) * E(j) : 0.0);
    }
  }
  for (orv_int b = 0; b < sc->box_len; ++b) {
    orv_int i = tr + 1 + b;
    orv_float beta = values && active(i) ? sc->bound[i] : 0.0;
    for (orv_int t = 0; t < sc->scale_row_len; ++t) {
      orv_int j = sc->scale_row_j[t];
      put(n + i, j, beta != 0 ? -beta * A->x[sc->scale_row_q[t]] * D(i) * E(j) : 0.0);
    }
  }
  for (orv_int i = 0; i < m; ++i) put(n + i, n + i, values && active(i) ? -KKT_REGULARIZATION : -1.0);
  return k;
}

/* The right-hand side (-c, b̃) of the current guess. */
void build_rhs(const OrvWork *w, OrvPolishWork *sc) {
  orv_int n = w->data->n, tr = box_scale_row(w->cone);
  for (orv_int j = 0; j < n; ++j) sc->rhs[j] = -w->c_user[j];
  for (orv_int p = 0; p < sc->active_count; ++p) {
    orv_int i = sc->active_rows[p];
    sc->rhs[n + p] = w->b_user[i] - (sc->bound[i] != 0 ? sc->bound[i] * w->b_user[tr] : 0.0);
  }
}

/* resid = rhs - K z with the unregularised caller-space KKT matrix, applied
 * through the sparse A and P; returns its largest magnitude. */
orv_float kkt_residual(const OrvWork *w, OrvPolishWork *sc, const orv_float *z) {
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

/* v <- S (S K_δ S)^-1 S v = K_δ^-1 v.  The sparse form solves over every
 * row, the inactive ones' entries zero (and staying zero: nothing couples
 * them). */
orv_int kkt_solve(const OrvWork *w, OrvPolishWork *sc, orv_float *v) {
  if (!sc->kkt) {
    for (orv_int j = 0; j < sc->dim; ++j) v[j] *= sc->kkt_scale[j];
    orv_int info = orv_ldl_solve(sc->ldl, v);
    for (orv_int j = 0; j < sc->dim; ++j) v[j] *= sc->kkt_scale[j];
    return info;
  }
  orv_int n = w->data->n, m = w->data->m;
  const orv_float *S = sc->kkt_scale;
  std::memset(sc->full, 0, sizeof(orv_float) * (size_t)(n + m));
  for (orv_int j = 0; j < n; ++j) sc->full[j] = v[j] * S[j];
  for (orv_int p = 0; p < sc->active_count; ++p) {
    orv_int r = n + sc->active_rows[p];
    sc->full[r] = v[n + p] * S[r];
  }
  if (orv_sparse_factor_solve(sc->kkt, sc->full) != 0) return 1;
  for (orv_int j = 0; j < n; ++j) v[j] = sc->full[j] * S[j];
  for (orv_int p = 0; p < sc->active_count; ++p) {
    orv_int r = n + sc->active_rows[p];
    v[n + p] = sc->full[r] * S[r];
  }
  return 0;
}

/* Active duals of z moved onto the signs their cones ask for. */
void clip_duals(const OrvPolishWork *sc, orv_int n, orv_float *z) {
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
 * LAPACK info of a failed solve. */
orv_int solve_refined(const OrvWork *w, const orv_float *x0, const orv_float *y0,
                      OrvPolishWork *sc, orv_int refine_iter) {
  orv_int n = w->data->n, info = 0;
  std::memcpy(sc->z, x0, sizeof(orv_float) * (size_t)n);
  for (orv_int p = 0; p < sc->active_count; ++p) sc->z[n + p] = y0[sc->active_rows[p]];
  orv_float res = kkt_residual(w, sc, sc->z);
  size_t bytes = sizeof(orv_float) * (size_t)sc->dim;
  for (orv_int it = 0; it <= refine_iter && res > 0; ++it) {
    if ((info = kkt_solve(w, sc, sc->resid)) != 0) return info;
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
orv_int drop_refused_rows(OrvPolishWork *sc, orv_int n) {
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

/* Adds to the guess the rows the polished point violates by more than
 * threshold (ax holding A x of that point): a nonnegative row with
 * A_i x > b_i, a box row outside [t lower, t upper] on the side of a finite
 * bound.  Such a row was left out by the guess, and the refinement cannot
 * see it.  Returns how many were added; the active rows stay in ascending
 * order. */
orv_int add_violated_rows(const OrvWork *w, OrvPolishWork *sc, orv_float threshold) {
  const OrvCone *k = w->cone;
  const orv_float *b = w->b_user, *ax = sc->ax;
  orv_int m = w->data->m, tr = box_scale_row(k), added = 0;
  auto add = [&](orv_int i, orv_int sign, orv_float bound) {
    sc->kkt_index[i] = 0; /* numbered below */
    sc->dual_sign[i] = sign;
    sc->bound[i] = bound;
    ++added;
  };
  for (orv_int i = k->z; i < k->z + k->l; ++i) {
    if (sc->kkt_index[i] < 0 && ax[i] - b[i] > threshold) add(i, DUAL_NONNEG, 0.0);
  }
  orv_float t = tr < 0 ? 0.0 : b[tr] - ax[tr];
  for (orv_int j = 0; t > 0 && j < sc->box_len; ++j) {
    orv_int i = tr + 1 + j;
    if (sc->kkt_index[i] >= 0) continue;
    orv_float lower = sc->box_lower[j], upper = sc->box_upper[j], v = b[i] - ax[i];
    if (std::isfinite(lower) && t * lower - v > threshold) {
      add(i, lower == upper ? DUAL_FREE : DUAL_NONNEG, lower);
    } else if (std::isfinite(upper) && v - t * upper > threshold) {
      add(i, lower == upper ? DUAL_FREE : DUAL_NONPOS, upper);
    }
  }
  if (added == 0) return 0;
  orv_int count = 0;
  for (orv_int i = 0; i < m; ++i) {
    if (sc->kkt_index[i] < 0) continue;
    sc->kkt_index[i] = count;
    sc->active_rows[count++] = i;
  }
  sc->active_count = count;
  return added;
}

/* The polished (x, y, s) from the KKT solution: inactive duals 0, active
 * duals with the sign their cone asks for, the box's scale dual fixed by
 * complementarity, and each slack the residual of its row moved into its
 * cone (active rows exactly at their bound). */
void rebuild_point(const OrvWork *w, OrvPolishWork *sc) {
  const OrvCone *k = w->cone;
  const OrvPolishWork *pw = sc;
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

PointQuality quality(const OrvWork *w, OrvPolishWork *sc, const orv_float *x, const orv_float *y,
                     const orv_float *s) {
  orv_int m = w->data->m, n = w->data->n;
  products(w, sc, x, y);
  PointQuality q;
  orv_float pri = 0, dual = 0;
  for (orv_int i = 0; i < m; ++i) pri = std::fmax(pri, std::fabs(sc->ax[i] + s[i] - w->b_user[i]));
  for (orv_int j = 0; j < n; ++j)
    dual = std::fmax(dual, std::fabs(sc->px[j] + sc->aty[j] + w->c_user[j]));
  q.ratios_known = w->settings->row_tolerances && w->row_terms;
  if (q.ratios_known) q.ratios = _orv_row_tolerance_ratios(w, x, y, s, 1.0);
  q.rows_met = !q.ratios_known || (q.ratios.row_ratio < 1 && q.ratios.col_ratio < 1);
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

/* Operations of one factorisation and of the solves and products of one
 * guess, in the units of OrvPolishWork::iter_cost: a dense factorisation of
 * order d costs d^3/3 operations at FACTOR_SPEEDUP times the iteration's
 * rate, a sparse one its multiply-adds at that rate. */
double factor_cost(const OrvPolishWork *sc, orv_int dim) {
  if (sc->kkt) return sc->sparse_flops;
  return (double)dim * dim * dim / 3.0 / FACTOR_SPEEDUP;
}

double solves_cost(const OrvWork *w, const OrvPolishWork *sc, orv_int dim) {
  const OrvData *d = w->data;
  double products = 4.0 * (double)d->A->p[d->n] + (d->P ? 2.0 * (double)d->P->p[d->n] : 0.0) +
                    10.0 * (double)(d->n + d->m);
  double solve = sc && sc->kkt ? 4.0 * orv_sparse_factor_nnz_l(sc->kkt) : 2.0 * dim * dim;
  return (double)(w->settings->polish_refine_iter + 2) * (solve + products);
}

bool same_guess(const OrvPolishWork *sc, const orv_int *index, const orv_float *bound, orv_int m) {
  return std::memcmp(sc->kkt_index, index, sizeof(orv_int) * (size_t)m) == 0 &&
         std::memcmp(sc->bound, bound, sizeof(orv_float) * (size_t)m) == 0;
}

/* Predicted cost of the current guess: its factorisation unless the factor
 * kept is of the same guess, and its solves. */
double guess_cost(const OrvWork *w, const OrvPolishWork *sc) {
  orv_int m = w->data->m, dim = w->data->n + sc->active_count;
  bool kept = sc->factor_valid && same_guess(sc, sc->factored_index, sc->factored_bound, m);
  return (kept ? 0.0 : factor_cost(sc, dim)) + solves_cost(w, sc, dim);
}

/* The KKT scaling S of the sparse form, by row (set once). */
void sparse_scale(const OrvWork *w, OrvPolishWork *sc) {
  const OrvNormalization *nm = w->normalization;
  orv_int n = w->data->n, m = w->data->m;
  for (orv_int j = 0; j < n; ++j) sc->kkt_scale[j] = nm ? nm->col_scale[j] : 1.0;
  for (orv_int i = 0; i < m; ++i) sc->kkt_scale[n + i] = nm ? nm->row_scale[i] : 1.0;
}

/* The factor of the current guess's KKT matrix: the one kept when it is of
 * the same guess (the matrix depends on nothing else), else built and
 * factored anew.  0, the LAPACK info of the dense form, or the sparse
 * form's code (1 a zero pivot, 2 pivots of the wrong sign). */
orv_int factor_guess(const OrvWork *w, OrvPolishWork *sc) {
  orv_int m = w->data->m, n = w->data->n;
  sc->dim = n + sc->active_count;
  if (sc->factor_valid && same_guess(sc, sc->factored_index, sc->factored_bound, m)) return 0;
  sc->factor_valid = false;
  orv_int info;
  if (sc->kkt) {
    sparse_entries(w, sc, nullptr, nullptr, sc->kkt_values);
    orv_sparse_factor_load(sc->kkt, sc->kkt_values);
    info = orv_sparse_factor_factor(sc->kkt);
    /* quasi-definite: n positive pivots, then m negative ones */
    if (info == 0 && (orv_sparse_factor_wrong_signs(sc->kkt, 0, n, 1) != 0 ||
                      orv_sparse_factor_wrong_signs(sc->kkt, n, m, -1) != 0))
      info = 2;
  } else {
    if (orv_ldl_reset(sc->ldl, sc->dim) != 0) return -1;
    build_kkt(w, sc);
    BlasTeamWindow team(sc->blas_team);
    info = orv_ldl_factor(sc->ldl);
  }
  sc->spent += factor_cost(sc, sc->dim);
  if (info != 0) return info;
  std::memcpy(sc->factored_index, sc->kkt_index, sizeof(orv_int) * (size_t)m);
  std::memcpy(sc->factored_bound, sc->bound, sizeof(orv_float) * (size_t)m);
  sc->factor_valid = true;
  return 0;
}

/* How a run of guesses ended. */
enum GuessEnd { GUESS_ACCEPTED, GUESS_REFUSED, GUESS_NO_ROOM, GUESS_FAILED };

/* Largest of the three residuals of q relative to one plus its scale. */
orv_float relative_error(const PointQuality &q) {
  return max3(q.res_pri / (1 + q.prl), q.res_dual / (1 + q.drl), q.gap / (1 + q.grl));
}

void keep_point(OrvPolishWork *sc, orv_int m, orv_int n, bool back) {
  size_t xb = sizeof(orv_float) * (size_t)n, yb = sizeof(orv_float) * (size_t)m;
  if (back) {
    std::memcpy(sc->x, sc->x_kept, xb);
    std::memcpy(sc->y, sc->y_kept, yb);
    std::memcpy(sc->s, sc->s_kept, yb);
  } else {
    std::memcpy(sc->x_kept, sc->x, xb);
    std::memcpy(sc->y_kept, sc->y, yb);
    std::memcpy(sc->s_kept, sc->s, yb);
  }
}

/* The guesses of one polish: the first is the classified one, starting the
 * refinement from (x0, y0); then the guess corrected by the point just
 * polished, and starting from it: the rows whose dual the refinement had to
 * hold at zero dropped, the violated rows added.  While the polished point
 * is refused by accept, the rows violated by more than half of pri_target
 * (the primal residual it should meet) are added.  An accepted point above
 * the rounding level (EXACT_LEVEL) is kept while a guess corrected by its
 * worst violations is tried too: a guess that missed a row can still meet a
 * loose tolerance, and one more solve usually finds the exact vertex; the
 * more exact of the two is the result.  may_grow lets the KKT memory grow
 * for a larger guess (outside the iteration only).  A corrected guess is
 * tried only while the operations spent and its predicted cost stay within
 * budget (infinite: no bound).  On GUESS_FAILED, *lapack_info says why. */
template <typename Accept, typename Target>
GuessEnd run_guesses(const OrvWork *w, OrvPolishWork *sc, const orv_float *x0,
                     const orv_float *y0, bool may_grow, double budget, Accept accept,
                     Target pri_target, PointQuality *after, orv_int *lapack_info) {
  orv_int m = w->data->m, n = w->data->n;
  bool kept = false;
  PointQuality kept_quality{};
  auto end = [&](GuessEnd why) {
    if (!kept) return why;
    if (why != GUESS_ACCEPTED || relative_error(*after) > relative_error(kept_quality)) {
      keep_point(sc, m, n, true);
      *after = kept_quality;
    }
    return GUESS_ACCEPTED;
  };
  for (int guess = 0; guess < MAX_GUESSES; ++guess) {
    /* a corrected guess only when the last one left rows to change */
    if (guess > 0) {
      orv_int dropped = drop_refused_rows(sc, n);
      orv_float threshold = 0.5 * (kept ? after->res_pri : pri_target(*after));
      if (dropped + add_violated_rows(w, sc, threshold) == 0) break;
      if (sc->spent + guess_cost(w, sc) > budget) break;
    }
    if (n + sc->active_count > sc->capacity &&
        (!may_grow || !alloc_kkt(sc, n + sc->active_count))) {
      return end(GUESS_NO_ROOM);
    }
    const orv_float *xs = guess == 0 ? x0 : sc->x, *ys = guess == 0 ? y0 : sc->y;
    if ((*lapack_info = factor_guess(w, sc)) != 0) return end(GUESS_FAILED);
    build_rhs(w, sc);
    *lapack_info = solve_refined(w, xs, ys, sc, w->settings->polish_refine_iter);
    sc->spent += solves_cost(w, sc, sc->dim);
    if (*lapack_info != 0) return end(GUESS_FAILED);
    rebuild_point(w, sc);
    PointQuality q = quality(w, sc, sc->x, sc->y, sc->s);
    bool finite = all_finite(sc->x, n) && all_finite(sc->y, m) && all_finite(sc->s, m);
    bool accepted = finite && accept(q);
    if (kept) {
      /* the corrected guess of an accepted point: its own result either way */
      *after = q;
      return end(accepted ? GUESS_ACCEPTED : GUESS_REFUSED);
    }
    *after = q;
    if (accepted && relative_error(q) <= EXACT_LEVEL) return GUESS_ACCEPTED;
    if (accepted) {
      keep_point(sc, m, n, false);
      kept_quality = q;
      kept = true;
    }
  }
  return end(GUESS_REFUSED);
}

bool meets_tolerances(const OrvSettings *stgs, const PointQuality &q) {
  return _orv_meets_tolerances(stgs, q.res_pri, q.prl, q.res_dual, q.drl, q.gap, q.grl) &&
         q.rows_met;
}

/* The polished point into sol, its residuals and objectives into info. */
void put_point(const OrvWork *w, OrvPolishWork *sc, OrvSolution *sol, const PointQuality &q,
               OrvInfo *info) {
  orv_int m = w->data->m, n = w->data->n;
  sc->put_known = q.ratios_known;
  sc->put_ratios = q.ratios;
  std::memcpy(sol->x, sc->x, sizeof(orv_float) * (size_t)n);
  std::memcpy(sol->y, sc->y, sizeof(orv_float) * (size_t)m);
  std::memcpy(sol->s, sc->s, sizeof(orv_float) * (size_t)m);
  info->res_pri = q.res_pri;
  info->res_dual = q.res_dual;
  info->gap = q.gap;
  info->pobj = q.pobj;
  info->dobj = q.dobj;
  info->comp_slack = q.comp;
}

/* The polish of the point a solve ends with; returns the outcome, and leaves
 * sol and info untouched unless it is ACCEPTED. */
Outcome final_polish(OrvWork *w, OrvSolution *sol, OrvInfo *info, bool verbose) {
  OrvPolishWork *sc = w->polish_work;
  if (!sc) {
    if (verbose) orv_printf("polish: skipped, only zero, nonnegative and box cones are polished\n");
    return NOT_ATTEMPTED;
  }
  if (info->status_val != ORV_SOLVED && info->status_val != ORV_SOLVED_INACCURATE) {
    if (verbose) orv_printf("polish: skipped, the solve found no solution to polish\n");
    return NOT_ATTEMPTED;
  }
  sc->active_count = classify_rows(w, sol->x, sol->y, sol->s, info->res_dual, sc);
  if (sc->active_count < 0) {
    if (verbose) orv_printf("polish: skipped, the box cone's scale is not positive\n");
    return NOT_ATTEMPTED;
  }
  /* a solved point already meets what was asked, and at the time limit the
   * caller's time is up: with polish_if_cheap such a point is polished only
   * within the budget the attempts during the iteration have, its
   * corrected guesses too (each a factorisation: the polish of a
   * 30,000-variable portfolio QP's point took 12-15 s past a 30 s limit) */
  const bool held = w->settings->polish_if_cheap &&
                    (info->status_val == ORV_SOLVED || w->time_limit_hit);
  const double budget = held ? ATTEMPT_BUDGET * (double)info->iter * sc->iter_cost : INFINITY;
  if (sc->spent + guess_cost(w, sc) > budget) {
    if (verbose)
      orv_printf("polish: skipped, the point is %s and a polish would cost more than 15%% of "
                 "its iterations\n",
                 info->status_val == ORV_SOLVED ? "solved" : "at the time limit");
    return NOT_ATTEMPTED;
  }
  sc->attempts += 1;
  PointQuality after{};
  orv_int lapack_info = 0;
  /* a solved point met the row_tolerances test too; its polished point
   * must keep it (the plain measures can improve while a small row goes
   * violated: a production plan's vertex 8.9e-4 off the optimum) */
  const bool solved = info->status_val == ORV_SOLVED;
  auto no_worse_point = [&](const PointQuality &q) {
    return no_worse(q.res_pri, info->res_pri, q.prl) &&
           no_worse(q.res_dual, info->res_dual, q.drl) && no_worse(q.gap, info->gap, q.grl) &&
           (!solved || q.rows_met);
  };
  auto pri_target = [&](const PointQuality &q) {
    orv_float tol = w->settings->eps_abs + w->settings->eps_rel * q.prl;
    return std::fmin(tol, std::fmax(info->res_pri, ROUNDING_LEVEL * std::fmax(q.prl, 1.0)));
  };
  GuessEnd end = run_guesses(w, sc, sol->x, sol->y, true, budget, no_worse_point, pri_target,
                             &after, &lapack_info);
  if (end == GUESS_NO_ROOM) {
    if (verbose) orv_printf("polish: rejected, out of memory\n");
    return REJECTED;
  }
  if (end == GUESS_FAILED) {
    if (verbose)
      orv_printf("polish: rejected, KKT factorisation failed, info = %li\n", (long)lapack_info);
    return REJECTED;
  }
  bool better = end == GUESS_ACCEPTED;
  if (verbose) print_outcome(better ? "accepted" : "rejected", info, &after);
  if (!better) return REJECTED;

  put_point(w, sc, sol, after, info);
  if (info->status_val == ORV_SOLVED_INACCURATE && meets_tolerances(w->settings, after)) {
    info->status_val = ORV_SOLVED;
    std::snprintf(info->status, sizeof(info->status), "solved");
  }
  return ACCEPTED;
}

/* Whether the caller-space residuals of the last check are within
 * NEAR_THRESHOLD of the point they measure, on the convergence test's
 * scales. */
bool near_solution(const OrvWork *w) {
  const OrvResiduals *r = w->residuals;
  if (!_orv_tau_measures_point(r->tau)) return false;
  orv_float prl, drl, grl;
  _orv_tolerance_scales(w, &prl, &drl, &grl);
  return r->res_pri <= NEAR_THRESHOLD * (1 + prl) && r->res_dual <= NEAR_THRESHOLD * (1 + drl) &&
         r->gap <= NEAR_THRESHOLD * (1 + grl);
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
  orv_free(p->a_user.x);
  orv_free(p->p_user.x);
  orv_float *row_vectors[] = {p->row_norm, p->bound, p->prev_bound, p->factored_bound, p->y0,
                              p->s0, p->y, p->s, p->ax, p->y_full, p->x0, p->x, p->px, p->aty,
                              p->x_kept, p->y_kept, p->s_kept};
  for (orv_float *v : row_vectors) orv_free(v);
  orv_int *indices[] = {p->kkt_index, p->dual_sign, p->active_rows, p->prev_index,
                        p->factored_index, p->scale_row_q, p->scale_row_j};
  for (orv_int *v : indices) orv_free(v);
  free_kkt(p);
  orv_free(p);
}

namespace {

/* The sparse form: the box's scale row located, the pattern analysed and
 * the memory of every guess taken.  False (the form not set up) on
 * allocation failure or an order beyond the factorisation's indices. */
bool init_sparse(const OrvWork *w, OrvPolishWork *p) {
  const OrvMatrix *A = &p->a_user;
  orv_int n = w->data->n, m = w->data->m, tr = box_scale_row(w->cone);
  if (tr >= 0) {
    for (orv_int q = 0; q < A->p[n]; ++q) p->scale_row_len += A->i[q] == tr;
    p->scale_row_q = orv_alloc<orv_int>((size_t)p->scale_row_len);
    p->scale_row_j = orv_alloc<orv_int>((size_t)p->scale_row_len);
    if (!p->scale_row_q || !p->scale_row_j) return false;
    orv_int t = 0;
    for (orv_int j = 0; j < n; ++j)
      for (orv_int q = A->p[j]; q < A->p[j + 1]; ++q)
        if (A->i[q] == tr) {
          p->scale_row_q[t] = q;
          p->scale_row_j[t++] = j;
        }
  }
  double entries = (double)sparse_entries(w, p, nullptr, nullptr, nullptr);
  constexpr double INDEX_LIMIT = 2147483647.0;
  if ((double)n + (double)m > INDEX_LIMIT || entries > INDEX_LIMIT) return false;
  p->kkt_entries = (orv_int)entries;
  orv_int *rows = orv_alloc<orv_int>((size_t)entries), *cols = orv_alloc<orv_int>((size_t)entries);
  if (rows && cols) {
    sparse_entries(w, p, rows, cols, nullptr);
    /* the iteration's KKT factor has the pattern of every row's, and so its
     * ordering (the box's scale row aside, which adds entries only when A
     * has some in that row) */
    p->kkt = orv_sparse_factor_analyse_ordered(n + m, p->kkt_entries, rows, cols, ORV_SPARSE_LDLT,
                                               orv_lin_sys_kkt_ordering(w->lin_sys));
  }
  orv_free(rows);
  orv_free(cols);
  p->kkt_values = orv_alloc<orv_float>((size_t)entries);
  p->full = orv_alloc<orv_float>((size_t)(n + m));
  if (!p->kkt || !p->kkt_values || !p->full || !alloc_kkt_vectors(p, n + m)) {
    free_kkt(p);
    return false;
  }
  sparse_scale(w, p);
  p->sparse_flops = orv_sparse_factor_flops(p->kkt);
  p->capacity = n + m;
  return true;
}

}  // namespace

OrvPolishWork *_orv_init_polish(const OrvWork *w, const OrvCone *k, size_t lin_sys_bytes,
                                OrvPolishForm form) {
  OrvPolishWork *p = orv_alloc<OrvPolishWork>(1);
  if (!p) return nullptr;
  const OrvData *d = w->data;
  p->box_len = k->bsize > 1 ? k->bsize - 1 : 0;
  p->box_lower = orv_alloc<orv_float>((size_t)p->box_len);
  p->box_upper = orv_alloc<orv_float>((size_t)p->box_len);
  if (!p->box_lower || !p->box_upper || !alloc_vectors(d, p)) {
    _orv_free_polish(p);
    return nullptr;
  }
  /* the same reading of "no bound" as the box projection's */
  for (orv_int j = 0; j < p->box_len; ++j) {
    p->box_lower[j] = k->bl[j] <= -_orv_box_infinity ? -INFINITY : k->bl[j];
    p->box_upper[j] = k->bu[j] >= _orv_box_infinity ? INFINITY : k->bu[j];
  }
  unscale_data(w, p);
  p->blas_team = _orv_blas_team_for(w->data->A);
  p->iter_cost = 2.0 * (double)lin_sys_bytes / sizeof(orv_float) + solves_cost(w, nullptr, 0) /
                 (double)(w->settings->polish_refine_iter + 2);

  /* Two forms of the KKT factor.  The sparse one holds every row in one
   * pattern analysed here, so any guess fits and a new guess is only a
   * numeric factorisation.  The dense one gets memory as large as the
   * iteration's linear system holds (or a few tens of megabytes) allows, up
   * to every row; the attempts during the iteration are prepared when it
   * holds at least the equalities and n more rows (a non-degenerate
   * vertex's worth; a degenerate vertex has more active rows, which is why
   * it takes all it may), and a larger guess waits for the polish after
   * the iteration, which may allocate.  The form asked for is taken where
   * it can be (the dense one where its memory fits), AUTO by the predicted
   * cost of a factorisation. */
  orv_int n = d->n, m = d->m;
  constexpr double SMALL_KKT_BYTES = 64.0 * 1024 * 1024;
  double budget = std::fmax(SMALL_KKT_BYTES, (double)lin_sys_bytes);
  double fit = std::floor(std::sqrt(budget / sizeof(orv_float))) - n;
  orv_int rows = fit >= m ? m : (orv_int)std::fmax(fit, 0.0);
  orv_int vertex = k->z + n < m ? k->z + n : m;
  double kkt_bytes = (double)sizeof(orv_float) * (double)(n + vertex) * (double)(n + vertex);
  bool dense_fits = rows >= vertex;
  if ((form != ORV_POLISH_KKT_DENSE || !dense_fits) && init_sparse(w, p)) {
    double dense_flops = (double)(n + vertex) * (n + vertex) * (n + vertex) / 3.0 / FACTOR_SPEEDUP;
    if (form == ORV_POLISH_KKT_AUTO && dense_fits && dense_flops < p->sparse_flops) {
      free_kkt(p);
    } else {
      p->early = true;
    }
  }
  if (!p->kkt && rows >= vertex) p->early = alloc_kkt(p, n + rows);
  if (!p->early && w->settings->verbose) {
    orv_printf("polish: no attempts during the iteration, their KKT factor would need %.1f GiB\n",
               kkt_bytes / 1073741824.0);
  }
  p->expected_iters = ORV_DEFAULT_CHECK_INTERVAL;
  _orv_polish_start(p);
  return p;
}

void _orv_polish_start(OrvPolishWork *p) {
  if (!p) return;
  p->stable_checks = 0;
  p->guess_attempted = false;
  p->last_attempt_iter = 0;
  p->attempts = 0;
  p->spent = 0;
  p->time_ms = 0;
  p->accepted_iter = -1;
  p->put_known = false;
}

bool _orv_polish_point_ratios(const OrvPolishWork *p, OrvRowRatios *out) {
  if (!p || !p->put_known) return false;
  *out = p->put_ratios;
  return true;
}

bool _orv_polish_accepted_early(const OrvPolishWork *p) { return p && p->accepted_iter >= 0; }

namespace {

/* The point of the last residual check (homogeneous: tau divided out here)
 * into x0, y0, s0, and its guessed active rows: classify_rows' count. */
orv_int classify_checked_point(const OrvWork *w, OrvPolishWork *sc) {
  orv_int m = w->data->m, n = w->data->n;
  const OrvResiduals *r = w->residuals;
  const OrvSolution *h = w->sol;
  orv_float inv_tau = 1.0 / r->tau;
  for (orv_int j = 0; j < n; ++j) sc->x0[j] = h->x[j] * inv_tau;
  for (orv_int i = 0; i < m; ++i) {
    sc->y0[i] = h->y[i] * inv_tau;
    sc->s0[i] = h->s[i] * inv_tau;
  }
  return classify_rows(w, sc->x0, sc->y0, sc->s0, r->res_dual, sc);
}

/* The guesses from (x0, y0) within budget; true, the point kept as the
 * solve's with iter as its iteration, when one meets the tolerances. */
bool attempt_guesses(OrvWork *w, OrvPolishWork *sc, orv_int iter, double budget) {
  OrvTimer timer;
  _orv_tic(&timer);
  sc->attempts += 1;
  PointQuality after{};
  orv_int lapack_info = 0;
  auto meets = [&](const PointQuality &q) { return meets_tolerances(w->settings, q); };
  auto pri_target = [&](const PointQuality &q) {
    return w->settings->eps_abs + w->settings->eps_rel * q.prl;
  };
  GuessEnd end =
      run_guesses(w, sc, sc->x0, sc->y0, false, budget, meets, pri_target, &after, &lapack_info);
  sc->time_ms += _orv_tocq(&timer);
  if (end != GUESS_ACCEPTED) return false;
  sc->accepted_iter = iter;
  sc->accepted = after;
  return true;
}

}  // namespace

bool _orv_polish_attempt(OrvWork *w, orv_int iter) {
  OrvPolishWork *sc = w->polish_work;
  if (!sc || !sc->early || sc->accepted_iter >= 0) return false;
  if (!near_solution(w)) {
    sc->stable_checks = 0;
    return false;
  }
  orv_int m = w->data->m, n = w->data->n;
  orv_int count = classify_checked_point(w, sc);
  if (count < 0) {
    sc->stable_checks = 0;
    return false;
  }
  sc->active_count = count;
  if (sc->stable_checks > 0 && same_guess(sc, sc->prev_index, sc->prev_bound, m)) {
    sc->stable_checks += 1;
  } else {
    sc->stable_checks = 1;
    sc->guess_attempted = false;
    std::memcpy(sc->prev_index, sc->kkt_index, sizeof(orv_int) * (size_t)m);
    std::memcpy(sc->prev_bound, sc->bound, sizeof(orv_float) * (size_t)m);
  }
  if (sc->stable_checks < STABLE_CHECKS || n + count > sc->capacity) return false;
  /* a guess tried before is tried again only after as many iterations again */
  if (sc->guess_attempted && iter < 2 * sc->last_attempt_iter) return false;
  /* an attempt starts when its first guess fits in the budget; its
   * corrections may overrun it, and the next attempt then waits */
  double budget = ATTEMPT_BUDGET * (double)iter * sc->iter_cost;
  if (sc->spent + guess_cost(w, sc) > budget) return false;
  sc->guess_attempted = true;
  sc->last_attempt_iter = iter;
  return attempt_guesses(w, sc, iter, INFINITY);
}

bool _orv_polish_warm_start(OrvWork *w, const OrvSolution *start) {
  OrvPolishWork *sc = w->polish_work;
  if (!sc || !sc->early || sc->accepted_iter >= 0) return false;
  orv_int m = w->data->m, n = w->data->n;
  /* (a certificate's NaN entries start at 0, as the iteration's do) */
  auto finite = [](orv_float v) { return std::isfinite(v) ? v : 0.0; };
  for (orv_int j = 0; j < n; ++j) sc->x0[j] = finite(start->x[j]);
  for (orv_int i = 0; i < m; ++i) {
    sc->y0[i] = finite(start->y[i]);
    sc->s0[i] = finite(start->s[i]);
  }
  /* the duals are known to the point's own dual residual */
  products(w, sc, sc->x0, sc->y0);
  orv_float dual_noise = 0;
  for (orv_int j = 0; j < n; ++j)
    dual_noise = std::fmax(dual_noise, std::fabs(sc->px[j] + sc->aty[j] + w->c_user[j]));
  orv_int count = classify_measured(w, sc->x0, sc->y0, sc->s0, dual_noise, sc);
  if (count < 0 || n + count > sc->capacity) return false;
  sc->active_count = count;
  /* unlike an attempt during the iteration, its corrections stay within
   * the budget too: a refused start is pure cost */
  const double budget = WARM_START_BUDGET * (double)sc->expected_iters * sc->iter_cost;
  if (sc->spent + guess_cost(w, sc) > budget) return false;
  if (attempt_guesses(w, sc, 0, budget)) return true;
  /* the attempts during the iteration keep their own budget, so that a
   * refused start leaves the solve to end where it would have */
  sc->spent = 0;
  return false;
}

void _orv_polish(OrvWork *w, OrvSolution *sol, OrvInfo *info) {
  OrvTimer timer;
  _orv_tic(&timer);
  OrvPolishWork *sc = w->polish_work;
  bool verbose = w->settings->verbose != 0;
  orv_float final_ms = 0;
  if (_orv_polish_accepted_early(sc)) {
    put_point(w, sc, sol, sc->accepted, info);
    info->polish = ACCEPTED;
    info->polish_iter = sc->accepted_iter;
    if (verbose)
      orv_printf("polish: accepted at iteration %li (attempt %li), res_pri %.2e, res_dual %.2e, "
                 "gap %.2e\n",
                 (long)sc->accepted_iter, (long)sc->attempts, info->res_pri, info->res_dual,
                 info->gap);
  } else {
    Outcome outcome = final_polish(w, sol, info, verbose);
    /* a polish that was not attempted did no work worth reporting */
    if (outcome != NOT_ATTEMPTED) final_ms = _orv_tocq(&timer);
    /* rejected attempts during the iteration make a rejected polish */
    info->polish = outcome == NOT_ATTEMPTED && sc && sc->attempts > 0 ? REJECTED : outcome;
    info->polish_iter = outcome == ACCEPTED ? info->iter : -1;
  }
  info->polish_attempts = sc ? sc->attempts : 0;
  info->polish_time = (sc ? sc->time_ms : 0.0) + final_ms;
  if (sc && info->iter > 0) sc->expected_iters = info->iter;
}
