/* The solver core through its C++ entry points: timer, record copies,
 * validation messages, set-up failure handling, and small solves checked
 * against closed-form optima. */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "core/records.h"
#include "core/work.h"
#include "kernels/blas.h"
#include "linsys/dense/lin_sys.h"
#include "orv.h"
#include "platform/platform.h"
#include "platform/timer.h"
#include "test_platform.h"

namespace {

/* A problem kept in vectors, handed to the core as records. */
struct Problem {
  orv_int m = 0, n = 0;
  std::vector<orv_float> ax, px, b, c;
  std::vector<orv_int> ai, ap, pi, pp;
  bool has_p = false;
  std::vector<orv_float> bl, bu;
  OrvCone cone{};
  OrvMatrix A{}, P{};
  OrvData data{};
  OrvSettings stgs{};

  Problem() { orv_set_default_settings(&stgs); }

  void bind() {
    A = OrvMatrix{ax.data(), ai.data(), ap.data(), m, n};
    P = OrvMatrix{px.data(), pi.data(), pp.data(), n, n};
    data = OrvData{m, n, &A, has_p ? &P : nullptr, b.data(), c.data()};
  }
};

/* min c'x  s.t.  sum(x) = 1, x >= 0: optimum min(c) at a vertex. */
Problem simplex_lp(const std::vector<double> &cost) {
  Problem p;
  p.n = (orv_int)cost.size();
  p.m = p.n + 1;
  p.c = cost;
  p.b.assign((size_t)p.m, 0.0);
  p.b[0] = 1.0;
  p.ap.push_back(0);
  for (orv_int j = 0; j < p.n; ++j) {
    p.ai.push_back(0);
    p.ax.push_back(1.0);
    p.ai.push_back(1 + j);
    p.ax.push_back(-1.0);
    p.ap.push_back((orv_int)p.ai.size());
  }
  p.cone.z = 1;
  p.cone.l = p.n;
  p.stgs.verbose = 0;
  p.stgs.eps_abs = 1e-9;
  p.stgs.eps_rel = 1e-9;
  p.bind();
  return p;
}

/* min 1/2 |x|^2 + c'x  s.t.  x >= 0: solution x = max(-c, 0). */
Problem nonneg_qp(const std::vector<double> &cost) {
  Problem p;
  p.n = (orv_int)cost.size();
  p.m = p.n;
  p.c = cost;
  p.b.assign((size_t)p.m, 0.0);
  p.has_p = true;
  p.ap.push_back(0);
  p.pp.push_back(0);
  for (orv_int j = 0; j < p.n; ++j) {
    p.ai.push_back(j);
    p.ax.push_back(-1.0);
    p.ap.push_back(j + 1);
    p.pi.push_back(j);
    p.px.push_back(1.0);
    p.pp.push_back(j + 1);
  }
  p.cone.l = p.n;
  p.stgs.verbose = 0;
  p.stgs.eps_abs = 1e-9;
  p.stgs.eps_rel = 1e-9;
  p.bind();
  return p;
}

std::string init_output(Problem &p, OrvWork **out) {
  test_platform::start_capture();
  OrvWork *w = orv_init(&p.data, &p.cone, &p.stgs);
  std::string text = test_platform::stop_capture();
  if (out) {
    *out = w;
  } else {
    orv_finish(w);
  }
  return text;
}

void test_timer_across_second_boundary() {
  OrvTimer t;
  t.start.tv_sec = 1;
  t.start.tv_nsec = 900000000;
  t.stop.tv_sec = 2;
  t.stop.tv_nsec = 100000000;
  CHECK_NEAR(_orv_elapsed_ms(&t), 200.0, 1e-12);
  t.start.tv_nsec = 100000000;
  t.stop.tv_nsec = 350000000;
  CHECK_NEAR(_orv_elapsed_ms(&t), 1250.0, 1e-12);
}

void test_record_copies() {
  Problem p = simplex_lp({1, 2});
  OrvData copy{};
  CHECK(_orv_deep_copy_data(&copy, &p.data) == 1);
  CHECK(copy.P == nullptr);
  CHECK(copy.A != &p.A && copy.A->x != p.A.x);
  p.ax[0] = 99;
  CHECK(copy.A->x[0] == 1.0);
  CHECK(copy.b[0] == 1.0 && copy.c[1] == 2.0);
  OrvData *heap = orv_alloc<OrvData>(1);
  *heap = copy;
  _orv_free_data(heap);

  /* a matrix without entries copies to zero-length values and zero pointers */
  std::vector<orv_int> ptr(4, 0);
  OrvMatrix empty{nullptr, nullptr, ptr.data(), 2, 3};
  OrvMatrix *slot = nullptr;
  CHECK(_orv_copy_matrix(&slot, &empty) == 1);
  CHECK(slot && slot->p[3] == 0 && slot->x && slot->i);
  _orv_free_matrix(slot);

  OrvSettings s;
  orv_set_default_settings(&s);
  std::string name = "log.csv";
  s.log_csv_filename = name.c_str();
  OrvSettings *sc = orv_alloc<OrvSettings>(1);
  CHECK(_orv_deep_copy_stgs(sc, &s) == 1);
  CHECK(sc->log_csv_filename != s.log_csv_filename && sc->write_data_filename == nullptr);
  name.assign("changed");
  CHECK(std::strcmp(sc->log_csv_filename, "log.csv") == 0);
  _orv_free_stgs(sc);
}

/* One malformed input per row, with everything it must print. */
void test_validation_messages() {
  const std::string fail = "ERROR: Validation returned failure\n";
  const std::string lin = "invalid linear system input data\n" + fail;
  struct Case {
    const char *name;
    void (*mutate)(Problem &);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"m = 0 before A is looked at", [](Problem &p) { p.data.m = 0; p.data.A = nullptr; },
       "m and n must both be greater than 0; m = 0, n = 2\n" + fail},
      {"A missing", [](Problem &p) { p.data.A = nullptr; }, "A matrix missing\n" + lin},
      {"A shape", [](Problem &p) { p.A.m = 4; },
       "A dimensions = (4, 2), inconsistent with m = 3, n = 2\n" + fail},
      {"A values missing", [](Problem &p) { p.A.x = nullptr; }, "data incompletely specified\n" + lin},
      {"A p[0]", [](Problem &p) { p.ap[0] = 1; }, "A->p[0] must equal 0\n" + lin},
      {"negative pointer fails monotonicity first", [](Problem &p) { p.ap[1] = -5; },
       "A->p (column pointers) must be nonnegative and nondecreasing\n" + lin},
      {"more entries than the dense size",
       [](Problem &p) {
         /* 7 entries in a 3 x 2 matrix */
         p.ai = {0, 1, 2, 0, 1, 2, 0};
         p.ax.assign(7, 1.0);
         p.ap = {0, 3, 7};
         p.bind();
       },
       "Anz (nonzeros in A) = 7, outside of valid range\n" + lin},
      {"row index -1", [](Problem &p) { p.ai[1] = -1; },
       "A row index -1 outside valid range [0, 2]\n" + lin},
      {"NaN in A", [](Problem &p) { p.ax[2] = NAN; }, "A contains a non-finite entry\n" + lin},
      {"P lower entry",
       [](Problem &p) {
         p.has_p = true;
         p.px = {1, 0.5, 0.5, 1};
         p.pi = {0, 1, 0, 1};
         p.pp = {0, 2, 4};
         p.bind();
       },
       "P is not upper triangular\n" + lin},
      {"P not square",
       [](Problem &p) {
         p.has_p = true;
         p.px = {1};
         p.pi = {0};
         p.pp = {0, 1, 1};
         p.bind();
         p.P.m = 3;
       },
       "P is not square\n" + lin},
      {"cone size", [](Problem &p) { p.cone.l = 1; },
       "Error: Cone dims 2 != rows in A 3\ncone validation error\n" + fail},
      {"alpha 2", [](Problem &p) { p.stgs.alpha = 2; }, "alpha must be in (0,2)\n" + fail},
      {"alpha 0", [](Problem &p) { p.stgs.alpha = 0; }, "alpha must be in (0,2)\n" + fail},
      {"max_iters", [](Problem &p) { p.stgs.max_iters = 0; }, "max_iters must be positive\n" + fail},
      {"NaN eps_abs", [](Problem &p) { p.stgs.eps_abs = NAN; },
       "eps_abs tolerance must be a nonnegative finite number\n" + fail},
      {"adaptive_diag_scale -1", [](Problem &p) { p.stgs.adaptive_diag_scale = -1; },
       "adaptive_diag_scale must be 0 (off) or 1 (on).\n" + fail},
      {"acceleration_interval 0", [](Problem &p) { p.stgs.acceleration_interval = 0; },
       "acceleration_interval must be positive (10 works well).\n" + fail},
      {"acceleration_relaxation", [](Problem &p) { p.stgs.acceleration_relaxation = 2.5; },
       "acceleration_relaxation must be in [0, 2].\n" + fail},
      {"polish_refine_iter -1", [](Problem &p) { p.stgs.polish_refine_iter = -1; },
       "polish_refine_iter must be nonnegative.\n" + fail},
      {"check_interval 0", [](Problem &p) { p.stgs.check_interval = 0; },
       "check_interval must be positive (25 works well).\n" + fail},
      {"first failing check wins", [](Problem &p) { p.ax[0] = INFINITY; p.stgs.alpha = 5; },
       "A contains a non-finite entry\n" + lin},
  };
  for (const Case &c : cases) {
    Problem p = simplex_lp({1, 2});
    c.mutate(p);
    long live = test_platform::live_blocks();
    size_t allocs = test_platform::allocations();
    OrvWork *w = nullptr;
    std::string text = init_output(p, &w);
    CHECK(w == nullptr);
    CHECK_EQ_STR(std::string(c.name) + ": " + text, std::string(c.name) + ": " + c.expected);
    /* a rejected problem allocates nothing and starts no listener */
    CHECK(test_platform::allocations() == allocs && test_platform::live_blocks() == live);
    CHECK(test_platform::active_listeners() == 0);
  }
  /* boundary values that are valid */
  Problem p = simplex_lp({1, 2});
  p.stgs.acceleration_relaxation = 0;
  p.stgs.time_limit_secs = 0;
  p.stgs.eps_abs = 0;
  p.stgs.acceleration_lookback = 0;
  p.stgs.check_interval = 1;
  CHECK_EQ_STR(init_output(p, nullptr), "");
  p.stgs.acceleration_relaxation = 2;
  CHECK_EQ_STR(init_output(p, nullptr), "");
}

