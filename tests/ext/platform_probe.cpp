/* Test-only module exposing the Python platform of the solver core: console
 * output and raw allocation as the core sees them. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "platform/platform.h"

/* Prints text through orv_printf from a thread that does not hold the
 * interpreter lock, as the core does during set-up and solve. */
static PyObject *say(PyObject *, PyObject *args) {
  const char *text;
  if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
  Py_BEGIN_ALLOW_THREADS
  orv_printf("%s", text);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

/* None when orv_calloc(count, size) fails, else whether every byte was 0. */
static PyObject *calloc_zeroed(PyObject *, PyObject *args) {
  unsigned long long count, size;
  if (!PyArg_ParseTuple(args, "KK", &count, &size)) return nullptr;
  unsigned char *p = static_cast<unsigned char *>(orv_calloc(count, size));
  if (!p) Py_RETURN_NONE;
  bool zero = true;
  for (unsigned long long k = 0; k < count * size; ++k) zero = zero && p[k] == 0;
  orv_free(p);
  return PyBool_FromLong(zero);
}

static PyMethodDef probe_methods[] = {
    {"say", say, METH_VARARGS, "orv_printf the text without the interpreter lock."},
    {"calloc_zeroed", calloc_zeroed, METH_VARARGS, "Probe orv_calloc(count, size)."},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "platform_probe", "The solver core's Python platform.", -1,
    probe_methods,         nullptr,          nullptr,                              nullptr,
    nullptr};

PyMODINIT_FUNC PyInit_platform_probe(void) { return PyModule_Create(&probe_module); }
