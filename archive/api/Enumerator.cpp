/*
 * Hands out the names of an archive below a prefix, one per call, from its name list or, for an
 * archive without a stream, from a folder on disk. SFileOpenArchiveEnumerator turns a view into
 * its parent with a joined prefix, builds the fitting walker and calls its Start, which must
 * succeed before Next. The name-list walkers derive directories from the file names and keep a
 * position and a set of directories already given out; the disk walker keeps queues of files and
 * directories still to come. A name too long for the caller's buffer ends the walk.
 */
#include "archive/api/Enumerator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "archive/api/FileOpen.h"
#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/frame/StableSort.h"
#include "archive/listfile/Listfile.h"
#include "archive/lookup/DiskPath.h"
#include "archive/lookup/NameList.h"
#include "archive/tables/Tables.h"
#include "base/file/File.h"
#include "base/hash/Fnv.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"

namespace Corvanta::Ulvik {

namespace {

constexpr size_t kMaxPrefix = 1023;

// Copies at most size - 1 bytes and a zero.
void CopyTruncated(std::string_view text, char* buffer, uint32_t size) {
  // A size of 0 would make size - 1 wrap to 4294967295.
  if (buffer == nullptr || size == 0) return;
  const size_t length = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

std::string Parent(const std::string& path) {
  const size_t last = path.rfind('\\');
  return last == std::string::npos ? std::string() : path.substr(0, last);
}

}  // namespace

size_t Fnv1aTextHash::operator()(const std::string& text) const {
  return Corvanta::Hash::Fnv1a32(text.data(), text.size());
}

Enumerator::Enumerator(ArchiveHandle handle, const char* prefix, uint32_t flags) : flags_(flags) {
  archive_ = GetArchivePtr(handle, true);
  SetPrefix(prefix);
}

// A derived destructor runs before this one, so UVKEnumerator gives back its name list while the
// archive reference is still held.
Enumerator::~Enumerator() { ReleaseArchiveIfAny(archive_); }

// OnDiskEnumerator keeps this refusal, so a folder listing has to be opened anew for another
// prefix.
bool Enumerator::Restart(const char*) { return false; }

// The trailing separator keeps the prefix P from matching Pq\x. An empty prefix gets none and so
// lets each name through.
void Enumerator::SetPrefix(const char* text) {
  char buffer[kMaxPrefix + 2];
  ToArchivePath(text, buffer, kMaxPrefix + 1);
  prefix_ = buffer;
  if (!prefix_.empty() && prefix_.back() != '\\') prefix_ += '\\';
}

UVKEnumerator::UVKEnumerator(ArchiveHandle handle, const char* prefix, uint32_t flags)
    : Enumerator(handle, prefix, flags) {
  ResetReported(prefix_);
}

UVKEnumerator::~UVKEnumerator() {
  if (started_ && archive_ != nullptr) {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive_->mutex);
    ReleaseNameList(archive_);
  }
}

void UVKEnumerator::ResetReported(const std::string& prefix) {
  reported_.clear();
  reported_.insert(prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1));
}

bool UVKEnumerator::AcquireEntries() {
  complete_ = AcquireNameList(archive_);
  started_ = true;
  position_ = 0;
  // A lookup per name would miss the cache for every name of a large
  // archive; without delete markers every lookup finds a file.
  lookUp_ = HasDeleteMarkers(archive_);
  // NextOf compares this count with the archive's to notice a marker made during the walk and then
  // turns lookups on.
  markerStoresSeen_ = archive_->deleteMarkerStores;
  return complete_;
}

bool UVKEnumerator::Start() {
  if (archive_ == nullptr) return false;
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive_->mutex);
  // An incomplete list makes this false and the open fails; started_ is set by then, so the
  // destructor still releases the list.
  return AcquireEntries();
}

const std::vector<NameListEntry>& UVKEnumerator::Entries() const { return *archive_->nameList; }

// Does not touch prefix_: SFileRestartEnumerator sets it once this has agreed. The reported
// directories are reset here because they belong to the new prefix.
bool UVKEnumerator::Restart(const char* directory) {
  position_ = 0;
  char buffer[kMaxPrefix + 2];
  ToArchivePath(directory, buffer, kMaxPrefix + 1);
  std::string prefix = buffer;
  if (!prefix.empty() && prefix.back() != '\\') prefix += '\\';
  ResetReported(prefix);
  return true;
}

// Climbs from the name's directory to the nearest reported ancestor and reports the one just below
// it, so parents come first, one per call. With P in the set, P\d\e\f gives P\d, on the next call
// P\d\e, and then false.
bool UVKEnumerator::NextUnreportedDirectory(const char* name, std::string* directory) {
  std::string part = Parent(name);
  if (part.empty()) return false;
  std::string below;
  for (;;) {
    // An empty prefix puts the empty text in the set, so top-level
    // directories are reported too.
    if (reported_.count(part) != 0) {
      if (below.empty()) return false;
      reported_.insert(below);
      *directory = below;
      return true;
    }
    if (part.empty()) return false;
    below = part;
    part = Parent(part);
  }
}

