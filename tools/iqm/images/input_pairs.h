// Turns the command line's inputs into reference/distorted pairs: files, or folders by name.
#pragma once

#include <string>
#include <vector>

namespace iqm {

struct pair_job {
    std::string reference;
    std::string distorted;
    std::string label;  // the distorted path as given, or the file name in folder mode
};

struct pair_plan {
    std::vector<pair_job> pairs;
    bool folders = false;
    std::vector<std::string> notes;  // files left without a partner in folder mode
};

// Two folders: entries named like image files (.png .jpg .jpeg .pgm .ppm .pnm, not hidden;
// broken links, FIFOs and the like included, for reading them to fail) paired by identical
// name, or else by identical stem when that is unambiguous (photo.png with photo.jpg).
// Otherwise: the first input is the reference for each of the others. Throws input_error when
// a folder cannot be listed or no pair results.
pair_plan plan_pairs(const std::vector<std::string>& inputs);

}  // namespace iqm
