/*
 * Reads, checks and writes the index of a static archive: blocks of sorted entries, then a table
 * of contents with each block's last key and hash, a hash of that table, and a footer. The ways of
 * opening an index all end in ReadFooter, which checks the tail and table before it sets layout_
 * and the table pointers. Lookups use the table to pick a block, and LoadBlock reads it and checks
 * its hash. Write produces the same format from unsorted entries.
 */
#include "kavo/static_archive/StaticArchiveIndex.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/log/crv/Record.h"
#include "base/string/BigEndian.h"
#include "kavo/File.h"
#include "kavo/MD5Util.h"
#include "kavo/MemoryFile.h"
#include "kavo/Path.h"
#include "kavo/game/static_archive/internal/IndexOutput.h"
#include "kavo/game/static_archive/internal/SortedProbes.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "StaticArchiveIndex";
constexpr uint32_t kFooterSize = ArchiveIndexLayout::kFooterSize;
// The footer and the longest TOC hash before it.
constexpr uint32_t kTailSize = kFooterSize + ArchiveIndexLayout::kMaxHashSize;
constexpr uint32_t kMinFileSize = kFooterSize + 4;
constexpr const char* kIndexSuffix = ".index";

// Reads exactly `size` bytes at `offset`; false on a seek or read failure or
// a short read.
bool ReadAt(IFile& file, uint64_t offset, uint8_t* buffer, size_t size, size_t* got = nullptr) {
  int64_t position = static_cast<int64_t>(offset);
  if (got) *got = 0;
  // The position must still equal the offset after the seek; landing elsewhere counts as a
  // failure.
  if (file.Seek(position, 0) != E_SUCCESS || static_cast<uint64_t>(position) != offset) return false;
  size_t done = 0;
  while (done < size) {
    size_t n = size - done;
    if (file.Read(buffer + done, n) != E_SUCCESS || n == 0) break;
    done += n;
  }
  if (got) *got = done;
  return done == size;
}

// Stored hashes are shortened MD5 digests, so only their first hashSize bytes take part.
bool HashMatches(const uint8_t* data, size_t size, const uint8_t* expected, uint32_t hashSize) {
  uint8_t digest[16];
  ComputeMD5(digest, data, size);
  return std::memcmp(digest, expected, hashSize) == 0;
}

void LogKeyHex(const char* format, const Key& key, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  char hex[2 * Key::kMaxSize + 2];
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddString(key.ToHex(hex)).Emit();
}

}  // namespace

// Works out how entries fill blocks. Entries do not cross a block's end: with 4 size, 4 offset and
// 16 key bytes, a 4096-byte block holds 4096 / 24 = 170 entries and 16 bytes stay unused. On
// failure the derived fields are left at zero.
bool ArchiveIndexLayout::Derive() {
  blockBytes = entryWidth = entriesPerBlock = blockCount = 0;
  // The footer gives these widths as bytes; anything wider than what the
  // reader holds would overrun a key or shift a 64-bit value by 64 or more.
  if (offsetBytes > kMaxFieldBytes || sizeBytes > kMaxFieldBytes || keySize == 0 || keySize > kMaxKeySize ||
      hashSize > kMaxHashSize || blockKiB == 0 || blockKiB > 255)
    return false;
  uint32_t width = offsetBytes + sizeBytes + keySize;
  uint32_t bytes = blockKiB * 1024;
  if (width == 0 || bytes / width == 0) return false;
  blockBytes = bytes;
  entryWidth = width;
  entriesPerBlock = bytes / width;
  // Rounds up, so 171 entries at 170 per block need 2 blocks and no entries need none. The sum is
  // made in 64 bits because it could wrap in 32 for a count near the limit.
  blockCount = static_cast<uint32_t>((uint64_t{entryCount} + entriesPerBlock - 1) / entriesPerBlock);
  return true;
}

