/*
 * Answers content queries by turning a C-key into its candidate E-keys through the encoding table
 * and running the query on one E-key after another. Query picks and orders the candidates, and
 * PerEKey sends each to the write or the read path and starts a repair when the data turns out
 * bad. GetESpan translates decoded spans to stored ones, reusing a read state that has already
 * parsed the object's header where it can. CreateEncodingHandler applies all settings before
 * Initialize loads the table, and the other calls need that table in place.
 */
#include "kavo/encoding/EncodingHandler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/crv/AnalyticRecord.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Encoder.h"
#include "kavo/encoding/QueryContext.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding_table/internal/EncodingHandlerImpl.h"
#include "kavo/game/encoding_table/internal/TableReader.h"

namespace kavo {

using namespace encoding_handler;
using namespace encoding_table;

namespace {

// The encoded span of cSpan in an object whose header `d` has parsed.
Error ESpanInParsedObject(Decoder& d, const FileSpan& cSpan, uint64_t eSize, uint32_t flags, FileSpan* eSpan) {
  const FileSpan span = d.GetCSize() == Decoder::kNoSize ? cSpan : cSpan.Clip(d.GetCSize());
  // An empty span, also one clipped to nothing, is placed at the object's stored end with no
  // bytes.
  if (span.size == 0) {
    *eSpan = {eSize, 0};
    return E_SUCCESS;
  }
  uint64_t first = 0, inStart = 0, inSize = 0, firstIn = 0;
  uint32_t block = 0;
  Error e = d.GetSpan(span.offset, span.size, &first, &inStart, &inSize, &firstIn, &block);
  if (e != E_SUCCESS) return e;
  // Without verification the bytes that produce the span are enough.
  if (flags & kNoVerify) {
    *eSpan = {inStart, inSize};
    return E_SUCCESS;
  }
  uint64_t in2 = 0, out2 = 0, enc2 = 0, dec2 = 0;
  // Verification needs whole blocks, so the span is widened to the end of the block holding its
  // last byte; size is non-zero here, so the subtraction cannot wrap. With the first block at 50
  // and the last at 250 with 100 stored bytes, the result starts at 50 and is 300 long.
  e = d.GetBoundaries(span.offset + span.size - 1, &in2, &out2, &enc2, &dec2);
  if (e != E_SUCCESS) return e;
  *eSpan = {firstIn, in2 + enc2 - firstIn};
  return E_SUCCESS;
}

}  // namespace

QueryResult EncodingHandler::Impl::PerEKey(const QueryParams& p, const Key& eKey, uint64_t c) {
  QueryResult r;
  // A write kind without a data pointer is not a write but a request to make data resident, and
  // that goes down the read path.
  const bool write = (p.kind & QA_ALLOC_KEY) || ((p.kind & QA_WRITE_DATA) && p.data);
  if (write) {
    if (p.flags & QF_NOT_RESIDENT) {
      Log(encoding::kLogError, kChannel,
          "writing non-resident data not supported (params.key=%s, params.span=%s, params.flags=0x%x)",
          {KeyHex(p.key), SpanText(p.span), p.flags});
      return Fail(E_UNSUPPORTED_QUERY_TYPE);
    }
    r = WritePath(p, eKey, c);
  } else {
    r = ReadPath(p, eKey, c);
  }
  // The repair only clears the way for a later fetch. This query still returns its data error, and
  // the outcome of the repair is not reported.
  if (r.error == E_DATA_ERROR) {
    if (p.kind & (QA_READ_DATA | QA_READ_MAXSIZE)) {
      FileSpan span = c == kNoSize ? p.span : p.span.Clip(c);
      Log(encoding::kLogInfo, kChannel, "scanning E-key %s (C-key %s, %s) for bad data",
          {KeyHex(eKey), KeyHex(p.key), SpanText(span)});
      self->RepairData(span, c, eKey, p.flags);
    } else {
      // There is no span to scan for the other kinds, so the object is dropped whole; two zero
      // sizes make InvalidateEKey delete the key.
      self->InvalidateEKey(eKey, p.flags & ~uint32_t(kAsync), 0, 0);
    }
  }
  return r;
}

// Index 0 doubles as the answer for an unknown key, since starting with the first candidate is the
// default anyway.
uint32_t EncodingHandler::Impl::Preferred(const Key& cKey) {
  std::lock_guard<std::mutex> lock(preferredMutex);
  for (auto& e : preferred)
    if (e.first == cKey) return e.second;
  return 0;
}

void EncodingHandler::Impl::Remember(const Key& cKey, uint32_t index) {
  std::lock_guard<std::mutex> lock(preferredMutex);
  for (size_t i = 0; i < preferred.size(); ++i) {
    if (!(preferred[i].first == cKey)) continue;
    // Because 0 is the default it is never stored; an existing entry is removed by moving the last
    // one into its place, as order does not matter here.
    if (index == 0) {
      preferred[i] = preferred.back();
      preferred.pop_back();
    } else {
      preferred[i].second = index;
    }
    return;
  }
  if (index == 0) return;
  // The entries are only hints about where to start, so a full list can be emptied at once at the
  // cost of a few extra tries.
  if (preferred.size() >= kPreferred) preferred.clear();
  preferred.emplace_back(cKey, index);
}

// Takes a reference on storage, which must not be null; the destructor gives it back.
EncodingHandler::EncodingHandler(const EncodingHandlerOptions& o) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->storage = o.storage;
  o.storage->AddRef();
  impl_->tableCKey = o.tableCKey;
  impl_->tableEKey = o.tableEKey;
}

