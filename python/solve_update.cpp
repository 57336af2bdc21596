/* obj.solve(warm_start, x, y, s) and obj.update(b_new, c_new).  Both run the
 * solver with the interpreter lock released and the instance lock held, so
 * other Python threads keep running and different objects solve in
 * parallel while calls on one object queue up.  obj.set_time_limit(secs),
 * obj.set_max_iters(k), obj.set_check_interval(k) and
 * obj.set_collapse_stop(on) replace those
 * settings of the following solves. */
#include "orv_python.h"
#include "print_capture.h"

#include <cmath>
#include <cstring>

PyObject *none_with_error(const char *msg) {
  finish_with_error(msg);
  return nullptr;
}

int orv_acquire_instance_lock(OrvPyObject *self) {
  /* the usual case, a free lock, without giving up the interpreter lock */
  if (PyThread_acquire_lock(self->lock, NOWAIT_LOCK)) return 1;
  int acquired;
  Py_BEGIN_ALLOW_THREADS
  acquired = PyThread_acquire_lock(self->lock, WAIT_LOCK);
  Py_END_ALLOW_THREADS
  return acquired;
}

/* The instance lock taken on an object that holds a workspace: 1, or 0 with
 * the exception set and no lock held.  An object made by ORV.__new__ alone
 * has no lock (and no workspace). */
static int lock_workspace(OrvPyObject *self) {
  if (!self->lock) {
    finish_with_error("Workspace not initialized!");
    return 0;
  }
  if (!orv_acquire_instance_lock(self)) {
    finish_with_error("Failed to acquire instance lock");
    return 0;
  }
  if (!self->work) {
    PyThread_release_lock(self->lock);
    finish_with_error("Workspace not initialized!");
    return 0;
  }
  return 1;
}

/* The checked, contiguous float64 copy of one warm-start vector of length
 * len, or null with an exception set. */
static PyArrayObject *get_warm_start(orv_int len, PyObject *obj, const char *name) {
  if (!orv_is_float_vector(obj) || PyArray_SIZE(reinterpret_cast<PyArrayObject *>(obj)) != len) {
    PyErr_Format(PyExc_ValueError, "Warm-start must be a 1-D float array of length %ld",
                 static_cast<long>(len));
    return nullptr;
  }
  PyArrayObject *converted = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(obj), NPY_DOUBLE);
  if (!converted) return nullptr;
  if (orv_check_magnitudes(name, static_cast<const orv_float *>(PyArray_DATA(converted)), len,
                           true) < 0) {
    Py_DECREF(converted);
    return nullptr;
  }
  return converted;
}

/* The result's keys, made once per process and interned (building them
 * from C strings at every solve hashed some forty new strings per call). */
static PyObject *cached_key(PyObject **slot, const char *text) {
  if (!*slot) *slot = PyUnicode_InternFromString(text);
  return *slot;
}
#define ORV_KEY(text) cached_key([]() { static PyObject *slot = nullptr; return &slot; }(), text)

/* dict[key] = value, taking the reference to value; false (an exception
 * set) when either is null or the insertion fails. */
static bool put(PyObject *dict, PyObject *key, PyObject *value) {
  const bool ok = key && value && PyDict_SetItem(dict, key, value) == 0;
  Py_XDECREF(value);
  return ok;
}
static bool put_int(PyObject *dict, PyObject *key, orv_int value) {
  return put(dict, key, PyLong_FromLongLong(static_cast<long long>(value)));
}
static bool put_float(PyObject *dict, PyObject *key, double value) {
  return put(dict, key, PyFloat_FromDouble(value));
}
static bool put_text(PyObject *dict, PyObject *key, const char *value) {
  return put(dict, key, PyUnicode_FromString(value));
}

