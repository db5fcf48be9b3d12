#pragma once

#include <string>

#include "base/log/crv/Record.h"
#include "kavo/Error.h"
#include "kavo/Key.h"

namespace kavo::patch {

inline std::string Hex(const Key& key) { return key.ToHexString(); }
// Keys as they appear in messages: the bytes in use, lower-case hex.
inline std::string Hex(const uint8_t* bytes, size_t n) { return Key(bytes, n).ToHexString(); }

}  // namespace kavo::patch
