#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavo::test {

// Builds key-mapping index file images from the byte layout, for fixtures
// and fuzz seeds: header, sorted entries, update entries, with their hashes.
struct IndexFileImage {
  struct Sorted {
    std::string key;  // 9 bytes
    uint64_t location;
    uint32_t size;
  };
  struct Update {
    std::string key;
    uint64_t location;
    uint32_t size;
    uint8_t status;
  };

  uint8_t bucket = 0;
  uint8_t segmentBits = 30;
  uint64_t maxSize = uint64_t{1} << 38;
  uint32_t headerSize = 16;
  std::vector<Sorted> sorted;
  std::vector<Update> updates;
  uint32_t updatePages = 120;

  std::vector<uint8_t> Build() const;
  // Recomputes every hash of an image in place (header, sorted section, used
  // update entries) so that mutated images reach the deeper checks.
  static void FixHashes(std::vector<uint8_t>& image);
};

// A 9-byte key from a short text, zero-padded.
std::string IndexKey(const std::string& text);

}  // namespace kavo::test