/* Every allocation of set-up failing in turn: null, a message, no leak. */
void test_setup_allocation_failures() {
  Problem p = nonneg_qp({1, -2, 3});
  p.stgs.adaptive_diag_scale = 1;
  size_t before = test_platform::allocations();
  OrvWork *w = orv_init(&p.data, &p.cone, &p.stgs);
  size_t total = test_platform::allocations() - before;
  CHECK(w != nullptr);
  orv_finish(w);
  for (size_t k = 1; k <= total; ++k) {
    long live = test_platform::live_blocks();
    test_platform::fail_allocation_after(k);
    test_platform::start_capture();
    OrvWork *failed = orv_init(&p.data, &p.cone, &p.stgs);
    std::string text = test_platform::stop_capture();
    test_platform::fail_allocation_after(0);
    if (failed) {
      /* Two allocations are optional: acceleration (set-up goes on without
       * it, quietly since verbose is off, apart from the acceleration unit's
       * own message) and the entry counters of the final equilibration pass. */
      if (failed->aa_work == nullptr) {
        CHECK_EQ_STR(text, "Failed to allocate memory for AA.\n");
      } else {
        CHECK_EQ_STR(text, "");
      }
      orv_finish(failed);
    } else {
      CHECK(text.find("ERROR: ") != std::string::npos);
    }
    CHECK(test_platform::live_blocks() == live);
    CHECK(test_platform::active_listeners() == 0);
  }
}

