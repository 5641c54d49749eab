// What the launcher knows about a kernel beyond its facts: where its shared arrays live, so that
// every block can start with fresh contents in them, and where the guard bands around them are.
#pragma once

#include <cstddef>
#include <vector>

#include "sim_control.h"

namespace iq {
namespace sim {

struct shared_array {
    std::size_t offset;  // in the thread-local block of the kernel's module
    std::size_t size;
};

struct kernel_layout {
    kernel_facts facts{MAX_THREADS_PER_BLOCK, 0};
    std::size_t tls_module = 0;  // 0 when unknown
    std::vector<shared_array> arrays;
    std::vector<shared_array> guards;  // the guard bands next to the arrays (see __shared__)
};

// Looked up once per kernel; the reference stays valid for the life of the process.
const kernel_layout& layout_of(const void* kernel);

// The calling host thread's copy of a shared array.
void* shared_array_address(const kernel_layout& layout, const shared_array& array);

}  // namespace sim
}  // namespace iq
