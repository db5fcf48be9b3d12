/*
 * Requests the stored bytes, checksums and delta bases that a file or range needs, either waiting
 * for them or reporting through a completion callback. Logical ranges go through
 * MakeLogicalLocalHelper, which reuses the Run sequence of LocalityHelper, while the whole-file
 * and stored-range functions look up a location and request it directly. Both ways end in
 * RequestStored. In asynchronous mode, work that depends on earlier data continues in callback
 * objects that hold a reference on the caller's callback until they are done and then delete
 * themselves.
 */
#include "archive/locality/MakeLocal.h"

#include <algorithm>
#include <string>

#include "archive/api/ArchiveOpen.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "base/streaming/core/CompletionCallback.h"
#include "base/streaming/storage/StorageRequest.h"

namespace Corvanta::Streaming {
namespace {

// One storage request on an archive's disk stream. A stream that is no
// streamed file has no entry: its bytes are local and the request succeeds.
bool RequestStored(System_Ulvik::FileStream* stream, uint64_t offset, uint64_t length, bool sync, int32_t* status,
                   CompletionCallback* callback, uint32_t value) {
  // The mode decides which outputs count: waiting fills status and ignores callback, while the
  // asynchronous request uses callback and leaves status unwritten.
  const File::Handle* file = stream ? stream->osFile : nullptr;
  if (sync) return RequestRangeAndWait(file, offset, length, status, value);
  return RequestRange(file, offset, length, callback, value);
}

uint64_t WithChecksums(const FileLocation& location) {
  return GetStoredSizeWithChecksums(location.entry.storedSize, location.handle);
}

// Follows a delta chain asynchronously: each link requests its file and,
// once that completed well, the next base with a new link.
class DeltaCompletionCallback : public CompletionCallback {
 public:
  // The name is copied because later links run after the starting call has returned. The reference
  // on the caller is held from construction until OnComplete.
  DeltaCompletionCallback(const FileLocation& location, const char* name, CompletionCallback* caller, uint32_t value)
      : m_location(location), m_name(name ? name : ""), m_caller(caller), m_value(value) {
    if (m_caller) m_caller->AddRef();
  }
  void OnComplete() override {
    if (!GetResult() && m_caller) m_caller->SetFailed();
    // FindNextDeltaBase moves m_location to the base when it returns 1. The new link takes its own
    // reference on the caller before this one gives its up, so the caller stays referenced along
    // the whole chain.
    if (GetResult() && FindNextDeltaBase(&m_location, m_name.c_str()) == 1) {
      auto* next = new DeltaCompletionCallback(m_location, m_name.c_str(), m_caller, m_value);
      RequestStored(m_location.stream, m_location.storedPosition, WithChecksums(m_location), false, nullptr, next,
                    m_value);
    }
    if (m_caller) m_caller->Release();
    // Objects of this class must come from new, and nothing may touch them once OnComplete has
    // run.
    delete this;
  }

 private:
  FileLocation m_location;
  std::string m_name;
  CompletionCallback* m_caller;
  uint32_t m_value;
};

// Fetches a compressed file's range once its sector table has arrived: maps
// the copy's range again and fetches the stored bytes it needs.
class MakeLogicalLocalCallback : public CompletionCallback {
 public:
  // Owns the copy, and through it the source, until OnComplete deletes both.
  MakeLogicalLocalCallback(MakeLogicalLocalHelper* copy, CompletionCallback* caller) : m_copy(copy), m_caller(caller) {
    if (m_caller) m_caller->AddRef();
  }
  void OnComplete() override {
    bool ok = GetResult();
    // Mapping stays local-only: this runs on a storage thread, which must
    // not wait for the network.
    if (ok) ok = m_copy->source->MapRange(&m_copy->offset, &m_copy->amount) && m_copy->HandleRange();
    // A failure has to be recorded before the reference goes back, and that happens only after
    // HandleRange has issued its requests with the same caller.
    if (!ok && m_caller) m_caller->SetFailed();
    if (m_caller) m_caller->Release();
    delete m_copy;
    delete this;
  }

