// Kernel launch on the host execution layer: the arguments are converted to the kernel's
// parameter types once, as a device launch would copy them, and every CUDA thread of the grid
// calls the kernel with its own copy.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "sim_types.h"

namespace iq {
namespace sim {

// Checks the launch configuration as the device would, then runs body(context) once per CUDA
// thread, grid and block in full, before returning. A refused configuration or a fault while the
// kernel runs lands in the calling host thread's last-error state, as on the device.
void launch(const void* kernel, dim3 grid, dim3 block, cudaStream_t stream, void (*body)(void*), void* context);

template <class... P, class... A>
void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, cudaStream_t stream, A&&... args) {
    static_assert(sizeof...(P) == sizeof...(A), "a kernel launch passes every parameter");
    struct bound_call {
        void (*kernel)(P...);
        std::tuple<std::decay_t<P>...> params;
    };
    bound_call call{kernel, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)};
    launch(reinterpret_cast<const void*>(kernel), grid, block, stream,
           [](void* p) {
               bound_call& c = *static_cast<bound_call*>(p);
               std::apply(c.kernel, c.params);
           },
           &call);
}

}  // namespace sim
}  // namespace iq
