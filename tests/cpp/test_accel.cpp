/* Anderson acceleration: extrapolations against weights solved independently
 * from the recorded differences (recorded by the extrapolating call or by
 * the recording one), the rejection and safeguard rules with their
 * counters, parameter checks, and convergence on contractive affine maps
 * against the fixed point from a dense solve. */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "accel/aa.h"
#include "check.h"
#include "test_platform.h"

namespace {

typedef std::vector<double> Vec;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Rng {
  std::mt19937_64 gen;
  explicit Rng(unsigned seed) : gen(seed) {}
  double normal() { return std::normal_distribution<double>(0.0, 1.0)(gen); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); }
  Vec normals(size_t n) {
    Vec v(n);
    for (double &e : v) e = normal();
    return v;
  }
};

double norm2(const Vec &v) {
  double s = 0.0;
  for (double e : v) s += e * e;
  return std::sqrt(s);
}

double dist2(const Vec &a, const Vec &b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

bool same_bits(const Vec &a, const double *b) {
  return std::memcmp(a.data(), b, sizeof(double) * a.size()) == 0;
}

/* Solves the n x n system A z = b (A row-major) by Gaussian elimination with
 * partial pivoting; A and b are taken by value. */
Vec gauss_solve(size_t n, Vec A, Vec b) {
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::fabs(A[i * n + k]) > std::fabs(A[p * n + k])) p = i;
    for (size_t j = 0; j < n; ++j) std::swap(A[k * n + j], A[p * n + j]);
    std::swap(b[k], b[p]);
    for (size_t i = k + 1; i < n; ++i) {
      double l = A[i * n + k] / A[k * n + k];
      for (size_t j = k; j < n; ++j) A[i * n + j] -= l * A[k * n + j];
      b[i] -= l * b[k];
    }
  }
  Vec z(n);
  for (size_t k = n; k-- > 0;) {
    double s = b[k];
    for (size_t j = k + 1; j < n; ++j) s -= A[k * n + j] * z[j];
    z[k] = s / A[k * n + k];
  }
  return z;
}

AaWork *make(orv_int dim, orv_int mem, orv_int min_len, orv_int type1, double reg = 1e-8,
             double relaxation = 1.0, double safeguard = 1.0, double max_weight = 1e10) {
  return aa_init(dim, mem, min_len, type1, reg, relaxation, safeguard, max_weight);
}

/* ---- parameters, clamping and buffers --------------------------------------- */

void test_invalid_parameters() {
  struct Case {
    const char *what;
    orv_int dim, mem, min_len;
    double reg, relaxation, safeguard, max_weight;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"dim 0", 0, 2, 2, 1e-8, 1.0, 1.0, 1e10},
      {"negative memory", 5, -1, 2, 1e-8, 1.0, 1.0, 1e10},
      {"NaN regularisation", 5, 2, 2, kNaN, 1.0, 1.0, 1e10},
      {"infinite regularisation", 5, 2, 2, -inf, 1.0, 1.0, 1e10},
      {"relaxation below 0", 5, 2, 2, 1e-8, -1e-12, 1.0, 1e10},
      {"relaxation above 2", 5, 2, 2, 1e-8, 2.0000001, 1.0, 1e10},
      {"NaN relaxation", 5, 2, 2, 1e-8, kNaN, 1.0, 1e10},
      {"infinite safeguard factor", 5, 2, 2, 1e-8, 1.0, inf, 1e10},
      {"NaN weight cap", 5, 2, 2, 1e-8, 1.0, 1.0, kNaN},
      {"min_len 0 with memory", 5, 2, 0, 1e-8, 1.0, 1.0, 1e10},
      {"dim + mem beyond 32 bits", (orv_int)INT32_MAX, 1, 1, 1e-8, 1.0, 1.0, 1e10},
  };
  long live = test_platform::live_blocks();
  for (const Case &c : cases) {
    test_platform::start_capture();
    AaWork *a = aa_init(c.dim, c.mem, c.min_len, 1, c.reg, c.relaxation, c.safeguard, c.max_weight);
    std::string out = test_platform::stop_capture();
    if (a) std::fprintf(stderr, "accepted: %s\n", c.what);
    CHECK(a == nullptr);
    CHECK_EQ_STR(out, "Invalid AA parameters.\n");
    aa_finish(a);
  }
  CHECK(test_platform::live_blocks() == live);

  /* Boundary values that are valid: relaxation 0 and 2, negative
   * regularisation, memory 0 with min_len 0. */
  test_platform::start_capture();
  AaWork *r0 = make(5, 2, 2, 1, 1e-8, 0.0);
  AaWork *r2 = make(5, 2, 2, 0, -1e-6, 2.0);
  AaWork *m0 = make(5, 0, 0, 1);
  CHECK_EQ_STR(test_platform::stop_capture(), "");
  CHECK(r0 && r2 && m0);
  aa_finish(r0);
  aa_finish(r2);
  aa_finish(m0);
  aa_finish(nullptr);
  CHECK(test_platform::live_blocks() == live);
}

