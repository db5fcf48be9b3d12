/*
 * Passes an object written front to back on to a handler, in staged pieces or directly, while
 * hashing it and copying the part that a request asked for. Begin picks the staging memory and
 * allocates the key, Write then takes the bytes in order, and Flush must follow the last Write
 * because a partly filled stage is not stored by itself.
 */
#include "kavo/patch/PatchWriteBuffer.h"

#include <algorithm>
#include <cstring>

namespace kavo {

Error PatchWriteBuffer::Begin(uint64_t totalSize, uint64_t stagingSize) {
  // A request buffer that starts at offset 0 and holds the whole object doubles as staging, which
  // saves the second copy in Write.
  if (requestBuffer_ && requestOffset_ == 0 && requestSize_ >= totalSize) {
    staging_ = requestBuffer_;
    stagingCapacity_ = requestSize_;
    ownedStaging_.reset();
  } else if (stagingSize != 0) {
    ownedStaging_ = std::make_unique<uint8_t[]>(stagingSize);
    staging_ = ownedStaging_.get();
    stagingCapacity_ = stagingSize;
  }
  md5_.Reset();
  if (!handler_) return E_SUCCESS;
  totalSize_ = totalSize;
  QueryParams q;
  q.kind = QA_ALLOC_KEY;
  q.key = key_;
  q.maxSize = totalSize;
  q.context = context_.get();
  return static_cast<Error>(handler_->Query(q).error);
}

Error PatchWriteBuffer::Store(const void* data, uint64_t offset, uint64_t size) {
  QueryParams q;
  q.kind = QA_WRITE_DATA;
  q.key = key_;
  q.span = {offset, size};
  // QueryParams has one mutable pointer for both directions; a write query only reads through it.
  q.data = const_cast<void*>(data);
  q.context = context_.get();
  return static_cast<Error>(handler_->Query(q).error);
}

Error PatchWriteBuffer::Write(const void* data, uint64_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (digest_) md5_.Update(bytes, length);
  if (requestBuffer_ && requestBuffer_ != staging_) {
    // Copies the overlap of this piece and the requested range. With position 100, length 50 and a
    // request at 120 for 100 bytes, from is 120 and to is 150, so 30 bytes go from bytes + 20 to
    // the buffer's start.
    uint64_t from = std::max(position_, requestOffset_);
    uint64_t to = std::min(position_ + length, requestOffset_ + requestSize_);
    if (from < to) std::memcpy(requestBuffer_ + (from - requestOffset_), bytes + (from - position_), to - from);
  }
  if (stagingCapacity_ == 0) {
    Error e = handler_ ? Store(bytes, position_, length) : E_SUCCESS;
    position_ += length;
    return e;
  }
  while (length > 0) {
    uint64_t room = flushedPosition_ + stagingCapacity_ - position_;
    uint64_t n = std::min(room, length);
    std::memcpy(staging_ + (position_ - flushedPosition_), bytes, n);
    position_ += n;
    bytes += n;
    length -= n;
    if (position_ == flushedPosition_ + stagingCapacity_) {
      if (Error e = Flush(); e != E_SUCCESS) return e;
    }
  }
  return E_SUCCESS;
}

Error PatchWriteBuffer::Flush() {
  Error e = E_SUCCESS;
  if (stagingCapacity_ != 0 && position_ != flushedPosition_ && handler_)
    e = Store(staging_, flushedPosition_, position_ - flushedPosition_);
  // Moves on even after a failed store, so the stage is free again and those bytes are not
  // retried.
  flushedPosition_ = position_;
  return e;
}

bool PatchWriteBuffer::Digest(uint8_t out[16]) {
  if (!digest_) return false;
  md5_.Final(out);
  return true;
}

// Bypasses the position, the digest and the request buffer.
Error PatchWriteBuffer::WriteAt(const void* data, uint64_t offset, uint64_t size) {
  if (!handler_) return E_SUCCESS;
  return Store(data, offset, size);
}

}  // namespace kavo
