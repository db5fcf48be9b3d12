/*
 * Answers size, read and write queries by driving one file, with the mutex held throughout so that
 * a seek and its read, or a position check and its write, stay together. Reads may land anywhere,
 * while writes must continue where the file stands.
 */
#include "kavo/FileHandler.h"

namespace kavo {

// Sizes come from the file itself, which may grow while the handler serves it.
FileHandler::FileHandler(IFile* file, const Key& key, uint64_t /*size*/) : file_(file), key_(key) {}

QueryResult FileHandler::Query(const QueryParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  QueryResult result;
  if (params.kind == QA_READ_MAXSIZE) {
    uint64_t size = 0;
    result.error = file_->GetSize(size);
    if (result.error == E_SUCCESS) result.size = size;
    return result;
  }
  if (params.kind & QA_READ_DATA) {
    FileSpan span = params.span;
    if (span.size == kSpanToEnd) {
      uint64_t size = 0;
      if ((result.error = file_->GetSize(size)) != E_SUCCESS) return result;
      if (span.offset > size) return result;
      span.size = size - span.offset;
    }
    // Without a buffer the query is a residency probe, answered with the span's size and no read.
    if (!params.data) {
      if (file_->IsResident(span)) {
        result.bytes = span.size;
      } else {
        result.error = E_NOT_AVAILABLE;
      }
      return result;
    }
    int64_t offset = static_cast<int64_t>(span.offset);
    if ((result.error = file_->Seek(offset, 0)) != E_SUCCESS) return result;
    size_t count = static_cast<size_t>(span.size);
    result.error = file_->Read(params.data, count);
    result.bytes = result.error == E_SUCCESS ? count : 0;
    return result;
  }
  if (params.kind & QA_WRITE_DATA) {
    // Writes never seek: a span that starts anywhere but at the current position is refused before
    // any byte is written.
    if (file_->Tell() != params.span.offset) {
      result.error = E_INVALID_ARGUMENT;
      return result;
    }
    size_t count = static_cast<size_t>(params.span.size);
    result.error = file_->Write(params.data, count);
    return result;
  }
  return result;
}

}  // namespace kavo