void test_layout_and_memory_zero() {
  /* Memory above dim is clamped to dim, and min_len to the memory. */
  AaWork *a = make(3, 10, 10, 1, 1e-8, 0.5);
  CHECK(a && a->mem == 3 && a->min_len == 3 && a->dim == 3);
  CHECK(a->xr && a->qr_rhs_mat && a->m1 && a->m2 && a->ipiv);
  CHECK(a->max_refine == 5 && a->iter == 0 && std::isnan(a->last_aa_norm));
  CHECK(a->lwork >= a->mem && a->work);
  aa_finish(a);

  AaWork *b = make(6, 4, 2, 0, 1e-8, 1.0);
  CHECK(b && b->mem == 4 && b->min_len == 2);
  CHECK(!b->xr && !b->qr_rhs_mat && !b->m1 && !b->m2 && !b->ipiv);
  aa_finish(b);

  /* Memory 0: no buffers, every call is a no-op. */
  AaWork *z = make(4, 0, 7, 1);
  CHECK(z && z->mem == 0 && z->min_len == 0 && !z->S && !z->work && !z->gamma);
  Vec f = {1, 2, 3, 4}, x = {4, 3, 2, 1}, f0 = f;
  for (int i = 0; i < 3; ++i) CHECK(aa_apply(f.data(), x.data(), z) == 0.0);
  CHECK(z->iter == 0 && same_bits(f0, f.data()));
  CHECK(aa_safeguard(f.data(), x.data(), z) == 0);
  aa_reset(z);
  aa_finish(z);
}

/* ---- extrapolation against an independent solve ---------------------------- */

struct Pairs {
  std::vector<Vec> x, f;
};

Pairs random_pairs(Rng &rng, size_t dim, size_t count, double scale) {
  Pairs p;
  for (size_t k = 0; k < count; ++k) {
    Vec x = rng.normals(dim), f = rng.normals(dim);
    for (size_t i = 0; i < dim; ++i) {
      x[i] *= scale;
      f[i] = scale * (0.6 * x[i] / scale + 0.4 * f[i]);
    }
    p.x.push_back(x);
    p.f.push_back(f);
  }
  return p;
}

struct Reference {
  Vec out;
  double gamma_norm;
  double r;
};

struct Differences {
  std::vector<Vec> S, D, Y;
};

/* The differences of pairs first .. last against their predecessors. */
Differences differences(const Pairs &p, size_t first, size_t last) {
  size_t dim = p.x[0].size();
  Differences d;
  for (size_t k = first; k <= last; ++k) {
    Vec s(dim), df(dim), y(dim);
    for (size_t i = 0; i < dim; ++i) {
      s[i] = p.x[k][i] - p.x[k - 1][i];
      df[i] = p.f[k][i] - p.f[k - 1][i];
      y[i] = (p.x[k][i] - p.f[k][i]) - (p.x[k - 1][i] - p.f[k - 1][i]);
    }
    d.S.push_back(s);
    d.D.push_back(df);
    d.Y.push_back(y);
  }
  return d;
}

/* The extrapolation of (x, f) from the difference columns, with gamma from
 * the normal equations  (M'Y + r I) gamma = M'g  (M = Y or S). */