// The areas lie in the file in the order data, last keys, block hashes, table hash, footer. Two
// 4096-byte blocks with 16-byte keys and 8-byte hashes give 8192 bytes of data, 32 of keys and 16
// of hashes, so the table starts at 8192. The factors are widened first to keep the products from
// wrapping.
ArchiveIndexLayout::AreaSizes ArchiveIndexLayout::Sizes() const {
  AreaSizes s;
  s.data = uint64_t{blockCount} * blockBytes;
  s.tocKeys = uint64_t{blockCount} * keySize;
  s.tocHashes = uint64_t{blockCount} * hashSize;
  s.toc = s.tocKeys + s.tocHashes;
  s.file = hashSize + s.toc + s.data + kFooterSize;
  return s;
}

StaticArchiveIndex::StaticArchiveIndex() : mutex_(std::make_unique<std::mutex>()) {}

StaticArchiveIndex::~StaticArchiveIndex() { Reset(); }

// Brings the index back to its closed state. The table pointers lead into toc_, so they are
// cleared along with it.
void StaticArchiveIndex::Reset() {
  layout_ = ArchiveIndexLayout{};
  toc_.reset();
  tocHashes_ = tocKeys_ = nullptr;
  if (file_) file_->Close();
  file_.Reset();
}

bool StaticArchiveIndex::GetIndexPath(char* out, const char* dir, const Key& key) {
  if (key.IsEmpty() || key.size > kIndexKeySize || !dir) return false;
  // Two hex digits for each key byte, six characters of suffix and the terminator fit. The size
  // test above is what guarantees this, and out must have room for a full native path.
  char name[2 * kIndexKeySize + 8];
  key.ToHex(name);
  std::strcat(name, kIndexSuffix);
  return JoinPath(out, dir, name) != nullptr;
}

Error StaticArchiveIndex::OpenFile(const char* dir, const Key& key) {
  Reset();
  // Only a full-size key will do here, although GetIndexPath takes shorter ones too.
  if (key.size != kIndexKeySize) {
    LogKeyHex("Failed to load the index file - %s", key);
    return E_INVALID_ARGUMENT;
  }
  char path[kMaxNativePath + 1];
  if (!GetIndexPath(path, dir, key)) {
    char name[2 * kIndexKeySize + 8];
    std::strcat(key.ToHex(name), kIndexSuffix);
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "The path concatenation failed - %s + %s")
        .AddString(dir)
        .AddString(name)
        .Emit();
    return E_INVALID_ARGUMENT;
  }
  return Open(path, key);
}

Error StaticArchiveIndex::OpenPath(const char* path) {
  Reset();
  if (!path) return E_INVALID_ARGUMENT;
  // With an empty key ReadFooter skips the key comparison; the footer digest and the table hash
  // are still checked.
  return Open(path, Key());
}

Error StaticArchiveIndex::Open(const char* path, const Key& key) {
  Corvanta::Lock::RefPtr<IFileTree> tree(new FileTree("", true));
  Corvanta::Lock::RefPtr<IFile> file;
  Error e = tree->OpenFileByName(file, path, OPEN_READ);
  // A missing file keeps its own error because a group merge treats it differently from a damaged
  // one.
  if (e != E_SUCCESS) return e == E_NOT_FOUND ? E_NOT_FOUND : E_IO_ERROR;
  // Set before the checks, since ReadFooter reads through file_; the Reset below takes it back if
  // they fail.
  file_ = file;
  e = ReadFooter(key);
  if (e != E_SUCCESS) Reset();
  return e;
}

// Takes the buffer over even when loading fails, so the caller's pointer is empty afterwards in
// either case.
Error StaticArchiveIndex::LoadFromBuffer(std::unique_ptr<uint8_t[]>& buffer, uint64_t size, const Key& key) {
  // The old file has to go first, as it was opened over the buffer that is replaced next.
  Reset();
  ownedBuffer_ = std::move(buffer);
  if (key.size != kIndexKeySize) {
    LogKeyHex("Failed to load the index file - %s", key);
    return E_INVALID_ARGUMENT;
  }
  // A memory file addresses 32 bits; no index that large is ever downloaded.
  if (!ownedBuffer_ || size > UINT32_MAX) return E_NOT_AVAILABLE;
  file_ = Corvanta::Lock::RefPtr<IFile>(new MemoryFile(ownedBuffer_.get(), static_cast<uint32_t>(size), true));
  Error e = ReadFooter(key);
  if (e != E_SUCCESS) Reset();
  return e;
}

