/*
 * Keeps one bucket's index of container keys in a versioned file: a sorted section of merged
 * entries, then an update section to which changes are appended in place. Bind maps a version,
 * Load copies one into memory, and both have it checked before use. Lookup decodes a key's sorted
 * run and replays its updates in append order. AppendUpdate publishes a slot by storing its hash
 * word last, so readers stop at the first zero word; it flushes nothing, which is left to
 * SyncUpdates. WriteNewVersion merges both sections into a file of the next version, which the
 * caller then has to bind.
 */
#include "game/container/KeyMappingTable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/log/crv/FileIo.h"
#include "base/log/crv/Record.h"
#include "kavo/Lookup3.h"
#include "kavo/SyncFolder.h"
#include "qhl_shmem/SharedFile.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "Container";
constexpr const char* kVerifyChannel = "KeyMappingTable";
// Set in the hash word of a used update slot, so that a hash which happens to be zero cannot look
// like a free slot.
constexpr uint32_t kUsedBit = 0x80000000u;

// Locations are 40-bit and big-endian, unlike the little-endian sizes and hashes: bytes 00 00 00
// 01 02 read as 258.
uint64_t ReadLocation(const uint8_t* p) {
  return (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
}
// Stores the low 40 bits, last byte first; higher bits are dropped, so a location must stay below
// 2^40.
void WriteLocation(uint8_t* p, uint64_t v) {
  for (int i = 4; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The format must hold one string placeholder for each non-null argument, since a null text or
// error adds nothing to the record.
void LogError(const char* channel, const char* format, const char* text, const char* error = nullptr) {
  crv::log::Record record(crv::log::LEVEL_ERROR, channel, __FILE__, __LINE__, format);
  if (text) record.AddString(text);
  if (error) record.AddString(error);
  record.Emit();
}
void LogFdError(const char* format, int fd, int error, int level = crv::log::LEVEL_ERROR) {
  crv::log::Record(level, kChannel, __FILE__, __LINE__, format).AddInt(fd).AddString(std::strerror(error)).Emit();
}

// Covers the 19 bytes after the word itself: key at 4, location at 13, size at 18 and status at
// 22. Byte 23 is outside the hash. AppendUpdate and BindImage both use this, so a change to the
// layout has to keep them in step.
uint32_t EntryHash(const uint8_t* entry) { return HashLittle(entry + 4, 19, 0) | kUsedBit; }

// A key's first eight bytes as a number that orders as the bytes do.
uint64_t KeyHigh(const uint8_t* key) {
  // Copied because entries lie at unaligned addresses, then swapped on little-endian machines so
  // that the first byte weighs most and a plain integer comparison matches the byte order of the
  // keys.
  uint64_t v;
  std::memcpy(&v, key, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The place of a key in a table of 2^bits places: the top bits of a
// multiplicative mix, since the low bits of a product mix poorly.
uint32_t ChainPlace(const uint8_t* key, int bits) {
  uint64_t head;
  std::memcpy(&head, key, 8);
  // The ninth key byte is folded in before the final multiplication, so keys that differ only
  // there still spread. The shift needs bits between 1 and 64; the smallest table has 8192 places,
  // which gives 13.
  const uint64_t mixed = (head ^ (uint64_t{key[8]} * 0xFF51AFD7ED558CCDull)) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(mixed >> (64 - bits));
}

// Applies one update entry to a decoded state.
void ApplyUpdate(KeyMappingState* state, const uint8_t* entry) {
  // Location and size are read for all kinds of entry, but the mark and remove kinds ignore them
  // and work on what the state already holds. That is why the entries of a key must be applied in
  // the order they were appended.
  const uint64_t location = ReadLocation(entry + 13);
  const uint32_t size = ReadU32(entry + 18);
  switch (entry[22]) {
    case KMU_ADD_RESIDENT:
      state->exists = true;
      state->location = location;
      state->size = size;
      state->resident.Clear();
      // Resident ranges are held in absolute file offsets, not relative to the object: an object
      // of 500 bytes at 1000 is resident over 1000 to 1500.
      state->resident.Add(location, location + size);
      break;
    case KMU_ADD_NON_RESIDENT:
      state->exists = true;
      state->location = location;
      state->size = size;
      state->resident.Clear();
      break;
    case KMU_REMOVE:
      state->exists = false;
      state->location = 0;
      state->size = 0;
      state->resident.Clear();
      break;
    case KMU_MARK_RESIDENT:
      // Cleared first so that earlier partial spans are replaced by the one range of the whole
      // object.
      state->resident.Clear();
      state->resident.Add(state->location, state->location + state->size);
      break;
    case KMU_MARK_NON_RESIDENT:
      state->resident.Clear();
      break;
    case KMU_ADD_RESIDENT_SPAN:
      state->resident.Add(location, location + size);
      break;
    case KMU_REMOVE_RESIDENT_SPAN:
      state->resident.Remove(location, location + size);
      break;
    default:
      break;
  }
}

// The state given by a run of sorted entries.
void DecodeSorted(KeyMappingState* state, const uint8_t* run, uint32_t count) {
  // An empty run leaves this cleared state, which stands for an absent key and is also the
  // starting point for a key known only from updates.
  state->exists = false;
  state->location = 0;
  state->size = 0;
  state->resident.Clear();
  if (count == 0) return;
  state->exists = true;
  state->location = ReadLocation(run + 9);
  state->size = ReadU32(run + 14);
  // A lone entry means the whole object is resident. With more entries, the first still gives
  // location and size, and the others list the resident spans. The pair (1000, 500), (1000, 200)
  // is an object of 500 bytes with its first 200 resident; a second entry of (0, 0) adds an empty
  // span and so marks an object with nothing resident.
  if (count == 1) {
    state->resident.Add(state->location, state->location + state->size);
    return;
  }
  for (uint32_t i = 1; i < count; ++i) {
    const uint8_t* e = run + i * KeyMappingTable::kSortedEntrySize;
    uint64_t start = ReadLocation(e + 9);
    state->resident.Add(start, start + ReadU32(e + 14));
  }
}

// Running out of space or quota is kept apart from other write errors so that callers can tell a
// full disk from a failure.
CE WriteErrorCode(int error) { return error == ENOSPC || error == EDQUOT ? CE_DISK_FULL : CE_INVALID_ARGUMENT; }
// A seek on a buffered stream writes what is pending, so it meets a full
// disk as often as a write does.
CE SeekErrorCode(int error) { return error == ENOSPC || error == EDQUOT ? CE_DISK_FULL : CE_FAILURE; }

}  // namespace

// Output side of _Write. It carries the running hash of the sorted section in pc and pb, and the
// first error, which the bool-returning methods leave in error for the caller to return.
struct KeyMappingTable::WriteState {
  FILE* stream;
  uint32_t pc = 0, pb = 0;
  CE error = CE_SUCCESS;
  // Sorted entries gather here and go to the stream in large pieces: a stream
  // call per 18-byte entry cost more than hashing it.
  std::vector<uint8_t> pending = {};
  static constexpr size_t kPiece = 65536;

  // Pending entries go out first, so bytes written directly land after them in the file. Bytes
  // passed here are not hashed; only those given to PutEntries are.
  bool Put(const void* data, size_t length) {
    if (!Drain()) return false;
    return Write(data, length);
  }
  bool Write(const void* data, size_t length) {
    if (std::fwrite(data, 1, length, stream) == length) return true;
    // Saved before logging, which may change errno.
    int e = errno;
    LogError(kChannel, "fwrite() failed: %s", std::strerror(e));
    error = WriteErrorCode(e);
    return false;
  }
  bool Drain() {
    if (pending.empty()) return true;
    const bool ok = Write(pending.data(), pending.size());
    // Cleared even when the write failed: error is set by then and the caller gives up on the
    // file.
    pending.clear();
    return ok;
  }
  bool PutEntry(const uint8_t* key, uint64_t location, uint32_t size) {
    uint8_t entry[kSortedEntrySize];
    std::memcpy(entry, key, ContainerKey::kSize);
    WriteLocation(entry + 9, location);
    WriteU32(entry + 14, size);
    return PutEntries(entry, 1);
  }
  // Entries copied as they are, each hashed into the section's hash.
  bool PutEntries(const uint8_t* entries, uint32_t count) {
    while (count > 0) {
      // Checked before adding, so pending may pass kPiece by almost one more piece. A piece is
      // 65536 / 18 = 3640 entries, or 65520 bytes.
      if (pending.size() >= kPiece && !Drain()) return false;
      const uint32_t piece = std::min<uint32_t>(count, kPiece / kSortedEntrySize);
      // Hashed one entry at a time with pc and pb carried over, because BindImage checks the
      // section in the same steps; hashing a whole piece in one call would give another value.
      for (uint32_t i = 0; i < piece; ++i) HashLittle2(entries + i * kSortedEntrySize, kSortedEntrySize, &pc, &pb);
      pending.insert(pending.end(), entries, entries + piece * kSortedEntrySize);
      entries += piece * kSortedEntrySize;
      count -= piece;
    }
    return true;
  }
  // Zeros up to a multiple of alignment, or up to target when given.
  bool PadTo(uint64_t target, const char* what) {
    // The stream position does not include bytes still in pending, so Drain must have run before
    // padding; otherwise the computed gap would be too long by what is pending.
    long position = std::ftell(stream);
    if (position < 0) {
      LogError(kChannel, "ftell() failed: %s", std::strerror(errno));
      error = CE_FAILURE;
      return false;
    }
    static const uint8_t kZeros[1024] = {};
    for (uint64_t at = static_cast<uint64_t>(position); at < target;) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, target - at));
      if (!Put(kZeros, piece)) {
        LogError(kChannel, what, GetContainerErrorName(error));
        return false;
      }
      at += piece;
    }
    return true;
  }
  bool Align(uint64_t alignment, const char* what) {
    long position = std::ftell(stream);
    if (position < 0) {
      LogError(kChannel, "ftell() failed: %s", std::strerror(errno));
      error = CE_FAILURE;
      return false;
    }
    // Rounds up and leaves an aligned position alone: for an alignment of 16, position 24 gives 32
    // and position 32 stays 32.
    uint64_t target = (static_cast<uint64_t>(position) + alignment - 1) / alignment * alignment;
    return PadTo(target, what);
  }
};

KeyMappingTable::KeyMappingTable(const char* directory, uint32_t bucket) : bucket_(bucket), mapping_(qhl::kKeyMappingShmemOptions) {
  // Without a folder path_ stays empty, and Bind, Load and CreateEmpty then fail without touching
  // the disk.
  if (directory == nullptr || *directory == '\0') return;
  std::string dir(directory);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  if (dir.back() != '/') dir += '/';
  char name[32];
  // Two hex digits of the bucket followed by eight of the version, zero for now: bucket 5 gives
  // 0500000000.idx.
  std::snprintf(name, sizeof name, "%02x00000000.idx", bucket & 0xff);
  path_ = dir + name;
  // Position of the eight version digits in path_. SetDigits and PathOf overwrite exactly these,
  // so the name must keep its length up to the extension.
  digits_ = dir.size() + 2;
}

KeyMappingTable::~KeyMappingTable() { Reset(); }

// Changes only the extension in path_, so a staged index can sit beside a live one of the same
// bucket and version. A file that is already bound stays bound.
void KeyMappingTable::SetStaging(bool staging) {
  staging_ = staging;
  if (path_.empty()) return;
  path_.resize(path_.rfind('.'));
  path_ += staging ? "._idx" : ".idx";
}

// Takes exactly eight characters, either hex digits or the word used for the temporary name; any
// other length would shift the extension.
void KeyMappingTable::SetDigits(const char* eight) {
  if (!path_.empty()) path_.replace(digits_, 8, eight);
}

void KeyMappingTable::SetVersionDigits(uint32_t version) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", version);
  SetDigits(digits);
}