void test_weights_and_aliases() {
  Problem p = simplex_lp({1, 2, 3});
  p.stgs.normalize = 0;
  p.stgs.adaptive_scale = 0;
  p.stgs.scale = 0.5;
  OrvWork *w = orv_init(&p.data, &p.cone, &p.stgs);
  CHECK(w != nullptr);
  if (!w) return;
  CHECK(w->sol_normalized == w->sol && w->residuals_normalized == w->residuals);
  CHECK(w->normalization == nullptr && w->diag_scale == nullptr);
  CHECK(w->settings->adaptive_diag_scale == 0);
  CHECK(w->diag_r[0] == 1e-6);
  CHECK_NEAR(w->diag_r[3], 1.0 / (1000 * 0.5), 1e-15); /* the zero-cone row */
  CHECK_NEAR(w->diag_r[4], 2.0, 1e-15);
  CHECK(w->diag_r[3 + 4] == 10.0);
  orv_finish(w);
}

struct SolveResult {
  orv_int status;
  OrvInfo info;
  std::vector<double> x, y, s;
  size_t allocations;
};

SolveResult solve(Problem &p, bool warm = false, const std::vector<double> *x0 = nullptr) {
  SolveResult r{};
  OrvWork *w = orv_init(&p.data, &p.cone, &p.stgs);
  CHECK(w != nullptr);
  if (!w) return r;
  OrvSolution sol{};
  sol.x = orv_alloc<orv_float>((size_t)p.n);
  sol.y = orv_alloc<orv_float>((size_t)p.m);
  sol.s = orv_alloc<orv_float>((size_t)p.m);
  if (x0) std::memcpy(sol.x, x0->data(), sizeof(double) * x0->size());
  size_t before = test_platform::allocations();
  r.status = orv_solve(w, &sol, &r.info, warm ? 1 : 0);
  r.allocations = test_platform::allocations() - before;
  r.x.assign(sol.x, sol.x + p.n);
  r.y.assign(sol.y, sol.y + p.m);
  r.s.assign(sol.s, sol.s + p.m);
  orv_free(sol.x);
  orv_free(sol.y);
  orv_free(sol.s);
  orv_finish(w);
  return r;
}