EncodingHandler::~EncodingHandler() {
  // The table was created with a pointer to this handler, so it goes while impl_ is still whole.
  // The storage pointer is copied out before impl_ is destroyed and released last.
  impl_->table.reset();
  IQueryHandler* storage = impl_->storage;
  impl_.reset();
  storage->Release();
}

IQueryHandler* EncodingHandler::StorageHandler() const { return impl_->storage; }

void EncodingHandler::SetCacheReads(bool on) {
  impl_->cacheReads = on;
  if (on && !impl_->readSlots) {
    impl_->readSlots.reset(new ReadState[kSlots]);
    // The slots live in an array and must not be freed one by one; this extra reference keeps
    // balanced AddRef and Release pairs from bringing a count to zero.
    for (int i = 0; i < kSlots; ++i) impl_->readSlots[i].AddRef();
  }
}
void EncodingHandler::SetSkipHashCheck(bool on) { impl_->skipHashCheck = on; }
void EncodingHandler::SetTableSizes(uint64_t cSize, uint64_t eSize) {
  // Taken only as a pair: one size without the other leaves both as they were.
  if (cSize && eSize) {
    impl_->tableCSize = cSize;
    impl_->tableESize = eSize;
  }
}
// Here and in the two setters below, zero or null keeps the default, so unset options can be
// passed straight through.
void EncodingHandler::SetHashCompareLength(uint32_t length) {
  if (length) impl_->hashCompareLength = length;
}
void EncodingHandler::SetEKeySelector(IEKeySelector* selector) {
  if (selector) impl_->eKeySelector = selector;
}
void EncodingHandler::SetBlockCacheLimit(uint32_t limit) {
  if (limit) impl_->blockCacheLimit = limit;
}

Error EncodingHandler::Initialize() {
  return EncodingTable::Create(impl_->table, this, impl_->tableCKey, impl_->tableEKey, 0, impl_->tableCSize,
                               impl_->tableESize);
}

