// Reads of a mapped file past its end after it shrank. Touching a page of a mapping that the file
// no longer backs raises SIGBUS, which would end the process in the middle of a run. A guarded
// mapping answers such a read with zeros instead (the rest of the mapping, from that page on, is
// replaced by zero pages) and records that it happened, so that the reader reports the file rather
// than a crash, and drops what was measured from it.
#pragma once

#include <atomic>
#include <cstddef>

namespace iqm {

// Guards [begin, begin + bytes) of a mapping: a read the file no longer backs sets *shrank and
// reads zeros. Returns a slot for unguard_mapping, or -1 when none is left (the caller should not
// keep the mapping then).
int guard_mapping(void* begin, std::size_t bytes, std::atomic<bool>* shrank);
// Ends the guard of a slot, before the mapping goes.
void unguard_mapping(int slot);

}  // namespace iqm
