/* Internal declarations of the _orv_dense module: the ORV object record and
 * the helpers shared by construction, solve and update.
 *
 * Every unit that calls NumPy's C API includes this header; module.cpp
 * defines ORV_PY_IMPORT_NUMPY first so that it alone owns the API table. */
#ifndef ORV_PYTHON_H
#define ORV_PYTHON_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#define PY_ARRAY_UNIQUE_SYMBOL orv_numpy_api
#ifndef ORV_PY_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "orv.h"

/* One solver instance.  work non-null implies sol and lock non-null and
 * m, n > 0; the lock serialises solve, update and destruction. */
struct OrvPyObject {
  PyObject_HEAD
  OrvWork *work;
  OrvSolution *sol;
  orv_int m;
  orv_int n;
  PyThread_type_lock lock;
};

extern PyTypeObject ORV_Type;

int ORV_init(OrvPyObject *self, PyObject *args, PyObject *kwargs);
PyObject *ORV_solve(OrvPyObject *self, PyObject *args);
PyObject *ORV_update(OrvPyObject *self, PyObject *args);
PyObject *ORV_set_time_limit(OrvPyObject *self, PyObject *args);
PyObject *ORV_set_max_iters(OrvPyObject *self, PyObject *args);
PyObject *ORV_set_check_interval(OrvPyObject *self, PyObject *args);
PyObject *ORV_set_collapse_stop(OrvPyObject *self, PyObject *args);

/* Element classes accepted for real and for integer arrays.  Real arrays
 * are converted to double, integer arrays to 64-bit signed integers. */
bool orv_is_float_type(int type_num);
bool orv_is_int_type(int type_num);
bool orv_is_float_vector(PyObject *obj);
/* New C-contiguous array of element type type_num with array's contents;
 * null with NumPy's exception on failure. */
PyArrayObject *orv_get_contiguous(PyArrayObject *array, int type_num);

/* Largest magnitude accepted in A, P, b, c and warm starts.  The iteration
 * forms products and squares of (equilibrated) entries; below 1e150 these
 * stay far from the double range, above it they can overflow to inf and
 * leave the termination tests meaningless. */
constexpr double ORV_MAX_ENTRY = 1e150;

/* Largest m and n the constructor accepts: the workspace's vectors have
 * m + n + 1 entries, and every such length stays representable in 64-bit
 * signed arithmetic below this bound.  (Memory bounds any real problem far
 * below it: the arrays must have that many entries.) */
constexpr long long ORV_MAX_DIMENSION = 1LL << 62;

/* Compressed-column arrays (values x, row indices i, column pointers p of a
 * matrix with n columns, already converted to double / int64): p has n + 1
 * entries, starts at 0 and never decreases, and x and i hold at least p[n]
 * entries.  0, or -1 with a ValueError naming the array. */
int orv_check_compressed_columns(const char *name_x, PyArrayObject *x, const char *name_i,
                                 PyArrayObject *i, const char *name_p, PyArrayObject *p,
                                 orv_int n);
/* Every entry of v at most ORV_MAX_ENTRY in magnitude and, when
 * require_finite, finite (non-finite entries are skipped otherwise, for
 * checks that belong to the core).  0, or -1 with a ValueError naming the
 * argument and the first offending entry. */
int orv_check_magnitudes(const char *name, const orv_float *v, orv_int len, bool require_finite);

/* Set a ValueError / TypeError with msg unless an exception is already
 * pending (so the first, most specific error reaches the caller); return -1. */
int finish_with_error(const char *msg);
int finish_with_type_error(const char *msg);
/* The same for methods returning an object: always null. */
PyObject *none_with_error(const char *msg);

/* Takes the instance lock with the interpreter lock released, so a thread
 * waiting for a busy object does not stall the interpreter.  1 when held. */
int orv_acquire_instance_lock(OrvPyObject *self);

#endif
