/* Real and complex semidefinite projections against an independent cyclic
 * Jacobi eigensolver (complex blocks through their real 2n x 2n embedding),
 * the Moreau conditions of the decomposition X = P - N, the weighted variant,
 * the schedule over groups and cones, and the failure rule. */
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "check.h"
#include "cones/cones_internal.h"
#include "test_platform.h"

namespace {

const double kSqrt2 = std::sqrt(2.0);
typedef std::vector<double> Mat;  // dense n x n, row-major
typedef std::complex<double> cplx;

/* ---- independent reference: cyclic Jacobi on a dense symmetric matrix ---- */

/* Eigen-decomposition A = V diag(lam) V^T by plane rotations; a is destroyed. */
void jacobi_eig(Mat a, int n, std::vector<double> &lam, Mat &v) {
  v.assign((size_t)n * n, 0.0);
  for (int i = 0; i < n; ++i) v[i * n + i] = 1.0;
  double total = 0.0;
  for (double x : a) total += x * x;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) off += 2.0 * a[p * n + q] * a[p * n + q];
    if (off <= 1e-30 * total) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0.0) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
        const double c = 1.0 / std::sqrt(1.0 + t * t), s = t * c;
        for (int k = 0; k < n; ++k) {  // columns p, q
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {  // rows p, q
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        for (int k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - s * vkq;
          v[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  lam.resize(n);
  for (int i = 0; i < n; ++i) lam[i] = a[i * n + i];
}

/* V max(Lambda, 0) V^T. */
Mat ref_psd_part(const Mat &a, int n) {
  std::vector<double> lam;
  Mat v;
  jacobi_eig(a, n, lam, v);
  Mat p((size_t)n * n, 0.0);
  for (int k = 0; k < n; ++k) {
    if (lam[k] <= 0.0) continue;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) p[i * n + j] += lam[k] * v[i * n + k] * v[j * n + k];
  }
  return p;
}

double min_eig(const Mat &a, int n) {
  std::vector<double> lam;
  Mat v;
  jacobi_eig(a, n, lam, v);
  double m = lam[0];
  for (double l : lam) m = std::fmin(m, l);
  return m;
}

double frob(const Mat &a) {
  double s = 0.0;
  for (double x : a) s += x * x;
  return std::sqrt(s);
}

/* Complex n x n (row-major) -> real embedding [[Re, -Im], [Im, Re]]. */
Mat embed(const std::vector<cplx> &x, int n) {
  Mat e((size_t)4 * n * n);
  const int m = 2 * n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const cplx z = x[i * n + j];
      e[i * m + j] = z.real();
      e[(i + n) * m + j + n] = z.real();
      e[i * m + j + n] = -z.imag();
      e[(i + n) * m + j] = z.imag();
    }
  return e;
}

std::vector<cplx> unembed(const Mat &e, int n) {
  std::vector<cplx> x((size_t)n * n);
  const int m = 2 * n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) x[i * n + j] = cplx(e[i * m + j], e[(i + n) * m + j]);
  return x;
}

/* ---- packed forms ---- */

std::vector<double> pack_real(const Mat &a, int n) {
  std::vector<double> x;
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) x.push_back(i == j ? a[i * n + j] : kSqrt2 * a[i * n + j]);
  return x;
}

Mat unpack_real(const std::vector<double> &x, int n) {
  Mat a((size_t)n * n);
  size_t idx = 0;
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i, ++idx) {
      const double v = i == j ? x[idx] : x[idx] / kSqrt2;
      a[i * n + j] = v;
      a[j * n + i] = v;
    }
  return a;
}

std::vector<double> pack_complex(const std::vector<cplx> &a, int n) {
  std::vector<double> x;
  for (int j = 0; j < n; ++j) {
    x.push_back(a[j * n + j].real());
    for (int i = j + 1; i < n; ++i) {
      x.push_back(kSqrt2 * a[i * n + j].real());
      x.push_back(kSqrt2 * a[i * n + j].imag());
    }
  }
  return x;
}

std::vector<cplx> unpack_complex(const std::vector<double> &x, int n) {
  std::vector<cplx> a((size_t)n * n);
  size_t idx = 0;
  for (int j = 0; j < n; ++j) {
    a[j * n + j] = x[idx++];
    for (int i = j + 1; i < n; ++i, idx += 2) {
      const cplx z(x[idx] / kSqrt2, x[idx + 1] / kSqrt2);
      a[i * n + j] = z;
      a[j * n + i] = std::conj(z);
    }
  }
  return a;
}

