#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo/Key.h"
#include "kavo/Path.h"

namespace kavo {

// Reads a decoded KVFS manifest in place: a path tree whose leaves name file
// entries, each a list of spans of container files. Never copies or changes
// the bytes, and never reads outside them: a bound that would be crossed is
// logged and answered as "not found" or a default record.
class VFSManifestReader {
 public:
  static constexpr uint32_t kMinHeaderSize = 38, kWriteHeaderSize = 46;
  static constexpr uint32_t kFlagCKey = 1, kFlagWrite = 2, kFlagPatch = 4;
  static constexpr uint32_t kNone = 0xffffffffu;

  enum FileEntryStatus : uint32_t { kInvalid = 0, kPresent = 1, kDeleted = 2 };
  struct FileEntryInfo {
    FileEntryStatus status = kInvalid;
    uint32_t spanCount = 0;
  };
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t containerFile = kNone;
  };
  struct ContainerFileEntry {
    Key eKey;
    uint32_t eSize = 0;
    uint32_t eSpec = kNone;
    Key cKey;
    uint32_t cSize = 0;
    uint8_t patchRecordCount = 0;
  };
  struct PatchRecord {
    Key baseEKey;
    uint32_t baseSize = 0;
    Key patchKey;
    uint32_t patchSize = 0;
    uint8_t flags = 0xff;
  };
  struct WalkEntry {
    uint32_t node = 0;  // value offset in the path table
    uint32_t end = 0;   // end of the range this level walks
    bool visited = false;
    PathFragment fragment;
  };
  struct WalkState {
    Path path;
    uint32_t reported = 0;
    uint32_t capacity = 0;
    std::vector<WalkEntry> stack;
  };

  VFSManifestReader(const uint8_t* bytes, size_t size);

  bool ReadHeader();
  bool IsValid() const { return valid_; }
  uint32_t GetFlags() const { return flags_; }
  uint32_t GetMaxDepth() const { return maxDepth_; }

  // The value the path leads to (a file entry offset, or an inner node's
  // value with bit 31 set), or -1. `rest` gets the node's name beyond the path.
  int32_t Lookup(const Path& path, Path* rest, int64_t* nodeValueOffset) const;
  int32_t ReadValue(uint32_t nodeValueOffset) const;
  // For an inner node whose first child has the empty name: that child's
  // value (and the offset moves to it); else -1.
  int32_t GetOwnFileEntry(uint32_t* nodeValueOffset) const;

  FileEntryInfo GetFileEntryStatus(uint32_t offset) const;
  uint64_t GetFileSize(uint32_t offset) const;
  Span GetSpan(uint32_t offset, uint32_t index) const;
  // `next` (when given) becomes the following entry's offset, 0 after the last.
  ContainerFileEntry GetContainerFileEntry(uint32_t offset, uint32_t* next) const;
  PatchRecord GetPatchRecord(uint32_t offset, uint32_t index) const;
  std::string GetESpec(uint32_t offset) const;

  bool WalkInit(WalkState* state, uint32_t nodeValueOffset, const Path& startName) const;
  bool WalkInitAtRoot(WalkState* state) const;
  // The next path below the start (directories before their content); the
  // invalid path once the walk is over. False on a damaged table.
  bool WalkNext(WalkState* state, Path* name, bool skipChildren) const;

 private:
  const uint8_t* PathTable() const { return bytes_ + pathOffset_; }
  uint32_t Be32(const uint8_t* p) const;
  uint32_t ReadBe(const uint8_t* p, uint32_t width) const;
  bool ReadName(uint32_t* pos, uint32_t end, Path* name) const;
  bool MatchName(uint32_t* pos, uint32_t end, const Path& path, uint32_t* i, uint32_t* o, bool first) const;
  uint32_t FileEntryBytes(uint32_t count) const { return 1 + count * (8 + refWidth_); }

  const uint8_t* bytes_;
  size_t size_;
  bool valid_ = false;
  uint32_t flags_ = 0;
  uint32_t eKeySize_ = 0, pKeySize_ = 0;
  uint32_t pathOffset_ = 0, pathSize_ = 0;
  uint32_t fileOffset_ = 0, fileSize_ = 0;
  uint32_t containerOffset_ = 0, containerSize_ = 0;
  uint32_t maxDepth_ = 0;
  uint32_t eSpecOffset_ = 0, eSpecSize_ = 0;
  uint32_t refWidth_ = 1, eSpecWidth_ = 0;
};

}  // namespace kavo
