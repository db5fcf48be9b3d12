/*
 * Wraps a handler's Query for tests. Ask fills the parameters, and the span form of Read and
 * StoreWhole go through it; the string form of Read builds its own query so that it can own the
 * buffer.
 */
#include "kavo/testsupport/QueryRead.h"

namespace kavo::test {

std::string Read(IQueryHandler* handler, const Key& key, uint64_t size, uint32_t flags, Error* error) {
  std::string out(size, '\0');
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = key;
  q.span = {0, size};
  q.data = out.data();
  q.flags = flags;
  const QueryResult r = handler->Query(q);
  if (error) *error = static_cast<Error>(r.error);
  // A failed query gives the same empty string as a read of no bytes; only `error` tells them
  // apart.
  if (r.error != E_SUCCESS) return std::string();
  out.resize(r.bytes);
  return out;
}

QueryResult Ask(IQueryHandler& handler, uint32_t kind, const Key& key, FileSpan span, void* data, uint32_t flags,
                uint64_t maxSize) {
  QueryParams q;
  q.kind = kind;
  q.key = key;
  q.span = span;
  q.data = data;
  q.flags = flags;
  q.maxSize = maxSize;
  return handler.Query(q);
}

QueryResult Read(IQueryHandler* handler, const Key& key, FileSpan span, void* out, uint32_t flags, uint32_t kind) {
  return Ask(*handler, kind, key, span, out, flags);
}

bool StoreWhole(IQueryHandler* handler, const Key& key, const std::vector<uint8_t>& data) {
  // Both kinds go in one query, with the data's size as span length and as maxSize. The cast is
  // needed because the query's data pointer is not const.
  return Ask(*handler, QA_ALLOC_KEY | QA_WRITE_DATA, key, {0, data.size()}, const_cast<uint8_t*>(data.data()), 0,
             data.size())
             .error == E_SUCCESS;
}

}  // namespace kavo::test
