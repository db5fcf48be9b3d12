/*
 * Stores keyed objects as records in segment data files, each a header followed by its data, while
 * an index maps a key to its record and tracks which byte ranges are resident. A query is
 * dispatched to an allocate, write or read path; callers count offsets from the start of the data
 * and the index counts from the header, so these paths shift by kHeaderSize. Resident bytes are
 * synced before the index calls them resident, and a header is marked complete only after its
 * data, because a rebuild works from the data files alone. Reads check residency, fetch the bytes,
 * then confirm that the header in front still names the key. An open binds the index and compares
 * it with the segment headers before the handler is handed out.
 */
#include "kavo/container/ContainerHandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log/crv/Record.h"
#include "kavo/MD5Util.h"
#include "kavo/container/ContainerIndex.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/game/container/ContainerStorage.h"
#include "kavo/game/container/MultiProcessIndex.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "ContainerHandler";
// A path of exactly 1020 characters is still accepted; 1021 is refused.
constexpr size_t kMaxPathLength = 1020;
constexpr uint8_t kContent = RecordHeader::kContentChannel;
constexpr uint8_t kSegment = RecordHeader::kSegmentChannel;
// The largest size a 32-bit span can carry; CheckSize clamps to it.
constexpr uint64_t kMaxCheckSize = 0xffffffffull;
// No place: the data a read went to held its key's record.
constexpr uint64_t kNoPlace = ~uint64_t{0};

// Copies a fixed number of bytes whatever key.size says, so callers refuse keys of 8 bytes or
// fewer beforehand. Bytes past ContainerKey::kSize play no part in the lookup: two keys that
// differ only there share one record.
ContainerKey ToContainerKey(const Key& key) {
  ContainerKey ckey;
  std::memcpy(ckey.bytes, key.bytes, ContainerKey::kSize);
  return ckey;
}

// Lets InitSegment report a storage failure through the index's callback, which speaks CE codes.
// It does not mirror MapIndexError: E_DATA_ERROR becomes CE_DATA_CORRUPTED here, and that maps
// back to E_NOT_AVAILABLE.
CE ToContainerError(Error e) {
  switch (e) {
    case E_SUCCESS:
      return CE_SUCCESS;
    case E_INVALID_ARGUMENT:
      return CE_INVALID_ARGUMENT;
    case E_NOT_FOUND:
      return CE_NOT_FOUND;
    case E_EXISTS:
      return CE_EXISTS;
    case E_INSUFFICIENT_CAPACITY:
      return CE_INSUFFICIENT_CAPACITY;
    case E_DISK_FULL:
      return CE_DISK_FULL;
    case E_DATA_ERROR:
    case E_INTERNAL_DATA_ERROR:
      return CE_DATA_CORRUPTED;
    default:
      return CE_FAILURE;
  }
}

QueryResult Fail(Error e) {
  QueryResult r;
  r.error = e;
  return r;
}

// The marker's base is the data directory's parent: "<base>/data" holds it.
void MarkForRepair(const std::string& path, int value) {
  // "/base/data" yields "/base"; a path without any slash is used whole.
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(0, slash);
  WriteRepairMarker(base.c_str(), value);
}

// A bare cast would turn 0x100000005 into 5 and check far too little; the clamp gives 0xffffffff
// instead.
uint32_t CheckSize(uint64_t size) { return static_cast<uint32_t>(std::min(size, kMaxCheckSize)); }

}  // namespace

// Takes over the index, which the destructor destroys. The flags are kept because Rebind must open
// the index the same way again.
ContainerHandler::ContainerHandler(const ContainerHandlerParams& params, ContainerIndex* index, uint32_t indexFlags)
    : IResidentHandler(1),
      path_(params.path),
      index_(index),
      storage_(std::make_unique<ContainerStorage>(params.path.c_str(), kSegmentCount, kSegmentBits, params.readOnly)),
      indexFlags_(indexFlags) {}

// The index may already be null here, after a Rebind that failed to open it again.
ContainerHandler::~ContainerHandler() {
  storage_->CloseAll();
  if (index_ != nullptr) {
    // The flush is skipped when no query or removal asked for a change, and also when validation
    // rejected the index, so that a mapping at odds with the data files is not flushed from here.
    if (flushOnClose_ && changed_) index_->Flush();
    DestroyContainerIndex(index_);
  }
  if (lru_) lru_->SaveStatus();
  lru_.reset();
  storage_.reset();
}

