// Every SSIM kernel of a window size: 15 forward and 2 gradient fused kernels, 2 scatters. The
// build compiles this file once per window size (IQ_SSIM_WINDOW, see cuda/CMakeLists.txt) so that
// nvcc works on them in parallel; compiled on its own it holds every window size.
#include "ssim_instances.cuh"

#ifdef IQ_SSIM_WINDOW
IQ_SSIM_KERNELS_FOR_WINDOW(IQ_SSIM_WINDOW)
#else
IQ_SSIM_KERNELS_FOR_WINDOW(3)
IQ_SSIM_KERNELS_FOR_WINDOW(5)
IQ_SSIM_KERNELS_FOR_WINDOW(7)
IQ_SSIM_KERNELS_FOR_WINDOW(9)
IQ_SSIM_KERNELS_FOR_WINDOW(11)
#endif
