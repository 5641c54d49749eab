// Host launchers of the GMSD kernels. Each element type's two kernels are instantiated, with
// their launcher, in a translation unit of their own, so the device compiler builds them in
// parallel.
#pragma once

#include "device_compat.cuh"
#include "sample_types.h"  // iq::half_t, iq::bf16_t

namespace iq {

// Sizes of one GMSD call: source planes, working planes (halved when downsampling), output grid
// and its 32 x 32 tiles.
struct gmsd_geometry {
    int planes;
    int height, width;
    int work_height, work_width;
    int out_height, out_width;
    int tiles_x, tiles_y;
};

// Launches gmsd_kernel<T, downsample> on (tiles_x, tiles_y, planes) blocks of (32, 8) threads;
// returns the runtime's last error after the launch.
template <class T>
cudaError_t launch_gmsd_kernel(bool downsample, const T* x, const T* y, double* partial_sum, double* partial_sumsq,
                               const gmsd_geometry& g, float c, float e2, cudaStream_t stream);

extern template cudaError_t launch_gmsd_kernel<unsigned char>(bool, const unsigned char*, const unsigned char*, double*,
                                                              double*, const gmsd_geometry&, float, float,
                                                              cudaStream_t);
extern template cudaError_t launch_gmsd_kernel<half_t>(bool, const half_t*, const half_t*, double*, double*,
                                                       const gmsd_geometry&, float, float, cudaStream_t);
extern template cudaError_t launch_gmsd_kernel<bf16_t>(bool, const bf16_t*, const bf16_t*, double*, double*,
                                                       const gmsd_geometry&, float, float, cudaStream_t);
extern template cudaError_t launch_gmsd_kernel<float>(bool, const float*, const float*, double*, double*,
                                                      const gmsd_geometry&, float, float, cudaStream_t);
extern template cudaError_t launch_gmsd_kernel<double>(bool, const double*, const double*, double*, double*,
                                                       const gmsd_geometry&, float, float, cudaStream_t);

// Launches gmsd_finalize_kernel on batch blocks of 256 threads; returns the runtime's last error.
cudaError_t launch_gmsd_finalize(const double* partial_sum, const double* partial_sumsq, int batch, int slots_per_image,
                                 double count, double* gms_mean, double* gmsd, cudaStream_t stream);

}  // namespace iq