// On success the caller owns the one reference on the returned handler, and *error is left
// unwritten. On failure the result is null and *error, if given, holds the reason.
ContainerHandler* CreateContainerHandler(const ContainerHandlerParams& params, Error* error) {
  auto fail = [error](Error e) -> ContainerHandler* {
    if (error) *error = e;
    return nullptr;
  };
  if (params.path.empty()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "no 'BasePath' specified").Emit();
    return fail(E_INVALID_ARGUMENT);
  }
  if (params.path.size() > kMaxPathLength) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "base path too long").Emit();
    return fail(E_INVALID_ARGUMENT);
  }
  // Read-only wins over expectExisting. An existing container is opened with flags that forbid
  // initialising or discarding it.
  uint32_t flags = params.readOnly ? CREATE_READ_ONLY : params.expectExisting ? CREATE_NO_INIT | CREATE_NO_DISCARD : 0;
  const char* path = params.path.c_str();
  ContainerIndex* index = nullptr;
  // The result is dropped on purpose: this clears a timeout left by earlier work, so that the test
  // after the bind speaks of this bind alone.
  MultiProcessIndex::TakeWaitTimedOut();
  CCE bound = CreateContainerIndex(&index, path, flags, ContainerHandler::kMaxSize, ContainerHandler::kSegmentBits,
                                   ContainerHandler::kHeaderSize);
  // A bind that ran out its wait on another process is not tried again: the open has one bound.
  bool waitedOut = bound != CCE_SUCCESS && MultiProcessIndex::TakeWaitTimedOut();
  // An existing container was expected, but there are no data files an empty index could orphan,
  // so a second bind may initialise one. A read-only open does not get this chance.
  if (bound != CCE_SUCCESS && !waitedOut && !params.readOnly && params.expectExisting &&
      !ContainerStorage::HasDataFiles(path)) {
    flags |= CREATE_INIT_IF_EMPTY;
    bound = CreateContainerIndex(&index, path, flags, ContainerHandler::kMaxSize, ContainerHandler::kSegmentBits,
                                 ContainerHandler::kHeaderSize);
  }
  if (bound != CCE_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to bind Container index at '%s': %d (%s)")
        .AddString(path)
        .AddUInt(bound)
        .AddString(GetContainerCreateErrorName(bound))
        .Emit();
    // Only these two results leave a repair marker. A container that is merely busy or being
    // rebuilt must not be flagged as damaged.
    if (bound == CCE_BAD_INDEX || bound == CCE_ROLLBACK_FAILED) MarkForRepair(params.path, REPAIR_CONTAINER_DAMAGED);
    // Taking the timeout also clears it, so the first bind's result was kept in waitedOut; the
    // last call asks about the second bind.
    const bool busy = bound == CCE_UNDER_RECONSTRUCTION || waitedOut || MultiProcessIndex::TakeWaitTimedOut();
    return fail(busy ? E_BUSY : E_FAILURE);
  }
  // From here the handler owns the index, so the failure return below releases both through the
  // RefPtr.
  auto handler = Corvanta::Lock::RefPtr<ContainerHandler>::Adopt(new ContainerHandler(params, index, flags));
  // The index keeps a bare pointer to the handler. That holds because the handler destroys the
  // index in its own destructor.
  index->SetSegmentInitCallback(&ContainerHandler::OnSegmentInit, handler.Get());
  if (!handler->ValidateReconstruction()) {
    MarkForRepair(params.path, REPAIR_CONTAINER_DAMAGED);
    return fail(E_FAILURE);
  }
  // Tracking is optional: without a branch name it stays off, and a failed Init costs only the
  // tracking, not the open.
  if (params.lruTracking && !params.lru.branch.empty()) {
    ContainerLRUSettings settings = params.lru;
    if (settings.directory.empty()) settings.directory = params.path;
    auto lru = std::make_unique<ContainerLRU>(settings);
    const Error e = lru->Init(false);
    if (e != E_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "failed to initialize LRU tracking (%s), proceeding without")
          .AddString(GetErrorName(e))
          .Emit();
    } else {
      // Set only after Init succeeded, so the other methods need no more than a null test before
      // using it.
      handler->lru_ = std::move(lru);
    }
  }
  return handler.Detach();
}

// Adopt takes over the reference the factory returned without adding another.
Corvanta::Lock::RefPtr<ContainerHandler> MakeContainerHandler(const ContainerHandlerParams& params, Error* error) {
  return Corvanta::Lock::RefPtr<ContainerHandler>::Adopt(CreateContainerHandler(params, error));
}

// Hashes host name plus path and keeps the first 9 of the 16 digest bytes, so the same directory
// on the same host gets the same base key at each call. If the host name cannot be read, the path
// alone is hashed.
void ContainerHandler::BaseKey(uint8_t key[9]) const {
  char host[1025] = {};
  // The buffer is one byte longer than the length passed and starts zeroed, so a cut-off name
  // still ends in a zero.
  if (::gethostname(host, 1024) != 0) host[0] = 0;
  std::string text(host, ::strnlen(host, 1024));
  text += path_;
  uint8_t digest[16];
  ComputeMD5(digest, text.data(), text.size());
  std::memcpy(key, digest, 9);
}

// Compares the headers at the start of each segment with the index: each one must be mapped, and
// at the very offset where it was found. With no data there is nothing to compare, and an index
// opened for reconstruction is not compared either.
bool ContainerHandler::ValidateReconstruction() {
  const uint64_t end = storage_->GetEndLocation();
  if (end == 0 || (indexFlags_ & CREATE_RECONSTRUCT) != 0) return true;
  const uint64_t segmentSize = uint64_t{1} << kSegmentBits;
  for (uint64_t start = 0; start < end; start += segmentSize) {
    for (uint32_t i = 0; i < kSegmentHeaderCount; ++i) {
      const uint64_t location = start + uint64_t{kHeaderSize} * i;
      uint8_t header[kHeaderSize];
      uint32_t got = 0;
      if (storage_->ReadPadded(header, location, kHeaderSize, &got) != E_SUCCESS) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to read reconstruction header.").Emit();
        // Keeps the destructor from flushing an index that could not be confirmed; the other
        // failures below do the same.
        flushOnClose_ = false;
        return false;
      }
      // The segment starts before the reported end and yet gave no bytes, so its file does not
      // match that end.
      if (got == 0) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Validate Failed because number of header bytes read was '0'").Emit();
        flushOnClose_ = false;
        return false;
      }
      // Ends this segment only. The remaining slots are not looked at, and the walk goes on with
      // the next segment.
      if (!RecordHeader::Verify(header)) break;
      const ScannedRecord record = RecordHeader::Parse(header, location);
      // A segment header is a record with no data, so its size is exactly one header. A larger
      // record belongs to an object and ends the set.
      if (record.size != kHeaderSize) break;
      ContainerKey key;
      std::memcpy(key.bytes, record.key, ContainerKey::kSize);
      ContainerFileSpan span;
      if (!index_->GetKeyMapping(&span, key, kSegment)) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "GetKeyMapping failed during Validation.").Emit();
        flushOnClose_ = false;
        return false;
      }
      if (span.offset != location) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Fetched span offset: '%d' does not match header offset: '%d'")
            .AddUInt64(span.offset)
            .AddUInt64(location)
            .Emit();
        flushOnClose_ = false;
        return false;
      }
    }
  }
  return true;
}

