#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>

#include "kavo/Key.h"

namespace crv::log {
class Record;
}

namespace kavo {

// A key over the span's bytes; the span holds at most Key::kMaxSize bytes.
Key KeyFromSpan(std::span<const uint8_t> bytes);
crv::log::Record& AddSpanKeyToLog(crv::log::Record& record, std::span<const uint8_t> bytes);
std::ostream& WriteSpanKeyHex(std::ostream& out, std::span<const uint8_t> bytes);

}  // namespace kavo