// Builds the name on a copy, so path_ keeps naming the current version. The extension follows the
// staging state at the time of the call.
std::string KeyMappingTable::PathOf(uint32_t version) const {
  if (path_.empty()) return path_;
  std::string path = path_;
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", version);
  path.replace(digits_, 8, digits);
  return path;
}

// As PathOf, but with the final extension even while the table is staging.
std::string KeyMappingTable::IndexPathOf(uint32_t version) const {
  std::string path = PathOf(version);
  if (path.empty()) return path;
  path.resize(path.rfind('.'));
  return path + ".idx";
}

// Drops the bound image, whether mapped or read into buffer_, and nulls each pointer into it so
// that later calls see an unbound table through file_. The path, the staging state and written_
// survive; Bind and CommitStaging rely on that.
void KeyMappingTable::Reset() {
  mapping_.Unbind();
  delete[] buffer_;
  buffer_ = nullptr;
  version_ = 0;
  size_ = 0;
  file_ = sortedHeader_ = header_ = sorted_ = nullptr;
  update_ = nullptr;
  updateOffset_ = sortedCount_ = pages_ = 0;
  protected_ = false;
  usedHint_.store(0, std::memory_order_relaxed);
  ForgetUpdateSlots();
  fences_.clear();
}

// The chains hold slot numbers of one image, so they must go before another image is bound, or
// Lookup would follow them into unrelated entries.
void KeyMappingTable::ForgetUpdateSlots() {
  std::lock_guard<std::mutex> lock(updateSlotsMutex_);
  chains_.clear();
  chainCount_ = 0;
  nextSlot_.clear();
}

