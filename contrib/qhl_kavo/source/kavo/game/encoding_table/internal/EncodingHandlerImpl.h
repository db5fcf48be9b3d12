#pragma once
// The encoding handler's inside, shared by the files of its read path, its
// write path and its public operations: the per-file states and the slots
// that hold them.

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Encoder.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/encoding/QueryContext.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {
namespace encoding_handler {

inline constexpr const char* kChannel = "EncodingHandler";
inline constexpr uint64_t kNoSize = ~uint64_t{0};
inline constexpr uint32_t kAsync = QF_MAKE_RESIDENT;
inline constexpr uint32_t kReissued = QF_NO_TOKEN_REGISTRATION;
inline constexpr int kSlots = 8;
inline constexpr size_t kPreferred = 16;
inline constexpr size_t kMinWindow = 16384;
inline constexpr size_t kMaxWindow = 131072;
inline constexpr size_t kHeaderRead = 65536;
// How long the slot chooser waits for a busy least-recently-used slot before
// the query falls back to a private state.
inline constexpr auto kSlotWait = std::chrono::milliseconds(2);

// The common part of a per-file state. `bound`, `waiting` and `stamp` are
// read by the slot chooser under the handler mutex while another query may
// hold the state; everything else belongs to the holder of `mutex`.
struct FileState : QueryState {
  std::mutex mutex;
  std::atomic<bool> bound{false};
  bool waiting = false;
  uint64_t stamp = 0;
  Key cKey, eKey;
  std::vector<uint8_t> buffer;
  size_t used = 0;
};

struct ReadState : FileState {
  ~ReadState() override = default;
  uint64_t windowOffset = 0;
  uint64_t eSize = 0;
  bool eSizeConfirmed = false;
  std::unique_ptr<Decoder> decoder;
  std::vector<uint8_t> blockCache;
  uint64_t blockCacheOffset = kNoSize;
  size_t blockCacheSize = 0;

  // Drops `n` bytes the decoder took from the front of the window.
  void Consume(size_t n) {
    std::memmove(buffer.data(), buffer.data() + n, used - n);
    used -= n;
    windowOffset += n;
  }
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
  void Drop() {
    if (lock.owns_lock()) lock.unlock();
    if (ref) ref->Release();
    ref = nullptr;
    state = nullptr;
  }
};

inline bool HeaderParsed(const Decoder& d) {
  uint64_t in = 0, out = 0;
  d.GetPosition(&in, &out);
  return d.subKind() != Decoder::kSubNone && in >= d.headerSize();
}

inline uint64_t InputPosition(const Decoder& d) {
  uint64_t in = 0, out = 0;
  d.GetPosition(&in, &out);
  return in;
}

inline QueryResult Fail(int error) {
  QueryResult r;
  r.error = error;
  return r;
}

inline void LogCKeyMismatch(const Key& queryKey, const Key& contextKey) {
  encoding::Log(encoding::kLogError, kChannel, "C-key mismatch in query context: query key = %s, context C-key = %s",
                {encoding::KeyHex(queryKey), encoding::KeyHex(contextKey)});
}

}  // namespace encoding_handler

// The names the handler's files share.
using encoding::KeyHex;
using encoding::Log;
using encoding::SpanText;
using encoding_handler::HeldState;
using encoding_handler::ReadState;
using encoding_handler::WriteState;

struct EncodingHandler::Impl {
  Impl() {
    // Slot states hold one reference of their own, so that no release frees them.
    for (WriteState& w : writeSlots) w.AddRef();
  }

  EncodingHandler* self = nullptr;
  std::mutex mutex;
  IQueryHandler* storage = nullptr;
  Key tableCKey, tableEKey;
  uint64_t tableCSize = encoding_handler::kNoSize;
  uint64_t tableESize = 0;
  std::unique_ptr<EncodingTable> table;
  uint64_t useCounter = 0;
  bool cacheReads = false;
  bool skipHashCheck = false;
  std::unique_ptr<ReadState[]> readSlots;
  WriteState writeSlots[encoding_handler::kSlots];
  IKeyService* keyService = nullptr;
  IEKeySelector* eKeySelector = nullptr;
  const uint64_t ownerId = NewQueryStateOwnerId();
  std::mutex preferredMutex;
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
    s.blockCacheOffset = encoding_handler::kNoSize;
    s.blockCacheSize = 0;
    s.bound = true;
  }

  QueryResult PerEKey(const QueryParams& p, const Key& eKey, uint64_t cSize);
  QueryResult ReadPath(const QueryParams& p, const Key& eKey, uint64_t c);
  QueryResult ReadWithState(ReadState& s, const QueryParams& p, const Key& eKey, uint64_t c);
  // The steps of ReadWithState.
  QueryResult LearnESize(ReadState& s, const QueryParams& p, const Key& eKey);
  QueryResult WholeObject(ReadState& s, const QueryParams& p, const Key& eKey, uint64_t c);
  // Copies what the block cache holds of the span's start; the count.
  uint64_t CopyFromBlockCache(ReadState& s, FileSpan* span, uint8_t* out);
  // Logs a failed seek and resets the state; E_SUCCESS also for E_NOT_VERIFIED.
  Error SeekDecoder(ReadState& s, const Key& eKey, uint64_t offset, uint32_t flags);
  QueryResult MakeResident(ReadState& s, const QueryParams& p, const Key& eKey, const FileSpan& span, uint64_t c);
  QueryResult ReadStoredOnly(ReadState& s, const QueryParams& p, const Key& eKey, const FileSpan& span, uint64_t needed,
                             uint64_t reportedSize);
  // WindowRead that resets the state on a failure other than not-available or asynchronous.
  QueryResult FillWindow(ReadState& s, const QueryParams& p, uint64_t offset, size_t wanted);
  QueryResult Decode(ReadState& s, const QueryParams& p, const FileSpan& span, uint8_t* out, uint64_t needed,
                     uint64_t* produced, Error* pending);
  QueryResult CheckRestOfBlock(ReadState& s, const QueryParams& p, const FileSpan& span, uint64_t c);
  QueryResult CacheRestOfBlock(ReadState& s, const QueryParams& p, uint64_t decLeft);
  QueryResult VerifyRestOfBlock(ReadState& s, const QueryParams& p);
  QueryResult WritePath(const QueryParams& p, const Key& eKey, uint64_t c);
  // The steps of WritePath, each resetting the state on a failure.
  Error StartEncoder(WriteState& s, const QueryParams& p, const Key& eKey, uint64_t c);
  Error EncodeIntoStorage(WriteState& s, const QueryParams& p, const Key& eKey);
  Error WriteEncodedHeader(WriteState& s, const QueryParams& p, const Key& eKey);
  QueryResult Storage(const QueryParams& caller, QueryParams q, ReadState* s);
  QueryResult ReadHeader(ReadState& s, const QueryParams& p, uint64_t c);
  QueryResult WindowRead(ReadState& s, const QueryParams& p, uint64_t offset, size_t wanted);
  Error ContextReadState(const QueryParams& p, const Key& eKey, bool nonBlocking, HeldState<ReadState>& held);
  Error ContextWriteState(const QueryParams& p, const Key& eKey, HeldState<WriteState>& held);
  // The steps of GetESpan: a state for the object (the context's when it has
  // parsed this object, else a parsed slot or one of its own), then its E-size.
  Error SpanState(const Key& eKey, QueryContext* context, HeldState<ReadState>& held);
  Error ESizeOf(const ReadState& s, const Key& eKey, uint32_t flags, uint64_t* eSize);
  ReadState* AcquireReadSlot(const Key& cKey, const Key& eKey, bool nonBlocking, std::unique_lock<std::mutex>& held);
  ReadState* ParsedReadSlot(const Key& eKey, std::unique_lock<std::mutex>& held);
  WriteState* AcquireWriteSlot(const Key& cKey, const Key& eKey, uint64_t offset, std::unique_lock<std::mutex>& held);
  void Remember(const Key& cKey, uint32_t index);
  uint32_t Preferred(const Key& cKey);
};

}  // namespace kavo
