/*
 * Presents the data under one key as a seekable file by turning each operation into a query for
 * the handler. The object keeps a position, the size given at construction, option flags and a
 * sticky error. Read and Write pass their answers through Moved, which advances the position or
 * stores a hard failure; from then on Read, Write and Seek return that error without asking the
 * handler. Answers meaning the data is not here are returned but not stored. IsResident, ClearData
 * and MakeResident do not look at the stored error first.
 */
#include "kavo/QueryFile.h"

#include "base/log/crv/Record.h"
#include "kavo/FileOptions.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "QueryFile";
constexpr uint32_t kShortReadFlags = QF_PARTIAL_READ;
constexpr uint32_t kResidentOnlyFlags = QF_LOCAL_ONLY | QF_NO_PATCH;

// Answers that mean "not here (yet)" rather than a broken file.
bool IsQuiet(int error) { return error == E_NOT_FOUND || error == E_NOT_AVAILABLE || error == E_MISSING_CRYPTKEY; }

}  // namespace

QueryFile::QueryFile(const QueryFileParams& params)
    : key_(params.key), handler_(params.handler), readOnly_(params.readOnly), residentCapable_(params.residentCapable) {
  if (params.allocate && handler_) {
    // Filled in by hand and not through MakeQuery, so this query does not carry the file's
    // context.
    QueryParams alloc;
    alloc.kind = QA_ALLOC_KEY;
    alloc.key = key_;
    alloc.maxSize = params.size;
    handler_->Query(alloc);
  }
  size_ = params.size;
  key_.ToHexBounded(name_, sizeof name_);
}

QueryParams QueryFile::MakeQuery(uint32_t kind, FileSpan span, void* data, uint32_t flags) {
  QueryParams q;
  q.kind = kind;
  q.key = key_;
  q.span = span;
  q.data = data;
  q.flags = flags;
  // Points at a member, so the pointer is good only as long as this file exists.
  q.context = &context_;
  return q;
}

// A read with no buffer and the resident-only flags asks whether the data could be read locally,
// without copying it.
bool QueryFile::IsResident(const FileSpan& span) {
  QueryResult r = handler_->Query(MakeQuery(QA_READ_DATA, span.Clip(size_), nullptr, flags_ | kResidentOnlyFlags));
  if (r.error == E_SUCCESS) return true;
  if (r.error == E_NOT_FOUND || r.error == E_NOT_AVAILABLE) return false;
  // E_MISSING_CRYPTKEY ends up here and sticks, although Moved lets the same code pass quietly.
  sticky_ = static_cast<Error>(r.error);
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "QueryFile::IsResident error: %s").AddString(GetErrorName(r.error)).Emit();
  return false;
}

// Each call replaces the earlier choice, since an option that is absent clears its flags. Options
// other than these two are ignored and do not come back from GetOptions.
void QueryFile::SetOptions(const uint64_t& options) {
  flags_ = (options & kShortReadOption) ? flags_ | kShortReadFlags : flags_ & ~kShortReadFlags;
  flags_ = (options & kResidentOnlyOption) ? flags_ | kResidentOnlyFlags : flags_ & ~kResidentOnlyFlags;
}

uint64_t QueryFile::GetOptions() {
  uint64_t options = 0;
  if (flags_ & kShortReadFlags) options |= kShortReadOption;
  // This option stands for two flags, and both must be set for it to be reported.
  if ((flags_ & kResidentOnlyFlags) == kResidentOnlyFlags) options |= kResidentOnlyOption;
  return options;
}

// size is the wanted length on entry and the length actually moved on return, 0 on failure.
Error QueryFile::Read(void* buffer, size_t& size) {
  if (sticky_ != E_SUCCESS) {
    size = 0;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "QueryFile:Failed to read - %s").AddString(GetErrorName(sticky_)).Emit();
    return sticky_;
  }
  // Clipping keeps the request inside the file: 50 bytes at position 100 of a 120-byte file become
  // 20.
  QueryResult r = handler_->Query(MakeQuery(QA_READ_DATA, FileSpan{position_, size}.Clip(size_), buffer, flags_));
  return Moved(r, size, "QueryFile:Failed to read after Execute - %s");
}

Error QueryFile::Write(const void* data, size_t& size) {
  if (readOnly_) {
    // Logged before size is cleared, so that the message shows the length asked for.
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "QueryFile:Invalid write - %d").AddUInt64(size).Emit();
    size = 0;
    return E_INVALID_ARGUMENT;
  }
  if (sticky_ != E_SUCCESS) {
    size = 0;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "QueryFile:Failed to write - %s").AddString(GetErrorName(sticky_)).Emit();
    return sticky_;
  }
  QueryParams q =
      MakeQuery(QA_ALLOC_KEY | QA_WRITE_DATA, FileSpan{position_, size}.Clip(size_), const_cast<void*>(data), flags_);
  // The allocation covers the whole file, while the span covers only this piece of it.
  q.maxSize = size_;
  QueryResult r = handler_->Query(q);
  return Moved(r, size, "QueryFile:Failed to write after Execute - %s");
}

