// iq_cuda_gmsd_workspace: 32 x 32 output tiles per plane of GMSD.
#include <climits>
#include <cstdint>

#include "iq.h"

extern "C" IQ_API iq_status iq_cuda_gmsd_workspace(int height, int width, int downsample, int* tiles_per_plane) {
    if (tiles_per_plane == nullptr) return IQ_ERR_ARGUMENT;
    const int64_t h = downsample ? height / 2 : height;
    const int64_t w = downsample ? width / 2 : width;
    if (h - 2 <= 0 || w - 2 <= 0) return IQ_ERR_SHAPE;
    const int64_t tiles = ((w - 2 + 31) / 32) * ((h - 2 + 31) / 32);
    if (tiles > INT_MAX) return IQ_ERR_SHAPE;  // the count could not be passed back to iq_cuda_gmsd
    *tiles_per_plane = static_cast<int>(tiles);
    return IQ_OK;
}