Error StaticArchiveIndex::LoadFromCopy(const void* data, uint64_t size, const Key& key) {
  if (!data || size > UINT32_MAX) {
    Reset();
    // Tests the key first, so that a bad key gives the same error as in LoadFromBuffer.
    return key.size != kIndexKeySize ? E_INVALID_ARGUMENT : E_NOT_AVAILABLE;
  }
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  std::memcpy(copy.get(), data, size);
  return LoadFromBuffer(copy, size, key);
}

// Checks from the end of the file inwards: footer digest, field widths, index key, total size,
// then the table against its hash. Each step relies on values that the one before has checked, and
// nothing is stored in the object until all have passed.
Error StaticArchiveIndex::ReadFooter(const Key& expected) {
  uint64_t fileSize = 0;
  if (file_->GetSize(fileSize) != E_SUCCESS || fileSize < kMinFileSize) return E_NOT_AVAILABLE;
  uint8_t tail[kTailSize];
  // One read fetches the footer and the longest hash that can precede it. A file shorter than that
  // is read whole.
  uint32_t tailSize = fileSize >= kTailSize ? kTailSize : static_cast<uint32_t>(fileSize);
  if (!ReadAt(*file_, fileSize - tailSize, tail, tailSize)) return E_NOT_AVAILABLE;
  const uint32_t available = tailSize - kFooterSize;
  uint8_t* footer = tail + available;

  if (footer[0] != ArchiveIndexLayout::kVersion) return E_NOT_AVAILABLE;
  if (!internal::CheckIndexFooter(footer)) return E_NOT_AVAILABLE;
  ArchiveIndexLayout layout;
  layout.blockKiB = footer[3];
  layout.offsetBytes = footer[4];
  layout.sizeBytes = footer[5];
  layout.keySize = footer[6];
  layout.hashSize = footer[7];
  layout.entryCount =
      uint32_t{footer[8]} | uint32_t{footer[9]} << 8 | uint32_t{footer[10]} << 16 | uint32_t{footer[11]} << 24;
  // The hash lies just before the footer. One longer than the bytes read there would make the
  // pointer below start before tail.
  if (layout.hashSize > available || layout.hashSize > ArchiveIndexLayout::kMaxHashSize) return E_NOT_AVAILABLE;
  if (!expected.IsEmpty() && expected.size <= kIndexKeySize) {
    Key actual = internal::ComputeIndexKey(footer - layout.hashSize, layout.hashSize, footer);
    // Only as many bytes as the expected key has are compared, so a shorter key is checked as a
    // prefix.
    if (std::memcmp(actual.bytes, expected.bytes, expected.size) != 0) return E_NOT_AVAILABLE;
  }
  if (!layout.Derive()) return E_NOT_AVAILABLE;
  const ArchiveIndexLayout::AreaSizes sizes = layout.Sizes();
  // Checked before anything is allocated: the TOC is then no larger than the file.
  if (sizes.file != fileSize) return E_NOT_AVAILABLE;

  const size_t tocBytes = static_cast<size_t>(sizes.toc + layout.hashSize);
  std::unique_ptr<uint8_t[]> toc(new uint8_t[tocBytes ? tocBytes : 1]);
  // The table starts where the data ends, and its hash follows directly, so one read gets both.
  if (!ReadAt(*file_, sizes.data, toc.get(), tocBytes)) return E_IO_ERROR;
  if (!HashMatches(toc.get(), static_cast<size_t>(sizes.toc), toc.get() + sizes.toc, layout.hashSize))
    return E_NOT_AVAILABLE;
  layout_ = layout;
  toc_ = std::move(toc);
  // Both pointers lead into toc_ and are valid only as long as it is.
  tocKeys_ = toc_.get();
  tocHashes_ = toc_.get() + sizes.tocKeys;
  return E_SUCCESS;
}

