#pragma once
// Generated file contents for download tests: every 8-byte word is a mix of
// its index, so a byte delivered at a wrong offset shows, and the scripted
// servers (scripted_http_server.py, modes under "/m/") serve the same bytes.

#include <cstdint>
#include <fstream>
#include <string>

namespace qhl::testing {

inline std::string PatternBytes(uint64_t size) {
  std::string out((size + 7) / 8 * 8, '\0');
  for (uint64_t w = 0; w < out.size() / 8; ++w) {
    uint64_t v = (w + 1) * 0x9E3779B97F4A7C15ull;
    v ^= v >> 31;
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 27;
    for (int i = 0; i < 8; ++i) out[w * 8 + i] = static_cast<char>(v >> (8 * i));
  }
  out.resize(size);
  return out;
}

inline bool WritePatternFile(const std::string& path, uint64_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::string bytes = PatternBytes(size);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace qhl::testing
