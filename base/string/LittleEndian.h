#pragma once

#include <cstddef>
#include <cstdint>

// Little-endian integers in byte buffers, for the formats that store their
// numbers that way, whatever the host's order. The pointers need no alignment.
namespace Corvanta::LittleEndian {

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Appends four bytes to any byte string (std::string, std::vector<uint8_t>, ...).
template <typename Bytes>
void Append32(Bytes& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  Store32(reinterpret_cast<uint8_t*>(&out[at]), v);
}

}  // namespace Corvanta::LittleEndian