static PyObject *build_aa_stats(const OrvAaStats *aa) {
  PyObject *d = PyDict_New();
  if (!d) return nullptr;
  const bool ok = put_int(d, ORV_KEY("iter"), aa->iter) &&
                  put_int(d, ORV_KEY("n_accept"), aa->n_accept) &&
                  put_int(d, ORV_KEY("n_reject_lapack"), aa->n_reject_lapack) &&
                  put_int(d, ORV_KEY("n_reject_rank0"), aa->n_reject_rank0) &&
                  put_int(d, ORV_KEY("n_reject_nonfinite"), aa->n_reject_nonfinite) &&
                  put_int(d, ORV_KEY("n_reject_weight_cap"), aa->n_reject_weight_cap) &&
                  put_int(d, ORV_KEY("n_safeguard_reject"), aa->n_safeguard_reject) &&
                  put_int(d, ORV_KEY("last_rank"), aa->last_rank) &&
                  put_float(d, ORV_KEY("last_aa_norm"), aa->last_aa_norm) &&
                  put_float(d, ORV_KEY("last_regularization"), aa->last_regularization);
  if (!ok) Py_CLEAR(d);
  return d;
}

/* "info": the record's fields, the acceleration statistics, then the polish
 * outcome, its time, the number of polishes tried, the iteration of the
 * accepted one, the worst row and column against their own terms, tau at
 * the end, whether the collapse stop ended the solve and the acceleration
 * trial's verdict. */
static PyObject *build_info(const OrvInfo *info) {
  PyObject *d = PyDict_New();
  if (!d) return nullptr;
  const bool ok =
      put_int(d, ORV_KEY("status_val"), info->status_val) &&
      put_int(d, ORV_KEY("iter"), info->iter) &&
      put_int(d, ORV_KEY("scale_updates"), info->scale_updates) &&
      put_float(d, ORV_KEY("scale"), info->scale) && put_float(d, ORV_KEY("pobj"), info->pobj) &&
      put_float(d, ORV_KEY("dobj"), info->dobj) &&
      put_float(d, ORV_KEY("res_pri"), info->res_pri) &&
      put_float(d, ORV_KEY("res_dual"), info->res_dual) &&
      put_float(d, ORV_KEY("gap"), info->gap) &&
      put_float(d, ORV_KEY("res_infeas"), info->res_infeas) &&
      put_float(d, ORV_KEY("res_unbdd_a"), info->res_unbdd_a) &&
      put_float(d, ORV_KEY("res_unbdd_p"), info->res_unbdd_p) &&
      put_float(d, ORV_KEY("comp_slack"), info->comp_slack) &&
      put_float(d, ORV_KEY("solve_time"), info->solve_time) &&
      put_float(d, ORV_KEY("setup_time"), info->setup_time) &&
      put_float(d, ORV_KEY("lin_sys_time"), info->lin_sys_time) &&
      put_float(d, ORV_KEY("cone_time"), info->cone_time) &&
      put_float(d, ORV_KEY("accel_time"), info->accel_time) &&
      put_int(d, ORV_KEY("rejected_accel_steps"), info->rejected_accel_steps) &&
      put_int(d, ORV_KEY("accepted_accel_steps"), info->accepted_accel_steps) &&
      put_text(d, ORV_KEY("status"), info->status) &&
      put_text(d, ORV_KEY("lin_sys_solver"), info->lin_sys_solver) &&
      put(d, ORV_KEY("aa_stats"), build_aa_stats(&info->aa_stats)) &&
      put_int(d, ORV_KEY("polish"), info->polish) &&
      put_float(d, ORV_KEY("polish_time"), info->polish_time) &&
      put_int(d, ORV_KEY("polish_attempts"), info->polish_attempts) &&
      put_int(d, ORV_KEY("polish_iter"), info->polish_iter) &&
      put_float(d, ORV_KEY("row_ratio"), info->row_ratio) &&
      put_float(d, ORV_KEY("column_ratio"), info->column_ratio) &&
      put_float(d, ORV_KEY("tau"), info->tau) &&
      put_int(d, ORV_KEY("collapsed"), info->collapsed) &&
      put_int(d, ORV_KEY("accel_trial"), info->accel_trial);
  if (!ok) Py_CLEAR(d);
  return d;
}

static PyObject *new_vector(const orv_float *src, orv_int len) {
  npy_intp dims[1] = {static_cast<npy_intp>(len)};
  PyObject *array = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
  if (array) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array)), src,
                static_cast<size_t>(len) * sizeof(orv_float));
  }
  return array;
}

