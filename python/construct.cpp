/* ORV(...): conversion of the constructor's Python arguments into the
 * solver's records, the checks that belong to the Python layer, and the call
 * to orv_init.  The records built here are temporaries: orv_init copies
 * them, and they are released however construction ends. */
#include "orv_python.h"
#include "platform/platform.h"
#include "print_capture.h"

#include <cmath>
#include <cstring>
#include <string>

// Type numbers are listed one by one because NPY_HALF lies outside the run of the other float
// types in NumPy's numbering. Complex and integer types give false, so an integer Ax is refused
// with a TypeError instead of being converted.
bool orv_is_float_type(int type_num) {
  return type_num == NPY_FLOAT || type_num == NPY_DOUBLE || type_num == NPY_LONGDOUBLE ||
         type_num == NPY_HALF;
}

/* Signed and unsigned integers of every width; bool is not a count. */
bool orv_is_int_type(int type_num) { return type_num >= NPY_BYTE && type_num <= NPY_ULONGLONG; }

// The element test is passed in as a function, so the float and integer checks share one body.
// Only the type and the number of dimensions are tested: a 0-d array or an (n, 1) column fails,
// while a strided slice such as v[::2] passes and is straightened out later by orv_get_contiguous.
static bool is_vector_of(PyObject *obj, bool (*element_class)(int)) {
  if (!PyArray_Check(obj)) return false;
  // The cast is valid only after PyArray_Check has succeeded, since the type and dimension macros
  // read the array's own fields.
  PyArrayObject *array = reinterpret_cast<PyArrayObject *>(obj);
  return element_class(PyArray_TYPE(array)) && PyArray_NDIM(array) == 1;
}

bool orv_is_float_vector(PyObject *obj) { return is_vector_of(obj, orv_is_float_type); }

static bool is_int_vector(PyObject *obj) { return is_vector_of(obj, orv_is_int_type); }

// Returns a new reference to a C-ordered array of type_num which the caller must release, or null
// with the NumPy exception pending. The argument's own reference count is left as it was.
PyArrayObject *orv_get_contiguous(PyArrayObject *array, int type_num) {
  PyArrayObject *ordered;
  if (PyArray_IS_C_CONTIGUOUS(array)) {
    // Taking a reference here puts both branches on the same footing: ordered is owned either way,
    // so the single Py_DECREF after the cast balances the borrowed original as well as the fresh
    // copy.
    Py_INCREF(array);
    ordered = array;
  } else {
    ordered = reinterpret_cast<PyArrayObject *>(PyArray_NewCopy(array, NPY_CORDER));
    if (!ordered) return nullptr;
  }
  /* Always a new array, so the records never alias the caller's buffer. */
  PyArrayObject *converted =
      reinterpret_cast<PyArrayObject *>(PyArray_Cast(ordered, type_num));
  Py_DECREF(ordered);
  return converted;
}

// Raises ValueError unless an exception is already pending, so the first and most specific error
// wins. A bad 'q' entry, for instance, is reported with printErr's text and not with the broader
// message read_cone passes afterwards. The -1 lets callers raise and return in one statement.
int finish_with_error(const char *msg) {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, msg);
  return -1;
}

// TypeError counterpart of finish_with_error, with the same rule that a pending exception is kept.
// Both have the signature that the fail lambda in ORV_init takes as its raise argument.
int finish_with_type_error(const char *msg) {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, msg);
  return -1;
}

// Names the offending cone key. A MemoryError or an exception from a __float__ method that is
// already pending passes through unchanged.
static int printErr(const char *key) {
  if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "Invalid value for cone field '%s'", key);
  return -1;
}

/* The converted arrays whose data the temporary records point into. */
struct PyOrvArrays {
  // Each slot is null or holds one owned reference. ORV_init zeroes the struct first and fills
  // slots as conversions succeed, so clean-up works from any point; Px, Pi and Pp stay null when
  // the objective is linear.
  PyArrayObject *Ax, *Ai, *Ap, *Px, *Pi, *Pp, *b, *c;
};

// Releases everything a construction attempt has gathered so far. It relies on the records having
// been zero-allocated, because pointers not yet filled in are then null and both Py_XDECREF and
// PyMem_RawFree ignore null. It must run with the GIL held, since it drops Python references. The
// file names in stgs are not freed: they are borrowed from the argument strings.
static void free_py_orv_data(OrvData *d, OrvCone *k, OrvSettings *stgs, PyOrvArrays *ps) {
  Py_XDECREF(ps->Ax);
  Py_XDECREF(ps->Ai);
  Py_XDECREF(ps->Ap);
  Py_XDECREF(ps->Px);
  Py_XDECREF(ps->Pi);
  Py_XDECREF(ps->Pp);
  Py_XDECREF(ps->b);
  Py_XDECREF(ps->c);
  // The cone arrays, unlike the matrix data, are raw buffers of their own made by alloc_entries,
  // so they are freed one by one before the record that holds them.
  if (k) {
    PyMem_RawFree(k->bu);
    PyMem_RawFree(k->bl);
    PyMem_RawFree(k->q);
    PyMem_RawFree(k->s);
    PyMem_RawFree(k->cs);
    PyMem_RawFree(k->p);
    PyMem_RawFree(k);
  }
  // Only the matrix headers are freed here. Their x, i and p, like d->b and d->c, point into the
  // NumPy arrays released above, and freeing them as well would be a double free.
  if (d) {
    PyMem_RawFree(d->A);
    PyMem_RawFree(d->P);
    PyMem_RawFree(d);
  }
  PyMem_RawFree(stgs);
}

