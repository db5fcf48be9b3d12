/*
 * Turns one read query into a string: the buffer is sized first, filled by the handler as raw
 * memory, then cut to the bytes reported.
 */
#include "testsupport/QueryRead.h"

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
  if (r.error != E_SUCCESS) return std::string();
  out.resize(r.bytes);
  return out;
}

}  // namespace kavo::test
