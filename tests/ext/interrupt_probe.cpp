/* Test-only member of the interrupt-sharing family: joins the process-wide
 * interrupt state at import like _orv_dense does, and exposes the listener
 * so that tests can drive it with real signals. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "interrupt.h"
#include "platform/platform.h"

static PyObject *start(PyObject *, PyObject *) {
  orv_start_interrupt_listener();
  Py_RETURN_NONE;
}

static PyObject *end(PyObject *, PyObject *) {
  orv_end_interrupt_listener();
  Py_RETURN_NONE;
}

static PyObject *flag(PyObject *, PyObject *) { return PyLong_FromLong(orv_interrupted()); }

/* Whether the process's SIGINT action is this module's copy of the
 * listener's handler (each module of the family links its own copy). */
static PyObject *handler_installed(PyObject *, PyObject *) {
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return PyErr_SetFromErrno(PyExc_OSError);
  return PyBool_FromLong(current.sa_handler == orv_handle_ctrlc);
}

static PyMethodDef probe_methods[] = {
    {"start", start, METH_NOARGS, "Start one interrupt listener."},
    {"end", end, METH_NOARGS, "End one interrupt listener."},
    {"flag", flag, METH_NOARGS, "The recorded signal number, 0 for none."},
    {"handler_installed", handler_installed, METH_NOARGS, "SIGINT goes to this module's listener handler."},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "interrupt_probe", "Drives the shared SIGINT listener.", -1,
    probe_methods,         nullptr,           nullptr,                             nullptr,
    nullptr};

PyMODINIT_FUNC PyInit_interrupt_probe(void) {
  PyObject *module = PyModule_Create(&probe_module);
  if (!module) return nullptr;
  if (orv_py_ctrlc_init() < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
