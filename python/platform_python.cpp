/* The solver core's platform on the host interpreter: the interpreter's raw
 * allocator (usable without the interpreter lock) and the interpreter's
 * standard output, so that output redirected in Python (sys.stdout) sees the
 * solver's messages.  The interrupt listener is in interrupt.cpp. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "print_capture.h"

void *orv_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return PyMem_RawCalloc(count, size);
}

void *orv_malloc(size_t size) { return PyMem_RawMalloc(size); }

void orv_free(void *ptr) { PyMem_RawFree(ptr); }

/* PySys_WriteStdout formats into a 1000-byte buffer and truncates beyond
 * it, so a longer text goes out in pieces, each ending on a UTF-8 character
 * boundary so that every piece decodes on its own. */
static void write_stdout(const char *text, size_t len) {
  const size_t chunk_max = 1000;
  char chunk[chunk_max + 1];
  while (len > 0) {
    size_t take = len < chunk_max ? len : chunk_max;
    if (take < len) {
      size_t cut = take;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut > 0) take = cut;
    }
    std::memcpy(chunk, text, take);
    chunk[take] = '\0';
    PySys_WriteStdout("%s", chunk);
    text += take;
    len -= take;
  }
}

/* The capture of the calling thread, if any (see orv_python.h). */
static thread_local OrvPrintCapture *thread_capture = nullptr;

void orv_capture_begin(OrvPrintCapture *capture) {
  capture->text.clear();
  capture->overflowed = false;
  thread_capture = capture;
}

void orv_capture_end(void) { thread_capture = nullptr; }

void orv_capture_write(const OrvPrintCapture *capture) {
  write_stdout(capture->text.data(), capture->text.size());
}

/* Appends to the capture; a text that cannot be stored is written out
 * instead, so that nothing printed is lost. */
static bool capture_text(OrvPrintCapture *capture, const char *text, size_t len) {
  if (capture->overflowed) return false;
  try {
    capture->text.append(text, len);
    return true;
  } catch (...) {
    capture->overflowed = true;
    return false;
  }
}

void orv_printf(const char *fmt, ...) {
  char local[1024];
  va_list ap;
  va_start(ap, fmt);
  va_list ap_again;
  va_copy(ap_again, ap);
  int len = std::vsnprintf(local, sizeof local, fmt, ap);
  va_end(ap);
  if (len < 0) {
    va_end(ap_again);
    return;
  }
  char *text = local;
  if (static_cast<size_t>(len) >= sizeof local) {
    text = static_cast<char *>(PyMem_RawMalloc(static_cast<size_t>(len) + 1));
    if (text) {
      std::vsnprintf(text, static_cast<size_t>(len) + 1, fmt, ap_again);
    } else {
      /* Out of memory: the truncated text is better than none. */
      text = local;
      len = static_cast<int>(sizeof local) - 1;
    }
  }
  va_end(ap_again);

  OrvPrintCapture *capture = thread_capture;
  bool kept = capture && capture_text(capture, text, static_cast<size_t>(len));
  if (!kept || capture->echo) {
    PyGILState_STATE gil = PyGILState_Ensure();
    write_stdout(text, static_cast<size_t>(len));
    PyGILState_Release(gil);
  }

  if (text != local) PyMem_RawFree(text);
}
