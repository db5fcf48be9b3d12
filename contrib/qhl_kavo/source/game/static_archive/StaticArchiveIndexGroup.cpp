/*
 * Merges the indices of many archives into one sorted group index and answers lookups from it, so
 * that one search finds both a key's span and the archive it lies in. Create tries to load the
 * group index and, when that fails, runs Merge and loads again. Merge packs the archive's number
 * into the bytes above the widest offset; LoadGroupIndex works out where that number starts, and
 * SplitOffset takes the two apart after Find and FindMany. The number is a position in
 * archiveKeys_, so the same archives in another order would make the results name the wrong ones.
 */
#include "kavo/static_archive/StaticArchiveIndexGroup.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log/crv/Record.h"
#include "game/static_archive/internal/IndexOutput.h"
#include "game/static_archive/internal/SortedProbes.h"
#include "kavo/MD5Util.h"
#include "kavo/Path.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "base/string/BigEndian.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "StaticArchiveIndexGroup";
constexpr const char* kIndexChannel = "StaticArchiveIndex";
// More archives than this need a second byte for the archive number.
constexpr uint32_t kOneByteArchives = 256;
// Two bytes of archive number reach from 0 to 65535.
constexpr uint32_t kMaxArchives = 65536;

// Keeps the temporary names of merges in one process apart; the process id in the name does the
// same between processes.
std::atomic<uint32_t> gTemporaryCounter{0};

// Holds a key's hex text for a log statement. The temporary lives to the end of the full
// expression, so the text is still valid when Emit runs.
struct Hex {
  explicit Hex(const Key& key) { key.ToHex(text); }
  char text[2 * Key::kMaxSize + 2];
};

crv::log::Record Log(int level, const char* format, const char* channel = kChannel) {
  return crv::log::Record(level, channel, __FILE__, __LINE__, format);
}

// One archive's place in the merge: the block of entries it is in, with
// each key's first 16 bytes as numbers for the comparisons.
struct Cursor {
  uint32_t block = 0;
  uint32_t position = 0;
  uint32_t count = 0;
  // Merge sizes these vectors to the archive's entries per block before the first Load, which does
  // not resize them. Slots at count and above may hold leftovers of an earlier block.
  std::vector<FileSpan> spans;
  std::vector<Key> keys;
  // Read big-endian, so that comparing the numbers gives the same order as comparing bytes 0 to 7
  // and then 8 to 15 of the keys.
  std::vector<uint64_t> hi, lo;

  // Replaces the held block and starts again at its first entry. False means that the block gave
  // no entries, which Merge takes as a read failure because it asks only for blocks that should
  // have some.
  bool Load(const StaticArchiveIndex& index, uint32_t b) {
    block = b;
    position = 0;
    count = index.ReadBlockEntries(b, spans.data(), keys.data());
    for (uint32_t i = 0; i < count; ++i) {
      hi[i] = Corvanta::BigEndian::Load64(keys[i].bytes);
      lo[i] = Corvanta::BigEndian::Load64(keys[i].bytes + 8);
    }
    return count != 0;
  }
};

// The archives' current entries, the smallest key on top and of equal keys
// the lower archive number, so that duplicates keep archive order. Each node
// holds its entry's leading key bytes, so that most comparisons stay in the heap.
class MergeHeap {
 public:
  // The cursors are held by reference: they must outlive the heap. Keys of more than 16 bytes need
  // wideKeys, since hi and lo do not cover them.
  MergeHeap(const std::vector<Cursor>& cursors, bool wideKeys) : cursors_(cursors), wide_(wideKeys) {}

