#pragma once

#include <cstddef>
#include <cstdint>

#include "base/hash/MD5.h"

// The setup program's name for the digests it checks downloaded product
// configurations with; the digest itself is the one in MD5.h.
namespace Corvanta::Hash {

// Digest of the text without its terminator; a null text is the empty text.
inline void MD5OfString(uint8_t digest[16], const char* text) { MD5String(digest, text); }
inline void MD5OfString(uint8_t digest[16], const void* data, size_t length) { MD5(digest, data, length); }

}  // namespace Corvanta::Hash
