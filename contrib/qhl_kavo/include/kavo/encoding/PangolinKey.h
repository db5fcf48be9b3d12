#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavo/encoding/CoreTypes.h"

namespace kavo {

// The product key that encrypts whole downloads (Salsa20, 128 or 256 bits).
class PangolinKey {
 public:
  PangolinKey() = default;
  ~PangolinKey() { Clear(); }
  PangolinKey(const PangolinKey& other) { *this = other; }
  PangolinKey& operator=(const PangolinKey& other);

  // 16 or 32 bytes; any other length ends the program.
  void Set(const uint8_t* bytes, size_t length);
  void Clear();
  bool IsSet() const { return length_ != 0; }
  uint32_t length() const { return length_; }
  const uint8_t* bytes() const { return key_; }

  // Salsa20 in place at a stream offset; the nonce is the last 8 bytes of the
  // nonce key. A nonce key shorter than 8 bytes, or no key, is refused (false).
  bool Decrypt(uint8_t* buffer, const Key& nonceKey, uint64_t offset, size_t length) const;

 private:
  uint8_t key_[32] = {};
  uint32_t length_ = 0;
};

// Reads "<directory>/<name>.pk" (20 or 36 bytes: key and MD5 check). An empty
// name clears the key and succeeds.
Error LoadPangolinKey(const std::string& name, const std::string& directory, PangolinKey& key);

// A key of 16 or 32 bytes in hex; anything else gives the empty key.
PangolinKey ParsePangolinKeyHex(const std::string& text);

}  // namespace kavo