void test_small_solves_against_closed_forms() {
  for (int normalize = 0; normalize <= 1; ++normalize) {
    Problem lp = simplex_lp({3, 1, 4, 1.5, 2});
    lp.stgs.normalize = normalize;
    SolveResult r = solve(lp);
    CHECK(r.status == ORV_SOLVED && r.info.status_val == ORV_SOLVED);
    CHECK_EQ_STR(r.info.status, "solved");
    CHECK_NEAR(r.info.pobj, 1.0, 1e-6);
    CHECK_NEAR(r.x[1], 1.0, 1e-6);
    CHECK(r.allocations == 0);

    Problem qp = nonneg_qp({1, -2, 3, -0.5, 2, 0.25, -1, 4});
    qp.stgs.normalize = normalize;
    /* the loop allocates nothing with either form of the linear system */
    CHECK(_orv_lin_sys_form_for(&lp.A) == ORV_LIN_SYS_DENSE_A);
    CHECK(_orv_lin_sys_form_for(&qp.A) == ORV_LIN_SYS_SPARSE_A);
    r = solve(qp);
    CHECK(r.status == ORV_SOLVED);
    const double expect[] = {0, 2, 0, 0.5, 0, 0, 1, 0};
    for (int j = 0; j < 8; ++j) CHECK_NEAR(r.x[j], expect[j], 1e-6);
    CHECK_NEAR(r.info.pobj, -0.5 * (4 + 0.25 + 1), 1e-6);
    CHECK(r.allocations == 0);
  }
}

