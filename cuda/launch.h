// The one way host code starts device work, written once for both builds: the launch itself
// (the <<<>>> syntax under nvcc, the execution layer otherwise), with no dynamic shared memory,
// followed by the runtime's verdict on it.
#pragma once

#include <utility>

#include "kernels/device_compat.cuh"
#if defined(IQ_CUDA_SIM)
#include "sim_launch.h"
#endif

namespace iq {

// Launches kernel on grid x block threads on stream and returns cudaGetLastError(): the launch's
// own error (a refused configuration included) or an earlier one still pending. The arguments
// are converted to the kernel's parameter types as in a call.
template <class... P, class... A>
cudaError_t launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, cudaStream_t stream, A&&... args) {
#if defined(IQ_CUDA_SIM)
    sim::launch_kernel(kernel, grid, block, stream, std::forward<A>(args)...);
#else
    kernel<<<grid, block, 0, stream>>>(std::forward<A>(args)...);
#endif
    return cudaGetLastError();
}

}  // namespace iq
