// Standard input, output and error that the caller closed: kept closed in effect, but held by
// /dev/null, so that no file iqm opens takes their number (fd 0 would otherwise be the first file
// opened, and "-" would read it; fd 1 would be a map file that the results are then written into).
#pragma once

namespace iqm {

// Call first thing in main: a closed descriptor 0, 1 or 2 becomes /dev/null opened the other way
// round (write-only for input, read-only for output), so that using it fails as a closed one does.
void guard_standard_streams();

// Whether descriptor 0 was closed when guard_standard_streams ran.
bool standard_input_closed();

}  // namespace iqm