/* ---- cone dictionary readers ------------------------------------------ */

/* Value under key, as a new reference, or null when absent; -1 only when
 * the lookup itself raised.  A strong reference keeps the value alive while
 * its elements are converted (a conversion may run Python code). */
static int cone_lookup(PyObject *cone, const char *key, PyObject **value) {
  PyObject *key_obj = PyUnicode_FromString(key);
  if (!key_obj) return -1;
  // The returned reference is borrowed, and null is ambiguous: the key may be absent or the lookup
  // may have raised. PyErr_Occurred tells the two apart below, which is why no exception may be
  // pending on entry.
  PyObject *found = PyDict_GetItemWithError(cone, key_obj);
  Py_DECREF(key_obj);
  if (!found) {
    *value = nullptr;
    return PyErr_Occurred() ? -1 : 0;
  }
  Py_INCREF(found);
  *value = found;
  return 0;
}

/* A Python int (bool included) that fits a 64-bit signed integer and is
 * non-negative. */
static bool read_count(PyObject *obj, orv_int *out) {
  // Floats and NumPy integer scalars are not Python ints and are refused, even when their value is
  // whole: 3 is accepted, 3.0 is not.
  if (!PyLong_Check(obj)) return false;
  long long v = PyLong_AsLongLong(obj);
  // -1 is both a possible value and the error return, hence the second test. An overflow, as for
  // 2**63, is cleared so that the caller's printErr can name the cone key; a genuine -1 falls
  // through to the sign test.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (v < 0) return false;
  *out = static_cast<orv_int>(v);
  return true;
}

// Reads one optional count. The output is set to 0 first, so an absent key means an empty cone
// block and a refused value leaves 0 behind, not a partial result.
static int get_pos_int_param(const char *key, orv_int *v, PyObject *cone) {
  *v = 0;
  PyObject *obj;
  if (cone_lookup(cone, key, &obj) < 0) return -1;
  if (!obj) return 0;
  orv_int value = 0;
  bool ok = read_count(obj, &value);
  Py_DECREF(obj);
  if (!ok) return printErr(key);
  *v = value;
  return 0;
}

// Returns a zeroed buffer to be released with PyMem_RawFree, or null with MemoryError pending.
// Callers handle length 0 themselves and keep a null pointer for it, so a null result here means
// failure.
template <typename T> static T *alloc_entries(Py_ssize_t len) {
  T *buffer = static_cast<T *>(PyMem_RawCalloc(static_cast<size_t>(len), sizeof(T)));
  if (!buffer) PyErr_NoMemory();
  return buffer;
}

/* Float list, float, int or real NumPy vector. */
static int get_cone_float_arr(const char *key, orv_float **varr, orv_int *vsize, PyObject *cone) {
  // On success *varr owns the buffer and must be freed by the caller, here through
  // free_py_orv_data. An absent key and an empty list or vector give the same result, null with
  // size 0. The outputs are not written on failure, since the local buffer is freed before
  // returning.
  PyObject *obj;
  if (cone_lookup(cone, key, &obj) < 0) return -1;
  if (!obj) {
    *varr = nullptr;
    *vsize = 0;
    return 0;
  }
  orv_float *arr = nullptr;
  Py_ssize_t len = 0;
  bool ok = false;
  if (PyList_Check(obj)) {
    len = PyList_Size(obj);
    ok = len == 0 || (arr = alloc_entries<orv_float>(len)) != nullptr;
    // The length is fixed before the loop because the buffer was sized from it; items appended to
    // the list by a __float__ method during the loop are not read.
    for (Py_ssize_t i = 0; ok && i < len; ++i) {
      /* The list may shrink under a __float__ method: re-fetch each item. */
      PyObject *item = PyList_GetItem(obj, i);
      // The list became shorter than len during an earlier conversion. PyList_GetItem has set
      // IndexError, which printErr below leaves in place.
      if (!item) {
        ok = false;
        break;
      }
      // PyList_GetItem lends its reference, and the conversion may run code that removes the item
      // from the list. The extra reference keeps the object alive until PyFloat_AsDouble returns.
      Py_INCREF(item);
      arr[i] = PyFloat_AsDouble(item);
      Py_DECREF(item);
      // -1.0 is a legitimate entry as well as the error return, so only a pending exception marks
      // a failure. Setting ok to false also ends the loop.
      if (arr[i] == -1.0 && PyErr_Occurred()) ok = false;
    }
  } else if (PyFloat_Check(obj) || PyLong_Check(obj)) {
    // A bare number is read as a vector of one entry: 'bu': 2.5 gives [2.5] with size 1. Python
    // bools pass too, as they are ints.
    len = 1;
    ok = (arr = alloc_entries<orv_float>(1)) != nullptr;
    if (ok) {
      arr[0] = PyFloat_AsDouble(obj);
      if (arr[0] == -1.0 && PyErr_Occurred()) ok = false;
    }
  } else if (orv_is_float_vector(obj)) {
    PyArrayObject *converted =
        orv_get_contiguous(reinterpret_cast<PyArrayObject *>(obj), NPY_DOUBLE);
    if (converted) {
      len = PyArray_SIZE(converted);
      ok = len == 0 || (arr = alloc_entries<orv_float>(len)) != nullptr;
      if (ok && len > 0) {
        // The converted array is contiguous doubles, so its bytes can be copied in one go. The
        // copy gives the cone record a buffer independent of the array, which is released right
        // after.
        std::memcpy(arr, PyArray_DATA(converted), static_cast<size_t>(len) * sizeof(orv_float));
      }
      Py_DECREF(converted);
    }
  }
  Py_DECREF(obj);
  // Reached for every failed form, including a value that is no list, number or float vector: ok
  // then keeps its initial false and nothing has been allocated. Freeing a null arr is a no-op.
  if (!ok) {
    PyMem_RawFree(arr);
    /* A failed float conversion or allocation keeps its own exception. */
    return printErr(key);
  }
  *varr = arr;
  *vsize = static_cast<orv_int>(len);
  return 0;
}

