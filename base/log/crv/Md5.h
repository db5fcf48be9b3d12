#pragma once

#include <cstddef>
#include <cstdint>

#include "base/hash/MD5.h"

// The log core's MD5 names; the digest itself is the one in base/hash.
namespace crv {

using Corvanta::Hash::MD5;
using Corvanta::Hash::MD5Context;
using Corvanta::Hash::MD5Final;
using Corvanta::Hash::MD5Init;
using Corvanta::Hash::MD5Update;
using Corvanta::Hash::MD5UpdateString;

constexpr size_t kMD5DigestSize = 16;

// Digest of the text without its terminator; a null text is the empty text.
inline void MD5(uint8_t digest[kMD5DigestSize], const char* text) { Corvanta::Hash::MD5String(digest, text); }

}  // namespace crv
