#pragma once

#include <cstdint>

namespace qha::analytics {

// The running program's version as four dot-separated numbers, and its last
// number. Each program is built with its own (ProgramVersion.cpp).
const char* ProgramVersionText();
int32_t ProgramBuildNumber();

}  // namespace qha::analytics
