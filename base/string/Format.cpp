#include "base/string/Format.h"

#include <cstdio>

#include "base/string/ReplaceAll.h"

namespace Corvanta::String {
namespace {

constexpr size_t kFormatArea = 2048;

}  // namespace

int VFormat(char* buffer, size_t size, const char* format, va_list arguments) {
  if (!buffer || size == 0) return 0;
  if (!format) {
    buffer[0] = '\0';
    return 0;
  }
  char rewritten[kFormatArea];
  const char* used = ReplaceAll(format, rewritten, sizeof rewritten, "%I64", "%ll", true, false);
  if (used == format) {
    // Nothing replaced: the area holds a bounded copy, so a format longer
    // than the area is cut the same way in both cases.
    used = rewritten;
  }
  // The caller's format, with "%I64" rewritten: no longer the literal the compiler checked.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int result = std::vsnprintf(buffer, size, used, arguments);
#pragma GCC diagnostic pop
  buffer[size - 1] = '\0';
  return result;
}

int Format(char* buffer, size_t size, const char* format, ...) {
  if (!buffer || size == 0) return 0;
  va_list arguments;
  va_start(arguments, format);
  int result = VFormat(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

int FormatMessage(char* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = VFormat(buffer, kMessageSize, format, arguments);
  va_end(arguments);
  return result;
}

}  // namespace Corvanta::String

namespace Corvanta::Debug {

void WriteStderr(const char* text) {
  if (text) std::fputs(text, stderr);
}

}  // namespace Corvanta::Debug