  bool Empty() const { return heap_.empty(); }
  // Like TopChanged and Pop, this needs a heap that is not empty.
  uint32_t Top() const { return heap_[0].archive; }
  // The archive's cursor must have its block loaded, as the node copies the current key. The node
  // starts at the end and climbs while it is smaller than its parent: from index 5 it is compared
  // with 2, then with 0.
  void Push(uint32_t archive) {
    heap_.push_back(NodeOf(archive));
    size_t at = heap_.size() - 1;
    while (at > 0) {
      size_t parent = (at - 1) / 2;
      if (!Less(heap_[at], heap_[parent])) break;
      std::swap(heap_[at], heap_[parent]);
      at = parent;
    }
  }
  // The top advanced to its next entry.
  void TopChanged() {
    // The node still has the previous key's bytes, so it is built again from the cursor. Within an
    // archive keys come in ascending order, so the node can only stay or sink.
    heap_[0] = NodeOf(heap_[0].archive);
    SiftDown();
  }
  // The last node takes the root's place and sinks. A single node is assigned to itself and
  // removed, and SiftDown must then be skipped because it reads heap_[0].
  void Pop() {
    heap_[0] = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) SiftDown();
  }

 private:
  struct Node {
    uint64_t hi, lo;
    uint32_t archive;
  };
  Node NodeOf(uint32_t archive) const {
    const Cursor& c = cursors_[archive];
    return {c.hi[c.position], c.lo[c.position], archive};
  }
  bool Less(const Node& x, const Node& y) const {
    if (x.hi != y.hi) return x.hi < y.hi;
    if (x.lo != y.lo) return x.lo < y.lo;
    // Reached only when the first 16 bytes agree. The full keys are read at the cursors' present
    // positions, so a cursor that moves must be followed by TopChanged or Pop before any other
    // comparison.
    if (wide_) {
      const Key& kx = cursors_[x.archive].keys[cursors_[x.archive].position];
      const Key& ky = cursors_[y.archive].keys[cursors_[y.archive].position];
      if (kx < ky) return true;
      if (ky < kx) return false;
    }
    return x.archive < y.archive;
  }
  // Smaller children are shifted up into the gap, and the moving node is written once where it
  // comes to rest. Index 0 has the children 1 and 2, index 2 has 5 and 6.
  void SiftDown() {
    const size_t n = heap_.size();
    size_t at = 0;
    const Node moving = heap_[0];
    while (true) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && Less(heap_[child + 1], heap_[child])) ++child;
      if (!Less(heap_[child], moving)) break;
      heap_[at] = heap_[child];
      at = child;
    }
    heap_[at] = moving;
  }

  const std::vector<Cursor>& cursors_;
  bool wide_;
  std::vector<Node> heap_;
};

}  // namespace

// If indices is given, it must hold count entries in the order of archiveKeys; the group is then
// merged and kept in memory instead of in directory. out is written only on success.
Error StaticArchiveIndexGroup::Create(Corvanta::Lock::RefPtr<StaticArchiveIndexGroup>& out, const char* directory,
                                      const Key& groupKey, const Key* archiveKeys, uint32_t count,
                                      const Corvanta::Lock::RefPtr<StaticArchiveIndex>* indices) {
  if (!directory || !archiveKeys || count == 0) {
    Log(crv::log::LEVEL_ERROR, "invalid argument in 'Create()'").Emit();
    return E_INVALID_ARGUMENT;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (archiveKeys[i].IsEmpty() || archiveKeys[i].size > StaticArchiveIndex::kIndexKeySize) {
      Log(crv::log::LEVEL_ERROR, "invalid index key; indexKeys[%d] = %s")
          .AddUInt(i)
          .AddString(Hex(archiveKeys[i]).text)
          .Emit();
      return E_INVALID_ARGUMENT;
    }
  }
  // An empty group key passes this check. On disk the first load then fails, Merge sets groupKey_
  // to the key it computes, and the second load uses that.
  if (groupKey.size > StaticArchiveIndex::kIndexKeySize) {
    Log(crv::log::LEVEL_ERROR, "invalid group key '%s'").AddString(Hex(groupKey).text).Emit();
    return E_INVALID_ARGUMENT;
  }
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group(new StaticArchiveIndexGroup);
  group->directory_ = indices ? "." : directory;
  group->groupKey_ = groupKey;
  group->archiveKeys_.assign(archiveKeys, archiveKeys + count);
  group->inMemoryIndices_ = indices;
  group->inMemory_ = indices != nullptr;
  Error e = group->LoadGroupIndex();
  if (e != E_SUCCESS) {
    Log(crv::log::LEVEL_INFO, "failed to load group index '%s', re-merging indices")
        .AddString(Hex(groupKey).text)
        .Emit();
    e = group->Merge();
    // Loading the merged result puts it through the same checks as a stored index, and sets
    // groupIndex_ and offsetWidth_, which Merge leaves alone.
    if (e == E_SUCCESS) e = group->LoadGroupIndex();
  }
  // The archive indices are needed only while merging.
  group->inMemoryIndices_ = nullptr;
  if (e != E_SUCCESS) return e;
  out = group;
  return E_SUCCESS;
}