PyObject *ORV_solve(OrvPyObject *self, PyObject *args) {
  PyObject *warm_obj, *x0, *y0, *s0;
  /* capture: 0 (the default) prints as the core prints; 1 keeps what the
   * solve prints in the result's "output" instead; 2 keeps it and prints it
   * too (a caller that reads the messages of a verbose solve) */
  int capture = 0;
  if (!PyArg_ParseTuple(args, "O!OOO|i", &PyBool_Type, &warm_obj, &x0, &y0, &s0, &capture))
    return nullptr;
  if (capture < 0 || capture > 2) {
    PyErr_SetString(PyExc_ValueError, "capture must be 0, 1 or 2");
    return nullptr;
  }
  const orv_int warm = PyObject_IsTrue(warm_obj);

  if (!lock_workspace(self)) return nullptr;

  if (warm) {
    const struct {
      PyObject *given;
      orv_float *dst;
      orv_int len;
      const char *name;
      const char *fallback;
    } parts[] = {{x0, self->sol->x, self->n, "x", "Unable to parse x warm-start"},
                 {y0, self->sol->y, self->m, "y", "Unable to parse y warm-start"},
                 {s0, self->sol->s, self->m, "s", "Unable to parse s warm-start"}};
    /* every given vector is checked before any is copied, so a refused warm
     * start leaves the whole stored solution as it was */
    PyArrayObject *checked[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; k < 3; ++k) {
      if (parts[k].given == Py_None) continue;
      checked[k] = get_warm_start(parts[k].len, parts[k].given, parts[k].name);
      if (!checked[k]) {
        for (int j = 0; j < k; ++j) Py_XDECREF(checked[j]);
        PyThread_release_lock(self->lock);
        return none_with_error(parts[k].fallback);
      }
    }
    for (int k = 0; k < 3; ++k) {
      if (!checked[k]) continue;
      std::memcpy(parts[k].dst, PyArray_DATA(checked[k]),
                  static_cast<size_t>(parts[k].len) * sizeof(orv_float));
      Py_DECREF(checked[k]);
    }
  }

  OrvInfo info;
  std::memset(&info, 0, sizeof info);
  OrvPrintCapture printed;
  printed.echo = capture == 2;
  if (capture) orv_capture_begin(&printed);
  Py_BEGIN_ALLOW_THREADS
  orv_solve(self->work, self->sol, &info, warm);
  Py_END_ALLOW_THREADS
  if (capture) orv_capture_end();

  PyObject *x = new_vector(self->sol->x, self->n);
  PyObject *y = x ? new_vector(self->sol->y, self->m) : nullptr;
  PyObject *s = y ? new_vector(self->sol->s, self->m) : nullptr;
  PyThread_release_lock(self->lock);
  if (!s) {
    Py_XDECREF(x);
    Py_XDECREF(y);
    return nullptr;
  }

  /* every vector goes into the result or is released, whatever fails */
  PyObject *result = PyDict_New();
  bool ok = result != nullptr;
  PyObject *const keys[3] = {ORV_KEY("x"), ORV_KEY("y"), ORV_KEY("s")};
  PyObject *const vectors[3] = {x, y, s};
  for (int k = 0; k < 3; ++k) {
    if (ok) {
      ok = put(result, keys[k], vectors[k]);
    } else {
      Py_DECREF(vectors[k]);
    }
  }
  ok = ok && put(result, ORV_KEY("info"), build_info(&info));
  if (ok && capture) {
    /* (the core prints UTF-8; a byte it did not is replaced, not fatal) */
    PyObject *output = PyUnicode_DecodeUTF8(printed.text.data(),
                                            static_cast<Py_ssize_t>(printed.text.size()), "replace");
    if (!put(result, ORV_KEY("output"), output)) Py_CLEAR(result);
  }
  if (!ok) Py_CLEAR(result);
  return result;
}

/* Checks and converts one replacement vector of length len; Py_None gives
 * null.  Returns 0, or -1 with an exception set. */
