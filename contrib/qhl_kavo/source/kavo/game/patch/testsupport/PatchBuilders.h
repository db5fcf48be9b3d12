#pragma once

// Patch manifests and ZBSDIFF1 patches written straight from their byte
// layouts, independently of the readers under test.

#include <cstdint>
#include <string>
#include <vector>

#include "kavo/Key.h"

namespace kavo::testing {

using Bytes = std::string;

Bytes Md5Bytes(const Bytes& data);
// A key of n bytes whose first byte is `first` and whose other bytes are `fill`.
Key MakeKey(uint8_t first, size_t n = 16, uint8_t fill = 0);
Bytes KeyBytes(const Key& key);

struct ManifestEntry {
  Key base;
  uint64_t baseSize = 0;
  Key patch;
  uint32_t patchSize = 0;
  uint8_t localBaseOnly = 0;
};

struct ManifestRecord {
  Key target;
  uint64_t targetSize = 0;
  std::vector<ManifestEntry> entries;
};

struct ManifestBlock {
  std::vector<ManifestRecord> records;
  bool terminate = true;     // end the records with a zero byte
  Key lastKey;               // table key; empty: the last record's target
  Bytes raw;                 // when set, the block's bytes as given
  bool corruptHash = false;  // store a wrong MD5 in the table
};

struct ManifestLayout {
  uint8_t version = 1;
  uint8_t cKeySize = 16;
  uint8_t oKeySize = 16;
  uint8_t patchKeySize = 16;
  uint8_t blockBits = 12;
  uint8_t flags = 0;
  bool extended = false;
  Key encodingCKey;
  Key encodingEKey;
  uint32_t encodingCSize = 0;
  uint32_t encodingESize = 0;
  std::string encodingSpec;
  std::vector<ManifestBlock> blocks;
  uint16_t blockCount = 0;  // 0: blocks.size()
};

struct BuiltManifest {
  Bytes file;
  Key key;  // MD5 of header and table
  uint32_t headerLength = 0;
  std::vector<uint32_t> blockOffsets;
};

Bytes EncodeRecord(const ManifestLayout& layout, const ManifestRecord& record);
BuiltManifest BuildManifest(const ManifestLayout& layout);

// ZBSDIFF1.
struct Triplet {
  int64_t add = 0;
  int64_t copy = 0;
  int64_t seek = 0;
};

Bytes SignMagnitude(int64_t v);
Bytes Deflate(const Bytes& data);
struct PatchParts {
  std::vector<Triplet> triplets;
  Bytes diff;
  Bytes extra;
  int64_t newSize = 0;
};
Bytes BuildPatch(const PatchParts& parts);
// The same with the header lengths replaced, for malformed headers.
Bytes BuildPatchWithHeader(const PatchParts& parts, int64_t controlLength, int64_t diffLength, int64_t newSize);

// A valid patch from `base` to `target`: runs where the two files agree at the
// same offset become adds of differences, and bytes from a run of `literal`
// mismatches on become literal copies with a seek back in place.
Bytes DiffFiles(const Bytes& base, const Bytes& target);

}  // namespace kavo::testing