// Plain function for the index to call; user is the handler registered with
// SetSegmentInitCallback.
CE ContainerHandler::OnSegmentInit(void* user, uint8_t segment, uint32_t freeSize, uint8_t headerCount) {
  return static_cast<ContainerHandler*>(user)->InitSegment(segment, freeSize, headerCount);
}

// Prepares a new segment: the index first allocates the header keys, derived from BaseKey, then
// the matching headers go to the start of the segment. ValidateReconstruction later looks for this
// same layout.
CE ContainerHandler::InitSegment(uint8_t segment, uint32_t freeSize, uint8_t headerCount) {
  if (freeSize < kHeaderSize * uint32_t{headerCount}) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "not enough space to allocate segment headers for segment %d")
        .AddUInt(segment)
        .Emit();
    return CE_INSUFFICIENT_CAPACITY;
  }
  uint8_t base[9];
  BaseKey(base);
  // Keys are packed 9 bytes apart, the length of the base key, so key i starts at byte 9 * i.
  std::vector<uint8_t> keys(size_t{9} * headerCount);
  const CE made = index_->AllocateSegmentHeaders(keys.data(), base, segment, headerCount, kHeaderSize);
  // Headers that already exist count as success, and nothing is written over them.
  if (made == CE_EXISTS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "The segment headers already exist: segment %d, ContainerError(%s)")
        .AddUInt(segment)
        .AddString(GetContainerErrorName(made))
        .Emit();
    return CE_SUCCESS;
  }
  if (made != CE_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to allocate segment headers for segment %d: ContainerError(%s)")
        .AddUInt(segment)
        .AddString(GetContainerErrorName(made))
        .Emit();
    return made;
  }
  // One write for all headers: a segment never holds half of its set.
  std::vector<uint8_t> headers(size_t{kHeaderSize} * headerCount);
  // Segment 2 starts at 2 << kSegmentBits, and its header 1 lies kHeaderSize bytes further on.
  const uint64_t start = uint64_t{segment} << kSegmentBits;
  for (uint32_t i = 0; i < headerCount; ++i) {
    const ContainerFileSpan span{start + uint64_t{kHeaderSize} * i, kHeaderSize};
    RecordHeader::Build(&headers[size_t{kHeaderSize} * i], &keys[size_t{9} * i], 9, span, kSegment);
  }
  const Error written = storage_->Write(headers.data(), start, static_cast<uint32_t>(headers.size()));
  if (written != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to write segment reconstruction headers for segment %d, error %s")
        .AddUInt(segment)
        .AddString(GetErrorName(written))
        .Emit();
    return ToContainerError(written);
  }
  return CE_SUCCESS;
}

// The span is that of the whole record, header included, and the header goes to its first bytes.
// Writing with complete false takes away a mark that was there. Nothing is synced here; a caller
// that needs the header on the disk must sync it.
Error ContainerHandler::WriteHeader(const ContainerFileSpan& span, const Key& key, uint8_t channel, bool complete) {
  uint8_t header[kHeaderSize];
  RecordHeader::Build(header, key.bytes, key.size, span, channel, complete ? RecordHeader::kDataComplete : 0);
  const Error e = storage_->Write(header, span.offset, kHeaderSize);
  if (e != E_SUCCESS) {
    char hex[48];
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to write the header span(%d, %d) key(%s): %s")
        .AddUInt64(span.offset)
        .AddUInt(span.size)
        .AddString(key.ToHex(hex))
        .AddString(GetErrorName(e))
        .Emit();
  }
  return e;
}

// Turns an index result into the error callers see. Corrupted index data becomes E_NOT_AVAILABLE,
// and a code not listed is logged and becomes E_FAILURE.
Error ContainerHandler::MapIndexError(CE code) {
  switch (code) {
    case CE_SUCCESS:
      return E_SUCCESS;
    case CE_FAILURE:
      // A general failure may only mean that the wait for another process ran out, which a caller
      // can retry. Asking clears the timeout, so call this once per failure.
      return MultiProcessIndex::TakeWaitTimedOut() ? E_BUSY : E_FAILURE;
    case CE_INVALID_ARGUMENT:
      return E_FAILURE;
    case CE_EXISTS:
      return E_EXISTS;
    case CE_NOT_FOUND:
      return E_NOT_FOUND;
    case CE_INSUFFICIENT_CAPACITY:
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "index error R_InsufficientCapacity").Emit();
      return E_INSUFFICIENT_CAPACITY;
    case CE_DISK_FULL:
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "index error R_DiskFull").Emit();
      return E_DISK_FULL;
    case CE_DATA_CORRUPTED:
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "index error R_DataCorrupted").Emit();
      return E_NOT_AVAILABLE;
    case CE_PROTOCOL_MISMATCH:
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "index error R_ProtocolMismatch").Emit();
      return E_IO_ERROR;
    default:
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "unexpected index error %d (%s)")
          .AddUInt(code)
          .AddString(GetContainerErrorName(code))
          .Emit();
      return E_FAILURE;
  }
}

// Looks the key up and strips the header from its record. With a header of H bytes, a record at
// 4096 of size 1000 gives data at 4096 + H of size 1000 - H. On failure *data is left as it was.
Error ContainerHandler::GetDataSpan(const Key& key, const ContainerKey& ckey, ContainerFileSpan* data) {
  ContainerFileSpan span;
  if (!index_->GetKeyMapping(&span, ckey, kContent)) return E_NOT_FOUND;
  // Without this test the unsigned subtraction below would wrap to a huge size.
  if (span.size < kHeaderSize) {
    char hex[48];
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
            "bad entry for key '%s' (allocated size smaller than reconstruction header)")
        .AddString(key.ToHex(hex))
        .Emit();
    return E_FAILURE;
  }
  span.offset += kHeaderSize;
  span.size -= kHeaderSize;
  *data = span;
  return E_SUCCESS;
}

