#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo {

// Decryption keys by key id. The decoders borrow a service; they never own it.
class IKeyService {
 public:
  virtual ~IKeyService() = default;
  // The size of the key found (0 for none); at most capacity bytes are copied
  // when buffer is not null.
  virtual size_t GetKey(const void* id, size_t idSize, void* buffer, size_t capacity, uint32_t flags) = 0;
  virtual int GetKind() = 0;
};

}  // namespace kavo
