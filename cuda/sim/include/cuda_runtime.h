// cuda_runtime.h of the host execution layer: found before any toolkit header in builds on the
// layer, so that host and device sources include the CUDA runtime the same way in both builds.
#pragma once

#include "../sim_device.h"
#include "../sim_runtime.h"
#include "../sim_types.h"
