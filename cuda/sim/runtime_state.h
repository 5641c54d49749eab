// State shared by the runtime calls and the launcher of the host execution layer.
#pragma once

#include "sim_control.h"
#include "sim_types.h"

namespace iq {
namespace sim {

// Records error as the calling host thread's last error (when it is one) and returns it.
cudaError_t record(cudaError_t error);

// Counts a call of kind c and returns the failure armed for it, or cudaSuccess.
cudaError_t enter_call(call c);

// Device count of the simulated machine, and the calling host thread's current device.
int device_count();
int current_device();

// The schedule and host-thread settings, and a counter that numbers launches.
order thread_order();
std::uint64_t order_seed();
int host_threads();
std::uint64_t next_launch_number();
void note_launch_device(int device);

}  // namespace sim
}  // namespace iq