Reference reference_from(const Differences &dif, const Vec &x, const Vec &f, bool type1,
                         double reg, double relaxation) {
  size_t dim = x.size(), len = dif.S.size();
  const std::vector<Vec> &M = type1 ? dif.S : dif.Y;
  const std::vector<Vec> &Y = dif.Y;
  double fro_m = 0.0, fro_y = 0.0;
  for (size_t j = 0; j < len; ++j) {
    fro_m += norm2(M[j]) * norm2(M[j]);
    fro_y += norm2(Y[j]) * norm2(Y[j]);
  }
  double r = reg > 0 ? reg * std::sqrt(fro_m) * std::sqrt(fro_y) : std::fabs(reg);
  Vec g(dim);
  for (size_t i = 0; i < dim; ++i) g[i] = x[i] - f[i];
  Vec A(len * len), b(len);
  for (size_t i = 0; i < len; ++i) {
    for (size_t j = 0; j < len; ++j) {
      double s = 0.0;
      for (size_t e = 0; e < dim; ++e) s += M[i][e] * Y[j][e];
      A[i * len + j] = s + (i == j ? r : 0.0);
    }
    double s = 0.0;
    for (size_t e = 0; e < dim; ++e) s += M[i][e] * g[e];
    b[i] = s;
  }
  Vec gamma = gauss_solve(len, A, b);
  Reference ref;
  ref.out.resize(dim);
  for (size_t i = 0; i < dim; ++i) {
    double fo = f[i], xo = x[i];
    for (size_t j = 0; j < len; ++j) {
      fo -= dif.D[j][i] * gamma[j];
      xo -= dif.S[j][i] * gamma[j];
    }
    ref.out[i] = relaxation * fo + (1.0 - relaxation) * xo;
  }
  ref.gamma_norm = norm2(gamma);
  ref.r = r;
  return ref;
}

void test_extrapolation_matches_reference() {
  struct Case {
    const char *what;
    int type1;
    double reg, relaxation;
    orv_int mem, min_len;
    size_t calls;
    double scale;
  };
  const Case cases[] = {
      {"type-II unregularised", 0, 0.0, 1.0, 3, 3, 4, 1.0},
      {"type-I unregularised", 1, 0.0, 1.0, 3, 3, 4, 1.0},
      {"type-II relative r, circular buffer wrapped", 0, 0.1, 1.0, 3, 3, 7, 1.0},
      {"type-I relative r, circular buffer wrapped", 1, 0.1, 1.0, 3, 3, 7, 1.0},
      {"type-II relative r on scaled data", 0, 0.1, 1.0, 3, 3, 5, 1e3},
      {"type-II absolute r", 0, -1.0, 1.0, 3, 3, 4, 1.0},
      {"type-I absolute r dominating small data", 1, -2.0, 1.0, 2, 2, 3, 1e-1},
      {"type-II absolute r unscaled by large data", 0, -1e-6, 1.0, 3, 3, 4, 1e3},
      {"type-II relaxation 0 gives x - S gamma", 0, 1e-8, 0.0, 3, 3, 5, 1.0},
      {"type-I relaxation 0 gives x - S gamma", 1, 1e-8, 0.0, 3, 3, 5, 1.0},
      {"type-I relaxation 1.5", 1, 1e-3, 1.5, 4, 4, 6, 1.0},
      {"type-II min_len below memory", 0, 1e-3, 0.5, 4, 2, 3, 1.0},
  };
  Rng rng(7);
  const size_t dim = 8;
  for (const Case &c : cases) {
    AaWork *a = make(dim, c.mem, c.min_len, c.type1, c.reg, c.relaxation);
    CHECK(a != nullptr);
    if (!a) continue;
    CHECK((a->xr == nullptr) == (c.relaxation == 1.0));
    Pairs p = random_pairs(rng, dim, c.calls, c.scale);
    double result = 0.0;
    Vec f;
    for (size_t k = 0; k < c.calls; ++k) {
      f = p.f[k];
      result = aa_apply(f.data(), p.x[k].data(), a);
      /* Pairs recorded so far: k; attempts start at min_len of them. */
      if ((orv_int)k < c.min_len) CHECK(result == 0.0 && same_bits(p.f[k], f.data()));
    }
    size_t len = std::min<size_t>(c.calls - 1, (size_t)c.mem);
    size_t last = c.calls - 1;
    Reference ref = reference_from(differences(p, last + 1 - len, last), p.x[last], p.f[last],
                                   c.type1, c.reg, c.relaxation);
    double err = dist2(f, ref.out) / (1.0 + norm2(ref.out));
    if (err > 1e-9) std::fprintf(stderr, "%s: relative error %g\n", c.what, err);
    CHECK(err <= 1e-9);
    CHECK_NEAR(result, ref.gamma_norm, 1e-9);
    CHECK_NEAR(a->last_aa_norm, ref.gamma_norm, 1e-9);
    CHECK_NEAR(a->last_regularization, ref.r, 1e-12);
    if (c.reg < 0) CHECK(a->last_regularization == -c.reg);
    CHECK(a->last_rank == (orv_int)len);
    CHECK(a->success == 1);
    CHECK(a->n_accept == (orv_int)(c.calls - (size_t)c.min_len));
    CHECK(a->n_reject_lapack + a->n_reject_rank0 + a->n_reject_nonfinite +
              a->n_reject_weight_cap == 0);
    CHECK(a->iter == (orv_int)c.calls);
    /* The same pairs recorded without extrapolating (a memory filled while
     * another one runs) give the same step at the first apply. */
    AaWork *b = make(dim, c.mem, c.min_len, c.type1, c.reg, c.relaxation);
    CHECK(b != nullptr);
    if (b) {
      for (size_t k = 0; k + 1 < c.calls; ++k) {
        Vec g = p.f[k];
        aa_record(g.data(), p.x[k].data(), b);
        CHECK(same_bits(p.f[k], g.data()));
      }
      Vec g = p.f[last];
      CHECK(aa_apply(g.data(), p.x[last].data(), b) == result);
      CHECK(same_bits(f, g.data()));
      CHECK(b->iter == a->iter && b->n_accept == 1);
      aa_finish(b);
    }
    aa_finish(a);
  }
}

