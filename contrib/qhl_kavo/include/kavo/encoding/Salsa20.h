#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo {

// The Salsa20/20 stream cipher. Process XORs the keystream into a buffer in
// place; each call starts at the current 64-byte block, and the block counter
// advances by one per block begun (a partial tail uses up its block).
class Salsa20 {
 public:
  // The code that computes the keystream: portable C++ that any processor
  // runs, or blocks side by side in the vector registers of the instruction
  // set named. All give the same keystream.
  enum class Path : uint8_t { kPortable, kAvx2, kAvx512 };

  // The widest path this processor runs.
  Salsa20();
  // A path this processor runs (see Runs); any other ends the program.
  explicit Salsa20(Path path);
  static bool Runs(Path path);
  static const char* PathName(Path path);
  Path path() const { return path_; }

  // 128- or 256-bit keys; any other size ends the program.
  void SetKey(const uint8_t* key, unsigned bits);
  void SetNonce(const uint8_t nonce[8], uint64_t counter = 0);
  void Process(uint8_t* buffer, size_t length);
  // XORs the keystream bytes at stream offsets [offset, offset + length) into
  // the buffer, whatever the current counter; the counter ends past them.
  void ProcessAt(uint8_t* buffer, uint64_t offset, size_t length);

  uint64_t Counter() const { return uint64_t{state_[9]} << 32 | state_[8]; }

 private:
  uint32_t state_[16] = {};
  Path path_;
};

}  // namespace kavo
