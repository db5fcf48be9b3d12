#pragma once

#include <cstdint>

#include "kavo/FileSpan.h"

namespace kavo {

enum FileInfoFlags : uint32_t {
  FI_TIME_VALID = 0x1,
  FI_SIZE_VALID = 0x2,
  FI_ENTRY_INDEX_VALID = 0x4,
  FI_RESIDENT_SPANS_VALID = 0x8,
};

// Modes of IFileTree::OpenFile. The low two bits 0 also mean read.
enum OpenMode : uint32_t {
  OPEN_READ = 0x1,
  OPEN_WRITE = 0x2,
  OPEN_READ_WRITE = 0x3,
  OPEN_CREATE = 0x4,
};

// Flags of IFileTree::OpenSubtree.
enum SubtreeFlags : uint32_t {
  SUBTREE_READ = 0x1,
  SUBTREE_WRITE = 0x2,
  SUBTREE_CREATE = 0x4,
  SUBTREE_EXCLUSIVE = 0x8,
};

struct FileInfo {
  uint32_t flags = 0;
  bool isDirectory = false;
  uint64_t modificationTime = 0;  // microseconds since 1970-01-01 UTC
  uint64_t size = 0;
  uint64_t entryIndex = 0;
  // A residency request: where resident ranges of residencyQuery are reported.
  FileSpan* residentSpans = nullptr;
  FileSpan residencyQuery{0, kSpanToEnd};
  uint32_t residentSpanCapacity = 0;
  uint32_t residentSpanCount = 0;
};

}  // namespace kavo