/* Largest entry-wise difference; infinite for a NaN or a size mismatch. */
double max_abs_diff(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return INFINITY;
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(a[i] - b[i]);
    if (std::isnan(d)) return INFINITY;
    m = std::fmax(m, d);
  }
  return m;
}

/* ---- a workspace sized by this test's own LAPACK queries ---- */

struct PsdBuffers {
  std::vector<double> mat, eigvec, eigval, work, scal;
  std::vector<cplx> cmat, ceigvec, cwork;
  std::vector<blas_int> isuppz, iwork;
  OrvPsdWork ws;

  /* Largest real order b (0: none) and complex order c (0: none). */
  PsdBuffers(int b, int c) {
    const int a = std::max(1, std::max(b, c));
    eigval.assign(a, 0.0);
    scal.assign(a, 0.0);
    isuppz.assign(2 * a, 0);
    mat.assign((size_t)b * b, 0.0);
    eigvec.assign((size_t)b * b, 0.0);
    cmat.assign((size_t)c * c, 0.0);
    ceigvec.assign((size_t)c * c, 0.0);
    blas_int lwork = 0, liwork = 0, lcwork = 0;
    const double vl = 0.0, vu = 0.0, abstol = -1.0;
    const blas_int il = 0, iu = 0, query = -1;
    blas_int found, info;
    if (b > 0) {
      double wq = 0.0;
      blas_int iq = 0, n = b;
      dsyevr_("V", "A", "L", &n, mat.data(), &n, &vl, &vu, &il, &iu, &abstol, &found,
              eigval.data(), eigvec.data(), &n, isuppz.data(), &wq, &query, &iq, &query, &info);
      lwork = (blas_int)wq + 1;
      liwork = iq;
    }
    if (c > 0) {
      cplx cq = 0.0;
      double rq = 0.0;
      blas_int iq = 0, n = c;
      zheevr_("V", "A", "L", &n, cmat.data(), &n, &vl, &vu, &il, &iu, &abstol, &found,
              eigval.data(), ceigvec.data(), &n, isuppz.data(), &cq, &query, &rq, &query, &iq,
              &query, &info);
      lwork = std::max(lwork, (blas_int)rq);
      liwork = std::max(liwork, iq);
      lcwork = (blas_int)cq.real();
    }
    work.assign(std::max(lwork, 1), 0.0);
    iwork.assign(std::max(liwork, 1), 0);
    cwork.assign(std::max(lcwork, 1), 0.0);
    ws.mat = b ? mat.data() : nullptr;
    ws.eigvec = b ? eigvec.data() : nullptr;
    ws.eigval = eigval.data();
    ws.work = work.data();
    ws.scal = scal.data();
    ws.cmat = c ? cmat.data() : nullptr;
    ws.ceigvec = c ? ceigvec.data() : nullptr;
    ws.cwork = cwork.data();
    ws.isuppz = isuppz.data();
    ws.iwork = iwork.data();
    ws.lwork = lwork;
    ws.lcwork = lcwork;
    ws.liwork = liwork;
  }
};

std::mt19937_64 rng(20240611);
double gauss() { return std::normal_distribution<double>(0.0, 1.0)(rng); }

/* Random symmetric matrix of one of a few kinds: indefinite, rank-deficient
 * PSD, negative definite, or with a repeated eigenvalue of both signs. */
Mat random_symmetric(int n, int kind) {
  Mat g((size_t)n * n);
  for (double &x : g) x = gauss();
  Mat a((size_t)n * n, 0.0);
  if (kind == 0) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[i * n + j] = 0.5 * (g[i * n + j] + g[j * n + i]);
    return a;
  }
  /* Q diag(d) Q^T with Q orthogonal from Jacobi of a random matrix. */
  Mat sym((size_t)n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) sym[i * n + j] = g[i * n + j] + g[j * n + i];
  std::vector<double> lam;
  Mat q;
  jacobi_eig(sym, n, lam, q);
  std::vector<double> d(n);
  for (int k = 0; k < n; ++k) {
    if (kind == 1) d[k] = k < n / 2 ? std::fabs(gauss()) + 0.1 : 0.0;
    if (kind == 2) d[k] = -(std::fabs(gauss()) + 0.1);
    if (kind == 3) d[k] = k % 2 ? 2.0 : -3.0;
  }
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[i * n + j] += d[k] * q[i * n + k] * q[j * n + k];
  return a;
}