/* Int list, int or integer NumPy vector of non-negative sizes. */
static int get_cone_arr_dim(const char *key, orv_int **varr, orv_int *vsize, PyObject *cone) {
  // Follows the same ownership and empty-value rules as get_cone_float_arr, but each entry must be
  // a non-negative integer. One bad entry refuses the whole field.
  PyObject *obj;
  if (cone_lookup(cone, key, &obj) < 0) return -1;
  if (!obj) {
    *varr = nullptr;
    *vsize = 0;
    return 0;
  }
  orv_int *arr = nullptr;
  Py_ssize_t len = 0;
  bool ok = false;
  if (PyList_Check(obj)) {
    len = PyList_Size(obj);
    ok = len == 0 || (arr = alloc_entries<orv_int>(len)) != nullptr;
    for (Py_ssize_t i = 0; ok && i < len; ++i) {
      PyObject *item = PyList_GetItem(obj, i);
      // No extra reference is taken for the item, unlike in the float reader: read_count accepts
      // only Python ints and so runs no user code that could alter the list.
      ok = item && read_count(item, &arr[i]);
    }
  } else if (PyLong_Check(obj)) {
    len = 1;
    // A bare int stands for a single block, so 'q': 3 gives [3] with size 1. If read_count refuses
    // the value, the buffer already allocated is freed on the common failure path.
    ok = (arr = alloc_entries<orv_int>(1)) != nullptr && read_count(obj, &arr[0]);
  } else if (is_int_vector(obj)) {
    PyArrayObject *converted =
        orv_get_contiguous(reinterpret_cast<PyArrayObject *>(obj), NPY_INT64);
    if (converted) {
      len = PyArray_SIZE(converted);
      ok = len == 0 || (arr = alloc_entries<orv_int>(len)) != nullptr;
      const orv_int *entries = static_cast<const orv_int *>(PyArray_DATA(converted));
      for (Py_ssize_t i = 0; ok && i < len; ++i) {
        arr[i] = entries[i];
        // The sign test also catches unsigned input too large for the signed type: a uint64 entry
        // of 2**63 turns negative in the cast to NPY_INT64 and is refused here.
        ok = entries[i] >= 0;
      }
      Py_DECREF(converted);
    }
  }
  Py_DECREF(obj);
  if (!ok) {
    PyMem_RawFree(arr);
    /* Only a failed allocation or conversion leaves an exception pending. */
    return printErr(key);
  }
  *varr = arr;
  *vsize = static_cast<orv_int>(len);
  return 0;
}

static const char f_deprecation[] =
    "The 'f' cone field is deprecated; use 'z' (Zero cone) instead. If both 'f' and "
    "'z' are set they are summed.";

