#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Big-endian integers in byte buffers, for the file formats and wire layouts
// that store their numbers that way. The pointers need no alignment.
namespace Corvanta::BigEndian {

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Load24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t Load40(const uint8_t* p) { return uint64_t{p[0]} << 32 | Load32(p + 1); }
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
// Any width; past 8 bytes only the last 8 count.
inline uint64_t Load(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v = v << 8 | p[i];
  }
  return v;
}

inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Store24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void Store64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
// Any width; past 8 bytes the leading ones are 0. Returns the end.
inline uint8_t* Store(uint8_t* p, size_t width, uint64_t v) {
  for (size_t i = width; i > 0; --i) {
    p[i - 1] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return p + width;
}
// Appends `width` bytes to any byte string (std::string, std::vector<uint8_t>, ...).
template <typename Bytes>
void Append(Bytes& out, uint64_t v, size_t width) {
  const size_t at = out.size();
  out.resize(at + width);
  Store(reinterpret_cast<uint8_t*>(&out[at]), width, v);
}

}  // namespace Corvanta::BigEndian