void test_iteration_limit_and_nan_warm_start() {
  Problem lp = simplex_lp({3, 1, 4});
  lp.stgs.max_iters = 3;
  SolveResult r = solve(lp);
  CHECK(r.info.iter == 3);
  CHECK(r.info.status_val == ORV_SOLVED_INACCURATE);
  CHECK_EQ_STR(r.info.status, "solved (inaccurate - reached max_iters)");

  /* NaN entries of a warm start are treated as 0 */
  Problem lp2 = simplex_lp({3, 1, 4});
  std::vector<double> x0 = {NAN, 1.0, 0.0};
  r = solve(lp2, true, &x0);
  CHECK(r.status == ORV_SOLVED);
  CHECK_NEAR(r.info.pobj, 1.0, 1e-6);
}

/* A small problem holds the BLAS library to one thread through set-up and
 * solve, and gives the caller's thread count back on every way out: a
 * finished solve, an interrupted one and a failed set-up. */
void test_blas_threads_restored() {
  if (!openblas_get_num_threads || !openblas_set_num_threads) return; /* not OpenBLAS */
  const int saved = openblas_get_num_threads();
  openblas_set_num_threads(3);
  Problem lp = simplex_lp({3, 1, 4});
  CHECK(_orv_blas_team_for(&lp.A) == 1);
  SolveResult r = solve(lp);
  CHECK(r.status == ORV_SOLVED);
  CHECK(openblas_get_num_threads() == 3);

  OrvWork *w = orv_init(&lp.data, &lp.cone, &lp.stgs);
  CHECK(w != nullptr);
  OrvSolution sol{};
  OrvInfo info{};
  orv_start_interrupt_listener(); /* an outer listener: the solve's does not clear the flag */
  test_platform::set_interrupted(1);
  test_platform::start_capture();
  orv_solve(w, &sol, &info, 0);
  test_platform::stop_capture();
  orv_end_interrupt_listener();
  test_platform::set_interrupted(0);
  CHECK(info.status_val == ORV_SIGINT);
  CHECK(openblas_get_num_threads() == 3);
  orv_free(sol.x);
  orv_free(sol.y);
  orv_free(sol.s);
  orv_finish(w);

  Problem bad = nonneg_qp({1, 2});
  bad.px[1] = -5.0; /* P indefinite: the factorisation fails */
  CHECK(init_output(bad, nullptr).find("dpotrf") != std::string::npos);
  CHECK(openblas_get_num_threads() == 3);
  openblas_set_num_threads(saved);
}

/* Scale adaptation: nothing changes before iteration 100, a badly chosen
 * initial scale is corrected, a change re-expresses v so that the slack
 * diag_r (v + u - 2 ut) is unchanged, and nothing is allocated. */
