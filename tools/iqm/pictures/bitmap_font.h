// A 5 x 9 bitmap font for printable ASCII, drawn for this tool: seven rows down to the baseline
// and two for descenders, in a cell of 6 x 10. Other characters show as a hollow box.
#pragma once

#include <cstdint>

namespace iqm {

constexpr int GLYPH_COLUMNS = 5, GLYPH_ROWS = 9, CELL_COLUMNS = 6, CELL_ROWS = 10, GLYPH_BASELINE_ROW = 6;

// Row r (0 = top) of the glyph of byte c: bit 4 is the leftmost column.
std::uint8_t glyph_row(unsigned char c, int r);

}  // namespace iqm
