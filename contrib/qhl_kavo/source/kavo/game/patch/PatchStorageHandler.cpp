/*
 * Keeps written patch objects in one fixed memory buffer in front of a resident storage. Each
 * query goes to QueryStore first, and any error there means that the buffer cannot answer, so the
 * unchanged query goes on to the storage. One mutex is held for the whole of QueryStore, because
 * an entry pointer is valid only until the buffer is emptied.
 */
#include "kavo/patch/PatchStorageHandler.h"

#include <cstring>

namespace kavo {

// Entries follow one another from the start: id, size, the whole key, then
// the data rounded up to whole words. Entries are never removed one by one:
// the store is emptied whole when an entry must change size, is dropped, or
// the buffer wraps.
struct PatchStorageHandler::Store {
  static constexpr uint32_t kHeaderWords = 2 + sizeof(Key) / 4;
  static_assert(sizeof(Key) % 4 == 0);

  std::unique_ptr<uint32_t[]> words{new uint32_t[kStoreWords]};
  uint32_t writePos = 0;  // in words
  std::mutex mutex;

  // The id only narrows the search: the stored key decides, so keys that
  // share their first bytes never share an entry.
  static uint32_t IdOf(const Key& key) {
    if (key.size < 4) return 0;
    return uint32_t{key.bytes[0]} << 24 | uint32_t{key.bytes[1]} << 16 | uint32_t{key.bytes[2]} << 8 | key.bytes[3];
  }
  // Rounds up to whole words: 5 bytes take (5 + 3) / 4 = 2 words.
  static uint32_t DataWords(uint32_t size) { return (size + 3) / 4; }

  uint32_t* Find(const Key& key) {
    const uint32_t id = IdOf(key);
    for (uint32_t pos = 0; pos < writePos; pos += kHeaderWords + DataWords(words[pos + 1])) {
      uint32_t* e = &words[pos];
      if (e[0] == id && std::memcmp(e + 2, &key, sizeof key) == 0) return e;
    }
    return nullptr;
  }
  uint32_t* Append(const Key& key, uint32_t size) {
    const uint32_t need = kHeaderWords + DataWords(size);
    if (writePos + need > kStoreWords) writePos = 0;
    uint32_t* e = &words[writePos];
    e[0] = IdOf(key);
    e[1] = size;
    std::memcpy(e + 2, &key, sizeof key);
    // Clears what earlier entries left behind, so bytes not yet written read as zero.
    std::memset(e + kHeaderWords, 0, DataWords(size) * 4);
    writePos += need;
    return e;
  }
  static uint8_t* Data(uint32_t* e) { return reinterpret_cast<uint8_t*>(e + kHeaderWords); }
};

PatchStorageHandler::PatchStorageHandler(IResidentHandler* storage) : store_(new Store), storage_(storage) {}

PatchStorageHandler* CreatePatchStorageHandler(IResidentHandler* storage, Error* error) {
  if (!storage) {
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  auto* h = new PatchStorageHandler(storage);
  // The caller receives the handler with one reference already counted.
  h->AddRef();
  if (error) *error = E_SUCCESS;
  return h;
}

QueryResult PatchStorageHandler::QueryStore(const QueryParams& q) {
  QueryResult r;
  std::lock_guard<std::mutex> lock(store_->mutex);
  uint32_t* entry = store_->Find(q.key);
  // A write without data is a request to drop the entry. If the key is not held, the E_NOT_FOUND
  // passes the request on to the storage.
  if ((q.kind & QA_WRITE_DATA) && !q.data) {
    if (!(q.flags & QF_NOT_RESIDENT)) {
      r.error = E_INVALID_ARGUMENT;  // nothing to write: left to the storage below
    } else if (entry) {
      store_->writePos = 0;
    } else {
      r.error = E_NOT_FOUND;
    }
    return r;
  }
  if (q.kind & QA_ALLOC_KEY) {
    // Objects over the limit, and allocations that bring no data, are left to the storage.
    if (q.maxSize > kMaxObjectSize || !(q.kind & QA_WRITE_DATA)) {
      r.error = E_INSUFFICIENT_CAPACITY;
      return r;
    }
    const auto size = static_cast<uint32_t>(q.maxSize);
    // An entry of the same size is overwritten in place. A new size empties the buffer, so the old
    // pointer must not be used again.
    if (entry && entry[1] != size) {
      store_->writePos = 0;
      entry = nullptr;
    }
    if (!entry) entry = store_->Append(q.key, size);
  }
  if (!entry) {
    r.error = E_NOT_FOUND;
    return r;
  }
  const FileSpan span = q.span.Clip(entry[1]);
  uint8_t* data = Store::Data(entry);
  if (q.kind & QA_WRITE_DATA) {
    std::memcpy(data + span.offset, q.data, span.size);
    r.bytes = span.size;
  } else if (q.kind & QA_READ_DATA) {
    // Without a buffer nothing is copied, but the byte count is still reported; PatchQuery::Issue
    // reads this way.
    if (q.data) std::memcpy(q.data, data + span.offset, span.size);
    r.bytes = span.size;
  }
  if (q.kind & QA_READ_MAXSIZE) r.size = entry[1];
  return r;
}

QueryResult PatchStorageHandler::Query(const QueryParams& params) {
  QueryResult r = QueryStore(params);
  if (r.error != E_SUCCESS) return storage_->Query(params);
  return r;
}

Error PatchStorageHandler::GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out,
                                            uint32_t capacity, uint32_t* count) {
  QueryParams q;
  // A size query copies no data and so serves as a test for presence.
  q.kind = QA_READ_MAXSIZE;
  q.key = key;
  QueryResult r = QueryStore(q);
  if (r.error != E_SUCCESS) return storage_->GetResidentSpans(key, span, resident, out, capacity, count);
  *count = resident ? 1 : 0;
  // An entry counts as resident in full, so there is one resident span and no missing one. The
  // count is set even if capacity is 0 and nothing is written to out.
  if (resident && capacity) out[0] = span.Clip(r.size);
  return E_SUCCESS;
}

Error PatchStorageHandler::GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) {
  return storage_->GetResidencyBatch(keys, out, count);
}

Error PatchStorageHandler::GetResidency(const Key& key, ResidencyInfo* out) { return storage_->GetResidency(key, out); }

}  // namespace kavo