void test_scale_adaptation() {
  Problem lp = simplex_lp({3, 1, 4, 1.5, 2});
  lp.stgs.scale = 1e4; /* far from balanced */
  lp.stgs.max_iters = 99;
  lp.stgs.eps_abs = lp.stgs.eps_rel = 1e-14;
  SolveResult early = solve(lp);
  CHECK(early.info.scale_updates == 0 && early.info.scale == 1e4);

  lp.stgs.max_iters = 100000;
  lp.stgs.eps_abs = lp.stgs.eps_rel = 1e-9;
  SolveResult r = solve(lp);
  CHECK(r.status == ORV_SOLVED);
  CHECK_NEAR(r.info.pobj, 1.0, 1e-6);
  CHECK(r.info.scale_updates >= 1 && r.info.scale != 1e4);
  CHECK(r.allocations == 0);
  /* every form of the linear system: the same iterations, the re-factorisations
   * of the scale updates allocate nothing */
  for (orv_int form : {ORV_LINEAR_SOLVER_DENSE, ORV_LINEAR_SOLVER_SPARSE_KKT,
                       ORV_LINEAR_SOLVER_SPARSE_REDUCED}) {
    lp.stgs.linear_solver = form;
    SolveResult f = solve(lp);
    CHECK(f.status == ORV_SOLVED && f.info.iter == r.info.iter);
    CHECK(f.info.scale_updates == r.info.scale_updates && f.allocations == 0);
    for (size_t j = 0; j < r.x.size(); ++j) CHECK_NEAR(f.x[j], r.x[j], 1e-9);
  }
  lp.stgs.linear_solver = ORV_LINEAR_SOLVER_AUTO;

  /* one forced change, checked on the workspace */
  Problem qp = nonneg_qp({1, -2, 3, -0.5});
  qp.stgs.max_iters = 7;
  OrvWork *w = orv_init(&qp.data, &qp.cone, &qp.stgs);
  OrvSolution sol{};
  OrvInfo info{};
  orv_solve(w, &sol, &info, 0);
  orv_int l = qp.n + qp.m + 1;
  /* the slack of the last iteration, s = diag_r (v + u - 2 ut) with the v
   * that iteration started from */
  std::vector<double> slack_before(w->slack, w->slack + l);
  populate_residual_struct(w, 200);
  w->last_scale_update = 0;
  w->log_scale_count = 1;
  w->log_scale_sum = 2 * std::log(100.0) - 1e300; /* factor far below the band */
  double scale_before = w->settings->scale;
  CHECK(update_scale(w, 200) == 0);
  CHECK(w->scale_updates == 1 && w->settings->scale < scale_before);
  for (orv_int j = 0; j < l; ++j) {
    /* rounding: v + u - 2 ut cancels down to slack / diag_r */
    double slack_after = w->diag_r[j] * (w->v[j] + w->u[j] - 2 * w->ut[j]);
    double mag = w->diag_r[j] * (std::fabs(w->v[j]) + std::fabs(w->u[j]) + 2 * std::fabs(w->ut[j]));
    CHECK(std::fabs(slack_after - slack_before[j]) <= 1e-14 * mag + 1e-14);
  }
  orv_free(sol.x);
  orv_free(sol.y);
  orv_free(sol.s);
  orv_finish(w);
}

/* The safeguard of scale adaptation: a change on trial whose residual ratio
 * kept its sign and did not narrow over the next 100 iterations is undone
 * (scale and weights back), and the old scale then bounds that direction;
 * a change the ratio answered stays. */
void test_scale_change_on_trial() {
  struct {
    double trend, mean;
    bool undone;
  } cases[] = {{-4, -5, true}, {-4, -3, false}, {-4, 2, false}, {4, 6, true}, {4, 1, false}};
  for (const auto &c : cases) {
    Problem qp = nonneg_qp({1, -2, 3, -0.5});
    qp.stgs.max_iters = 7;
    OrvWork *w = orv_init(&qp.data, &qp.cone, &qp.stgs);
    OrvSolution sol{};
    OrvInfo info{};
    orv_solve(w, &sol, &info, 0);
    populate_residual_struct(w, 300);
    const double before = w->settings->scale;
    const double tried = c.trend < 0 ? before / 30 : before * 30;
    std::vector<double> r_before(w->diag_r, w->diag_r + qp.n + qp.m + 1);
    /* the state after a change from `before` to `tried` at iteration 200 */
    w->settings->scale = tried;
    set_diag_r(w);
    w->scale_guard.on_trial = 1;
    w->scale_guard.prev_scale = before;
    w->scale_guard.trend = c.trend;
    w->last_scale_update = 200;
    /* a mean of c.mean over the window, whatever this check adds */
    w->log_scale_count = 1000000000;
    w->log_scale_sum = c.mean * 1e9;
    CHECK(update_scale(w, 300) == 0);
    CHECK(w->scale_guard.undos == (c.undone ? 1 : 0)); /* what the limit report counts */
    if (c.undone) {
      CHECK(w->scale_guard.on_trial == 0);
      CHECK(w->settings->scale == before);
      CHECK(std::vector<double>(w->diag_r, w->diag_r + qp.n + qp.m) ==
            std::vector<double>(r_before.begin(), r_before.end() - 1));
      CHECK((c.trend < 0 ? w->scale_guard.lowest : w->scale_guard.highest) == before);
      /* a further push the same way is held at the bound */
      populate_residual_struct(w, 400);
      w->log_scale_count = 1000000000;
      w->log_scale_sum = 2 * c.trend * 1e9;
      update_scale(w, 400);
      CHECK(w->settings->scale == before);
    } else {
      CHECK(w->settings->scale != before);
      CHECK(w->scale_guard.lowest == 1e-6 && w->scale_guard.highest == 1e6);
    }
    orv_free(sol.x);
    orv_free(sol.y);
    orv_free(sol.s);
    orv_finish(w);
  }
}

