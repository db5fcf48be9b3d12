/*
 * Merges the indices of many archives into one group index and answers lookups from it. Create
 * first tries to load the group index under its key; if that fails, Merger builds it from the
 * archive indices and the load is tried again. A group entry's offset carries the archive number
 * above the offset inside that archive. LoadGroupIndex works out offsetWidth_, and SplitOffset
 * uses it to separate the two, so no lookup can come before a good load. The same path serves
 * groups on disk and groups held in buffer_.
 */
#include "kavo/static_archive/StaticArchiveIndexGroup.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log/crv/Record.h"
#include "base/string/BigEndian.h"
#include "kavo/MD5Util.h"
#include "kavo/Path.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/game/static_archive/internal/IndexOutput.h"
#include "kavo/game/static_archive/internal/SortedProbes.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "StaticArchiveIndexGroup";
constexpr const char* kIndexChannel = "StaticArchiveIndex";
// More archives than this need a second byte for the archive number.
constexpr uint32_t kOneByteArchives = 256;
// Two bytes hold the archive numbers 0 to 65535.
constexpr uint32_t kMaxArchives = 65536;

// Keeps the temporary names of merges in the same process apart; the process id in the name
// separates processes.
std::atomic<uint32_t> gTemporaryCounter{0};

// Holds the hex text inside a temporary, which lives until the end of the full log statement and
// so past its Emit.
struct Hex {
  explicit Hex(const Key& key) { key.ToHex(text); }
  char text[2 * Key::kMaxSize + 2];
};

// One archive's place in the merge: the block of entries it is in, with
// each key's first 16 bytes as numbers for the comparisons.
struct Cursor {
  uint32_t block = 0;
  uint32_t position = 0;
  uint32_t count = 0;
  std::vector<FileSpan> spans;
  std::vector<Key> keys;
  std::vector<uint64_t> hi, lo;

