/*
 * Keeps objects in a map under one mutex, each with a byte vector and a residency bit vector of
 * equal length, and serves storage queries from them. Query settles allocation first, then a
 * missing or switched-off object, then writes and residency changes, and reads last, so this order
 * decides which error a caller sees. The residency calls look only at the bits and ignore the
 * not-available switch.
 */
#include "kavo/game/encoding_table/testsupport/MemoryResidentStore.h"

#include <algorithm>
#include <cstring>

namespace kavo::testing {

void MemoryResidentStore::Put(const Key& key, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Object& o = objects_[key];
  // The bits are sized before the move, since `bytes` no longer has a dependable length after it.
  // An object already under this key keeps its not-available switch.
  o.resident.assign(bytes.size(), true);
  o.bytes = std::move(bytes);
}

bool MemoryResidentStore::Has(const Key& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return objects_.count(key) != 0;
}

std::vector<uint8_t> MemoryResidentStore::Bytes(const Key& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(key);
  return it == objects_.end() ? std::vector<uint8_t>() : it->second.bytes;
}

bool MemoryResidentStore::IsResident(const Key& key, const FileSpan& span) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return false;
  FileSpan s = span.Clip(it->second.bytes.size());
  for (uint64_t i = s.offset; i < s.offset + s.size; ++i)
    if (!it->second.resident[i]) return false;
  return true;
}

void MemoryResidentStore::SetNotAvailable(const Key& key, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown key gets an empty object here, so Has answers true for it afterwards.
  objects_[key].notAvailable = on;
}

void MemoryResidentStore::CorruptByte(const Key& key, uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The XOR changes the byte for certain, and a second call on the same offset restores it. Its
  // residency bit stays, so reads still deliver the altered byte. An offset past the end throws
  // std::out_of_range.
  objects_[key].bytes.at(offset) ^= 0x5A;
}

void MemoryResidentStore::Invalidate(const Key& key, const FileSpan& span) {
  std::lock_guard<std::mutex> lock(mutex_);
  Object& o = objects_[key];
  FileSpan s = span.Clip(o.bytes.size());
  std::fill(o.resident.begin() + s.offset, o.resident.begin() + s.offset + s.size, false);
}

std::vector<QueryParams> MemoryResidentStore::Queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

void MemoryResidentStore::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = on;
}

void MemoryResidentStore::ClearQueries() {
  std::lock_guard<std::mutex> lock(mutex_);
  queries_.clear();
}