// The one place that turns E_INVALID_SEGMENT into a repair marker, so the paths beneath need only
// return the error.
QueryResult ContainerHandler::Query(const QueryParams& params) {
  QueryResult r = Dispatch(params);
  if (r.error == E_INVALID_SEGMENT) MarkForRepair(path_, REPAIR_INVALID_SEGMENT);
  return r;
}

// The order of the tests matters. Allocate plus write goes to AllocQuery, which also stores the
// bytes; a write combined with a read takes the write path and reads nothing.
QueryResult ContainerHandler::Dispatch(const QueryParams& params) {
  if (index_ == nullptr) return Fail(E_FAILURE);  // a failed Rebind
  MultiProcessIndex::TakeWaitTimedOut();          // a wait of an earlier call is not this one's
  if (params.key.size <= 8) return Fail(E_INVALID_KEY_FORMAT);
  const ContainerKey ckey = ToContainerKey(params.key);
  // Set before the attempt, so even a query that fails partway makes the destructor flush.
  if (params.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) changed_ = true;
  if (params.kind & QA_ALLOC_KEY) return AllocQuery(params, ckey);
  if (params.kind & QA_WRITE_DATA) return WriteQuery(params, ckey);
  if (params.kind & (QA_READ_DATA | QA_READ_MAXSIZE)) return ReadQuery(params, ckey);
  return Fail(E_UNSUPPORTED_QUERY_TYPE);
}

// Creates the record, storing bytes in the same step if asked. A key that exists with the same
// size is kept and written in place; one with another size is removed and allocated again, unless
// QF_NO_REPLACE is set. After 16 lost rounds the answer is E_BUSY.
QueryResult ContainerHandler::AllocQuery(const QueryParams& params, const ContainerKey& ckey) {
  // Sizes below 2^31 leave room to add the header within 32 bits.
  if (params.maxSize >= (uint64_t{1} << 31)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "The 'maxSize' %d is greater than the allowed key data size")
        .AddUInt64(params.maxSize)
        .Emit();
    return Fail(E_INVALID_ARGUMENT);
  }
  const bool write = (params.kind & QA_WRITE_DATA) != 0;
  // Written as a subtraction because offset plus size could wrap. With maxSize 100, offset 90 and
  // size 20, only 10 bytes remain and the write is refused.
  if (write && (params.span.offset > params.maxSize || params.span.size > params.maxSize - params.span.offset ||
                params.data == nullptr)) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%llu", static_cast<unsigned long long>(params.span.offset));
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "The input values seem wrong. (offset, size) = (%s, %d), data is %s")
        .AddString(offset)
        .AddUInt64(params.span.size)
        .AddString(params.data ? "valid" : "null")
        .Emit();
    return Fail(E_INVALID_ARGUMENT);
  }
  const uint32_t recordSize = static_cast<uint32_t>(params.maxSize) + kHeaderSize;
  // Re-allocation after a size change is bounded: another writer may keep
  // replacing the key with its own size.
  for (int attempt = 0; attempt < 16; ++attempt) {
    ContainerFileSpan span;
    CE allocated;
    Error callbackResult = E_SUCCESS;
    bool completeHeader = false;
    // A write of zero bytes takes the other branch and only allocates.
    if (write && params.span.size > 0) {
      // Runs inside the allocation, with the space chosen for the record. Returning false gives up
      // the allocation, which comes back as CE_INTERRUPTED, and callbackResult then carries the
      // real cause.
      auto callback = [&](const ContainerKey&, ContainerFileSpan& given) {
        callbackResult = E_SUCCESS;
        if (given.size < kHeaderSize) {
          callbackResult = E_FAILURE;
          return false;
        }
        const ContainerFileSpan data{given.offset + kHeaderSize, given.size - kHeaderSize};
        // Before the bytes: a reader still holding where an earlier record
        // of this space was (a read-only index) sees this header, not that
        // record's, in front of them (HoldsKey).
        callbackResult = WriteHeader(given, params.key, kContent);
        if (callbackResult != E_SUCCESS) return false;
        const uint64_t target = data.offset + params.span.offset;
        const uint32_t size = static_cast<uint32_t>(params.span.size);
        callbackResult = storage_->Write(params.data, target, size);
        if (callbackResult != E_SUCCESS) return false;
        // The index entry, once on the disk, must never point at bytes that are not.
        if ((params.flags & QF_NOT_RESIDENT) == 0) {
          callbackResult = storage_->Sync(target);
          if (callbackResult != E_SUCCESS) return false;
        }
        // Only a write that covers all the data from offset 0 and stays resident may mark the
        // header. A record filled in pieces gets its mark from MarkIfComplete.
        completeHeader = params.span.offset == 0 && size == data.size && (params.flags & QF_NOT_RESIDENT) == 0;
        if (completeHeader) {
          // After the data: a header on disk never stands for bytes that are not.
          callbackResult = WriteHeader(given, params.key, kContent, true);
          if (callbackResult != E_SUCCESS) return false;
          // On its way to the disk while the index entry is written; waited
          // for before the acknowledgement.
          storage_->StartSync(given.offset, kHeaderSize);
        }
        // Tells the index which file range now holds valid bytes. With a header of H bytes, a
        // write of 100 at offset 0 reports 100 + H from the header on; 20 bytes at offset 50
        // report just those 20. For QF_NOT_RESIDENT the range is empty.
        ContainerFileSpan back{target, size};
        if (params.span.offset == 0) back = {target - kHeaderSize, size + kHeaderSize};
        if (params.flags & QF_NOT_RESIDENT) back = {data.offset, 0};
        given = back;
        return true;
      };
      allocated = index_->AllocateKeyMapping(&span, ckey, recordSize, callback, kContent);
    } else {
      allocated = index_->AllocateKeyMapping(&span, ckey, recordSize, nullptr, kContent);
      if (allocated == CE_SUCCESS) {
        // No data is stored yet, so the header goes out without the complete mark.
        const Error e = WriteHeader(span, params.key, kContent);
        if (e != E_SUCCESS) {
          CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "AllocQuery failed: %s").AddString(GetErrorName(e)).Emit();
          return Fail(e);
        }
      }
    }
    switch (allocated) {
      case CE_SUCCESS:
        // A rebuild from the data files alone finds the object by this mark:
        // it must be on the disk before the object is acknowledged.
        if (completeHeader) {
          const Error synced = storage_->Sync(span.offset);
          if (synced != E_SUCCESS) return Fail(synced);
        }
        return QueryResult{};
      case CE_INVALID_ARGUMENT:
        return Fail(E_NOT_AVAILABLE);
      case CE_INTERRUPTED:
        return Fail(callbackResult);
      case CE_EXISTS:
        break;
      default:
        return Fail(MapIndexError(allocated));
    }
    // Both sizes include the header. Here span describes the record already there: if it was made
    // for 100 bytes and 200 are wanted now, it has to go.
    if (span.size != recordSize) {
      if (params.flags & QF_NO_REPLACE) return Fail(E_EXISTS);
      const uint8_t* keys[1] = {ckey.bytes};
      const CE removed = RemoveRecords(1, ContainerKey::kSize, keys, 0);
      // Not found is fine here: someone else removed the key first, and the next round can
      // allocate it.
      if (removed != CE_SUCCESS && removed != CE_NOT_FOUND) return Fail(MapIndexError(removed));
      continue;
    }
    // The same record exists. Only a write touches it: marking residency
    // without writing would publish bytes that were never stored.
    if (!write) return QueryResult{};
    QueryResult w = WriteQuery(params, ckey);
    if (w.error == E_NOT_FOUND) {
      char hex[48];
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "delete race condition detected in QA_ALLOC_KEY operation for key %s")
          .AddString(params.key.ToHex(hex))
          .Emit();
      return QueryResult{};
    }
    return w;
  }
  return Fail(E_BUSY);
}