 private:
  MakeLogicalLocalHelper* m_copy;
  CompletionCallback* m_caller;
};

}  // namespace

// In sync mode the callback is dropped, so the outcome shows only in the return value and status,
// and mapping may itself fetch a missing sector table. In asynchronous mode mapping stays
// local-only and can fail, which leads to HandleUnmappedRange.
MakeLogicalLocalHelper::MakeLogicalLocalHelper(Source* helperSource, uint64_t rangeOffset, uint64_t rangeAmount,
                                               bool syncMode, int32_t* statusOut, CompletionCallback* caller,
                                               uint32_t callerValue)
    : LocalityHelper(helperSource, rangeOffset, rangeAmount),
      sync(syncMode),
      status(statusOut),
      callback(syncMode ? nullptr : caller),
      value(callerValue) {
  // Waiting for each request needs no mapping that fetches.
  if (sync) source->mapLocalOnly = false;
}

bool MakeLogicalLocalHelper::Request(System_Ulvik::FileStream* stream, uint64_t at, uint64_t length) {
  return RequestStored(stream, at, length, sync, status, callback, value);
}

// Ignores the requested range: the complete patch file is requested, and then its delta bases one
// after another.
bool MakeLogicalLocalHelper::HandlePatchFile() {
  return MakeLocationLocal(source->GetLocation(), sync, source->GetName(), status, callback, value);
}

// Replaces the logical amount with the stored one, so HandleRange sees a range that reaches the
// stored end and issues a single request for data and checksums. A file of 1000 bytes stored as
// 400 is requested as 400 bytes plus checksums.
bool MakeLogicalLocalHelper::HandleWholeFile() {
  offset = 0;
  amount = record.storedSize;
  return HandleRange();
}

// Fetches the sector table first and leaves the range itself to a callback, as its stored position
// is unknown until the table is there. In sync mode mapping was already allowed to fetch, so its
// failure is final.
bool MakeLogicalLocalHelper::HandleUnmappedRange() {
  if (sync) return false;
  Archive* archive = GetArchivePtr(source->GetArchive(), true);
  if (!archive) return false;
  const uint64_t sectorSize = 512ull << archive->header.sectorShift;
  ReleaseArchive(archive);
  // The table has four-byte entries, one per full sector and three more. With a sectorShift of 3 a
  // sector is 4096 bytes, and a fileSize of 10000 gives 4 * 2 + 12 = 20 bytes.
  const uint64_t table = 4 * (record.fileSize / sectorSize) + 12;
  // The copy takes the source; this helper keeps none.
  auto* copy = new MakeLogicalLocalHelper(source, offset, amount, false, nullptr, callback, value);
  source = nullptr;
  copy->record = record;
  copy->storedPosition = storedPosition;
  auto* fetched = new MakeLogicalLocalCallback(copy, callback);
  // This reference spans both requests, so the callback cannot finish between them. It is given
  // back only after a failure has been marked, and from then on neither fetched nor copy may be
  // used.
  fetched->AddRef();
  System_Ulvik::FileStream* stream = copy->source->GetArchiveStream();
  const int32_t raw = GetRootRawChunkSize(copy->source->GetArchive());
  // The table sits at the start of the stored data, so its checksums are the first ones in the
  // area behind that data.
  bool ok = RequestStored(stream, storedPosition + record.storedSize,
                          static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(table), raw)), false, nullptr,
                          fetched, value);
  if (ok) ok = RequestStored(stream, storedPosition, table, false, nullptr, fetched, value);
  if (!ok) fetched->SetFailed();
  fetched->Release();
  return ok;
}

// Uses the same layout as IsLogicalLocalHelper::HandleRange, and the two must stay in step or
// fetched ranges would not test as local.
bool MakeLogicalLocalHelper::HandleRange() {
  if (!source) return true;
  System_Ulvik::FileStream* stream = source->GetArchiveStream();
  const int32_t raw = GetRootRawChunkSize(source->GetArchive());
  const uint64_t stored = record.storedSize;
  uint64_t length = amount;
  if (offset + length != stored) {
    const uint64_t checksumsAt = storedPosition + stored + (raw ? 16 * (offset / static_cast<uint64_t>(raw)) : 0);
    if (!Request(stream, checksumsAt, static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(length), raw))))
      return false;
  } else {
    // A range that ends at the stored end runs straight on into the checksums, so one request
    // covers both. With 50000 stored bytes, offset 40000 and length 10000 grow by the checksum
    // bytes of all 50000.
    length += static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(offset + length), raw));
  }
  return Request(stream, storedPosition + offset, length);
}

// Keeps the callback referenced while Run issues its requests, so early completions cannot finish
// it before a failure is marked. In sync mode callback is null and this is just Run.
bool MakeLogicalLocalHelper::RunWithCallback() {
  if (callback) callback->AddRef();
  const bool ok = Run();
  if (callback) {
    if (!ok) callback->SetFailed();
    callback->Release();
  }
  return ok;
}

// An unmapped range passes the source, with its uncopied name pointer, to a later callback, so in
// asynchronous mode name must stay valid until completion.
bool MakeLogicalLocal(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount, bool sync,
                      int32_t* status, CompletionCallback* callback, uint32_t value) {
  MakeLogicalLocalHelper helper(new LocalityHelper::PathSource(handle, name), offset, amount, sync, status, callback,
                                value);
  return helper.RunWithCallback();
}

// The file is only borrowed, so in asynchronous mode it has to stay open until the callback
// completes.
bool MakeOpenFileLogicalLocal(ArchiveFileHandle* file, uint64_t offset, uint64_t amount, bool sync, int32_t* status,
                              CompletionCallback* callback, uint32_t value) {
  if (!file) return false;
  MakeLogicalLocalHelper helper(new LocalityHelper::HSFileSource(file), offset, amount, sync, status, callback, value);
  return helper.RunWithCallback();
}

