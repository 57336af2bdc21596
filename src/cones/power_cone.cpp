/* Projection onto the power cone
 *   K_a = { (x, y, z) : x >= 0, y >= 0, x^a y^(1-a) >= |z| },  a in [0, 1],
 * and onto its dual through Moreau's identity Pi_{K*}(v) = v + Pi_K(-v).
 *
 * Outside the cone and its polar the projection lies on the boundary.  For a
 * trial height rho = |z| of the projected point, the optimality conditions
 * give its other two coordinates in closed form,
 *   X(rho) = (x + sqrt(x^2 + 4 a rho (r - rho))) / 2   (r = |z| of v),
 * and Y(rho) likewise with y and 1 - a; the height is the root of
 * H(rho) = X^a Y^(1-a) - rho on [0, r], where H falls from H(0) >= 0 to
 * H(r) < 0.  The root is found by Halley steps (Newton's near the ends of the
 * bracket) inside a bracket that is kept up to date, with an Illinois-style
 * false-position step as the fallback. */
#include <cmath>

#include "cones/cones_internal.h"

namespace {

const double kTwoPowMinus50 = 8.881784197001252e-16;

/* A block's last relative height starts its next root search when it lies in
 * [kWarmLow, 1 - kWarmLow], for at most kWarmSteps steps before the search
 * starts over from the block's own estimate.  Between iterations of a solve a
 * block moves little, and the search from the last height takes one to three
 * steps where the estimate takes six to thirteen; near the ends of the
 * bracket H is flat to first order (both coordinates negative: H ~ c rho)
 * and Newton steps from there only grow the height by a factor each, so a
 * start at 1e-300 took 50 steps and stopped far from the root. */
const double kWarmLow = 1e-6;
const int kWarmSteps = 8;

inline double max3(double a, double b, double c) { return std::fmax(a, std::fmax(b, c)); }

/* X^a Y^b for b = 1 - a: one exponential of a sum of logarithms where both
 * factors and both powers are positive (two logarithms and an exponential
 * cost about two thirds of two powers), the powers themselves elsewhere
 * (0^0 = 1, which the logarithms would turn into 0 * inf). */
inline double weighted_mean(double X, double Y, double a, double b) {
  if (X > 0.0 && Y > 0.0 && a > 0.0 && b > 0.0) return std::exp(a * std::log(X) + b * std::log(Y));
  return std::pow(X, a) * std::pow(Y, b);
}

/* a^a (1-a)^(1-a), the factor of the polar cone's condition. */
inline double polar_weight(double a, double b) { return weighted_mean(a, b, a, b); }

/* One coordinate of the trial point: (u + sqrt(u^2 + 4 c rho (r - rho))) / 2,
 * in the cancellation-free form when u < 0. */
inline double trial_coord(double u, double c, double rho, double r) {
  const double g = 2.0 * c * rho * (r - rho);
  const double root = std::sqrt(u * u + 2.0 * g);
  return u >= 0.0 ? 0.5 * (u + root) : g / (root - u);
}

/* The step of Halley's method on a function of value f, slope g and
 * curvature c (third-order convergence: from a stored height a search needs
 * one evaluation fewer than Newton's steps), Newton's step where the
 * correction is large, i.e. far from the root. */
inline double halley_step(double f, double g, double c) {
  const double newton = f / g, t = 0.5 * newton * c / g;
  return std::fabs(t) <= 0.5 ? newton / (1.0 - t) : newton;
}

/* The height rho in [0, r] where H(rho) = X^a Y^(1-a) - rho changes sign,
 * from the starting height rho, with X and Y the trial point's coordinates
 * there; at most max_steps evaluations.  Returns false when those were not
 * enough (the outputs then hold the last trial). */
bool search_height(double x, double y, double r, double a, double f0, double rho, int max_steps,
                   double *X_out, double *Y_out, double *rho_out) {
  const double b = 1.0 - a;
  double lo = 0.0, f_lo = f0, hi = r, f_hi = f0 - r;
  int side = 0;
  double X = 0.0, Y = 0.0, last_step = 0.0;
  bool converged = false;
  for (int it = 0; it < max_steps; ++it) {
    X = trial_coord(x, a, rho, r);
    Y = trial_coord(y, b, rho, r);
    const double P = weighted_mean(X, Y, a, b);
    const double H = P - rho;
    /* Illinois rule: when the same end moves twice, the other end's value is
     * halved so that the false-position step does not stall. */
    if (H > 0.0) {
      if (side == 1) f_hi *= 0.5;
      side = 1;
      f_lo = H;
      lo = rho;
    } else {
      if (side == -1) f_lo *= 0.5;
      side = -1;
      f_hi = H;
      hi = rho;
    }
    /* dX/drho = a (r - 2 rho) / sqrt(...) with sqrt(...) = 2X - x, and
     * d2X/drho2 = -2 (a + (dX/drho)^2) / sqrt(...); likewise for Y. */
    const double sx = 2.0 * X - x, sy = 2.0 * Y - y;
    const double dX = a * (r - 2.0 * rho) / sx;
    const double dY = b * (r - 2.0 * rho) / sy;
    const double lx = dX / X, ly = dY / Y;
    const double L = a * lx + b * ly; /* d log P / drho */
    const double dL = a * (-2.0 * (a + dX * dX) / (sx * X) - lx * lx) +
                      b * (-2.0 * (b + dY * dY) / (sy * Y) - ly * ly);
    const double dP = P * L, ddP = P * (L * L + dL);
    const double dH = dP - 1.0;
    double next = rho - halley_step(H, dH, ddP);
    if (H < 0.0) {
      /* The same step on H / rho = P / rho - 1, which is better behaved
       * above the root. */
      const double G = H / rho, dG = (dP * rho - P) / (rho * rho);
      const double ddG = (ddP - 2.0 * dG) / rho;
      const double alt = rho - halley_step(G, dG, ddG);
      if (lo < alt && alt < hi) next = alt;
    }
    const double scale = max3(1.0, std::fabs(dX), std::fabs(dY));
    if (std::fabs(next - rho) <= 1e-12 * rho && scale * std::fabs(next - rho) <= 1e-12 &&
        lo <= next && next <= hi) {
      converged = true;
      break;
    }
    /* Two steps in a row inside the bracket, the second at most a
     * thousandth of the first: the iteration converges at least
     * quadratically (Halley's steps cubically, for which this bound is
     * conservative), and the step after this one is at most about
     * step (step / last step)^2.  When that
     * is below a tenth of the stopping test's tolerance, next is the root to
     * that tolerance, and the trial point there costs two square roots
     * instead of another evaluation.  (Where H is flat the steps shrink
     * slowly, and only the stopping test above ends the search.) */
    const double step = std::fabs(next - rho);
    if (last_step > 0.0 && lo < next && next < hi && step <= 1e-3 * last_step) {
      const double q = step / last_step, ahead = step * q * q;
      if (ahead <= 1e-13 * next && scale * ahead <= 1e-13) {
        rho = next;
        X = trial_coord(x, a, rho, r);
        Y = trial_coord(y, b, rho, r);
        converged = true;
        break;
      }
    }
    last_step = lo < next && next < hi ? step : 0.0;
    if (!(lo < next && next < hi)) next = (lo * f_hi - f_lo * hi) / (f_hi - f_lo);
    if (scale * (hi - lo) <= 1e-12 || hi - lo <= hi * kTwoPowMinus50) {
      converged = true;
      break;
    }
    if (!(lo < next && next < hi)) next = 0.5 * (lo + hi);
    rho = next;
  }

  *X_out = X;
  *Y_out = Y;
  *rho_out = rho;
  return converged;
}

/* The starting height of a search without a stored one: with one
 * coordinate negative, the estimate o comes from the boundary point nearest
 * the positive axis; with both negative, from
 * the first-order expansion of H at small heights, where X ~ a rho r / -x
 * and Y ~ (1-a) rho r / -y give the root r - (-x/a)^a (-y/(1-a))^(1-a),
 * the distance of v from the polar cone's condition (from the middle of
 * the bracket such a point took 9-13 steps, each halving the height); a
 * point just outside the cone in the positive quadrant starts at the top
 * of the bracket. */
double starting_height(double x, double y, double r, double a, double f0, double polar_gap) {
  const double b = 1.0 - a;
  double rho = 0.5 * r;
  if (x < 0.0 && y < 0.0) {
    if (polar_gap > 0.0) rho = std::fmin(polar_gap, 0.5 * r);
  } else if (x < 0.0 && y > 0.0) {
    const double o = y * std::pow(r * a / (-x), a / b);
    if (o > 0.0) rho = std::fmin(o, 0.5 * r);
  } else if (y < 0.0 && x > 0.0) {
    const double o = x * std::pow(b * r / (-y), b / a);
    if (o > 0.0) rho = std::fmin(o, 0.5 * r);
  } else if (x > 0.0 && y > 0.0 && f0 >= 0.5 * r && 1000.0 * x >= r * a &&
             1000.0 * y >= b * r) {
    rho = r;
  }
  return rho;
}

}  // namespace

