/* Capture of the solver core's console output on one thread.
 *
 * Between orv_capture_begin and orv_capture_end, everything the core prints
 * on the calling thread (through orv_printf) is appended to the capture's
 * text, and also written to the interpreter's standard output when echo is
 * set.  Construction uses it to put the reason for a refused set-up into the
 * exception's message instead of onto the console of a quiet caller. */
#ifndef ORV_PY_PRINT_CAPTURE_H
#define ORV_PY_PRINT_CAPTURE_H

#include <string>

struct OrvPrintCapture {
  std::string text;
  bool echo = false;       /* also write the text out as it is printed */
  bool overflowed = false; /* the text could not grow: later text went straight out */
};

/* Starts capturing this thread's output into capture (its text cleared);
 * the capture must outlive orv_capture_end.  Captures do not nest. */
void orv_capture_begin(OrvPrintCapture *capture);
void orv_capture_end(void);
/* Writes the captured text to the interpreter's standard output; the
 * interpreter lock must be held. */
void orv_capture_write(const OrvPrintCapture *capture);

#endif
