#pragma once

#include <cstdint>

namespace kavo {

// The whole text must be decimal digits (no sign, no blanks) below 2^32; the
// empty text is 0.
bool ParseUInt32(const char* text, uint32_t* value);

}  // namespace kavo