// Writes into an existing record and updates its residency; with null data only the residency
// changes. For resident bytes the order is data, header, sync, residency, then the complete mark,
// so each claim follows the bytes it stands for.
QueryResult ContainerHandler::WriteQuery(const QueryParams& params, const ContainerKey& ckey) {
  ContainerFileSpan data;
  const Error found = GetDataSpan(params.key, ckey, &data);
  if (found != E_SUCCESS) return Fail(found);
  // The part of the range beyond the record's data is cut off, not reported as an error.
  const FileSpan clipped = params.span.Clip(data.size);
  if (params.data != nullptr && clipped.size > 0) {
    // A record already whole (a second store of the key) keeps its mark through the header
    // written again here: a rebuild restores the acknowledged object by it.
    const bool whole =
        clipped.offset == 0 && index_->CheckResidency(ckey, {0, data.size + kHeaderSize}, kContent) == CE_SUCCESS;
    const Error e = storage_->Write(params.data, data.offset + clipped.offset, static_cast<uint32_t>(clipped.size));
    if (e != E_SUCCESS) return Fail(e);
    if (clipped.offset == 0) {
      const Error h = WriteHeader({data.offset - kHeaderSize, data.size + kHeaderSize}, params.key, kContent, whole);
      if (h != E_SUCCESS) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "WriteQuery failed: %s").AddString(GetErrorName(h)).Emit();
        return Fail(h);
      }
    }
  }
  // Converts the data range to record offsets. With a header of H bytes, 100 bytes at 0 become {0,
  // 100 + H}, while 20 bytes at 50 become {50 + H, 20}. The header thus counts as resident along
  // with the first data bytes, and a full check from 0 can succeed.
  ContainerFileSpan residency{clipped.offset, static_cast<uint32_t>(clipped.size)};
  if (clipped.offset > 0)
    residency.offset += kHeaderSize;
  else
    residency.size += kHeaderSize;
  const uint32_t both = QF_NOT_RESIDENT | QF_DELETE_KEY;
  // Giving up the whole data with both flags set removes the record instead of leaving an empty
  // one. A key that is already gone counts as done.
  if (clipped.offset == 0 && (params.flags & both) == both && clipped.size == data.size) {
    const uint8_t* keys[1] = {ckey.bytes};
    const CE removed = RemoveRecords(1, ContainerKey::kSize, keys, 0);
    if (removed == CE_SUCCESS || removed == CE_NOT_FOUND) return QueryResult{};
    return Fail(MapIndexError(removed));
  }
  const bool resident = (params.flags & QF_NOT_RESIDENT) == 0;
  if (resident && params.data != nullptr && clipped.size > 0) {
    // The bytes must be on the disk before the index calls them resident.
    const Error synced = storage_->Sync(data.offset + clipped.offset);
    if (synced != E_SUCCESS) return Fail(synced);
  }
  // Bytes given up: the header first stops claiming them, on the disk.
  if (!resident && clipped.size > 0) {
    Error h = WriteHeader({data.offset - kHeaderSize, data.size + kHeaderSize}, params.key, kContent);
    if (h == E_SUCCESS) h = storage_->Sync(data.offset - kHeaderSize);
    if (h != E_SUCCESS) return Fail(h);
  }
  const CE set = index_->SetResidency(ckey, residency, resident, kContent);
  if (set == CE_NOT_FOUND) return Fail(E_NOT_FOUND);
  if (set != CE_SUCCESS) return Fail(MapIndexError(set));
  if (resident && params.data != nullptr && clipped.size > 0) {
    // Must follow SetResidency, because MarkIfComplete asks the index whether the whole record is
    // resident.
    const Error h = MarkIfComplete(params.key, ckey, data);
    if (h != E_SUCCESS) return Fail(h);
  }
  return QueryResult{};
}

