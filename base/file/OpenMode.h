#pragma once

#include <cstdint>

namespace Corvanta::File {

// Bits of the open mode.
enum OpenMode : int32_t {
  MODE_READ = 0x1,
  MODE_WRITE = 0x2,
  MODE_READ_SHARED = 0x4,   // a writing open with it is exempt from the exclusive lock
  MODE_WRITE_SHARED = 0x8,  // every information query re-reads the file's status
  MODE_NO_CACHE = 0x40,
  MODE_DELETE_ON_OPEN = 0x80,
  MODE_TRUNCATE = 0x100,
  MODE_APPEND = 0x200,  // positioned at the end after opening
  MODE_CREATE_TRUNCATE = 0x400,
  MODE_EXCLUSIVE_CREATE = 0x800,
  MODE_EXISTING = 0x1000,
  MODE_PREALLOCATE_FAST = 0x2000,
  MODE_PREALLOCATE_SLOW = 0x4000,
  // Takes an exclusive lock on the file, held while the handle is open, and
  // fails at once when another open of it holds one (in this process or
  // another); the file is emptied only once the lock is held.
  MODE_LOCK_EXCLUSIVE = 0x10000,
};

// Modes the system opens files with.
constexpr int32_t MODE_READ_EXISTING = MODE_EXISTING | MODE_READ;                            // 0x1001
constexpr int32_t MODE_READ_EXISTING_SHARED = MODE_EXISTING | MODE_READ_SHARED | MODE_READ;  // 0x1005
constexpr int32_t MODE_UPDATE_EXISTING_SHARED = MODE_EXISTING | 0xF;                         // 0x100F
constexpr int32_t MODE_WRITE_NEW = MODE_CREATE_TRUNCATE | MODE_WRITE;                        // 0x402
constexpr int32_t MODE_UPDATE_NEW = MODE_CREATE_TRUNCATE | MODE_WRITE | MODE_READ;           // 0x403
constexpr int32_t MODE_WRITE_EXCLUSIVE = MODE_EXCLUSIVE_CREATE | MODE_WRITE_NEW;             // 0xC02
constexpr int32_t MODE_UPDATE_EXCLUSIVE = MODE_EXCLUSIVE_CREATE | MODE_UPDATE_NEW;           // 0xC03
constexpr int32_t MODE_PROBE_IN_USE = MODE_EXISTING | MODE_WRITE_SHARED | MODE_WRITE;        // 0x100A

}  // namespace Corvanta::File