std::vector<cplx> random_hermitian(int n) {
  std::vector<cplx> a((size_t)n * n);
  for (int i = 0; i < n; ++i) {
    a[i * n + i] = gauss();
    for (int j = 0; j < i; ++j) {
      const cplx z(gauss(), gauss());
      a[i * n + j] = z;
      a[j * n + i] = std::conj(z);
    }
  }
  return a;
}

/* Q diag(d) Q^T for a random orthogonal Q. */
Mat with_spectrum(const std::vector<double> &d) {
  const int n = (int)d.size();
  Mat g((size_t)n * n), sym((size_t)n * n), q, a((size_t)n * n, 0.0);
  for (double &x : g) x = gauss();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) sym[i * n + j] = g[i * n + j] + g[j * n + i];
  std::vector<double> lam;
  jacobi_eig(sym, n, lam, q);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[i * n + j] += d[k] * q[i * n + k] * q[j * n + k];
  return a;
}

/* Spectra with `pos` positive eigenvalues out of n: distinct values, or a
 * repeated positive and a repeated negative value. */
std::vector<double> spectrum(int n, int pos, bool repeated) {
  std::vector<double> d(n);
  for (int k = 0; k < n; ++k) {
    const bool positive = k < pos;
    const double mag = repeated ? (positive ? 2.0 : 3.0) : std::fabs(gauss()) + 0.1;
    d[k] = positive ? mag : -mag;
  }
  return d;
}

/* ---- tests ---- */

void test_real_against_jacobi() {
  PsdBuffers buf(30, 0);
  int bad_ref = 0, bad_moreau = 0, cases = 0;
  for (int n = 1; n <= 30; ++n) {
    for (int kind = 0; kind < 4; ++kind) {
      const Mat a = random_symmetric(n, kind);
      std::vector<double> x = pack_real(a, n);
      const std::vector<double> expected = pack_real(ref_psd_part(a, n), n);
      const size_t allocs = test_platform::allocations();
      CHECK(proj_semidefinite(x.data(), n, &buf.ws, nullptr) == 0);
      CHECK(test_platform::allocations() == allocs);
      const double scale = std::fmax(1.0, frob(a));
      ++cases;
      if (max_abs_diff(x, expected) > 1e-9 * scale) ++bad_ref;

      /* X = P - N with P, N semidefinite and <P, N> = 0. */
      const Mat p = unpack_real(x, n);
      Mat nn((size_t)n * n);
      double inner = 0.0;
      for (size_t i = 0; i < nn.size(); ++i) {
        nn[i] = p[i] - a[i];
        inner += p[i] * nn[i];
      }
      if (min_eig(p, n) < -1e-10 * scale || min_eig(nn, n) < -1e-10 * scale ||
          std::fabs(inner) > 1e-10 * scale * scale)
        ++bad_moreau;
    }
  }
  CHECK(cases == 120);
  CHECK(bad_ref == 0);
  CHECK(bad_moreau == 0);
}

void test_complex_against_embedding() {
  PsdBuffers buf(0, 30);
  int bad_ref = 0, bad_moreau = 0;
  for (int n = 1; n <= 30; ++n) {
    for (int rep = 0; rep < 2; ++rep) {
      const std::vector<cplx> a = random_hermitian(n);
      std::vector<double> x = pack_complex(a, n);
      /* The embedding is a *-homomorphism: the positive part of the
       * embedding is the embedding of the positive part. */
      const std::vector<cplx> ref = unembed(ref_psd_part(embed(a, n), 2 * n), n);
      const std::vector<double> expected = pack_complex(ref, n);
      const size_t allocs = test_platform::allocations();
      CHECK(proj_complex_semidefinite(x.data(), n, &buf.ws) == 0);
      CHECK(test_platform::allocations() == allocs);
      const Mat ea = embed(a, n);
      const double scale = std::fmax(1.0, frob(ea));
      if (max_abs_diff(x, expected) > 1e-9 * scale) ++bad_ref;

      const std::vector<cplx> p = unpack_complex(x, n);
      std::vector<cplx> nn((size_t)n * n);
      double inner = 0.0;  // Re tr(P^H N)
      for (size_t i = 0; i < nn.size(); ++i) {
        nn[i] = p[i] - a[i];
        inner += (std::conj(p[i]) * nn[i]).real();
      }
      if (min_eig(embed(p, n), 2 * n) < -1e-10 * scale ||
          min_eig(embed(nn, n), 2 * n) < -1e-10 * scale || std::fabs(inner) > 1e-10 * scale * scale)
        ++bad_moreau;
    }
  }
  CHECK(bad_ref == 0);
  CHECK(bad_moreau == 0);
}