/* The polish takes its memory at set-up: a polished solve allocates no more
 * than an unpolished one, whatever the number of iterations, and frees it
 * all.  When the attempts' KKT factor cannot be had at set-up, the solve goes
 * on without attempts and the polish after the iteration allocates its own;
 * when that fails too, the solve returns the unpolished result with the
 * outcome "rejected". */
void test_polish_memory() {
  auto polished_qp = [](orv_int max_iters, orv_int polish) {
    Problem qp = nonneg_qp({1, -2, 3, -0.5});
    qp.stgs.polish = polish;
    qp.stgs.max_iters = max_iters;
    qp.stgs.eps_abs = qp.stgs.eps_rel = 1e-13;
    return qp;
  };
  const double expect[] = {0, 2, 0, 0.5};
  for (orv_int max_iters : {30, 300}) {
    Problem qp = polished_qp(max_iters, 1), plain = polished_qp(max_iters, 0);
    long live = test_platform::live_blocks();
    SolveResult r = solve(qp);
    CHECK(test_platform::live_blocks() == live);
    CHECK(r.info.polish == 1 && r.info.status_val == ORV_SOLVED);
    for (int j = 0; j < 4; ++j) CHECK_NEAR(r.x[j], expect[j], 1e-14);
    CHECK(r.allocations == solve(plain).allocations);
  }

  Problem plain = polished_qp(30, 0);
  SolveResult unpolished = solve(plain);
  Problem probe = polished_qp(30, 1);
  size_t before = test_platform::allocations();
  orv_finish(orv_init(&probe.data, &probe.cone, &probe.stgs));
  const size_t setup_allocations = test_platform::allocations() - before;
  size_t without_attempts = 0;
  for (size_t setup_fail = 1; setup_fail <= setup_allocations; ++setup_fail) {
    /* the solve fails its first allocation only when it has one of its own */
    for (size_t solve_fail : {0, 1}) {
      Problem qp = polished_qp(30, 1);
      long live = test_platform::live_blocks();
      test_platform::start_capture();
      test_platform::fail_allocation_after(setup_fail);
      OrvWork *w = orv_init(&qp.data, &qp.cone, &qp.stgs);
      test_platform::fail_allocation_after(0);
      test_platform::stop_capture();
      if (!w) {
        CHECK(test_platform::live_blocks() == live);
        continue;
      }
      OrvSolution sol{orv_alloc<orv_float>(4), orv_alloc<orv_float>(4), orv_alloc<orv_float>(4)};
      OrvInfo info{};
      size_t solve_before = test_platform::allocations();
      test_platform::fail_allocation_after(solve_fail);
      orv_solve(w, &sol, &info, 0);
      test_platform::fail_allocation_after(0);
      bool own_memory = test_platform::allocations() > solve_before + unpolished.allocations;
      if (solve_fail == 0) {
        CHECK(info.polish == 1 && info.status_val == ORV_SOLVED);
        for (int j = 0; j < 4; ++j) CHECK_NEAR(sol.x[j], expect[j], 1e-14);
        without_attempts += own_memory ? 1 : 0;
      } else if (own_memory || info.polish == -1) {
        CHECK(info.polish == -1 && info.status_val == unpolished.info.status_val);
        CHECK(info.res_pri == unpolished.info.res_pri && info.gap == unpolished.info.gap);
        for (int j = 0; j < 4; ++j) CHECK(sol.x[j] == unpolished.x[(size_t)j]);
      }
      orv_free(sol.x);
      orv_free(sol.y);
      orv_free(sol.s);
      orv_finish(w);
      CHECK(test_platform::live_blocks() == live);
    }
  }
  /* some set-up failure left the attempts without their factor */
  CHECK(without_attempts > 0);
}

