/* Controls of the test platform: allocation counting, output capture and a
 * simulated interrupt flag. */
#ifndef ORV_TEST_PLATFORM_H
#define ORV_TEST_PLATFORM_H

#include <cstddef>
#include <string>

namespace test_platform {

/* Number of successful orv_calloc / orv_malloc calls so far. */
size_t allocations();
/* Bytes requested by those calls. */
size_t allocated_bytes();
/* Allocated blocks not yet freed. */
long live_blocks();
/* The n-th allocation from now on (1 = the next) fails; 0 disables. */
void fail_allocation_after(size_t n);

/* While capturing, printed text is collected instead of written. */
void start_capture();
std::string stop_capture();

/* Simulated SIGINT flag and listener bookkeeping. */
void set_interrupted(int value);
int active_listeners();

}  // namespace test_platform

#endif