// Marks a record once its last missing piece has arrived. For 100 bytes written as 60 and then 40,
// the first call finds a gap and returns success without a mark; the second finds the whole record
// resident, header included, and marks it.
Error ContainerHandler::MarkIfComplete(const Key& key, const ContainerKey& ckey, const ContainerFileSpan& data) {
  const ContainerFileSpan record{0, data.size + kHeaderSize};
  if (index_->CheckResidency(ckey, record, kContent) != CE_SUCCESS) return E_SUCCESS;
  const Error e = WriteHeader({data.offset - kHeaderSize, data.size + kHeaderSize}, key, kContent, true);
  // The mark is what a rebuild restores the object by: on the disk before
  // the write is acknowledged.
  return e == E_SUCCESS ? storage_->Sync(data.offset - kHeaderSize) : e;
}

// Tells whether the header on the disk still belongs to this key and this size. The data span must
// come from GetDataSpan, so that a header's length can be taken off its offset. A failed or short
// read counts as not held.
bool ContainerHandler::HoldsKey(const ContainerKey& ckey, const ContainerFileSpan& data) {
  uint8_t header[kHeaderSize];
  uint32_t got = 0;
  const uint64_t location = data.offset - kHeaderSize;
  if (storage_->Read(header, location, kHeaderSize, &got) != E_SUCCESS || got != kHeaderSize ||
      !RecordHeader::VerifyAt(header, location))
    return false;
  const ScannedRecord record = RecordHeader::Parse(header, location);
  return record.channel == kContent && record.size == data.size + kHeaderSize &&
         std::memcmp(record.key, ckey.bytes, ContainerKey::kSize) == 0;
}

// Reads the part of span that lies inside the data, or only reports its length when there is no
// buffer. *foreign is set only when the header names another record. The buffer has been filled by
// then, so the caller must ignore its contents.
QueryResult ContainerHandler::ReadData(const QueryParams& params, const ContainerKey& ckey,
                                       const ContainerFileSpan& data, FileSpan span, uint64_t* foreign) {
  const FileSpan clipped = span.Clip(data.size);
  QueryResult r;
  if ((params.kind & QA_READ_DATA) && params.data != nullptr && clipped.size > 0) {
    const uint64_t target = data.offset + clipped.offset;
    if (target >= kMaxSize) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Bad offset: file offset[%d], span.offset[%d], params.span.offset[%d]")
          .AddUInt64(data.offset)
          .AddUInt64(clipped.offset)
          .AddUInt64(params.span.offset)
          .Emit();
    }
    uint32_t got = 0;
    const Error e = storage_->ReadPadded(params.data, target, static_cast<uint32_t>(clipped.size), &got);
    if (e != E_SUCCESS) return Fail(e);
    // Checked after the bytes: a writer that takes over the space writes its
    // header before its bytes, so bytes read before that header still are
    // this key's.
    if (!HoldsKey(ckey, data)) {
      *foreign = data.offset;
      return Fail(E_NOT_FOUND);
    }
    // Touched only after the header check, and with the size of the whole object, not of the part
    // read.
    if (lru_) lru_->Touch(params.key, data.size);
  }
  r.bytes = clipped.size;
  if (params.kind & QA_READ_MAXSIZE) r.size = data.size;
  return r;
}

// Runs the read and, if the bytes turned out to belong to another record, at most once more. A
// value in at means that such a mismatch happened, and where the data was.
QueryResult ContainerHandler::ReadQuery(const QueryParams& params, const ContainerKey& ckey) {
  // The index may have moved the key since it was looked up: a second look
  // finds it there. An index that still names the same place holds an old
  // view (a read-only one, opened before the key was removed and its space
  // used again): the key is not there any more.
  uint64_t at = kNoPlace;
  QueryResult r = ReadQueryOnce(params, ckey, &at);
  if (at == kNoPlace) return r;
  ContainerFileSpan now;
  // The index gives the record's offset and at is the data's offset, so the header size is added
  // before comparing.
  if (index_->GetKeyMapping(&now, ckey, kContent) && now.offset + kHeaderSize != at) {
    at = kNoPlace;
    r = ReadQueryOnce(params, ckey, &at);
    if (at == kNoPlace) return r;
  }
  // Reached when the index still names the same place, no longer knows the key, or sent the second
  // read to a foreign record too.
  char hex[48];
  CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "the record of key %s at %d holds another object's bytes: not found")
      .AddString(params.key.ToHex(hex))
      .AddUInt64(at - kHeaderSize)
      .Emit();
  return Fail(E_NOT_FOUND);
}

