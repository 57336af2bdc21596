/* Plain C-library implementation of the platform interface for the C++ unit
 * tests. */
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "test_platform.h"

namespace {
size_t g_allocations = 0;
size_t g_allocated_bytes = 0;
long g_live = 0;
size_t g_fail_countdown = 0;
bool g_capturing = false;
std::string g_captured;
int g_interrupted = 0;
int g_listeners = 0;

// One-shot countdown shared by both allocators: armed with 2, the first request passes and leaves
// 1, the second fails and leaves 0, which disarms it.
bool should_fail() {
  if (g_fail_countdown == 0) return false;
  return --g_fail_countdown == 0;
}
}  // namespace

void *orv_calloc(size_t count, size_t size) {
  // Tested before the countdown, so an overflowing request does not use up a step of it.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  if (should_fail()) return nullptr;
  // Zero sizes are raised to 1 so that null can only mean failure; the byte total still adds 0.
  void *p = std::calloc(count ? count : 1, size ? size : 1);
  if (p) {
    ++g_allocations;
    g_allocated_bytes += count * size;
    ++g_live;
  }
  return p;
}

void *orv_malloc(size_t size) {
  if (should_fail()) return nullptr;
  void *p = std::malloc(size ? size : 1);
  if (p) {
    ++g_allocations;
    g_allocated_bytes += size;
    ++g_live;
  }
  return p;
}

void orv_free(void *ptr) {
  if (!ptr) return;
  --g_live;
  std::free(ptr);
}

void orv_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (g_capturing) {
    // Measuring the length consumes a va_list, so it works on a copy and ap stays fresh for the
    // real print.
    va_list ap2;
    va_copy(ap2, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (len > 0) {
      // The extra byte holds the terminator, which the resize then drops.
      std::string buf(static_cast<size_t>(len) + 1, '\0');
      std::vsnprintf(&buf[0], buf.size(), fmt, ap);
      buf.resize(static_cast<size_t>(len));
      g_captured += buf;
    }
  } else {
    std::vprintf(fmt, ap);
  }
  va_end(ap);
}

void orv_start_interrupt_listener(void) {
  // Only the outermost listener clears the flag, so a nested start keeps an interrupt already
  // raised.
  if (g_listeners++ == 0) g_interrupted = 0;
}

void orv_end_interrupt_listener(void) {
  if (g_listeners > 0) --g_listeners;
}

int orv_interrupted(void) { return g_interrupted; }

namespace test_platform {
size_t allocations() { return g_allocations; }
size_t allocated_bytes() { return g_allocated_bytes; }
long live_blocks() { return g_live; }
void fail_allocation_after(size_t n) { g_fail_countdown = n; }
void start_capture() {
  g_capturing = true;
  g_captured.clear();
}
std::string stop_capture() {
  g_capturing = false;
  return g_captured;
}
// A value set while no listener is active is lost when the next one starts.
void set_interrupted(int value) { g_interrupted = value; }
int active_listeners() { return g_listeners; }
}  // namespace test_platform