/* Weighted real projection: D^-1 Pi(D X D) D^-1 with D = diag(w_jj^(-1/4));
 * the off-diagonal weights do not enter. */
void test_weighted_real() {
  PsdBuffers buf(12, 0);
  int bad = 0;
  for (int n = 2; n <= 12; ++n) {
    const Mat a = random_symmetric(n, 0);
    std::vector<double> w(n * (n + 1) / 2);
    for (double &wi : w) wi = std::exp(2.0 * gauss());
    std::vector<double> d(n);
    for (int j = 0; j < n; ++j) d[j] = std::pow(w[j * n - j * (j - 1) / 2], -0.25);
    Mat dad((size_t)n * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) dad[i * n + j] = d[i] * a[i * n + j] * d[j];
    Mat p = ref_psd_part(dad, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) p[i * n + j] /= d[i] * d[j];
    const std::vector<double> expected = pack_real(p, n);

    std::vector<double> x = pack_real(a, n);
    CHECK(proj_semidefinite(x.data(), n, &buf.ws, w.data()) == 0);
    if (max_abs_diff(x, expected) > 1e-9 * std::fmax(1.0, frob(a) + frob(p))) ++bad;

    /* Other off-diagonal weights, same diagonal: same result. */
    std::vector<double> w2 = w;
    for (int j = 0; j < n; ++j)
      for (int i = j + 1; i < n; ++i) w2[j * n - j * (j - 1) / 2 + i - j] = 1e3 * (i + j);
    std::vector<double> x2 = pack_real(a, n);
    proj_semidefinite(x2.data(), n, &buf.ws, w2.data());
    if (x2 != x) ++bad;
  }
  CHECK(bad == 0);

  /* Equal diagonal weights: no rescaling (scal untouched, result bitwise the
   * unweighted one).  Weights 1 and 16 on the diagonal: scal = (1, 0.5). */
  PsdBuffers fresh(2, 0);
  const double equal[3] = {2.0, 2.0, 2.0};
  std::vector<double> x = {0.3, 1.7, -0.9}, y = x;
  proj_semidefinite(x.data(), 2, &fresh.ws, equal);
  proj_semidefinite(y.data(), 2, &fresh.ws, nullptr);
  CHECK(x == y);
  CHECK(fresh.scal[0] == 0.0 && fresh.scal[1] == 0.0);
  const double unequal[3] = {1.0, 5.0, 16.0};
  proj_semidefinite(x.data(), 2, &fresh.ws, unequal);
  CHECK(fresh.scal[0] == 1.0 && fresh.scal[1] == 0.5);
}

/* A count hint from the previous call picks the side of the spectrum that is
 * computed: 0 asks for the positive eigenpairs only, n for the negative ones,
 * -1 (unknown) for all.  Whatever the hint and the true spectrum, the result
 * is the projection, and the hint returned is the true count. */
