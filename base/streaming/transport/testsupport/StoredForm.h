#pragma once
// Writes a file in the servers' protected form: blocks of content each
// followed by the 32 hex digits of their MD5, cut into numbered pieces.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash/Hex.h"
#include "base/hash/MD5.h"

namespace streaming_testing {

inline std::string StoredForm(const std::string& content, int blockSize, bool lowerCase = false) {
  std::string stored;
  for (size_t at = 0; at < content.size(); at += blockSize) {
    std::string block = content.substr(at, blockSize);
    uint8_t digest[16];
    Corvanta::Hash::MD5(digest, block.data(), block.size());
    char hex[33];
    Corvanta::Hash::DigestToHex(digest, hex, sizeof hex);
    if (lowerCase)
      for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    stored += block;
    stored.append(hex, 32);
  }
  return stored;
}

// Writes "<path>.0", "<path>.1", ... and returns their contents.
inline std::vector<std::string> WriteStoredPieces(const std::string& path, const std::string& content, int blockSize,
                                                  int splitSize) {
  const std::string stored = StoredForm(content, blockSize);
  const size_t pieceSize = size_t(splitSize) + size_t(splitSize / blockSize) * 32;
  std::vector<std::string> pieces;
  for (size_t at = 0, n = 0; at < stored.size(); at += pieceSize, ++n) {
    pieces.push_back(stored.substr(at, pieceSize));
    std::ofstream(path + "." + std::to_string(n), std::ios::binary) << pieces.back();
  }
  return pieces;
}

}  // namespace streaming_testing
