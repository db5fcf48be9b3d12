#pragma once

#include <cstddef>

namespace Bootstrapper {

// Standard alphabet with "=" padding, no line breaks, no terminator. `count` is
// the capacity on entry and the number of bytes written on success; false, with
// nothing written, when the capacity is too small or the input is not Base64.
bool Base64Encode(char* out, size_t* count, const unsigned char* data, size_t length);
bool Base64Decode(unsigned char* out, size_t* count, const char* text, size_t length);

}  // namespace Bootstrapper
