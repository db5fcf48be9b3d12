#pragma once

#include <string>
#include <string_view>

namespace qhav::log {

// Text from outside the program as it may stand inside one log line: a line
// feed in it would start a line of its own that reads like the program's.
// Control characters and the backslash are escaped ("\n", "\r", "\t", "\\",
// "\xNN"), so every escape is told from the same characters written out;
// everything else, UTF-8 included, stays as it is.
std::string LineSafe(std::string_view text);

}  // namespace qhav::log