// One attempt: check residency, look the record up, check again if the first range was not valid,
// then read. QF_IGNORE_RESIDENCY skips the checks.
QueryResult ContainerHandler::ReadQueryOnce(const QueryParams& params, const ContainerKey& ckey, uint64_t* foreign) {
  const uint64_t shift = kHeaderSize;  // the data follows its record header
  ContainerFileSpan check{params.span.offset + shift, CheckSize(params.span.size)};
  const bool checking = (params.flags & QF_IGNORE_RESIDENCY) == 0;
  bool recheck = false;
  // Shared by the first check and the one after clipping; sets *answered
  // when the outcome already is the query's answer.
  auto checkResidency = [&](const ContainerFileSpan& range, bool* answered, QueryResult* out) {
    // An empty range lacks nothing; the index would call it not resident.
    if (range.size == 0) {
      *answered = false;
      return;
    }
    const CE c = index_->CheckResidency(ckey, range, kContent);
    *answered = true;
    switch (c) {
      case CE_SUCCESS:
        // With neither a buffer nor a size request, the caller only wants to know whether the
        // range is resident, so the answer is complete here.
        if (params.data == nullptr && (params.kind & QA_READ_MAXSIZE) == 0) {
          *out = QueryResult{};
          if (params.kind & QA_READ_DATA) out->bytes = range.size;
          return;
        }
        *answered = false;
        return;
      // The range may run past the record, as when 4096 bytes are asked of a 100-byte object. The
      // size is not known yet, so the decision waits until the range is clipped.
      case CE_INVALID_ARGUMENT:
        *answered = false;
        recheck = true;
        return;
      case CE_NOT_FOUND:
        *out = Fail(E_NOT_FOUND);
        return;
      // With QF_PARTIAL_READ the resident bytes at the start of the range are served; otherwise
      // one missing byte fails the whole read.
      case CE_NOT_RESIDENT:
        *out =
            (params.flags & QF_PARTIAL_READ) ? ReadResidentPrefix(params, ckey, range, foreign) : Fail(E_NOT_AVAILABLE);
        return;
      default:
        *out = Fail(E_FAILURE);
        return;
    }
  };
  if (checking) {
    bool answered = false;
    QueryResult out;
    checkResidency(check, &answered, &out);
    if (answered) return out;
  }
  ContainerFileSpan data;
  const Error found = GetDataSpan(params.key, ckey, &data);
  if (found != E_SUCCESS) return Fail(found);
  const FileSpan clipped = params.span.Clip(data.size);
  // A range clipped to nothing needs no second check; ReadData then reports zero bytes.
  if (recheck && clipped.size > 0) {
    recheck = false;
    bool answered = false;
    QueryResult out;
    checkResidency({clipped.offset + shift, CheckSize(clipped.size)}, &answered, &out);
    if (answered) return out;
    // The clipped range lies inside the data, so a second refusal is not about its length.
    if (recheck) return Fail(E_FAILURE);
  }
  return ReadData(params, ckey, data, params.span, foreign);
}

// Serves the resident bytes from the start of the range up to the first gap. If 100 bytes are
// asked for and the first 40 are resident, 40 are read; if only bytes 10 to 40 are, the answer is
// E_NOT_AVAILABLE, since a prefix must begin at the requested offset.
QueryResult ContainerHandler::ReadResidentPrefix(const QueryParams& params, const ContainerKey& ckey,
                                                 ContainerFileSpan check, uint64_t* foreign) {
  ContainerFileSpan range;
  uint32_t count = 0;
  const CE c = index_->GetResidencySpans(ckey, check, true, &range, 1, &count, kContent);
  if (c == CE_NOT_FOUND) return Fail(E_NOT_FOUND);
  if (c != CE_SUCCESS) return Fail(E_FAILURE);
  if (count == 0 || range.offset != check.offset || range.size == 0) return Fail(E_NOT_AVAILABLE);
  ContainerFileSpan data;
  const Error found = GetDataSpan(params.key, ckey, &data);
  if (found != E_SUCCESS) return Fail(found);
  return ReadData(params, ckey, data, {params.span.offset, range.size}, foreign);
}

// Lists the resident or missing ranges within span, as offsets from the start of the data. *count
// is zeroed before the checks, so it is valid on failure too, and at most capacity entries are
// written to out.
Error ContainerHandler::GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out,
                                         uint32_t capacity, uint32_t* count) {
  if (count) *count = 0;
  if (index_ == nullptr) return E_FAILURE;
  if (key.size <= 8) return E_INVALID_KEY_FORMAT;
  const ContainerKey ckey = ToContainerKey(key);
  const uint64_t shift = kHeaderSize;  // the data follows its record header
  ContainerFileSpan query{span.offset + shift, CheckSize(span.size)};
  std::vector<ContainerFileSpan> spans(capacity);
  uint32_t found = 0;
  CE c = index_->GetResidencySpans(ckey, query, resident, spans.data(), capacity, &found, kContent);
  // The range may reach past the record, so it is clipped to the data and asked again. If nothing
  // is left, the result is success with no ranges.
  if (c == CE_INVALID_ARGUMENT) {
    ContainerFileSpan data;
    const Error e = GetDataSpan(key, ckey, &data);
    if (e != E_SUCCESS) return e;
    const FileSpan clipped = span.Clip(data.size);
    if (clipped.size == 0) return E_SUCCESS;
    query = {clipped.offset + shift, CheckSize(clipped.size)};
    c = index_->GetResidencySpans(ckey, query, resident, spans.data(), capacity, &found, kContent);
  }
  if (c == CE_NOT_FOUND) return E_NOT_FOUND;
  if (c != CE_SUCCESS) return E_FAILURE;
  for (uint32_t i = 0; i < std::min(found, capacity); ++i) {
    uint64_t offset = spans[i].offset;
    uint64_t size = spans[i].size;
    // A range that covers header bytes reports only its data part.
    if (offset < shift) {
      // With a header of H bytes, a span {0, 100 + H} loses H bytes and is reported as {0, 100}.
      // The min keeps the size from wrapping when a span ends inside the header.
      const uint64_t cut = std::min<uint64_t>(size, shift - offset);
      size -= cut;
      offset = shift;
    }
    out[i] = {offset - shift, size};
  }
  if (count) *count = found;
  return E_SUCCESS;
}

// Looks up many keys in one index call. If all keys are empty it succeeds without touching out,
// even when there is no index.
Error ContainerHandler::GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) {
  uint32_t first = count;
  for (uint32_t i = 0; i < count; ++i) {
    if (!keys[i].IsEmpty()) {
      first = i;
      break;
    }
  }
  if (first == count) return E_SUCCESS;
  if (index_ == nullptr) return E_FAILURE;
  std::vector<const uint8_t*> pointers(count);
  for (uint32_t i = 0; i < count; ++i) pointers[i] = keys[i].bytes;
  std::vector<ContainerKeyState> states(count);
  // The width of the first key that is not empty is used for the whole batch, so the keys must
  // share one size.
  if (!index_->GetKeyStates(pointers.data(), keys[first].size, count, states.data(), kContent)) return E_FAILURE;
  for (uint32_t i = 0; i < count; ++i) {
    out[i].reserved = states[i].location;
    out[i].residentBytes = states[i].size;
    out[i].state = states[i].state;
  }
  return E_SUCCESS;
}