Error QueryFile::Moved(const QueryResult& r, size_t& size, const char* failure) {
  if (r.error == E_SUCCESS) {
    // The handler's count decides, not the requested length, so a short transfer moves the
    // position only by what arrived.
    size = static_cast<size_t>(r.bytes);
    position_ += r.bytes;
    return E_SUCCESS;
  }
  size = 0;
  // Position and sticky error stay as they were, so the caller can try the same call again later.
  if (IsQuiet(r.error)) return static_cast<Error>(r.error);
  sticky_ = static_cast<Error>(r.error);
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, failure).AddString(GetErrorName(r.error)).Emit();
  return sticky_;
}

// Origins 0, 1 and 2 count from the start, the position and the end. For 1 and 2, offset returns
// the resulting absolute position.
Error QueryFile::Seek(int64_t& offset, int origin) {
  if (sticky_ != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "QueryFile:Failed to seek - %d:%d").AddInt64(offset).AddInt(origin).Emit();
    return sticky_;
  }
  if (origin == 0) {
    // An absolute offset below 0 is refused and the position kept, whereas a relative seek is
    // clamped below.
    if (offset < 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "QueryFile:Invalid seek offset - %d").AddInt64(offset).Emit();
      return E_INVALID_ARGUMENT;
    }
    position_ = static_cast<uint64_t>(offset);
    return E_SUCCESS;
  }
  if (origin != 1 && origin != 2) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "QueryFile:Invalid seek whence- %d").AddInt(origin).Emit();
    return E_INVALID_ARGUMENT;
  }
  int64_t base = static_cast<int64_t>(origin == 1 ? position_ : size_);
  int64_t target = base + offset;
  // From position 4 an offset of -10 gives -6 and lands on 0. There is no upper clamp: 10 past the
  // end of 120 bytes gives 130.
  if (target < 0) target = 0;
  position_ = static_cast<uint64_t>(target);
  offset = target;
  return E_SUCCESS;
}

Error QueryFile::GetInfo(FileInfo& info) {
  // Resets the entire struct, including a span array the caller had set; the flags then announce
  // the size alone.
  info = FileInfo{};
  info.isDirectory = false;
  info.size = size_;
  info.flags = FI_SIZE_VALID;
  return E_SUCCESS;
}

Error QueryFile::ClearData(uint64_t size) {
  if (readOnly_) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "attempt to clear data on read-only QueryFile").Emit();
    return E_INVALID_ARGUMENT;
  }
  if (!residentCapable_) return E_UNSUPPORTED_QUERY_TYPE;
  // Starts at the current position, which does not move, and is not clipped to the file size.
  FileSpan span{position_, size};
  QueryResult r = handler_->Query(MakeQuery(QA_WRITE_DATA, span, nullptr, QF_NOT_RESIDENT | QF_DELETE_KEY));
  // Data that was not there is as good as cleared.
  if (r.error == E_SUCCESS || r.error == E_NOT_FOUND) return E_SUCCESS;
  sticky_ = static_cast<Error>(r.error);
  // The helpers below fill the three %s in turn, so their order must follow the text.
  crv::log::Record record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                          "failed to clear data for file %s, span %s: %s");
  AddKeyToLog(record, key_);
  AddFileSpanToLog(record, span);
  AddErrorToLog(record, r.error);
  record.Emit();
  return sticky_;
}

Error QueryFile::MakeResident(AsyncToken& token) { return MakeResidentSpan(token, kWholeKeySpan); }

Error QueryFile::MakeResident(AsyncToken& token, const FileSpan& span) { return MakeResidentSpan(token, span); }

Error QueryFile::MakeResidentSpan(AsyncToken& token, const FileSpan& span) {
  if (!residentCapable_) return E_UNSUPPORTED_QUERY_TYPE;
  QueryParams q = MakeQuery(QA_READ_DATA, span, nullptr, QF_MAKE_RESIDENT);
  // The token travels by address and has to stay valid while the handler may still use it.
  q.token = &token;
  QueryResult r = handler_->Query(q);
  // E_ASYNC means the request is under way; it is an ordinary answer for the caller and must not
  // stick.
  if (r.error == E_SUCCESS || r.error == E_ASYNC) return static_cast<Error>(r.error);
  sticky_ = static_cast<Error>(r.error);
  crv::log::Record record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to make file %s resident: %s");
  AddKeyToLog(record, key_);
  AddErrorToLog(record, r.error);
  record.Emit();
  return sticky_;
}

}  // namespace kavo
