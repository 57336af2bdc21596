/* A minimal test harness: CHECK records failures and keeps going, each test
 * binary returns non-zero when any check failed. */
#ifndef ORV_CHECK_H
#define ORV_CHECK_H

#include <cmath>
#include <cstdio>
#include <string>

namespace check {
// A static inside an inline function is one object across all translation units, so the count is
// shared without a separate definition.
inline int &failures() {
  static int n = 0;
  return n;
}
inline int &checks() {
  static int n = 0;
  return n;
}
// Counts only the failure; the macros have already counted the check.
inline void fail(const char *file, int line, const std::string &what) {
  ++failures();
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}
inline bool near(double a, double b, double tol) {
  // Two NaNs count as close, while a NaN against a number fails.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Infinities must match in sign. Without this line, infinity against 1 would pass, because both
  // the difference and the tolerance would be infinite.
  if (std::isinf(a) || std::isinf(b)) return a == b;
  // The 1 keeps the tolerance absolute near zero: with tol 1e-9, values near 0 may differ by 1e-9
  // and values near 1000 by about 1e-6.
  return std::fabs(a - b) <= tol * (1.0 + std::fmax(std::fabs(a), std::fabs(b)));
}
// Returns 0 or 1 rather than the failure count, since an exit status keeps only the low 8 bits and
// 256 failures would read as success.
inline int finish(const char *name) {
  std::printf("%s: %d checks, %d failed\n", name, checks(), failures());
  return failures() == 0 ? 0 : 1;
}
}  // namespace check

// A failed check does not leave the test, so callers must still guard a pointer before using it.
// The do-while makes the macro one statement.
#define CHECK(cond)                                                  \
  do {                                                               \
    ++check::checks();                                               \
    if (!(cond)) check::fail(__FILE__, __LINE__, #cond);             \
  } while (0)

/* Relative-or-absolute closeness: |a - b| <= tol * (1 + max(|a|, |b|)). */
#define CHECK_NEAR(a, b, tol)                                                        \
  do {                                                                               \
    ++check::checks();                                                               \
    double a_ = (a), b_ = (b);                                                       \
    if (!check::near(a_, b_, (tol)))                                                 \
      check::fail(__FILE__, __LINE__,                                                \
                  std::string(#a " ~ " #b ": ") + std::to_string(a_) + " vs " +       \
                      std::to_string(b_));                                           \
  } while (0)

// Copying into strings compares contents rather than pointers and evaluates each argument once.
#define CHECK_EQ_STR(a, b)                                                           \
  do {                                                                               \
    ++check::checks();                                                               \
    std::string a_ = (a), b_ = (b);                                                  \
    if (a_ != b_)                                                                    \
      check::fail(__FILE__, __LINE__,                                                \
                  std::string(#a " == " #b ":\n  got:      [") + a_ +                \
                      "]\n  expected: [" + b_ + "]");                                \
  } while (0)

#endif