void KeyMappingTable::GrowChains() const {
  // Moved out before the new table is assigned. The old places are useless after a resize, since a
  // place depends on the table's size, so each chain is inserted again.
  std::vector<SlotChain> old = std::move(chains_);
  // Sized at once for a whole update section of a file written here (at most
  // 188 pages), so that a table grows only for a larger section.
  chains_.assign(old.empty() ? 8192 : old.size() * 2, SlotChain{});
  const uint32_t mask = static_cast<uint32_t>(chains_.size() - 1);
  const int bits = std::countr_zero(chains_.size());
  for (const SlotChain& chain : old) {
    // A chain's first is a slot number plus one, which leaves 0 free to mean an empty place.
    if (chain.first == 0) continue;
    uint32_t at = ChainPlace(chain.key.data(), bits);
    while (chains_[at].first != 0) at = (at + 1) & mask;
    // Keys in the old table are distinct, so the probe looks only for an empty place and compares
    // nothing. The slot links in nextSlot_ do not depend on places and stay valid.
    chains_[at] = chain;
  }
}

// Linear probing that ends at an empty place. CatchUpUpdateSlots keeps the table at most half
// full, so there is one to find. The caller holds updateSlotsMutex_, and the returned pointer is
// good only until the table grows.
const KeyMappingTable::SlotChain* KeyMappingTable::FindChain(const uint8_t* key) const {
  if (chains_.empty()) return nullptr;
  const uint32_t mask = static_cast<uint32_t>(chains_.size() - 1);
  for (uint32_t at = ChainPlace(key, std::countr_zero(chains_.size()));; at = (at + 1) & mask) {
    const SlotChain& chain = chains_[at];
    if (chain.first == 0) return nullptr;
    if (std::memcmp(chain.key.data(), key, ContainerKey::kSize) == 0) return &chain;
  }
}

// Indexes the slots published since the last call, including those another process appended to the
// mapped file. The caller holds updateSlotsMutex_. The size of nextSlot_ is the number of slots
// indexed so far, so each slot is linked once and in append order.
void KeyMappingTable::CatchUpUpdateSlots() const {
  const uint32_t slots = UpdateSlotCount();
  for (uint32_t i = static_cast<uint32_t>(nextSlot_.size()); i < slots && LoadHash(i) != 0; ++i) {
    const uint8_t* key = Slot(i) + 4;
    // Grows before the table would pass half full: 8192 places take 4096 keys, and the next slot
    // then doubles them.
    if ((chainCount_ + 1) * 2 > chains_.size()) GrowChains();
    const uint32_t mask = static_cast<uint32_t>(chains_.size() - 1);
    uint32_t at = ChainPlace(key, std::countr_zero(chains_.size()));
    while (chains_[at].first != 0 && std::memcmp(chains_[at].key.data(), key, ContainerKey::kSize) != 0)
      at = (at + 1) & mask;
    SlotChain& chain = chains_[at];
    if (chain.first == 0) {
      std::memcpy(chain.key.data(), key, ContainerKey::kSize);
      chain.first = i + 1;
      ++chainCount_;
    } else {
      // Links are slot numbers plus one, with 0 as the end. If slots 0 and 2 share a key, first is
      // 1, nextSlot_[0] becomes 3 and nextSlot_[2] stays 0.
      nextSlot_[chain.last] = i + 1;
    }
    chain.last = i;
    nextSlot_.push_back(0);
  }
}

// Copies the key of each kFenceStride-th sorted entry into a compact array, so that FindSorted can
// narrow its search without touching the mapped file. It must be rebuilt whenever sorted_ changes.
void KeyMappingTable::BuildFences() {
  fences_.clear();
  fences_.reserve(sortedCount_ / kFenceStride + 1);
  for (uint64_t i = 0; i < sortedCount_; i += kFenceStride) {
    const uint8_t* entry = sorted_ + i * kSortedEntrySize;
    fences_.push_back({KeyHigh(entry), entry[8]});
  }
}

uint8_t KeyMappingTable::GetSegmentBits() const { return header_ ? header_[7] : 0; }

// Returns 0 when nothing is bound. The value is copied out in the machine's own byte order, as
// CreateEmpty stored it.
uint64_t KeyMappingTable::GetMaxSize() const {
  if (!header_) return 0;
  uint64_t value;
  std::memcpy(&value, header_ + 8, 8);
  return value;
}

CE KeyMappingTable::_Bind(const uint8_t* data, uint32_t size) { return BindImage(data, size, true); }

// Checks an image and points the table at it without taking ownership, so the memory must outlive
// the binding. With verifySorted false only the hash of the sorted entries is skipped; header,
// section bounds and update entries are still checked.
CE KeyMappingTable::BindImage(const uint8_t* data, uint32_t size, bool verifySorted) {
  ForgetUpdateSlots();
  if (data == nullptr || size <= 7) {
    crv::log::Record(crv::log::LEVEL_ERROR, kVerifyChannel, __FILE__, __LINE__,
                     "Invalid parameters to _Bind: fileData: %d fileSize: %d")
        .AddInt(data != nullptr)
        .AddUInt(size)
        .Emit();
    return CE_FAILURE;
  }
  // Every section is laid out in 64-bit arithmetic and checked against the
  // image before anything points into it.
  const uint64_t h = ReadU32(data);
  // The size check above ensures that size - 8 cannot wrap. A header longer than kHeaderSize is
  // accepted, and its hash covers the full stored length.
  if (h < kHeaderSize || h > uint64_t{size} - 8) {
    crv::log::Record(crv::log::LEVEL_ERROR, kVerifyChannel, __FILE__, __LINE__, "Invalid header size: %d")
        .AddUInt(static_cast<uint32_t>(h))
        .Emit();
    return CE_FAILURE;
  }
  uint32_t pc = 0, pb = 0;
  HashLittle2(data + 8, static_cast<size_t>(h), &pc, &pb);
  if (pc != ReadU32(data + 4)) {
    LogError(kVerifyChannel, "Invalid header", nullptr);
    return CE_FAILURE;
  }
  const uint8_t* header = data + 8;
  const uint16_t revision = static_cast<uint16_t>(header[0] | (header[1] << 8));
  // The last three bytes are the widths of the size, location and key fields. The entry offsets in
  // this code are fixed to 4, 5 and 9, so an image with other widths cannot be read.
  if (revision != kRevision || header[2] != bucket_ || header[3] != 0 || header[4] != 4 || header[5] != 5 ||
      header[6] != 9) {
    crv::log::Record(crv::log::LEVEL_ERROR, kVerifyChannel, __FILE__, __LINE__,
                     "Invalid header: revision: %d bucket: %d flags: %d size: %d offset: %d keysize: %d")
        .AddInt(revision)
        .AddInt(header[2])
        .AddInt(header[3])
        .AddInt(header[4])
        .AddInt(header[5])
        .AddInt(header[6])
        .Emit();
    return CE_FAILURE;
  }
  // The 8-byte section header plus h, rounded up to 16: for h = 16 the sorted section starts at 39
  // / 16 * 16 = 32. _Write and CreateEmpty must pad to the same place.
  const uint64_t s = (h + 23) / 16 * 16;
  auto fail = [](const char* message) {
    LogError(kVerifyChannel, message, nullptr);
    return CE_FAILURE;
  };
  if (size < s) return fail("_Bind data error 1");
  if (size < s + 8) return fail("_Bind data error 2");
  const uint64_t b = ReadU32(data + s);
  // The sum cannot wrap, as all operands are 64-bit, so a huge stored length is refused here and
  // not turned into a small offset.
  if (size < s + 8 + b) return fail("_Bind data error 3");
  const uint64_t count = b / kSortedEntrySize;
  if (verifySorted) {
    pc = pb = 0;
    for (uint64_t i = 0; i < count; ++i) HashLittle2(data + s + 8 + i * kSortedEntrySize, kSortedEntrySize, &pc, &pb);
    if (pc != ReadU32(data + s + 4)) return fail("_Bind data error 4");
  }
  // The update section starts on a 4096-byte boundary, which lets Protect open it for writing
  // while the sections before it stay read-only.
  const uint64_t u = (s + 8 + b + 4095) / 4096 * 4096;
  if (size < u) return fail("_Bind data error 5");
  if (size - u < kMinUpdateSection) return fail("_Bind data error 6");
  const uint64_t pages = (size - u) / kPageSize;
  for (uint64_t p = 0; p < pages; ++p) {
    for (uint32_t i = 0; i < kEntriesPerPage; ++i) {
      const uint8_t* entry = data + u + p * kPageSize + i * kUpdateEntrySize;
      uint32_t word = ReadU32(entry);
      // Slots fill in order, so the first zero word ends the used part and nothing behind it is
      // checked. The jump leaves both loops; a completely full section falls through to the same
      // label.
      if (word == 0) goto verified;
      if (word != EntryHash(entry)) return fail("_Bind data error 7");
    }
  }
verified:
  // The members are set only after the checks have passed, so a refused image never becomes
  // reachable through file_.
  file_ = data;
  size_ = size;
  sortedHeader_ = data + s;
  header_ = header;
  sorted_ = data + s + 8;
  sortedCount_ = static_cast<uint32_t>(count);
  update_ = const_cast<uint8_t*>(data + u);
  updateOffset_ = static_cast<uint32_t>(u);
  pages_ = static_cast<uint32_t>(pages);
  BuildFences();
  return CE_SUCCESS;
}

