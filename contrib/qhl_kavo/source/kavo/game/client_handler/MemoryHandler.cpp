/*
 * Keeps keyed entries in memory and answers allocate, write, read and size queries about them.
 * Each entry pairs a zero-filled buffer with a record of its resident bytes, and reads serve only
 * resident bytes unless residency is ignored. Keys are first cut to a fixed length, so longer keys
 * with the same beginning share an entry. A query passes the injected error and the delay before
 * it takes the mutex that guards the entry map. Pointers handed out lead into an entry and end
 * with its next resize or removal.
 */
#include "kavo/client_handler/MemoryHandler.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "base/log/crv/Record.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "MemoryHandler";

// The span with "to the end" resolved and cut to the entry.
FileSpan ClipToEntry(const FileSpan& span, uint32_t size) { return span.Clip(size); }

}  // namespace

MemoryHandler::Entry::Entry(uint32_t n) { Resize(n); }

void MemoryHandler::Entry::Free::operator()(uint8_t* p) const { std::free(p); }

// Starts the entry over: zeroed bytes, nothing resident, no rendered bits and no write run. The
// buffer is allocated first, so a failed allocation leaves the entry as it was.
void MemoryHandler::Entry::Resize(uint32_t newSize) {
  // An empty entry still gets one byte, so its data pointer is not null.
  auto* bytes = static_cast<uint8_t*>(std::calloc(newSize ? newSize : 1, 1));
  if (!bytes) throw std::bad_alloc();
  data.reset(bytes);
  residency.Reset(newSize);
  renderedBits.reset();
  size = newSize;
  writtenTo = runFrom = 0;
  huge = false;
}