QueryResult MemoryResidentStore::Query(const QueryParams& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (recording_) queries_.push_back(p);
  QueryResult r;
  auto it = objects_.find(p.key);

  if (p.kind & QA_ALLOC_KEY) {
    // An object of another size stops the allocation only under QF_NO_REPLACE; without the flag it
    // is replaced by zeros with nothing resident. At an equal size the old bytes and bits stay, so
    // repeating an allocation loses nothing.
    if (it != objects_.end() && (p.flags & QF_NO_REPLACE) && it->second.bytes.size() != p.maxSize) {
      r.error = E_EXISTS;
      return r;
    }
    Object& o = objects_[p.key];
    if (o.bytes.size() != p.maxSize) {
      o.bytes.assign(p.maxSize, 0);
      o.resident.assign(p.maxSize, false);
    }
    it = objects_.find(p.key);
    // A plain allocation ends here, before the not-available switch is looked at; combined with
    // QA_WRITE_DATA it goes on to the write below.
    if (!(p.kind & QA_WRITE_DATA)) return r;
  }
  if (it == objects_.end()) {
    r.error = E_NOT_FOUND;
    return r;
  }
  Object& o = it->second;
  if (o.notAvailable) {
    r.error = E_NOT_AVAILABLE;
    return r;
  }
  const uint64_t size = o.bytes.size();
  FileSpan s = p.span.Clip(size);

  if (p.kind & QA_WRITE_DATA) {
    if (p.data) {
      // Tests the span as the caller gave it, not the clipped one, so that a write past the end
      // fails whole instead of being cut short.
      if (p.span.offset + p.span.size > size) {
        r.error = E_INVALID_ARGUMENT;
        return r;
      }
      std::memcpy(o.bytes.data() + s.offset, p.data, s.size);
      std::fill(o.resident.begin() + s.offset, o.resident.begin() + s.offset + s.size, true);
      r.bytes = s.size;
      return r;
    }
    if (p.flags & QF_NOT_RESIDENT) {
      // The object is erased only when the span covers all of it; a smaller span just clears its
      // bits and leaves the bytes in place.
      if ((p.flags & QF_DELETE_KEY) && s.offset == 0 && s.size == size) {
        objects_.erase(it);
        return r;
      }
      std::fill(o.resident.begin() + s.offset, o.resident.begin() + s.offset + s.size, false);
      return r;
    }
    // Make resident: nothing to fetch here, so only a present range succeeds.
    for (uint64_t i = s.offset; i < s.offset + s.size; ++i)
      if (!o.resident[i]) {
        r.error = E_NOT_AVAILABLE;
        return r;
      }
    r.bytes = s.size;
    return r;
  }

  if (p.kind & QA_READ_MAXSIZE) r.size = size;
  if (p.kind & QA_READ_DATA) {
    uint64_t present = 0;
    while (present < s.size && o.resident[s.offset + present]) ++present;
    // Only the unbroken resident run at the span's start counts. For offset 2 and size 6 with byte
    // 5 missing, `present` is 3: a partial read returns bytes 2 to 4, any other read fails and
    // also takes back the size set above.
    if (present < s.size && !(p.flags & QF_PARTIAL_READ)) {
      r.error = E_NOT_AVAILABLE;
      r.size = 0;
      return r;
    }
    if (p.data) std::memcpy(p.data, o.bytes.data() + s.offset, present);
    r.bytes = present;
  }
  return r;
}

ResidencyInfo MemoryResidentStore::ResidencyOf(const Object& o) const {
  ResidencyInfo info;
  info.reserved = o.bytes.size();
  info.residentBytes = std::count(o.resident.begin(), o.resident.end(), true);
  // Zero resident bytes is tested first, so an empty object counts as not resident although 0 also
  // equals its size.
  info.state = info.residentBytes == 0                ? KEY_STATE_NOT_RESIDENT
               : info.residentBytes == o.bytes.size() ? KEY_STATE_FULLY_RESIDENT
                                                      : KEY_STATE_PARTLY_RESIDENT;
  return info;
}

Error MemoryResidentStore::GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out,
                                            uint32_t capacity, uint32_t* count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return E_NOT_FOUND;
  const Object& o = it->second;
  FileSpan s = span.Clip(o.bytes.size());
  uint32_t n = 0;
  for (uint64_t i = s.offset; i < s.offset + s.size;) {
    if (o.resident[i] != resident) {
      ++i;
      continue;
    }
    uint64_t start = i;
    while (i < s.offset + s.size && o.resident[i] == resident) ++i;
    // Counting goes on past `capacity`, so the caller learns how many runs exist. Bits 1,1,0,1
    // asked for resident runs give {0,2} and {3,1}; with capacity 1 only the first is stored, yet
    // the count is 2.
    if (out && n < capacity) out[n] = {start, i - start};
    ++n;
  }
  if (count) *count = n;
  return E_SUCCESS;
}

Error MemoryResidentStore::GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // GetResidency takes the mutex itself, so it must not be held here; the batch is therefore not
    // one snapshot across its keys.
    if (GetResidency(keys[i], &out[i]) == E_NOT_FOUND) out[i] = ResidencyInfo();
  }
  return E_SUCCESS;
}

Error MemoryResidentStore::GetResidency(const Key& key, ResidencyInfo* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) {
    *out = ResidencyInfo();
    return E_NOT_FOUND;
  }
  *out = ResidencyOf(it->second);
  return E_SUCCESS;
}

}  // namespace kavo::testing
