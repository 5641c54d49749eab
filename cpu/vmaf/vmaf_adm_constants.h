// The integer constants of one ADM scale, shared by the CPU feature engine, which computes them,
// and the GPU kernels, which take them as an argument.
#pragma once

#include <cstdint>

namespace iq {

// The integer constants of one scale whose bands are width x height, for another implementation
// of the same arithmetic (the GPU kernels): the score region and the decoupled input region
// (top, bottom, left, right; half-open), the fixed-point contrast weights (h, v, d), the masking
// and energy shifts with their rounding terms, and cos(1 degree)^2 as the decoupling rounds it.
struct adm_scale_constants {
    int score[4];
    int input[4];
    std::uint32_t weight[3];
    std::uint32_t mask_cube[3];
    std::uint32_t mask_row;
    std::uint32_t energy_sq, energy_cube, energy_row;
    std::uint64_t energy_sq_add, energy_cube_add, energy_row_add;
    double cos_1deg_sq;
};

}  // namespace iq
