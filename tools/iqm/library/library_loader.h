// Where the libraries are looked for at run time, by file name.
#pragma once

#include <string>
#include <vector>

namespace iqm {

// Where the libraries are looked for, in order.
struct library_search {
    std::vector<std::string> directories;
    bool system_search = false;  // finally dlopen the bare name (LD_LIBRARY_PATH, ld.so cache)
};

// The default search: the install layout next to the executable (bin/../lib), then the
// executable's own directory; the build tree's library folders only when this is the binary the
// build made, running where it was made. Nothing else: no build folder and no system path.
library_search default_library_search();

// Where file_name (e.g. "libiq_cpu.so") is to be opened from: the first directory holding it, the
// bare name when the system's search is on, "" when it is nowhere.
std::string find_library(const std::string& file_name, const library_search& search);

// "dir1, dir2, and the system's library path": for not-found messages.
std::string describe_search(const library_search& search);

}  // namespace iqm