// Fills a zeroed cone record from the dictionary. On -1 an exception is pending and k may be
// partly filled; its buffers still belong to k, and the caller frees them with the record. Keys
// other than those looked up here are ignored without an error.
static int read_cone(PyObject *cone, OrvCone *k) {
  orv_int f = 0;
  if (get_pos_int_param("f", &f, cone) < 0) return finish_with_error("Failed to parse cone field f");
  if (get_pos_int_param("z", &k->z, cone) < 0) return finish_with_error("Failed to parse cone field z");
  if (f > 0) {
    // A negative return means the warning was turned into an exception by the active warning
    // filters. Construction then stops with that exception pending.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, f_deprecation, 1) < 0) return -1;
    /* saturated: an absurd total then fails the core's row-count check */
    k->z = __builtin_add_overflow(k->z, f, &k->z) ? INT64_MAX : k->z;
  }
  if (get_pos_int_param("l", &k->l, cone) < 0) return finish_with_error("Failed to parse cone field l");

  // The two bound lengths are kept in locals because the record stores one combined size. An
  // absent key counts as length 0, so giving bu without bl, or the reverse, fails the comparison
  // below unless the one given is empty.
  orv_int bu_len = 0, bl_len = 0;
  if (get_cone_float_arr("bu", &k->bu, &bu_len, cone) < 0)
    return finish_with_error("Failed to parse cone field bu");
  if (get_cone_float_arr("bl", &k->bl, &bl_len, cone) < 0)
    return finish_with_error("Failed to parse cone field bl");
  if (bu_len != bl_len) return finish_with_error("bu different dimension to bl");
  /* The box block carries its scale entry t in front of the bounded rows. */
  k->bsize = bu_len > 0 ? bu_len + 1 : 0;

  if (get_cone_arr_dim("q", &k->q, &k->qsize, cone) < 0)
    return finish_with_error("Failed to parse cone field q");
  if (get_cone_arr_dim("s", &k->s, &k->ssize, cone) < 0)
    return finish_with_error("Failed to parse cone field s");
  if (get_cone_arr_dim("cs", &k->cs, &k->cssize, cone) < 0)
    return finish_with_error("Failed to parse cone field cs");
  if (get_cone_float_arr("p", &k->p, &k->psize, cone) < 0)
    return finish_with_error("failed to parse cone field p");
  if (get_pos_int_param("ep", &k->ep, cone) < 0) return finish_with_error("Failed to parse cone field ep");
  if (get_pos_int_param("ed", &k->ed, cone) < 0) return finish_with_error("Failed to parse cone field ed");
  return 0;
}

/* ---- settings --------------------------------------------------------- */

static int check_settings(const OrvSettings *s) {
  using std::isfinite;
  // The first failing test decides the message, and the caller only has to clean up. Every
  // floating-point field is tested with isfinite before its range, because comparisons with nan
  // are false: without it, nan would pass a test such as eps_abs < 0.
  if (s->max_iters <= 0) return finish_with_error("max_iters must be positive");
  if (s->acceleration_lookback < 0)
    return finish_with_error(
        "acceleration_lookback must be nonnegative (use acceleration_type_1=0 for type-II AA)");
  if (s->acceleration_interval <= 0) return finish_with_error("acceleration_interval must be positive");
  if (s->check_interval <= 0) return finish_with_error("check_interval must be positive");
  // Only finiteness is required here, so zero and negative values go on to the core.
  if (!isfinite(s->acceleration_regularization))
    return finish_with_error("acceleration_regularization must be a finite number");
  // Both ends are allowed for this setting, 0 and 2 included, while alpha below must lie strictly
  // inside the same interval.
  if (!isfinite(s->acceleration_relaxation) || s->acceleration_relaxation < 0 ||
      s->acceleration_relaxation > 2)
    return finish_with_error("acceleration_relaxation must be in [0, 2]");
  if (!isfinite(s->scale) || s->scale <= 0) return finish_with_error("scale must be a positive finite number");
  if (!isfinite(s->time_limit_secs) || s->time_limit_secs < 0)
    return finish_with_error("time_limit_secs must be a nonnegative finite number (0 disables)");
  if (!isfinite(s->eps_abs) || s->eps_abs < 0)
    return finish_with_error("eps_abs must be a nonnegative finite number");
  if (!isfinite(s->eps_rel) || s->eps_rel < 0)
    return finish_with_error("eps_rel must be a nonnegative finite number");
  if (!isfinite(s->eps_infeas) || s->eps_infeas < 0)
    return finish_with_error("eps_infeas must be a nonnegative finite number");
  if (!isfinite(s->alpha) || s->alpha <= 0 || s->alpha >= 2) return finish_with_error("alpha must be in (0, 2)");
  if (!isfinite(s->rho_x) || s->rho_x <= 0) return finish_with_error("rho_x must be a positive finite number");
  if (s->adaptive_diag_scale != 0 && s->adaptive_diag_scale != 1)
    return finish_with_error("adaptive_diag_scale must be 0 (off) or 1 (on)");
  if (s->polish_refine_iter < 0) return finish_with_error("polish_refine_iter must be nonnegative");
  return 0;
}

/* ---- matrices and vectors --------------------------------------------- */

static OrvMatrix *make_matrix(PyArrayObject *x, PyArrayObject *i, PyArrayObject *p, orv_int m,
                              orv_int n) {
  // The header borrows the arrays' data, so the arrays must outlive it. RawMalloc leaves the
  // memory uninitialised, and the assignments below fill the fields. On null no exception is set;
  // callers raise MemoryError themselves.
  OrvMatrix *mat = static_cast<OrvMatrix *>(PyMem_RawMalloc(sizeof(OrvMatrix)));
  if (!mat) return nullptr;
  mat->x = static_cast<orv_float *>(PyArray_DATA(x));
  mat->i = static_cast<orv_int *>(PyArray_DATA(i));
  mat->p = static_cast<orv_int *>(PyArray_DATA(p));
  mat->m = m;
  mat->n = n;
  return mat;
}

/* The lengths and ordering of one matrix's converted arrays, then the
 * magnitudes of its stored values (non-finite values are the core's check,
 * with its own message). */