void proj_power_cone(orv_float *v, orv_float a, orv_float *height) {
  /* The cone is invariant under positive scaling, so iterating on v / sigma
   * makes every tolerance below relative to the block's largest entry. */
  const double sigma = max3(std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2]));
  if (sigma == 0.0) return;
  const double x = v[0] / sigma, y = v[1] / sigma, r = std::fabs(v[2]) / sigma;
  const double b = 1.0 - a;

  /* The weighted mean X^a Y^(1-a) of two non-negative numbers lies between
   * their minimum and their arithmetic mean a X + (1-a) Y, and the polar
   * test's weight a^a (1-a)^(1-a) between 1/2 and 1: these bounds settle most
   * points inside the cone or its polar without a logarithm (in a solve, a
   * block that has reached its final face stays there: on a chain of power
   * cones nearly half the calls are polar points, two thirds of them decided
   * by the minimum alone). */
  double f0;
  if (x >= 0.0 && y >= 0.0) {
    if (std::fmin(x, y) + 1e-12 >= r) return;
    f0 = weighted_mean(x, y, a, b);
    if (f0 + 1e-12 >= r) return;
  } else {
    f0 = (a > 0.0 && a < 1.0) ? 0.0 : std::pow(std::fmax(x, 0.0), a) * std::pow(std::fmax(y, 0.0), b);
  }
  /* The polar cone is { x <= 0, y <= 0, (-x)^a (-y)^(1-a) >= a^a (1-a)^(1-a) |z| }:
   * such a v projects onto the origin. */
  const bool negative = x <= 0.0 && y <= 0.0;
  if (negative) {
    bool polar = std::fmin(-x, -y) + 1e-12 >= r;
    if (!polar && !(a * -x + b * -y + 1e-12 < 0.5 * r))
      polar = weighted_mean(-x, -y, a, b) + 1e-12 >= polar_weight(a, b) * r;
    if (polar) {
      v[0] = 0.0;
      v[1] = 0.0;
      v[2] = 0.0;
      return;
    }
  }

  double X, Y, rho;
  const bool warm = height && *height >= kWarmLow && *height <= 1.0 - kWarmLow;
  if (!warm || !search_height(x, y, r, a, f0, *height * r, kWarmSteps, &X, &Y, &rho)) {
    /* the distance from the polar cone's condition, for the cold start */
    const double polar_gap =
        negative ? r - weighted_mean(-x, -y, a, b) / polar_weight(a, b) : 0.0;
    search_height(x, y, r, a, f0, starting_height(x, y, r, a, f0, polar_gap), 50, &X, &Y, &rho);
  }
  if (height) *height = rho / r;
  v[0] = sigma * X;
  v[1] = sigma * Y;
  v[2] = v[2] < 0.0 ? -sigma * rho : sigma * rho;
}

void proj_power_cones(orv_float *x, const orv_float *p, orv_int psize, orv_float *heights) {
  for (orv_int i = 0; i < psize; ++i) {
    orv_float *v = x + 3 * i;
    const double a = p[i];
    orv_float *height = heights ? heights + i : nullptr;
    if (a >= 0.0) {
      proj_power_cone(v, a, height);
    } else {
      double w[3] = {-v[0], -v[1], -v[2]};
      proj_power_cone(w, -a, height);
      v[0] += w[0];
      v[1] += w[1];
      v[2] += w[2];
    }
  }
}