// Must run before the bytes are copied, while the pages ahead are still untouched.
void MemoryHandler::Entry::NoteWrite(const FileSpan& span) {
  // Filling a large entry page by page took longer in page faults than in
  // copying; huge pages take one fault per 2 MiB. Once 2 MiB came in order,
  // the rest of the entry is expected to follow in order too.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // A write that does not begin where the last one ended starts a new run. Two writes of 1 MiB
  // each, at 0 and at 1 MiB, make a run of 2 MiB and reach the limit.
  if (span.offset != writtenTo) runFrom = static_cast<uint32_t>(span.offset);
  writtenTo = static_cast<uint32_t>(span.offset + span.size);
  if (huge || writtenTo - runFrom < kHuge) return;
  huge = true;
  const uintptr_t base = reinterpret_cast<uintptr_t>(data.get());
  // Only whole huge pages behind this write are advised, so the start rounds up and the end rounds
  // down. With a base 1 MiB past a boundary, 2 MiB written and a size of 8 MiB, the range runs
  // from 4 to 8 MiB past that boundary.
  const uintptr_t from = (base + writtenTo + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (base + size) & ~(kHuge - 1);
  // The result is ignored because this is only a hint; without it the entry keeps ordinary pages.
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

MemoryHandler::MemoryHandler(const Parameters& params)
    : ignoreResidency_(params.ignoreResidency),
      delay_(params.delay),
      keyLength_(params.keyLength > Key::kMaxSize ? Key::kMaxSize : params.keyLength) {}

// The caller receives one reference and should adopt it, not add another.
MemoryHandler* CreateMemoryHandler(const MemoryHandler::Parameters& params) {
  auto* handler = new MemoryHandler(params);
  handler->AddRef();
  return handler;
}

// With a key length of 16, a 20-byte key is cut to its first 16 bytes and a 15-byte key is
// refused. The public calls that take a key pass it through here before they look it up.
bool MemoryHandler::CutKey(const Key& key, Key& cut) const {
  if (key.size < keyLength_) return false;
  cut = Key(key.bytes, keyLength_);
  return true;
}

Error MemoryHandler::TakeInjectedError(uint32_t kind) {
  if (!(kind & injectedKinds_.load())) return E_SUCCESS;
  uint32_t skip = injectedSkip_.load();
  // Each matching query uses up one skip. A failed exchange reloads the counter, so with a skip of
  // 2 two queries pass even when threads race for them.
  while (skip > 0) {
    if (injectedSkip_.compare_exchange_weak(skip, skip - 1)) return E_SUCCESS;
  }
  int error = injectedError_.load();
  // An error without repeat disarms itself as it fires.
  if (!injectedRepeat_.load()) {
    injectedKinds_.store(0);
    injectedError_.store(E_SUCCESS);
  }
  if (error == E_SUCCESS) return E_SUCCESS;
  crv::log::Record record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "injected error %s");
  AddErrorToLog(record, error).Emit();
  return static_cast<Error>(error);
}

// One query may combine kinds. Allocation comes before writing, so a single query can create an
// entry and fill it.
QueryResult MemoryHandler::Query(const QueryParams& q) {
  QueryResult result;
  Key key;
  if (!CutKey(q.key, key)) {
    result.error = E_INVALID_ARGUMENT;
    return result;
  }
  if (Error injected = TakeInjectedError(q.kind); injected != E_SUCCESS) {
    result.error = injected;
    return result;
  }
  // Sleeping before the lock is taken lets delayed queries wait side by side instead of one after
  // another.
  if (delay_) std::this_thread::sleep_for(std::chrono::microseconds(delay_));

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);

  if (q.kind & QA_ALLOC_KEY) {
    uint32_t size = static_cast<uint32_t>(q.maxSize);
    if (it == entries_.end()) {
      it = entries_.emplace(key, Entry(size)).first;
    } else if (it->second.size != size) {
      // Only a different size gets here; allocating the same size again keeps both bytes and
      // residency.
      if (q.flags & QF_NO_REPLACE) {
        result.error = E_EXISTS;
        return result;
      }
      it->second.Resize(size);
    }
  }

  if (q.kind & QA_WRITE_DATA) {
    if (it == entries_.end()) {
      result.error = E_NOT_FOUND;
      return result;
    }
    Entry& entry = it->second;
    FileSpan span = ClipToEntry(q.span, entry.size);
    // Both flags over the whole entry delete it. One flag alone, or a smaller span, goes on as an
    // ordinary write.
    const uint32_t deleteBits = QF_DELETE_KEY | QF_NOT_RESIDENT;
    if ((q.flags & deleteBits) == deleteBits && span.offset == 0 && span.size == entry.size) {
      entries_.erase(it);
      return result;
    }
    // Without data the write changes residency only, and the stored bytes stay.
    if (q.data && span.size) {
      entry.NoteWrite(span);
      std::memcpy(entry.data.get() + span.offset, q.data, span.size);
    }
    if (!ignoreResidency_ && span.size)
      entry.residency.Fill(span.offset, span.offset + span.size, !(q.flags & QF_NOT_RESIDENT));
  }

  // A query that allocates or writes ends here, so read kinds combined with it are not served.
  if (q.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) return result;

  if (q.kind & QA_READ_MAXSIZE) {
    if (it == entries_.end()) {
      result.error = E_NOT_FOUND;
      return result;
    }
  }

  if (q.kind & QA_READ_DATA) {
    if (it == entries_.end()) {
      result.error = E_NOT_FOUND;
      return result;
    }
    const Entry& entry = it->second;
    FileSpan span = ClipToEntry(q.span, entry.size);
    uint64_t served = span.size;
    const uint64_t end = span.offset + span.size;
    // Find gives the first byte in the range with the wanted state, or end if there is none.
    // Finding no missing byte before end means the whole span can be served.
    bool whole = ignoreResidency_ || (q.flags & QF_IGNORE_RESIDENCY) || span.size == 0 ||
                 entry.residency.Find(span.offset, end, false) == end;
    if (!whole) {
      if (!(q.flags & QF_PARTIAL_READ)) {
        result.error = E_NOT_AVAILABLE;
        return result;
      }
      // Only the resident start of the span is served. With bytes 4 to 7 missing, a span of 4
      // bytes at 2 gives 2 bytes, and one starting at 5 gives none and is refused.
      uint64_t run = entry.residency.Find(span.offset, end, false) - span.offset;
      if (run == 0) {
        result.error = E_NOT_AVAILABLE;
        return result;
      }
      served = run;
    }
    // Without a buffer nothing is copied, but the bytes are still counted.
    if (q.data && served) std::memcpy(q.data, entry.data.get() + span.offset, served);
    result.bytes = served;
  }

  if ((q.kind & QA_READ_MAXSIZE) && it != entries_.end()) result.size = it->second.size;
  return result;
}

// Counts every run but writes at most capacity of them, so a caller can learn the number needed by
// passing a null out.
Error MemoryHandler::GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out,
                                      uint32_t capacity, uint32_t* count) {
  Key cut;
  if (!CutKey(key, cut)) return E_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(cut);
  if (it == entries_.end()) return E_NOT_FOUND;
  const Entry& entry = it->second;
  FileSpan clipped = ClipToEntry(span, entry.size);
  const uint64_t end = clipped.offset + clipped.size;
  uint32_t found = 0;
  auto add = [&](uint64_t from, uint64_t to) {
    if (found < capacity && out) out[found] = {from, to - from};
    ++found;
  };
  if (ignoreResidency_) {
    // Everything stored counts as resident.
    if (resident && clipped.size) add(clipped.offset, end);
  } else {
    // Looks in turn for the start and the end of a run. With bytes 0 to 3 and 8 to 9 of 10
    // resident, it adds 4 bytes at 0, then 2 bytes at 8.
    for (uint64_t pos = clipped.offset; pos < end;) {
      uint64_t from = entry.residency.Find(pos, end, resident);
      if (from == end) break;
      uint64_t to = entry.residency.Find(from, end, !resident);
      add(from, to);
      pos = to;
    }
  }
  if (count) *count = found;
  return E_SUCCESS;
}