// Works only on a mapped image and where the system page is 4096 bytes, because updateOffset_ is
// aligned to just that. Making it writable opens only the update section; the header and sorted
// entries keep their protection.
CE KeyMappingTable::Protect(bool readOnly) {
  if (mapping_.address() == nullptr || ::sysconf(_SC_PAGESIZE) != 4096) return CE_FAILURE;
  char* start = static_cast<char*>(mapping_.address());
  size_t from = readOnly ? 0 : updateOffset_;
  int prot = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  return ::mprotect(start + from, mapping_.length() - from, prot) == 0 ? CE_SUCCESS : CE_FAILURE;
}

// Takes device, inode, size and modification time from the open descriptor, not from a path, so
// the answer is about the very file held even if its name now leads to another.
KeyMappingTable::WrittenFile KeyMappingTable::Describe(int fd, uint32_t version) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return {version, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// Maps the given version and makes it read-only until the first append. Whatever was bound before
// is dropped first, so a failure leaves the table unbound, not on the old version.
CE KeyMappingTable::Bind(uint32_t version) {
  // Taken out and cleared, so one write earns one shortened check. After WriteNewVersion goes from
  // 4 to 5, the next Bind(5) may skip the sorted hash, while a second Bind(5) computes it again.
  const WrittenFile written = std::exchange(written_, {});
  Reset();
  if (path_.empty()) return CE_FAILURE;
  version_ = version;
  SetVersionDigits(version);
  if (mapping_.Bind(path_.c_str()) != qhl::SHMEM_SUCCESS) {
    version_ = 0;
    return CE_FAILURE;
  }
  const WrittenFile bound = Describe(mapping_.descriptor(), version);
  // All fields must match the file this object just wrote and synced. A file replaced or resized
  // in between fails the comparison and gets the full check.
  const bool ours = written.version != 0 && bound.version == written.version && bound.device == written.device &&
                    bound.inode == written.inode && bound.size == written.size && bound.modified == written.modified;
  CE result = BindImage(static_cast<const uint8_t*>(mapping_.address()), mapping_.length(), !ours);
  if (result != CE_SUCCESS) {
    Reset();
    return result;
  }
  version_ = version;
  // If protection cannot be set, the flag stays false and AppendUpdate writes without trying to
  // lift it.
  protected_ = Protect(true) == CE_SUCCESS;
  return CE_SUCCESS;
}

// Reads a version into private memory instead of mapping it. Updates appended to such a table
// change only the copy, SyncUpdates does nothing for it, and it carries no successor mark.
CE KeyMappingTable::Load(uint32_t version) {
  written_ = {};
  Reset();
  if (path_.empty()) return CE_FAILURE;
  SetVersionDigits(version);
  int fd = qhl::OpenSharedFile(path_.c_str(), O_RDONLY);
  if (fd < 0) {
    LogError(kChannel, "failed to open file '%s', mode=O_RDONLY|O_BINARY: %s", path_.c_str(), std::strerror(errno));
    return CE_FAILURE;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "fstat() failed on file '%s', fd=%d: %s")
        .AddString(path_.c_str())
        .AddInt(fd)
        .AddString(std::strerror(errno))
        .Emit();
    ::close(fd);
    return CE_FAILURE;
  }
  // Sizes and offsets of an image are 32-bit, so an empty file or one of 4 GiB and more is refused
  // before allocating.
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    ::close(fd);
    return CE_FAILURE;
  }
  uint32_t size = static_cast<uint32_t>(st.st_size);
  uint8_t* buffer = new uint8_t[size];
  uint32_t got = 0;
  while (got < size) {
    ssize_t n = crv::ReadRetry(fd, buffer + got, size - got);
    if (n < 0) {
      crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "read() failed on file '%s', fd=%d: %s")
          .AddString(path_.c_str())
          .AddInt(fd)
          .AddString(std::strerror(errno))
          .Emit();
      delete[] buffer;
      ::close(fd);
      return CE_FAILURE;
    }
    // The file may have become shorter since fstat; only the bytes really read are passed on, and
    // _Bind judges that length.
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  if (::close(fd) != 0) LogFdError("error closing file fd=%d: %s", fd, errno);
  // Owned by the table from here on, so the Reset on a failed bind frees it.
  buffer_ = buffer;
  CE result = _Bind(buffer_, got);
  if (result != CE_SUCCESS) {
    Reset();
    return result;
  }
  version_ = version;
  return CE_SUCCESS;
}

