#pragma once

#include <memory>
#include <string>

#include "kavo/container/ContainerIndex.h"
#include "kavo/game/container/KeyMappingTable.h"

namespace kavo {

// What both index implementations share: the directory and its 16 bucket
// tables, the bucket rule, the directory scan and two query algorithms.
class ContainerBaseIndex : public ContainerIndex {
 public:
  static constexpr uint32_t kBuckets = 16;

  explicit ContainerBaseIndex(const char* directory);
  ~ContainerBaseIndex() override;

  uint8_t GetSegmentBits() override;
  uint64_t GetMaxSize() override;
  void SetSegmentInitCallback(SegmentInitCallback, void*) override {}

  static uint32_t GetBucket(const uint8_t* key, uint8_t channel) { return GetBucketOfPrefix(key, 9, channel); }
  static uint32_t GetBucketOfPrefix(const uint8_t* key, uint32_t n, uint8_t channel);

  CCE ScanIndexDirectory(uint32_t newest[kBuckets], uint32_t previous[kBuckets], bool removeOld, bool adoptStaged);
  // query is absolute and inside the record.
  static void ListSpans(const ContainerFileSpan& query, KeyMappingState& state, bool resident, ContainerFileSpan* spans,
                        uint32_t capacity, uint32_t* count);
  bool GetKeyStatesOfTables(const uint8_t* const* keys, uint32_t keySize, uint32_t count, ContainerKeyState* states,
                            uint8_t channel);

  const std::string& Directory() const { return directory_; }

  // Whether a directory entry is an index or staging file name; its bucket
  // digits and version when it is.
  static bool ParseIndexName(const char* name, uint32_t* bucket, uint32_t* version, bool* staging);

 protected:
  void CreateTables();
  void DestroyTables();
  // A relative span made absolute against the key's record; false when it is
  // not inside the record.
  static bool MakeAbsolute(const KeyMappingState& state, const ContainerFileSpan& relative, ContainerFileSpan* out);
  // Keys and spans of the tables in bucket order, up to the capacity.
  bool EnumerateTables(ContainerKey* keys, ContainerFileSpan* spans, uint32_t* count);

  std::unique_ptr<KeyMappingTable> tables_[kBuckets];
  std::string directory_;
};

}  // namespace kavo