/* A window whose third pair repeats the first pair's differences exactly
 * (small integers keep every difference exact): the numerical rank drops to
 * 2, and the truncated solve must give the extrapolation of the two distinct
 * columns, since any least-squares gamma yields the same D gamma and S gamma. */
void test_rank_deficient_window() {
  const size_t dim = 6;
  const Vec dx_a = {1, 0, 2, -1, 0, 1}, dx_b = {0, 1, -1, 0, 2, 1};
  const Vec df_a = {0, 1, 1, 0, -1, 0}, df_b = {1, 0, 0, 1, 1, -1};
  Pairs p;
  p.x.push_back({3, -2, 1, 0, 4, -1});
  p.f.push_back({1, 1, -2, 3, 0, 2});
  const Vec *steps_x[] = {&dx_a, &dx_b, &dx_a}, *steps_f[] = {&df_a, &df_b, &df_a};
  for (int k = 0; k < 3; ++k) {
    Vec x = p.x.back(), f = p.f.back();
    for (size_t i = 0; i < dim; ++i) {
      x[i] += (*steps_x[k])[i];
      f[i] += (*steps_f[k])[i];
    }
    p.x.push_back(x);
    p.f.push_back(f);
  }
  for (int type1 = 0; type1 < 2; ++type1) {
    AaWork *a = make(dim, 3, 3, type1, 0.0);
    Vec f;
    double result = 0.0;
    for (size_t k = 0; k < p.x.size(); ++k) {
      f = p.f[k];
      result = aa_apply(f.data(), p.x[k].data(), a);
    }
    Reference ref = reference_from(differences(p, 1, 2), p.x[3], p.f[3], type1, 0.0, 1.0);
    CHECK(a->last_rank == 2);
    CHECK(result > 0.0 && a->n_accept == 1);
    CHECK(dist2(f, ref.out) <= 1e-10 * (1.0 + norm2(ref.out)));
    aa_finish(a);
  }
}

/* ---- rejections --------------------------------------------------------------- */