int32_t UVKEnumerator::Next(char* buffer, uint32_t size) { return NextOf(Entries(), buffer, size); }

// The position stays on a name while its new directories are handed out, so the file follows them
// on a later call. Lookups, once on, stay on.
int32_t UVKEnumerator::NextOf(const std::vector<NameListEntry>& entries, char* buffer, uint32_t size) {
  const size_t prefixLength = prefix_.size();
  // A marker made since the start may be one of the names added to the list.
  if (!lookUp_ && archive_->deleteMarkerStores != markerStoresSeen_) lookUp_ = true;
  while (position_ < entries.size()) {
    const NameListEntry& entry = entries[position_];
    if (entry.blockIndex == kSpecialBlock || entry.name == nullptr ||
        (prefixLength > 0 && String::CompareNoCase(entry.name, prefix_.c_str(), prefixLength) != 0)) {
      ++position_;
      continue;
    }
    std::string directory;
    if ((flags_ & kEnumerateDirectories) && NextUnreportedDirectory(entry.name, &directory)) {
      const std::string relative = directory.substr(std::min(prefixLength, directory.size()));
      // The text needs a byte more for its zero: 3 characters fit a size of 4, 4 do not. Moving to
      // the end makes the next call report the end.
      if (relative.size() >= size) {
        position_ = entries.size();
        return kEnumerationBufferTooSmall;
      }
      // The name's file lies deeper still, so a flat listing can drop the whole name here.
      if (!(flags_ & kEnumerateRecursive) && relative.find('\\') != std::string::npos) {
        ++position_;
        continue;
      }
      CopyTruncated(relative, buffer, size);
      return kEnumeratedDirectory;
    }
    const std::string_view relative = entry.name + std::min(prefixLength, std::strlen(entry.name));
    if ((flags_ & (kEnumerateFiles | kEnumerateDeleted)) &&
        ((flags_ & kEnumerateRecursive) || relative.find('\\') == std::string_view::npos)) {
      const int32_t lookup = lookUp_ ? GetFileBlockEntry(archive_->handle, entry.name, nullptr, kLookupAnyArchiveState,
                                                         nullptr, nullptr, nullptr, nullptr, kAnyStoredSize)
                                     : kLookupInArchive;
      int32_t state = kEnumeratedFile;
      // A state of -1 skips the name. Just kLookupDeleted changes the outcome; any other lookup
      // result leaves the name a file.
      if (lookup == kLookupDeleted) state = (flags_ & kEnumerateDeleted) ? kEnumeratedDeleted : -1;
      if (state == kEnumeratedFile && !(flags_ & kEnumerateFiles)) state = -1;
      if (state >= 0) {
        // Copied before the size check, so a name that does not fit leaves its beginning in the
        // buffer: abcd with a size of 4 leaves abc.
        CopyTruncated(relative, buffer, size);
        if (relative.size() < size) {
          ++position_;
          return state;
        }
        position_ = entries.size();
        return kEnumerationBufferTooSmall;
      }
    }
    ++position_;
  }
  return complete_ ? kEnumerationEnd : kEnumerationEndIncomplete;
}

bool UVKEnumeratorBlockOrder::Start() {
  if (archive_ == nullptr) return false;
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive_->mutex);
  // An incomplete list is still walked in this order; complete_ then makes the walk end with
  // kEnumerationEndIncomplete.
  AcquireEntries();
  ordered_.clear();
  // A copy, so the sort leaves the archive's own list in its order; names added to that list later
  // are not met here.
  for (const NameListEntry& entry : *archive_->nameList)
    if (entry.blockIndex != kSpecialBlock) ordered_.push_back(entry);
  RadixSort(&ordered_, [](const NameListEntry& e) { return uint64_t{e.blockIndex}; });
  return true;
}

int32_t UVKEnumeratorBlockOrder::Next(char* buffer, uint32_t size) { return NextOf(ordered_, buffer, size); }

const std::vector<NameListEntry>& UVKEnumeratorBlockOrder::Entries() const { return ordered_; }

namespace {

struct Listing {
  std::deque<std::string>* files;
  std::deque<std::string>* directories;
  std::string directory;  // archive form, with its trailing '\\'
};

bool AddEntry(Corvanta::File::DirectoryEntry* entry) {
  auto* listing = static_cast<Listing*>(entry->userData);
  // Listing these again would send a recursive walk round in circles.
  if (std::strcmp(entry->name, ".") == 0 || std::strcmp(entry->name, "..") == 0) return true;
  std::string path = listing->directory + entry->name;
  (entry->isDirectory ? listing->directories : listing->files)->push_back(std::move(path));
  return true;
}

}  // namespace