bool StaticArchiveIndexGroup::GetIndexPath(char* out, const Key& key) const {
  return StaticArchiveIndex::GetIndexPath(out, directory_.c_str(), key);
}

Error StaticArchiveIndexGroup::LoadGroupIndex() {
  if (groupKey_.IsEmpty()) {
    Log(crv::log::LEVEL_ERROR, "empty group key").Emit();
    return E_FAILURE;
  }
  char path[kMaxNativePath + 1];
  if (!GetIndexPath(path, groupKey_)) {
    Log(crv::log::LEVEL_ERROR, "failed to generate index path for group key '%s'")
        .AddString(Hex(groupKey_).text)
        .Emit();
    return E_FAILURE;
  }
  groupIndex_ = Corvanta::Lock::RefPtr<StaticArchiveIndex>(new StaticArchiveIndex);
  Error e = InMemory() ? groupIndex_->LoadFromBuffer(buffer_, bufferSize_, groupKey_)
                       : groupIndex_->OpenFile(directory_.c_str(), groupKey_);
  if (e != E_SUCCESS) {
    Log(crv::log::LEVEL_INFO, "failed to load group index '%s': %s", kIndexChannel)
        .AddString(Hex(groupKey_).text)
        .AddString(GetErrorName(e))
        .Emit();
    groupIndex_.Reset();
    // Merge accepts a file it finds under this path after a failed rename as another process's
    // result, so an unusable one must not stay there.
    if (!InMemory()) ::unlink(path);
    return e;
  }
  // The stored offset field is the archive number followed by the real offset. With 5 offset
  // bytes, 200 archives leave an offsetWidth_ of 4, and 300 archives leave 3. At least one byte
  // must remain for the offset.
  const uint32_t offsetBytes = groupIndex_->GetOffsetBytes();
  if (archiveKeys_.size() > kOneByteArchives) {
    if (offsetBytes <= 2) {
      Log(crv::log::LEVEL_ERROR, "offset bytes size is invalid %d < 3", kIndexChannel).AddUInt(offsetBytes).Emit();
      groupIndex_.Reset();
      return E_DATA_ERROR;
    }
    offsetWidth_ = offsetBytes - 2;
  } else {
    if (offsetBytes <= 1) {
      Log(crv::log::LEVEL_ERROR, "offset bytes size is invalid %d < 2", kIndexChannel).AddUInt(offsetBytes).Emit();
      groupIndex_.Reset();
      return E_DATA_ERROR;
    }
    offsetWidth_ = offsetBytes - 1;
  }
  return E_SUCCESS;
}