// In asynchronous mode the result covers only the first request; later links report through the
// callback. In sync mode the loop walks the chain here, and status ends up with the value of the
// last request that succeeded.
bool MakeLocationLocal(const FileLocation& start, bool sync, const char* name, int32_t* status,
                       CompletionCallback* callback, uint32_t value) {
  if (!sync) {
    auto* link = new DeltaCompletionCallback(start, name, callback, value);
    return RequestStored(start.stream, start.storedPosition, WithChecksums(start), false, nullptr, link, value);
  }
  FileLocation location = start;
  for (;;) {
    int32_t waited = 0;
    if (!RequestStored(location.stream, location.storedPosition, WithChecksums(location), true, &waited, nullptr,
                       value))
      return false;
    if (status) *status = waited;
    // A status of 1 ends the walk with success before a further base is looked up.
    if (waited == 1) return true;
    const int next = FindNextDeltaBase(&location, name);
    // A result of 1 has moved location to the next base, 0 means the chain is complete, and other
    // values are failures.
    if (next != 1) return next == 0;
  }
}

bool MakeFileLocal(const char* name, bool sync, int32_t* status, CompletionCallback* callback, uint32_t value) {
  FileLocation location;
  if (!FindFileLocation(0, name, nullptr, 0, &location)) return false;
  return MakeLocationLocal(location, sync, name, status, callback, value);
}

bool MakeFileLocalInArchive(const char* name, const char* archivePath, bool sync, int32_t* status,
                            CompletionCallback* callback, uint32_t value) {
  const ArchiveHandle handle = SFileFindOpenArchive(archivePath, nullptr);
  FileLocation location;
  // Handle 0 would make the lookup search any open archive, so an archive that is not open has to
  // be turned away first.
  if (handle == 0 || !FindFileLocation(handle, name, nullptr, 0, &location)) return false;
  return MakeLocationLocal(location, sync, name, status, callback, value);
}

bool MakeOpenFileLocal(ArchiveFileHandle* file, bool sync, int32_t* status, CompletionCallback* callback,
                       uint32_t value) {
  // With no file or nothing stored there is nothing to fetch, so this succeeds without touching
  // status or callback.
  if (!file || !file->stream || file->stream->entry.storedSize == 0) return true;
  LocalityHelper::HSFileSource source(file);
  return MakeLocationLocal(source.GetLocation(), sync, source.GetName(), status, callback, value);
}

// Offset and amount count stored bytes here, not logical ones as in MakeLogicalLocal. A patch file
// is fetched whole, and an offset at or past the stored end succeeds without a request.
bool MakeFileRangeLocal(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount, bool sync,
                        int32_t* status, CompletionCallback* callback, uint32_t value) {
  FileLocation location;
  if (!FindFileLocation(handle, name, nullptr, 0, &location)) return false;
  if (location.entry.patchFlag) return MakeLocationLocal(location, sync, name, status, callback, value);
  const uint64_t stored = location.entry.storedSize;
  if (offset >= stored) return true;
  // Clamping before adding keeps a huge amount from overflowing: with 1000 stored bytes and offset
  // 900, any amount above 100 gives end 1000.
  const uint64_t end = offset + std::min(amount, stored - offset);
  const int32_t raw = GetRootRawChunkSize(location.handle);
  const uint64_t from = offset + static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(offset), raw));
  const uint64_t to = end + static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(end), raw));
  return RequestStored(location.stream, location.storedPosition + from, to - from, sync, status, callback, value);
}

// Also counts in stored bytes, but requests no checksums and returns false for an offset at or
// past the end, where MakeFileRangeLocal returns true.
bool MakeOpenFileRangeLocal(ArchiveFileHandle* file, uint64_t offset, uint64_t amount, bool sync, int32_t* status,
                            CompletionCallback* callback, uint32_t value) {
  if (!file || !file->stream) return false;
  const uint64_t stored = file->stream->entry.storedSize;
  if (stored == 0 || offset >= stored) return false;
  LocalityHelper::HSFileSource source(file);
  return RequestStored(source.GetArchiveStream(), file->stream->entry.dataPosition + offset,
                       std::min(amount, stored - offset), sync, status, callback, value);
}

// An unknown archive or a block index outside the table counts as success. No status or callback
// is passed on, so without sync the caller learns only whether the request was accepted.
bool MakeBlockLocal(ArchiveHandle handle, uint32_t blockIndex, uint64_t offset, uint64_t amount, bool sync) {
  Archive* archive = GetArchivePtr(handle, true);
  if (!archive) return true;
  bool ok = true;
  if (blockIndex < archive->blocks.size()) {
    const BlockEntry entry = archive->blocks[blockIndex];
    const uint64_t length = std::min(amount, GetStoredSizeWithChecksums(entry.storedSize, handle));
    // The block's position is relative to the archive header, hence the added headerOffset. The
    // archive is held until the request returns, as its stream is in use.
    ok = RequestStored(archive->DiskStream(), archive->headerOffset + entry.position + offset, length, sync, nullptr,
                       nullptr, 0);
  }
  ReleaseArchive(archive);
  return ok;
}

}  // namespace Corvanta::Streaming
