#pragma once

#include <cstddef>
#include <cstdint>

// The setup program's own MD5, used to check downloaded product
// configurations. It is independent of the library MD5 in MD5.h and gives the
// same digests.
namespace Corvanta::Hash {

// Digest of the text without its terminator; a null text is the empty text.
void MD5OfString(uint8_t digest[16], const char* text);
void MD5OfString(uint8_t digest[16], const void* data, size_t length);

}  // namespace Corvanta::Hash
