// The one include that gives device and host code of this library the CUDA vocabulary in both
// builds: <cuda_runtime.h> is the toolkit's under nvcc and the host execution layer's
// (cuda/sim/include/, first on the include path) in the build on the layer.
//
// Rules that keep the two builds computing the same bits:
//  - Nothing is contracted implicitly: nvcc runs with --fmad=false and the host compiler with
//    -ffp-contract=off, so every fused multiply-add a kernel wants is spelled out (fmaf, fma,
//    __fmaf_rn). Division and square root are IEEE-correct in both (no fast-math).
//  - Shared arrays (__shared__) are declared inside the kernel body; launch bounds
//    (__launch_bounds__) take an integer constant.
//  - Warp shuffles name every lane that takes part in their mask; lanes of a mask must all reach
//    the same shuffle.
#pragma once

#include <cuda_runtime.h>
