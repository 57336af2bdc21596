/* Choice and dispatch of the linear-system forms.
 *
 * The automatic choice predicts the time of a solve (iterations run
 * hundreds of solves per factorisation) plus a share of the factorisations,
 * in units of one sequential pass over a double:
 *   dense:    the two triangular solves read the n x n factor (n^2), the
 *             products read A (dense copy 2 m n, or its sparse arrays twice,
 *             at the cost of a sparse factor's entries);
 *             a factorisation n^3 / 3 multiply-adds at BLAS-3 speed plus
 *             the Gram formation;
 *   KKT:      two sparse triangular solves over L (two indexed reads per
 *             entry) and the permutations;
 *   reduced:  the same over the smaller L of G, plus the products with A;
 *             a factorisation also forms G from A's rows.
 * The sparse patterns are analysed first, so nnz(L) and the flops are known
 * before any numeric work; a form whose memory exceeds the machine's is not
 * considered.  The constants were calibrated on the speed benchmark's
 * families (bench/bench_speed.py) on this machine class. */
#include "linsys/linear_system.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "linsys/dense/lin_sys.h"
#include "linsys/sparse/sparse_factor.h"
#include "linsys/sparse/sparse_forms.h"
#include "linsys/sparse/supernodal.h"
#include "platform/platform.h"

/* Solves per factorisation in the amortisation of a factorisation's cost. */
static const double SOLVES_PER_FACTOR = 100.0;
/* Cost of one entry of a sparse triangular solve (index, indirect access)
 * against one entry of a dense triangular solve: measured 1.2 ns per entry
 * and pass of Eigen's simplicial solves (orders 3,600 to 1,000,000) against
 * 0.35-0.75 ns per entry of the dense pair (order 1,000 in cache, 3,000 from
 * memory); a sparse product with A costs about as much per entry. */
static const double SPARSE_ENTRY_COST = 2.0;
/* Multiply-adds of a dense factorisation per unit (BLAS-3 speed). */
static const double DENSE_FLOPS_PER_UNIT = 8.0;
/* Cost of one multiply-add of a simplicial factorisation. */
static const double SPARSE_FLOP_COST = 1.5;
/* In the automatic choice the reduced form is analysed only while forming
 * A' R_y^-1 A takes at most this many multiply-adds per stored entry of the
 * KKT matrix (a dense row of A makes A'A dense: the KKT form is then the
 * sparse choice). */
static const double REDUCED_PAIRS_PER_ENTRY = 20.0;

/* The share of all pairs of columns from which G counts as dense. */
static const double DENSE_GRAM_SHARE = 0.25;

static double dense_cost(const OrvMatrix *A) {
  const double n = (double)A->n, m = (double)A->m, nnz = (double)A->p[A->n];
  const bool dense_a = _orv_lin_sys_form_for(A) == ORV_LIN_SYS_DENSE_A;
  const double products = dense_a ? 2.0 * m * n : 2.0 * SPARSE_ENTRY_COST * nnz;
  const double formation = dense_a ? m * n * n / DENSE_FLOPS_PER_UNIT : 0.0;
  const double factor = n * n * n / 3.0 / DENSE_FLOPS_PER_UNIT + formation;
  return n * n + products + factor / SOLVES_PER_FACTOR;
}

/* The same for CHOLMOD's supernodal factor (one BLAS thread): 0.62 ns per
 * entry of L and pass of its solves and 0.046 ns per multiply-add of its
 * factorisation against Eigen's 1.16 and 0.83 (lasso n = 10,000, L of
 * 3.7e6 entries). */
static const double SUPERNODAL_ENTRY_COST = 1.0;
static const double SUPERNODAL_FLOP_COST = 0.1;

static double kkt_cost(const OrvKktLdl *k) {
  const double order = (double)(k->n + k->m);
  const double nnz_l = orv_sparse_factor_nnz_l(k->factor);
  const double factor = SPARSE_FLOP_COST * orv_sparse_factor_flops(k->factor);
  return SPARSE_ENTRY_COST * (2.0 * nnz_l + 3.0 * order) + factor / SOLVES_PER_FACTOR;
}

static double reduced_cost(const OrvReducedLlt *r, double pairs) {
  const double n = (double)r->n, m = (double)r->m, nnz = (double)r->a_mat->p[r->n];
  const double nnz_l = orv_sparse_factor_nnz_l(r->factor) + n;
  const bool super = orv_sparse_factor_is_supernodal(r->factor);
  const double entry = super ? SUPERNODAL_ENTRY_COST : SPARSE_ENTRY_COST;
  const double factor = (super ? SUPERNODAL_FLOP_COST : SPARSE_FLOP_COST) *
                            orv_sparse_factor_flops(r->factor) +
                        SPARSE_FLOP_COST * pairs;
  return entry * 2.0 * nnz_l + SPARSE_ENTRY_COST * (3.0 * n + 2.0 * nnz) + 2.0 * m +
         factor / SOLVES_PER_FACTOR;
}