// Every block but the last is full. With 171 entries at 170 per block, block 0 has 170 and block 1
// has 1. The block number must be below blockCount.
uint32_t StaticArchiveIndex::EntriesIn(uint32_t block) const {
  if (block + 1 < layout_.blockCount) return layout_.entriesPerBlock;
  return layout_.entryCount - block * layout_.entriesPerBlock;
}

// Binary search for a block whose last key is not below the key. With last keys 10, 20 and 30, key
// 15 first meets 20, then 10, and ends at block 1. A key above all of them gives blockCount, which
// the caller must test for.
uint32_t StaticArchiveIndex::FindBlock(const Key& key) const {
  const size_t width = std::min<size_t>(key.size, layout_.keySize);
  uint32_t lo = 0, hi = layout_.blockCount;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(TocKey(mid), key.bytes, width);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The buffer must hold blockBytes. A failed read gives E_IO_ERROR and a wrong hash E_DATA_ERROR;
// the group's NoteDamage reacts to both.
Error StaticArchiveIndex::LoadBlock(uint32_t block, uint8_t* buffer) const {
  if (!IsOpen() || block >= layout_.blockCount) return E_INVALID_ARGUMENT;
  const uint64_t offset = uint64_t{block} * layout_.blockBytes;
  {
    // Seek and read share the file's one position, so another thread must not come between them.
    // The hash needs no lock, because it works on the caller's buffer.
    std::lock_guard<std::mutex> lock(*mutex_);
    int64_t position = static_cast<int64_t>(offset);
    Error e = file_->Seek(position, 0);
    const char* failure = nullptr;
    size_t got = 0;
    if (e != E_SUCCESS) {
      failure = "LoadBlock: Seek failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d";
    } else {
      // A read may return fewer bytes than asked for, so it goes on until the block is full or
      // nothing more comes.
      while (got < layout_.blockBytes) {
        size_t n = layout_.blockBytes - got;
        e = file_->Read(buffer + got, n);
        if (e != E_SUCCESS || n == 0) break;
        got += n;
      }
      if (got != layout_.blockBytes) failure = "LoadBlock: Read failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d, rs:%d";
    }
    if (failure) {
      uint64_t size = ~uint64_t{0};
      file_->GetSize(size);
      crv::log::Record r(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, failure);
      r.AddString(file_->GetName())
          .AddString(GetErrorName(e))
          .AddUInt64(size)
          .AddUInt64(offset)
          .AddUInt(block)
          .AddUInt(layout_.blockBytes);
      if (e == E_SUCCESS) r.AddUInt64(got);
      r.Emit();
      return E_IO_ERROR;
    }
  }
  const uint8_t* expected = tocHashes_ + size_t{block} * layout_.hashSize;
  return HashMatches(buffer, layout_.blockBytes, expected, layout_.hashSize) ? E_SUCCESS : E_DATA_ERROR;
}

Error StaticArchiveIndex::VerifyAllBlocks() const {
  if (!IsOpen()) return E_NOT_AVAILABLE;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[layout_.blockBytes]);
  for (uint32_t b = 0; b < layout_.blockCount; ++b) {
    Error e = LoadBlock(b, buffer.get());
    if (e != E_SUCCESS) return e;
  }
  return E_SUCCESS;
}

// Compares only the shorter of the two key lengths, so a shortened key finds the first entry in
// its block that starts with it, and foundKey then returns the stored key. The span is written
// only on success.
Error StaticArchiveIndex::Find(FileSpan& span, const Key& key, Key* foundKey) const {
  if (key.size < 9) return E_INVALID_KEY_FORMAT;
  if (!IsOpen()) return E_NOT_AVAILABLE;
  uint32_t block = FindBlock(key);
  if (block >= layout_.blockCount) return E_NOT_FOUND;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[layout_.blockBytes]);
  Error e = LoadBlock(block, buffer.get());
  if (e != E_SUCCESS) return e;
  const size_t width = std::min<size_t>(key.size, layout_.keySize);
  const uint32_t k = layout_.keySize, z = layout_.sizeBytes, o = layout_.offsetBytes;
  // The scan must stop at the real entry count, because the rest of the block is padding.
  const uint32_t count = EntriesIn(block);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = buffer.get() + size_t{i} * layout_.entryWidth;
    if (std::memcmp(entry, key.bytes, width) != 0) continue;
    // Within an entry the size comes before the offset, both high byte first.
    span.size = Corvanta::BigEndian::Load(entry + k, z);
    span.offset = Corvanta::BigEndian::Load(entry + k + z, o);
    if (foundKey) foundKey->Assign(entry, k);
    return E_SUCCESS;
  }
  return E_NOT_FOUND;
}