bool OnDiskEnumerator::List(const std::string& directory) {
  char disk[kMaxPrefix + 2];
  ToDiskPath(directory.c_str(), disk, sizeof disk);
  Listing listing{&files_, &directories_, directory};
  if (listing.directory.empty() || listing.directory.back() != '\\') listing.directory += '\\';
  return Corvanta::File::ProcessDirectory(disk, &listing, AddEntry, true);
}

bool OnDiskEnumerator::Start() {
  char disk[kMaxPrefix + 2];
  ToDiskPath(prefix_.c_str(), disk, sizeof disk);
  if (Corvanta::File::GetPathType(disk) != Corvanta::File::PATH_DIRECTORY) return false;
  return List(prefix_);
}

int32_t OnDiskEnumerator::Emit(const std::string& path, char* buffer, uint32_t size) {
  const std::string relative = path.substr(std::min(prefix_.size(), path.size()));
  if (relative.size() >= size) {
    files_.clear();
    directories_.clear();
    return kEnumerationBufferTooSmall;
  }
  CopyTruncated(relative, buffer, size);
  return 0;
}

int32_t OnDiskEnumerator::Next(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return kEnumerationEnd;
  for (;;) {
    while (!files_.empty()) {
      // A copy, because Emit clears the queues when the name does not fit.
      const std::string path = files_.front();
      if (flags_ & kEnumerateFiles) {
        if (Emit(path, buffer, size) == kEnumerationBufferTooSmall) return kEnumerationBufferTooSmall;
        files_.pop_front();
        return kEnumeratedFile;
      }
      files_.pop_front();
    }
    if (directories_.empty()) return kEnumerationEnd;
    const std::string directory = directories_.front();
    directories_.pop_front();
    const size_t before = directories_.size();
    if (flags_ & kEnumerateRecursive) List(directory);
    // List appends, so the waiting directories are sorted again: a\x added behind b moves before
    // it.
    if (directories_.size() > before) std::sort(directories_.begin(), directories_.end());
    if (flags_ & kEnumerateDirectories) {
      if (Emit(directory, buffer, size) == kEnumerationBufferTooSmall) return kEnumerationBufferTooSmall;
      return kEnumeratedDirectory;
    }
  }
}

int32_t EnumeratorNext(Enumerator* enumerator, char* buffer, uint32_t size) try {
  return enumerator != nullptr ? enumerator->Next(buffer, size) : kEnumerationEnd;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("EnumeratorNext");
  return kEnumerationEnd;
}

}  // namespace Corvanta::Ulvik

using namespace Corvanta::Ulvik;

bool SFileOpenArchiveEnumerator(ArchiveHandle handle, const char* prefix, uint32_t flags, Enumerator** enumerator) try {
  *enumerator = nullptr;
  Archive* archive = GetArchivePtr(handle, true);
  if (archive == nullptr) return false;
  char joined[1025];
  Corvanta::Path::Combine(joined, sizeof joined, archive->subName.c_str(), prefix != nullptr ? prefix : "");
  if (archive->subName.empty()) std::snprintf(joined, sizeof joined, "%s", prefix != nullptr ? prefix : "");
  if (archive->parent != 0) {
    // Read before the release, after which the archive may be gone.
    const ArchiveHandle parent = archive->parent;
    ReleaseArchive(archive);
    return SFileOpenArchiveEnumerator(parent, joined, flags, enumerator);
  }
  // Asking for deleted names alone is refused as well.
  if (!(flags & (kEnumerateFiles | kEnumerateDirectories))) {
    ReleaseArchive(archive);
    ReportError(SFILE_ERROR_INVALID_PARAMETER, "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
    return false;
  }
  Enumerator* made = nullptr;
  if (archive->stream != nullptr)
    made = (flags & kEnumerateBlockOrder) ? new UVKEnumeratorBlockOrder(handle, joined, flags)
                                          : static_cast<Enumerator*>(new UVKEnumerator(handle, joined, flags));
  else
    made = new OnDiskEnumerator(handle, joined, flags);
  // The enumerator holds a reference of its own by now.
  ReleaseArchive(archive);
  if (!made->Start()) {
    delete made;
    return false;
  }
  *enumerator = made;
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileOpenArchiveEnumerator");
  return false;
}

bool SFileCloseArchiveEnumerator(Enumerator* enumerator) try {
  delete enumerator;
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCloseArchiveEnumerator");
  return false;
}

bool SFileRestartEnumerator(Enumerator* enumerator, const char* directory) try {
  // Restart comes first, so a refusal leaves the old prefix in place.
  if (enumerator == nullptr || !enumerator->Restart(directory)) return false;
  enumerator->SetPrefix(directory);
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileRestartEnumerator");
  return false;
}
