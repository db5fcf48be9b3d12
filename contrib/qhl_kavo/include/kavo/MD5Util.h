#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kavo/Error.h"
#include "kavo/Key.h"

namespace kavo {

// MD5 of a file read in chunks of chunkSize bytes. The cancel flag is tested
// after each chunk (E_CANCEL). The digest is always written; callers ignore it
// unless the result is E_SUCCESS.
Error ComputeFileMD5(uint8_t digest[16], const char* path, size_t chunkSize, const std::atomic<bool>* cancel);
// As above; the key becomes the digest only on success.
Error ComputeFileMD5Key(Key& key, const char* path, size_t chunkSize, const std::atomic<bool>* cancel);

void ComputeMD5(uint8_t digest[16], const void* data, size_t length);
Key ComputeMD5Key(Key& key, const void* data, size_t length);

}  // namespace kavo
