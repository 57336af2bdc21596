/* The cone description: its row count, the checks applied before set-up, the
 * private copy the solver keeps, and the text block of the verbose banner. */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cones/cones.h"
#include "platform/platform.h"

/* Row counts are summed with saturation: a description whose true total does
 * not fit 64 bits reports INT64_MAX, which no row count m equals, instead of
 * a wrapped total that could match m while single blocks run past the end of
 * the vector. */
static orv_int sat_add(orv_int a, orv_int b) {
  orv_int sum;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}
static orv_int sat_mul(orv_int a, orv_int b) {
  orv_int prod;
  return __builtin_mul_overflow(a, b, &prod) ? INT64_MAX : prod;
}

/* Rows of a real semidefinite block of order n (packed lower triangle),
 * halving the even factor first so that only a total that does not fit
 * saturates. */
static orv_int sd_rows(orv_int n) {
  return n % 2 == 0 ? sat_mul(n / 2, n + 1) : sat_mul(n, n / 2 + 1);
}
/* Rows of a complex semidefinite block of order n (n real diagonal entries and
 * n(n-1)/2 complex pairs below it). */
static orv_int csd_rows(orv_int n) { return sat_mul(n, n); }

static orv_int sum_soc_rows(const OrvCone *k) {
  orv_int total = 0;
  if (k->q)
    for (orv_int i = 0; i < k->qsize; ++i) total = sat_add(total, k->q[i]);
  return total;
}

static orv_int sum_sd_rows(const OrvCone *k) {
  orv_int total = 0;
  if (k->s)
    for (orv_int i = 0; i < k->ssize; ++i) total = sat_add(total, sd_rows(k->s[i]));
  return total;
}

static orv_int sum_csd_rows(const OrvCone *k) {
  orv_int total = 0;
  if (k->cs)
    for (orv_int i = 0; i < k->cssize; ++i) total = sat_add(total, csd_rows(k->cs[i]));
  return total;
}

orv_int get_full_cone_dims(const OrvCone *k) {
  orv_int total = sat_add(sat_add(k->z, k->l), k->bsize);
  total = sat_add(total, sum_soc_rows(k));
  total = sat_add(total, sum_sd_rows(k));
  total = sat_add(total, sum_csd_rows(k));
  return sat_add(total, sat_mul(3, sat_add(sat_add(k->ep, k->ed), k->psize)));
}

/* The first malformed property of a description, or null.  Checked in a
 * fixed order so that one description always names the same fault; the row
 * count comparison is last because the sums need the arrays checked first. */
static const char *cone_fault(const OrvCone *k) {
  if (k->z < 0) return "free cone dimension error\n";
  if (k->l < 0) return "lp cone dimension error\n";
  if (k->bsize < 0) return "box cone dimension error\n";
  if (k->bsize >= 2) {
    if (!k->bl || !k->bu) return "box cone bounds missing\n";
    for (orv_int j = 0; j < k->bsize - 1; ++j) {
      if (std::isnan(k->bl[j]) || std::isnan(k->bu[j])) return "box cone bounds cannot be NaN\n";
      if (k->bl[j] == INFINITY || k->bu[j] == -INFINITY)
        return "box cone bounds use invalid infinity direction\n";
      if (k->bl[j] > k->bu[j]) return "infeasible: box lower bound larger than upper bound\n";
    }
  }
  if (k->qsize < 0) return "soc cone dimension error\n";
  if (k->qsize > 0 && !k->q) return "soc cone array missing\n";
  for (orv_int i = 0; i < k->qsize; ++i)
    if (k->q[i] < 0) return "soc cone dimension error\n";
  if (k->ssize < 0) return "sd cone dimension error\n";
  if (k->ssize > 0 && !k->s) return "sd cone array missing\n";
  for (orv_int i = 0; i < k->ssize; ++i)
    if (k->s[i] < 0) return "sd cone dimension error\n";
  if (k->cssize < 0) return "complex psd cone dimension error\n";
  if (k->cssize > 0 && !k->cs) return "complex psd cone array missing\n";
  for (orv_int i = 0; i < k->cssize; ++i)
    if (k->cs[i] < 0) return "complex psd cone dimension error\n";
  if (k->ed < 0) return "ed cone dimension error\n";
  if (k->ep < 0) return "ep cone dimension error\n";
  if (k->psize < 0) return "power cone dimension error\n";
  if (k->psize > 0 && !k->p) return "power cone array missing\n";
  for (orv_int i = 0; i < k->psize; ++i)
    /* Written so that NaN fails too. */
    if (!(k->p[i] >= -1.0 && k->p[i] <= 1.0))
      return "power cone error, values must be finite and in [-1,1]\n";
  return nullptr;
}

