#pragma once

// The content-library core types the encoding layer builds on. Until the core
// headers are part of the tree this file carries the least of them the
// encoding code needs; it switches to the core's own headers as they appear.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if __has_include("kavo/Error.h")
#include "kavo/Error.h"
#else
namespace kavo {
enum Error : int {
  E_CANCEL = -1, E_SUCCESS = 0, E_FAILURE = 1, E_INVALID_ARGUMENT = 2, E_UNSUPPORTED_QUERY_TYPE = 3,
  E_INVALID_KEY_FORMAT = 4, E_NOT_FOUND = 5, E_NOT_AVAILABLE = 6, E_EXISTS = 7, E_DELETED = 8,
  E_IS_DIRECTORY = 9, E_NOT_DIRECTORY = 10, E_END = 11, E_ACCESS_DENIED = 12, E_INSUFFICIENT_CAPACITY = 13,
  E_DISK_FULL = 14, E_IO_ERROR = 15, E_DATA_ERROR = 16, E_INTERNAL_DATA_ERROR = 17, E_MISSING_CRYPTKEY = 18,
  E_INVALID_PANGOLINKEY = 19, E_NOT_VERIFIED = 20, E_NOT_ALIGNED = 21, E_ASYNC = 22, E_INVALID_PATH = 23,
  E_ROLLBACK = 24, E_STORAGE_INIT = 25, E_INVALID_SEGMENT = 26, E_BUSY = 27,
};
const char* GetErrorName(int code);
}  // namespace kavo
#define KAVO_ENCODING_PENDING_ERROR 1
#endif

#if __has_include("kavo/FileSpan.h")
#include "kavo/FileSpan.h"
#else
namespace kavo {
struct FileSpan {
  uint64_t offset = 0;
  uint64_t size = 0;
  friend bool operator==(const FileSpan&, const FileSpan&) = default;
};
}  // namespace kavo
#endif

#if __has_include("kavo/Key.h")
#include "kavo/Key.h"
#else
namespace kavo {
struct Key {
  uint8_t size = 0;
  uint8_t bytes[23] = {};
  Key() = default;
  Key(const void* data, size_t n) {
    if (n > sizeof bytes) __builtin_trap();
    std::memcpy(bytes, data, n);
    size = static_cast<uint8_t>(n);
  }
  friend bool operator==(const Key& a, const Key& b) {
    return a.size == b.size && std::memcmp(a.bytes, b.bytes, a.size) == 0;
  }
};
}  // namespace kavo
#define KAVO_ENCODING_PENDING_KEY 1
#endif

#if __has_include("kavo/IKeyService.h")
#include "kavo/IKeyService.h"
#else
namespace kavo {
class IKeyService {
 public:
  virtual ~IKeyService() = default;
  // The size of the key named by the id (0 when unknown); copies at most
  // `capacity` bytes into `out` unless it is null.
  virtual size_t GetKey(const uint8_t* id, size_t idSize, uint8_t* out, size_t capacity, uint32_t flags) = 0;
  virtual int GetKind() = 0;
};
}  // namespace kavo
#endif

namespace kavo::encoding {
// The one place that knows how a key stores its bytes.
inline const uint8_t* KeyBytes(const Key& k) { return k.bytes; }
inline size_t KeyLength(const Key& k) { return k.size; }
inline Key MakeKey(const uint8_t* data, size_t n) { return Key(data, n); }
}  // namespace kavo::encoding