/* The collapse stop on scripted checks: tau and the residuals of each check
 * of the default schedule, on a one-row record (no pass over the data).
 * Returns the check at which the stop fired, or -1. */
orv_int collapse_stop_at(orv_float (*tau)(int), orv_float (*infeasible_residual)(int), int checks) {
  orv_float s_val = 0, ax = 0, px = 0, aty = 0;
  OrvSolution sol{nullptr, nullptr, &s_val};
  OrvData data{1, 1, nullptr, nullptr, nullptr, nullptr};
  OrvCone cone{};
  OrvSettings stgs{};
  orv_set_default_settings(&stgs);
  OrvResiduals r{};
  r.ax = &ax;
  r.px = &px;
  r.aty = &aty;
  r.res_unbdd_a = r.res_unbdd_p = NAN; /* no ray of that kind */
  r.res_pri = r.res_dual = r.gap = 1.0; /* the solved test stands still */
  OrvWork w{};
  w.residuals = &r;
  w.settings = &stgs;
  w.cone = &cone;
  w.data = &data;
  w.sol = &sol;
  w.b_user_norm = w.c_user_norm = w.a_user_norm = 1.0;
  _orv_collapse_start(&w);
  for (int k = 0; k < checks; ++k) {
    r.tau = tau(k);
    r.res_infeas = infeasible_residual(k);
    if (_orv_collapse_check(&w)) {
      CHECK(w.collapsed == 1);
      return k;
    }
  }
  CHECK(w.collapsed == 0);
  return -1;
}

void test_collapse_stop_needs_a_still_window_with_tau_sunk() {
  auto zero = [](int) -> orv_float { return 0.0; };
  auto healthy = [](int) -> orv_float { return 0.5; };
  auto half_sunk = [](int k) -> orv_float { return k % 2 ? 0.5 : 0.0; };
  auto mostly_sunk = [](int k) -> orv_float { return k % 4 == 3 ? 0.5 : 1e-9; };
  auto still = [](int) -> orv_float { return 1e3; };
  /* a certificate coming nearer by a third each check: tenfold in six */
  auto falling = [](int k) -> orv_float { return 1e3 * std::pow(1.5, -k); };
  /* a single tenfold fall at check 30 restarts the window */
  auto one_fall = [](int k) -> orv_float { return k < 30 ? 1e3 : 1.0; };
  CHECK(collapse_stop_at(zero, still, 200) == 40);
  CHECK(collapse_stop_at(zero, one_fall, 200) == 70);
  CHECK(collapse_stop_at(zero, falling, 300) == -1);
  CHECK(collapse_stop_at(healthy, still, 300) == -1);
  CHECK(collapse_stop_at(half_sunk, still, 300) == -1);
  CHECK(collapse_stop_at(mostly_sunk, still, 300) == 40);
}

void test_missing_arguments() {
  OrvInfo info{};
  test_platform::start_capture();
  orv_solve(nullptr, nullptr, &info, 0);
  CHECK_EQ_STR(test_platform::stop_capture(),
               "ERROR: missing OrvWork, OrvSolution or OrvInfo input\n");
  CHECK(test_platform::active_listeners() == 0);
}

}  // namespace

int main() {
  test_timer_across_second_boundary();
  test_record_copies();
  test_validation_messages();
  test_setup_allocation_failures();
  test_weights_and_aliases();
  test_small_solves_against_closed_forms();
  test_iteration_limit_and_nan_warm_start();
  test_scale_adaptation();
  test_blas_threads_restored();
  test_scale_change_on_trial();
  test_polish_memory();
  test_missing_arguments();
  test_collapse_stop_needs_a_still_window_with_tau_sunk();
  return check::finish("test_core");
}
