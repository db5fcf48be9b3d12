/*
 * Maps container keys to a location, a size and resident ranges by laying an append-only list of
 * update slots over a sorted section. A lookup decodes the key's run of sorted entries and then
 * replays its updates in slot order; Enumerate does the same for all keys by merging both
 * sections. A slot's hash word is written last, so readers take the first zero hash as the end of
 * the list. Two in-memory helpers shorten lookups: fences over the sorted keys and chains that
 * link the slots of one key. They describe the loaded file, and Reset drops them with it.
 */
#include "kavo/game/container/KeyMappingTable.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kavo/game/container/internal/KeyMappingEntry.h"

namespace kavo {
using namespace key_mapping;
namespace {

// The place of a key in a table of 2^bits places: the top bits of a
// multiplicative mix, since the low bits of a product mix poorly.
uint32_t ChainPlace(const uint8_t* key, int bits) {
  // Takes 8 of the key's 9 bytes; the ninth is mixed in below, so keys that differ only there can
  // still part.
  uint64_t head;
  std::memcpy(&head, key, 8);
  const uint64_t mixed = (head ^ (uint64_t{key[8]} * 0xFF51AFD7ED558CCDull)) * 0x9E3779B97F4A7C15ull;
  // bits must not be 0, since a shift by 64 is undefined. The smallest chain table has 8192
  // places, which makes it at least 13.
  return static_cast<uint32_t>(mixed >> (64 - bits));
}

}  // namespace

namespace key_mapping {

void LogError(const char* channel, const char* format, const char* text, const char* error,
              crv::log::SourcePlace where) {
  // A null text or error adds no argument, so the format must expect just the strings that are
  // passed.
  crv::log::Record record(crv::log::LEVEL_ERROR, channel, format, where);
  if (text) record.AddString(text);
  if (error) record.AddString(error);
  record.Emit();
}
void LogFdError(const char* format, int fd, int error, int level, crv::log::SourcePlace where) {
  crv::log::Record(level, kChannel, format, where).AddInt(fd).AddString(std::strerror(error)).Emit();
}

// Replays one update slot: hash at byte 0, key at 4, location at 13, size at 18, status at 22.
// Several cases build on what earlier updates left in the state, so a key's slots must be applied
// oldest first.
void ApplyUpdate(KeyMappingState* state, const uint8_t* entry) {
  const uint64_t location = ReadLocation(entry + 13);
  const uint32_t size = ReadU32(entry + 18);
  switch (entry[22]) {
    case KMU_ADD_RESIDENT:
      state->exists = true;
      state->location = location;
      state->size = size;
      state->resident.Clear();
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
    // Both mark cases ignore the location and size in the entry and work on what the state already
    // holds.
    case KMU_MARK_RESIDENT:
      state->resident.Clear();
      state->resident.Add(state->location, state->location + state->size);
      break;
    case KMU_MARK_NON_RESIDENT:
      state->resident.Clear();
      break;
    // The span cases change only the resident ranges; the key's own location and size stay as they
    // are.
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

// Rebuilds a key's state from its run of sorted entries, of which the first gives the whole
// location and size. A run of three with 1000/500, 1000/100 and 1200/50 means 500 bytes at 1000,
// of which 150 are resident. A count of 0 gives a state that does not exist, and run is then not
// read.
void DecodeSorted(KeyMappingState* state, const uint8_t* run, uint32_t count) {
  state->exists = false;
  state->location = 0;
  state->size = 0;
  state->resident.Clear();
  if (count == 0) return;
  state->exists = true;
  state->location = ReadLocation(run + 9);
  state->size = ReadU32(run + 14);
  // A lone entry stands for a fully resident key.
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

}  // namespace key_mapping

KeyMappingTable::KeyMappingTable(const char* directory, uint32_t bucket)
    : bucket_(bucket), mapping_(qhl::kKeyMappingShmemOptions) {
  // Without a directory path_ stays empty, and the path methods then change nothing or return an
  // empty string.
  if (directory == nullptr || *directory == '\0') return;
  std::string dir(directory);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  if (dir.back() != '/') dir += '/';
  char name[32];
  // Two hex digits of the bucket, eight version digits and the extension: bucket 5 starts as
  // 0500000000.idx.
  std::snprintf(name, sizeof name, "%02x00000000.idx", bucket & 0xff);
  path_ = dir + name;
  // Index of the first version digit, just behind the directory and the two bucket digits.
  digits_ = dir.size() + 2;
}

KeyMappingTable::~KeyMappingTable() { Reset(); }

void KeyMappingTable::SetStaging(bool staging) {
  staging_ = staging;
  if (path_.empty()) return;
  // The last dot starts the extension in both forms, so setting the same mode twice changes
  // nothing.
  path_.resize(path_.rfind('.'));
  path_ += staging ? "._idx" : ".idx";
}

void KeyMappingTable::SetDigits(const char* eight) {
  // The string must have exactly 8 characters, since another length would change the layout of the
  // name for later replacements.
  if (!path_.empty()) path_.replace(digits_, 8, eight);
}

void KeyMappingTable::SetVersionDigits(uint32_t version) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", version);
  SetDigits(digits);
}

std::string KeyMappingTable::PathOf(uint32_t version) const {
  if (path_.empty()) return path_;
  std::string path = path_;
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", version);
  path.replace(digits_, 8, digits);
  return path;
}

// Gives the .idx name even while the table itself is in staging mode.
std::string KeyMappingTable::IndexPathOf(uint32_t version) const {
  std::string path = PathOf(version);
  if (path.empty()) return path;
  path.resize(path.rfind('.'));
  return path + ".idx";
}

// Gives up the mapping or buffer and everything derived from it; the path and staging mode stay.
// The pointers lead into that memory, so they are cleared with it, and a null file_ is what the
// other methods test for having no file.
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

void KeyMappingTable::ForgetUpdateSlots() {
  // Lookups extend the chains under this mutex, so clearing them needs it too.
  std::lock_guard<std::mutex> lock(updateSlotsMutex_);
  chains_.clear();
  chainCount_ = 0;
  nextSlot_.clear();
}

void KeyMappingTable::GrowChains() const {
  std::vector<SlotChain> old = std::move(chains_);
  // Sized at once for a whole update section of a file written here (at most
  // 188 pages), so that a table grows only for a larger section.
  chains_.assign(old.empty() ? 8192 : old.size() * 2, SlotChain{});
  // The sizes are powers of two, 8192 and its doublings, so size - 1 works as a mask and the count
  // of trailing zeros gives the bits.
  const uint32_t mask = static_cast<uint32_t>(chains_.size() - 1);
  const int bits = std::countr_zero(chains_.size());
  // A key's place depends on the table size, so each chain is placed anew. The slot numbers inside
  // it do not, so nextSlot_ stays untouched.
  for (const SlotChain& chain : old) {
    if (chain.first == 0) continue;
    uint32_t at = ChainPlace(chain.key.data(), bits);
    while (chains_[at].first != 0) at = (at + 1) & mask;
    chains_[at] = chain;
  }
}

const KeyMappingTable::SlotChain* KeyMappingTable::FindChain(const uint8_t* key) const {
  if (chains_.empty()) return nullptr;
  const uint32_t mask = static_cast<uint32_t>(chains_.size() - 1);
  // Probes place after place until it meets the key or an empty place. It must meet one, because
  // CatchUpUpdateSlots keeps at least half of the places empty.
  for (uint32_t at = ChainPlace(key, std::countr_zero(chains_.size()));; at = (at + 1) & mask) {
    const SlotChain& chain = chains_[at];
    if (chain.first == 0) return nullptr;
    if (std::memcmp(chain.key.data(), key, ContainerKey::kSize) == 0) return &chain;
  }
}

// Links the slots that have appeared since the last call, whoever wrote them. It changes the
// chains although it is const, so the caller must hold updateSlotsMutex_, as Lookup does.
void KeyMappingTable::CatchUpUpdateSlots() const {
  const uint32_t slots = UpdateSlotCount();
  // nextSlot_ has one element for each linked slot, so its size is the next slot to link.
  for (uint32_t i = static_cast<uint32_t>(nextSlot_.size()); i < slots && LoadHash(i) != 0; ++i) {
    const uint8_t* key = Slot(i) + 4;
    // Grows before the search for a place, so that chains_ is not empty and the probing below
    // ends.
    if ((chainCount_ + 1) * 2 > chains_.size()) GrowChains();
    const uint32_t mask = static_cast<uint32_t>(chains_.size() - 1);
    uint32_t at = ChainPlace(key, std::countr_zero(chains_.size()));
    while (chains_[at].first != 0 && std::memcmp(chains_[at].key.data(), key, ContainerKey::kSize) != 0)
      at = (at + 1) & mask;
    SlotChain& chain = chains_[at];
    if (chain.first == 0) {
      std::memcpy(chain.key.data(), key, ContainerKey::kSize);
      // Stored plus one, since 0 marks an empty place and the end of a chain; last is the plain
      // number. A key in slots 0 and 5 has first = 1, nextSlot_[0] = 6, nextSlot_[5] = 0 and last
      // = 5.
      chain.first = i + 1;
      ++chainCount_;
    } else {
      nextSlot_[chain.last] = i + 1;
    }
    chain.last = i;
    nextSlot_.push_back(0);
  }
}

// Copies every kFenceStride-th sorted key into a compact array, so that the first search steps do
// not touch the file. It must run again whenever the sorted section changes, since SortedStretch
// relies on it.
void KeyMappingTable::BuildFences() {
  fences_.clear();
  fences_.reserve(sortedCount_ / kFenceStride + 1);
  for (uint64_t i = 0; i < sortedCount_; i += kFenceStride) {
    const uint8_t* entry = sorted_ + i * kSortedEntrySize;
    fences_.push_back({KeyHigh(entry), entry[8]});
  }
}

uint8_t KeyMappingTable::GetSegmentBits() const { return header_ ? header_[7] : 0; }

uint64_t KeyMappingTable::GetMaxSize() const {
  if (!header_) return 0;
  uint64_t value;
  std::memcpy(&value, header_ + 8, 8);
  return value;
}

// Flushes the whole pages that hold the slots from (inclusive) to to (exclusive). If a page held
// 100 entries, 50 to 201 would flush pages 0 to 2. Without a mapping there is nothing to flush.
void KeyMappingTable::SyncUpdates(uint32_t from, uint32_t to) {
  if (mapping_.address() == nullptr || from >= to) return;
  const uint32_t first = from / kEntriesPerPage, last = (to - 1) / kEntriesPerPage;
  mapping_.FlushRange(updateOffset_ + first * kPageSize, (last - first + 1) * kPageSize);
}

// Every page starts with a new slot, so bytes left over at the end of a page are skipped.
const uint8_t* KeyMappingTable::Slot(uint32_t index) const {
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
  // Slots fill in order and are not emptied again, so the hint is a lower bound and relaxed access
  // will do: an older value only makes the scan longer. LoadHash does the synchronizing.
  uint32_t i = std::min(usedHint_.load(std::memory_order_relaxed), slots);
  while (i < slots && LoadHash(i) != 0) ++i;
  usedHint_.store(i, std::memory_order_relaxed);
  return i;
}

namespace {

// Whether sorted key a orders before key b, without a branch: searches ask
// it of keys that land either way at random.
inline bool KeyBelow(const uint8_t* a, const uint8_t* b) {
  const uint64_t x = KeyHigh(a), y = KeyHigh(b);
  return (x < y) | ((x == y) & (a[8] < b[8]));
}

}  // namespace

KeyMappingTable::Stretch KeyMappingTable::SortedStretch(const uint8_t* key) const {
  // The first fence not below the key bounds the stretch that holds the key's
  // first entry: past the fence before it, up to this one.
  const uint64_t high = KeyHigh(key);
  const uint8_t low = key[8];
  auto below = [&](const Fence& f) { return (f.high < high) | ((f.high == high) & (f.low < low)); };
  size_t fence = 0;
  if (!fences_.empty()) {
    const Fence* base = fences_.data();
    // The number of fences below the key stays between base and base + n while n shrinks to 1; the
    // last comparison then decides between the two.
    for (size_t n = fences_.size(); n > 1; n -= n / 2) base = below(base[n / 2]) ? base + n / 2 : base;
    fence = static_cast<size_t>(base - fences_.data()) + below(*base);
  }
  Stretch stretch;
  // Fence f stands for sorted entry f * kFenceStride. With a stride of 16, three fences below the
  // key give entries 33 to 47: entry 32 is below the key and entry 48 is not. If all 15 are below
  // it, the answer is 48 itself.
  stretch.lo = fence == 0 ? 0 : static_cast<uint32_t>((fence - 1) * kFenceStride + 1);
  stretch.hi = fence < fences_.size() ? static_cast<uint32_t>(fence * kFenceStride) : sortedCount_;
  // The stretch is a few cache lines: asking for all of them at once waits
  // for one memory round trip instead of one per step of the search.
  if (stretch.lo < stretch.hi) {
    const uint8_t* from = sorted_ + uint64_t{stretch.lo} * kSortedEntrySize;
    const uint8_t* to = sorted_ + uint64_t{stretch.hi} * kSortedEntrySize;
    // The stretch need not start on a cache line, so the loop runs 64 bytes further to reach the
    // line with its last bytes. A prefetch past the data does not fault.
    for (const uint8_t* line = from; line < to + 64; line += 64) __builtin_prefetch(line);
  }
  return stretch;
}

void KeyMappingTable::SearchStretch(const uint8_t* key, Stretch stretch, uint32_t* first, uint32_t* last) const {
  uint32_t lo = stretch.lo;
  // An empty stretch already names the place of the first entry, so there is nothing to compare.
  if (lo < stretch.hi) {
    auto below = [&](uint32_t i) { return KeyBelow(sorted_ + uint64_t{i} * kSortedEntrySize, key); };
    for (uint32_t n = stretch.hi - lo; n > 1; n -= n / 2) lo = below(lo + n / 2) ? lo + n / 2 : lo;
    lo += below(lo);
  }
  // The run may go on past the next fence, so this scan is bounded by the section and not by the
  // stretch. For a missing key first equals last, the place where it would belong.
  uint32_t end = lo;
  while (end < sortedCount_ && CompareContainerKeys(sorted_ + uint64_t{end} * kSortedEntrySize, key) == 0) ++end;
  *first = lo;
  *last = end;
}

void KeyMappingTable::FindSorted(const uint8_t* key, uint32_t* first, uint32_t* last) const {
  SearchStretch(key, SortedStretch(key), first, last);
}

// The key's first entry must not lie before from, because the search only moves forward.
void KeyMappingTable::FindSortedFrom(uint32_t from, const uint8_t* key, uint32_t* first, uint32_t* last) const {
  auto below = [&](uint32_t i) { return CompareContainerKeys(sorted_ + uint64_t{i} * kSortedEntrySize, key) < 0; };
  // Doubling steps find a stretch [lo, hi) that holds the key's first entry;
  // successive keys of a merge lie close together, so it stays short.
  uint32_t lo = from, step = 1;
  uint32_t hi = from;
  // From 10 it probes 10, 11, 13, 17 and 25 until an entry is not below the key; everything before
  // lo is known to be below.
  while (hi < sortedCount_ && below(hi)) {
    lo = hi + 1;
    // Comparing with the entries that remain keeps hi + step from passing the end or overflowing.
    hi = step >= sortedCount_ - hi ? sortedCount_ : hi + step;
    step *= 2;
  }
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (below(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  uint32_t end = lo;
  while (end < sortedCount_ && CompareContainerKeys(sorted_ + uint64_t{end} * kSortedEntrySize, key) == 0) ++end;
  *first = lo;
  *last = end;
}

void KeyMappingTable::Lookup(const ContainerKey& key, KeyMappingState* state) const {
  if (!file_) {
    DecodeSorted(state, nullptr, 0);
    return;
  }
  // The stretch's lines load while the key's update slots are looked up.
  const Stretch stretch = SortedStretch(key.bytes);
  // Held to the end, since another thread's lookup could grow chains_ and leave the chain pointer
  // dangling.
  std::lock_guard<std::mutex> lock(updateSlotsMutex_);
  CatchUpUpdateSlots();
  const SlotChain* chain = FindChain(key.bytes);
  uint32_t first, last;
  SearchStretch(key.bytes, stretch, &first, &last);
  DecodeSorted(state, sorted_ + uint64_t{first} * kSortedEntrySize, last - first);
  if (chain == nullptr) return;
  // Follows the chain from the oldest slot to the newest, so later updates act on the result of
  // earlier ones.
  for (uint32_t i = chain->first; i != 0; i = nextSlot_[i - 1]) ApplyUpdate(state, Slot(i - 1));
}

// Checks the change against the key's current state and writes a slot only if it would alter
// something. The free slot is found and filled without being reserved, so the caller must keep
// other writers out.
CE KeyMappingTable::AppendUpdate(const ContainerKey& key, uint8_t status, const ContainerFileSpan* span) {
  if (!file_) return CE_FAILURE;
  const uint32_t slots = UpdateSlotCount();
  uint32_t free = UsedUpdateSlots();
  if (free >= slots) return CE_internal_UPDATE_SECTION_FULL;
  KeyMappingState state;
  Lookup(key, &state);
  const uint64_t start = span ? span->offset : 0;
  const uint64_t end = span ? span->offset + span->size : 0;
  switch (status) {
    case 0:
      return CE_SUCCESS;
    case KMU_ADD_RESIDENT:
    case KMU_ADD_NON_RESIDENT:
      // A key can be added only while it does not exist and removed only while it does.
      // CountEntries relies on this when it adds and subtracts.
      if (state.exists) return CE_EXISTS;
      break;
    case KMU_REMOVE:
      if (!state.exists) return CE_NOT_FOUND;
      break;
    case KMU_MARK_RESIDENT:
      if (!state.exists) return CE_NOT_FOUND;
      // Success without a slot: either the key has no bytes to mark or all of them are resident
      // already.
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
      // Span offsets are absolute, like the key's location: a key at 1000 with size 500 accepts
      // spans within 1000 to 1500.
      if (start < state.location || end > state.location + state.size) return CE_FAILURE;
      if (status == KMU_ADD_RESIDENT_SPAN ? state.resident.Covered(start, end) : state.resident.Uncovered(start, end))
        return CE_SUCCESS;
      break;
    default:
      return CE_FAILURE;
  }
  uint8_t entry[kUpdateEntrySize];
  std::memcpy(entry + 4, key.bytes, ContainerKey::kSize);
  WriteLocation(entry + 13, start);
  WriteU32(entry + 18, span ? span->size : 0);
  entry[22] = status;
  entry[23] = 0;
  WriteU32(entry, EntryHash(entry));
  // The hash word last: the entry exists for every reader once it is there.
  const uint32_t at = static_cast<uint32_t>(Slot(free) - file_);
  // If the first store fails, the hash word is still zero, so the slot counts as free and the next
  // append writes over it.
  if (!StoreBytes(at + 4, entry + 4, kUpdateEntrySize - 4) || !StoreBytes(at, entry, 4)) return CE_FAILURE;
  // Not flushed here: whoever acknowledges an entry writes its pages to the
  // disk first (SyncUpdates), and a merged version is synced whole.
  return CE_SUCCESS;
}

bool KeyMappingTable::StoreBytes(uint32_t offset, const void* bytes, uint32_t size) {
  const int fd = mapping_.descriptor();
  if (fd < 0) {
    // A file read into memory: nobody else sees it.
    uint8_t* to = const_cast<uint8_t*>(file_) + offset;
    // A size of 4 is taken to be the hash word. Its release store pairs with the acquire in
    // LoadHash, so a thread that sees the hash also sees the bytes stored before it.
    if (size == 4)
      __atomic_store_n(reinterpret_cast<uint32_t*>(to), ReadU32(static_cast<const uint8_t*>(bytes)), __ATOMIC_RELEASE);
    else
      std::memcpy(to, bytes, size);
    return true;
  }
  // Through the descriptor, never through the (read-only) mapping: a store
  // into a shared file mapping dirties its page by a write fault, after which
  // ext4 makes the page's flush wait for a journal commit, some five times
  // the cost of the write. Other processes see the bytes in their mappings
  // all the same. Each call lands before the next begins, but the bytes of
  // one call may land in any order.
  for (uint32_t done = 0; done < size;) {
    // One call may write only part of the bytes, so the loop goes on from done; an interrupted
    // call is simply repeated.
    const ssize_t n = ::pwrite(fd, static_cast<const uint8_t*>(bytes) + done, size - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so it is logged as a lack of space.
      LogFdError("pwrite() failed on the update section, fd=%d: %s", fd, n < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

std::vector<const uint8_t*> KeyMappingTable::SortedUpdates() const {
  const uint32_t used = UsedUpdateSlots();
  std::vector<const uint8_t*> refs;
  refs.reserve(used);
  for (uint32_t i = 0; i < used; ++i) refs.push_back(Slot(i));
  // The sort must be stable: updates of one key have to stay in slot order for ApplyUpdate. The
  // pointers lead into the update section and end with the loaded file.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const uint8_t* a, const uint8_t* b) { return CompareContainerKeys(a + 4, b + 4) < 0; });
  return refs;
}

// Visits the keys of both sections in key order and reports the final state of each one that
// exists. A callback that returns false ends the walk with CE_INTERRUPTED.
CE KeyMappingTable::Enumerate(EnumerateCallback callback, void* user, bool reportRemovals) const {
  if (callback == nullptr || !file_ || version_ == 0) return CE_INVALID_ARGUMENT;
  std::vector<const uint8_t*> updates = SortedUpdates();
  uint32_t s = 0;
  size_t u = 0;
  KeyMappingState state;
  ContainerKey current;
  // Each round takes the smaller of the two next keys and consumes all its entries in both
  // sections, so every round makes progress.
  while (s < sortedCount_ || u < updates.size()) {
    const uint8_t* key;
    if (u == updates.size())
      key = sorted_ + uint64_t{s} * kSortedEntrySize;
    else if (s == sortedCount_)
      key = updates[u] + 4;
    else {
      const uint8_t* a = sorted_ + uint64_t{s} * kSortedEntrySize;
      key = CompareContainerKeys(a, updates[u] + 4) <= 0 ? a : updates[u] + 4;
    }
    std::memcpy(current.bytes, key, ContainerKey::kSize);
    uint32_t runStart = s;
    while (s < sortedCount_ && CompareContainerKeys(sorted_ + uint64_t{s} * kSortedEntrySize, current.bytes) == 0) ++s;
    // A key found only in the updates has an empty run, which resets the state left by the
    // previous key.
    DecodeSorted(&state, sorted_ + uint64_t{runStart} * kSortedEntrySize, s - runStart);
    while (u < updates.size() && CompareContainerKeys(updates[u] + 4, current.bytes) == 0) {
      ApplyUpdate(&state, updates[u]);
      // Reported as each removal is replayed, with exists false. A key that is removed and then
      // added again is therefore reported twice.
      if (reportRemovals && updates[u][22] == KMU_REMOVE && !callback(user, current, state)) return CE_INTERRUPTED;
      ++u;
    }
    if (state.exists && !callback(user, current, state)) return CE_INTERRUPTED;
  }
  return CE_SUCCESS;
}

// Counts without decoding any state: one for each run of equal sorted keys, plus one for an add
// and minus one for a removal. Three sorted keys with one removed and a new one added give 3, or 4
// with keepRemoved. The latter matches the number of callbacks Enumerate makes when it reports
// removals.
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
    if (status == KMU_ADD_RESIDENT || status == KMU_ADD_NON_RESIDENT)
      ++count;
    else if (status == KMU_REMOVE && !keepRemoved)
      --count;
  }
  // The sum is signed, so removals without a matching add end at 0 instead of wrapping to a huge
  // number.
  return count < 0 ? 0 : static_cast<uint32_t>(count);
}

}  // namespace kavo
