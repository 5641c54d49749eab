// Multiprocessor counts of the devices, for sizing grids.
#pragma once

namespace iq {

// The device's multiprocessor count, or 1 when the runtime cannot tell (a failure is never
// reported). Devices 0..63 are cached for the life of the library; a negative device means
// device 0, uncached; devices from 64 on are queried every time.
int multiprocessor_count(int device);

}  // namespace iq