// Writes and syncs a file with no entries but does not bind it; the caller follows up with Bind.
// An existing file of that version is truncated.
CE KeyMappingTable::CreateEmpty(uint64_t maxSize, uint8_t segmentBits, uint32_t version) {
  written_ = {};
  Reset();
  if (path_.empty()) return CE_FAILURE;
  SetVersionDigits(version);
  int fd = qhl::OpenSharedFile(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) {
    LogError(kChannel, "failed to open file '%s', mode=O_BINARY|O_CREAT|O_TRUNC|O_RDWR: %s", path_.c_str(),
             std::strerror(errno));
    return CE_FAILURE;
  }
  uint8_t head[8 + kHeaderSize] = {};
  WriteU32(head, kHeaderSize);
  uint8_t* header = head + 8;
  header[0] = kRevision & 0xff;
  header[1] = kRevision >> 8;
  header[2] = static_cast<uint8_t>(bucket_);
  header[3] = 0;
  header[4] = 4;
  header[5] = 5;
  header[6] = 9;
  header[7] = segmentBits;
  std::memcpy(header + 8, &maxSize, 8);
  uint32_t pc = 0, pb = 0;
  HashLittle2(header, kHeaderSize, &pc, &pb);
  WriteU32(head + 4, pc);
  // errno is saved first because logging and close may change it before it is turned into a
  // result.
  auto failed = [&](const char* format) {
    int error = errno;
    LogFdError(format, fd, error);
    ::close(fd);
    return WriteErrorCode(error);
  };
  if (crv::WriteRetry(fd, head, 8) != 8) return failed("write() failed (DiskSectionHeader) fd=%d: %s");
  if (crv::WriteRetry(fd, header, kHeaderSize) != kHeaderSize) return failed("write() failed (DiskFileHeader) fd=%d: %s");
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return failed("lseek() failed, fd=%d: %s");
  static const uint8_t kZeros[1024] = {};
  auto pad = [&](uint64_t target) {
    while (static_cast<uint64_t>(position) < target) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, target - position));
      if (crv::WriteRetry(fd, kZeros, piece) != static_cast<ssize_t>(piece)) return false;
      position += static_cast<off_t>(piece);
    }
    return true;
  };
  if (!pad((position + 15) / 16 * 16)) return failed("write() failed, fd=%d: %s");
  // An empty sorted section: length 0 and hash 0, which is what the check computes over no
  // entries.
  if (crv::WriteRetry(fd, kZeros, 8) != 8) return failed("write() failed (DiskSectionHeader) fd=%d: %s");
  position += 8;
  if (!pad((position + 4095) / 4096 * 4096)) return failed("write() failed, fd=%d: %s");
  // 96255 is 65535 + 30720, so the file ends on a multiple of 65536 with at least 30720 bytes for
  // updates. From position 4096 this gives 100351 / 65536 * 65536 = 65536, leaving 61440 bytes.
  if (!pad((position + 96255) / 65536 * 65536)) return failed("write() failed, fd=%d: %s");
  // Entries are appended to it in place: its blocks and its name must be on
  // the disk first, or a power cut takes acknowledged entries with them.
  if (crv::FullFsync(fd) != 0) return failed("qhl_fsync() failed, fd=%d: %s");
  if (::close(fd) != 0) LogFdError("error closing file fd=%d: %s", fd, errno, crv::log::LEVEL_WARNING);
  if (!SyncFolderOf(path_))
    LogError(kChannel, "failed to flush the folder of '%s': %s", path_.c_str(), std::strerror(errno));
  return CE_SUCCESS;
}

// Takes the half-open slot range from..to and flushes the whole pages that hold it. For 0..1 that
// is one page; an empty range or an image that is not mapped flushes nothing.
void KeyMappingTable::SyncUpdates(uint32_t from, uint32_t to) {
  if (mapping_.address() == nullptr || from >= to) return;
  const uint32_t first = from / kEntriesPerPage, last = (to - 1) / kEntriesPerPage;
  mapping_.FlushRange(updateOffset_ + first * kPageSize, (last - first + 1) * kPageSize);
}

const uint8_t* KeyMappingTable::Slot(uint32_t index) const {
  // Entries never cross a page: each page holds kEntriesPerPage of them from its start, and the
  // bytes left over at its end belong to no slot.
  return update_ + (index / kEntriesPerPage) * kPageSize + (index % kEntriesPerPage) * kUpdateEntrySize;
}

uint32_t KeyMappingTable::LoadHash(uint32_t index) const {
  // Pairs with the writer's fence before it stores the word: a non-zero word
  // means the rest of the entry is there.
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(Slot(index)), __ATOMIC_ACQUIRE);
}

uint32_t KeyMappingTable::UsedUpdateSlots() const {
  if (!file_) return 0;
  const uint32_t slots = UpdateSlotCount();
  // Slots of a bound image only go from free to used, so the scan can resume at the last count.
  // The hint needs no ordering, as LoadHash provides it and an outdated hint only costs extra
  // steps.
  uint32_t i = std::min(usedHint_.load(std::memory_order_relaxed), slots);
  while (i < slots && LoadHash(i) != 0) ++i;
  usedHint_.store(i, std::memory_order_relaxed);
  return i;
}

// Gives the half-open run of sorted entries for the key. For an absent key both ends are equal and
// mark the place where it would stand, which _Write uses to copy up to it.
void KeyMappingTable::FindSorted(const uint8_t* key, uint32_t* first, uint32_t* last) const {
  // The first fence not below the key bounds the stretch that holds the key's
  // first entry: past the fence before it, up to this one.
  const uint64_t high = KeyHigh(key);
  const uint8_t low = key[8];
  const size_t fence = std::partition_point(fences_.begin(), fences_.end(), [&](const Fence& f) {
                         return f.high < high || (f.high == high && f.low < low);
                       }) - fences_.begin();
  // The previous fence is known to be below the key, so its own entry is skipped. With three
  // fences below the key the search covers 2 * kFenceStride + 1 up to 3 * kFenceStride; if it
  // finds nothing smaller, lo ends on that last entry.
  uint32_t lo = fence == 0 ? 0 : static_cast<uint32_t>((fence - 1) * kFenceStride + 1);
  uint32_t hi = fence < fences_.size() ? static_cast<uint32_t>(fence * kFenceStride) : sortedCount_;
  // The stretch is a few cache lines: asking for all of them at once waits
  // for one memory round trip instead of one per step of the search.
  if (lo < hi) {
    const uint8_t* from = sorted_ + uint64_t{lo} * kSortedEntrySize;
    const uint8_t* to = sorted_ + uint64_t{hi} * kSortedEntrySize;
    for (const uint8_t* line = from; line < to + 64; line += 64) __builtin_prefetch(line);
  }
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (CompareContainerKeys(sorted_ + uint64_t{mid} * kSortedEntrySize, key) < 0) lo = mid + 1;
    else hi = mid;
  }
  // A key may own several entries, one for the object and others for its spans, so the end is
  // found by walking forward from the first.
  uint32_t end = lo;
  while (end < sortedCount_ && CompareContainerKeys(sorted_ + uint64_t{end} * kSortedEntrySize, key) == 0) ++end;
  *first = lo;
  *last = end;
}

