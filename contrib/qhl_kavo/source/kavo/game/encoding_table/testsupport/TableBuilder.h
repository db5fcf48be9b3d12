#pragma once

// Writes encoding-table objects byte by byte from the file layout, for tests
// and benchmarks; independent of the reader it checks.

#include <cstdint>
#include <string>
#include <vector>

#include "kavo/Key.h"

namespace kavo::testing {

struct TableCEntry {
  Key cKey;
  uint64_t cSize = 0;
  std::vector<Key> eKeys;
};

struct TableEEntry {
  Key eKey;
  uint32_t specIndex = 0;
  uint64_t eSize = 0;
};

struct TableLayout {
  uint8_t cKeySize = 16;
  uint8_t eKeySize = 16;
  uint16_t cPageKiB = 1;
  uint16_t ePageKiB = 1;
  std::vector<std::string> specs{"n"};
  std::vector<TableCEntry> cEntries;  // sorted by the builder
  std::vector<TableEEntry> eEntries;  // sorted by the builder
  std::string ownSpec = "n";
};

struct BuiltTable {
  std::vector<uint8_t> bytes;
  uint32_t eSpecOffset = 0;
  uint32_t cIndexOffset = 0;
  uint32_t cPagesOffset = 0;
  uint32_t cPageSize = 0;
  uint32_t cPageCount = 0;
  uint32_t eIndexOffset = 0;
  uint32_t ePagesOffset = 0;
  uint32_t ePageSize = 0;
  uint32_t ePageCount = 0;
  uint32_t ownSpecOffset = 0;
};

BuiltTable BuildEncodingTable(TableLayout layout);

// The table object as storage keeps it: block-encoded, one plain block per
// section.
std::string EncodeTable(const BuiltTable& table);

// A key of `size` bytes whose leading bytes are `n` big-endian, for ordered
// test keys; `salt` fills the rest.
Key NumberedKey(uint64_t n, uint8_t size = 16, uint8_t salt = 0);

}  // namespace kavo::testing
