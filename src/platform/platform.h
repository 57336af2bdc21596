/* The solver's only door to its host, below every subsystem: raw memory,
 * console output and the keyboard-interrupt listener (the clock is in
 * timer.h beside it).  The Python module implements it on the
 * interpreter's raw allocator and standard output; the C++ tests link a
 * plain calloc/stdio implementation that can count allocations and capture
 * what is printed. */
#ifndef ORV_PLATFORM_H
#define ORV_PLATFORM_H

#include <cstddef>

/* Zero-filled array of count elements of size bytes; null on failure or when
 * count * size overflows.  A zero count yields a valid, freeable pointer. */
void *orv_calloc(size_t count, size_t size);
/* Uninitialised block; null on failure. */
void *orv_malloc(size_t size);
/* Accepts null. */
void orv_free(void *ptr);

/* Bytes of memory this process may use: the machine's physical memory, or
 * the container's limit when that is lower; 0 when it cannot be told. */
size_t orv_physical_memory(void);

/* printf-style message to the host's standard output, one print per call. */
void orv_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Keyboard-interrupt listener: started and ended in pairs by set-up and by
 * every solve; orv_interrupted() is non-zero once SIGINT was received while a
 * listener was active (cleared when the first listener starts). */
void orv_start_interrupt_listener(void);
void orv_end_interrupt_listener(void);
int orv_interrupted(void);

/* Typed helpers over orv_calloc. */
template <typename T> inline T *orv_alloc(size_t count) {
  return static_cast<T *>(orv_calloc(count, sizeof(T)));
}

#endif