  // The vectors must already have room for a full block, since they are filled through bare
  // pointers. False means that the block could not be read.
  bool Load(const StaticArchiveIndex& index, uint32_t b) {
    block = b;
    position = 0;
    count = index.ReadBlockEntries(b, spans.data(), keys.data());
    for (uint32_t i = 0; i < count; ++i) {
      // Loaded high byte first, so that comparing the numbers gives the same order as comparing
      // the key bytes.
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
  // Keeps a reference to the cursors, so their vector must not be resized while the heap is in
  // use. wideKeys says that keys go beyond the 16 bytes a node holds.
  MergeHeap(const std::vector<Cursor>& cursors, bool wideKeys) : cursors_(cursors), wide_(wideKeys) {}

  bool Empty() const { return heap_.empty(); }
  uint32_t Top() const { return heap_[0].archive; }
  // The archive's cursor must stand on a valid entry, because the node is made from it. The new
  // node then climbs until its parent is not larger.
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
    // The cursor has to be moved on before this call. An archive's entries are sorted, so its next
    // key is not smaller and the node can only sink.
    heap_[0] = NodeOf(heap_[0].archive);
    SiftDown();
  }
  void Pop() {
    // The last node fills the gap and sinks to its place. With a single node this assigns it to
    // itself and leaves the heap empty.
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
    // For keys of up to 16 bytes, hi and lo already decide, so the cursors are not touched.
    if (wide_) {
      const Key& kx = cursors_[x.archive].keys[cursors_[x.archive].position];
      const Key& ky = cursors_[y.archive].keys[cursors_[y.archive].position];
      if (kx < ky) return true;
      if (ky < kx) return false;
    }
    return x.archive < y.archive;
  }
  void SiftDown() {
    const size_t n = heap_.size();
    size_t at = 0;
    // Held aside while smaller children move up, and written once at the end. If 9 is on top of 4
    // and 6, 4 moves up and 9 goes on down that side.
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

// With indices given, the group is built in memory from those open indices and no files are read;
// the array must then hold count items. The out pointer changes only on success.
Error StaticArchiveIndexGroup::Create(Corvanta::Lock::RefPtr<StaticArchiveIndexGroup>& out, const char* directory,
                                      const Key& groupKey, const Key* archiveKeys, uint32_t count,
                                      const Corvanta::Lock::RefPtr<StaticArchiveIndex>* indices) {
  if (!directory || !archiveKeys || count == 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid argument in 'Create()'").Emit();
    return E_INVALID_ARGUMENT;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (archiveKeys[i].IsEmpty() || archiveKeys[i].size > StaticArchiveIndex::kIndexKeySize) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid index key; indexKeys[%d] = %s")
          .AddUInt(i)
          .AddString(Hex(archiveKeys[i]).text)
          .Emit();
      return E_INVALID_ARGUMENT;
    }
  }
  if (groupKey.size > StaticArchiveIndex::kIndexKeySize) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid group key '%s'").AddString(Hex(groupKey).text).Emit();
    return E_INVALID_ARGUMENT;
  }
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group(new StaticArchiveIndexGroup);
  // A group in memory opens no file, but LoadGroupIndex still builds a path and needs some
  // directory for it.
  group->directory_ = indices ? "." : directory;
  group->groupKey_ = groupKey;
  group->archiveKeys_.assign(archiveKeys, archiveKeys + count);
  // Borrowed from the caller for the length of this call only. inMemory_ keeps the mode after the
  // pointer has been cleared.
  group->inMemoryIndices_ = indices;
  group->inMemory_ = indices != nullptr;
  // For a group in memory this first try fails, as buffer_ is still empty, and so leads to the
  // merge.
  Error e = group->LoadGroupIndex();
  if (e != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "failed to load group index '%s', re-merging indices")
        .AddString(Hex(groupKey).text)
        .Emit();
    e = group->Merge();
    // The merge's result goes through the same checks as an index found on disk. On disk an empty
    // group key has been filled in by Publish by now; in memory the caller has to supply the key.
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
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "empty group key").Emit();
    return E_FAILURE;
  }
  char path[kMaxNativePath + 1];
  if (!GetIndexPath(path, groupKey_)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to generate index path for group key '%s'")
        .AddString(Hex(groupKey_).text)
        .Emit();
    return E_FAILURE;
  }
  groupIndex_ = Corvanta::Lock::RefPtr<StaticArchiveIndex>(new StaticArchiveIndex);
  // LoadFromBuffer takes buffer_ away even when it fails, so only another merge can fill it again.
  Error e = InMemory() ? groupIndex_->LoadFromBuffer(buffer_, bufferSize_, groupKey_)
                       : groupIndex_->OpenFile(directory_.c_str(), groupKey_);
  if (e != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_INFO, kIndexChannel, "failed to load group index '%s': %s")
        .AddString(Hex(groupKey_).text)
        .AddString(GetErrorName(e))
        .Emit();
    groupIndex_.Reset();
    // Removes the file that could not be loaded, so that the merge does not meet it under the
    // final name.
    if (!InMemory()) ::unlink(path);
    return e;
  }
  // The archive number takes one byte, or two above 256 archives, and at least one must be left
  // for the offset. Two archives with 5 offset bytes leave 4, and 300 archives with 6 also leave
  // 4. PlanLayout uses the same limit, and the two must change together.
  const uint32_t offsetBytes = groupIndex_->GetOffsetBytes();
  if (archiveKeys_.size() > kOneByteArchives) {
    if (offsetBytes <= 2) {
      CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel, "offset bytes size is invalid %d < 3").AddUInt(offsetBytes).Emit();
      groupIndex_.Reset();
      return E_DATA_ERROR;
    }
    offsetWidth_ = offsetBytes - 2;
  } else {
    if (offsetBytes <= 1) {
      CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel, "offset bytes size is invalid %d < 2").AddUInt(offsetBytes).Emit();
      groupIndex_.Reset();
      return E_DATA_ERROR;
    }
    offsetWidth_ = offsetBytes - 1;
  }
  return E_SUCCESS;
}

// One merge of the archives' indices into the group index: open them, lay
// out the group, write its blocks in key order, then its table of contents
// and footer, and publish the file under the group key.
class StaticArchiveIndexGroup::Merger {
 public:
  explicit Merger(StaticArchiveIndexGroup& group)
      : g_(group), count_(static_cast<uint32_t>(group.archiveKeys_.size())) {}

