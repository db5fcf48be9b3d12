#pragma once

// The content-library core types the encoding layer builds on.

#include <cstddef>
#include <cstdint>

#include "kavo/Error.h"
#include "kavo/FileSpan.h"
#include "kavo/IKeyService.h"
#include "kavo/Key.h"

namespace kavo::encoding {
inline const uint8_t* KeyBytes(const Key& k) { return k.Data(); }
inline size_t KeyLength(const Key& k) { return k.Size(); }
inline Key MakeKey(const uint8_t* data, size_t n) { return Key(data, n); }
}  // namespace kavo::encoding