// The error pointer may be null. The handler returned carries one reference that belongs to the
// caller; when Initialize fails that same reference is released, which also gives storage back.
IEncodingHandler* CreateEncodingHandler(const EncodingHandlerOptions& options, Error* error) {
  if (error) *error = E_SUCCESS;
  if (!options.storage) {
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  auto* h = new EncodingHandler(options);
  h->AddRef();
  h->SetCacheReads(options.cacheReads);
  h->SetSkipHashCheck(options.skipHashCheck);
  h->SetTableSizes(options.tableCSize, options.tableESize);
  h->SetHashCompareLength(options.hashCompareLength);
  h->SetEKeySelector(options.eKeySelector);
  h->SetBlockCacheLimit(options.blockCacheLimit);
  h->impl_->keyService = options.keyService;
  // The table gets the handler itself, so every setting above has to be in place by now.
  Error e = h->Initialize();
  if (e != E_SUCCESS) {
    if (error) *error = e;
    h->Release();
    return nullptr;
  }
  return h;
}

QueryResult EncodingHandler::Query(const QueryParams& p) {
  Impl& m = *impl_;
  // Raw queries go to storage untouched, with no key translation, decoding or repair.
  if (p.flags & kRaw) return m.storage->Query(p);
  if (p.flags & QF_EKEY) {
    // A query by E-key has no decoded size from the table to report.
    if (p.kind & QA_READ_MAXSIZE) return Fail(E_UNSUPPORTED_QUERY_TYPE);
    return m.PerEKey(p, p.key, kNoSize);
  }
  std::vector<Key> eKeys(8);
  uint64_t cSize = kNoSize;
  uint32_t count = 0;
  Error e = m.table->GetEKeys(p.key, &cSize, eKeys.data(), 8, &count);
  if (e != E_SUCCESS) return Fail(e);
  if (count == 0) return Fail(E_NOT_FOUND);
  // Eight keys are the first guess. With 11 candidates the first call reports 11, the list grows
  // to that and a second call fetches them all.
  if (count > 8) {
    eKeys.resize(count);
    e = m.table->GetEKeys(p.key, &cSize, eKeys.data(), count, &count);
    if (e != E_SUCCESS) return Fail(e);
  }
  eKeys.resize(std::min<size_t>(count, eKeys.size()));
  if (m.eKeySelector) {
    uint32_t n = static_cast<uint32_t>(eKeys.size());
    // The selector may reorder or shorten the list in place; the minimum below keeps a larger
    // count from growing it with empty keys.
    m.eKeySelector->Select(eKeys.data(), &n);
    eKeys.resize(std::min<size_t>(n, eKeys.size()));
    if (eKeys.empty()) return Fail(E_NOT_AVAILABLE);
  }
  if (eKeys.size() == 1) return m.PerEKey(p, eKeys[0], cSize);

  const uint32_t n = static_cast<uint32_t>(eKeys.size());
  uint32_t start = m.Preferred(p.key);
  // The remembered index can be stale, as the selector may have left fewer candidates this time.
  if (start >= n) start = 0;
  QueryParams local = p;
  // First pass: every candidate is tried from local data before any is allowed to go further. With
  // three candidates and a start of 2 the order is 2, 0, 1. A bad local copy met here is already
  // repaired by PerEKey before the second pass.
  local.flags |= QF_LOCAL_ONLY | QF_NO_PATCH;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t i = (start + k) % n;
    QueryResult r = m.PerEKey(local, eKeys[i], cSize);
    if (r.error == E_SUCCESS) {
      m.Remember(p.key, i);
      return r;
    }
  }
  QueryResult last;
  // Second pass with the caller's own flags. An asynchronous answer ends it too, and is remembered
  // so that a repeated query begins with the same E-key.
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t i = (start + k) % n;
    last = m.PerEKey(p, eKeys[i], cSize);
    if (last.error == E_SUCCESS || last.error == E_ASYNC) {
      m.Remember(p.key, i);
      return last;
    }
  }
  // When all fail, the error is that of the last candidate tried.
  return last;
}

Error EncodingHandler::GetTableInfo(EncodingTableInfo* info) {
  EncodingTable& t = *impl_->table;
  info->cKeySize = t.cKeySize();
  info->eKeySize = t.eKeySize();
  info->totalSize = t.GetTotalSize();
  info->ownSpec = t.GetOwnSpec();
  info->tableCKey = impl_->tableCKey;
  info->tableEKey = impl_->tableEKey;
  return E_SUCCESS;
}

Error EncodingHandler::GetEKeys(const Key& cKey, uint64_t* cSize, Key* eKeys, uint32_t capacity, uint32_t* count) {
  return impl_->table->GetEKeys(cKey, cSize, eKeys, capacity, count);
}
Error EncodingHandler::GetESpec(const Key& eKey, char* spec, size_t capacity, size_t* length, uint64_t* eSize) {
  return impl_->table->GetESpec(eKey, spec, capacity, length, eSize);
}
Error EncodingHandler::GetCKeys(const Key* eKeys, Key* cKeys, uint32_t count) {
  return impl_->table->GetCKeys(eKeys, cKeys, count);
}
EncodingTable* EncodingHandler::GetEncodingTable() { return impl_->table.get(); }