// Walks the sorted keys and the sorted entries side by side, so a block is loaded at most once
// however many keys fall into it. With entries 10 and 20 and keys 15 and 20, entry 10 is passed,
// key 15 is given up at entry 20, and key 20 matches. Spans of missing keys are not touched.
Error StaticArchiveIndex::FindMany(FileSpan* spans, const Key* keys, size_t count) const {
  if (count == 0) return E_SUCCESS;
  if (!IsOpen()) return E_NOT_AVAILABLE;
  std::unique_ptr<internal::SortedProbe[]> probes = internal::SortProbes(keys, count);

  const uint32_t k = layout_.keySize, z = layout_.sizeBytes, o = layout_.offsetBytes;
  const internal::ProbeMask mask(k);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[layout_.blockBytes]);
  size_t next = 0;
  uint32_t block = 0;
  while (next < count && block < layout_.blockCount) {
    // Blocks whose last key is below the current key cannot hold it.
    while (block < layout_.blockCount && mask.Compare(TocKey(block), probes[next], keys) < 0) ++block;
    if (block >= layout_.blockCount) break;
    Error e = LoadBlock(block, buffer.get());
    // Spans found in earlier blocks stay filled in when a later block fails.
    if (e != E_SUCCESS) return e;
    const uint32_t entries = EntriesIn(block);
    for (uint32_t i = 0; i < entries && next < count;) {
      const uint8_t* entry = buffer.get() + size_t{i} * layout_.entryWidth;
      int c = mask.Compare(entry, probes[next], keys);
      if (c < 0) {
        ++i;
      } else if (c == 0) {
        FileSpan& span = spans[probes[next].index];
        span.size = Corvanta::BigEndian::Load(entry + k, z);
        span.offset = Corvanta::BigEndian::Load(entry + k + z, o);
        ++i;
        ++next;
      } else {
        ++next;
      }
    }
    ++block;
  }
  return E_SUCCESS;
}

// The arrays need room for entriesPerBlock items. A block within range has at least one entry, so
// 0 means that nothing could be read.
uint32_t StaticArchiveIndex::ReadBlockEntries(uint32_t block, FileSpan* spans, Key* keys) const {
  if (!IsOpen() || block >= layout_.blockCount) return 0;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[layout_.blockBytes]);
  if (LoadBlock(block, buffer.get()) != E_SUCCESS) return 0;
  const uint32_t k = layout_.keySize, z = layout_.sizeBytes, o = layout_.offsetBytes;
  const uint32_t entries = EntriesIn(block);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* entry = buffer.get() + size_t{i} * layout_.entryWidth;
    keys[i].Assign(entry, k);
    spans[i].size = Corvanta::BigEndian::Load(entry + k, z);
    spans[i].offset = Corvanta::BigEndian::Load(entry + k + z, o);
  }
  return entries;
}

// No key is known here, so the content is checked only against the hashes it carries itself.
Error StaticArchiveIndex::VerifyFile(const char* path) {
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  Error e = index->OpenPath(path);
  return e != E_SUCCESS ? e : index->VerifyAllBlocks();
}

Error StaticArchiveIndex::VerifyBuffer(const void* data, uint64_t size, const Key& key) {
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  Error e = index->LoadFromCopy(data, size, key);
  return e != E_SUCCESS ? e : index->VerifyAllBlocks();
}

