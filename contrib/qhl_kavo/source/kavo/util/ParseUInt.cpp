#include "kavo/ParseUInt.h"

#include <cstring>

#include "base/log/crv/NumberText.h"

namespace kavo {

bool ParseUInt32(const char* text, uint32_t* value) {
  if (!text) return false;
  size_t length = std::strlen(text);
  if (length == 0) {
    *value = 0;
    return true;
  }
  // More than ten digits can only be above 2^32 - 1 (leading zeros aside);
  // refuse them before the 64-bit parser could wrap.
  size_t significant = 0;
  while (significant < length && text[significant] == '0') ++significant;
  if (length - significant > 10) return false;
  uint64_t parsed = 0;
  if (static_cast<size_t>(crv::ParseDecimal(&parsed, text)) != length) return false;
  if (parsed > 0xffffffffull) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace kavo
