// A hint to bring a cache line in ahead of its use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace iq {

// A hint to load the cache line `bytes` past p: an address past the buffer is never read and
// cannot fault. Formed in integers, as no pointer past the buffer may be formed. An instruction of
// its own rather than the compiler's prefetch built-in, which its vectoriser drops from every loop
// it vectorises whole.
inline void prefetch_ahead(const void* p, std::size_t bytes) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p) + bytes;
    asm volatile("prefetcht0 (%0)" : : "r"(address));
}

}  // namespace iq
