#pragma once

#include <atomic>
#include <cstdint>

#include "base/lock/RefCounted.h"
#include "kavo/Error.h"
#include "kavo/FileSpan.h"
#include "kavo/Key.h"

// The vocabulary every content store and transforming layer speaks: one query
// record in, one result record out, handlers stacked by counted references.

namespace kavo {

class AsyncToken;
class QueryContext;

// Told the bytes of a read received so far, as they arrive, on the thread that
// receives them. Only handlers that download report; a retried download
// counts again from 0. No call comes after the read's query returns.
class ReadProgress {
 public:
  virtual void OnReceived(uint64_t bytes) = 0;

 protected:
  ~ReadProgress() = default;
};

// Query kinds (bits of QueryParams::kind). Handlers test alloc, write, read in
// that order; a query with alloc or write bits never reads.
enum QueryKind : uint32_t {
  QA_ALLOC_KEY = 0x1,
  QA_WRITE_DATA = 0x2,
  QA_READ_DATA = 0x4,
  QA_READ_MAXSIZE = 0x8,
};

// Query flags (bits of QueryParams::flags). Layers pass every bit through
// unless they are the one that sets or clears it.
enum QueryFlag : uint32_t {
  QF_LOCAL_ONLY = 0x1,
  QF_SOURCE_FIRST = 0x2,
  QF_NO_PATCH = 0x4,
  QF_RAW_EKEY = 0x8,
  QF_NO_REPLACE = 0x10,
  QF_MAKE_RESIDENT = 0x20,
  QF_PARTIAL_READ = 0x40,
  QF_PATCH_WORK = 0x80,
  QF_IGNORE_RESIDENCY = 0x100,
  QF_NOT_RESIDENT = 0x200,
  QF_EKEY = 0x400,
  QF_ENCODING_RESERVED = 0x800,
  QF_DELETE_KEY = 0x1000,
  QF_NO_TOKEN_REGISTRATION = 0x2000,
  QF_REFETCH = 0x4000,
  QF_RETRY_COUNT = 0x38000,  // bits 15-17: re-issues so far
};

inline constexpr uint32_t kQueryRetryCountShift = 15;
inline constexpr uint32_t kQueryRetryCountMax = 7;

inline uint32_t QueryRetryCount(uint32_t flags) { return (flags & QF_RETRY_COUNT) >> kQueryRetryCountShift; }
inline uint32_t WithQueryRetryCount(uint32_t flags, uint32_t count) {
  return (flags & ~uint32_t{QF_RETRY_COUNT}) | ((count << kQueryRetryCountShift) & QF_RETRY_COUNT);
}

inline constexpr FileSpan kWholeKeySpan{0, kSpanToEnd};

// One query. Layers that derive a query copy the whole record and change single
// fields, so token, flags and context travel down the stack.
struct QueryParams {
  uint32_t kind = 0;
  Key key;
  FileSpan span;
  uint64_t maxSize = 0;         // QA_ALLOC_KEY: the storage to reserve
  void* data = nullptr;         // write source or read target; null reads copy nothing
  AsyncToken* token = nullptr;  // where the end of an E_ASYNC answer is signalled
  uint32_t flags = 0;
  QueryContext* context = nullptr;
  ReadProgress* progress = nullptr;  // reads only; null: not told
};

// The answer. All zero is success with nothing transferred; a failed query
// leaves the counters at 0.
struct QueryResult {
  int32_t error = E_SUCCESS;
  uint64_t bytes = 0;      // transferred; for a read the span clipped to the key's size
  uint64_t size = 0;       // the key's total size (always for QA_READ_MAXSIZE)
  uint32_t requestId = 0;  // with E_ASYNC: the pending request
  uint8_t hasRequest = 0;  // with E_ASYNC: completions that will be reported
};

enum ResidencyState : uint32_t {
  KEY_STATE_NOT_FOUND = 0,
  KEY_STATE_NOT_RESIDENT = 1,
  KEY_STATE_PARTLY_RESIDENT = 2,
  KEY_STATE_FULLY_RESIDENT = 3,
};

struct ResidencyInfo {
  uint64_t reserved = 0;
  uint64_t residentBytes = 0;
  uint32_t state = KEY_STATE_NOT_FOUND;
};
// The same record under the name the storage layers use.
using KeyState = ResidencyInfo;

class IRefCounted {
 public:
  virtual ~IRefCounted() = default;
  virtual IRefCounted* AddRef() = 0;
  virtual void Release() = 0;
};

// The handlers' count is the one of Corvanta::Lock::RefCounted; IRefCounted
// only gives it the shape the handler interfaces hand out. The count comes
// first so that the delete at the last release needs no pointer adjustment.
class IQueryHandler : protected Corvanta::Lock::RefCounted, public IRefCounted {
 public:
  // Every handler shares these two bodies.
  IQueryHandler* AddRef() final {
    Corvanta::Lock::RefCounted::AddRef();
    return this;
  }
  void Release() final { Corvanta::Lock::RefCounted::Release(); }
  // May run on any thread; each handler guards its own state.
  virtual QueryResult Query(const QueryParams& params) = 0;

 protected:
  IQueryHandler() = default;
  // A handler whose creator keeps the first reference starts at 1.
  explicit IQueryHandler(int32_t initialCount) : Corvanta::Lock::RefCounted(initialCount) {}
  // A copy counts on its own.
  IQueryHandler(const IQueryHandler& other) : Corvanta::Lock::RefCounted(other), IRefCounted(other) {}
  IQueryHandler& operator=(const IQueryHandler&) { return *this; }
  ~IQueryHandler() override = default;
};

class IResidentHandler : public IQueryHandler {
 public:
  using IQueryHandler::IQueryHandler;
  // The maximal runs inside `span` whose residency equals `resident`, clipped
  // to the span. At most `capacity` are written; `count` gets the number found.
  virtual Error GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out, uint32_t capacity,
                                 uint32_t* count);
  virtual Error GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count);
  virtual Error GetResidency(const Key& key, ResidencyInfo* out);
};

}  // namespace kavo
