/* Projection onto the exponential cone
 *   K = closure{ (r, s, t) : s > 0, s exp(r / s) <= t }
 * and onto its dual through Moreau's identity: Pi_{K*}(v) = -Pi_{K°}(-v) with
 * the polar cone K° = -K*.
 *
 * Two closed-form candidates (one in K, one in K°) settle most points.  The
 * others are projected onto the boundary: the projection (r, s, t) - p and
 * its polar part share one parameter rho, the ratio r/s of the point of K on
 * the boundary ray (rho, 1, e^rho), and rho is the root of the scalar
 * function h below, found in a bracket derived from the candidates'
 * distances by a safeguarded Newton iteration followed by bisection. */
#include <cmath>

#include "cones/cones_internal.h"
#include "kernels/kernels.h"

namespace {

const double kBig = 1e15;

/* Newton steps from a block's stored root before the bracketed search. */
const int kWarmSteps = 6;

/* Rough upper bound of e^rho / (rho(rho - 1) + 1) for rho < 2 (near e^2/3)
 * and lower bound of -e^-rho / (rho(rho - 1) + 1) for rho > -1 (near -e/3);
 * they keep the bracket's step widths finite where those factors peak. */
const double kOmegaLowCap = 2.46301869964355;
const double kOmegaUprCap = -0.9060939428196818;

/* Acceptance of the closed-form candidates, for a block of largest
 * magnitude in [0.5, 1): one of them within 1e-12 of v, or the two forming a
 * Moreau decomposition of v to 1e-12.  Rounding in the candidates is near
 * 1e-16 at this scale, so these are met whenever the candidates are exact. */
const double kAcceptDistSq = 1e-24;
const double kAcceptGap = 1e-12;

inline double sq(double v) { return v * v; }

/* h(rho) = ((rho - 1) r + s) e^rho - (r - rho s) e^-rho - (rho(rho - 1) + 1) t:
 * zero exactly at the parameter of the boundary point of the projection. */
inline double h_value(double rho, double r0, double s0, double t0) {
  return ((rho - 1.0) * r0 + s0) * std::exp(rho) - (r0 - rho * s0) * std::exp(-rho) -
         (rho * (rho - 1.0) + 1.0) * t0;
}

/* h and its slope at rho from one pair of exponentials: a Newton step needs
 * both, and the exponentials are most of its cost. */
inline double h_value_slope(double rho, double r0, double s0, double t0, double *slope) {
  const double ep = std::exp(rho), em = std::exp(-rho);
  *slope = (rho * r0 + s0) * ep + (r0 - (rho - 1.0) * s0) * em - (2.0 * rho - 1.0) * t0;
  return ((rho - 1.0) * r0 + s0) * ep - (r0 - rho * s0) * em - (rho * (rho - 1.0) + 1.0) * t0;
}

inline double clamp(double v, double lo, double hi) { return std::fmax(lo, std::fmin(hi, v)); }

/* Root of h in [lo, hi]: Newton steps kept inside the shrinking bracket,
 * from `start` when it lies inside (else from the middle), then bisection
 * when twenty steps were not enough. */
double find_root(double lo, double hi, double start, double r0, double s0, double t0) {
  double rho = lo < start && start < hi ? start : 0.5 * (lo + hi);
  for (int it = 0; it < 20; ++it) {
    double g;
    const double f = h_value_slope(rho, r0, s0, t0, &g);
    if (std::fabs(f) <= 1e-15) return clamp(rho, lo, hi);
    if (f < 0.0) {
      lo = rho;
    } else {
      hi = rho;
    }
    if (lo >= hi) return 0.5 * (lo + hi);
    if (!(std::fabs(f) < kBig)) return clamp(rho, lo, hi);
    if (!(g >= 1e-13)) return clamp(rho, lo, hi);
    const double next = rho - f / g;
    if (std::fabs(next - rho) <= 1e-15 * std::fmax(1.0, std::fabs(next))) {
      return clamp(rho, lo, hi);
    }
    /* A step leaving the bracket is pulled back close to the bracket's end,
     * which still shrinks the bracket at the next evaluation. */
    if (next >= hi) {
      rho = std::fmin(0.05 * rho + 0.95 * hi, hi);
    } else if (next <= lo) {
      rho = std::fmax(0.05 * rho + 0.95 * lo, lo);
    } else {
      rho = next;
    }
  }
  for (int it = 0; it < 40; ++it) {
    const double f = h_value(rho, r0, s0, t0);
    if (f < 0.0) {
      lo = rho;
    } else {
      hi = rho;
    }
    const double mid = 0.5 * (lo + hi);
    if (std::fabs(mid - rho) <= 1e-12 * std::fmax(1.0, std::fabs(mid)) || mid == lo ||
        mid == hi || it == 39) {
      return mid;
    }
    rho = mid;
  }
  return rho;
}

/* The root of h by the bracketed search, from `start` when it lies inside
 * the bracket.  dp and dd are the squared distances of the closed-form
 * candidates in K and in K° from v = (r0, s0, t0). */
double bracketed_root(double r0, double s0, double t0, double dp, double dd, double start) {
  /* Bracket for rho.  Dp and Dd are the candidates' distances without the
   * part that the root cannot improve on; the bounds below follow from h's
   * asymptotics and from how far the candidates are from v. */
  const double dp_rest = dp - sq(std::fmin(s0, 0.0));
  const double dd_rest = dd - sq(std::fmin(r0, 0.0));
  const double Dp = dp_rest > 0.0 ? std::sqrt(dp_rest) : 0.0;
  const double Dd = dd_rest > 0.0 ? std::sqrt(dd_rest) : 0.0;
  double low = -kBig, upr = kBig, baselow = -kBig, baseupr = kBig;
  const double delta = std::sqrt(r0 * r0 + s0 * s0 - r0 * s0);
  if (t0 > 0.0) {
    const double rh = r0 > s0 ? (r0 - s0 + delta) / r0 : -s0 / (r0 - s0 - delta);
    const double psi = ((rh - 1.0) * r0 + s0) / (rh * (rh - 1.0) + 1.0);
    low = std::fmax(-kBig, std::log(t0 / psi));
  } else if (t0 < 0.0) {
    const double rh = s0 > r0 ? (r0 - delta) / s0 : (r0 - s0) / (r0 + delta);
    const double psi = (r0 - rh * s0) / (rh * (rh - 1.0) + 1.0);
    upr = std::fmin(kBig, -std::log(-t0 / psi));
  }
  if (r0 > 0.0) {
    baselow = 1.0 - s0 / r0;
    low = std::fmax(low, baselow);
    const double tau = std::fmax(1e-12, std::fmin(Dd, Dp + t0));
    double omega = std::exp(low) / (low * (low - 1.0) + 1.0);
    if (low < 2.0) omega = std::fmin(omega, kOmegaLowCap);
    /* omega > 0 (or 0 after underflow), so the bound is baselow + tau / d;
     * a tiny d makes it vacuous (+inf), never tighter than it is. */
    const double d = omega * r0;
    upr = std::fmin(upr, std::fmax(low, baselow + tau / d));
  }
  if (s0 > 0.0) {
    baseupr = r0 / s0;
    upr = std::fmin(upr, baseupr);
    const double tau = std::fmax(1e-12, std::fmin(Dp, Dd - t0));
    double omega = -std::exp(-upr) / (upr * (upr - 1.0) + 1.0);
    if (upr > -1.0) omega = std::fmax(omega, kOmegaUprCap);
    /* omega < 0, so the bound is baseupr - tau / |d|.  Flooring |d| (at
     * 1e-18, say) would turn a vacuous bound into a false one: for
     * v = (1, 1e-20, 1) it lifted low above upr and collapsed the bracket
     * away from the root. */
    const double d = std::fabs(omega * s0);
    low = std::fmax(low, std::fmin(upr, baseupr - tau / d));
  }
  low = std::fmin(low, upr);
  double lo = clamp(low, baselow, baseupr);
  double hi = clamp(std::fmax(lo, upr), baselow, baseupr);
  if (lo != hi) {
    const double flo = h_value(lo, r0, s0, t0), fhi = h_value(hi, r0, s0, t0);
    if (flo * fhi > 0.0) {
      if (std::fabs(flo) < std::fabs(fhi)) {
        hi = lo;
      } else {
        lo = hi;
      }
    }
  }

  return find_root(lo, hi, start, r0, s0, t0);
}

/* Newton steps on h from a stored root, inside (lo, hi) = the interval of
 * ratios r/s that a boundary point of the projection can have, for at most
 * kWarmSteps steps.  Returns false (and the bracketed search takes over) when
 * a step leaves the interval, the slope is not positive or the steps are not
 * enough; on true, *rho is a root of h to the bracketed search's tolerance. */
bool warm_root(double start, double lo, double hi, double r0, double s0, double t0,
               double *rho) {
  if (!(lo < start && start < hi)) return false;
  double x = start;
  for (int it = 0; it < kWarmSteps; ++it) {
    double g;
    const double f = h_value_slope(x, r0, s0, t0, &g);
    if (std::fabs(f) <= 1e-15) {
      *rho = x;
      return true;
    }
    if (!(g >= 1e-13) || !(std::fabs(f) < kBig)) return false;
    const double next = x - f / g;
    if (std::fabs(next - x) <= 1e-15 * std::fmax(1.0, std::fabs(next))) {
      *rho = x;
      return true;
    }
    if (!(lo < next && next < hi)) return false;
    x = next;
  }
  return false;
}

/* Projection of a block whose largest magnitude lies in [0.5, 1) (see
 * proj_exp_block), in place: onto K, or onto K° when polar.  root (or null)
 * holds the parameter of this block's last root search, NaN before the
 * first, and receives this one's. */
void proj_exp_unit(double *v, bool polar, double *root) {
  const double r0 = v[0], s0 = v[1], t0 = v[2];

  /* Candidate in K: the face {r <= 0, s = 0, t >= 0}, or, for s > 0, the
   * point straight above v on the boundary. */
  double vp[3] = {std::fmin(r0, 0.0), 0.0, std::fmax(t0, 0.0)};
  double dp = sq(r0 - vp[0]) + sq(s0) + sq(t0 - vp[2]);
  if (s0 > 0.0) {
    const double tp = std::fmax(t0, s0 * std::exp(r0 / s0));
    if (dp > sq(tp - t0)) {
      vp[0] = r0;
      vp[1] = s0;
      vp[2] = tp;
      dp = sq(tp - t0);
    }
  }
  /* Candidate in K°: the face {r = 0, s <= 0, t <= 0}, or, for r > 0, the
   * point straight below v on the polar boundary t = -r e^(s/r - 1). */
  double vd[3] = {0.0, std::fmin(s0, 0.0), std::fmin(t0, 0.0)};
  double dd = sq(r0) + sq(s0 - vd[1]) + sq(t0 - vd[2]);
  if (r0 > 0.0) {
    const double td = std::fmin(t0, -r0 * std::exp(s0 / r0 - 1.0));
    if (dd > sq(t0 - td)) {
      vd[0] = r0;
      vd[1] = s0;
      vd[2] = td;
      dd = sq(t0 - td);
    }
  }

  /* The candidates are the projections when one of them is (numerically) v
   * itself, when v lies in the quadrant where both faces apply, or when they
   * already form a Moreau decomposition v = vp + vd with vp orthogonal to vd. */
  bool accept = std::fmin(dp, dd) <= kAcceptDistSq || (r0 <= 0.0 && s0 <= 0.0);
  if (!accept) {
    const double gap = std::fmax(std::fabs(vp[0] + vd[0] - r0),
                                 std::fmax(std::fabs(vp[1] + vd[1] - s0),
                                           std::fabs(vp[2] + vd[2] - t0)));
    accept = gap <= kAcceptGap && vp[0] * vd[0] + vp[1] * vd[1] + vp[2] * vd[2] <= kAcceptGap;
  }
  if (accept) {
    const double *out = polar ? vd : vp;
    v[0] = out[0];
    v[1] = out[1];
    v[2] = out[2];
    return;
  }

  /* Between iterations of a solve a block moves little, and so does its
   * root: Newton steps from the last one settle it in one to three steps
   * where the bracket alone costs three exponentials and a logarithm. */
  const double base_lo = r0 > 0.0 ? 1.0 - s0 / r0 : -kBig;
  const double base_hi = s0 > 0.0 ? r0 / s0 : kBig;
  double rho;
  if (!(root && warm_root(*root, base_lo, base_hi, r0, s0, t0, &rho)))
    rho = bracketed_root(r0, s0, t0, dp, dd, root ? *root : NAN);
  if (root) *root = rho;
  const double q = rho * (rho - 1.0) + 1.0;
  double c[3];
  if (!polar) {
    /* Boundary point of K on the ray (rho, 1, e^rho). */
    const double ell = (rho - 1.0) * r0 + s0, e = std::exp(rho);
    if (std::fabs(e) < kBig && ell > 0.0) {
      c[0] = rho * ell / q;
      c[1] = ell / q;
      c[2] = e * ell / q;
    } else {
      c[0] = 0.0;
      c[1] = 0.0;
      c[2] = kBig;
    }
  } else {
    /* Boundary point of K° on the ray (1, 1 - rho, -e^-rho). */
    const double ell = r0 - rho * s0, e = std::exp(-rho);
    if (ell > 0.0 && std::fabs(e) < kBig) {
      c[0] = ell / q;
      c[1] = (1.0 - rho) * ell / q;
      c[2] = -e * ell / q;
    } else {
      c[0] = 0.0;
      c[1] = 0.0;
      c[2] = -kBig;
    }
  }
  /* Each candidate is weighed by its true distance, the far fallback point
   * included.  A NaN distance compares false and keeps the heuristic one. */
  const double dc = sq(c[0] - r0) + sq(c[1] - s0) + sq(c[2] - t0);
  const double *out = dc <= (polar ? dd : dp) ? c : (polar ? vd : vp);
  v[0] = out[0];
  v[1] = out[1];
  v[2] = out[2];
}

/* A primal block becomes its projection onto K; a dual block v becomes
 * -Pi_{K°}(-v), its projection onto K*.  Both cones are cones, so the block
 * is first divided by the power of two at or above its largest magnitude
 * (exactly, without rounding) and multiplied back after: the fixed
 * thresholds of the candidates and of the root search then act relative to
 * the block's size, and no square of an entry can overflow or underflow. */
void proj_exp_block(orv_float *v, bool dual, orv_float *root) {
  const double big = std::fmax(std::fabs(v[0]), std::fmax(std::fabs(v[1]), std::fabs(v[2])));
  if (big == 0.0 || !std::isfinite(big)) {
    /* the origin is its own projection; a non-finite block has none, and
     * the iteration's residual checks report what follows */
    return;
  }
  int exponent;
  std::frexp(big, &exponent);
  const double sign = dual ? -1.0 : 1.0;
  double w[3];
  /* Products with the powers of two 2^-exponent and 2^exponent round as
   * ldexp does (one rounding of the exact product) and cost far less; both
   * powers are normal numbers for |exponent| <= 1000. */
  if (exponent >= -1000 && exponent <= 1000) {
    const double down = std::ldexp(sign, -exponent), up = std::ldexp(sign, exponent);
    for (int i = 0; i < 3; ++i) w[i] = down * v[i];
    proj_exp_unit(w, dual, root);
    for (int i = 0; i < 3; ++i) v[i] = up * w[i];
    return;
  }
  for (int i = 0; i < 3; ++i) w[i] = sign * std::ldexp(v[i], -exponent);
  proj_exp_unit(w, dual, root);
  for (int i = 0; i < 3; ++i) v[i] = sign * std::ldexp(w[i], exponent);
}

}  // namespace