// Opens the archive indices to find the widest fields, fixes the layout, then merges the entries
// block by block while collecting the table of contents, which goes out last with its hash and the
// footer. On disk all this goes to a temporary file that is renamed at the end, so no reader meets
// a half-written group under its final name.
Error StaticArchiveIndexGroup::Merge() {
  const uint32_t count = static_cast<uint32_t>(archiveKeys_.size());
  if (count > kMaxArchives) {
    Log(crv::log::LEVEL_ERROR, "merge: too many archives (%d)").AddUInt(count).Emit();
    return E_INVALID_ARGUMENT;
  }
  std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> indices(count);
  std::vector<std::string> paths(count);
  // Remembered instead of returned at once, so that one pass can report several unusable indices.
  // Afterwards damage takes precedence over absence.
  bool broken = false, missing = false;
  uint32_t keySize = 0, maxOffsetBytes = 0, maxSizeBytes = 0;
  uint64_t entries = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const Key& key = archiveKeys_[i];
    Error e;
    if (inMemoryIndices_) {
      indices[i] = inMemoryIndices_[i];
      // An index that is null or not open counts as broken, since only E_NOT_FOUND sets missing.
      e = indices[i] && indices[i]->IsOpen() ? E_SUCCESS : E_NOT_AVAILABLE;
    } else {
      char path[kMaxNativePath + 1];
      if (!GetIndexPath(path, key)) {
        Log(crv::log::LEVEL_ERROR, "merge: failed to generate index path for index '%s'")
            .AddString(Hex(key).text)
            .Emit();
        return E_FAILURE;
      }
      // Stays empty for indices in memory, which tells the unlink calls below that there is no
      // file to remove.
      paths[i] = path;
      indices[i] = Corvanta::Lock::RefPtr<StaticArchiveIndex>(new StaticArchiveIndex);
      e = indices[i]->OpenFile(directory_.c_str(), key);
    }
    if (e != E_SUCCESS) {
      if (e == E_NOT_FOUND) {
        Log(crv::log::LEVEL_DEBUG, "merge: index '%s' not found in '%s': %s")
            .AddString(Hex(key).text)
            .AddString(directory_.c_str())
            .AddString(GetErrorName(e))
            .Emit();
        missing = true;
      } else {
        Log(crv::log::LEVEL_ERROR, "merge: base index '%s' in '%s': %s")
            .AddString(Hex(key).text)
            .AddString(directory_.c_str())
            .AddString(GetErrorName(e))
            .Emit();
        broken = true;
      }
      if (!paths[i].empty()) ::unlink(paths[i].c_str());
      indices[i].Reset();
      continue;
    }
    // The first index that opens sets the key size. The others must match it, because the group's
    // entries have a single key width.
    if (keySize == 0) keySize = indices[i]->GetKeySize();
    if (indices[i]->GetKeySize() != keySize) {
      Log(crv::log::LEVEL_ERROR, "merge: key size mismatch for index '%s'").AddString(Hex(key).text).Emit();
      return E_DATA_ERROR;
    }
    maxOffsetBytes = std::max(maxOffsetBytes, indices[i]->GetOffsetBytes());
    maxSizeBytes = std::max(maxSizeBytes, indices[i]->GetSizeBytes());
    entries += indices[i]->GetEntryCount();
  }
  if (broken) return E_DATA_ERROR;
  if (missing) return E_NOT_FOUND;

  ArchiveIndexLayout layout;
  // With offsets of up to 4 bytes, 256 archives give 5 bytes and 257 give 6.
  layout.offsetBytes = maxOffsetBytes + 1 + (count > kOneByteArchives ? 1 : 0);
  layout.sizeBytes = maxSizeBytes;
  layout.keySize = keySize;
  layout.hashSize = ArchiveIndexLayout::kWrittenHashSize;
  layout.blockKiB = ArchiveIndexLayout::kWrittenBlockKiB;
  // The cast may cut the sum, but the check below tests the 64-bit value before Derive uses the
  // layout.
  layout.entryCount = static_cast<uint32_t>(entries);
  // The archive number goes above the widest offset; the group's offsets must
  // still fit 64 bits, and the entry count the footer's 32.
  if (entries > UINT32_MAX || layout.offsetBytes > ArchiveIndexLayout::kMaxFieldBytes || !layout.Derive()) {
    Log(crv::log::LEVEL_ERROR, "merge: the archive indices cannot form one group index (offset bytes %d, entries %d)")
        .AddUInt(layout.offsetBytes)
        .AddUInt64(entries)
        .Emit();
    return E_DATA_ERROR;
  }
  const ArchiveIndexLayout::AreaSizes sizes = layout.Sizes();

  internal::IndexOutput out;
  std::string temporary;
  if (InMemory()) {
    if (sizes.file > UINT32_MAX) return E_INSUFFICIENT_CAPACITY;
    buffer_.reset(new uint8_t[sizes.file]);
    bufferSize_ = sizes.file;
    out.UseMemory(buffer_.get(), bufferSize_);
  } else {
    // The temporary file lies in the target directory because rename cannot cross file systems.
    char name[64];
    std::snprintf(name, sizeof name, "index_group.%d.%u", static_cast<int>(::getpid()),
                  gTemporaryCounter.fetch_add(1) + 1);
    char path[kMaxNativePath + 1];
    if (!JoinPath(path, directory_.c_str(), name)) {
      Log(crv::log::LEVEL_ERROR, "merge: failed to generate index path for group key '%s'")
          .AddString(Hex(groupKey_).text)
          .Emit();
      return E_FAILURE;
    }
    temporary = path;
    if (out.OpenFile(path) != E_SUCCESS) {
      Log(crv::log::LEVEL_ERROR, "merge: error opening merged index file '%s': %s")
          .AddString(path)
          .AddString(std::strerror(out.LastErrno()))
          .Emit();
      return E_IO_ERROR;
    }
  }
  // For failures once the output is open: drops the output and, in memory, also the partly filled
  // buffer. Hands the error back so that callers can return it directly.
  auto fail = [&](Error e) {
    out.Discard();
    if (InMemory()) {
      buffer_.reset();
      bufferSize_ = 0;
    }
    return e;
  };
  auto writeFailed = [&](Error e) {
    Log(crv::log::LEVEL_ERROR, "merge: error writing to the merged index file '%s': %s")
        .AddString(temporary.c_str())
        .AddString(std::strerror(out.LastErrno()))
        .Emit();
    return fail(e);
  };
  // Also deletes the archive's index file, if it has one, so that the unreadable copy is not
  // opened again.
  auto readFailed = [&](uint32_t archive) {
    Log(crv::log::LEVEL_ERROR, "merge: error reading entry from index '%s' (%s)")
        .AddString(Hex(archiveKeys_[archive]).text)
        .AddString(paths[archive].c_str())
        .Emit();
    if (!paths[archive].empty()) ::unlink(paths[archive].c_str());
    return fail(E_DATA_ERROR);
  };

  std::vector<Cursor> cursors(count);
  MergeHeap heap(cursors, keySize > 16);
  for (uint32_t i = 0; i < count; ++i) {
    Cursor& c = cursors[i];
    // An archive without entries adds nothing to the group.
    if (indices[i]->GetEntryCount() == 0) continue;
    const uint32_t perBlock = indices[i]->GetEntriesPerBlock();
    c.spans.resize(perBlock);
    c.keys.resize(perBlock);
    c.hi.resize(perBlock);
    c.lo.resize(perBlock);
    if (!c.Load(*indices[i], 0)) return readFailed(i);
    heap.Push(i);
  }

  const uint32_t k = layout.keySize, z = layout.sizeBytes, o = layout.offsetBytes, h = layout.hashSize;
  // Has to match the offsetWidth_ that LoadGroupIndex derives. With 4 offset bytes the shift is
  // 32, and offset 0x10 in archive 2 is stored as 0x0200000010.
  const uint32_t archiveShift = 8 * maxOffsetBytes;
  std::vector<uint8_t> toc(static_cast<size_t>(sizes.toc));
  // In memory the blocks are built directly in buffer_, so no scratch block is needed.
  std::vector<uint8_t> scratch(InMemory() ? 0 : layout.blockBytes);
  uint32_t written = 0;
  for (uint32_t b = 0; b < layout.blockCount; ++b) {
    uint8_t* block = InMemory() ? buffer_.get() + uint64_t{b} * layout.blockBytes : scratch.data();
    // Clears what the last entry leaves over: scratch still has the previous block in it, and the
    // block's hash covers the unused tail too.
    std::memset(block, 0, layout.blockBytes);
    // The last block may be partly filled: 250 entries at 100 to a block give 100, 100 and 50.
    const uint32_t inBlock = std::min(layout.entriesPerBlock, layout.entryCount - written);
    for (uint32_t i = 0; i < inBlock; ++i) {
      // The layout was sized from the indices' entry counts. A heap that runs empty early means
      // that they yielded fewer entries than they declared.
      if (heap.Empty()) return readFailed(0);
      const uint32_t a = heap.Top();
      Cursor& c = cursors[a];
      uint8_t* entry = block + size_t{i} * layout.entryWidth;
      // An entry is the key, then the size, then the archive number with the offset; both numbers
      // are big-endian.
      std::memcpy(entry, c.keys[c.position].bytes, k);
      Corvanta::BigEndian::Store(entry + k, z, c.spans[c.position].size);
      Corvanta::BigEndian::Store(entry + k + z, o, (uint64_t{a} << archiveShift) | c.spans[c.position].offset);
      // The table of contents keeps each block's last key, so a search can pick the first block
      // whose last key is not below the wanted one.
      if (i + 1 == inBlock) std::memcpy(toc.data() + size_t{b} * k, entry, k);
      // The cursor moves before the heap is touched, as TopChanged reads the key at the new
      // position. At the end of a block the next one is loaded, and after the last block the
      // archive leaves the heap.
      if (++c.position < c.count) {
        heap.TopChanged();
      } else if (c.block + 1 < indices[a]->GetBlockCount()) {
        if (!c.Load(*indices[a], c.block + 1)) return readFailed(a);
        heap.TopChanged();
      } else {
        heap.Pop();
      }
    }
    written += inBlock;
    uint8_t digest[16];
    ComputeMD5(digest, block, layout.blockBytes);
    // The block hashes follow the area of last keys. Only the first h of the digest's 16 bytes are
    // kept.
    std::memcpy(toc.data() + sizes.tocKeys + size_t{b} * h, digest, h);
    // In memory the block was built in place.
    Error e = InMemory() ? E_SUCCESS : out.Put(block, layout.blockBytes);
    if (e != E_SUCCESS) return writeFailed(e);
  }
  // The blocks are already in the buffer, so the output starts again right behind them; otherwise
  // the table of contents would overwrite the first block.
  if (InMemory()) out.UseMemory(buffer_.get() + sizes.data, bufferSize_ - sizes.data);

  uint8_t tocHash[16];
  ComputeMD5(tocHash, toc.data(), toc.size());
  uint8_t footer[ArchiveIndexLayout::kFooterSize];
  internal::BuildIndexFooter(footer, layout);
  Error e = out.Put(toc.data(), toc.size());
  if (e == E_SUCCESS) e = out.Put(tocHash, h);
  if (e == E_SUCCESS) e = out.Put(footer, sizeof footer);
  if (e == E_SUCCESS) e = out.Close();
  if (e != E_SUCCESS) return writeFailed(e);
  if (InMemory()) return E_SUCCESS;

  // The key is computed from the table's hash and the footer, so it follows from the content. If
  // the caller expected a certain key, a result with any other is refused.
  const Key actual = internal::ComputeIndexKey(tocHash, h, footer);
  if (!groupKey_.IsEmpty() && groupKey_ != actual) {
    Log(crv::log::LEVEL_ERROR, "merge: group index key mismatch (actual = '%s', expected = '%s')")
        .AddString(Hex(actual).text)
        .AddString(Hex(groupKey_).text)
        .Emit();
    ::unlink(temporary.c_str());
    return E_DATA_ERROR;
  }
  if (groupKey_.IsEmpty()) groupKey_ = actual;
  char final[kMaxNativePath + 1];
  if (!GetIndexPath(final, groupKey_)) {
    Log(crv::log::LEVEL_ERROR, "merge: failed to generate index path for group key '%s'")
        .AddString(Hex(groupKey_).text)
        .Emit();
    ::unlink(temporary.c_str());
    return E_FAILURE;
  }
  if (::rename(temporary.c_str(), final) != 0) {
    // Saved at once, because unlink and access may change errno before it is logged.
    int err = errno;
    ::unlink(temporary.c_str());
    // Another process may have merged the same group meanwhile.
    if (::access(final, R_OK) != 0) {
      Log(crv::log::LEVEL_ERROR, "merge: failed to rename group index file '%s' -> '%s': %s")
          .AddString(temporary.c_str())
          .AddString(final)
          .AddString(std::strerror(err))
          .Emit();
      return E_FAILURE;
    }
  }
  return E_SUCCESS;
}