// The caller must hold the mutex. An empty entry counts as fully resident, because 0 of 0 bytes
// passes the first comparison.
void MemoryHandler::FillResidency(const Entry& entry, ResidencyInfo* out) const {
  uint64_t resident = ignoreResidency_ ? entry.size : entry.residency.ResidentBytes();
  out->reserved = 0;
  out->residentBytes = resident;
  out->state = resident == entry.size ? KEY_STATE_FULLY_RESIDENT
               : resident             ? KEY_STATE_PARTLY_RESIDENT
                                      : KEY_STATE_NOT_RESIDENT;
}

// A missing key is no error here: it succeeds with a default record.
Error MemoryHandler::GetResidency(const Key& key, ResidencyInfo* out) {
  Key cut;
  if (!CutKey(key, cut)) return E_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(cut);
  if (it == entries_.end()) {
    *out = ResidencyInfo{};
  } else {
    FillResidency(it->second, out);
  }
  return E_SUCCESS;
}

// Holds the lock throughout, so all records show the same moment. A key that is too short leaves
// its record untouched and does not fail the call.
Error MemoryHandler::GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    Key cut;
    if (!CutKey(keys[i], cut)) continue;
    auto it = entries_.find(cut);
    if (it == entries_.end()) {
      out[i] = ResidencyInfo{};
    } else {
      FillResidency(it->second, &out[i]);
    }
  }
  return E_SUCCESS;
}

// Ignores residency, so bytes marked as missing can be seen too. The lock is gone on return, so
// the caller must keep the entry from being resized or removed while using the pointer.
const uint8_t* MemoryHandler::GetData(const Key& key) {
  Key cut;
  if (!CutKey(key, cut)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(cut);
  return it == entries_.end() ? nullptr : it->second.data.get();
}

// Gives 0 for an empty entry as well as for a missing or too short key.
uint32_t MemoryHandler::GetSize(const Key& key) {
  Key cut;
  if (!CutKey(key, cut)) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(cut);
  return it == entries_.end() ? 0 : it->second.size;
}

const uint8_t* MemoryHandler::GetResidencyBits(const Key& key) {
  Key cut;
  if (!CutKey(key, cut)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(cut);
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  // One bit per byte, rounded up: 10 bytes need 2. The buffer stays until the entry is resized, so
  // later calls refresh it and return the same pointer.
  if (!entry.renderedBits) entry.renderedBits.reset(new uint8_t[entry.size ? (size_t{entry.size} + 7) / 8 : 1]());
  entry.residency.Render(entry.renderedBits.get());
  return entry.renderedBits.get();
}

// Bytes that were never written become readable too, as zeros.
bool MemoryHandler::MarkResident(const Key& key) {
  Key cut;
  if (!CutKey(key, cut)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(cut);
  if (it == entries_.end()) return false;
  it->second.residency.Fill(0, it->second.size, true);
  return true;
}

bool MemoryHandler::Remove(const Key& key) {
  Key cut;
  if (!CutKey(key, cut)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.erase(cut) != 0;
}

// Starts the entry over even when the size is unchanged, which ends pointers taken earlier.
// Injected errors and the delay do not apply, since this does not go through Query.
bool MemoryHandler::Put(const Key& key, const void* data, uint32_t length) {
  Key cut;
  if (!CutKey(key, cut)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(cut);
  if (it == entries_.end()) {
    it = entries_.emplace(cut, Entry(length)).first;
  } else {
    it->second.Resize(length);
  }
  if (length && data) std::memcpy(it->second.data.get(), data, length);
  it->second.residency.Fill(0, length, true);
  return true;
}

void MemoryHandler::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

// A zero mask or E_SUCCESS disarms, whatever the other arguments say.
void MemoryHandler::SetInjectedError(uint32_t kindMask, Error error, bool repeat, uint32_t skip) {
  injectedKinds_.store(kindMask);
  bool armed = kindMask && error != E_SUCCESS;
  injectedSkip_.store(armed ? skip : 0);
  injectedError_.store(armed ? error : E_SUCCESS);
  injectedRepeat_.store(armed && repeat);
}

// Goes on after a failed item and returns the last failure. Residency is not consulted, so whole
// buffers are sent. The source's mutex is not taken, so the caller must keep the source unchanged
// meanwhile.
Error MemoryHandler::StoreAll(MemoryHandler* source, IQueryHandler* target) {
  if (!source || !target) return E_INVALID_ARGUMENT;
  Error result = E_SUCCESS;
  for (auto& [key, entry] : source->entries_) {
    QueryParams q;
    q.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
    q.key = key;
    q.span = {0, entry.size};
    q.maxSize = entry.size;
    q.data = entry.data.get();
    QueryResult r = target->Query(q);
    if (r.error != E_SUCCESS) {
      crv::log::Record record(crv::log::LEVEL_WARNING, "ClientHandler", __FILE__, __LINE__,
                              "Failed to store item from memory: %s %s");
      AddFileSpanToLog(AddKeyToLog(record, key), q.span).Emit();
      result = static_cast<Error>(r.error);
    }
  }
  return result;
}

}  // namespace kavo
