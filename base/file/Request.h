#pragma once

#include <cstdint>

#include "base/file/DirectoryEntry.h"
#include "base/file/FileInfo.h"

namespace Corvanta::File {

struct Handle;

// Operation codes: four times the operation's slot in a layer table.
enum OpCode : int32_t {
  OP_IS_SPARSE_SUPPORTED = 0,
  OP_SET_WORKING_DIRECTORY = 4,
  OP_CLOSE = 8,
  OP_RESERVED = 12,
  OP_GET_WORKING_DIRECTORY = 16,
  OP_PROCESS_DIRECTORY = 20,
  OP_GET_PATH_TYPE = 24,
  OP_FLUSH = 28,
  OP_GET_FILE_INFO = 32,
  OP_GET_FREE_SPACE = 36,
  OP_GET_POSITION = 40,
  OP_GET_ROOT_LENGTH = 44,
  OP_IS_ABSOLUTE_PATH = 48,
  OP_IS_FILE_IN_USE = 52,
  OP_GET_ABSOLUTE_PATH = 56,
  OP_CREATE_DIRECTORY = 60,
  OP_MOVE = 64,
  OP_COPY = 68,
  OP_OPEN = 72,
  OP_READ = 76,
  OP_READ_AT = 80,
  OP_REMOVE_DIRECTORY = 84,
  OP_SET_CACHING = 88,
  OP_SET_END_OF_FILE = 92,
  OP_SET_ATTRIBUTES = 96,
  OP_SET_POSITION = 100,
  OP_SET_SPARSE = 104,
  OP_SET_ZERO_RANGE = 108,
  OP_DELETE = 112,
  OP_WRITE = 116,
  OP_WRITE_AT = 120,
  OP_SHUTDOWN = 124,
};

constexpr int kSlotCount = 32;
constexpr int SlotOf(int32_t code) { return code / 4; }

// Selector bits of OP_SET_ATTRIBUTES.
constexpr uint32_t SELECT_ATTRIBUTES = 0x04;
constexpr uint32_t SELECT_MODIFICATION_TIME = 0x10;

// Seek origins.
enum Origin : int32_t {
  ORIGIN_BEGIN = 0,
  ORIGIN_CURRENT = 1,
  ORIGIN_END = 2,
};

// One record for every operation, built on the caller's stack. Each operation
// uses only the fields it names; the rest stay as the front end left them.
struct Request {
  int32_t op = 0;
  const char* path = nullptr;
  const char* secondPath = nullptr;  // destination of Move and Copy
  Handle* handle = nullptr;          // the open-file record of the layer that opened it
  FileInfo* info = nullptr;          // answer of queries; a layer may point it at its own record
  FileInfo inlineInfo;               // target of path queries, source of SetAttributes
  uint32_t infoSelector = 0;
  int32_t infoValue = 0;  // queries store -1; no layer reads it
  int32_t mode = 0;       // open mode, caching mode, or the no-follow flag of a listing
  void* buffer = nullptr;
  int32_t count = 0;  // bytes asked for on entry, bytes done on return
  int64_t value = 0;  // offset, size or 64-bit result
  int64_t length = 0;
  int32_t origin = 0;
  char* outBuffer = nullptr;
  int32_t outSize = 0;
  uint8_t parents = 0;
  uint8_t resolveLinks = 0;
  void* userData = nullptr;
  DirectoryCallback callback = nullptr;
  uint8_t listingReserved = 0;
  uint8_t overwrite = 0;
  uint8_t clearMask = 0;
  uint8_t sparseFlag = 0;
  uint8_t sparseResult = 0;
  int32_t flags = 0;
};

}  // namespace Corvanta::File