// Writes a marker only for errors that point to bad storage; a key that is not found is an
// ordinary answer.
void StaticArchiveIndexGroup::NoteDamage(Error e) const {
  // Only a group on disk has local storage to repair.
  if ((e != E_IO_ERROR && e != E_DATA_ERROR) || InMemory()) return;
  // The marker goes to the parent directory: "/game/data/indices" gives "/game/data", while a path
  // without a slash is used as it is.
  size_t slash = directory_.rfind('/');
  std::string base = slash == std::string::npos ? directory_ : directory_.substr(0, slash);
  WriteRepairMarker(base.c_str(), REPAIR_ARCHIVE_INDEX_DAMAGED);
}

// Undoes Merge's packing: with an offsetWidth_ of 4, 0x0200000010 becomes archive 2 and offset
// 0x10. A number beyond the archive list gives E_DATA_ERROR before span or archiveKey is changed.
Error StaticArchiveIndexGroup::SplitOffset(FileSpan& span, Key* archiveKey) const {
  const uint32_t shift = 8 * offsetWidth_;
  const uint64_t archive = span.offset >> shift;
  if (archive >= archiveKeys_.size()) return E_DATA_ERROR;
  span.offset &= (uint64_t{1} << shift) - 1;
  if (archiveKey) *archiveKey = archiveKeys_[archive];
  return E_SUCCESS;
}