  // Each step needs the results of the one before: the sources give the field widths, these give
  // the layout and output size, and the blocks give the table that the tail writes. Publish is for
  // disk only; in memory the group key is checked when the buffer is loaded.
  Error Run() {
    if (count_ > kMaxArchives) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: too many archives (%d)").AddUInt(count_).Emit();
      return E_INVALID_ARGUMENT;
    }
    indices_.resize(count_);
    paths_.resize(count_);
    Error e = OpenSources();
    if (e == E_SUCCESS) e = PlanLayout();
    if (e == E_SUCCESS) e = OpenOutput();
    if (e == E_SUCCESS) e = WriteBlocks();
    if (e == E_SUCCESS) e = WriteTail();
    if (e == E_SUCCESS && !g_.InMemory()) e = Publish();
    return e;
  }

 private:
  // Carries on after an index that does not open, so that one pass logs and deletes all such
  // files. Damage outranks absence in the result. A key size that differs ends the pass at once,
  // since such entries cannot share a layout.
  Error OpenSources() {
    bool broken = false, missing = false;
    for (uint32_t i = 0; i < count_; ++i) {
      const Key& key = g_.archiveKeys_[i];
      Error e;
      if (g_.inMemoryIndices_) {
        indices_[i] = g_.inMemoryIndices_[i];
        e = indices_[i] && indices_[i]->IsOpen() ? E_SUCCESS : E_NOT_AVAILABLE;
      } else {
        char path[kMaxNativePath + 1];
        if (!g_.GetIndexPath(path, key)) {
          CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: failed to generate index path for index '%s'")
              .AddString(Hex(key).text)
              .Emit();
          return E_FAILURE;
        }
        paths_[i] = path;
        indices_[i] = Corvanta::Lock::RefPtr<StaticArchiveIndex>(new StaticArchiveIndex);
        e = indices_[i]->OpenFile(g_.directory_.c_str(), key);
      }
      if (e != E_SUCCESS) {
        if (e == E_NOT_FOUND) {
          CRV_LOG(crv::log::LEVEL_DEBUG, kChannel, "merge: index '%s' not found in '%s': %s")
              .AddString(Hex(key).text)
              .AddString(g_.directory_.c_str())
              .AddString(GetErrorName(e))
              .Emit();
          missing = true;
        } else {
          CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: base index '%s' in '%s': %s")
              .AddString(Hex(key).text)
              .AddString(g_.directory_.c_str())
              .AddString(GetErrorName(e))
              .Emit();
          broken = true;
        }
        // In memory paths_ stays empty, so nothing is deleted there.
        if (!paths_[i].empty()) ::unlink(paths_[i].c_str());
        indices_[i].Reset();
        continue;
      }
      if (keySize_ == 0) keySize_ = indices_[i]->GetKeySize();
      if (indices_[i]->GetKeySize() != keySize_) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: key size mismatch for index '%s'")
            .AddString(Hex(key).text)
            .Emit();
        return E_DATA_ERROR;
      }
      // The group uses the widest offset and size field of its archives, so the values of each one
      // fit.
      maxOffsetBytes_ = std::max(maxOffsetBytes_, indices_[i]->GetOffsetBytes());
      maxSizeBytes_ = std::max(maxSizeBytes_, indices_[i]->GetSizeBytes());
      // Summed in 64 bits so that PlanLayout can notice a total too large for the footer.
      entries_ += indices_[i]->GetEntryCount();
    }
    if (broken) return E_DATA_ERROR;
    if (missing) return E_NOT_FOUND;
    return E_SUCCESS;
  }

  Error PlanLayout() {
    // With 4-byte offsets, 2 archives give 5 bytes and 300 archives give 6.
    layout_.offsetBytes = maxOffsetBytes_ + 1 + (count_ > kOneByteArchives ? 1 : 0);
    layout_.sizeBytes = maxSizeBytes_;
    layout_.keySize = keySize_;
    layout_.hashSize = ArchiveIndexLayout::kWrittenHashSize;
    layout_.blockKiB = ArchiveIndexLayout::kWrittenBlockKiB;
    // This may cut off a large total, but the test below refuses it before the layout is used.
    layout_.entryCount = static_cast<uint32_t>(entries_);
    // The archive number goes above the widest offset; the group's offsets must
    // still fit 64 bits, and the entry count the footer's 32.
    if (entries_ > UINT32_MAX || layout_.offsetBytes > ArchiveIndexLayout::kMaxFieldBytes || !layout_.Derive()) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
              "merge: the archive indices cannot form one group index (offset bytes %d, entries %d)")
          .AddUInt(layout_.offsetBytes)
          .AddUInt64(entries_)
          .Emit();
      return E_DATA_ERROR;
    }
    sizes_ = layout_.Sizes();
    return E_SUCCESS;
  }

  Error OpenOutput() {
    if (g_.InMemory()) {
      // LoadFromBuffer refuses anything larger, so it is not worth building.
      if (sizes_.file > UINT32_MAX) return E_INSUFFICIENT_CAPACITY;
      g_.buffer_.reset(new uint8_t[sizes_.file]);
      g_.bufferSize_ = sizes_.file;
      out_.UseMemory(g_.buffer_.get(), g_.bufferSize_);
      return E_SUCCESS;
    }
    // The temporary file is in the group's own directory, because a rename cannot cross file
    // systems.
    char name[64];
    std::snprintf(name, sizeof name, "index_group.%d.%u", static_cast<int>(::getpid()),
                  gTemporaryCounter.fetch_add(1) + 1);
    char path[kMaxNativePath + 1];
    if (!JoinPath(path, g_.directory_.c_str(), name)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: failed to generate index path for group key '%s'")
          .AddString(Hex(g_.groupKey_).text)
          .Emit();
      return E_FAILURE;
    }
    temporary_ = path;
    if (out_.OpenFile(path) != E_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: error opening merged index file '%s': %s")
          .AddString(path)
          .AddString(std::strerror(out_.LastErrno()))
          .Emit();
      return E_IO_ERROR;
    }
    return E_SUCCESS;
  }

  // Ends a failed write: the partial file is deleted, or the buffer dropped, so that no half-built
  // index is left to load.
  Error Fail(Error e) {
    out_.Discard();
    if (g_.InMemory()) {
      g_.buffer_.reset();
      g_.bufferSize_ = 0;
    }
    return e;
  }

  Error WriteFailed(Error e) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: error writing to the merged index file '%s': %s")
        .AddString(temporary_.c_str())
        .AddString(std::strerror(out_.LastErrno()))
        .Emit();
    return Fail(e);
  }

  // An archive index that opened well but has an unreadable block is deleted, just as OpenSources
  // does with one that does not open.
  Error ReadFailed(uint32_t archive) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: error reading entry from index '%s' (%s)")
        .AddString(Hex(g_.archiveKeys_[archive]).text)
        .AddString(paths_[archive].c_str())
        .Emit();
    if (!paths_[archive].empty()) ::unlink(paths_[archive].c_str());
    return Fail(E_DATA_ERROR);
  }

  // The entries of all archives in key order, block by block, with each
  // block's last key and digest in the table of contents.
  Error WriteBlocks() {
    std::vector<Cursor> cursors(count_);
    // The cursors are all created before the heap refers to them, and their number stays fixed
    // from here on.
    MergeHeap heap(cursors, keySize_ > 16);
    for (uint32_t i = 0; i < count_; ++i) {
      Cursor& c = cursors[i];
      // An archive without entries adds nothing to the group.
      if (indices_[i]->GetEntryCount() == 0) continue;
      const uint32_t perBlock = indices_[i]->GetEntriesPerBlock();
      c.spans.resize(perBlock);
      c.keys.resize(perBlock);
      c.hi.resize(perBlock);
      c.lo.resize(perBlock);
      // Each archive with entries starts with its first block loaded, so the heap sees every
      // archive's smallest key before any entry is written.
      if (!c.Load(*indices_[i], 0)) return ReadFailed(i);
      heap.Push(i);
    }

    const uint32_t k = layout_.keySize, z = layout_.sizeBytes, o = layout_.offsetBytes, h = layout_.hashSize;
    // With 4 offset bytes the shift is 32, so offset 2000 in archive 1 is stored as 0x1000007D0.
    const uint32_t archiveShift = 8 * maxOffsetBytes_;
    toc_.assign(static_cast<size_t>(sizes_.toc), 0);
    std::vector<uint8_t> scratch(g_.InMemory() ? 0 : layout_.blockBytes);
    uint32_t written = 0;
    for (uint32_t b = 0; b < layout_.blockCount; ++b) {
      uint8_t* block = g_.InMemory() ? g_.buffer_.get() + uint64_t{b} * layout_.blockBytes : scratch.data();
      // Padding is hashed with the block. The scratch buffer still holds the previous block, and
      // the memory buffer was never initialized.
      std::memset(block, 0, layout_.blockBytes);
      // The last block takes what is left: with 171 entries and 170 per block, the second gets 1.
      const uint32_t inBlock = std::min(layout_.entriesPerBlock, layout_.entryCount - written);
      for (uint32_t i = 0; i < inBlock; ++i) {
        if (heap.Empty()) return ReadFailed(0);
        const uint32_t a = heap.Top();
        Cursor& c = cursors[a];
        uint8_t* entry = block + size_t{i} * layout_.entryWidth;
        std::memcpy(entry, c.keys[c.position].bytes, k);
        Corvanta::BigEndian::Store(entry + k, z, c.spans[c.position].size);
        Corvanta::BigEndian::Store(entry + k + z, o, (uint64_t{a} << archiveShift) | c.spans[c.position].offset);
        if (i + 1 == inBlock) std::memcpy(toc_.data() + size_t{b} * k, entry, k);
        // Move on within the block, then to the archive's next block, and drop the archive after
        // its last. The entry must have been copied by now, because Load overwrites the cursor's
        // keys and spans.
        if (++c.position < c.count) {
          heap.TopChanged();
        } else if (c.block + 1 < indices_[a]->GetBlockCount()) {
          if (!c.Load(*indices_[a], c.block + 1)) return ReadFailed(a);
          heap.TopChanged();
        } else {
          heap.Pop();
        }
      }
      written += inBlock;
      uint8_t digest[16];
      ComputeMD5(digest, block, layout_.blockBytes);
      std::memcpy(toc_.data() + sizes_.tocKeys + size_t{b} * h, digest, h);
      // In memory the block was built in place.
      Error e = g_.InMemory() ? E_SUCCESS : out_.Put(block, layout_.blockBytes);
      if (e != E_SUCCESS) return WriteFailed(e);
    }
    return E_SUCCESS;
  }

  Error WriteTail() {
    // The blocks are already in the buffer and no Put has been made, so the output's own offset is
    // still 0. The target is therefore set to begin right after the data.
    if (g_.InMemory()) out_.UseMemory(g_.buffer_.get() + sizes_.data, g_.bufferSize_ - sizes_.data);
    const uint32_t h = layout_.hashSize;
    ComputeMD5(tocHash_, toc_.data(), toc_.size());
    internal::BuildIndexFooter(footer_, layout_);
    Error e = out_.Put(toc_.data(), toc_.size());
    // The order must match what ReadFooter expects: table, its hash, footer.
    if (e == E_SUCCESS) e = out_.Put(tocHash_, h);
    if (e == E_SUCCESS) e = out_.Put(footer_, sizeof footer_);
    if (e == E_SUCCESS) e = out_.Close();
    if (e != E_SUCCESS) return WriteFailed(e);
    return E_SUCCESS;
  }

  // Renames the written file to the group key's path, checking that key.
  Error Publish() {
    const Key actual = internal::ComputeIndexKey(tocHash_, layout_.hashSize, footer_);
    // Compared before the rename, so that content with another key never appears under the group's
    // name.
    if (!g_.groupKey_.IsEmpty() && g_.groupKey_ != actual) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: group index key mismatch (actual = '%s', expected = '%s')")
          .AddString(Hex(actual).text)
          .AddString(Hex(g_.groupKey_).text)
          .Emit();
      ::unlink(temporary_.c_str());
      return E_DATA_ERROR;
    }
    // A group without a key takes the one its content gives, and the load that follows uses it.
    if (g_.groupKey_.IsEmpty()) g_.groupKey_ = actual;
    char final[kMaxNativePath + 1];
    if (!g_.GetIndexPath(final, g_.groupKey_)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: failed to generate index path for group key '%s'")
          .AddString(Hex(g_.groupKey_).text)
          .Emit();
      ::unlink(temporary_.c_str());
      return E_FAILURE;
    }
    if (::rename(temporary_.c_str(), final) != 0) {
      // Saved at once, because the unlink below may change errno.
      int err = errno;
      ::unlink(temporary_.c_str());
      // Another process may have merged the same group meanwhile.
      if (::access(final, R_OK) != 0) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "merge: failed to rename group index file '%s' -> '%s': %s")
            .AddString(temporary_.c_str())
            .AddString(final)
            .AddString(std::strerror(err))
            .Emit();
        return E_FAILURE;
      }
    }
    return E_SUCCESS;
  }

  StaticArchiveIndexGroup& g_;
  const uint32_t count_;
  std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> indices_;
  std::vector<std::string> paths_;
  // Gathered by OpenSources over all archives; a keySize_ of 0 means that no index has been opened
  // yet.
  uint32_t keySize_ = 0, maxOffsetBytes_ = 0, maxSizeBytes_ = 0;
  uint64_t entries_ = 0;
  ArchiveIndexLayout layout_;
  ArchiveIndexLayout::AreaSizes sizes_{};
  internal::IndexOutput out_;
  std::string temporary_;
  std::vector<uint8_t> toc_;
  // The hash and footer are kept after writing because Publish computes the index key from them.
  uint8_t tocHash_[16] = {};
  uint8_t footer_[ArchiveIndexLayout::kFooterSize] = {};
};