void test_rejections() {
  enum Counter { kLapack, kRank0, kNonfinite, kWeightCap };
  struct Case {
    const char *what;
    int type1;
    double reg, max_weight;
    orv_int mem;
    Counter counter;
    orv_int rank;
    std::vector<Vec> x, f; /* the calls up to and including the rejected one */
  };
  Rng rng(11);
  const size_t dim = 4;
  Vec p = rng.normals(dim), q = rng.normals(dim);
  Vec nan_f = q;
  nan_f[2] = kNaN;
  Pairs rnd = random_pairs(rng, dim, 3, 1.0);
  /* S spans e1, e2 and Y spans e3, e4: S'Y = 0, so with r = 0 the reduced
   * type-I system is exactly singular although S has full rank. */
  Vec x0 = {0, 0, 0, 0}, x1 = {2, 0, 0, 0}, x2 = {2, 1, 0, 0};
  Vec f0 = {0, 0, 0, 0}, f1 = {2, 0, -1, 0}, f2 = {2, 1, -1, -1};
  const Case cases[] = {
      {"identical pairs, type-II", 0, 1e-8, 1e10, 2, kRank0, 0, {p, p, p}, {q, q, q}},
      {"identical pairs, type-I", 1, 1e-8, 1e10, 2, kRank0, 0, {p, p, p}, {q, q, q}},
      {"identical pairs, no regularisation", 0, 0.0, 1e10, 2, kRank0, 0, {p, p, p}, {q, q, q}},
      {"NaN residual, type-II", 0, -1e-2, 1e10, 1, kRank0, 0, {rnd.x[0], rnd.x[1]}, {rnd.f[0], nan_f}},
      {"NaN residual, type-I", 1, 0.0, 1e10, 1, kNonfinite, 1, {rnd.x[0], rnd.x[1]}, {rnd.f[0], nan_f}},
      {"singular reduced system, type-I", 1, 0.0, 1e10, 2, kLapack, 2, {x0, x1, x2}, {f0, f1, f2}},
      {"weight cap, type-II", 0, 1e-8, 1e-12, 2, kWeightCap, 2, rnd.x, rnd.f},
      {"weight cap, type-I", 1, -1e-3, 1e-12, 2, kWeightCap, 2, rnd.x, rnd.f},
  };
  for (const Case &c : cases) {
    AaWork *a = make(dim, c.mem, c.mem, c.type1, c.reg, 1.0, 1.0, c.max_weight);
    CHECK(a != nullptr);
    if (!a) continue;
    double result = 0.0;
    Vec f;
    for (size_t k = 0; k < c.x.size(); ++k) {
      f = c.f[k];
      result = aa_apply(f.data(), c.x[k].data(), a);
    }
    orv_int counts[4] = {a->n_reject_lapack, a->n_reject_rank0, a->n_reject_nonfinite,
                         a->n_reject_weight_cap};
    for (int i = 0; i < 4; ++i) CHECK(counts[i] == (i == c.counter ? 1 : 0));
    if (counts[c.counter] != 1) std::fprintf(stderr, "%s: counted elsewhere\n", c.what);
    CHECK(a->n_accept == 0 && a->success == 0);
    CHECK(a->last_rank == c.rank);
    if (c.counter == kWeightCap) {
      CHECK(std::isfinite(a->last_aa_norm) && a->last_aa_norm >= c.max_weight);
      CHECK(result == -a->last_aa_norm);
    } else {
      CHECK(std::isnan(a->last_aa_norm));
      CHECK(result == -1.0);
    }
    /* The map output is left alone and the memory restarts from this call. */
    CHECK(same_bits(c.f.back(), f.data()));
    CHECK(a->iter == 1);
    Vec xn = rng.normals(dim), fn = rng.normals(dim), fn0 = fn;
    double next = aa_apply(fn.data(), xn.data(), a);
    if (c.mem > 1) CHECK(next == 0.0); /* with memory 1 it attempts at once */
    Vec s_expect(dim), d_expect(dim);
    for (size_t i = 0; i < dim; ++i) {
      s_expect[i] = xn[i] - c.x.back()[i];
      d_expect[i] = fn0[i] - c.f.back()[i];
    }
    CHECK(same_bits(s_expect, a->S) && same_bits(d_expect, a->D));
    aa_finish(a);
  }
}

/* ---- safeguard ------------------------------------------------------------------ */

