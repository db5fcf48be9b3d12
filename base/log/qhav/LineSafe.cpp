/*
 * Copies text byte by byte, replacing control characters and backslashes with escapes.
 */
#include "base/log/qhav/LineSafe.h"

namespace qhav::log {

std::string LineSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, as bytes from 0x80 up could otherwise be negative and pass for control characters;
    // 0x1b is split into the digits 1 and b.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace qhav::log
