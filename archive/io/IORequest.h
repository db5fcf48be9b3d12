#pragma once

#include <cstdint>

namespace System_Ulvik {

struct FileStream;

// Operation codes: 8 plus 4 times the operation's slot in a layer table.
enum IOCode : uint32_t {
  IO_OPEN = 8,
  IO_CLOSE = 12,
  IO_READ = 16,
  IO_WRITE = 20,
  IO_FLUSH = 24,
  IO_GET_SIZE = 28,
  IO_SET_SIZE = 32,
  IO_SET_POSITION = 36,
  IO_REOPEN = 40,
  IO_DISCARD = 44,
  IO_GET_PHYSICAL_ADDRESS_SPAN = 48,
};

inline constexpr uint32_t kOperationCount = 11;

constexpr uint32_t SlotOf(uint32_t code) { return (code - 8) / 4; }
constexpr bool IsValidCode(uint32_t code) { return code >= 8 && code <= 48 && code % 4 == 0; }

// One request travelling down a stream's layers; all fields zero unless set.
struct IORequest {
  uint32_t code = 0;
  FileStream* stream = nullptr;
  const char* name = nullptr;
  const char* alternateName = nullptr;  // opened instead of name by the operating-system layer
  uint32_t openFlags = 0;               // GetPhysicalAddressSpan: low byte = local only
  uintptr_t reserved[2] = {0, 0};
  const void* entry = nullptr;
  int32_t blockIndex = 0;
  void* buffer = nullptr;
  uint64_t offset = 0;  // GetSize / SetSize: the size
  uint32_t count = 0;   // in: bytes asked; out: bytes done
};

}  // namespace System_Ulvik