void test_safeguard() {
  Rng rng(5);
  const size_t dim = 6;
  for (int reject = 0; reject < 2; ++reject) {
    AaWork *a = make(dim, 2, 2, reject, 1e-8);
    Pairs p = random_pairs(rng, dim, 3, 1.0);
    Vec f;
    double result = 0.0;
    for (size_t k = 0; k < 3; ++k) {
      f = p.f[k];
      result = aa_apply(f.data(), p.x[k].data(), a);
    }
    CHECK(result > 0.0 && a->success == 1);
    double norm_g = dist2(p.x[2], p.f[2]);
    CHECK_NEAR(a->norm_g, norm_g, 1e-14);
    /* x_new is the extrapolated point; f_new the map at it, with a residual
     * ten times (reject) or half (keep) the recorded one. */
    Vec x_new = f, f_new(dim);
    double factor = reject ? 10.0 : 0.5;
    for (size_t i = 0; i < dim; ++i) f_new[i] = x_new[i] - factor * (p.x[2][i] - p.f[2][i]);
    Vec x_kept = x_new, f_kept = f_new;
    orv_int s = aa_safeguard(f_new.data(), x_new.data(), a);
    CHECK(a->success == 0);
    if (reject) {
      CHECK(s == -1);
      CHECK(same_bits(p.f[2], f_new.data()) && same_bits(p.x[2], x_new.data()));
      CHECK(a->n_safeguard_reject == 1 && a->iter == 0 && a->norm_g == 0.0);
      /* A fresh memory: the next call only records its point. */
      Vec xn = rng.normals(dim), fn = rng.normals(dim), fn0 = fn;
      CHECK(aa_apply(fn.data(), xn.data(), a) == 0.0);
      CHECK(a->iter == 1 && same_bits(fn0, fn.data()) && same_bits(xn, a->x_prev));
    } else {
      CHECK(s == 0 && a->n_safeguard_reject == 0);
      CHECK(same_bits(x_kept, x_new.data()) && same_bits(f_kept, f_new.data()));
      /* Only the call right after an accepted step is checked. */
      for (size_t i = 0; i < dim; ++i) f_new[i] = x_new[i] + 1e3;
      CHECK(aa_safeguard(f_new.data(), x_new.data(), a) == 0);
      CHECK(a->n_safeguard_reject == 0 && a->iter == 3);
    }
    aa_finish(a);
  }
}

/* ---- convergence on contractive affine maps -------------------------------------- */

/* F(x) = M x + q with M = U B U' for a random orthogonal U and a block
 * diagonal B: real eigenvalues (symmetric M) or 2 x 2 rotation blocks (complex
 * eigenvalue pairs), spectral radius `radius`. */
struct AffineMap {
  size_t n;
  Vec M; /* row-major */
  Vec q;
  void apply(const double *x, double *out) const {
    for (size_t i = 0; i < n; ++i) {
      double s = q[i];
      for (size_t j = 0; j < n; ++j) s += M[i * n + j] * x[j];
      out[i] = s;
    }
  }
};

AffineMap make_map(Rng &rng, size_t n, double radius, bool rotations) {
  std::vector<Vec> u(n);
  for (size_t k = 0; k < n; ++k) {
    u[k] = rng.normals(n);
    for (size_t j = 0; j < k; ++j) {
      double d = 0.0;
      for (size_t i = 0; i < n; ++i) d += u[k][i] * u[j][i];
      for (size_t i = 0; i < n; ++i) u[k][i] -= d * u[j][i];
    }
    double nk = norm2(u[k]);
    for (double &e : u[k]) e /= nk;
  }
  Vec B(n * n, 0.0);
  for (size_t k = 0; k < n; ++k) {
    double lam = k == 0 ? radius : rng.uniform(-radius, radius);
    if (!rotations || k + 1 == n) {
      B[k * n + k] = lam;
    } else {
      double rho = std::fabs(lam), th = rng.uniform(0.05, 3.0);
      B[k * n + k] = rho * std::cos(th);
      B[k * n + k + 1] = -rho * std::sin(th);
      B[(k + 1) * n + k] = rho * std::sin(th);
      B[(k + 1) * n + k + 1] = rho * std::cos(th);
      ++k;
    }
  }
  AffineMap m;
  m.n = n;
  m.M.assign(n * n, 0.0);
  /* M = sum_ab B_ab u_a u_b' */
  Vec UB(n * n, 0.0); /* (U B)_ib = sum_a u_a[i] B_ab */
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b)
      if (B[a * n + b] != 0.0)
        for (size_t i = 0; i < n; ++i) UB[i * n + b] += u[a][i] * B[a * n + b];
  for (size_t i = 0; i < n; ++i)
    for (size_t b = 0; b < n; ++b)
      for (size_t j = 0; j < n; ++j) m.M[i * n + j] += UB[i * n + b] * u[b][j];
  m.q = rng.normals(n);
  return m;
}

struct RunResult {
  size_t evals;
  bool converged;
  Vec x;
};

/* Drives F in the order of the solver's loop: at every iteration i > 0 an
 * acceleration call on (v, v_prev), then v_prev = v, v = F(v_prev), then the
 * safeguard after an accepted step.  Stops when ||v_prev - v|| <= tol. */