void test_partial_spectrum() {
  PsdBuffers buf(40, 40);
  const orv_int hints[] = {-1, 0, 1 << 20};
  int bad_ref = 0, bad_count = 0, cases = 0;
  for (int n : {2, 5, 12, 25, 40}) {
    for (int pos : {0, 1, 2, n / 2, n - 2, n - 1, n}) {
      if (pos < 0 || pos > n) continue;
      for (bool repeated : {false, true}) {
        const Mat a = with_spectrum(spectrum(n, pos, repeated));
        const std::vector<double> expected = pack_real(ref_psd_part(a, n), n);
        const double scale = std::fmax(1.0, frob(a));
        std::vector<double> weights(n * (n + 1) / 2);
        for (double &wi : weights) wi = std::exp(gauss());
        for (orv_int hint : hints) {
          const orv_int h = hint > n ? n : hint;
          orv_int count = h;
          std::vector<double> x = pack_real(a, n);
          CHECK(proj_semidefinite(x.data(), n, &buf.ws, nullptr, &count) == 0);
          ++cases;
          if (max_abs_diff(x, expected) > 1e-9 * scale) ++bad_ref;
          if (count != pos) ++bad_count;

          /* Weighted, against the full decomposition with the same weights. */
          std::vector<double> xw = pack_real(a, n), xf = xw;
          count = h;
          proj_semidefinite(xw.data(), n, &buf.ws, weights.data(), &count);
          proj_semidefinite(xf.data(), n, &buf.ws, weights.data());
          if (max_abs_diff(xw, xf) > 1e-9 * std::fmax(1.0, frob(unpack_real(xf, n)))) ++bad_ref;

          /* Hermitian with the same spectrum (a real matrix turned by a
           * complex unitary diagonal is still Hermitian with it). */
          std::vector<cplx> c((size_t)n * n);
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
              c[i * n + j] = a[i * n + j] * std::polar(1.0, 0.3 * (i - j));
          std::vector<double> cx = pack_complex(c, n);
          const std::vector<double> cexp =
              pack_complex(unembed(ref_psd_part(embed(c, n), 2 * n), n), n);
          count = h;
          CHECK(proj_complex_semidefinite(cx.data(), n, &buf.ws, &count) == 0);
          if (max_abs_diff(cx, cexp) > 1e-9 * scale) ++bad_ref;
          if (count != pos) ++bad_count;
        }
      }
    }
  }
  CHECK(cases > 100);
  CHECK(bad_ref == 0);
  CHECK(bad_count == 0);

  /* A zero block stays zero on every side, with no positive eigenvalue. */
  for (orv_int hint : hints) {
    orv_int count = hint > 6 ? 6 : hint;
    std::vector<double> z(21, 0.0), cz(36, 0.0);
    CHECK(proj_semidefinite(z.data(), 6, &buf.ws, nullptr, &count) == 0);
    CHECK(z == std::vector<double>(21, 0.0) && count == 0);
    count = hint > 6 ? 6 : hint;
    CHECK(proj_complex_semidefinite(cz.data(), 6, &buf.ws, &count) == 0);
    CHECK(cz == std::vector<double>(36, 0.0) && count == 0);
  }
}

void test_small_cases() {
  PsdBuffers buf(3, 3);
  /* [[1, 2], [2, 1]] has eigenvalues 3 and -1: its positive part is 1.5 everywhere. */
  std::vector<double> x = {1.0, kSqrt2 * 2.0, 1.0};
  CHECK(proj_semidefinite(x.data(), 2, &buf.ws, nullptr) == 0);
  CHECK_NEAR(x[0], 1.5, 1e-14);
  CHECK_NEAR(x[1], kSqrt2 * 1.5, 1e-14);
  CHECK_NEAR(x[2], 1.5, 1e-14);

  /* The same matrix as a complex block with zero imaginary parts. */
  std::vector<double> cx = {1.0, kSqrt2 * 2.0, 0.0, 1.0};
  CHECK(proj_complex_semidefinite(cx.data(), 2, &buf.ws) == 0);
  CHECK_NEAR(cx[0], 1.5, 1e-14);
  CHECK_NEAR(cx[1], kSqrt2 * 1.5, 1e-14);
  CHECK(std::fabs(cx[2]) <= 1e-14);
  CHECK_NEAR(cx[3], 1.5, 1e-14);

  /* Order 1 clamps, NaN included; order 0 touches nothing. */
  struct {
    double in, out;
  } scalars[] = {{-2.0, 0.0}, {3.5, 3.5}, {0.0, 0.0}, {NAN, 0.0}};
  for (const auto &c : scalars) {
    double r = c.in, z = c.in;
    proj_semidefinite(&r, 1, &buf.ws, nullptr);
    proj_complex_semidefinite(&z, 1, &buf.ws);
    CHECK(r == c.out && z == c.out);
  }
  double untouched = -7.0;
  CHECK(proj_semidefinite(&untouched, 0, &buf.ws, nullptr) == 0);
  CHECK(proj_complex_semidefinite(&untouched, 0, &buf.ws) == 0);
  CHECK(untouched == -7.0);

  /* Negative definite becomes exactly 0; positive definite is unchanged. */
  const Mat neg = random_symmetric(3, 2);
  std::vector<double> xn = pack_real(neg, 3);
  proj_semidefinite(xn.data(), 3, &buf.ws, nullptr);
  CHECK(xn == std::vector<double>(6, 0.0));
  std::vector<cplx> cneg = random_hermitian(3);
  for (int i = 0; i < 3; ++i) cneg[i * 3 + i] -= 10.0;
  std::vector<double> cxn = pack_complex(cneg, 3);
  proj_complex_semidefinite(cxn.data(), 3, &buf.ws);
  CHECK(cxn == std::vector<double>(9, 0.0));

  Mat pos = neg;
  for (double &v : pos) v = -v;
  std::vector<double> xp = pack_real(pos, 3), xp0 = xp;
  proj_semidefinite(xp.data(), 3, &buf.ws, nullptr);
  CHECK(max_abs_diff(xp, xp0) <= 1e-13 * frob(pos));
}

