/*
 * Presents the spans of one manifest entry as a single continuous file, though their data lies in
 * different places of one or more container files. Create() lays the spans end to end, and each
 * container file is opened only when an operation first needs it. Reads walk the spans in order
 * using position_ and current_, which Seek() must keep in step. Range operations share one helper
 * that finds the spans concerned and translates file offsets into container offsets.
 */
#include "kavo/game/vfs/VFSFile.h"

#include <algorithm>

#include "base/log/crv/Record.h"
#include "kavo/FileOptions.h"

namespace kavo {
namespace {}  // namespace

// At most 256 characters of the path are kept. An empty path stays empty, which makes GetName()
// use the first container file's name.
VFSFile::VFSFile(VFSFileTree* tree, uint32_t mode, const Path& path)
    : tree_(tree), mode_(mode), path_(path.IsEmpty() ? std::string() : path.ToString().substr(0, 256)) {}

// Returns null with *error set if the entry is deleted or invalid, or if a span has no container
// file.
VFSFile* VFSFile::Create(VFSFileTree* tree, uint32_t entry, uint32_t mode, const Path& path, Error* error) {
  const VFSManifestReader& reader = tree->Reader();
  const VFSManifestReader::FileEntryInfo info = reader.GetFileEntryStatus(entry);
  if (info.status == VFSManifestReader::kDeleted) {
    CRV_LOG(crv::log::LEVEL_ERROR, "VFSFile", "VFSFile created for deleted file at entry offset %d")
        .AddUInt(entry)
        .Emit();
    *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  if (info.status != VFSManifestReader::kPresent) {
    CRV_LOG(crv::log::LEVEL_ERROR, "VFSFile", "VFSFile created for invalid entry offset %d").AddUInt(entry).Emit();
    *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  auto* file = new VFSFile(tree, mode, path);
  file->spans_.reserve(info.spanCount);
  for (uint32_t i = 0; i < info.spanCount; ++i) {
    const VFSManifestReader::Span s = reader.GetSpan(entry, i);
    if (s.containerFile == VFSManifestReader::kNone) {
      CRV_LOG(crv::log::LEVEL_ERROR, "VFSFile", "VFSFile created for invalid entry offset %d").AddUInt(entry).Emit();
      // The object is only half filled here and nobody else has seen it, so it is deleted
      // directly.
      delete file;
      *error = E_INVALID_ARGUMENT;
      return nullptr;
    }
    SpanEntry e;
    // The running total makes the spans adjoin without gaps: sizes 100 and 50 give starts 0 and
    // 100 and a file size of 150.
    e.start = file->size_;
    e.container = s.offset;
    e.size = s.size;
    e.entry = s.containerFile;
    file->size_ += s.size;
    file->spans_.push_back(std::move(e));
  }
  *error = E_SUCCESS;
  return file;
}

// The returned pointer is owned by the span's entry. It is not null even if the container file
// failed to set itself up; that shows in the results of its methods. Two spans in the same
// container file get separate objects, each with its own position.
VFSCFile* VFSFile::Open(uint32_t index) {
  SpanEntry& s = spans_[index];
  if (!s.file) {
    VFSCFileParams p;
    p.tree = tree_;
    p.entry = s.entry;
    p.mode = mode_;
    p.fileOptions = options_;
    s.file = Corvanta::Lock::RefPtr<VFSCFile>(new VFSCFile(std::move(p)));
  }
  return s.file.Get();
}

// Cuts a file range to one span and returns it in container offsets. For a span with start 100,
// size 50 and container 4000, the range 120 to 220 is cut to 120 to 150 and gives {4020, 30}.
FileSpan VFSFile::Map(const SpanEntry& s, uint64_t offset, uint64_t size) {
  const uint64_t a = std::max(offset, s.start);
  const uint64_t b = std::min(offset + size, s.start + s.size);
  if (a >= b) return {s.container, 0};
  return {s.container + (a - s.start), b - a};
}

// Runs the operation on the spans that the range meets, in file order. E_ASYNC is remembered and
// the walk goes on, so that later spans get started too; another error ends it at once, even if
// earlier spans are already waiting.
template <class Operation>
Error VFSFile::ForEachMet(uint64_t offset, uint64_t size, Operation&& operation) {
  bool async = false;
  for (uint32_t i = 0; i < spans_.size(); ++i) {
    const SpanEntry& s = spans_[i];
    // Both comparisons are strict, so a range that ends exactly where a span starts does not meet
    // it.
    if (!(offset < s.start + s.size && s.start < offset + size)) continue;
    const Error e = operation(i, Map(s, offset, size));
    if (e == E_ASYNC)
      async = true;
    else if (e != E_SUCCESS)
      return e;
  }
  return async ? E_ASYNC : E_SUCCESS;
}

void VFSFile::SetOptions(const uint64_t& options) {
  // Kept for container files opened later, as Open() passes options_ on to them.
  options_ = options;
  for (SpanEntry& s : spans_)
    if (s.file) s.file->SetOptions(options);
}

Error VFSFile::Read(void* buffer, size_t& size) {
  // Cut at the end of the file; a read that starts there succeeds with size 0.
  const uint64_t end = std::min<uint64_t>(position_ + size, size_);
  // From here on size counts the bytes delivered. If a later span fails, it and position_ still
  // cover what was already copied.
  size = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (position_ < end) {
    while (current_ + 1 < spans_.size() && position_ >= spans_[current_].start + spans_[current_].size) ++current_;
    const SpanEntry& s = spans_[current_];
    VFSCFile* file = Open(current_);
    const uint64_t want = std::min(end - position_, s.start + s.size - position_);
    const uint64_t target = s.container + (position_ - s.start);
    // A sequential read finds the container file already in place, so the seek is needed only
    // after a jump or on first use.
    if (file->Tell() != target) {
      int64_t at = static_cast<int64_t>(target);
      const Error e = file->Seek(at, 0);
      if (e != E_SUCCESS) return e;
    }
    size_t got = static_cast<size_t>(want);
    const Error e = file->Read(out + size, got);
    if (e != E_SUCCESS) return e;
    position_ += got;
    size += got;
    // The container file gave less than asked, so going on would leave a hole in the buffer. The
    // bytes received are counted either way; the option only decides whether this is an error.
    if (got < want) return (options_ & kShortReadOption) ? E_SUCCESS : E_NOT_AVAILABLE;
    // Moves on as soon as a span is used up. With spans of 100 and 50, reading 120 bytes from 0
    // takes 100 from the first and 20 from the second.
    if (position_ == s.start + s.size && current_ + 1 < spans_.size()) ++current_;
  }
  return E_SUCCESS;
}

Error VFSFile::Seek(int64_t& offset, int origin) {
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(position_);
      break;
    case 2:
      base = static_cast<int64_t>(size_);
      break;
    default:
      return E_INVALID_ARGUMENT;
  }
  int64_t target = base + offset;
  // A target outside the file is moved to the nearest end instead of failing, and offset reports
  // the result: in a file of 150 bytes, -200 from the end gives 0.
  target = std::clamp<int64_t>(target, 0, static_cast<int64_t>(size_));
  position_ = static_cast<uint64_t>(target);
  offset = target;
  // At the end of the file no span matches and current_ keeps its old value, which Read() does not
  // use there.
  for (uint32_t i = 0; i < spans_.size(); ++i) {
    if (position_ >= spans_[i].start && position_ < spans_[i].start + spans_[i].size) {
      current_ = i;
      break;
    }
  }
  return E_SUCCESS;
}

bool VFSFile::IsResident(const FileSpan& span) {
  const uint64_t offset = std::min(span.offset, size_);
  // Compared with the remaining length instead of adding offset and size, so a huge size cannot
  // overflow.
  const uint64_t size = (span.size == kSpanToEnd || span.size > size_ - offset) ? size_ - offset : span.size;
  if (size == 0) return true;
  // Non-residency is turned into an error code so that ForEachMet stops at the first span that is
  // not resident.
  return ForEachMet(offset, size, [this](uint32_t i, const FileSpan& mapped) {
           return Open(i)->IsResident(mapped) ? E_SUCCESS : E_NOT_AVAILABLE;
         }) == E_SUCCESS;
}

Error VFSFile::GetInfo(FileInfo& info) {
  info.isDirectory = false;
  info.size = size_;
  info.flags = FI_SIZE_VALID;
  // A null array means that only the size was asked for; no container file is opened for that.
  if (!info.residentSpans) return E_SUCCESS;
  info.residentSpanCount = 0;
  if (spans_.empty()) {
    info.flags |= FI_RESIDENT_SPANS_VALID;
    return E_SUCCESS;
  }
  const FileSpan query = info.residencyQuery;
  const uint64_t offset = std::min(query.offset, size_);
  const uint64_t size = (query.size == kSpanToEnd || query.size > size_ - offset) ? size_ - offset : query.size;
  const Error e = ForEachMet(offset, size, [&](uint32_t i, const FileSpan& mapped) {
    const SpanEntry& s = spans_[i];
    FileInfo inner;
    // The container files write one after another into the caller's array, each behind the entries
    // already there.
    const bool room = info.residentSpanCount < info.residentSpanCapacity;
    inner.residentSpans = room ? info.residentSpans + info.residentSpanCount : nullptr;
    inner.residentSpanCapacity = room ? info.residentSpanCapacity - info.residentSpanCount : 0;
    inner.residencyQuery = mapped;
    FileSpan none;
    if (!inner.residentSpans) inner.residentSpans = &none;  // still a residency question
    const Error r = Open(i)->GetInfo(inner);
    if (r != E_SUCCESS) return r;
    // The reported count may be larger than the array, so only entries that were really written
    // are converted.
    const uint32_t written = room ? std::min(inner.residentSpanCount, inner.residentSpanCapacity) : 0;
    for (uint32_t j = 0; j < written; ++j) {
      // Back to file offsets, kept inside this span's part of the file.
      FileSpan& out = info.residentSpans[info.residentSpanCount + j];
      const uint64_t a = std::max(out.offset, mapped.offset);
      const uint64_t b = std::min(out.size == kSpanToEnd ? mapped.offset + mapped.size : out.offset + out.size,
                                  mapped.offset + mapped.size);
      // For start 100, container 4000 and a mapped range {4000, 50}, a resident range {3990, 30}
      // is cut to 4000 to 4020 and becomes {100, 20}.
      out = {a - s.container + s.start, b > a ? b - a : 0};
    }
    // Adds the full count even when the array is full, so the total can exceed the capacity.
    info.residentSpanCount += inner.residentSpanCount;
    return E_SUCCESS;
  });
  if (e != E_SUCCESS) return e;
  info.flags |= FI_RESIDENT_SPANS_VALID;
  return E_SUCCESS;
}

Error VFSFile::Flush() {
  Error first = E_SUCCESS;
  for (SpanEntry& s : spans_) {
    if (!s.file) continue;
    const Error e = s.file->Flush();
    // An error does not stop the loop: the remaining open files are flushed too, and the first
    // error is returned.
    if (first == E_SUCCESS) first = e;
  }
  return first;
}

Error VFSFile::Close() {
  Error first = E_SUCCESS;
  for (SpanEntry& s : spans_) {
    // Files that were never opened have nothing to close.
    if (!s.file) continue;
    const Error e = s.file->Close();
    if (first == E_SUCCESS) first = e;
  }
  return first;
}

const char* VFSFile::GetName() {
  if (!path_.empty() || spans_.empty()) return path_.c_str();
  return Open(0)->GetName();
}

Error VFSFile::MakeResident(AsyncToken& token) {
  // Asks for each container file as a whole, not just the part this file uses, unlike the span
  // form below.
  return ForEachMet(0, size_, [&](uint32_t i, const FileSpan&) { return Open(i)->MakeResident(token); });
}

Error VFSFile::MakeResident(AsyncToken& token, const FileSpan& span) {
  const uint64_t offset = std::min(span.offset, size_);
  const uint64_t size = (span.size == kSpanToEnd || span.size > size_ - offset) ? size_ - offset : span.size;
  return ForEachMet(offset, size,
                    [&](uint32_t i, const FileSpan& mapped) { return Open(i)->MakeResident(token, mapped); });
}

Error VFSFile::Initialize(AsyncToken& token) {
  bool async = false;
  for (uint32_t i = 0; i < spans_.size(); ++i) {
    // Opens the container file of every span, whatever its size, and hands the same token to each.
    const Error e = Open(i)->Initialize(token);
    if (e == E_ASYNC)
      async = true;
    else if (e != E_SUCCESS)
      return e;
  }
  return async ? E_ASYNC : E_SUCCESS;
}

}  // namespace kavo
