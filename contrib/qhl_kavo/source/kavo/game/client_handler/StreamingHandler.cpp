#include "kavo/client_handler/StreamingHandler.h"

#include <cstring>
#include <memory>

#include "base/log/crv/Record.h"
#include "kavo/client_handler/HandlerFactory.h"

namespace kavo {
namespace {

// Re-reads of a refused object, each with QF_REFETCH so that the download
// goes to another host than the one that served the refused bytes.
constexpr int kRereads = 2;

QueryResult Fail(int error) {
  QueryResult r;
  r.error = error;
  return r;
}

}  // namespace

StreamingHandler::StreamingHandler(const Parameters& params)
    : IResidentHandler(1), source_(params.source), inner_(params.inner) {}

StreamingHandler::~StreamingHandler() {
  inner_.Reset();
  source_.Reset();
}

StreamingHandler* CreateStreamingHandler(const StreamingHandler::Parameters& params, Error* error) {
  if (params.inner == nullptr) {
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  return new StreamingHandler(params);
}

QueryResult StreamingHandler::Query(const QueryParams& q) {
  const bool local = (q.flags & QF_LOCAL_ONLY) != 0;
  if ((q.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) || (local && (q.flags & QF_IGNORE_RESIDENCY))) return inner_->Query(q);
  if (!(q.flags & QF_SOURCE_FIRST)) {
    const QueryResult r = inner_->Query(q);
    if (r.error != E_NOT_FOUND && r.error != E_NOT_AVAILABLE) return r;
  }
  if (!source_ || local) return Fail(E_NOT_AVAILABLE);

  QueryParams sizeQuery = q;
  sizeQuery.kind = QA_READ_MAXSIZE;
  sizeQuery.data = nullptr;
  const QueryResult sized = source_->Query(sizeQuery);
  if (sized.error != E_SUCCESS) return sized;
  const uint64_t total = sized.size;
  if (!(q.kind & QA_READ_DATA)) {
    QueryResult r;
    r.size = total;
    return r;
  }
  // Whole objects are held in memory, so they must be addressable in 32 bits.
  if (total > UINT32_MAX) return Fail(E_INSUFFICIENT_CAPACITY);

  const FileSpan wanted = q.span.Clip(total);
  const bool direct = q.data != nullptr && wanted.offset == 0 && wanted.size == total;
  std::unique_ptr<uint8_t[]> temporary;
  uint8_t* whole = static_cast<uint8_t*>(q.data);
  if (!direct) {
    temporary.reset(new uint8_t[total ? total : 1]);
    whole = temporary.get();
  }
  QueryParams read = q;
  read.kind = QA_READ_DATA;
  read.span = {0, total};
  read.data = whole;
  // Refused bytes are never stored: a kept copy would be answered locally
  // from then on, and the object never fetched from a sound host again.
  for (int attempt = 0;; ++attempt) {
    const QueryResult got = source_->Query(read);
    if (got.error != E_SUCCESS) return got;
    // A short answer would be kept as a whole object with a tail never read;
    // a key shorter than a whole MD5 cannot be checked.
    if (got.bytes == total && (q.key.size != 16 || ValidateObjectKey(q.key, whole, total))) break;
    CRV_LOG(crv::log::LEVEL_WARNING, "StreamingHandler",
            "refused object '%s' from the source (attempt %d): it does not match its key")
        .AddString(q.key.ToHexString().c_str())
        .AddInt(attempt + 1)
        .Emit();
    if (attempt == kRereads) return Fail(E_DATA_ERROR);
    read.flags |= QF_REFETCH;
  }
  if (!direct && q.data != nullptr && wanted.size > 0) std::memcpy(q.data, whole + wanted.offset, wanted.size);

  QueryParams store = q;
  store.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  store.span = {0, total};
  store.maxSize = total;
  store.data = whole;
  const QueryResult stored = inner_->Query(store);
  if (stored.error != E_SUCCESS) return stored;
  QueryResult r;
  r.bytes = wanted.size;
  r.size = total;
  return r;
}

Error StreamingHandler::GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out,
                                         uint32_t capacity, uint32_t* count) {
  return inner_->GetResidentSpans(key, span, resident, out, capacity, count);
}

Error StreamingHandler::GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) {
  return inner_->GetResidencyBatch(keys, out, count);
}

Error StreamingHandler::GetResidency(const Key& key, ResidencyInfo* out) { return inner_->GetResidency(key, out); }

}  // namespace kavo
