#pragma once

#include <cstdint>

#include "base/hash/MD5.h"

namespace System_Ulvik {

// A running CRC-32 and MD5 of the bytes passing through a stream, checked
// against the file's expected digest or recorded in its entry once the whole
// file has passed.
struct AttributeState {
  uint32_t crc = 0;
  Corvanta::Hash::MD5Context md5{};
  uint64_t hashed = 0;  // length of the prefix hashed so far
  uint64_t end = 0;     // the file's size
  bool checking = false;
  bool withCRC = false;
  bool withMD5 = false;
  // A reported mismatch: the digest is final, every later transfer to the end fails as that one did.
  bool mismatched = false;
  uint8_t expected[16] = {};
};

// The digest of a file read part of the way, kept for the next stream of it.
struct SavedAttributeState {
  int32_t blockIndex = -1;
  uint64_t hashed = 0;
  Corvanta::Hash::MD5Context md5{};
  uint32_t crc = 0;
};

}  // namespace System_Ulvik