// Without a path nothing is stored, but the whole run is still made and yields the index key. If
// any step fails, the unfinished file is removed.
Error StaticArchiveIndex::Write(const ArchiveIndexWriteParams& params, const char* path, Key* indexKey) {
  const uint32_t keyLength = params.pangolinKeyLength;
  if (keyLength != 0 && keyLength != 16 && keyLength != 32) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid pangolin key size %d").AddUInt(keyLength).Emit();
    return E_INVALID_ARGUMENT;
  }
  if ((params.nonceKey.size > 0 && params.nonceKey.size < 8) || (keyLength != 0 && params.nonceKey.size == 0))
    return E_INVALID_ARGUMENT;
  ArchiveIndexLayout layout;
  layout.offsetBytes = params.offsetBytes;
  layout.sizeBytes = params.sizeBytes;
  layout.keySize = params.keySize;
  layout.hashSize = ArchiveIndexLayout::kWrittenHashSize;
  layout.blockKiB = ArchiveIndexLayout::kWrittenBlockKiB;
  layout.entryCount = params.entryCount;
  if (!layout.Derive() || (params.entryCount > 0 && (!params.keys || !params.spans))) return E_INVALID_ARGUMENT;

  // Sorts positions and not the entries, so the caller's arrays stay as they are. The sort is
  // stable, which keeps equal keys in the caller's order.
  std::vector<uint32_t> order(params.entryCount);
  std::iota(order.begin(), order.end(), 0u);
  const Key* keys = params.keys;
  std::stable_sort(order.begin(), order.end(), [keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });

  internal::IndexOutput out;
  if (path) {
    Error e = out.OpenFile(path);
    if (e != E_SUCCESS) return e;
  }
  if (keyLength != 0) {
    PangolinKey pangolin;
    pangolin.Set(params.pangolinKey, keyLength);
    out.SetEncryption(pangolin, params.nonceKey);
  }
  const ArchiveIndexLayout::AreaSizes sizes = layout.Sizes();
  const uint32_t k = layout.keySize, z = layout.sizeBytes, o = layout.offsetBytes, h = layout.hashSize;
  std::vector<uint8_t> toc(static_cast<size_t>(sizes.toc));
  std::vector<uint8_t> block(layout.blockBytes);
  Error e = E_SUCCESS;
  for (uint32_t b = 0; b < layout.blockCount && e == E_SUCCESS; ++b) {
    // The padding is part of the block's hash, so nothing may remain of the block before.
    std::fill(block.begin(), block.end(), 0);
    uint32_t first = b * layout.entriesPerBlock;
    uint32_t last = std::min(params.entryCount, first + layout.entriesPerBlock);
    for (uint32_t i = first; i < last; ++i) {
      uint8_t* entry = block.data() + size_t{i - first} * layout.entryWidth;
      const Key& key = keys[order[i]];
      std::memcpy(entry, key.bytes, k);
      Corvanta::BigEndian::Store(entry + k, z, params.spans[order[i]].size);
      Corvanta::BigEndian::Store(entry + k + z, o, params.spans[order[i]].offset);
    }
    // blockCount is derived from entryCount, so each block has an entry and last - 1 is valid.
    // FindBlock searches these last keys.
    std::memcpy(toc.data() + size_t{b} * k, keys[order[last - 1]].bytes, k);
    uint8_t digest[16];
    ComputeMD5(digest, block.data(), block.size());
    std::memcpy(toc.data() + sizes.tocKeys + size_t{b} * h, digest, h);
    e = out.Put(block.data(), block.size());
  }
  uint8_t tocHash[16];
  ComputeMD5(tocHash, toc.data(), toc.size());
  uint8_t footer[kFooterSize];
  internal::BuildIndexFooter(footer, layout);
  if (e == E_SUCCESS) e = out.Put(toc.data(), toc.size());
  if (e == E_SUCCESS) e = out.Put(tocHash, h);
  if (e == E_SUCCESS) e = out.Put(footer, kFooterSize);
  // Close counts as a step of the write, since some write errors show up only there.
  if (e == E_SUCCESS) e = out.Close();
  if (e != E_SUCCESS) {
    out.Discard();
    return e;
  }
  if (indexKey) *indexKey = internal::ComputeIndexKey(tocHash, h, footer);
  return E_SUCCESS;
}

}  // namespace kavo