/* The lowest cost a KKT factor could have: L holds at least the entries of
 * A and P below its diagonal. */
static double kkt_cost_floor(const OrvMatrix *A, const OrvMatrix *P) {
  const double order = (double)(A->n + A->m);
  const double entries = (double)A->p[A->n] + (P ? (double)P->p[A->n] : 0.0);
  return SPARSE_ENTRY_COST * (2.0 * entries + 3.0 * order);
}

static bool fits_memory(double bytes) {
  const double available = (double)orv_physical_memory();
  return !(available > 0 && bytes > available);
}

static size_t kkt_bytes(const OrvKktLdl *k) {
  return orv_sparse_factor_bytes(k->factor) + sizeof(OrvKktLdl) +
         (size_t)(k->fixed + k->n + k->m) * sizeof(orv_float);
}

static size_t reduced_bytes(const OrvReducedLlt *r) {
  const size_t n = (size_t)r->n, m = (size_t)r->m, nnz = (size_t)r->a_mat->p[r->n];
  const size_t g = (size_t)r->g_p[r->n];
  return orv_sparse_factor_bytes(r->factor) + sizeof(OrvReducedLlt) + (m + 1 + n + 1) * 4 +
         nnz * 12 + g * 12 + (n + 2 * m) * 8;
}

/* Factors the chosen form for the first time; prints the reason on failure. */
static bool first_factor(OrvLinSys *s, const orv_float *diag_r) {
  if (s->kkt) {
    const int status = orv_kkt_ldl_factor(s->kkt, diag_r);
    if (status == 2) {
      orv_printf("ERROR: sparse LDL' factorization of the KKT matrix: the pivots of the %li "
                 "variables are not all positive, so P is not positive semidefinite\n",
                 (long)s->kkt->n);
    } else if (status != 0) {
      orv_printf("ERROR: sparse LDL' factorization of the KKT matrix failed: zero pivot\n");
    }
    return status == 0;
  }
  if (orv_reduced_llt_factor(s->reduced, diag_r) != 0) {
    orv_printf("ERROR: sparse Cholesky factorization of P + R_x + A'R_y^-1 A failed: a pivot "
               "is not positive, so P is not positive semidefinite\n");
    return false;
  }
  return true;
}

static void name_form(OrvLinSys *s) {
  if (s->kkt)
    std::snprintf(s->name, sizeof(s->name), "sparse-direct-ldl (nnz(L) = %.0f)",
                  orv_sparse_factor_nnz_l(s->kkt->factor));
  else if (s->reduced)
    std::snprintf(s->name, sizeof(s->name), "sparse-direct-cholesky (nnz(L) = %.0f%s)",
                  orv_sparse_factor_nnz_l(s->reduced->factor) + (double)s->reduced->n,
                  orv_sparse_factor_is_supernodal(s->reduced->factor) ? ", supernodal" : "");
  else
    std::snprintf(s->name, sizeof(s->name), "%s", ORV_LIN_SYS_NAME);
}

/* The lowest cost a reduced factor could have when G's strict upper
 * triangle holds at least `strict` entries: L holds at least those, and a
 * factorisation at least strict^2 / n multiply-adds (the squared column
 * counts summed are least when the counts are equal) besides forming G's
 * `pairs` products.  As a polynomial a strict^2 + b strict + c. */
struct CostFloor {
  double a, b, c;
  double at(double strict) const { return (a * strict + b) * strict + c; }
  /* the least count of entries from which the floor exceeds `cost` */
  double exceeds(double cost) const {
    if (cost <= c) return 0.0;
    return (-b + std::sqrt(b * b + 4.0 * a * (cost - c))) / (2.0 * a);
  }
};

static CostFloor reduced_floor_of(const OrvMatrix *A, double pairs) {
  const double n = (double)A->n, m = (double)A->m, nnz = (double)A->p[A->n];
  /* the cheaper factorisation where CHOLMOD is built in */
  const bool super = orv_supernodal_available();
  const double entry = super ? SUPERNODAL_ENTRY_COST : SPARSE_ENTRY_COST;
  const double flop = (super ? SUPERNODAL_FLOP_COST : SPARSE_FLOP_COST) / SOLVES_PER_FACTOR;
  return {flop / std::fmax(n, 1.0), 2.0 * entry,
          2.0 * entry * n + SPARSE_ENTRY_COST * (3.0 * n + 2.0 * nnz) + 2.0 * m +
              SPARSE_FLOP_COST / SOLVES_PER_FACTOR * pairs};
}