/* Builds the semidefinite schedule of a cone work by hand. */
struct Schedule {
  OrvCone cone;
  OrvConeWork work;
  std::vector<orv_int> s, cs, order, start, offset;
  std::vector<OrvPsdWork> groups;

  Schedule(std::vector<orv_int> s_, std::vector<orv_int> cs_, std::vector<orv_int> order_,
           std::vector<orv_int> start_, std::vector<OrvPsdWork> groups_)
      : s(s_), cs(cs_), order(order_), start(start_), groups(groups_) {
    std::memset(&cone, 0, sizeof cone);
    std::memset(&work, 0, sizeof work);
    cone.s = s.data();
    cone.ssize = (orv_int)s.size();
    cone.cs = cs.data();
    cone.cssize = (orv_int)cs.size();
    orv_int total = 0;
    for (orv_int n : s) offset.push_back(total), total += n * (n + 1) / 2;
    for (orv_int n : cs) offset.push_back(total), total += n * n;
    work.cone = &cone;
    work.psd_work = groups.data();
    work.psd_group_count = (orv_int)groups.size();
    work.psd_total_len = total;
    work.psd_order = order.data();
    work.psd_group_start = start.data();
    work.psd_offset = offset.data();
  }
};

void test_schedule_and_failure() {
  /* s = [3, 1], cs = [2]: offsets 0, 6, 7, eleven rows.  Two groups: the
   * real cone of order 3 alone, then the complex cone and the real one of
   * order 1, in that order. */
  PsdBuffers g0(3, 2), g1(3, 2);
  Schedule sch({3, 1}, {2}, {0, 2, 1}, {0, 1, 3}, {g0.ws, g1.ws});
  CHECK(sch.offset == (std::vector<orv_int>{0, 6, 7}));
  const Mat a3 = random_symmetric(3, 0);
  const std::vector<cplx> c2 = random_hermitian(2);
  std::vector<double> x = pack_real(a3, 3);
  x.push_back(-4.0);
  for (double v : pack_complex(c2, 2)) x.push_back(v);
  std::vector<double> w(11);
  for (double &wi : w) wi = std::exp(gauss());

  std::vector<double> expected = pack_real(ref_psd_part(a3, 3), 3);
  expected.push_back(0.0);
  for (double v : pack_complex(unembed(ref_psd_part(embed(c2, 2), 4), 2), 2)) expected.push_back(v);

  std::vector<double> y = x;
  CHECK(proj_semidefinite_cones(y.data(), &sch.work, nullptr) == 0);
  CHECK(max_abs_diff(y, expected) <= 1e-12 * (1.0 + frob(a3)));

  /* With weights, the real block sees its own rows' weights. */
  std::vector<double> yw = x, yref(x.begin(), x.begin() + 6);
  CHECK(proj_semidefinite_cones(yw.data(), &sch.work, w.data()) == 0);
  PsdBuffers solo(3, 0);
  {
    SerialBlasHold serial;  // as the semidefinite step runs its blocks
    proj_semidefinite(yref.data(), 3, &solo.ws, w.data());
  }
  CHECK(std::vector<double>(yw.begin(), yw.begin() + 6) == yref);
  CHECK(std::vector<double>(yw.begin() + 6, yw.end()) == std::vector<double>(y.begin() + 6, y.end()));

  /* The first group, holding the real cone of order 3, gets a workspace
   * length LAPACK rejects: that cone fails and stays as it was, the others
   * are still projected, and the call reports -1. */
  sch.groups[0].lwork = 1;
  sch.work.psd_work = sch.groups.data();
  std::vector<double> yf = x;
  std::fprintf(stderr, "(an illegal-value message from LAPACK's DSYEVR is expected next)\n");
  CHECK(proj_semidefinite_cones(yf.data(), &sch.work, nullptr) == -1);
  CHECK(std::vector<double>(yf.begin(), yf.begin() + 6) == std::vector<double>(x.begin(), x.begin() + 6));
  CHECK(std::vector<double>(yf.begin() + 6, yf.end()) == std::vector<double>(y.begin() + 6, y.end()));
}

