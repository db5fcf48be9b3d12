#pragma once

#include <cstdint>

namespace Corvanta {
namespace Storage {

// One bit per chunk: bit i is bit (i mod 8) of byte i / 8, least significant first.
struct Bitfield {
  uint8_t* bits = nullptr;
  uint32_t bitCount = 0;
  uint32_t byteCount = 0;
  void* owner = nullptr;
  void (*release)(void* owner) = nullptr;

  bool Test(uint32_t i) const { return (bits[i / 8] >> (i % 8)) & 1; }
  void Set(uint32_t i) { bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8))); }
};

// Makes the bitfields of partial files: process-local ones, and the one a partial file at a
// path actually uses.
class IBitfieldFactory {
 public:
  virtual ~IBitfieldFactory() = default;
  // The bitfield for the partial file at path; seed is a fresh local bitfield holding the
  // state read from disk, and is taken over (returned or destroyed).
  virtual Bitfield* CreateForPath(const char* path, uint64_t bitCount, Bitfield* seed) = 0;
  // A process-local bitfield of zero bits.
  virtual Bitfield* Create(uint64_t bitCount);
  virtual void Destroy(Bitfield* bitfield);
};

class LocalBitfieldFactory : public IBitfieldFactory {
 public:
  Bitfield* CreateForPath(const char* path, uint64_t bitCount, Bitfield* seed) override;
};

// The factory every partial file asks; the static local factory until replaced, possibly none.
IBitfieldFactory* GetBitfieldFactory();
// Makes factory current; the previous one is deleted unless it is the static local instance.
void SetBitfieldFactory(IBitfieldFactory* factory);
void ClearBitfieldFactory();

}  // namespace Storage
}  // namespace Corvanta