static double reduced_cost_floor(const OrvReducedLlt *r, double pairs) {
  return reduced_floor_of(r->a_mat, pairs).at((double)r->g_p[r->n] - (double)r->n);
}

/* The KKT form's expected least cost when `strict` pairs of columns share
 * a row with no more entries than A's average column: a minimum-degree
 * ordering takes such a row's pivot before its columns' (its degree is the
 * lower), and that elimination joins every pair of its columns, so L holds
 * those pairs besides A's and P's entries, in the n columns of the
 * variables.  (A dense row, which would make the reduced form dense, is
 * not counted: its pivot comes last.) */
static CostFloor kkt_gram_floor_of(const OrvMatrix *A, const OrvMatrix *P) {
  const double n = (double)A->n, order = (double)(A->n + A->m);
  const double entries = (double)A->p[A->n] + (P ? (double)P->p[A->n] : 0.0);
  return {SPARSE_FLOP_COST / SOLVES_PER_FACTOR / std::fmax(n, 1.0), 2.0 * SPARSE_ENTRY_COST,
          SPARSE_ENTRY_COST * (2.0 * entries + 3.0 * order)};
}

/* Whether the dense form is sure to cost less than both sparse forms, from
 * the size of the Gram pattern of A's sparse rows alone (a count without
 * any ordering or analysis, which on a 1% dense random LP of 3,000
 * variables took longer than the whole dense set-up). */
static bool dense_sure_to_win(const OrvMatrix *A, const OrvMatrix *P, double pairs,
                              double dense) {
  const CostFloor reduced = reduced_floor_of(A, pairs), kkt = kkt_gram_floor_of(A, P);
  const double limit = (double)A->n * ((double)A->n - 1.0) / 2.0;
  /* a G with a quarter of all pairs or more is dense in effect: a
   * supernodal factor of it does the dense form's work after an ordering
   * and analysis that alone take longer than the dense set-up (random LP
   * n = 3,000: 0.93 s against 0.2 s) */
  const double reduced_stop = std::fmin(reduced.exceeds(dense), DENSE_GRAM_SHARE * limit);
  const double stop = std::fmax(reduced_stop, kkt.exceeds(dense));
  /* the pairs of all rows and P's entries bound the count from above */
  const double most = pairs + (P ? (double)P->p[A->n] : 0.0);
  if (stop >= limit || most <= stop) return false;
  const orv_int sparse_row = (orv_int)((double)A->p[A->n] / std::fmax((double)A->n, 1.0));
  const double strict = orv_reduced_gram_entries(A, P, sparse_row, stop);
  return strict > stop;
}

/* The analyses of the sparse forms while the choice is made. */
struct Candidates {
  OrvReducedLlt *reduced; /* pattern, or pattern and analysis */
  OrvKktLdl *kkt;
  bool reduced_failed;    /* out of memory in its analysis */
  bool kkt_failed;
};

/* Analyses the reduced form's pattern; its cost in costs when it fits. */
static void analyse_reduced(Candidates *c, double pairs, OrvLinSysCosts *costs) {
  if (!c->reduced->factor && !orv_reduced_llt_analyse_pattern(c->reduced)) {
    c->reduced_failed = true;
    return;
  }
  if (fits_memory((double)reduced_bytes(c->reduced))) {
    costs->reduced = reduced_cost(c->reduced, pairs);
    costs->reduced_nnz_l = orv_sparse_factor_nnz_l(c->reduced->factor) + (double)c->reduced->n;
  }
}

static void analyse_kkt(Candidates *c, const OrvMatrix *A, const OrvMatrix *P,
                        OrvLinSysCosts *costs) {
  c->kkt = orv_kkt_ldl_analyse(A, P);
  if (!c->kkt) {
    c->kkt_failed = true;
    return;
  }
  if (fits_memory((double)kkt_bytes(c->kkt))) {
    costs->kkt = kkt_cost(c->kkt);
    costs->kkt_nnz_l = orv_sparse_factor_nnz_l(c->kkt->factor);
  }
}

/* The automatic choice analyses as few patterns as it can: none when the
 * dense form costs less than either sparse form's floor, the form of the
 * lower floor first, and the other only when its floor is below the first
 * one's predicted cost. */
