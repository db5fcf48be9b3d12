#pragma once

#include <cstdint>
#include <memory>

#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"

#include "archive/frame/Archive.h"

// Writes the user-data header at the start of a new archive's stream and
// places the archive header behind the area.
bool ReserveUserData(Archive* archive, uint32_t size);

// Writes the chunk digests of the user data behind it, for an archive made
// here whose area has room for them; true when there is nothing to write.
bool WriteUserDataDigests(Archive* archive);

// A handle to write the user data of an archive being created (or a
// "(user data)" file of a folder archive or a view).
bool SFileCreateArchiveUserData(ArchiveHandle handle, uint32_t size, ArchiveFileHandle** file);

// A file handle on the caller-defined bytes in front of the archive header
// (or on the "(user data)" file of a folder archive or a view).
bool SFileOpenArchiveUserData(ArchiveHandle handle, ArchiveFileHandle** file);

// A copy of "(patch_metadata)": the content and a zero byte. Up to 4,096
// bytes stay inline; more move to the heap.
class PatchMetadataBuffer {
 public:
  static constexpr uint32_t kInline = 4096;
  uint32_t length() const { return length_; }
  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  uint8_t* data() { return heap_ ? heap_.get() : inline_; }
  // Keeps the first min(old, new) bytes.
  void Resize(uint32_t length);

 private:
  uint32_t length_ = 0;
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t inline_[kInline] = {};
};

// Loads the archive's "(patch_metadata)" once; false (and tried again on
// the next call) when it is missing or unreadable.
bool SFileGetPatchMetadata(ArchiveHandle handle, PatchMetadataBuffer* metadata);
