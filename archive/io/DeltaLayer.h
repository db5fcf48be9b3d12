#pragma once

#include <cstdint>
#include <vector>

#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "base/hash/MD5.h"

namespace System_Ulvik {

inline constexpr uint32_t kDeltaHeaderSize = 28;
inline constexpr uint32_t kDeltaHeaderMark = 0x80000000;
// Archive open flag: delta files read as their raw patch bytes.
inline constexpr uint32_t kArchiveRawDelta = 0x2000;

// The state of one delta stream: its patch level and the open source below it.
struct DeltaContext {
  uint32_t deltaSize = 0;   // length of the patch bytes
  uint64_t targetSize = 0;  // the file's size after patching
  bool headerWritten = false;
  std::vector<uint8_t> applied;  // the whole patched file, kept after a partial read
  bool hasApplied = false;
  FileStream* stream = nullptr;
  const IOLayer* layer = nullptr;  // the delta layer's record in the stream's table
  ArchiveFileHandle* sourceCell = nullptr;
  uint64_t position = 0;  // data position of the header; kUnplaced while a new delta has no room
  uint32_t ptchSourceSize = 0;
  uint32_t ptchTargetSize = 0;
  uint8_t sourceMD5[16] = {};
  uint8_t targetMD5[16] = {};
  uint8_t deltaMD5[16] = {};
  Corvanta::Hash::MD5Context runningMD5{};  // of the patch bytes being written
  uint64_t written = 0;                     // patch bytes written so far
  uint64_t allocated = 0;                   // room taken for header and patch, 0 when the stream came placed
};

// Reads a delta file's metadata header and moves its stream onto the delta
// stack; true at once for a stream that has no metadata layer (any more).
bool ReadAndInitializeMetadata(FileStream* stream);

using PatchedFileCallback = void (*)(const uint8_t* bytes, uint32_t sizeLow, uint32_t sizeHigh, ArchiveFileHandle* file,
                                     const uint8_t targetMD5[16]);
void SetPatchedFileCallback(PatchedFileCallback callback);
bool GetDeltaDigests(ArchiveFileHandle* file, uint8_t sourceMD5[16], uint8_t targetMD5[16]);

}  // namespace System_Ulvik