static void analyse_candidates(Candidates *c, const OrvMatrix *A, const OrvMatrix *P,
                               orv_int choice, OrvLinSysCosts *costs) {
  const bool automatic = choice == ORV_LINEAR_SOLVER_AUTO;
  if (choice == ORV_LINEAR_SOLVER_SPARSE_KKT) {
    analyse_kkt(c, A, P, costs);
    return;
  }
  const double pairs = orv_reduced_gram_pairs(A);
  if (automatic && costs->dense >= 0) {
    /* A dense enough for the dense form's own copy: a sparse factor holds
     * at least A's entries, and its analysis alone (the ordering of a matrix
     * that fills in) took longer than the dense set-up (dense LP, n = 1000:
     * 470 ms against 140 ms) */
    if (_orv_lin_sys_form_for(A) == ORV_LIN_SYS_DENSE_A) return;
    if (pairs >= 0 && dense_sure_to_win(A, P, pairs, costs->dense)) return;
  }
  const double kkt_entries = (double)A->p[A->n] + (P ? (double)P->p[A->n] : 0.0) +
                             (double)A->n + (double)A->m;
  if (pairs < 0) {
    c->reduced_failed = true;
  } else if (choice == ORV_LINEAR_SOLVER_SPARSE_REDUCED ||
             (automatic && pairs <= REDUCED_PAIRS_PER_ENTRY * kkt_entries)) {
    c->reduced = orv_reduced_llt_pattern(A, P);
    if (!c->reduced) c->reduced_failed = true;
  }
  if (choice == ORV_LINEAR_SOLVER_SPARSE_REDUCED) {
    if (c->reduced) analyse_reduced(c, pairs, costs);
    return;
  }
  const double kkt_floor = kkt_cost_floor(A, P);
  const double reduced_floor = c->reduced ? reduced_cost_floor(c->reduced, pairs) : HUGE_VAL;
  const double dense = costs->dense >= 0 ? costs->dense : HUGE_VAL;
  if (dense <= kkt_floor && dense <= reduced_floor) return;
  const auto known = [](double cost) { return cost >= 0 ? cost : HUGE_VAL; };
  if (c->reduced && reduced_floor <= kkt_floor) {
    analyse_reduced(c, pairs, costs);
    if (kkt_floor < std::fmin(dense, known(costs->reduced))) analyse_kkt(c, A, P, costs);
  } else {
    analyse_kkt(c, A, P, costs);
    if (c->reduced && reduced_floor < std::fmin(dense, known(costs->kkt)))
      analyse_reduced(c, pairs, costs);
  }
}

/* The message of a forced sparse form that could not be set up. */
static void forced_form_failed(const char *form, bool out_of_memory, size_t bytes) {
  if (out_of_memory)
    orv_printf("ERROR: sparse %s linear system: out of memory during the analysis, or a "
               "factor of more than 2^31 entries\n",
               form);
  else
    orv_printf("ERROR: problem too large for the sparse %s linear system: needs %.1f GiB\n",
               form, (double)bytes / 1073741824.0);
}

/* Analyses the sparse forms that `choice` asks for or that the automatic
 * choice considers, predicts the costs and keeps the chosen form's analysis
 * in s (the dense form is set up by the caller).  False on failure, with
 * the reason printed. */
