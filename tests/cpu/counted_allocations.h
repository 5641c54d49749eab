// The CPU test executables replace the global allocation functions (counted_allocations.cpp): an
// allocation can be made to fail on purpose, and the bytes the library holds at once are measured.
#pragma once

#include <cstddef>

namespace iq_test {

// -1: allocations succeed. n >= 0: the allocation n steps from now throws, later ones succeed.
void fail_allocation_after(long n);

// Starts measuring: from now on, the most bytes held at once beyond what was held at this call.
void start_peak_measure();
std::size_t peak_bytes();

}  // namespace iq_test
