#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/FileSpan.h"
#include "kavo/Key.h"
#include "kavo/static_archive/StaticArchiveIndex.h"

namespace kavo {

// One group index over many CDN archives: an archive index whose offsets
// carry the archive's number above the offset inside that archive. It is
// merged locally from the archives' own indices, on disk in an index
// directory or in memory, and its key checks that the merge produced exactly
// the expected bytes.
class StaticArchiveIndexGroup : public Corvanta::Lock::RefCounted {
 public:
  // `indices`: the archives' opened indices, in archive order, for a group
  // held in memory; null for a group of files in `directory`.
  static Error Create(Corvanta::Lock::RefPtr<StaticArchiveIndexGroup>& out, const char* directory, const Key& groupKey,
                      const Key* archiveKeys, uint32_t count,
                      const Corvanta::Lock::RefPtr<StaticArchiveIndex>* indices);

  // The range of one encoded key inside its archive.
  Error Find(FileSpan& span, Key* archiveKey, const Key& key) const;
  // Spans zeroed by the caller; archive keys are written for found keys only.
  Error FindMany(const Key* keys, FileSpan* spans, Key* archiveKeys, uint32_t count) const;
  bool GetIndexPath(char* out, const Key& key) const;

  const Key& GroupKey() const { return groupKey_; }
  const std::string& Directory() const { return directory_; }
  uint32_t OffsetWidth() const { return offsetWidth_; }
  const StaticArchiveIndex* GroupIndex() const { return groupIndex_.Get(); }

 protected:
  ~StaticArchiveIndexGroup() override = default;

 private:
  StaticArchiveIndexGroup() = default;
  Error LoadGroupIndex();
  class Merger;
  Error Merge();
  bool InMemory() const { return inMemoryIndices_ != nullptr || inMemory_; }
  Error SplitOffset(FileSpan& span, Key* archiveKey) const;
  void NoteDamage(Error e) const;

  std::string directory_;
  Key groupKey_;
  std::vector<Key> archiveKeys_;
  Corvanta::Lock::RefPtr<StaticArchiveIndex> groupIndex_;
  const Corvanta::Lock::RefPtr<StaticArchiveIndex>* inMemoryIndices_ = nullptr;
  bool inMemory_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t bufferSize_ = 0;
  uint32_t offsetWidth_ = 0;
};

}  // namespace kavo
