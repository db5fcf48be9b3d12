/*
 * Answers queries for decoded objects out of a storage handler that keeps them encoded. Query
 * turns a C-key into E-keys through the table, and PerEKey sends each one down a read path that
 * decodes or a write path that encodes. Both paths keep their progress in a state taken from the
 * caller's query context or from slots shared under the handler mutex; reads can fall back to a
 * private state. A state's own mutex is held while a query works with it, and hard failures reset
 * it. The table must be loaded before a query by C-key can be answered.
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
#include "game/encoding/internal/Log.h"
#include "game/encoding_table/internal/TableReader.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Encoder.h"
#include "kavo/encoding/QueryContext.h"

namespace kavo {

using encoding::KeyHex;
using encoding::Log;
using encoding::SpanText;
using namespace encoding_table;

namespace {

constexpr const char* kChannel = "EncodingHandler";
// Marks an unknown C-size and an empty block cache. An unknown E-size is written as 0 instead, so
// the two markers must not be mixed up.
constexpr uint64_t kNoSize = ~uint64_t{0};
constexpr uint32_t kAsync = QF_MAKE_RESIDENT;
constexpr uint32_t kReissued = QF_NO_TOKEN_REGISTRATION;
constexpr int kSlots = 8;
constexpr size_t kPreferred = 16;
constexpr size_t kMinWindow = 16384;
constexpr size_t kMaxWindow = 131072;
constexpr size_t kHeaderRead = 65536;
// How long the slot chooser waits for a busy least-recently-used slot before
// the query falls back to a private state.
constexpr auto kSlotWait = std::chrono::milliseconds(2);

// The common part of a per-file state. `bound`, `waiting` and `stamp` are
// read by the slot chooser under the handler mutex while another query may
// hold the state; everything else belongs to the holder of `mutex`.
struct FileState : QueryState {
  std::mutex mutex;
  // Atomic because Reset clears it under the state's mutex alone, while a slot chooser may be
  // testing it under the handler mutex.
  std::atomic<bool> bound{false};
  // Set while a thread has let go of the handler mutex to wait for this state. Choosers pass over
  // such a state, so that it is not rebound to another file just before the waiter gets it.
  bool waiting = false;
  // Value of useCounter at the last use; the lowest one marks the slot to evict.
  uint64_t stamp = 0;
  Key cKey, eKey;
  std::vector<uint8_t> buffer;
  size_t used = 0;
};

struct ReadState : FileState {
  ~ReadState() override = default;
  // Offset in the encoded object of the first byte in `buffer`. The window covers windowOffset up
  // to windowOffset + used, and the rest of the buffer is free room.
  uint64_t windowOffset = 0;
  // Zero until known. It comes from the table or from storage, and ReadHeader compares it once
  // with the size that storage reports.
  uint64_t eSize = 0;
  bool eSizeConfirmed = false;
  std::unique_ptr<Decoder> decoder;
  // Decoded rest of the block in which the last read ended, already checked. blockCacheOffset is
  // its offset in the decoded object, so a read that carries on from there is served from memory.
  std::vector<uint8_t> blockCache;
  uint64_t blockCacheOffset = kNoSize;
  size_t blockCacheSize = 0;

  // Drops `n` bytes the decoder took from the front of the window.
  void Consume(size_t n) {
    std::memmove(buffer.data(), buffer.data() + n, used - n);
    used -= n;
    windowOffset += n;
  }
  // Destroys the decoder, so a reference to it is dead afterwards and the read functions return
  // straight after calling this. The keys and sizes stay as they were until the next Bind
  // overwrites them.
  void Reset() {
    decoder.reset();
    buffer.clear();
    buffer.shrink_to_fit();
    used = 0;
    blockCache.clear();
    blockCacheOffset = kNoSize;
    blockCacheSize = 0;
    bound = false;
  }
};

struct WriteState : FileState {
  ~WriteState() override = default;
  // `position` is the next offset to write in the encoded object. An eSize of 0 means that the
  // stream is bound but has no encoder yet, which is what WritePath tests before it sets one up.
  uint64_t cSize = 0, eSize = 0, position = 0;
  // Compared by the slot chooser before it locks the state.
  std::atomic<uint64_t> consumed{0};
  size_t headerSize = 0;
  std::unique_ptr<Encoder> encoder;
  bool allocated = false;

  void Bind(const Key& c, const Key& e) {
    cKey = c;
    eKey = e;
    used = 0;
    cSize = eSize = position = 0;
    consumed = 0;
    headerSize = 0;
    allocated = false;
    bound = true;
  }
  // Frees the slot for another stream. Whatever was encoded so far is given up, because the
  // encoder goes too and a later piece at a non-zero offset finds nothing to continue.
  void Reset() {
    encoder.reset();
    buffer.clear();
    used = 0;
    eSize = position = 0;
    consumed = 0;
    allocated = false;
    bound = false;
  }
};

// A state locked for one query. A state from a query context is also counted
// here, so that ClearAll during the query cannot free it; a private state is
// owned for the query alone.
template <class State>
struct HeldState {
  State* state = nullptr;
  std::unique_lock<std::mutex> lock;
  QueryState* ref = nullptr;
  std::unique_ptr<State> own;

  HeldState() = default;
  HeldState(const HeldState&) = delete;
  HeldState& operator=(const HeldState&) = delete;
  ~HeldState() { Drop(); }
  // Unlocks before it releases: the reference may be the last one, and the mutex lives inside the
  // state. For slot states `ref` is null, so only the lock is given back.
  void Drop() {
    if (lock.owns_lock()) lock.unlock();
    if (ref) ref->Release();
    ref = nullptr;
    state = nullptr;
  }
};

// True once the decoder knows its format and has moved past the header. Only then do seeks and
// span translations have a block layout to work with.
bool HeaderParsed(const Decoder& d) {
  uint64_t in = 0, out = 0;
  d.GetPosition(&in, &out);
  return d.subKind() != Decoder::kSubNone && in >= d.headerSize();
}

uint64_t InputPosition(const Decoder& d) {
  uint64_t in = 0, out = 0;
  d.GetPosition(&in, &out);
  return in;
}

QueryResult Fail(int error) {
  QueryResult r;
  r.error = error;
  return r;
}

}  // namespace

struct EncodingHandler::Impl {
  Impl() {
    // Slot states hold one reference of their own, so that no release frees them.
    for (WriteState& w : writeSlots) w.AddRef();
  }

  EncodingHandler* self = nullptr;
  std::mutex mutex;
  IQueryHandler* storage = nullptr;
  Key tableCKey, tableEKey;
  uint64_t tableCSize = kNoSize;
  uint64_t tableESize = 0;
  std::unique_ptr<EncodingTable> table;
  // Grows with each use of a slot and is touched only under `mutex`, so stamps give a strict order
  // of use.
  uint64_t useCounter = 0;
  bool cacheReads = false;
  bool skipHashCheck = false;
  std::unique_ptr<ReadState[]> readSlots;
  WriteState writeSlots[kSlots];
  IKeyService* keyService = nullptr;
  IEKeySelector* eKeySelector = nullptr;
  // Identifies this handler's states inside a query context, which can hold states of other
  // handlers as well.
  const uint64_t ownerId = NewQueryStateOwnerId();
  std::mutex preferredMutex;
  // C-keys whose last good E-key was not the first in the list, with its index. Guarded by
  // preferredMutex, so looking up a preference does not contend with the slot choosers.
  std::vector<std::pair<Key, uint32_t>> preferred;
  uint32_t hashCompareLength = 0;
  uint32_t blockCacheLimit = kDefaultBlockCacheLimit;

  // `home` is the query context a state lives in, if any; its decoder carries it.
  std::unique_ptr<Decoder> NewDecoder(QueryContext* home) {
    auto d = std::make_unique<Decoder>(keyService, home);
    if (hashCompareLength) d->SetHashCompareLength(hashCompareLength);
    if (skipHashCheck) d->DisableHashChecks();
    return d;
  }
  // Also used to rebind a bound state to another E-key: the C-key side stays.
  void Bind(ReadState& s, const Key& cKey, const Key& eKey, QueryContext* home) {
    s.cKey = cKey;
    s.eKey = eKey;
    s.used = 0;
    s.windowOffset = 0;
    s.eSize = 0;
    s.eSizeConfirmed = false;
    s.decoder = NewDecoder(home);
    s.blockCacheOffset = kNoSize;
    s.blockCacheSize = 0;
    s.bound = true;
  }

  QueryResult PerEKey(const QueryParams& p, const Key& eKey, uint64_t cSize);
  QueryResult ReadPath(const QueryParams& p, const Key& eKey, uint64_t c);
  QueryResult ReadWithState(ReadState& s, const QueryParams& p, const Key& eKey, uint64_t c);
  QueryResult WritePath(const QueryParams& p, const Key& eKey, uint64_t c);
  QueryResult Storage(const QueryParams& caller, QueryParams q, ReadState* s);
  QueryResult ReadHeader(ReadState& s, const QueryParams& p, uint64_t c);
  QueryResult WindowRead(ReadState& s, const QueryParams& p, uint64_t offset, size_t wanted);
  Error ContextReadState(const QueryParams& p, const Key& eKey, bool nonBlocking, HeldState<ReadState>& held);
  Error ContextWriteState(const QueryParams& p, const Key& eKey, HeldState<WriteState>& held);
  ReadState* AcquireReadSlot(const Key& cKey, const Key& eKey, bool nonBlocking, std::unique_lock<std::mutex>& held);
  ReadState* ParsedReadSlot(const Key& eKey, std::unique_lock<std::mutex>& held);
  WriteState* AcquireWriteSlot(const Key& cKey, const Key& eKey, uint64_t offset, std::unique_lock<std::mutex>& held);
  void Remember(const Key& cKey, uint32_t index);
  uint32_t Preferred(const Key& cKey);
};

static void LogCKeyMismatch(const Key& queryKey, const Key& contextKey) {
  Log(encoding::kLogError, kChannel, "C-key mismatch in query context: query key = %s, context C-key = %s",
      {KeyHex(queryKey), KeyHex(contextKey)});
}

// Maps storage answers for the read path; failures other than
// not-available and asynchronous reset the state.
QueryResult EncodingHandler::Impl::Storage(const QueryParams& caller, QueryParams q, ReadState* s) {
  QueryResult r = storage->Query(q);
  if (r.error == E_NOT_FOUND && !(caller.flags & QF_EKEY)) r.error = E_NOT_AVAILABLE;
  if (r.error != E_SUCCESS && r.error != E_NOT_AVAILABLE && r.error != E_ASYNC && s) s->Reset();
  return r;
}

// Makes the window start at encoded offset x and tries to have w bytes in it, though success may
// leave fewer. With windowOffset 1000, used 500 and x = 1200, 200 bytes are dropped and 300 kept.
// For w = 400 that is enough, being at least 201; for w = 800 a read of 500 bytes at 1500 follows.
QueryResult EncodingHandler::Impl::WindowRead(ReadState& s, const QueryParams& p, uint64_t x, size_t w) {
  // Bytes already held are kept only if x lies in the window or right at its end; otherwise they
  // belong elsewhere and are thrown away.
  if (x >= s.windowOffset && x <= s.windowOffset + s.used) {
    size_t drop = static_cast<size_t>(x - s.windowOffset);
    std::memmove(s.buffer.data(), s.buffer.data() + drop, s.used - drop);
    s.used -= drop;
  } else {
    s.used = 0;
  }
  s.windowOffset = x;
  w = std::min(w, s.buffer.size());
  QueryResult ok;
  // More than half of the wanted bytes will do, which saves small top-up reads. The second test
  // matters for w = 0 alone, where w / 2 + 1 is still 1.
  if (s.used >= w / 2 + 1 || s.used >= w) return ok;
  uint64_t start = x + s.used;
  uint64_t want = w - s.used;
  if (s.eSize) {
    // At the object's end there is nothing left to fetch. This counts as success, and the caller
    // sees it from the unchanged window.
    if (start >= s.eSize) return ok;
    want = std::min<uint64_t>(want, s.eSize - start);
  }
  // The first attempt asks for local data only, accepts a partial answer and carries no token. If
  // it brings nothing, the second goes out with the caller's own flags and token, so it may be
  // answered as asynchronous.
  for (int attempt = 0; attempt < 2; ++attempt) {
    QueryParams q = p;
    q.kind = QA_READ_DATA | (s.eSize ? 0u : static_cast<uint32_t>(QA_READ_MAXSIZE));
    q.key = s.eKey;
    q.span = {start, want};
    q.data = s.buffer.data() + s.used;
    if (attempt == 0) {
      q.flags = p.flags | QF_LOCAL_ONLY | QF_NO_PATCH | QF_PARTIAL_READ;
      q.token = nullptr;
    }
    QueryResult r = Storage(p, q, &s);
    if (attempt == 0 && (r.error == E_NOT_AVAILABLE || (r.error == E_SUCCESS && r.bytes == 0))) continue;
    if (r.error != E_SUCCESS) return r;
    if (!s.eSize && r.size) s.eSize = r.size;
    s.used += r.bytes;
    return ok;
  }
  return ok;
}

// Feeds the decoder from the start of the object until the header is parsed, producing no output.
// Bytes read beyond the header stay in the window for the decoding that follows. On a hard failure
// the state is reset, so the caller must not touch the decoder again.
QueryResult EncodingHandler::Impl::ReadHeader(ReadState& s, const QueryParams& p, uint64_t c) {
  if (s.buffer.size() < kMinWindow) s.buffer.resize(kMinWindow);
  Decoder& d = *s.decoder;
  if (s.used == 0) s.windowOffset = InputPosition(d);
  const bool verify = !(p.flags & kNoVerify) && c != 0;
  while (!HeaderParsed(d)) {
    // A full buffer means that the decoder could not take what it has and needs more at once. The
    // buffer grows from 16384 to 32768 and so on, and a header that does not fit in a buffer of
    // kMaxHeaderSize or more is treated as bad data.
    if (s.used == s.buffer.size()) {
      if (s.buffer.size() >= Decoder::kMaxHeaderSize) {
        s.Reset();
        return Fail(E_DATA_ERROR);
      }
      s.buffer.resize(s.buffer.size() * 2);
    }
    QueryParams q = p;
    q.key = s.eKey;
    q.span = {s.windowOffset + s.used, std::min(s.buffer.size() - s.used, kHeaderRead)};
    q.data = s.buffer.data() + s.used;
    q.flags = p.flags | QF_PARTIAL_READ;
    q.kind = QA_READ_DATA | (s.eSizeConfirmed ? 0u : static_cast<uint32_t>(QA_READ_MAXSIZE));
    // Asks storage directly and not through Storage(), which would reset the state on an
    // unsupported query type. Here that answer only means that the size cannot be asked for along
    // with the data.
    QueryResult r = storage->Query(q);
    if (r.error == E_UNSUPPORTED_QUERY_TYPE && !s.eSizeConfirmed) {
      // Gives up on comparing sizes, so the next round asks for the data alone and cannot land
      // here again.
      s.eSizeConfirmed = true;
      continue;
    }
    if (r.error == E_NOT_FOUND && !(p.flags & QF_EKEY)) r.error = E_NOT_AVAILABLE;
    if (r.error != E_SUCCESS) {
      if (r.error != E_NOT_AVAILABLE && r.error != E_ASYNC) s.Reset();
      return r;
    }
    if (!s.eSizeConfirmed) {
      // The stored file does not have the size that the state expected, so it is invalidated
      // before any of it is decoded.
      if (s.eSize && r.size != s.eSize) {
        Log(encoding::kLogError, kChannel, "size mismatch for E-key %s: expected = %d, size in storage = %d",
            {KeyHex(s.eKey), s.eSize, r.size});
        Key eKey = s.eKey;
        uint64_t expected = s.eSize;
        s.Reset();
        // Invalidation runs without the asynchronous flag. If it fails, the caller gets E_FAILURE
        // and not E_DATA_ERROR, and PerEKey then does not go on to scan the file.
        Error e = self->InvalidateEKey(eKey, p.flags & ~uint32_t(kAsync), r.size, expected);
        if (e != E_SUCCESS) {
          Log(encoding::kLogError, kChannel, "failure to invalidate bad file for E-key %s: %s",
              {KeyHex(eKey), GetErrorName(e)});
          return Fail(E_FAILURE);
        }
        return Fail(E_DATA_ERROR);
      }
      s.eSizeConfirmed = true;
      if (r.size) s.eSize = r.size;
    }
    s.used += r.bytes;
    if (s.eSize && c != 0 && !d.hasKey()) d.SetEKey(s.eKey, s.eSize, c);
    size_t in = s.used, none = 0;
    uint32_t flags = verify ? static_cast<uint32_t>(Decoder::kVerify) : 0u;
    // Tells the decoder that no more input will come once the window reaches the end of the
    // object.
    if (s.eSize && s.windowOffset + s.used >= s.eSize) flags |= Decoder::kEndOfInput;
    Error e = d.Process(s.buffer.data(), &in, nullptr, &none, flags);
    // Unverified data and a missing crypt key do not stop the header from being parsed; other
    // errors do.
    if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_MISSING_CRYPTKEY) {
      s.Reset();
      return Fail(e);
    }
    s.Consume(in);
    // Neither storage nor the decoder moved forward, so another round would repeat this one
    // forever.
    if (in == 0 && r.bytes == 0 && !HeaderParsed(d)) {
      s.Reset();
      return Fail(E_DATA_ERROR);
    }
  }
  return QueryResult();
}

// Serves one read from a locked, bound state. Whole objects wanted without a buffer go straight to
// storage; otherwise the block cache is tried, the header is parsed if needed, the decoder is
// moved to the offset, and data is decoded through the window. With verification on, the rest of
// the last block is checked as well. `c` is the C-size, or kNoSize for a query by E-key.
QueryResult EncodingHandler::Impl::ReadWithState(ReadState& s, const QueryParams& p, const Key& eKey, uint64_t c) {
  const bool wantSize = p.kind & QA_READ_MAXSIZE;
  const bool verify = !(p.flags & kNoVerify);
  QueryResult done;
  // An empty read needs no input unless it asks for a size that is still unknown; that one has to
  // look at the header.
  if (p.span.size == 0 && !(c == kNoSize && wantSize)) {
    if (wantSize) done.size = c;
    return done;
  }
  if (!s.eSize) {
    uint64_t eSize = 0;
    Error e = table->GetESize(eKey, &eSize);
    // A query by E-key goes on when the table has no size for it, and storage is asked further
    // down.
    if (e != E_SUCCESS && !(p.flags & QF_EKEY)) return Fail(e);
    s.eSize = e == E_SUCCESS ? eSize : 0;
  }
  Decoder& d = *s.decoder;
  if (c == kNoSize && d.GetCSize() != Decoder::kNoSize) c = d.GetCSize();
  FileSpan span = c == kNoSize ? p.span : p.span.Clip(c);
  if (!s.eSize) {
    QueryParams q = p;
    q.kind = QA_READ_MAXSIZE;
    q.key = eKey;
    q.span = kWholeKeySpan;
    q.data = nullptr;
    QueryResult r = Storage(p, q, &s);
    if (r.error != E_SUCCESS) return r;
    s.eSize = r.size;
  }
  // A write without a data pointer asks storage to make the object resident; there is nothing to
  // encode.
  const bool makeResident = (p.kind & QA_WRITE_DATA) && !p.data;
  // The whole object is wanted and no bytes go back to the caller, so the encoded span {0, eSize}
  // can be passed on without parsing the header. The byte count then given for a data read is the
  // decoded size, not what storage moved.
  if (span.offset == 0 && !p.data && (p.span.size == kNoSize || (c != kNoSize && span.size >= c)) &&
      (makeResident || (p.kind & QA_READ_DATA) || c != kNoSize)) {
    QueryParams q = p;
    q.key = eKey;
    q.span = {0, s.eSize};
    QueryResult r = Storage(p, q, &s);
    if (r.error != E_SUCCESS) return r;
    r.bytes = (p.kind & QA_READ_DATA) ? (c == kNoSize ? 0 : c) : r.bytes;
    if (wantSize) r.size = c;
    return r;
  }

  uint8_t* out = static_cast<uint8_t*>(p.data);
  uint64_t copied = 0;
  if (out && s.blockCacheOffset != kNoSize && span.offset >= s.blockCacheOffset &&
      span.offset < s.blockCacheOffset + s.blockCacheSize) {
    // With 200 bytes cached at offset 1000, a read of 300 bytes at 1100 takes 100 from the cache
    // and leaves 200 bytes at 1200 for the decoder.
    uint64_t n = std::min<uint64_t>(span.size, s.blockCacheOffset + s.blockCacheSize - span.offset);
    std::memcpy(out, s.blockCache.data() + (span.offset - s.blockCacheOffset), n);
    out += n;
    copied = n;
    span.offset += n;
    span.size -= n;
  }
  // Served from the cache alone: decoder, window and cache stay as they are for the next read.
  if (out && span.size == 0 && copied) {
    done.bytes = copied;
    if (wantSize) done.size = c;
    return done;
  }
  // The cache is void from here until it has been refilled. A failure on the way therefore cannot
  // leave a half-filled cache that a later read would trust.
  s.blockCacheOffset = kNoSize;
  uint64_t resume = 0;
  if (HeaderParsed(d)) {
    Error e = d.Seek(span.offset, verify ? static_cast<uint32_t>(Decoder::kSeekVerify) : 0u, &resume);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
      Log(encoding::kLogError, kChannel, "initial seek failed for E-key %s, offset %d: %s",
          {KeyHex(eKey), span.offset, GetErrorName(e)});
      s.Reset();
      return Fail(e);
    }
  }
  bool readHeader = false;
  if (!HeaderParsed(d)) {
    // A verification pass that ran into the object's end leaves the decoder
    // in verify mode; a seek takes it back to decoding.
    if (d.verifyMode()) d.Seek(0, 0, &resume);
    if (!d.hasKey() && s.eSize && c != kNoSize && c != 0) d.SetEKey(eKey, s.eSize, c);
    QueryResult r = ReadHeader(s, p, c);
    if (r.error != E_SUCCESS) return r;
    readHeader = true;
  }
  // For a query by E-key the header may have told the C-size, which the size answer and the
  // clipping below depend on.
  if (c == kNoSize && d.GetCSize() != Decoder::kNoSize) c = d.GetCSize();
  if (wantSize && c == kNoSize) return Fail(E_UNSUPPORTED_QUERY_TYPE);
  if ((p.flags & kWholeBlock) && !d.IsWholeBlock(span.offset, span.size)) return Fail(E_NOT_ALIGNED);
  span = span.Clip(c);
  if (span.size == 0) {
    done.bytes = copied;
    if (wantSize) done.size = c;
    return done;
  }
  if (makeResident) {
    uint64_t first = 0, inStart = 0, inSize = 0, firstIn = 0;
    uint32_t block = 0;
    FileSpan stored{0, s.eSize};
    // Part of an object: the decoded span is translated to the encoded bytes that storage has to
    // fetch. The whole object keeps the span {0, eSize}.
    if (span.offset != 0 || span.size < c) {
      Error e = d.GetSpan(span.offset, span.size, &first, &inStart, &inSize, &firstIn, &block);
      if (e != E_SUCCESS) return Fail(e);
      stored = {inStart, inSize};
    }
    QueryParams q = p;
    q.key = eKey;
    q.span = stored;
    return Storage(p, q, &s);
  }
  // The seek further up was skipped for want of a parsed header, so the decoder still stands right
  // behind the header and is moved to the wanted offset here.
  if (readHeader) {
    Error e = d.Seek(span.offset, Decoder::kSeekForce | (verify ? static_cast<uint32_t>(Decoder::kSeekVerify) : 0u), &resume);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
      Log(encoding::kLogError, kChannel, "initial seek failed for E-key %s, offset %d: %s",
          {KeyHex(eKey), span.offset, GetErrorName(e)});
      s.Reset();
      return Fail(e);
    }
  }
  uint64_t needed = d.InputNeededFor(span.size);
  // The decoder gave no usable figure, so the guess is the decoded size plus 5 percent and 1024
  // bytes: 10000 decoded bytes give 11524. It only steers how much is read at a time.
  if (needed == 0 || needed == kNoSize) needed = span.size + span.size / 20 + 1024;

  // Data is asked for without a buffer: storage is queried for the encoded bytes that such a read
  // would need, nothing is decoded, and the decoded length is reported.
  if (!out) {
    QueryParams q = p;
    q.key = eKey;
    q.kind = QA_READ_DATA | (s.eSize ? 0u : static_cast<uint32_t>(QA_READ_MAXSIZE));
    if (p.flags & kNoVerify) {
      q.span = {InputPosition(d), needed};
    } else {
      uint64_t in1 = 0, out1 = 0, enc1 = 0, dec1 = 0, in2 = 0, out2 = 0, enc2 = 0, dec2 = 0;
      Error e = d.GetBoundaries(span.offset, &in1, &out1, &enc1, &dec1);
      if (e == E_SUCCESS) e = d.GetBoundaries(span.offset + span.size - 1, &in2, &out2, &enc2, &dec2);
      if (e != E_SUCCESS) {
        Log(encoding::kLogError, kChannel, "block boundary translation failed for E-key %s, output offset %d: %s",
            {KeyHex(eKey), span.offset, GetErrorName(e)});
        return Fail(e);
      }
      // Verification works on whole blocks, so the span runs from the start of the first block to
      // the end of the last. With the first at 100 and the last at 500 with 80 encoded bytes, that
      // is 480 bytes from 100.
      q.span = {in1, in2 + enc2 - in1};
    }
    QueryResult r = Storage(p, q, &s);
    if (r.error != E_SUCCESS) return r;
    if (!s.eSize) s.eSize = r.size;
    r.bytes = span.size;
    r.size = wantSize ? c : 0;
    return r;
  }

  // The window is as large as the read within fixed bounds: a read of 1000 bytes gets 16384, one
  // of 50000 gets 50000, one of a million gets 131072.
  size_t window = std::min(std::max<size_t>(span.size, kMinWindow), kMaxWindow);
  if (s.buffer.size() < window) s.buffer.resize(window);
  Error pending = E_SUCCESS;
  uint64_t produced = 0;
  uint64_t hint = needed;
  // Each round fills the window at the decoder's input position, decodes into the caller's buffer
  // and drops what was taken. `hint` is the part of the input estimate still unused; when it runs
  // out, half of the missing output is asked for instead.
  while (produced < span.size) {
    uint64_t r = hint ? hint : (span.size - produced) / 2 + 1;
    QueryResult w = WindowRead(s, p, InputPosition(d), static_cast<size_t>(std::min<uint64_t>(s.buffer.size(), r)));
    if (w.error != E_SUCCESS) {
      if (w.error != E_NOT_AVAILABLE && w.error != E_ASYNC) s.Reset();
      return w;
    }
    size_t in = s.used, outLen = static_cast<size_t>(span.size - produced);
    uint32_t flags = verify ? static_cast<uint32_t>(Decoder::kVerify) : 0u;
    if (s.windowOffset + s.used >= s.eSize) flags |= Decoder::kEndOfInput;
    Error e = d.Process(s.buffer.data(), &in, out + produced, &outLen, flags);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_MISSING_CRYPTKEY) {
      s.Reset();
      return Fail(e);
    }
    produced += outLen;
    s.Consume(in);
    hint = hint > in ? hint - in : 0;
    // What was decoded before the locked block is still returned, together with the error. The
    // decoder stays in the middle of the object, and ReadPath starts it over on the next query.
    if (e == E_MISSING_CRYPTKEY) {
      pending = e;
      break;
    }
    // No progress on either side ends the loop, and the result is a short read.
    if (in == 0 && outLen == 0) break;
    if (p.flags & kNoVerify) {
      e = d.Seek(span.offset + produced, 0, &resume);
      if (e != E_SUCCESS) {
        s.Reset();
        return Fail(e);
      }
    }
  }
  // A block's hash covers all of it, so a read that stops inside a block has not been fully
  // checked yet. The check can still fail here, after the caller's buffer has been filled.
  if (verify && pending == E_SUCCESS) {
    uint64_t encLeft = 0, decLeft = 0;
    const bool known = d.GetCurrentBlockRemainder(&encLeft, &decLeft);
    if ((known && decLeft == 0) || span.offset + span.size >= c) {
      // The read ended on a block boundary or at the object's end: decoding
      // has checked its blocks.
    } else if (blockCacheLimit && known && decLeft <= blockCacheLimit) {
      // `start` is the decoded offset at which the rest begins; it must be taken before Process
      // moves the decoder on.
      uint64_t in = 0, start = 0;
      d.GetPosition(&in, &start);
      if (s.blockCache.size() < decLeft) s.blockCache.resize(decLeft);
      uint64_t got = 0;
      while (got < decLeft) {
        QueryResult w = WindowRead(s, p, InputPosition(d), s.buffer.size());
        if (w.error != E_SUCCESS) {
          if (w.error != E_NOT_AVAILABLE && w.error != E_ASYNC) s.Reset();
          return w;
        }
        size_t inLen = s.used, outLen = static_cast<size_t>(decLeft - got);
        uint32_t flags = Decoder::kVerify;
        if (s.windowOffset + s.used >= s.eSize) flags |= Decoder::kEndOfInput;
        Error e = d.Process(s.buffer.data(), &inLen, s.blockCache.data() + got, &outLen, flags);
        if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
          s.Reset();
          return Fail(e);
        }
        got += outLen;
        s.Consume(inLen);
        if (inLen == 0 && outLen == 0) break;
      }
      // Published only now that the bytes are decoded and checked. If input ran out early, the
      // size covers just what arrived.
      s.blockCacheOffset = start;
      s.blockCacheSize = static_cast<size_t>(got);
    } else {
      // Too large to keep, or an object without a block table (whose one block
      // is the object): check the rest without decoding it.
      for (;;) {
        size_t inLen = s.used;
        bool done = false;
        uint32_t flags = s.windowOffset + s.used >= s.eSize ? static_cast<uint32_t>(Decoder::kEndOfInput) : 0u;
        Error e = d.Verify(s.buffer.data(), &inLen, &done, flags);
        if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_NOT_ALIGNED) {
          s.Reset();
          return Fail(e);
        }
        // Input already in the window is checked first, and storage is asked for more only if the
        // block is not done.
        s.Consume(inLen);
        if (done || s.windowOffset >= s.eSize) break;
        QueryResult w = WindowRead(s, p, s.windowOffset, s.buffer.size());
        if (w.error != E_SUCCESS) {
          if (w.error != E_NOT_AVAILABLE && w.error != E_ASYNC) s.Reset();
          return w;
        }
        if (inLen == 0 && s.used == 0) break;
      }
    }
  }
  QueryResult result;
  result.error = pending;
  result.bytes = copied + produced;
  if (wantSize) result.size = c;
  return result;
}

// Finds the slot bound to this pair of keys, or binds a free or the least recently used one. It
// does not block on a slot mutex while holding the handler mutex, though it takes the handler
// mutex while holding a slot, so the two cannot deadlock. Null means that the caller should use a
// private state.
ReadState* EncodingHandler::Impl::AcquireReadSlot(const Key& cKey, const Key& eKey, bool nonBlocking,
                                                  std::unique_lock<std::mutex>& held) {
  auto deadline = std::chrono::steady_clock::now() + kSlotWait;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    for (int i = 0; i < kSlots; ++i) {
      ReadState& s = readSlots[i];
      if (!s.bound || !(s.cKey == cKey) || !(s.eKey == eKey)) continue;
      s.stamp = ++useCounter;
      if (nonBlocking) {
        std::unique_lock<std::mutex> l(s.mutex, std::try_to_lock);
        if (!l.owns_lock()) return nullptr;
        held = std::move(l);
        return &s;
      }
      s.waiting = true;
      lock.unlock();
      std::unique_lock<std::mutex> l(s.mutex);
      lock.lock();
      s.waiting = false;
      // The slot may have been reset by its holder during the wait, so keys and binding are tested
      // again now that both mutexes are held.
      if (s.bound && s.cKey == cKey && s.eKey == eKey) {
        held = std::move(l);
        return &s;
      }
    }
    ReadState* candidate = nullptr;
    for (int i = 0; i < kSlots; ++i) {
      ReadState& s = readSlots[i];
      if (s.waiting) continue;
      if (!s.bound) {
        std::unique_lock<std::mutex> l(s.mutex, std::try_to_lock);
        // An unbound slot can still be locked by a query that has just reset it and not returned
        // yet.
        if (l.owns_lock() && !s.bound) {
          Bind(s, cKey, eKey, nullptr);
          s.stamp = ++useCounter;
          held = std::move(l);
          return &s;
        }
        continue;
      }
      if (!candidate || s.stamp < candidate->stamp) candidate = &s;
    }
    if (!candidate) return nullptr;
    std::unique_lock<std::mutex> l(candidate->mutex, std::try_to_lock);
    if (l.owns_lock()) {
      candidate->Reset();
      Bind(*candidate, cKey, eKey, nullptr);
      candidate->stamp = ++useCounter;
      held = std::move(l);
      return candidate;
    }
    // Makes the busy slot look recent, so the next round tries another. With stamps 5, 7 and 9 and
    // slot 5 busy, it moves to 10 and slot 7 comes next.
    candidate->stamp = ++useCounter;
    if (nonBlocking || std::chrono::steady_clock::now() >= deadline) return nullptr;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    lock.lock();
  }
}

// The caller's context keeps one read state per handler. A busy state is
// skipped in non-blocking mode (held stays empty); a state bound to another
// C-key is a caller fault.
Error EncodingHandler::Impl::ContextReadState(const QueryParams& p, const Key& eKey, bool nonBlocking,
                                              HeldState<ReadState>& held) {
  QueryContext* context = p.context;
  QueryState* ref = context->Find(ownerId, QueryContext::kReadState);
  if (!ref) {
    auto* fresh = new ReadState();
    fresh->AddRef();
    // From here on the state that Insert returns is used, not `fresh`.
    ref = context->Insert({ownerId, QueryContext::kReadState, fresh});
  }
  auto* s = static_cast<ReadState*>(ref);
  std::unique_lock<std::mutex> lock(s->mutex, std::defer_lock);
  if (!nonBlocking) {
    lock.lock();
  } else if (!lock.try_lock()) {
    ref->Release();
    return E_SUCCESS;
  }
  if (!s->bound) {
    Bind(*s, p.key, eKey, context);
  } else if (!(s->cKey == p.key)) {
    LogCKeyMismatch(p.key, s->cKey);
    lock.unlock();
    ref->Release();
    return E_INVALID_ARGUMENT;
  } else if (!(s->eKey == eKey)) {
    // Query may try several E-keys of one C-key with the same context, so a change of E-key is
    // normal and just starts the state over.
    Bind(*s, s->cKey, eKey, context);
  }
  held.state = s;
  held.lock = std::move(lock);
  held.ref = ref;
  return E_SUCCESS;
}

// Answers what it can from the known C-size without taking a state. Otherwise it looks for a state
// in the caller's context, then in the slots if reads are cached, and at last makes a private one
// that ends with the query.
QueryResult EncodingHandler::Impl::ReadPath(const QueryParams& p, const Key& eKey, uint64_t c) {
  if (c != kNoSize) {
    const bool makeResident = (p.kind & QA_WRITE_DATA) && !p.data;
    if ((p.kind & QA_READ_MAXSIZE) && !(p.kind & QA_READ_DATA) && !makeResident) {
      QueryResult r;
      r.size = c;
      return r;
    }
    if (!(p.kind & QA_READ_DATA) && !makeResident) return QueryResult();
  }
  // Such queries must not wait for a state that another query holds; they move on to the next
  // source of states.
  const bool nonBlocking = p.flags & (kAsync | kReissued);
  HeldState<ReadState> held;
  if (p.context) {
    Error e = ContextReadState(p, eKey, nonBlocking, held);
    if (e != E_SUCCESS) return Fail(e);
  }
  if (!held.state && cacheReads) held.state = AcquireReadSlot(p.key, eKey, nonBlocking, held.lock);
  if (!held.state) {
    held.own = std::make_unique<ReadState>();
    Bind(*held.own, p.key, eKey, nullptr);
    held.state = held.own.get();
  }
  ReadState& s = *held.state;
  if (s.decoder && !s.decoder->AllKeysAvailable()) {
    // A block met without its key left the decoder mid-object; start over so
    // that the retry looks the key up again.
    s.decoder->Rewind();
    if (s.decoder->subKind() != Decoder::kSubNone) {
      uint64_t resume = 0;
      if (s.decoder->Seek(0, Decoder::kSeekForce, &resume) != E_SUCCESS) s.Reset();
    }
    s.used = 0;
    s.blockCacheOffset = kNoSize;
  }
  // The state can be unbound here after the reset just above, or because a slot taken without
  // waiting was reset between the chooser's test and its lock.
  if (!s.bound) Bind(s, p.key, eKey, held.ref ? p.context : nullptr);
  return ReadWithState(s, p, eKey, c);
}

// A bound read slot of this E-key (any C-key) whose header is parsed, locked.
ReadState* EncodingHandler::Impl::ParsedReadSlot(const Key& eKey, std::unique_lock<std::mutex>& held) {
  std::unique_lock<std::mutex> lock(mutex);
  for (int i = 0; i < kSlots; ++i) {
    ReadState& s = readSlots[i];
    if (!s.bound || !(s.eKey == eKey)) continue;
    s.waiting = true;
    lock.unlock();
    std::unique_lock<std::mutex> l(s.mutex);
    lock.lock();
    s.waiting = false;
    if (s.bound && s.eKey == eKey && s.decoder && HeaderParsed(*s.decoder)) {
      held = std::move(l);
      return &s;
    }
  }
  return nullptr;
}

// Finds the stream that has taken exactly `offset` bytes, or starts one at offset 0. Unlike the
// read chooser it keeps trying without a deadline and offers no private state, since the next
// piece must be able to find the stream again.
WriteState* EncodingHandler::Impl::AcquireWriteSlot(const Key& cKey, const Key& eKey, uint64_t offset,
                                                    std::unique_lock<std::mutex>& held) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    for (WriteState& s : writeSlots) {
      if (!s.bound || !(s.cKey == cKey) || !(s.eKey == eKey) || s.consumed != offset) continue;
      s.stamp = ++useCounter;
      s.waiting = true;
      lock.unlock();
      std::unique_lock<std::mutex> l(s.mutex);
      lock.lock();
      s.waiting = false;
      if (s.bound && s.cKey == cKey && s.eKey == eKey && s.consumed == offset) {
        held = std::move(l);
        return &s;
      }
    }
    // A piece from the middle cannot start a stream, because the encoder would lack everything
    // before it.
    if (offset != 0) return nullptr;
    for (WriteState& s : writeSlots) {
      if (s.bound || s.waiting) continue;
      std::unique_lock<std::mutex> l(s.mutex, std::try_to_lock);
      if (!l.owns_lock() || s.bound) continue;
      s.Bind(cKey, eKey);
      s.stamp = ++useCounter;
      held = std::move(l);
      return &s;
    }
    WriteState* oldest = nullptr;
    for (WriteState& s : writeSlots)
      if (!s.waiting && (!oldest || s.stamp < oldest->stamp)) oldest = &s;
    if (oldest) {
      std::unique_lock<std::mutex> l(oldest->mutex, std::try_to_lock);
      if (l.owns_lock()) {
        // Evicts an unfinished stream if there is one: its next piece will find no slot at its
        // offset, and that write fails.
        oldest->Reset();
        oldest->Bind(cKey, eKey);
        oldest->stamp = ++useCounter;
        held = std::move(l);
        return oldest;
      }
      oldest->stamp = ++useCounter;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    lock.lock();
  }
}

// The caller's context keeps one write stream per handler; a stream starts
// only at offset 0. A state that cannot continue this write leaves held
// empty, and the write slots are asked instead.
Error EncodingHandler::Impl::ContextWriteState(const QueryParams& p, const Key& eKey, HeldState<WriteState>& held) {
  QueryContext* context = p.context;
  const uint64_t offset = p.span.offset;
  QueryState* ref = context->Find(ownerId, QueryContext::kWriteState);
  if (!ref && offset == 0) {
    auto* fresh = new WriteState();
    fresh->AddRef();
    ref = context->Insert({ownerId, QueryContext::kWriteState, fresh});
  }
  if (!ref) {
    Log(encoding::kLogError, kChannel, "New write state required while using non-zero offset.");
    return E_SUCCESS;
  }
  auto* s = static_cast<WriteState*>(ref);
  std::unique_lock<std::mutex> lock(s->mutex);
  if (!s->bound) s->Bind(p.key, eKey);
  if (!(s->cKey == p.key)) {
    LogCKeyMismatch(p.key, s->cKey);
    lock.unlock();
    ref->Release();
    return E_INVALID_ARGUMENT;
  }
  // An encoder takes its input in order: a stream of another E-key, or one
  // that is not at this offset, cannot take this piece; at offset 0 a new
  // stream replaces it.
  if (!(s->eKey == eKey) || (s->eSize && s->consumed != offset)) {
    if (offset == 0) {
      s->Reset();
      s->Bind(p.key, eKey);
    } else {
      lock.unlock();
      ref->Release();
      return E_SUCCESS;
    }
  }
  if (offset != 0 && !s->eSize) {
    Log(encoding::kLogError, kChannel, "Uninitialized write state found while using non-zero offset.");
    lock.unlock();
    ref->Release();
    return E_SUCCESS;
  }
  held.state = s;
  held.lock = std::move(lock);
  held.ref = ref;
  return E_SUCCESS;
}

// Encodes one piece of an object and passes the result to storage. The first piece sets up the
// encoder from the table's spec; later pieces must follow on in order. The state stays bound
// between calls until the encoded object is complete or something fails.
QueryResult EncodingHandler::Impl::WritePath(const QueryParams& p, const Key& eKey, uint64_t c) {
  if (p.span.size == 0 && !(p.kind & QA_ALLOC_KEY)) return QueryResult();
  HeldState<WriteState> held;
  if (p.context) {
    Error e = ContextWriteState(p, eKey, held);
    if (e != E_SUCCESS) return Fail(e);
  }
  if (!held.state) held.state = AcquireWriteSlot(p.key, eKey, p.span.offset, held.lock);
  WriteState* s = held.state;
  if (!s) return Fail(E_FAILURE);
  if (!s->eSize) {
    if (p.kind & QA_ALLOC_KEY) {
      // An allocation names the decoded size of the object, so it has to agree with the table. For
      // a query by E-key the table's C-size is not at hand, and the caller's figure is used.
      if (c != kNoSize && p.maxSize != c) {
        Log(encoding::kLogError, kChannel, "Allocation failed because of the mismatched size(%d!=%d)", {p.maxSize, c});
        s->Reset();
        return Fail(E_INVALID_ARGUMENT);
      }
      if (c == kNoSize) c = p.maxSize;
    } else if (c == kNoSize) {
      Log(encoding::kLogError, kChannel, "The C-size is not known");
      s->Reset();
      return Fail(E_INVALID_ARGUMENT);
    }
    s->cSize = c;
    std::vector<char> spec(256);
    size_t length = 0;
    uint64_t eSize = 0;
    Error e = table->GetESpec(eKey, spec.data(), spec.size(), &length, &eSize);
    // The spec did not fit in 256 characters; `length` now holds its real length, and the extra
    // character leaves room for a terminator.
    if (e == E_INSUFFICIENT_CAPACITY) {
      spec.resize(length + 1);
      e = table->GetESpec(eKey, spec.data(), spec.size(), &length, &eSize);
    }
    if (e != E_SUCCESS || eSize == 0) {
      s->Reset();
      return Fail(e == E_DATA_ERROR || e == E_CANCEL ? e : E_FAILURE);
    }
    e = Encoder::Create(s->cSize, std::string(spec.data(), length), true, keyService, p.context, &s->encoder);
    if (e != E_SUCCESS) {
      s->Reset();
      return Fail(e);
    }
    s->eSize = eSize;
    s->headerSize = s->encoder->GetHeaderSize();
    // The body is written first, from right behind the space for the header, as the header is
    // fetched from the encoder only when the body is done. With a header of 100 and an E-size of
    // 5100, output of 3000 and 2000 bytes goes to 100 and 3100, and then the header to 0.
    s->position = s->headerSize;
  }
  if (p.kind & QA_WRITE_DATA) {
    FileSpan span = p.span.Clip(s->cSize);
    const uint8_t* input = static_cast<const uint8_t*>(p.data);
    size_t left = static_cast<size_t>(span.size);
    if (left) {
      size_t cap = std::min<size_t>(left + 1024, kMaxWindow);
      if (s->buffer.size() < cap) s->buffer.resize(cap);
    }
    // Runs on after the input is used up until the encoder gives no more output, since one call
    // may not empty it.
    for (;;) {
      size_t in = left, produced = s->buffer.size();
      Error e = s->encoder->Process(input, &in, s->buffer.data(), &produced);
      if (e != E_SUCCESS) {
        s->Reset();
        return Fail(e);
      }
      input += in;
      left -= in;
      s->consumed += in;
      // More output than the table's E-size allows would not match the E-key's entry. The piece is
      // refused before it reaches storage, and PerEKey then deals with the data error.
      if (s->position + produced > s->eSize) {
        s->Reset();
        return Fail(E_DATA_ERROR);
      }
      if (produced) {
        QueryParams q = p;
        // Only the first write of a stream allocates the key, with the full encoded size; the
        // later ones fill it in.
        q.kind = s->allocated ? QA_WRITE_DATA : QA_ALLOC_KEY | QA_WRITE_DATA;
        q.maxSize = s->eSize;
        q.key = eKey;
        q.span = {s->position, produced};
        q.data = s->buffer.data();
        QueryResult r = storage->Query(q);
        if (r.error != E_SUCCESS) {
          s->Reset();
          return Fail(r.error);
        }
        s->allocated = true;
        s->position += produced;
      }
      if (left == 0 && produced == 0) break;
    }
  }
  // The body is complete. Writing the header finishes the object and the state is freed; otherwise
  // it waits for the next piece at `consumed`.
  if (s->position == s->eSize) {
    if (s->headerSize) {
      std::vector<uint8_t> header(s->encoder->GetHeader(), s->encoder->GetHeader() + s->headerSize);
      Error e = E_SUCCESS;
      QueryParams q = p;
      q.kind = QA_WRITE_DATA;
      q.key = eKey;
      q.span = {0, header.size()};
      q.data = header.data();
      QueryResult r = e == E_SUCCESS ? storage->Query(q) : Fail(e);
      if (r.error != E_SUCCESS) {
        s->Reset();
        return Fail(r.error);
      }
    }
    s->Reset();
  }
  return QueryResult();
}

QueryResult EncodingHandler::Impl::PerEKey(const QueryParams& p, const Key& eKey, uint64_t c) {
  QueryResult r;
  // A write flag without data is a request to make the object resident and belongs to the read
  // path.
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
  // Both paths have returned, so no state is locked by this query any more. A read has its span
  // scanned and repaired, other queries have the whole E-key invalidated; the caller still gets
  // the error and may retry.
  if (r.error == E_DATA_ERROR) {
    if (p.kind & (QA_READ_DATA | QA_READ_MAXSIZE)) {
      FileSpan span = c == kNoSize ? p.span : p.span.Clip(c);
      Log(encoding::kLogInfo, kChannel, "scanning E-key %s (C-key %s, %s) for bad data",
          {KeyHex(eKey), KeyHex(p.key), SpanText(span)});
      self->RepairData(span, c, eKey, p.flags);
    } else {
      self->InvalidateEKey(eKey, p.flags & ~uint32_t(kAsync), 0, 0);
    }
  }
  return r;
}

// Index of the E-key that worked last for this C-key. Zero also stands for no entry, which is why
// Remember stores no zeros.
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
    if (index == 0) {
      // The order of entries has no meaning, so the last one fills the gap.
      preferred[i] = preferred.back();
      preferred.pop_back();
    } else {
      preferred[i].second = index;
    }
    return;
  }
  if (index == 0) return;
  // A full list is simply emptied. Losing a preference costs no more than some extra attempts in
  // Query.
  if (preferred.size() >= kPreferred) preferred.clear();
  preferred.emplace_back(cKey, index);
}

EncodingHandler::EncodingHandler(const EncodingHandlerOptions& o) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->storage = o.storage;
  o.storage->AddRef();
  impl_->tableCKey = o.tableCKey;
  impl_->tableEKey = o.tableEKey;
}

EncodingHandler::~EncodingHandler() {
  impl_->table.reset();
  // Copied out first, because the pointer lives in Impl while the storage must outlast it.
  IQueryHandler* storage = impl_->storage;
  impl_.reset();
  storage->Release();
}

IQueryHandler* EncodingHandler::StorageHandler() const { return impl_->storage; }

void EncodingHandler::SetCacheReads(bool on) {
  impl_->cacheReads = on;
  if (on && !impl_->readSlots) {
    impl_->readSlots.reset(new ReadState[kSlots]);
    // Each slot holds a reference to itself, as the write slots do. The slots stay allocated when
    // caching is switched off again.
    for (int i = 0; i < kSlots; ++i) impl_->readSlots[i].AddRef();
  }
}
void EncodingHandler::SetSkipHashCheck(bool on) { impl_->skipHashCheck = on; }
void EncodingHandler::SetTableSizes(uint64_t cSize, uint64_t eSize) {
  // The sizes count only as a pair; if either is 0 the defaults for unknown stay in place.
  if (cSize && eSize) {
    impl_->tableCSize = cSize;
    impl_->tableESize = eSize;
  }
}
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

IEncodingHandler* CreateEncodingHandler(const EncodingHandlerOptions& options, Error* error) {
  if (error) *error = E_SUCCESS;
  if (!options.storage) {
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  auto* h = new EncodingHandler(options);
  // This reference goes to the caller on success. On failure the Release below drops it, and the
  // handler goes with it.
  h->AddRef();
  h->SetCacheReads(options.cacheReads);
  h->SetSkipHashCheck(options.skipHashCheck);
  h->SetTableSizes(options.tableCSize, options.tableESize);
  h->SetHashCompareLength(options.hashCompareLength);
  h->SetEKeySelector(options.eKeySelector);
  h->SetBlockCacheLimit(options.blockCacheLimit);
  h->impl_->keyService = options.keyService;
  Error e = h->Initialize();
  // The setters and the key service had to come first, since loading the table already uses the
  // sizes given there.
  if (e != E_SUCCESS) {
    if (error) *error = e;
    h->Release();
    return nullptr;
  }
  return h;
}

// Raw queries pass to storage untouched, and queries by E-key skip the table. For a C-key with
// several E-keys there are two rounds: one that accepts local data only, so that a copy at hand
// wins, and one with the caller's own flags. The last error is returned if neither succeeds.
QueryResult EncodingHandler::Query(const QueryParams& p) {
  Impl& m = *impl_;
  if (p.flags & kRaw) return m.storage->Query(p);
  if (p.flags & QF_EKEY) {
    // No C-size is known without the table, so size queries by E-key are refused here.
    if (p.kind & QA_READ_MAXSIZE) return Fail(E_UNSUPPORTED_QUERY_TYPE);
    return m.PerEKey(p, p.key, kNoSize);
  }
  std::vector<Key> eKeys(8);
  uint64_t cSize = kNoSize;
  uint32_t count = 0;
  Error e = m.table->GetEKeys(p.key, &cSize, eKeys.data(), 8, &count);
  if (e != E_SUCCESS) return Fail(e);
  if (count == 0) return Fail(E_NOT_FOUND);
  // The first call reports how many keys there are even if they did not fit, so the second can
  // bring a large enough array.
  if (count > 8) {
    eKeys.resize(count);
    e = m.table->GetEKeys(p.key, &cSize, eKeys.data(), count, &count);
    if (e != E_SUCCESS) return Fail(e);
  }
  // Drops the unused entries, and guards against a count larger than the array.
  eKeys.resize(std::min<size_t>(count, eKeys.size()));
  if (m.eKeySelector) {
    uint32_t n = static_cast<uint32_t>(eKeys.size());
    // May shorten the list through `n`, and nothing may be left. The indices kept by Remember
    // refer to the list after this step.
    m.eKeySelector->Select(eKeys.data(), &n);
    eKeys.resize(std::min<size_t>(n, eKeys.size()));
    if (eKeys.empty()) return Fail(E_NOT_AVAILABLE);
  }
  if (eKeys.size() == 1) return m.PerEKey(p, eKeys[0], cSize);

  const uint32_t n = static_cast<uint32_t>(eKeys.size());
  uint32_t start = m.Preferred(p.key);
  // The list can be shorter than when the index was stored.
  if (start >= n) start = 0;
  QueryParams local = p;
  local.flags |= QF_LOCAL_ONLY | QF_NO_PATCH;
  for (uint32_t k = 0; k < n; ++k) {
    // Goes round the list from the preferred key: with three keys and a start of 2 the order is 2,
    // 0, 1.
    uint32_t i = (start + k) % n;
    QueryResult r = m.PerEKey(local, eKeys[i], cSize);
    if (r.error == E_SUCCESS) {
      m.Remember(p.key, i);
      return r;
    }
  }
  QueryResult last;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t i = (start + k) % n;
    last = m.PerEKey(p, eKeys[i], cSize);
    // An asynchronous answer ends the search as well. The key is remembered, so a repeated query
    // begins with the one already under way.
    if (last.error == E_SUCCESS || last.error == E_ASYNC) {
      m.Remember(p.key, i);
      return last;
    }
  }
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

// Translates a span of the decoded object to the encoded bytes needed to read it. It needs a
// parsed header, taken from the context's state, from a read slot, or read anew into a private
// state; that is the only one for which a header is read here.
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
  // A state that has parsed this object's header answers without a read.
  HeldState<ReadState> held;
  if (context) {
    if (QueryState* ref = context->Find(m.ownerId, QueryContext::kReadState)) {
      auto* s = static_cast<ReadState*>(ref);
      std::unique_lock<std::mutex> lock(s->mutex);
      if (s->bound && s->decoder && HeaderParsed(*s->decoder)) {
        // A context with a parsed header of another object is a caller fault. One whose header is
        // not parsed yet is merely passed over.
        if (!(s->eKey == eKey)) {
          Log(encoding::kLogError, kChannel,
              "invalid context specified in 'GetESpan()' query (E-key mismatch, param E-key = %s, context E-key = %s)",
              {KeyHex(eKey), KeyHex(s->eKey)});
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
  if (!held.state && m.cacheReads) held.state = m.ParsedReadSlot(eKey, held.lock);
  if (!held.state) {
    held.own = std::make_unique<ReadState>();
    m.Bind(*held.own, Key(), eKey, nullptr);
    held.state = held.own.get();
  }
  ReadState& s = *held.state;

  uint64_t eSize = s.eSize;
  if (!eSize) {
    Error e = m.table->GetESize(eKey, &eSize);
    if (e != E_SUCCESS) return e;
  }
  if (!eSize) {
    QueryParams q;
    q.kind = QA_READ_MAXSIZE;
    q.key = eKey;
    q.span = kWholeKeySpan;
    q.flags = flags;
    QueryResult r = m.storage->Query(q);
    if (r.error != E_SUCCESS) return static_cast<Error>(r.error);
    eSize = r.size;
  }
  // The whole object needs no block layout, so the header is not read for it.
  if (cSpan == kWholeKeySpan) {
    *eSpan = {0, eSize};
    return E_SUCCESS;
  }
  if (!HeaderParsed(*s.decoder)) {
    s.eSize = eSize;
    QueryParams p;
    p.key = Key();
    // Only the layout is wanted, so the header is read without verification, and never
    // asynchronously.
    p.flags = (flags | kNoVerify) & ~uint32_t(kAsync);
    QueryResult r = m.ReadHeader(s, p, kNoSize);
    if (r.error != E_SUCCESS) return static_cast<Error>(r.error);
  }
  Decoder& d = *s.decoder;
  const FileSpan span = d.GetCSize() == Decoder::kNoSize ? cSpan : cSpan.Clip(d.GetCSize());
  if (span.size == 0) {
    *eSpan = {eSize, 0};
    return E_SUCCESS;
  }
  uint64_t first = 0, inStart = 0, inSize = 0, firstIn = 0;
  uint32_t block = 0;
  Error e = d.GetSpan(span.offset, span.size, &first, &inStart, &inSize, &firstIn, &block);
  if (e != E_SUCCESS) return e;
  if (flags & kNoVerify) {
    *eSpan = {inStart, inSize};
    return E_SUCCESS;
  }
  // With verification the span is widened to whole blocks. If the first starts at 100 and the last
  // at 900 with 300 encoded bytes, the result is 1100 bytes from 100.
  uint64_t in2 = 0, out2 = 0, enc2 = 0, dec2 = 0;
  e = d.GetBoundaries(span.offset + span.size - 1, &in2, &out2, &enc2, &dec2);
  if (e != E_SUCCESS) return e;
  *eSpan = {firstIn, in2 + enc2 - firstIn};
  return E_SUCCESS;
}

}  // namespace kavo
