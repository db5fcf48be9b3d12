/*
 * Reads one key through a handler with stored flags and context: Issue requests the whole key
 * without a buffer, and ReadChunk copies one span into the caller's buffer.
 */
#include "kavo/patch/PatchQuery.h"

namespace kavo {

QueryResult PatchQuery::Issue() {
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = key_;
  q.span = kWholeKeySpan;
  q.flags = flags_;
  q.context = context_.get();
  return handler_->Query(q);
}

QueryResult PatchQuery::ReadChunk(void* buffer, uint64_t offset, uint64_t size, uint32_t kind) {
  QueryParams q;
  q.kind = kind;
  q.key = key_;
  q.span = {offset, size};
  q.data = buffer;
  q.flags = flags_;
  q.context = context_.get();
  return handler_->Query(q);
}

}  // namespace kavo
