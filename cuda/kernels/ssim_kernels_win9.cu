// Every SSIM kernel for 9 x 9 windows: 15 forward and 2 gradient fused kernels, 2 scatters.
#include "ssim_instances.cuh"

IQ_SSIM_KERNELS_FOR_WINDOW(9)
