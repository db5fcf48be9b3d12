/*
 * Serves reads and writes from one owned block of memory, clipping each span to the block so that
 * a copy cannot leave it.
 */
#include "kavo/MemoryBufferHandler.h"

#include <cstring>
#include <utility>

#include "base/log/crv/Record.h"

namespace kavo {

namespace {
constexpr const char* kChannel = "MemoryBufferHandler";
}

// The size is tested on data_ after the move, so data_ must be initialised first; a null buffer
// counts as empty whatever size is passed.
MemoryBufferHandler::MemoryBufferHandler(std::unique_ptr<uint8_t[]> data, uint64_t size)
    : data_(std::move(data)), size_(data_ ? size : 0) {}

void MemoryBufferHandler::SetBuffer(std::unique_ptr<uint8_t[]> data, uint64_t size) {
  data_ = std::move(data);
  size_ = data_ ? size : 0;
}

QueryResult MemoryBufferHandler::Query(const QueryParams& params) {
  QueryResult result;
  FileSpan clipped = params.span.Clip(size_);
  if (params.kind & QA_WRITE_DATA) {
    result.size = size_;
    if (!params.data) return result;
    // Subtracting after the offset check avoids the overflow of offset + size: with size_ 100 and
    // offset 90, a span of 11 fails against the 10 left.
    if (params.span.offset > size_ || params.span.size > size_ - params.span.offset) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Exceeded memory boundary: (%d, %d)")
          .AddUInt64(params.span.offset)
          .AddUInt64(params.span.size)
          .Emit();
      // Only the part that fits is stored; say so instead of claiming the lot.
      result.error = E_DISK_FULL;
    }
    if (clipped.size) std::memcpy(data_.get() + clipped.offset, params.data, clipped.size);
    result.bytes = clipped.size;
    return result;
  }
  if ((params.kind & (QA_READ_DATA | QA_READ_MAXSIZE)) && params.data) {
    if (clipped.size) std::memcpy(params.data, data_.get() + clipped.offset, clipped.size);
    result.bytes = clipped.size;
    result.size = size_;
  }
  return result;
}

}  // namespace kavo