/* The set-up schedule: blocks shared out in groups of balanced cost when
 * they are worth a team, one group otherwise, and a projection that is the
 * same bit for bit whatever the grouping and the team size, over several
 * calls (which switch blocks to their partial spectrum). */
void test_parallel_blocks() {
  std::vector<orv_int> s = {100, 60, 5, 1, 0, 2, 33};
  for (int i = 0; i < 12; ++i) s.push_back(19);
  std::vector<orv_int> cs = {7, 12, 1, 80, 64};
  OrvCone cone;
  std::memset(&cone, 0, sizeof cone);
  cone.s = s.data();
  cone.ssize = (orv_int)s.size();
  cone.cs = cs.data();
  cone.cssize = (orv_int)cs.size();
  orv_int m = 0;
  for (orv_int n : s) m += n * (n + 1) / 2;
  for (orv_int n : cs) m += n * n;

  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  OrvConeWork *serial = _orv_init_cone(&cone, m);
  omp_set_num_threads(4);
  OrvConeWork *grouped = _orv_init_cone(&cone, m);
  CHECK(serial && grouped);
  if (!serial || !grouped) return;
  CHECK(serial->psd_group_count == 1);
  CHECK(grouped->psd_group_count == 4);

  /* Every block in exactly one group; the costliest group within the
   * largest block's cost of the mean. */
  std::vector<int> seen(s.size() + cs.size(), 0);
  double total = 0.0, largest = 0.0, heaviest = 0.0;
  for (orv_int g = 0; g < grouped->psd_group_count; ++g) {
    double load = 0.0;
    for (orv_int i = grouped->psd_group_start[g]; i < grouped->psd_group_start[g + 1]; ++i) {
      const orv_int c = grouped->psd_order[i];
      seen[c] += 1;
      const double n = c < cone.ssize ? (double)s[c] : (double)cs[c - cone.ssize];
      const double cost = (c < cone.ssize ? 1.0 : 4.0) * n * n * n;
      load += cost;
      largest = std::fmax(largest, cost);
    }
    total += load;
    heaviest = std::fmax(heaviest, load);
  }
  CHECK(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; }));
  CHECK(heaviest <= total / 4 + largest);

  /* Blocks with few, half and nearly all eigenvalues positive. */
  std::vector<double> x;
  int b = 0;
  for (orv_int n : s) {
    const int pos[] = {1, (int)n / 2, (int)n - 1};
    const Mat a = with_spectrum(spectrum((int)n, std::max(0, pos[b++ % 3]), false));
    for (double v : pack_real(a, (int)n)) x.push_back(v);
  }
  for (orv_int n : cs)
    for (double v : pack_complex(random_hermitian((int)n), (int)n)) x.push_back(v);
  CHECK((orv_int)x.size() == m);
  std::vector<double> r(m);
  for (double &v : r) v = std::exp(gauss());

  std::vector<double> y1 = x, y4 = x, y41 = x;
  OrvConeWork *grouped_serial = _orv_init_cone(&cone, m);
  bool same = true;
  for (int call = 0; call < 3; ++call) {
    omp_set_num_threads(1);
    CHECK(proj_semidefinite_cones(y1.data(), serial, r.data()) == 0);
    CHECK(proj_semidefinite_cones(y41.data(), grouped_serial, r.data()) == 0);
    omp_set_num_threads(4);
    CHECK(proj_semidefinite_cones(y4.data(), grouped, r.data()) == 0);
    same = same && y1 == y4 && y1 == y41;
    /* the next call starts from a point off the cone again */
    for (size_t i = 0; i < x.size(); ++i) y1[i] = y4[i] = y41[i] = y1[i] - 0.5 * x[i];
  }
  CHECK(same);
  omp_set_num_threads(saved);
  _orv_finish_cone(serial);
  _orv_finish_cone(grouped);
  _orv_finish_cone(grouped_serial);
}

}  // namespace

int main() {
  test_real_against_jacobi();
  test_complex_against_embedding();
  test_weighted_real();
  test_partial_spectrum();
  test_small_cases();
  test_schedule_and_failure();
  test_parallel_blocks();
  return check::finish("test_cones_psd");
}
