#pragma once

#include <cstdarg>
#include <cstddef>

// printf-style formatting into bounded buffers. "%I64" in a format is read as
// "%ll", so 64-bit conversions written for other platforms print whole.
namespace Corvanta::String {

inline constexpr size_t kMessageSize = 1024;

// 0 and nothing written for a null buffer or size 0; an empty result for a
// null format. Returns the length the full text would have.
int Format(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The last byte of the buffer is always a terminator.
int VFormat(char* buffer, size_t size, const char* format, va_list arguments) __attribute__((format(printf, 3, 0)));
// Formats into a buffer of kMessageSize bytes (the error-text chain's size).
int FormatMessage(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Corvanta::String

namespace Corvanta::Debug {

// fputs to stderr; nothing for null.
void WriteStderr(const char* text);

}  // namespace Corvanta::Debug
