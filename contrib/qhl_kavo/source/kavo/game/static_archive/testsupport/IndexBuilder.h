#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavo/Key.h"

namespace kavo::test {

// Archive index bytes laid out field by field, independently of the library's
// writer, so that tests can also make indices the writer never would.
struct IndexBuilder {
  struct Entry {
    std::string key;  // raw bytes, at least keySize long
    uint64_t size = 0;
    uint64_t offset = 0;
  };

  uint32_t blockKiB = 4;
  uint32_t offsetBytes = 4;
  uint32_t sizeBytes = 4;
  uint32_t keySize = 16;
  uint32_t hashSize = 8;
  std::vector<Entry> entries;  // sorted by Build

  std::string Build() const;
  // The footer's entry count may be set apart from the entries given.
  int64_t footerEntryCount = -1;

  // The key that names an index: MD5 of the TOC hash (of the footer's hash
  // size) and the footer.
  static Key IndexKey(const std::string& bytes);
  // Recomputes the footer checksum after a test changed footer bytes.
  static void FixFooterChecksum(std::string& bytes);
};

// A 16-byte key from a counter, spread so that keys sort in no simple order.
std::string TestKey(uint32_t n, uint32_t length = 16);

}  // namespace kavo::test