static bool choose(OrvLinSys *s, const OrvMatrix *A, const OrvMatrix *P, orv_int choice,
                   OrvLinSysCosts *costs) {
  costs->dense = costs->kkt = costs->reduced = -1.0;
  costs->kkt_nnz_l = costs->reduced_nnz_l = -1.0;
  const size_t dense_need = _orv_lin_sys_bytes(A, ORV_LIN_SYS_AUTO);
  if (choice == ORV_LINEAR_SOLVER_AUTO || choice == ORV_LINEAR_SOLVER_DENSE) {
    if (dense_need != SIZE_MAX && fits_memory((double)dense_need)) costs->dense = dense_cost(A);
    if (choice == ORV_LINEAR_SOLVER_DENSE) {
      s->form = ORV_LINEAR_SOLVER_DENSE;
      return true;
    }
  }
  Candidates c = {nullptr, nullptr, false, false};
  analyse_candidates(&c, A, P, choice, costs);
  /* the cheapest of the forms that were considered and fit */
  orv_int best = -1;
  double best_cost = HUGE_VAL;
  const double candidates[3] = {costs->dense, costs->kkt, costs->reduced};
  const orv_int forms[3] = {ORV_LINEAR_SOLVER_DENSE, ORV_LINEAR_SOLVER_SPARSE_KKT,
                            ORV_LINEAR_SOLVER_SPARSE_REDUCED};
  for (int f = 0; f < 3; ++f)
    if (candidates[f] >= 0 && candidates[f] < best_cost) {
      best = forms[f];
      best_cost = candidates[f];
    }
  if (best == ORV_LINEAR_SOLVER_SPARSE_KKT) {
    s->kkt = c.kkt;
    c.kkt = nullptr;
  } else if (best == ORV_LINEAR_SOLVER_SPARSE_REDUCED) {
    s->reduced = c.reduced;
    c.reduced = nullptr;
  }
  if (best < 0) {
    if (choice == ORV_LINEAR_SOLVER_SPARSE_KKT)
      forced_form_failed("KKT", c.kkt_failed, c.kkt ? kkt_bytes(c.kkt) : 0);
    else if (choice == ORV_LINEAR_SOLVER_SPARSE_REDUCED)
      forced_form_failed("reduced", c.reduced_failed || !c.reduced || !c.reduced->factor,
                         c.reduced && c.reduced->factor ? reduced_bytes(c.reduced) : 0);
    else if (c.kkt_failed || c.reduced_failed)
      orv_printf("ERROR: work memory allocation failure\n");
    else
      orv_printf("ERROR: problem too large for the dense linear system: needs %.1f GiB, and "
                 "no sparse form fits in memory\n",
                 dense_need == SIZE_MAX ? HUGE_VAL : (double)dense_need / 1073741824.0);
  }
  orv_kkt_ldl_free(c.kkt);
  orv_reduced_llt_free(c.reduced);
  if (best < 0) return false;
  s->form = best;
  return true;
}

OrvLinSys *orv_lin_sys_init(const OrvMatrix *A, const OrvMatrix *P, const orv_float *diag_r,
                            orv_int choice, OrvLinSysCosts *costs) {
  OrvLinSysCosts local;
  if (!costs) costs = &local;
  OrvLinSys *s = orv_alloc<OrvLinSys>(1);
  if (!s) return nullptr;
  s->a_mat = A;
  if (!choose(s, A, P, choice, costs)) {
    orv_lin_sys_free(s);
    return nullptr;
  }
  if (s->form == ORV_LINEAR_SOLVER_DENSE) {
    s->dense = orv_init_lin_sys_work(A, P, diag_r);
    if (!s->dense) {
      orv_lin_sys_free(s);
      return nullptr;
    }
  } else if (!first_factor(s, diag_r)) {
    orv_lin_sys_free(s);
    return nullptr;
  }
  name_form(s);
  return s;
}

orv_int orv_lin_sys_solve(OrvLinSys *s, orv_float *rhs) {
  if (s->kkt) return orv_kkt_ldl_solve(s->kkt, rhs);
  if (s->reduced) return orv_reduced_llt_solve(s->reduced, rhs);
  return orv_solve_lin_sys(s->dense, rhs);
}

orv_int orv_lin_sys_try_refactor(OrvLinSys *s, const orv_float *diag_r) {
  if (s->dense) return orv_try_refactor_lin_sys(s->dense, diag_r);
  if (s->kkt) return orv_kkt_ldl_factor(s->kkt, diag_r);
  return orv_reduced_llt_factor(s->reduced, diag_r);
}

orv_int orv_lin_sys_refactor(OrvLinSys *s, const orv_float *diag_r) {
  if (s->dense) return orv_refactor_lin_sys(s->dense, diag_r);
  const orv_int status = orv_lin_sys_try_refactor(s, diag_r);
  if (status != 0 && s->kkt)
    orv_printf("Error in sparse LDL' re-factorization of the KKT matrix: %s\n",
               status == 2 ? "wrong pivot signs" : "zero pivot");
  else if (status != 0)
    orv_printf("Error in sparse Cholesky re-factorization: pivot not positive\n");
  return status;
}

void orv_lin_sys_free(OrvLinSys *s) {
  if (!s) return;
  orv_free_lin_sys_work(s->dense);
  orv_kkt_ldl_free(s->kkt);
  orv_reduced_llt_free(s->reduced);
  orv_free(s);
}

const char *orv_lin_sys_name(const OrvLinSys *s) { return s->name; }

size_t orv_lin_sys_bytes(const OrvLinSys *s) {
  if (s->kkt) return kkt_bytes(s->kkt);
  if (s->reduced) return reduced_bytes(s->reduced);
  return _orv_lin_sys_bytes(s->a_mat, ORV_LIN_SYS_AUTO);
}

const orv_int *orv_lin_sys_kkt_ordering(const OrvLinSys *s) {
  return s && s->kkt ? orv_sparse_factor_ordering(s->kkt->factor) : nullptr;
}
