// Files iqm writes besides standard output (maps, plots, demo images): never half-written
// silently, and never over an existing file unless asked.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace iqm {

// An output that could not be written; what() is the full one-line message, file name first.
class output_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates the folder if it does not exist (its parent must); throws output_error.
void ensure_directory(const std::string& dir);

// Writes bytes to path. Without overwrite an existing file is refused ("exists; --force
// replaces it"). Throws output_error on every failure, including a short write or close.
void write_output_file(const std::string& path, const std::vector<std::uint8_t>& bytes, bool overwrite);

// "dir/name" without doubling a trailing slash.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace iqm
