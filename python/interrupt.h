/* Process-wide keyboard-interrupt state shared by every extension module of
 * the family.
 *
 * SIGINT is a property of the process, not of one module, so all modules
 * that follow this protocol publish and find one OrvInterruptState through
 * the registry module "_orv_interrupt_registry", key and capsule name
 * "orv_interrupt_state_v1".  The record's layout is part of that versioned
 * name: change a field and the name must change with it. */
#ifndef ORV_PY_INTERRUPT_H
#define ORV_PY_INTERRUPT_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

struct OrvInterruptState {
  int32_t interrupted;          /* 0, or the signal received (-1 for signal 0); atomic */
  struct sigaction old_action;  /* SIGINT action in place when the first listener started */
  pthread_mutex_t mutex;        /* guards active_listeners and the handler swap */
  int32_t active_listeners;
};

/* Finds or publishes the process's state.  Interpreter lock held; 0, or -1
 * with a Python exception set. */
int orv_py_ctrlc_init(void);

/* The SIGINT handler: records the signal, nothing else. */
void orv_handle_ctrlc(int signal);

#endif
