/*
 * Backs a stream with a block of heap memory: a request's offset and count address bytes of the
 * MemoryBuffer that hangs on the stream. Open either borrows the buffer passed in the request or
 * allocates one, and the ownsMemory flag it sets decides whether Close frees it. Writes past the
 * end and explicit size changes both go through Resize, so the buffer's size and its allocation
 * change together.
 */
#include <cstdlib>
#include <cstring>

#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"

namespace System_Ulvik {
namespace {

constexpr uint32_t kDefaultSize = 0x8000;

// Sizes have to fit the 32-bit size field, so 4 GiB and more are refused. When realloc fails, the
// old block and the old size stay valid.
bool Resize(MemoryBuffer* memory, uint64_t size) {
  if (size >= (1ull << 32)) return false;
  // realloc may return null for a size of 0, which the test below would take for a failure.
  if (size == 0) {
    std::free(memory->bytes);
    memory->bytes = nullptr;
    memory->size = 0;
    return true;
  }
  void* grown = std::realloc(memory->bytes, size);
  if (grown == nullptr) return false;
  memory->bytes = static_cast<uint8_t*>(grown);
  memory->size = static_cast<uint32_t>(size);
  return true;
}

bool Open(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  if (request->buffer != nullptr) {
    stream->memory = static_cast<MemoryBuffer*>(request->buffer);
    stream->ownsMemory = false;
  } else {
    // A buffer of its own, zero-filled so that a read never returns stale heap bytes.
    auto* memory = new MemoryBuffer;
    memory->bytes = static_cast<uint8_t*>(std::calloc(kDefaultSize, 1));
    if (memory->bytes == nullptr) {
      delete memory;
      return false;
    }
    memory->size = kDefaultSize;
    stream->memory = memory;
    stream->ownsMemory = true;
  }
  stream->position = 0;
  return true;
}

bool Close(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  if (stream->ownsMemory && stream->memory != nullptr) {
    std::free(stream->memory->bytes);
    delete stream->memory;
  }
  stream->memory = nullptr;
  stream->ownsMemory = false;
  return true;
}

bool Read(const IOLayer*, IORequest* request) {
  MemoryBuffer* memory = request->stream->memory;
  if (memory == nullptr || request->offset > memory->size) return false;
  const uint64_t left = memory->size - request->offset;
  // A read may come up short: 20 bytes asked at offset 90 of a 100-byte buffer become 10. At
  // exactly the end the count is 0 and the call still succeeds.
  const uint32_t count = left < request->count ? static_cast<uint32_t>(left) : request->count;
  if (count > 0) std::memcpy(request->buffer, memory->bytes + request->offset, count);
  request->count = count;
  return true;
}

bool Write(const IOLayer*, IORequest* request) {
  MemoryBuffer* memory = request->stream->memory;
  if (memory == nullptr) return false;
  const uint64_t end = request->offset + request->count;
  // The second test catches a sum that wrapped round 64 bits, which would otherwise look like a
  // small end.
  if (end >= (1ull << 32) || end < request->offset) return false;
  if (end > memory->size && !Resize(memory, end)) return false;
  if (request->count > 0) std::memcpy(memory->bytes + request->offset, request->buffer, request->count);
  return true;
}

bool Flush(const IOLayer*, IORequest*) { return true; }

bool GetSize(const IOLayer*, IORequest* request) {
  if (request->stream->memory == nullptr) return false;
  request->offset = request->stream->memory->size;
  return true;
}

bool SetSize(const IOLayer*, IORequest* request) {
  return request->stream->memory != nullptr && Resize(request->stream->memory, request->offset);
}

}  // namespace

const LayerDefinition kMemoryLayer = {
    IOSTACK_MEMORY, {Open, Close, Read, Write, Flush, GetSize, SetSize, nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Ulvik
