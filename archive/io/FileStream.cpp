/*
 * Carries stream operations out as IORequests sent through the layer stack fixed at allocation.
 * Results come back in the same request, and the methods copy them out. A stream starts with one
 * reference, and the Release that drops the last one sends Close and deletes it, even if Close
 * fails.
 */
#include "archive/io/FileStream.h"

#include <cstdlib>

namespace System_Ulvik {

FileStream* FileStream::Allocate(uint32_t stackFlags) {
  const IOLayer* layers = GetIOStack(stackFlags);
  if (layers == nullptr) return nullptr;
  auto* stream = new FileStream;
  stream->layers = layers;
  stream->refCount.store(1);
  return stream;
}

FileStream* FileStream::Open(uint32_t stackFlags, const char* name, uint32_t openFlags, void* buffer) {
  FileStream* stream = Allocate(stackFlags);
  if (stream == nullptr) return nullptr;
  IORequest request;
  request.code = IO_OPEN;
  request.name = name;
  request.openFlags = openFlags;
  request.buffer = buffer;
  request.blockIndex = -2;
  if (!SendRequest(stream, &request)) {
    // Freed with free, so a layer that sets the name must get it from malloc or its kin.
    std::free(stream->name);
    delete stream;
    return nullptr;
  }
  return stream;
}

bool FileStream::Release(bool* closed) {
  // fetch_sub returns the count before the drop: 2 means another holder remains, and *closed stays
  // untouched; 1 means this was the last.
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  IORequest request;
  request.code = IO_CLOSE;
  const bool ok = SendRequest(this, &request);
  if (closed != nullptr) *closed = ok;
  std::free(name);
  delete this;
  return true;
}

bool FileStream::Read(void* buffer, uint64_t offset, uint32_t* count) {
  IORequest request;
  request.code = IO_READ;
  request.buffer = buffer;
  request.offset = offset;
  // In: bytes wanted. Out: bytes the layers report, or 0 on failure.
  request.count = *count;
  const bool ok = SendRequest(this, &request);
  *count = ok ? request.count : 0;
  return ok;
}

bool FileStream::Write(const void* buffer, uint64_t offset, uint32_t* count) {
  IORequest request;
  request.code = IO_WRITE;
  request.buffer = const_cast<void*>(buffer);
  request.offset = offset;
  request.count = *count;
  const bool ok = SendRequest(this, &request);
  *count = ok ? request.count : 0;
  return ok;
}

bool FileStream::GetSize(uint64_t* size) {
  IORequest request;
  request.code = IO_GET_SIZE;
  // The size comes back in the offset field; on failure *size keeps its old value.
  if (!SendRequest(this, &request)) return false;
  *size = request.offset;
  return true;
}

bool FileStream::Flush() {
  IORequest request;
  request.code = IO_FLUSH;
  return SendRequest(this, &request);
}

bool FileStream::Discard() {
  IORequest request;
  request.code = IO_DISCARD;
  return SendRequest(this, &request);
}

}  // namespace System_Ulvik
