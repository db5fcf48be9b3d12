#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavo/Error.h"
#include "kavo/Key.h"

namespace kavo {

struct ContainerLRUSettings {
  uint32_t numShards = 1;  // a power of 2
  uint32_t tableSize = 0;  // entries per shard
  uint32_t largeFileSize = 0;
  std::string directory;
  std::string branch;  // a folder under the directory; may be empty
};

// One tracked record, also its 12-byte little-endian form in a shard file.
struct LRUEntry {
  uint32_t size = 0;
  uint32_t keyPrefix = 0;   // first four key bytes, big-endian
  uint32_t lastAccess = 0;  // minutes since the epoch

  Key ToKey() const;
};

// What Prune knows of each key it is given.
struct LRUKeyInfo {
  uint64_t size = 0;
  uint32_t flags = 0;
};

// The entries of one shard, sorted by (size, prefix), largest kept when full.
class LRUShard {
 public:
  LRUShard(const ContainerLRUSettings& settings, uint32_t index);

  Error Load();
  Error Save();
  Error GetPath(std::string* path) const;
  bool Update(const Key& key, uint64_t size);
  bool Prune(const Key* keys, const LRUKeyInfo* infos, uint8_t* found, uint32_t count);
  uint32_t GetLastAccess(const Key& key, uint64_t size);
  void Reset();
  void Drop();

  bool HasTable() const { return !table_.empty(); }
  uint32_t GetCount() const { return count_; }
  uint32_t GetUpdates() const { return updates_; }
  uint32_t GetHits() const { return hits_; }
  uint32_t GetSeed() const { return seed_; }
  const LRUEntry* Entries() const { return table_.data(); }

  // One step of the minimal standard generator (multiplier 48271).
  static uint32_t NextSeed(uint32_t seed);

 private:
  uint32_t Draw();  // uniform in [0, 1000]

  ContainerLRUSettings settings_;
  uint32_t index_;
  uint32_t seed_ = 1;
  std::vector<LRUEntry> table_;
  uint32_t count_ = 0;
  uint32_t time_ = 0;  // minutes
  uint32_t hits_ = 0;
  uint32_t updates_ = 0;
  std::mutex mutex_;
};

// Which large records of the container are read, and when. Keys are split
// into shards by their fifth byte; a run tracks one shard and moves to the
// next after a run that changed it. Small records are sampled by size.
class ContainerLRU {
 public:
  // Bounds on what a status file or a caller may ask for.
  static constexpr uint32_t kMaxShards = 256;  // the shard comes from one key byte
  static constexpr uint32_t kMaxTableSize = 1u << 20;

  explicit ContainerLRU(const ContainerLRUSettings& settings);
  ~ContainerLRU();

  Error Init(bool allShards);
  void Touch(const Key& key, uint64_t size);
  Error SaveStatus();
  Error LoadStatus();
  uint32_t GetLastAccess(const Key& key, uint64_t size);
  bool Prune(const Key* keys, const LRUKeyInfo* infos, uint8_t* found, uint32_t count);
  void ResetStatistics();
  uint64_t GetTotalEntries() const;

  uint32_t GetNumShards() const { return settings_.numShards; }
  uint32_t GetTableSize() const { return settings_.tableSize; }
  uint32_t GetLargeFileSize() const { return settings_.largeFileSize; }
  uint32_t GetShardIndex() const { return shardIndex_; }
  uint32_t GetHits() const { return hits_.load(); }
  LRUShard* GetShard(uint32_t index) { return index < shards_.size() ? shards_[index].get() : nullptr; }

 private:
  Error StatusPath(std::string* path) const;

  ContainerLRUSettings settings_;
  std::vector<std::unique_ptr<LRUShard>> shards_;
  uint32_t shardIndex_ = 0;
  std::atomic<uint32_t> hits_{0};
  std::atomic<uint32_t> time_{0};
  uint32_t resetTime_ = 0;
  bool loaded_ = false;
};

}  // namespace kavo