// Merges the sorted section and the updates for one key. An absent key, or a table with nothing
// bound, gives a state whose exists is false.
void KeyMappingTable::Lookup(const ContainerKey& key, KeyMappingState* state) const {
  if (!file_) {
    DecodeSorted(state, nullptr, 0);
    return;
  }
  uint32_t first, last;
  FindSorted(key.bytes, &first, &last);
  DecodeSorted(state, sorted_ + uint64_t{first} * kSortedEntrySize, last - first);
  // Guards the lazily built chains, which change even though this method is const. It is held
  // during the replay too, since another thread's catch-up may reallocate nextSlot_.
  std::lock_guard<std::mutex> lock(updateSlotsMutex_);
  CatchUpUpdateSlots();
  const SlotChain* chain = FindChain(key.bytes);
  if (chain == nullptr) return;
  for (uint32_t i = chain->first; i != 0; i = nextSlot_[i - 1]) ApplyUpdate(state, Slot(i - 1));
}

// Checks the change against the key's current state and appends one entry if it alters anything. A
// change already in effect returns success without using a slot. Nothing reserves the free slot
// between finding it and filling it, so callers must allow only one appender at a time.
CE KeyMappingTable::AppendUpdate(const ContainerKey& key, uint8_t status, const ContainerFileSpan* span) {
  if (!file_) return CE_FAILURE;
  if (protected_) {
    if (Protect(false) != CE_SUCCESS) return CE_FAILURE;
    protected_ = false;
  }
  const uint32_t slots = UpdateSlotCount();
  uint32_t free = UsedUpdateSlots();
  // Tested before the state is looked at, so a full section is reported even for a change that
  // would need no slot. The caller then has to merge before trying again.
  if (free >= slots) return CE_internal_UPDATE_SECTION_FULL;
  KeyMappingState state;
  Lookup(key, &state);
  // Span offsets are absolute positions, like the object's location. A null span becomes 0..0,
  // which suits the remove and mark kinds, as they do not use it.
  const uint64_t start = span ? span->offset : 0;
  const uint64_t end = span ? span->offset + span->size : 0;
  switch (status) {
    case 0:
      return CE_SUCCESS;
    case KMU_ADD_RESIDENT:
    case KMU_ADD_NON_RESIDENT:
      if (state.exists) return CE_EXISTS;
      break;
    case KMU_REMOVE:
      if (!state.exists) return CE_NOT_FOUND;
      break;
    case KMU_MARK_RESIDENT:
      if (!state.exists) return CE_NOT_FOUND;
      if (state.size == 0 || state.resident.Covered(state.location, state.location + state.size)) return CE_SUCCESS;
      break;
    case KMU_MARK_NON_RESIDENT:
      if (!state.exists) return CE_NOT_FOUND;
      if (state.size == 0 || state.resident.Uncovered(state.location, state.location + state.size)) return CE_SUCCESS;
      break;
    case KMU_ADD_RESIDENT_SPAN:
    case KMU_REMOVE_RESIDENT_SPAN:
      if (!state.exists) return CE_NOT_FOUND;
      if (state.size == 0) return CE_SUCCESS;
      // A span has to lie within the object: for 500 bytes at 1000, the range 1000 to 1500 is
      // accepted and 1400 to 1600 fails.
      if (start < state.location || end > state.location + state.size) return CE_FAILURE;
      if (status == KMU_ADD_RESIDENT_SPAN ? state.resident.Covered(start, end) : state.resident.Uncovered(start, end))
        return CE_SUCCESS;
      break;
    default:
      return CE_FAILURE;
  }
  // The body is filled while the hash word is still zero, so readers regard the slot as free until
  // the final store publishes it. Storing the word earlier would expose a half-written entry.
  uint8_t* entry = const_cast<uint8_t*>(Slot(free));
  std::memcpy(entry + 4, key.bytes, ContainerKey::kSize);
  WriteLocation(entry + 13, start);
  WriteU32(entry + 18, span ? span->size : 0);
  entry[22] = status;
  entry[23] = 0;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(reinterpret_cast<uint32_t*>(entry), EntryHash(entry), __ATOMIC_RELEASE);
  // Not flushed here: whoever acknowledges an entry writes its pages to the
  // disk first (SyncUpdates), and a merged version is synced whole.
  return CE_SUCCESS;
}

namespace {

// The used update entries, stably sorted by key.
std::vector<const uint8_t*> SortedUpdates(const KeyMappingTable& table,
                                          const uint8_t* (*slot)(const KeyMappingTable&, uint32_t), uint32_t used) {
  std::vector<const uint8_t*> refs;
  refs.reserve(used);
  for (uint32_t i = 0; i < used; ++i) refs.push_back(slot(table, i));
  // Stability matters: entries of one key must keep their append order, because replaying a remove
  // before the add it followed would give another state.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const uint8_t* a, const uint8_t* b) { return CompareContainerKeys(a + 4, b + 4) < 0; });
  return refs;
}

}  // namespace

