#pragma once

#include <cstddef>

namespace Corvanta::String {

// Shortens a UTF-8 text to `max` code points by putting "..." in its middle:
// floor((max - 3) / 2) code points from the front, ceil from the back. A text
// that fits is copied whole. Never splits a multi-byte sequence; every byte
// that is not part of a valid sequence counts as one code point. Null for
// null pointers, size 0, size below max or max below 3.
char* EllipsizeMiddle(const char* source, char* destination, size_t size, size_t max);

}  // namespace Corvanta::String
