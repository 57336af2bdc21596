/* Checks of converted argument arrays that the core cannot make itself: it
 * receives bare pointers, so the lengths of the compressed-column arrays must
 * be known to agree with the column pointers before it reads them, and the
 * magnitudes of the vectors must leave the iteration's products finite. */
#include "orv_python.h"

#include <cmath>

static orv_int array_length(PyArrayObject *array) {
  return static_cast<orv_int>(PyArray_SIZE(array));
}

int orv_check_compressed_columns(const char *name_x, PyArrayObject *x, const char *name_i,
                                 PyArrayObject *i, const char *name_p, PyArrayObject *p,
                                 orv_int n) {
  /* n + 1 is not formed in the signed type: n may be as large as
   * ORV_MAX_DIMENSION, and the count is printed as unsigned. */
  const orv_int np = array_length(p);
  if (np < 1 || np - 1 != n) {
    PyErr_Format(PyExc_ValueError, "%s must have n + 1 = %llu entries, found %lld", name_p,
                 static_cast<unsigned long long>(n) + 1ULL, static_cast<long long>(np));
    return -1;
  }
  const orv_int *ptr = static_cast<const orv_int *>(PyArray_DATA(p));
  if (ptr[0] != 0) {
    PyErr_Format(PyExc_ValueError, "%s[0] must be 0, found %lld", name_p,
                 static_cast<long long>(ptr[0]));
    return -1;
  }
  for (orv_int j = 0; j < n; ++j) {
    if (ptr[j + 1] < ptr[j]) {
      PyErr_Format(PyExc_ValueError, "%s must be nondecreasing, but %s[%lld] = %lld is less than %s[%lld] = %lld",
                   name_p, name_p, static_cast<long long>(j + 1), static_cast<long long>(ptr[j + 1]),
                   name_p, static_cast<long long>(j), static_cast<long long>(ptr[j]));
      return -1;
    }
  }
  /* Longer index and value arrays are accepted: entries past p[n] are never read. */
  const orv_int nnz = ptr[n];
  const struct {
    const char *name;
    PyArrayObject *array;
  } entries[] = {{name_i, i}, {name_x, x}};
  for (const auto &e : entries) {
    if (array_length(e.array) < nnz) {
      PyErr_Format(PyExc_ValueError, "%s has %lld entries, but %s[%lld] = %lld entries are stored",
                   e.name, static_cast<long long>(array_length(e.array)), name_p,
                   static_cast<long long>(n), static_cast<long long>(nnz));
      return -1;
    }
  }
  return 0;
}

/* Raises ValueError "<what>: name[k] = <value><tail>" with the value in
 * Python's repr, so nan and inf read as the caller would write them. */
static int raise_entry(const char *what, const char *name, orv_int k, orv_float value,
                       const char *tail) {
  char *text = PyOS_double_to_string(value, 'r', 0, 0, nullptr);
  if (!text) return -1;
  PyErr_Format(PyExc_ValueError, "%s has %s: %s[%lld] = %s%s", name, what, name,
               static_cast<long long>(k), text, tail);
  PyMem_Free(text);
  return -1;
}

int orv_check_magnitudes(const char *name, const orv_float *v, orv_int len, bool require_finite) {
  for (orv_int k = 0; k < len; ++k) {
    if (!std::isfinite(v[k])) {
      if (require_finite) return raise_entry("a non-finite entry", name, k, v[k], "");
    } else if (std::fabs(v[k]) > ORV_MAX_ENTRY) {
      return raise_entry("an entry too large in magnitude", name, k, v[k],
                         " (the limit is 1e150)");
    }
  }
  return 0;
}
