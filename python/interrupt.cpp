/* Keyboard-interrupt listener on the process-wide state of interrupt.h.
 *
 * While at least one set-up or solve runs, SIGINT is routed to
 * orv_handle_ctrlc, which only stores the signal number; the iteration loop
 * polls it through orv_interrupted().  The first listener to start installs
 * the handler and the last to end restores whatever was there before, so
 * concurrent solves on different objects (and on different modules of the
 * family) share one installation. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>

#include "interrupt.h"
#include "platform/platform.h"

static const char registry_module_name[] = "_orv_interrupt_registry";
static const char state_key[] = "orv_interrupt_state_v1";

static OrvInterruptState *shared_state = nullptr;

int orv_py_ctrlc_init(void) {
  if (shared_state) return 0;

  /* Borrowed; created empty in sys.modules when absent. */
  PyObject *registry = PyImport_AddModule(registry_module_name);
  if (!registry) return -1;
  PyObject *dict = PyModule_GetDict(registry);
  if (!dict) return -1;

  /* The record may end up owned by no module (or by a module that is never
   * unloaded), so it comes from the C library and lives as long as the
   * process. */
  OrvInterruptState *state =
      static_cast<OrvInterruptState *>(std::calloc(1, sizeof(OrvInterruptState)));
  if (!state) {
    PyErr_NoMemory();
    return -1;
  }
  pthread_mutex_init(&state->mutex, nullptr);
  __atomic_store_n(&state->interrupted, 0, __ATOMIC_SEQ_CST);

  PyObject *capsule = PyCapsule_New(state, state_key, nullptr);
  PyObject *key = capsule ? PyUnicode_FromString(state_key) : nullptr;
  if (!capsule || !key) {
    Py_XDECREF(capsule);
    pthread_mutex_destroy(&state->mutex);
    std::free(state);
    return -1;
  }

  /* Whoever inserts first wins; everyone else adopts the published state. */
  PyObject *published = PyDict_SetDefault(dict, key, capsule); /* borrowed */
  Py_DECREF(key);
  if (published != capsule) {
    pthread_mutex_destroy(&state->mutex);
    std::free(state);
  }
  if (!published) {
    Py_DECREF(capsule);
    return -1;
  }
  Py_INCREF(published);
  Py_DECREF(capsule);

  void *found = PyCapsule_GetPointer(published, state_key);
  Py_DECREF(published);
  if (!found) return -1;
  shared_state = static_cast<OrvInterruptState *>(found);
  return 0;
}

void orv_handle_ctrlc(int signal) {
  __atomic_exchange_n(&shared_state->interrupted, signal ? signal : -1, __ATOMIC_SEQ_CST);
}

void orv_start_interrupt_listener(void) {
  OrvInterruptState *state = shared_state;
  if (!state) return;
  pthread_mutex_lock(&state->mutex);
  if (state->active_listeners++ == 0) {
    __atomic_exchange_n(&state->interrupted, 0, __ATOMIC_SEQ_CST);
    struct sigaction action;
    action.sa_handler = orv_handle_ctrlc;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &state->old_action);
  }
  pthread_mutex_unlock(&state->mutex);
}

void orv_end_interrupt_listener(void) {
  OrvInterruptState *state = shared_state;
  if (!state) return;
  pthread_mutex_lock(&state->mutex);
  if (state->active_listeners > 0 && --state->active_listeners == 0) {
    sigaction(SIGINT, &state->old_action, nullptr);
  }
  pthread_mutex_unlock(&state->mutex);
}

int orv_interrupted(void) {
  OrvInterruptState *state = shared_state;
  return state ? __atomic_load_n(&state->interrupted, __ATOMIC_SEQ_CST) : 0;
}