// span and archiveKey change only when both the lookup and the split succeed. archiveKey may be
// null.
Error StaticArchiveIndexGroup::Find(FileSpan& span, Key* archiveKey, const Key& key) const {
  if (!groupIndex_) return E_FAILURE;
  FileSpan found;
  Error e = groupIndex_->Find(found, key, nullptr);
  if (e != E_SUCCESS) {
    NoteDamage(e);
    return e;
  }
  e = SplitOffset(found, archiveKey);
  if (e == E_SUCCESS) span = found;
  return e;
}

// The spans are split in place, so after an error from SplitOffset the earlier ones are split and
// the later ones are still packed.
Error StaticArchiveIndexGroup::FindMany(const Key* keys, FileSpan* spans, Key* archiveKeys, uint32_t count) const {
  if (!groupIndex_) return E_FAILURE;
  Error e = groupIndex_->FindMany(spans, keys, count);
  if (e != E_SUCCESS) {
    NoteDamage(e);
    return e;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Taken as a key without an entry, whose archive key is left untouched. An entry at offset 0
    // of archive 0 is still split, as long as its size is not 0.
    if (spans[i].offset == 0 && spans[i].size == 0) continue;
    e = SplitOffset(spans[i], archiveKeys ? &archiveKeys[i] : nullptr);
    if (e != E_SUCCESS) return e;
  }
  return E_SUCCESS;
}

}  // namespace kavo