// Writes the merged image: sorted entries and updates combined, followed by an empty update
// section. Keys are visited in ascending order, so the output is sorted without a further pass.
CE KeyMappingTable::_Write(FILE* stream) const {
  WriteState out{stream};
  if (std::fseek(stream, 0, SEEK_SET) != 0) {
    const int error = errno;
    LogError(kChannel, "fseek() failed: %s", std::strerror(error));
    return SeekErrorCode(error);
  }
  uint8_t head[8 + kHeaderSize];
  // Bucket, segment bits and maximum size carry over from the bound image; only the revision is
  // set afresh, after which the header hash must be computed again.
  std::memcpy(head + 8, header_, kHeaderSize);
  head[8] = kRevision & 0xff;
  head[9] = kRevision >> 8;
  uint32_t hc = 0, hb = 0;
  HashLittle2(head + 8, kHeaderSize, &hc, &hb);
  WriteU32(head, kHeaderSize);
  WriteU32(head + 4, hc);
  if (!out.Put(head, sizeof head)) return out.error;
  if (!out.Align(16, "_Write() failed sorted section alignment : %s")) return out.error;
  // Start of the sorted section's header. Its length and hash are known only after the entries are
  // out, so zeros hold the place and are overwritten below.
  long p = std::ftell(stream);
  static const uint8_t kZeros[8] = {};
  if (p < 0 || !out.Put(kZeros, 8)) return p < 0 ? CE_FAILURE : out.error;

  std::vector<const uint8_t*> updates =
      SortedUpdates(*this, [](const KeyMappingTable& t, uint32_t i) { return t.Slot(i); }, UsedUpdateSlots());
  // Only keys with updates are decoded; the sorted entries between them are
  // copied as they stand.
  uint32_t s = 0;
  size_t u = 0;
  KeyMappingState state;
  while (u < updates.size()) {
    uint8_t current[ContainerKey::kSize];
    std::memcpy(current, updates[u] + 4, sizeof current);
    uint32_t first, last;
    FindSorted(current, &first, &last);
    // s is the first sorted entry not yet handled. Updates come in key order, so first never lies
    // before it.
    if (!out.PutEntries(sorted_ + uint64_t{s} * kSortedEntrySize, first - s)) return out.error;
    s = last;
    DecodeSorted(&state, sorted_ + uint64_t{first} * kSortedEntrySize, last - first);
    for (; u < updates.size() && CompareContainerKeys(updates[u] + 4, current) == 0; ++u) ApplyUpdate(&state, updates[u]);
    // A removed key writes nothing, and since s already passed its old run, it vanishes from the
    // new version.
    if (!state.exists) continue;
    if (!out.PutEntry(current, state.location, state.size)) return out.error;
    if (state.size == 0) continue;
    const uint64_t end = state.location + state.size;
    // The three cases mirror DecodeSorted: a single entry is fully resident, an added (0, 0) means
    // nothing is, and otherwise one entry follows per resident range. An empty object needs only
    // its first entry.
    if (state.resident.Uncovered(state.location, end)) {
      if (!out.PutEntry(current, 0, 0)) return out.error;
    } else if (!state.resident.Covered(state.location, end)) {
      for (size_t r = 0; r < state.resident.Count(); ++r) {
        uint64_t a, b;
        state.resident.Range(r, &a, &b);
        if (!out.PutEntry(current, a, static_cast<uint32_t>(b - a))) return out.error;
      }
    }
  }
  // The drain is needed before the ftell below, which would otherwise miss the entries still in
  // pending and yield too short a section length.
  if (!out.PutEntries(sorted_ + uint64_t{s} * kSortedEntrySize, sortedCount_ - s) || !out.Drain()) return out.error;
  long e = std::ftell(stream);
  if (e < 0) {
    LogError(kChannel, "ftell() failed: %s", std::strerror(errno));
    return CE_FAILURE;
  }
  uint8_t section[8];
  // The length leaves out the section header itself: with p = 32 and two entries of 18 bytes, e is
  // 76 and the length is 36.
  WriteU32(section, static_cast<uint32_t>(e - p - 8));
  WriteU32(section + 4, out.pc);
  // Goes back to fill in the reserved header and then returns to the end, so that the padding
  // which follows continues after the entries.
  if (std::fseek(stream, p, SEEK_SET) != 0 || !out.Put(section, 8) || std::fseek(stream, e, SEEK_SET) != 0) {
    if (out.error != CE_SUCCESS) return out.error;
    const int error = errno;
    LogError(kChannel, "fseek() failed: %s", std::strerror(error));
    return SeekErrorCode(error);
  }
  if (!out.Align(4096, "_Write() failed update section alignment : %s")) return out.error;
  if (!out.Put(kZeros, 8)) return out.error;
  long position = std::ftell(stream);
  if (position < 0) {
    LogError(kChannel, "ftell() failed: %s", std::strerror(errno));
    return CE_FAILURE;
  }
  // The same growth rule as in CreateEmpty, so a merged file also begins with at least 30720 bytes
  // of free update room.
  if (!out.PadTo((static_cast<uint64_t>(position) + 96255) / 65536 * 65536,
                 "_Write() failed minimum growth room alignment : %s"))
    return out.error;
  return CE_SUCCESS;
}

namespace {
constexpr uint32_t kSuccessorMagic = 0x53554343;  // "CCUS"
// Offset just past the last slot of an update page. The mark lives there in the first page, where
// neither appending nor the entry check reaches.
constexpr uint32_t kSuccessorAt = KeyMappingTable::kEntriesPerPage * KeyMappingTable::kUpdateEntrySize;
}  // namespace

uint32_t* KeyMappingTable::SuccessorWords() const {
  // Only a mapped image has the mark, as it serves to tell others that share the file; for a
  // loaded copy this is null.
  if (mapping_.address() == nullptr || update_ == nullptr || pages_ == 0) return nullptr;
  return reinterpret_cast<uint32_t*>(update_ + kSuccessorAt);
}

// Returns 0 when no successor is marked. The magic is read first with acquire order, so a reader
// that sees it also sees the version stored before it.
uint32_t KeyMappingTable::PendingSuccessor() const {
  const uint32_t* words = SuccessorWords();
  if (words == nullptr || __atomic_load_n(&words[0], __ATOMIC_ACQUIRE) != kSuccessorMagic) return 0;
  return __atomic_load_n(&words[1], __ATOMIC_ACQUIRE);
}

bool KeyMappingTable::SetPendingSuccessor(uint32_t version) {
  uint32_t* words = SuccessorWords();
  if (words == nullptr) return false;
  if (protected_) {
    if (Protect(false) != CE_SUCCESS) return false;
    protected_ = false;
  }
  // Version first, magic second. When the mark is cleared, a reader in between finds the magic
  // with version 0, which already means no successor.
  __atomic_store_n(&words[1], version, __ATOMIC_RELEASE);
  __atomic_store_n(&words[0], version != 0 ? kSuccessorMagic : 0u, __ATOMIC_RELEASE);
  return true;
}

void KeyMappingTable::ClearPendingSuccessor() {
  if (PendingSuccessor() != 0) SetPendingSuccessor(0);
}