// Flag 1 asks for the true residency instead of assuming a mapped key to be whole.
Error ContainerHandler::GetResidency(const Key& key, ResidencyInfo* out) { return GetKeyState(key, out, 1); }

// A key that is not mapped is no error: it yields success and a default ResidencyInfo. Without
// flag 1, a mapped key is reported as fully resident with no check made.
Error ContainerHandler::GetKeyState(const Key& key, ResidencyInfo* out, uint32_t flags) {
  if (index_ == nullptr) return E_FAILURE;
  if (key.size <= 8) return E_INVALID_KEY_FORMAT;
  const ContainerKey ckey = ToContainerKey(key);
  ContainerFileSpan span;
  if (!index_->GetKeyMapping(&span, ckey, kContent)) {
    *out = ResidencyInfo{};
    return E_SUCCESS;
  }
  ResidencyInfo info;
  info.reserved = span.offset;
  info.residentBytes = span.size;
  info.state = KEY_STATE_FULLY_RESIDENT;
  if (flags & 1) {
    ContainerFileSpan range;
    uint32_t ranges = 0;
    // One slot is enough to tell the three states apart. For a record of 100 bytes, no range means
    // not resident, a single range of 100 means fully resident, and anything else means partly.
    const CE c = index_->GetResidencySpans(ckey, {0, span.size}, true, &range, 1, &ranges, kContent);
    // The key was removed after the lookup above, so it is reported like one that was never there.
    if (c == CE_NOT_FOUND) {
      *out = ResidencyInfo{};
      return E_SUCCESS;
    }
    if (c != CE_SUCCESS) return E_FAILURE;
    if (ranges == 0)
      info.state = KEY_STATE_NOT_RESIDENT;
    else if (ranges == 1 && range.size == span.size)
      info.state = KEY_STATE_FULLY_RESIDENT;
    else
      info.state = KEY_STATE_PARTLY_RESIDENT;
  }
  *out = info;
  return E_SUCCESS;
}

// Closes the index and opens it again with the flags of the first open. If the flush fails, the
// old index stays in use. If the new bind fails, index_ stays null and later queries and removals
// return E_FAILURE.
Error ContainerHandler::Rebind() {
  if (index_ == nullptr) return E_FAILURE;
  const CE flushed = index_->Flush();
  if (flushed != CE_SUCCESS) return flushed == CE_DISK_FULL ? E_DISK_FULL : E_IO_ERROR;
  DestroyContainerIndex(index_);
  index_ = nullptr;
  const CCE bound = CreateContainerIndex(&index_, path_.c_str(), indexFlags_, kMaxSize, kSegmentBits, kHeaderSize);
  if (bound != CCE_SUCCESS) {
    index_ = nullptr;
    return bound == CCE_UNDER_RECONSTRUCTION ? E_BUSY : E_FAILURE;
  }
  // The callback belonged to the destroyed index; without it the new one could not have segment
  // headers written through this handler.
  index_->SetSegmentInitCallback(&ContainerHandler::OnSegmentInit, this);
  return E_SUCCESS;
}

// Public entry for removals. Internal removals call RemoveRecords directly because they need the
// raw CE code to tell a missing key from a failure.
Error ContainerHandler::RemoveKeys(uint32_t count, uint32_t keyWidth, const uint8_t* const* keys, uint32_t mode) {
  if (index_ == nullptr) return E_FAILURE;
  changed_ = true;
  return MapIndexError(RemoveRecords(count, keyWidth, keys, mode));
}

CE ContainerHandler::RemoveRecords(uint32_t count, uint32_t keyWidth, const uint8_t* const* keys, uint32_t mode) {
  // Each removed record's header is wiped before its space can be handed out again: left there, it
  // would claim bytes of the records laid over it later, and a rebuild, unable to tell which header
  // is stale, would drop those acknowledged objects with it. The first store into the space syncs
  // the same file, and so the wipe, before its object is acknowledged.
  static constexpr uint8_t kWiped[kHeaderSize] = {};
  std::vector<uint64_t> segments;
  // Handed to the index, which passes it the span of a removed record. A span too small to hold a
  // header is left alone, so the wipe stays inside the record.
  auto wipe = [&](const ContainerKey&, ContainerFileSpan& span) {
    if (span.size < kHeaderSize) return;
    if (storage_->Write(kWiped, span.offset, kHeaderSize) != E_SUCCESS) return;
    // Segments are collected once each, so removing many records from one segment costs a single
    // sync.
    const uint64_t segment = span.offset >> kSegmentBits;
    if (std::find(segments.begin(), segments.end(), segment) == segments.end()) segments.push_back(segment);
  };
  const CE removed = index_->RemoveKeys(count, keyWidth, keys, mode, wipe, kContent);
  // The removal, once made, holds after a power cut too.
  for (const uint64_t segment : segments) storage_->Sync(segment << kSegmentBits);
  return removed;
}

// Takes the parent of the data directory, not the data directory that the handler's own path
// names. Only a first segment file with at least one byte counts as data.
bool ContainerHandler::HasContainerData(const char* basePath) {
  if (basePath == nullptr) return false;
  const std::string path = std::string(basePath) + "/data/data.000";
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Keeps a full disk apart from other index failures, which all become E_FAILURE.
Error ContainerHandler::GetStorageState() {
  if (!index_) return E_FAILURE;
  const CE state = index_->GetState();
  if (state == CE_SUCCESS) return E_SUCCESS;
  return state == CE_DISK_FULL ? E_DISK_FULL : E_FAILURE;
}

}  // namespace kavo
