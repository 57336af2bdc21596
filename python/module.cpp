/* The _orv_dense module: module and type tables, module initialisation and
 * object destruction. */
#define ORV_PY_IMPORT_NUMPY
#include "orv_python.h"

#include "interrupt.h"

static PyObject *version(PyObject *, PyObject *) { return PyUnicode_FromString(ORV_VERSION); }

static PyObject *sizeof_int(PyObject *, PyObject *) {
  return Py_BuildValue("n", static_cast<Py_ssize_t>(sizeof(orv_int)));
}

static PyObject *sizeof_float(PyObject *, PyObject *) {
  return Py_BuildValue("n", static_cast<Py_ssize_t>(sizeof(orv_float)));
}

static void free_solution(OrvSolution *sol) {
  PyMem_RawFree(sol->x);
  PyMem_RawFree(sol->y);
  PyMem_RawFree(sol->s);
  PyMem_RawFree(sol);
}

/* Each step tests its own field: construction may have stopped anywhere. */
static void ORV_finish(OrvPyObject *self) {
  if (self->work) {
    /* No reference is left, so nothing can hold the lock for long; it is
     * taken anyway so that teardown never overlaps a solve's last steps. */
    if (self->lock) PyThread_acquire_lock(self->lock, WAIT_LOCK);
    orv_finish(self->work);
    self->work = nullptr;
    if (self->lock) PyThread_release_lock(self->lock);
  }
  if (self->lock) {
    PyThread_free_lock(self->lock);
    self->lock = nullptr;
  }
  if (self->sol) {
    free_solution(self->sol);
    self->sol = nullptr;
  }
  Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

static PyMethodDef orv_obj_methods[] = {
    {"solve", reinterpret_cast<PyCFunction>(ORV_solve), METH_VARARGS, "Solve problem"},
    {"update", reinterpret_cast<PyCFunction>(ORV_update), METH_VARARGS, "Update b or c vectors"},
    {"set_time_limit", reinterpret_cast<PyCFunction>(ORV_set_time_limit), METH_VARARGS,
     "Set the time limit of the following solves (seconds, 0 for none); returns the one replaced"},
    {"set_max_iters", reinterpret_cast<PyCFunction>(ORV_set_max_iters), METH_VARARGS,
     "Set the iteration limit of the following solves; returns the one replaced"},
    {"set_check_interval", reinterpret_cast<PyCFunction>(ORV_set_check_interval), METH_VARARGS,
     "Set the iterations between residual checks of the following solves; returns the one replaced"},
    {"set_collapse_stop", reinterpret_cast<PyCFunction>(ORV_set_collapse_stop), METH_VARARGS,
     "Turn the collapse stop of the following solves on or off; returns the setting replaced"},
    {nullptr, nullptr, 0, nullptr}};

static PyMethodDef orv_module_methods[] = {
    {"version", version, METH_NOARGS, "Version number for ORV."},
    {"sizeof_int", sizeof_int, METH_NOARGS, "Int size (in bytes) ORV uses."},
    {"sizeof_float", sizeof_float, METH_NOARGS, "Float size (in bytes) ORV uses."},
    {nullptr, nullptr, 0, nullptr}};

/* Default flags only: without Py_TPFLAGS_BASETYPE Python refuses to
 * subclass ORV, and without GC support the object is never traversed. */
static PyTypeObject make_orv_type() {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
  type.tp_name = "orv.ORV";
  type.tp_basicsize = sizeof(OrvPyObject);
  type.tp_itemsize = 0;
  type.tp_dealloc = reinterpret_cast<destructor>(ORV_finish);
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = "ORV solver";
  type.tp_methods = orv_obj_methods;
  type.tp_init = reinterpret_cast<initproc>(ORV_init);
  type.tp_new = PyType_GenericNew;
  return type;
}

PyTypeObject ORV_Type = make_orv_type();

static PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "_orv",                                   /* m_name */
    "Solve a convex cone problem using ORV.", /* m_doc */
    -1,                                       /* m_size: no per-module state */
    orv_module_methods,                       /* m_methods */
    nullptr,                                  /* m_slots */
    nullptr,                                  /* m_traverse */
    nullptr,                                  /* m_clear */
    nullptr,                                  /* m_free */
};

PyMODINIT_FUNC PyInit__orv_dense(void) {
  /* NumPy's own loader: numpy._core._multiarray_umath (numpy.core... on
   * NumPy 1.x), the _ARRAY_API capsule and the ABI, feature-level and
   * byte-order checks, with NumPy's messages; on failure it prints the cause
   * and raises ImportError. */
  import_array1(nullptr);

  PyObject *module = PyModule_Create2(&moduledef, PYTHON_API_VERSION);
  if (!module) return nullptr;

  ORV_Type.tp_new = PyType_GenericNew;
  if (PyType_Ready(&ORV_Type) < 0) {
    Py_DECREF(module);
    return nullptr;
  }

  Py_INCREF(&ORV_Type);
  if (PyModule_AddObject(module, "ORV", reinterpret_cast<PyObject *>(&ORV_Type)) < 0) {
    Py_DECREF(&ORV_Type);
    Py_DECREF(module);
    return nullptr;
  }

  if (orv_py_ctrlc_init() < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
