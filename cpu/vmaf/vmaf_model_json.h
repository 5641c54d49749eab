// A libvmaf JSON model given as text: parsed into a vmaf_model, refused when malformed or when it
// needs what the library does not compute.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vmaf_model.h"

namespace iq {

// A model with its own storage; model's pointers refer to sv and coef.
struct parsed_vmaf_model {
    vmaf_model model{};
    std::vector<double> sv;
    std::vector<double> coef;
};

// Parses a libvmaf model file's text (model_dict: an RBF nu-SVR over the integer ADM2, motion2 and
// VIF features, linear or no rescaling, optional polynomial score transform with rectification,
// optional clip, the gain limits as feature options). Returns false for anything else.
bool parse_vmaf_model_json(const char* text, std::size_t length, parsed_vmaf_model& out);

}  // namespace iq