RunResult run_fixed_point(const AffineMap &map, AaWork *a, double tol, size_t max_evals) {
  size_t n = map.n;
  Vec v(n, 0.0), v_prev(n, 0.0);
  RunResult res{0, false, Vec()};
  for (size_t i = 0; res.evals < max_evals; ++i) {
    double aa_norm = 0.0;
    if (a && i > 0) aa_norm = aa_apply(v.data(), v_prev.data(), a);
    v_prev = v;
    map.apply(v_prev.data(), v.data());
    ++res.evals;
    if (a && aa_norm > 0) aa_safeguard(v.data(), v_prev.data(), a);
    if (dist2(v, v_prev) <= tol) {
      res.converged = true;
      break;
    }
  }
  res.x = v_prev;
  return res;
}

void test_affine_map_convergence() {
  struct Case {
    const char *what;
    size_t n;
    double radius;
    bool rotations;
  };
  const Case cases[] = {
      {"symmetric, radius 0.97", 100, 0.97, false},
      {"rotation blocks, radius 0.99", 120, 0.99, true},
      {"symmetric, radius 0.99", 60, 0.99, false},
  };
  Rng rng(2024);
  const double tol = 1e-10;
  for (const Case &c : cases) {
    AffineMap map = make_map(rng, c.n, c.radius, c.rotations);
    /* Independent reference: (I - M) x = q. */
    Vec IM(c.n * c.n);
    for (size_t i = 0; i < c.n * c.n; ++i) IM[i] = -map.M[i];
    for (size_t i = 0; i < c.n; ++i) IM[i * c.n + i] += 1.0;
    Vec x_star = gauss_solve(c.n, IM, map.q);

    RunResult plain = run_fixed_point(map, nullptr, tol, 20000);
    CHECK(plain.converged);
    for (int type1 = 0; type1 < 2; ++type1) {
      AaWork *a = make(c.n, 10, 10, type1);
      size_t before = test_platform::allocations();
      RunResult acc = run_fixed_point(map, a, tol, 20000);
      CHECK(test_platform::allocations() == before);
      CHECK(acc.converged);
      std::printf("  %-30s type-%s: %5zu map evaluations, plain %5zu (accepted %lld, "
                  "safeguard %lld, rejected %lld)\n",
                  c.what, type1 ? "I " : "II", acc.evals, plain.evals, (long long)a->n_accept,
                  (long long)a->n_safeguard_reject,
                  (long long)(a->n_reject_lapack + a->n_reject_rank0 + a->n_reject_nonfinite +
                              a->n_reject_weight_cap));
      CHECK(3 * acc.evals <= plain.evals);
      CHECK(a->n_accept > 0);
      /* ||x - x*|| <= ||(I - M)^-1|| ||x - F(x)|| */
      CHECK(dist2(acc.x, x_star) <= 10.0 * tol / (1.0 - c.radius) * (1.0 + norm2(x_star)));
      CHECK(dist2(plain.x, x_star) <= 10.0 * tol / (1.0 - c.radius) * (1.0 + norm2(x_star)));
      aa_finish(a);
    }
  }
}

/* ---- allocation failure during set-up ---------------------------------------------- */

void test_partial_init_failure() {
  struct Case {
    int type1;
    double relaxation;
  };
  const Case cases[] = {{1, 0.5}, {0, 1.0}};
  for (const Case &c : cases) {
    long live = test_platform::live_blocks();
    size_t before = test_platform::allocations();
    AaWork *full = make(20, 5, 5, c.type1, 1e-8, c.relaxation);
    size_t count = test_platform::allocations() - before;
    CHECK(full != nullptr);
    aa_finish(full);
    CHECK(test_platform::live_blocks() == live);
    for (size_t k = 1; k <= count; ++k) {
      test_platform::fail_allocation_after(k);
      test_platform::start_capture();
      AaWork *a = make(20, 5, 5, c.type1, 1e-8, c.relaxation);
      std::string out = test_platform::stop_capture();
      test_platform::fail_allocation_after(0);
      CHECK(a == nullptr);
      CHECK_EQ_STR(out, "Failed to allocate memory for AA.\n");
      CHECK(test_platform::live_blocks() == live);
      aa_finish(a);
    }
  }
}

}  // namespace

int main() {
  test_invalid_parameters();
  test_layout_and_memory_zero();
  test_extrapolation_matches_reference();
  test_rank_deficient_window();
  test_rejections();
  test_safeguard();
  test_affine_map_convergence();
  test_partial_init_failure();
  return check::finish("test_accel");
}
