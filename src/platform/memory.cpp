/* How much memory the process can have, for refusing problems whose dense
 * arrays could never fit.  The same on every host, so it lives here rather
 * than in the hosts' implementations of the platform interface. */
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

/* The cgroup (v2, then v1) limit of the process's container, 0 if none. */
static size_t container_limit(void) {
  const char *files[] = {"/sys/fs/cgroup/memory.max",
                         "/sys/fs/cgroup/memory/memory.limit_in_bytes"};
  for (const char *name : files) {
    FILE *f = std::fopen(name, "r");
    if (!f) continue;
    unsigned long long limit = 0;
    /* "max" (no limit) does not parse as a number */
    const int read = std::fscanf(f, "%llu", &limit);
    std::fclose(f);
    if (read == 1 && limit > 0) return (size_t)limit;
  }
  return 0;
}

static size_t query_physical_memory(void) {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  size_t physical = pages > 0 && page_size > 0 ? (size_t)pages * (size_t)page_size : 0;
  const size_t limit = container_limit();
  if (limit > 0 && (physical == 0 || limit < physical)) physical = limit;
  return physical;
}

/* Read once per process: set-up asks on every call, and the files and the
 * system call cost more than setting up a small problem. */
size_t orv_physical_memory(void) {
  static const size_t physical = query_physical_memory();
  return physical;
}
