#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/frame/ArchiveHandle.h"

class Archive;
struct NameListEntry;

namespace Corvanta::Ulvik {

// The set of reported directories hashes with FNV-1a.
struct Fnv1aTextHash {
  size_t operator()(const std::string& text) const;
};

enum EnumeratorFlags : uint32_t {
  kEnumerateRecursive = 0x1,
  kEnumerateFiles = 0x2,
  kEnumerateDirectories = 0x4,
  kEnumerateDeleted = 0x8,
  kEnumerateBlockOrder = 0x10,
};

enum EnumeratorState : int32_t {
  kEnumerationEnd = 0,
  kEnumerationEndIncomplete = 1,
  kEnumeratedFile = 2,
  kEnumeratedDirectory = 3,
  kEnumeratedDeleted = 4,
  kEnumerationBufferTooSmall = 6,
};

// Lists the names of an archive below a prefix, one per call, relative to
// the prefix with '\\' separators.
class Enumerator {
 public:
  Enumerator(ArchiveHandle handle, const char* prefix, uint32_t flags);
  virtual ~Enumerator();
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  virtual bool Start() = 0;
  virtual int32_t Next(char* buffer, uint32_t size) = 0;
  virtual bool Restart(const char* directory);
  virtual void SetPrefix(const char* text);

 protected:
  Archive* archive_ = nullptr;
  uint32_t flags_ = 0;
  std::string prefix_;
};

// Over the archive's name list.
class UVKEnumerator : public Enumerator {
 public:
  UVKEnumerator(ArchiveHandle handle, const char* prefix, uint32_t flags);
  ~UVKEnumerator() override;
  bool Start() override;
  int32_t Next(char* buffer, uint32_t size) override;
  bool Restart(const char* directory) override;

 protected:
  // The entries walked; the name list, or a block-ordered copy.
  virtual const std::vector<NameListEntry>& Entries() const;
  int32_t NextOf(const std::vector<NameListEntry>& entries, char* buffer, uint32_t size);
  bool NextUnreportedDirectory(const char* name, std::string* directory);
  // Loads the name list (archive mutex held); returns whether it is complete.
  bool AcquireEntries();
  void ResetReported(const std::string& prefix);

  bool started_ = false;
  bool complete_ = false;
  // Whether names are looked up as they are listed: only a delete marker
  // found for a name changes what is reported.
  bool lookUp_ = true;
  uint32_t markerStoresSeen_ = 0;
  size_t position_ = 0;
  std::unordered_set<std::string, Fnv1aTextHash> reported_;
};

// The same in block-table order.
class UVKEnumeratorBlockOrder : public UVKEnumerator {
 public:
  using UVKEnumerator::UVKEnumerator;
  bool Start() override;
  int32_t Next(char* buffer, uint32_t size) override;

 protected:
  const std::vector<NameListEntry>& Entries() const override;

 private:
  std::vector<NameListEntry> ordered_;
};

// Over a folder archive's folder on disk.
class OnDiskEnumerator : public Enumerator {
 public:
  using Enumerator::Enumerator;
  bool Start() override;
  int32_t Next(char* buffer, uint32_t size) override;

 private:
  bool List(const std::string& directory);
  int32_t Emit(const std::string& path, char* buffer, uint32_t size);

  std::deque<std::string> files_;
  std::deque<std::string> directories_;
};

int32_t EnumeratorNext(Enumerator* enumerator, char* buffer, uint32_t size);

}  // namespace Corvanta::Ulvik

bool SFileOpenArchiveEnumerator(ArchiveHandle handle, const char* prefix, uint32_t flags,
                                Corvanta::Ulvik::Enumerator** enumerator);
bool SFileCloseArchiveEnumerator(Corvanta::Ulvik::Enumerator* enumerator);
bool SFileRestartEnumerator(Corvanta::Ulvik::Enumerator* enumerator, const char* directory);