static int check_matrix_arrays(const char *name_x, PyArrayObject *x, const char *name_i,
                               PyArrayObject *i, const char *name_p, PyArrayObject *p, orv_int n) {
  // This must come first: it proves that p has n + 1 entries and that x holds at least p[n]
  // values, which the read of p[n] and the magnitude scan below depend on. With p = [0, 2, 3] and
  // n = 2, nnz is 3 and x[0] to x[2] are scanned; spare entries after them are not.
  if (orv_check_compressed_columns(name_x, x, name_i, i, name_p, p, n) < 0) return -1;
  const orv_int nnz = static_cast<const orv_int *>(PyArray_DATA(p))[n];
  return orv_check_magnitudes(name_x, static_cast<const orv_float *>(PyArray_DATA(x)), nnz, false);
}

/* A fresh zero solution sized for this problem; a record left by an earlier,
 * failed construction (possibly of another size) is released first. */
static int alloc_solution(OrvPyObject *self) {
  // Uses self->m and self->n, so those must be set before the call. A member pointer may be null
  // if an earlier allocation failed half way, which PyMem_RawFree accepts.
  if (self->sol) {
    PyMem_RawFree(self->sol->x);
    PyMem_RawFree(self->sol->y);
    PyMem_RawFree(self->sol->s);
    PyMem_RawFree(self->sol);
  }
  self->sol = static_cast<OrvSolution *>(PyMem_RawCalloc(1, sizeof(OrvSolution)));
  if (!self->sol) return -1;
  self->sol->x = static_cast<orv_float *>(PyMem_RawCalloc(static_cast<size_t>(self->n), sizeof(orv_float)));
  self->sol->y = static_cast<orv_float *>(PyMem_RawCalloc(static_cast<size_t>(self->m), sizeof(orv_float)));
  self->sol->s = static_cast<orv_float *>(PyMem_RawCalloc(static_cast<size_t>(self->m), sizeof(orv_float)));
  // On failure the partly filled record stays attached to self, to be released at the start of the
  // next call. No exception is set here; the caller raises MemoryError.
  return self->sol->x && self->sol->y && self->sol->s ? 0 : -1;
}

/* A line of the set-up banner or an announcement, not a reason. */
static bool is_banner_line(const std::string &line) {
  static const char *const starts[] = {"\t", "problem: ", "cones: ", "settings: ", "lin-sys: ",
                                       "Writing raw problem data to ", "Logging run data to "};
  // An empty line, or one made of spaces and dashes alone, has no other character to find. A line
  // such as "- bad cone" does contain one and is kept as a reason unless a prefix below matches.
  if (line.find_first_not_of(" -") == std::string::npos) return true; /* rules, blank */
  for (const char *start : starts)
    if (line.compare(0, std::strlen(start), start) == 0) return true;
  return false;
}

/* ValueError "OrvWork allocation error!", followed on the next lines by what
 * the core printed as the reason (the banner left out); -1. */
static int raise_setup_refused(const std::string &printed) {
  std::string message = "OrvWork allocation error!";
  size_t start = 0;
  // Splits the captured text at newlines and keeps the lines that are not banner lines. For
  // "settings: x\nbad cone\n" the message becomes "OrvWork allocation error!" followed by "bad
  // cone". A last line without a newline is handled by taking the end of the text as its end;
  // start then passes the size and the loop stops.
  while (start < printed.size()) {
    size_t end = printed.find('\n', start);
    if (end == std::string::npos) end = printed.size();
    std::string line = printed.substr(start, end - start);
    if (!is_banner_line(line)) message += "\n" + line;
    start = end + 1;
  }
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return -1;
}

