// The failure of one input (a file, a folder, a clip's frame), told in the user's terms.
#pragma once

#include <stdexcept>

namespace iqm {

// A failure that belongs to an input file; what() is the full one-line message, file name first.
class input_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace iqm
