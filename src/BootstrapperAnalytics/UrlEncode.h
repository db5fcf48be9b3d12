#pragma once

#include <string>

namespace qha::analytics {

// Every byte except ASCII letters, digits and "-", ".", "_", "~" as "%" and
// two upper-case hex digits.
std::string UrlEncode(const std::string& text);

}  // namespace qha::analytics