int ORV_init(OrvPyObject *self, PyObject *args, PyObject *kwargs) {
  // A non-null work marks a finished construction, so calling __init__ again on such an object is
  // refused before anything is allocated or changed. After a failed attempt work is still null and
  // another call may proceed.
  if (self->work) return finish_with_error("Workspace already setup!");

  OrvData *d = static_cast<OrvData *>(PyMem_RawCalloc(1, sizeof(OrvData)));
  OrvCone *k = static_cast<OrvCone *>(PyMem_RawCalloc(1, sizeof(OrvCone)));
  OrvSettings *stgs = static_cast<OrvSettings *>(PyMem_RawCalloc(1, sizeof(OrvSettings)));
  // The fail helpers do not exist yet at this point, so the three records are freed by hand; those
  // whose allocation failed are null.
  if (!d || !k || !stgs) {
    PyMem_RawFree(d);
    PyMem_RawFree(k);
    PyMem_RawFree(stgs);
    PyErr_NoMemory();
    return -1;
  }
  PyOrvArrays ps = {};
  // Cleans up first, then raises. The raise function keeps an exception that is already pending.
  // Neither this lambda nor fail_pending may be used after the records are released following
  // orv_init, as d, k and stgs then dangle.
  auto fail = [&](int (*raise)(const char *), const char *msg) {
    free_py_orv_data(d, k, stgs, &ps);
    return raise(msg);
  };
  // For failures where the callee has already set an exception. Returning -1 without one would
  // make Python report a SystemError.
  auto fail_pending = [&]() {
    free_py_orv_data(d, k, stgs, &ps);
    return -1;
  };

  /* The parser writes long long and int64_t may be a different type of the
   * same width, so the integer settings go through these locals. */
  long long m = 0, n = 0;
  // Values given here and in stgs before parsing are the defaults: the parser leaves the variable
  // of an omitted optional argument untouched.
  long long adaptive_diag_scale = 1, max_iters = 100000;
  long long acceleration_lookback = 10, acceleration_interval = 5, acceleration_type_1 = 1;
  long long polish_refine_iter = 3;
  long long check_interval = ORV_DEFAULT_CHECK_INTERVAL;
  const char *linear_solver = "auto";
  stgs->scale = 0.1;
  stgs->eps_abs = 1e-4;
  stgs->eps_rel = 1e-4;
  stgs->eps_infeas = 1e-7;
  stgs->alpha = 1.5;
  stgs->rho_x = 1e-6;
  stgs->time_limit_secs = 0.0;
  stgs->acceleration_regularization = 1e-8;
  stgs->acceleration_relaxation = 1.0;
  stgs->write_data_filename = nullptr;
  stgs->log_csv_filename = nullptr;
  // Null records that a flag was not passed, and its default is chosen where the flags are
  // converted further down. The parser demands real bools for them, so 1 or None raises TypeError.
  PyObject *verbose = nullptr, *normalize = nullptr, *adaptive_scale = nullptr;
  PyObject *polish = nullptr, *reset_acceleration = nullptr, *reset_scale = nullptr;
  PyObject *keep_interrupted_iterate = nullptr;
  PyObject *gap_balance = nullptr;
  PyObject *row_tolerances = nullptr;
  PyObject *drift_jump = nullptr;
  PyObject *collapse_stop = nullptr;
  PyObject *polish_if_cheap = nullptr;
  PyObject *polish_warm_start = nullptr;
  PyObject *acceleration_trial = nullptr;
  PyObject *psd_congruence = nullptr;
  PyObject *row_backoff = nullptr;
  PyObject *Ax, *Ai, *Ap, *Px, *Pi, *Pp, *b, *c, *cone;

  // The names, the format units and the output addresses must agree in number and order; a new
  // argument needs an entry at the same position in all three. Inserting one in the middle also
  // shifts the arguments after it for callers who pass them by position.
  static const char *kwlist[] = {"shape",
                                 "Ax",
                                 "Ai",
                                 "Ap",
                                 "Px",
                                 "Pi",
                                 "Pp",
                                 "b",
                                 "c",
                                 "cone",
                                 "verbose",
                                 "normalize",
                                 "adaptive_scale",
                                 "adaptive_diag_scale",
                                 "max_iters",
                                 "scale",
                                 "eps_abs",
                                 "eps_rel",
                                 "eps_infeas",
                                 "alpha",
                                 "rho_x",
                                 "time_limit_secs",
                                 "acceleration_lookback",
                                 "acceleration_interval",
                                 "acceleration_type_1",
                                 "acceleration_regularization",
                                 "acceleration_relaxation",
                                 "write_data_filename",
                                 "log_csv_filename",
                                 "polish",
                                 "polish_refine_iter",
                                 "reset_acceleration",
                                 "reset_scale",
                                 "linear_solver",
                                 "keep_interrupted_iterate",
                                 "gap_balance",
                                 "row_tolerances",
                                 "check_interval",
                                 "drift_jump",
                                 "collapse_stop",
                                 "polish_if_cheap",
                                 "acceleration_trial",
                                 "psd_congruence",
                                 "polish_warm_start",
                                 "row_backoff",
                                 nullptr};
  // Everything after the bar in the format is optional. Px, Pi and Pp use a plain O so that None
  // gets through, and their types are checked later. Object and string results are borrowed from
  // the arguments, so they are not released here.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "(LL)O!O!O!OOOO!O!O!|O!O!O!LLdddddddLLLddzzO!LO!O!sO!O!O!LO!O!O!O!O!O!O!", const_cast<char **>(kwlist),
          &m, &n, &PyArray_Type, &Ax, &PyArray_Type, &Ai, &PyArray_Type, &Ap, &Px, &Pi, &Pp,
          &PyArray_Type, &b, &PyArray_Type, &c, &PyDict_Type, &cone, &PyBool_Type, &verbose,
          &PyBool_Type, &normalize, &PyBool_Type, &adaptive_scale, &adaptive_diag_scale,
          &max_iters, &stgs->scale, &stgs->eps_abs, &stgs->eps_rel, &stgs->eps_infeas, &stgs->alpha,
          &stgs->rho_x, &stgs->time_limit_secs, &acceleration_lookback, &acceleration_interval,
          &acceleration_type_1, &stgs->acceleration_regularization,
          &stgs->acceleration_relaxation, &stgs->write_data_filename, &stgs->log_csv_filename,
          &PyBool_Type, &polish, &polish_refine_iter, &PyBool_Type, &reset_acceleration,
          &PyBool_Type, &reset_scale, &linear_solver, &PyBool_Type, &keep_interrupted_iterate,
          &PyBool_Type, &gap_balance, &PyBool_Type, &row_tolerances, &check_interval,
          &PyBool_Type, &drift_jump, &PyBool_Type, &collapse_stop, &PyBool_Type,
          &polish_if_cheap, &PyBool_Type, &acceleration_trial, &PyBool_Type, &psd_congruence,
          &PyBool_Type, &polish_warm_start, &PyBool_Type, &row_backoff)) {
    return fail_pending();
  }
  stgs->adaptive_diag_scale = adaptive_diag_scale;
  stgs->max_iters = max_iters;
  stgs->acceleration_lookback = acceleration_lookback;
  stgs->acceleration_interval = acceleration_interval;
  stgs->acceleration_type_1 = acceleration_type_1;
  stgs->polish_refine_iter = polish_refine_iter;
  stgs->check_interval = check_interval;
  {
    /* the forms by name, in the order of their ORV_LINEAR_SOLVER_ values */
    static const char *const forms[] = {"auto", "dense", "sparse-kkt", "sparse-reduced"};
    // -1 marks a name that was not recognised. Names are compared exactly: "sparse-kkt" gives 2,
    // while "Sparse-KKT" leaves -1 and is refused.
    stgs->linear_solver = -1;
    for (int f = 0; f < 4; ++f)
      if (std::strcmp(linear_solver, forms[f]) == 0) stgs->linear_solver = f;
    if (stgs->linear_solver < 0)
      return fail(finish_with_error,
                  "linear_solver must be one of 'auto', 'dense', 'sparse-kkt', 'sparse-reduced'");
  }

  // The dimensions are settled before any array is looked at, because the column, vector and
  // solution sizes are all judged against them.
  if (m <= 0) return fail(finish_with_error, "m must be a positive integer");
  if (n <= 0) return fail(finish_with_error, "n must be a positive integer");
  if (m > ORV_MAX_DIMENSION) return fail(finish_with_error, "m must be at most 2**62");
  if (n > ORV_MAX_DIMENSION) return fail(finish_with_error, "n must be at most 2**62");
  self->m = d->m = m;
  self->n = d->n = n;

  /* A */
  if (!orv_is_float_vector(Ax)) return fail(finish_with_type_error, "Ax must be a 1-D numpy array of floats");
  if (!is_int_vector(Ai)) return fail(finish_with_type_error, "Ai must be a 1-D numpy array of ints");
  if (!is_int_vector(Ap)) return fail(finish_with_type_error, "Ap must be a 1-D numpy array of ints");
  // Each result goes straight into its slot in ps, so if the second or third conversion fails, the
  // ones before it are released by fail_pending.
  if (!(ps.Ax = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(Ax), NPY_DOUBLE)) ||
      !(ps.Ai = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(Ai), NPY_INT64)) ||
      !(ps.Ap = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(Ap), NPY_INT64))) {
    return fail_pending();
  }
  // Runs on the converted copies, not on the caller's arrays, so what was checked is what the core
  // reads, even if another thread changes the originals while the GIL is released.
  if (check_matrix_arrays("Ax", ps.Ax, "Ai", ps.Ai, "Ap", ps.Ap, d->n) < 0) return fail_pending();
  if (!(d->A = make_matrix(ps.Ax, ps.Ai, ps.Ap, d->m, d->n))) {
    PyErr_NoMemory();
    return fail_pending();
  }

  /* P: any None among the three means a linear objective. */
  if (Px != Py_None && Pi != Py_None && Pp != Py_None) {
    if (!orv_is_float_vector(Px)) return fail(finish_with_type_error, "Px must be a 1-D numpy array of floats");
    if (!is_int_vector(Pi)) return fail(finish_with_type_error, "Pi must be a 1-D numpy array of ints");
    if (!is_int_vector(Pp)) return fail(finish_with_type_error, "Pp must be a 1-D numpy array of ints");
    if (!(ps.Px = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(Px), NPY_DOUBLE)) ||
        !(ps.Pi = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(Pi), NPY_INT64)) ||
        !(ps.Pp = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(Pp), NPY_INT64))) {
      return fail_pending();
    }
    if (check_matrix_arrays("Px", ps.Px, "Pi", ps.Pi, "Pp", ps.Pp, d->n) < 0) return fail_pending();
    // P is square, with n rows and n columns. If this block is skipped, d->P keeps the null from
    // the zeroed record.
    if (!(d->P = make_matrix(ps.Px, ps.Pi, ps.Pp, d->n, d->n))) {
      PyErr_NoMemory();
      return fail_pending();
    }
  }

  /* c, then b */
  if (!orv_is_float_vector(c)) return fail(finish_with_type_error, "c must be a 1-D numpy array of floats");
  // The size is compared before converting, so a vector of the wrong length is refused without
  // being copied. The magnitude scan below relies on it, as it reads exactly d->n entries.
  if (PyArray_SIZE(reinterpret_cast<PyArrayObject *>(c)) != d->n)
    return fail(finish_with_error, "c has incompatible dimension with A");
  if (!(ps.c = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(c), NPY_DOUBLE))) return fail_pending();
  d->c = static_cast<orv_float *>(PyArray_DATA(ps.c));
  // Non-finite entries are refused here for c and b, whereas for the matrix values they are left
  // to the core's own check.
  if (orv_check_magnitudes("c", d->c, d->n, true) < 0) return fail_pending();

  if (!orv_is_float_vector(b)) return fail(finish_with_type_error, "b must be a 1-D numpy array of floats");
  if (PyArray_SIZE(reinterpret_cast<PyArrayObject *>(b)) != d->m)
    return fail(finish_with_error, "b has incompatible dimension with A");
  if (!(ps.b = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(b), NPY_DOUBLE))) return fail_pending();
  d->b = static_cast<orv_float *>(PyArray_DATA(ps.b));
  if (orv_check_magnitudes("b", d->b, d->m, true) < 0) return fail_pending();

  if (read_cone(cone, k) < 0) return fail_pending();

  /* Bools cannot fail their truth test. */
  stgs->verbose = verbose ? PyObject_IsTrue(verbose) : 1;
  stgs->normalize = normalize ? PyObject_IsTrue(normalize) : 1;
  stgs->adaptive_scale = adaptive_scale ? PyObject_IsTrue(adaptive_scale) : 1;
  // From here on an omitted flag means off; verbose, normalize and adaptive_scale above default to
  // on.
  stgs->polish = polish ? PyObject_IsTrue(polish) : 0;
  stgs->reset_acceleration = reset_acceleration ? PyObject_IsTrue(reset_acceleration) : 0;
  stgs->reset_scale = reset_scale ? PyObject_IsTrue(reset_scale) : 0;
  stgs->keep_interrupted_iterate =
      keep_interrupted_iterate ? PyObject_IsTrue(keep_interrupted_iterate) : 0;
  stgs->gap_balance = gap_balance ? PyObject_IsTrue(gap_balance) : 0;
  stgs->row_tolerances = row_tolerances ? PyObject_IsTrue(row_tolerances) : 0;
  stgs->drift_jump = drift_jump ? PyObject_IsTrue(drift_jump) : 0;
  stgs->collapse_stop = collapse_stop ? PyObject_IsTrue(collapse_stop) : 0;
  stgs->polish_if_cheap = polish_if_cheap ? PyObject_IsTrue(polish_if_cheap) : 0;
  stgs->polish_warm_start = polish_warm_start ? PyObject_IsTrue(polish_warm_start) : 0;
  stgs->acceleration_trial = acceleration_trial ? PyObject_IsTrue(acceleration_trial) : 0;
  stgs->psd_congruence = psd_congruence ? PyObject_IsTrue(psd_congruence) : 0;
  stgs->row_backoff = row_backoff ? PyObject_IsTrue(row_backoff) : 0;

  if (check_settings(stgs) < 0) return fail_pending();
  stgs->warm_start = 0;

  if (alloc_solution(self) < 0) {
    PyErr_NoMemory();
    return fail_pending();
  }
  // The lock is created once and kept on the object, so a second attempt after a failed
  // construction reuses it.
  if (!self->lock && !(self->lock = PyThread_allocate_lock()))
    return fail(finish_with_error, "Unable to allocate instance lock");

  /* What set-up prints is kept: a refusal's reason goes into the exception
   * (and to the console only when verbose), other output is written out
   * after set-up as it would have been. */
  OrvPrintCapture printed;
  printed.echo = stgs->verbose != 0;
  OrvWork *work;
  bool interrupted;
  // Capture starts before the GIL is released and ends after it is taken back, so everything
  // orv_init prints falls inside it.
  orv_capture_begin(&printed);
  Py_BEGIN_ALLOW_THREADS
  /* A listener of its own around the whole set-up: it clears a flag left by
   * an earlier interrupt when nothing else listens, and keeps a Ctrl-C that
   * arrives after the core's last look at it.  A flag already set at the
   * start belongs to a solve running alongside, as in the core. */
  orv_start_interrupt_listener();
  // The order matters: the flag must be read after the listener has started, which may clear a
  // stale one, and before orv_init, during which a new one may arrive.
  const bool flag_at_start = orv_interrupted() != 0;
  work = orv_init(d, k, stgs);
  // Read before the listener is ended, while the flag still reflects this set-up. If the flag was
  // already set at the start, interrupted stays false and the result of orv_init is used as usual.
  interrupted = !flag_at_start && orv_interrupted() != 0;
  orv_end_interrupt_listener();
  Py_END_ALLOW_THREADS
  orv_capture_end();
  // Done before the outcome is examined, so all the returns below share this one release. It comes
  // after the GIL is held again because it drops array references.
  free_py_orv_data(d, k, stgs, &ps);

  /* Ctrl-C during set-up: no object, the interrupt raised as Python would */
  if (interrupted) {
    // An interrupt is tested before a null work, so a Ctrl-C that also made set-up fail is raised
    // as KeyboardInterrupt and not as a ValueError. A workspace that was completed is discarded.
    orv_finish(work);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return -1;
  }
  // Returning before the write below means that, when not verbose, the reason for a refusal
  // appears in the exception alone and is not printed too.
  if (!work) return raise_setup_refused(printed.text);
  if (!printed.echo) orv_capture_write(&printed);
  // Stored last, once nothing can fail any more, because a non-null work is what the check at the
  // top takes as a completed construction.
  self->work = work;
  return 0;
}
