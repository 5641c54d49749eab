// Number and string spellings shared by the output writers.
#pragma once

#include <string>

namespace iqm {

// Every bit of a double (%.17g); inf, -inf and nan spelled out.
std::string exact_number(double v);
// Fixed decimals for people; inf, -inf and nan spelled out.
std::string fixed_number(double v, int decimals);
// A JSON number, or a JSON string for inf, -inf and nan.
std::string json_number_text(double v);
// A quoted, escaped JSON string.
std::string json_quoted(const std::string& s);
// Outside text (file names, header bytes, arguments) made safe for one line on a terminal: control
// characters (C0, DEL and C1) become \n, \r, \t or \xHH, bytes outside well-formed UTF-8 \xHH, and
// a backslash \\, so that no name can split a message line or send the terminal an escape
// sequence, and the original bytes can be read back from the text.
std::string visible_text(const std::string& s);
// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_text(const std::string& s);

}  // namespace iqm