/* Blocks per thread from which a thread of the loop pays for itself: about
 * 2 ms of projections.  A team's region ends at a barrier that waits for its
 * slowest thread, and on a loaded machine a thread that is not running costs
 * a scheduler slice: measured with 15 threads while other jobs kept the
 * cores busy, 500 blocks (0.1 ms of work alone) took 20-30 ms a call, and
 * the solver spent 98% of its time there.  A team also keeps spinning after
 * the region, against the BLAS library's threads in the next linear solve. */
static const double EXP_BLOCKS_PER_THREAD = 8192.0;

void proj_exp_cones(orv_float *x, orv_int ep, orv_int ed, orv_float *roots) {
  const orv_int count = ep + ed;
  const int team = _orv_team_size((double)count, EXP_BLOCKS_PER_THREAD);
  /* Each block reads and writes only its own three entries, so the result
   * does not depend on how the blocks are split among the threads. */
  if (team > 1) {
#pragma omp parallel for schedule(static) num_threads(team)
    for (orv_int i = 0; i < count; ++i)
      proj_exp_block(x + 3 * i, i >= ep, roots ? roots + i : nullptr);
    return;
  }
  /* a team of one outside any region: entering one with a false if clause
   * still sets up a team in the OpenMP runtime at every projection */
  for (orv_int i = 0; i < count; ++i)
    proj_exp_block(x + 3 * i, i >= ep, roots ? roots + i : nullptr);
}