static int get_update_vector(PyObject *obj, orv_int len, const char *name, const char *type_msg,
                             const char *dim_msg, PyArrayObject **out) {
  *out = nullptr;
  if (obj == Py_None) return 0;
  if (!orv_is_float_vector(obj)) return finish_with_type_error(type_msg);
  if (PyArray_SIZE(reinterpret_cast<PyArrayObject *>(obj)) != len) return finish_with_error(dim_msg);
  *out = orv_get_contiguous(reinterpret_cast<PyArrayObject *>(obj), NPY_DOUBLE);
  if (!*out) return -1;
  if (orv_check_magnitudes(name, static_cast<const orv_float *>(PyArray_DATA(*out)), len, true) < 0) {
    Py_CLEAR(*out);
    return -1;
  }
  return 0;
}

PyObject *ORV_update(OrvPyObject *self, PyObject *args) {
  PyObject *b_obj, *c_obj;
  if (!PyArg_ParseTuple(args, "OO", &b_obj, &c_obj)) return nullptr;

  PyArrayObject *c_new, *b_new;
  if (get_update_vector(c_obj, self->n, "c_new", "c_new must be a 1-D numpy array of floats",
                        "c_new has incompatible dimension with A", &c_new) < 0) {
    return nullptr;
  }
  if (get_update_vector(b_obj, self->m, "b_new", "b_new must be a 1-D numpy array of floats",
                        "b_new has incompatible dimension with A", &b_new) < 0) {
    Py_XDECREF(c_new);
    return nullptr;
  }
  auto drop_arrays = [&]() {
    Py_XDECREF(b_new);
    Py_XDECREF(c_new);
  };

  if (!lock_workspace(self)) {
    drop_arrays();
    return nullptr;
  }

  const orv_float *b = b_new ? static_cast<const orv_float *>(PyArray_DATA(b_new)) : nullptr;
  const orv_float *c = c_new ? static_cast<const orv_float *>(PyArray_DATA(c_new)) : nullptr;
  Py_BEGIN_ALLOW_THREADS
  orv_update(self->work, b, c);
  PyThread_release_lock(self->lock);
  Py_END_ALLOW_THREADS

  drop_arrays();
  Py_RETURN_NONE;
}

PyObject *ORV_set_time_limit(OrvPyObject *self, PyObject *args) {
  PyObject *limit_obj;
  if (!PyArg_ParseTuple(args, "O", &limit_obj)) return nullptr;
  const double limit = PyFloat_AsDouble(limit_obj);
  if (limit == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    finish_with_type_error("time_limit_secs must be a real number");
    return nullptr;
  }
  if (!std::isfinite(limit) || limit < 0)
    return none_with_error("time_limit_secs must be a nonnegative finite number (0 disables)");
  if (!lock_workspace(self)) return nullptr;
  const orv_float replaced = orv_set_time_limit(self->work, limit);
  PyThread_release_lock(self->lock);
  return PyFloat_FromDouble(replaced);
}

PyObject *ORV_set_collapse_stop(OrvPyObject *self, PyObject *args) {
  PyObject *on;
  if (!PyArg_ParseTuple(args, "O!", &PyBool_Type, &on)) return nullptr;
  if (!lock_workspace(self)) return nullptr;
  const orv_int replaced = orv_set_collapse_stop(self->work, PyObject_IsTrue(on));
  PyThread_release_lock(self->lock);
  return PyBool_FromLong(replaced != 0);
}

PyObject *ORV_set_max_iters(OrvPyObject *self, PyObject *args) {
  long long max_iters;
  if (!PyArg_ParseTuple(args, "L", &max_iters)) return nullptr;
  if (max_iters <= 0) return none_with_error("max_iters must be positive");
  if (!lock_workspace(self)) return nullptr;
  const orv_int replaced = orv_set_max_iters(self->work, (orv_int)max_iters);
  PyThread_release_lock(self->lock);
  return PyLong_FromLongLong((long long)replaced);
}

PyObject *ORV_set_check_interval(OrvPyObject *self, PyObject *args) {
  long long interval;
  if (!PyArg_ParseTuple(args, "L", &interval)) return nullptr;
  if (interval <= 0) return none_with_error("check_interval must be positive");
  if (!lock_workspace(self)) return nullptr;
  const orv_int replaced = orv_set_check_interval(self->work, (orv_int)interval);
  PyThread_release_lock(self->lock);
  return PyLong_FromLongLong((long long)replaced);
}
