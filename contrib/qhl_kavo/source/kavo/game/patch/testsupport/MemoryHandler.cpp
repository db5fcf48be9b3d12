/*
 * Answers queries from maps held in memory, so that tests can see what a layer above asks for and
 * make it fail. Query logs the request, applies the injected errors, then either allocates and
 * writes or reads, fetching from the remote map where allowed. One mutex guards the maps and the
 * log, and the accessors return copies, so a result stays valid while other threads go on
 * querying.
 */
#include "kavo/game/patch/testsupport/MemoryHandler.h"

#include <algorithm>
#include <cstring>

namespace kavo::testing {

void MemoryHandler::Put(const Key& key, const Bytes& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_[key] = data;
}
void MemoryHandler::PutRemote(const Key& key, const Bytes& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  remote_[key] = data;
}
void MemoryHandler::FailKey(const Key& key, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[key] = error;
}
void MemoryHandler::FailBeyond(const Key& key, uint32_t kinds, uint64_t offset, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  beyond_[key] = {kinds, offset, error};
}
bool MemoryHandler::Has(const Key& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_.count(key) != 0;
}
MemoryHandler::Bytes MemoryHandler::Get(const Key& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = local_.find(key);
  return it == local_.end() ? Bytes() : it->second;
}
std::vector<QueryParams> MemoryHandler::Queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}
std::vector<QueryParams> MemoryHandler::QueriesFor(const Key& key) const {
  std::vector<QueryParams> out;
  // Takes the lock only inside Queries(), since std::mutex must not be locked twice by one thread.
  for (const QueryParams& q : Queries())
    if (q.key == key) out.push_back(q);
  return out;
}
void MemoryHandler::ClearQueries() {
  std::lock_guard<std::mutex> lock(mutex_);
  queries_.clear();
}

QueryResult MemoryHandler::Query(const QueryParams& q) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged before the injected errors are looked up, so failed queries count too.
  queries_.push_back(q);
  QueryResult r;
  if (auto f = failures_.find(q.key); f != failures_.end()) {
    r.error = f->second;
    return r;
  }
  if (auto b = beyond_.find(q.key); b != beyond_.end() && q.data && (q.kind & b->second.kinds)) {
    // kSpanToEnd is kept as it is, because adding an offset to it could overflow. With a limit of
    // 100, the span {90, 10} ends at 100 and passes, while {90, 11} fails.
    const uint64_t end = q.span.size == kSpanToEnd ? kSpanToEnd : q.span.offset + q.span.size;
    if (end > b->second.offset) {
      r.error = b->second.error;
      return r;
    }
  }
  if (q.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) {
    // Allocating a key again at its size keeps what was written, as a store does
    // for every piece of an object written in order.
    if (q.kind & QA_ALLOC_KEY) {
      Bytes& stored = local_[q.key];
      // A different size discards the old content and leaves zero bytes.
      if (stored.size() != q.maxSize) stored.assign(q.maxSize, '\0');
    }
    if (q.kind & QA_WRITE_DATA) {
      // Runs after the allocation above, so one query can allocate and write. A write alone needs
      // a key that is already held.
      auto it = local_.find(q.key);
      if (it == local_.end()) {
        r.error = E_NOT_FOUND;
        return r;
      }
      if (!q.data) {
        if (q.flags & QF_NOT_RESIDENT) local_.erase(it);
        return r;
      }
      // Clipping keeps the write inside the allocated size: a write never grows an object, and
      // r.bytes tells how much was taken.
      FileSpan s = q.span.Clip(it->second.size());
      std::memcpy(it->second.data() + s.offset, q.data, s.size);
      r.bytes = s.size;
    }
    return r;
  }
  auto it = local_.find(q.key);
  if (it == local_.end() && !(q.flags & QF_LOCAL_ONLY)) {
    // The remote bytes are copied into local_, so later reads with QF_LOCAL_ONLY find the key as
    // well.
    if (auto rem = remote_.find(q.key); rem != remote_.end()) it = local_.emplace(q.key, rem->second).first;
  }
  if (it == local_.end()) {
    r.error = E_NOT_FOUND;
    return r;
  }
  const Bytes& data = it->second;
  FileSpan s = q.span.Clip(data.size());
  // Without a buffer nothing is copied, yet r.bytes still reports the clipped length.
  if ((q.kind & QA_READ_DATA) && q.data) std::memcpy(q.data, data.data() + s.offset, s.size);
  r.bytes = (q.kind & QA_READ_DATA) ? s.size : 0;
  if (q.kind & QA_READ_MAXSIZE) r.size = data.size();
  return r;
}

Error MemoryHandler::GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out,
                                      uint32_t capacity, uint32_t* count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = local_.find(key);
  // Looks only at local_: a key that is merely remote is not found, and count stays untouched.
  if (it == local_.end()) return E_NOT_FOUND;
  *count = resident ? 1 : 0;
  if (resident && capacity) out[0] = span.Clip(it->second.size());
  return E_SUCCESS;
}

}  // namespace kavo::testing