int _orv_validate_cone(const OrvCone *k, orv_int m) {
  const char *fault = cone_fault(k);
  if (fault) {
    orv_printf("%s", fault);
    orv_printf("cone validation error\n");
    return -1;
  }
  orv_int total = get_full_cone_dims(k);
  if (total != m) {
    orv_printf("Error: Cone dims %li != rows in A %li\n", (long)total, (long)m);
    orv_printf("cone validation error\n");
    return -1;
  }
  return 0;
}

/* Duplicates count entries of src into *dst; an absent or empty source
 * leaves *dst absent.  false only on a failed allocation. */
template <typename T> static bool copy_array(T **dst, const T *src, orv_int count) {
  *dst = nullptr;
  if (count <= 0 || !src) return true;
  *dst = orv_alloc<T>((size_t)count);
  if (!*dst) return false;
  std::memcpy(*dst, src, (size_t)count * sizeof(T));
  return true;
}

int _orv_deep_copy_cone(OrvCone *dst, const OrvCone *src) {
  *dst = *src;
  dst->bu = dst->bl = nullptr;
  dst->q = dst->s = dst->cs = nullptr;
  dst->p = nullptr;
  orv_int nbounds = src->bsize >= 2 ? src->bsize - 1 : 0;
  if (!copy_array(&dst->bu, src->bu, nbounds)) return 0;
  if (!copy_array(&dst->bl, src->bl, nbounds)) return 0;
  if (!copy_array(&dst->q, src->q, src->qsize)) return 0;
  if (!copy_array(&dst->s, src->s, src->ssize)) return 0;
  if (!copy_array(&dst->cs, src->cs, src->cssize)) return 0;
  if (!copy_array(&dst->p, src->p, src->psize)) return 0;
  return 1;
}

void _orv_free_cone_arrays(OrvCone *k) {
  if (!k) return;
  orv_free(k->bu);
  orv_free(k->bl);
  orv_free(k->q);
  orv_free(k->s);
  orv_free(k->cs);
  orv_free(k->p);
  k->bu = k->bl = nullptr;
  k->q = k->s = k->cs = nullptr;
  k->p = nullptr;
}

/* Appends one line (at most 127 characters) at buf + *len. */
static void append_line(char *buf, orv_int *len, const char *line) {
  size_t n = std::strlen(line);
  if (buf) std::memcpy(buf + *len, line, n);
  *len += (orv_int)n;
}

void format_cone_header(const OrvCone *k, char *buf, orv_int *len) {
  char line[128];
  append_line(buf, len, "cones: ");
  if (k->z) {
    std::snprintf(line, sizeof line, "\t  z: primal zero / dual free vars: %li\n", (long)k->z);
    append_line(buf, len, line);
  }
  if (k->l) {
    std::snprintf(line, sizeof line, "\t  l: linear vars: %li\n", (long)k->l);
    append_line(buf, len, line);
  }
  if (k->bsize) {
    std::snprintf(line, sizeof line, "\t  b: box cone vars: %li\n", (long)k->bsize);
    append_line(buf, len, line);
  }
  if (k->qsize) {
    std::snprintf(line, sizeof line, "\t  q: soc vars: %li, qsize: %li\n", (long)sum_soc_rows(k),
                  (long)k->qsize);
    append_line(buf, len, line);
  }
  if (k->ssize) {
    std::snprintf(line, sizeof line, "\t  s: psd vars: %li, ssize: %li\n", (long)sum_sd_rows(k),
                  (long)k->ssize);
    append_line(buf, len, line);
  }
  if (k->cssize) {
    std::snprintf(line, sizeof line, "\t  cs: complex psd vars: %li, cssize: %li\n",
                  (long)sum_csd_rows(k), (long)k->cssize);
    append_line(buf, len, line);
  }
  if (k->ep || k->ed) {
    std::snprintf(line, sizeof line, "\t  e: exp vars: %li, dual exp vars: %li\n",
                  (long)(3 * k->ep), (long)(3 * k->ed));
    append_line(buf, len, line);
  }
  if (k->psize) {
    std::snprintf(line, sizeof line, "\t  p: primal + dual power vars: %li\n",
                  (long)(3 * k->psize));
    append_line(buf, len, line);
  }
}

char *_orv_get_cone_header(const OrvCone *k) {
  orv_int len = 0;
  format_cone_header(k, nullptr, &len);
  /* Zero-filled, so the terminator is already in place. */
  char *text = orv_alloc<char>((size_t)len + 1);
  if (!text) return nullptr;
  len = 0;
  format_cone_header(k, text, &len);
  return text;
}