Error EncodingHandler::GetESpan(const Key& eKey, const FileSpan& cSpan, FileSpan* eSpan, uint32_t flags,
                                QueryContext* context) {
  Impl& m = *impl_;
  if (cSpan.size == 0) {
    *eSpan = {0, 0};
    return E_SUCCESS;
  }
  if (flags & kAsync) {
    Log(encoding::kLogError, kChannel, "async span translations not supported");
    return E_INVALID_ARGUMENT;
  }
  HeldState<ReadState> held;
  Error e = m.SpanState(eKey, context, held);
  if (e != E_SUCCESS) return e;
  ReadState& s = *held.state;
  uint64_t eSize = 0;
  e = m.ESizeOf(s, eKey, flags, &eSize);
  if (e != E_SUCCESS) return e;
  // The whole object needs only the stored size, so the header is not read for it.
  if (cSpan == kWholeKeySpan) {
    *eSpan = {0, eSize};
    return E_SUCCESS;
  }
  if (!HeaderParsed(*s.decoder)) {
    // Lets ReadHeader compare the size storage reports with this one. The async flag is cleared
    // below because the header has to be parsed before this call can answer.
    s.eSize = eSize;
    QueryParams p;
    p.key = Key();
    p.flags = (flags | kNoVerify) & ~uint32_t(kAsync);
    QueryResult r = m.ReadHeader(s, p, kNoSize);
    if (r.error != E_SUCCESS) return static_cast<Error>(r.error);
  }
  return ESpanInParsedObject(*s.decoder, cSpan, eSize, flags, eSpan);
}

Error EncodingHandler::Impl::SpanState(const Key& eKey, QueryContext* context, HeldState<ReadState>& held) {
  // A state that has parsed this object's header answers without a read.
  if (context) {
    if (QueryState* ref = context->Find(ownerId, QueryContext::kReadState)) {
      auto* s = static_cast<ReadState*>(ref);
      // A context state without a parsed header is let go again: it would save no read, and
      // binding it here would change what the caller's next query finds.
      std::unique_lock<std::mutex> lock(s->mutex);
      if (s->bound && s->decoder && HeaderParsed(*s->decoder)) {
        if (!(s->eKey == eKey)) {
          Log(encoding::kLogError, kChannel,
              "invalid context specified in 'GetESpan()' query (E-key mismatch, param E-key = %s, context E-key = %s)",
              {KeyHex(eKey), KeyHex(s->eKey)});
          // Unlocked before the release, which may drop the last reference and with it the mutex.
          lock.unlock();
          ref->Release();
          return E_INVALID_ARGUMENT;
        }
        held.state = s;
        held.lock = std::move(lock);
        held.ref = ref;
      } else {
        lock.unlock();
        ref->Release();
      }
    }
  }
  if (!held.state && cacheReads) held.state = ParsedReadSlot(eKey, held.lock);
  if (!held.state) {
    held.own = std::make_unique<ReadState>();
    // The C-key is left empty because only the E-key is known here; the state lives no longer than
    // the caller's held object.
    Bind(*held.own, Key(), eKey, nullptr);
    held.state = held.own.get();
  }
  return E_SUCCESS;
}

// Asks the cheapest source first: the state, then the table, and storage only when both give 0.
Error EncodingHandler::Impl::ESizeOf(const ReadState& s, const Key& eKey, uint32_t flags, uint64_t* eSize) {
  *eSize = s.eSize;
  if (!*eSize) {
    Error e = table->GetESize(eKey, eSize);
    if (e != E_SUCCESS) return e;
  }
  if (!*eSize) {
    QueryParams q;
    q.kind = QA_READ_MAXSIZE;
    q.key = eKey;
    q.span = kWholeKeySpan;
    q.flags = flags;
    QueryResult r = storage->Query(q);
    if (r.error != E_SUCCESS) return static_cast<Error>(r.error);
    *eSize = r.size;
  }
  return E_SUCCESS;
}

}  // namespace kavo