Error StaticArchiveIndexGroup::Merge() { return Merger(*this).Run(); }

void StaticArchiveIndexGroup::NoteDamage(Error e) const {
  // Only a group on disk has local storage to repair.
  if ((e != E_IO_ERROR && e != E_DATA_ERROR) || InMemory()) return;
  // The marker goes into the parent of the index directory: for "data/indices" that is "data". A
  // name without a slash is used as it is.
  size_t slash = directory_.rfind('/');
  std::string base = slash == std::string::npos ? directory_ : directory_.substr(0, slash);
  WriteRepairMarker(base.c_str(), REPAIR_ARCHIVE_INDEX_DAMAGED);
}

// Undoes the merge's packing: with a width of 4, 0x1000007D0 gives archive 1 and offset 2000. The
// shift stays below 64 because at least one byte belongs to the archive number. A number beyond
// the archive list is a data error and leaves the span alone.
Error StaticArchiveIndexGroup::SplitOffset(FileSpan& span, Key* archiveKey) const {
  const uint32_t shift = 8 * offsetWidth_;
  const uint64_t archive = span.offset >> shift;
  if (archive >= archiveKeys_.size()) return E_DATA_ERROR;
  span.offset &= (uint64_t{1} << shift) - 1;
  if (archiveKey) *archiveKey = archiveKeys_[archive];
  return E_SUCCESS;
}

Error StaticArchiveIndexGroup::Find(FileSpan& span, Key* archiveKey, const Key& key) const {
  if (!groupIndex_) return E_FAILURE;
  // Works on a local span, so the caller's span changes only when both the lookup and the split
  // succeed.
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

// The spans must be zero on entry. Missing keys are left as they came, and the loop below would
// split old values as if they had been found.
Error StaticArchiveIndexGroup::FindMany(const Key* keys, FileSpan* spans, Key* archiveKeys, uint32_t count) const {
  if (!groupIndex_) return E_FAILURE;
  Error e = groupIndex_->FindMany(spans, keys, count);
  if (e != E_SUCCESS) {
    NoteDamage(e);
    return e;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // A zero span marks a key that was not found; its archive key is left as it was.
    if (spans[i].offset == 0 && spans[i].size == 0) continue;
    e = SplitOffset(spans[i], archiveKeys ? &archiveKeys[i] : nullptr);
    if (e != E_SUCCESS) return e;
  }
  return E_SUCCESS;
}

}  // namespace kavo
