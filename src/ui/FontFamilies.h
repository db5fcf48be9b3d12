#pragma once

#include <string>

namespace ui {

// True when the machine's list of installed font families holds the name exactly.
bool IsFontFamilyAvailable(const std::string& family);

}  // namespace ui