// Merges the bound image into a file of the next version and leaves this table bound to the old
// one. The file is written under a temporary name, synced and then renamed, so the final name
// never shows a partly written file.
CE KeyMappingTable::WriteNewVersion(uint32_t* version) {
  written_ = {};
  // No updates means nothing to merge: the call succeeds with the version unchanged, and callers
  // must compare versions to know whether a new file exists.
  if (!file_ || pages_ == 0 || LoadHash(0) == 0) {
    *version = version_;
    return CE_SUCCESS;
  }
  SetDigits("tempfile");
  const std::string temp = path_;
  // Puts the current version back at once, so path_ does not keep the temporary name on any of the
  // return paths below.
  SetVersionDigits(version_);
  int fd = qhl::OpenSharedFile(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) {
    int error = errno;
    LogError(kChannel, "failed to open file '%s', mode=O_BINARY|O_CREAT|O_TRUNC|O_RDWR: %s", temp.c_str(),
             std::strerror(error));
    return error == ENOSPC || error == EDQUOT ? CE_DISK_FULL : CE_FAILURE;
  }
  FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "fdopen() failed for fd=%d: %s")
        .AddInt(fd)
        .AddString(std::strerror(errno))
        .Emit();
    ::close(fd);
    return CE_FAILURE;
  }
  // From here the stream owns fd, so the error paths close the stream and never the descriptor
  // itself.
  CE result = _Write(stream);
  if (result != CE_SUCCESS) {
    std::fclose(stream);
    return result;
  }
  // The buffered bytes must reach the kernel first, since syncing the descriptor does not cover
  // what the stream still holds.
  if (std::fflush(stream) != 0) {
    int error = errno;
    LogError(kChannel, "fflush() failed on temp file: %s", std::strerror(error));
    std::fclose(stream);
    return error == ENOSPC || error == EDQUOT ? CE_DISK_FULL : CE_FAILURE;
  }
  if (crv::FullFsync(fd) != 0) {
    int error = errno;
    crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "qhl_fsync() failed: %s ErrorCode: %d")
        .AddString(std::strerror(error))
        .AddInt(error)
        .Emit();
    std::fclose(stream);
    return CE_FAILURE;
  }
  // Taken after the last write and before the rename. A rename keeps inode, size and modification
  // time, so Bind can recognise the file under its final name.
  const WrittenFile written = Describe(fd, version_ + 1);
  const std::string target = PathOf(version_ + 1);
  // Set before the rename: from then on until the caller announces it, the
  // new file exists while others would still append here.
  SetPendingSuccessor(version_ + 1);
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to rename '%s' => '%s': %s")
        .AddString(temp.c_str())
        .AddString(target.c_str())
        .AddString(std::strerror(errno))
        .Emit();
    // No new file took the name, so the mark is withdrawn and others may go on appending to this
    // version.
    ClearPendingSuccessor();
    if (std::fclose(stream) != 0) LogError(kChannel, "fclose() failed on temp file: %s", std::strerror(errno));
    return CE_FAILURE;
  }
  *version = version_ + 1;
  if (std::fclose(stream) != 0) {
    LogError(kChannel, "fclose() failed after rename: %s", std::strerror(errno));
    return CE_FAILURE;
  }
  // Entries go to the new version once it is announced: its name must last.
  if (!SyncFolderOf(target)) {
    LogError(kChannel, "failed to flush the folder of '%s': %s", target.c_str(), std::strerror(errno));
    return CE_FAILURE;
  }
  // Set only once everything has succeeded; after a failure the next Bind does the full check.
  written_ = written;
  return CE_SUCCESS;
}

// Turns a staged index into a live one: merges its updates, drops the image and renames the file
// to its final extension. The table is unbound afterwards, and the caller has to bind the returned
// version.
CE KeyMappingTable::CommitStaging(uint32_t* version) {
  if (!staging_) return CE_INVALID_ARGUMENT;
  uint32_t written = 0;
  CE result = WriteNewVersion(&written);
  if (result != CE_SUCCESS) return result;
  Reset();
  // Computed before staging is switched off, because PathOf takes its extension from path_ and
  // would otherwise give the target name twice.
  const std::string staged = PathOf(written);
  SetStaging(false);
  const std::string target = PathOf(written);
  SetVersionDigits(written);
  if (std::rename(staged.c_str(), target.c_str()) != 0) {
    crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to rename '%s' => '%s': %s")
        .AddString(staged.c_str())
        .AddString(target.c_str())
        .AddString(std::strerror(errno))
        .Emit();
    return CE_FAILURE;
  }
  if (!SyncFolderOf(target)) {
    LogError(kChannel, "failed to flush the folder of '%s': %s", target.c_str(), std::strerror(errno));
    return CE_FAILURE;
  }
  *version = written;
  return CE_SUCCESS;
}

// Walks sorted entries and updates side by side in key order and reports each existing key once
// with its final state. The pointers gathered here lead into the bound image, so the callback must
// not rebind or reset the table. A callback that returns false ends the walk with CE_INTERRUPTED.
CE KeyMappingTable::Enumerate(EnumerateCallback callback, void* user, bool reportRemovals) const {
  if (callback == nullptr || !file_ || version_ == 0) return CE_INVALID_ARGUMENT;
  std::vector<const uint8_t*> updates =
      SortedUpdates(*this, [](const KeyMappingTable& t, uint32_t i) { return t.Slot(i); }, UsedUpdateSlots());
  uint32_t s = 0;
  size_t u = 0;
  KeyMappingState state;
  ContainerKey current;
  while (s < sortedCount_ || u < updates.size()) {
    const uint8_t* key;
    if (u == updates.size()) key = sorted_ + uint64_t{s} * kSortedEntrySize;
    else if (s == sortedCount_) key = updates[u] + 4;
    else {
      const uint8_t* a = sorted_ + uint64_t{s} * kSortedEntrySize;
      // On a tie both sides hold the same key, and the two loops below consume the sorted run and
      // the updates together.
      key = CompareContainerKeys(a, updates[u] + 4) <= 0 ? a : updates[u] + 4;
    }
    std::memcpy(current.bytes, key, ContainerKey::kSize);
    uint32_t runStart = s;
    while (s < sortedCount_ && CompareContainerKeys(sorted_ + uint64_t{s} * kSortedEntrySize, current.bytes) == 0) ++s;
    // For a key found only in the updates the run is empty, which decodes to an absent key ready
    // for the replay.
    DecodeSorted(&state, sorted_ + uint64_t{runStart} * kSortedEntrySize, s - runStart);
    while (u < updates.size() && CompareContainerKeys(updates[u] + 4, current.bytes) == 0) {
      ApplyUpdate(&state, updates[u]);
      // Called at the moment of removal, with exists false in the state. A key removed and added
      // again is therefore reported twice: once here and once with its final state.
      if (reportRemovals && updates[u][22] == KMU_REMOVE && !callback(user, current, state)) return CE_INTERRUPTED;
      ++u;
    }
    if (state.exists && !callback(user, current, state)) return CE_INTERRUPTED;
  }
  return CE_SUCCESS;
}

// Counts distinct sorted keys, then adds one per add entry and takes one off per remove. This
// works without replaying states because AppendUpdate accepts an add only for an absent key and a
// remove only for an existing one.
uint32_t KeyMappingTable::CountEntries(bool keepRemoved) const {
  if (!file_) return 0;
  int64_t count = 0;
  for (uint32_t i = 0; i < sortedCount_; ++i) {
    if (i == 0 || CompareContainerKeys(sorted_ + uint64_t{i} * kSortedEntrySize,
                                       sorted_ + uint64_t{i - 1} * kSortedEntrySize) != 0)
      ++count;
  }
  const uint32_t used = UsedUpdateSlots();
  for (uint32_t i = 0; i < used; ++i) {
    uint8_t status = Slot(i)[22];
    // Three sorted keys, two adds and one remove give 4, or 5 with keepRemoved. Mark and span
    // entries do not change the number of keys. With keepRemoved, a key removed and added again
    // counts twice.
    if (status == KMU_ADD_RESIDENT || status == KMU_ADD_NON_RESIDENT) ++count;
    else if (status == KMU_REMOVE && !keepRemoved) --count;
  }
  return count < 0 ? 0 : static_cast<uint32_t>(count);
}

}  // namespace kavo
