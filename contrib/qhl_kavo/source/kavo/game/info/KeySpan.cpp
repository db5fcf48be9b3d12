#include "kavo/info/KeySpan.h"

#include "base/log/crv/Record.h"

#include <cstdlib>

namespace kavo {

Key KeyFromSpan(std::span<const uint8_t> bytes) {
  // Callers pass spans of key size; a longer one is a broken invariant.
  if (bytes.size() > Key::kMaxSize) std::abort();
  return Key(bytes.data(), bytes.size());
}

crv::log::Record& AddSpanKeyToLog(crv::log::Record& record, std::span<const uint8_t> bytes) {
  return AddKeyToLog(record, KeyFromSpan(bytes));
}

std::ostream& WriteSpanKeyHex(std::ostream& out, std::span<const uint8_t> bytes) {
  return out << KeyFromSpan(bytes).ToHexString();
}

}  // namespace kavo
