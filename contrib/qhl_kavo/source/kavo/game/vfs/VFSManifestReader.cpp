/*
 * Decodes a binary manifest in place from a caller's byte buffer. Construction runs the header
 * check, which records sizes, flags and table bounds and sets valid_ only when every table fits
 * the buffer; the queries depend on that state. The path table is a tree of chunked names, each
 * followed by a four-byte value, and can be searched with Lookup or listed with WalkInit or
 * WalkInitAtRoot followed by repeated WalkNext calls. File entries hold spans whose references are
 * as wide as the container table's size requires, and container entries may in turn carry E-spec
 * offsets. Failures are mostly logged and reported as -1, false or an empty result.
 */
#include "kavo/game/vfs/VFSManifestReader.h"

#include <cstring>

#include "base/log/crv/Record.h"
#include "base/string/BigEndian.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "VFSManifestReader";
// High bit of a node value. When set, the low 31 bits give the node's extent in bytes, counted
// from the value word itself and including its children; when clear, the node is a leaf and
// occupies just the four bytes of the word.
constexpr uint32_t kInner = 0x80000000u;
// Greater than kMaxChunk, so the byte that ends a name cannot be mistaken for a chunk length.
constexpr uint8_t kNameEnd = 0xff;
constexpr uint32_t kMaxChunk = 63;

// The place is a default argument, so it is evaluated at each call and not inside this helper.
void LogAt(const char* format, uint32_t offset, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddUInt(offset).Emit();
}

// Gives the fewest bytes that can hold the table size itself, not just its last offset: 255 needs
// one byte, 256 two, 65536 three.
uint32_t WidthFor(uint32_t tableSize) {
  if (tableSize < 256) return 1;
  if (tableSize <= 65535) return 2;
  if (tableSize <= 16777215) return 3;
  return 4;
}

// Appends one name chunk: a new component after the open one, or (empty) a
// close of the component before it.
void AppendChunk(Path* name, const uint8_t* bytes, uint32_t length) {
  if (length == 0) {
    // With no earlier component to close, a leading empty chunk becomes an empty component that
    // carries the slash itself.
    if (name->IsEmpty()) {
      *name = Path(PathComponent("", kSeparatorSlash));
    } else {
      *name = *name / Path();
    }
    return;
  }
  // The component is added without a separator, so it stays open until a later chunk closes it.
  // Chunks "a", "b" and an empty one give two components, the second closed.
  PathComponent component;
  component.Assign(reinterpret_cast<const char*>(bytes), length, kSeparatorNone);
  *name = name->IsEmpty() ? Path(component) : *name / Path(component);
}

bool EndsWithSeparator(const Path& path) {
  const uint32_t n = path.ComponentCount();
  return n > 0 && path.GetSeparator(n - 1) != kSeparatorNone;
}

}  // namespace

// The bytes must outlive the reader, because queries read them directly. The constructor cannot
// return the outcome of the header check, so it is kept in valid_.
VFSManifestReader::VFSManifestReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) { ReadHeader(); }

uint32_t VFSManifestReader::Be32(const uint8_t* p) const { return ReadBe(p, 4); }

// Performs no bounds check; callers make sure that width bytes are present. Widths used here are
// one to four, so the narrowing cast loses nothing.
uint32_t VFSManifestReader::ReadBe(const uint8_t* p, uint32_t width) const {
  return static_cast<uint32_t>(Corvanta::BigEndian::Load(p, width));
}

bool VFSManifestReader::ReadHeader() {
  // Stays false through every early return, so a header that fails halfway leaves fields filled in
  // but the reader unusable.
  valid_ = false;
  const uint8_t* h = bytes_;
  if (h == nullptr || size_ < kMinHeaderSize) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "VFS manifest truncated header").Emit();
    return false;
  }
  if (std::memcmp(h, "KVFS", 4) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid magic string in VFS manifest").Emit();
    return false;
  }
  if (h[4] != 1) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "unsupported VFS manifest version %d").AddUInt(h[4]).Emit();
    return false;
  }
  const uint32_t headerSize = h[5];
  if (headerSize < kMinHeaderSize) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid header size %d in VFS manifest").AddUInt(headerSize).Emit();
    return false;
  }
  if (h[6] < 1 || h[6] > 16) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "unsupported E-key size %d in VFS manifest").AddUInt(h[6]).Emit();
    return false;
  }
  if (h[7] < 1 || h[7] > 16) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "unsupported P-key size %d in VFS manifest").AddUInt(h[7]).Emit();
    return false;
  }
  eKeySize_ = h[6];
  pKeySize_ = h[7];
  uint32_t flags = Be32(h + 8);
  // Unknown flag bits only cause a warning and are then masked off, so later tests of flags_ see
  // just the three low bits.
  if (flags & ~7u)
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "unrecognized flags 0x%x in VFS manifest").AddUInt(flags & ~7u).Emit();
  flags_ = flags & 7u;
  pathOffset_ = Be32(h + 12);
  pathSize_ = Be32(h + 16);
  fileOffset_ = Be32(h + 20);
  fileSize_ = Be32(h + 24);
  containerOffset_ = Be32(h + 28);
  containerSize_ = Be32(h + 32);
  maxDepth_ = uint32_t{h[36]} << 8 | h[37];
  // Without the write flag the E-spec table is empty at offset zero. It then passes the bounds
  // check below and gets a reference width of zero.
  eSpecOffset_ = eSpecSize_ = 0;
  if (flags_ & kFlagWrite) {
    // The header must really hold the two words, whatever its size byte says.
    if (headerSize < kWriteHeaderSize || size_ < kWriteHeaderSize) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid header size for write support in VFS manifest").Emit();
      return false;
    }
    eSpecOffset_ = Be32(h + 38);
    eSpecSize_ = Be32(h + 42);
  }
  const uint32_t tables[4][2] = {{pathOffset_, pathSize_},
                                 {fileOffset_, fileSize_},
                                 {containerOffset_, containerSize_},
                                 {eSpecOffset_, eSpecSize_}};
  for (const auto& t : tables) {
    // Adding in 64 bits keeps a large offset plus size from wrapping round to a small number.
    // Later reads rely on this check and only compare against the size of their own table.
    if (uint64_t{t[0]} + t[1] > size_) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "truncated VFS manifest").Emit();
      return false;
    }
  }
  // References are stored at the smallest width that fits the table they point into, so these
  // widths must be known before any span or container entry is decoded.
  refWidth_ = WidthFor(containerSize_);
  eSpecWidth_ = eSpecSize_ == 0 ? 0 : WidthFor(eSpecSize_);
  valid_ = true;
  return true;
}

// --- path table -------------------------------------------------------------

bool VFSManifestReader::ReadName(uint32_t* pos, uint32_t end, Path* name) const {
  const uint8_t* t = PathTable();
  for (;;) {
    // Five bytes is the least that can follow: the end marker and the four-byte value. The first
    // test comes first so that the subtraction cannot wrap.
    if (*pos >= end || end - *pos < 5) {
      LogAt("corrupt VFS node at offset %d in VFS manifest", *pos);
      return false;
    }
    const uint32_t length = t[*pos];
    if (length == kNameEnd) {
      ++*pos;
      return true;
    }
    if (length > kMaxChunk) {
      LogAt("component too large in VFS node at offset %d in VFS manifest", *pos);
      return false;
    }
    if (uint64_t{*pos} + 1 + length + 5 > end) {
      LogAt("corrupt VFS node at offset %d in VFS manifest", *pos);
      return false;
    }
    if (name) AppendChunk(name, t + *pos + 1, length);
    *pos += 1 + length;
  }
}

// Compares one node's name with the path from component i, byte o onwards, and advances both. On
// success pos stands at the first unread chunk or at the end marker, and the caller reads the rest
// with ReadName. On failure i and o may already have moved, so the caller must restore them.
bool VFSManifestReader::MatchName(uint32_t* pos, uint32_t end, const Path& path, uint32_t* i, uint32_t* o,
                                  bool first) const {
  const uint8_t* t = PathTable();
  const uint32_t n = path.ComponentCount();
  uint32_t p = *pos;
  if (p >= end) return false;
  if (!first && t[p] == kNameEnd) {
    // The empty name: the file of the node whose name ends at the path's
    // trailing separator; it consumes that separator.
    if (n == 0 || *i != n - 1 || *o != path.GetComponentLength(n - 1)) return false;
    *i = n;
    *o = 0;
    return true;
  }
  // A child name made of a single empty chunk only closes a component, so it cannot match while
  // the path is partway through one.
  if (!first && p + 1 < end && t[p] == 0 && t[p + 1] == kNameEnd && *i < n && *o != 0 &&
      *o != path.GetComponentLength(*i)) {
    return false;
  }
  // Reached with an empty path: nothing is left to compare, so the whole name is left for the
  // caller to collect as the rest.
  if (*i >= n) return true;
  bool endsAtTrailing = false;
  while (*i < n) {
    const uint32_t length = t[p];
    if (length == kNameEnd) break;
    if (length > kMaxChunk) {
      LogAt("component too large in VFS node at offset %d in VFS manifest", p);
      return false;
    }
    // Demands the length byte, the chunk, an end marker and a value. This is also what makes
    // reading t[p] after the advance below valid.
    if (uint64_t{p} + length + 6 > end) {
      LogAt("corrupt path table at offset %d in VFS manifest", p);
      return false;
    }
    const uint32_t componentLength = path.GetComponentLength(*i);
    // An empty chunk closes a component: never in the middle of one.
    if (length == 0 && *o != 0 && *o != componentLength) return false;
    // The length test must come first, because it keeps the comparison inside the path component.
    if (length > componentLength - *o || std::memcmp(t + p + 1, path.ComponentBytes(*i) + *o, length) != 0) {
      return false;
    }
    p += 1 + length;
    if (*o + length == componentLength) {
      if (*i + 1 < n) {
        if (t[p] == kNameEnd) {
          // An open name: the children continue this component, so the
          // separator after it is theirs to match.
          *o = componentLength;
          break;
        }
        // Another component follows in both the path and this name, so the path's separator here
        // must be a slash.
        if (path.GetSeparator(*i) != kSeparatorSlash) return false;
      } else if (path.GetSeparator(*i) != kSeparatorNone) {
        if (p >= end) {
          LogAt("corrupt path table at offset %d in VFS manifest", p);
          return false;
        }
        // The name stops exactly where the path still has a trailing separator. That is noted here
        // and undone after the loop, since the increment below would otherwise count the component
        // as finished.
        if (t[p] == kNameEnd) {
          endsAtTrailing = true;
        } else if (t[p] == 0 && p + 1 < end && t[p + 1] == kNameEnd) {
          p += 1;  // the empty chunk closing the name matches the trailing separator
        }
      }
      ++*i;
      *o = 0;
    } else {
      *o += length;
      // Chunks of one name are whole components; only the name's last chunk
      // may end inside one (its children continue it).
      if (t[p] != kNameEnd) return false;
    }
  }
  if (endsAtTrailing) {
    // The trailing separator is left for the children (an empty-name child matches it).
    *i = n - 1;
    *o = path.GetComponentLength(n - 1);
  }
  *pos = p;
  return true;
}

// Returns the raw word, so inner nodes come out negative. A stored word of 0xffffffff cannot be
// told apart from the -1 given on failure.
int32_t VFSManifestReader::ReadValue(uint32_t nodeValueOffset) const {
  if (!valid_ || uint64_t{nodeValueOffset} + 4 > pathSize_) {
    LogAt("path node offset %d out of range in VFS manifest", nodeValueOffset);
    return -1;
  }
  return static_cast<int32_t>(Be32(PathTable() + nodeValueOffset));
}

// Descends one level per matching name and skips siblings that do not match. If the path ends
// inside a node's name, the lookup still succeeds and rest receives the remaining components:
// looking up "a" where the name is "a", "b" leaves "b". On failure rest is untouched and
// nodeValueOffset is -1.
int32_t VFSManifestReader::Lookup(const Path& path, Path* rest, int64_t* nodeValueOffset) const {
  if (nodeValueOffset) *nodeValueOffset = -1;
  if (!path.IsValid() || !valid_) return -1;
  if (pathSize_ <= 4) {
    LogAt("corrupt path table at offset %d in VFS manifest", 0);
    return -1;
  }
  const uint8_t* t = PathTable();
  const uint32_t n = path.ComponentCount();
  uint32_t i = 0, o = 0, pos = 0;
  uint32_t limit = pathSize_;
  bool first = true;
  for (;;) {
    if (pos >= limit) return -1;  // no sibling left
    if (limit - pos < 5) {
      LogAt("corrupt path table at offset %d in VFS manifest", pos);
      return -1;
    }
    // Kept because MatchName can consume part of the path before it fails, and the next sibling
    // must start from the same position.
    const uint32_t savedI = i, savedO = o;
    uint32_t p = pos;
    const bool matched = MatchName(&p, limit, path, &i, &o, first);
    Path restName;
    if (!matched) {
      i = savedI;
      o = savedO;
      // The root has no siblings, so a mismatch there ends the search.
      if (first) return -1;
      p = pos;
      if (!ReadName(&p, limit, nullptr)) return -1;
    } else if (!ReadName(&p, limit, &restName)) {
      return -1;
    }
    if (limit - p < 4) {
      LogAt("corrupt path table at offset %d in VFS manifest", p);
      return -1;
    }
    const uint32_t value = Be32(t + p);
    const uint32_t range = value & ~kInner;
    if (!matched) {
      // Distance from this value to the next sibling's name. With p at 10 and a value of
      // 0x80000014, the extent is 20 and the next sibling starts at 30; a leaf at 10 would put it
      // at 14.
      const uint32_t extent = value & kInner ? range : 4;
      if (extent < 4 || uint64_t{p} + extent > limit) {
        LogAt("corrupt VFS node at offset %d in VFS manifest", p);
        return -1;
      }
      pos = p + extent;
      continue;
    }
    // The whole path is used up, so this node is the answer whether it is a leaf or an inner node.
    if (i >= n) {
      if (rest) *rest = restName;
      if (nodeValueOffset) *nodeValueOffset = p;
      return static_cast<int32_t>(value);
    }
    // Path is left over but a leaf has no children. Once a name matches, its later siblings are
    // not tried.
    if (!(value & kInner)) return -1;
    // The children must stay within the parent's extent, and the root's extent must end exactly at
    // the end of the table.
    if (range < 4 || uint64_t{p} + range > limit || (first && p + range != pathSize_)) {
      LogAt("corrupt VFS node at offset %d in VFS manifest", p);
      return -1;
    }
    first = false;
    pos = p + 4;
    limit = p + range;
  }
}

// Finds the value of an inner node's first child when that child has an empty name. The offset is
// moved to the child only on success; leaves and nodes without such a child give -1.
int32_t VFSManifestReader::GetOwnFileEntry(uint32_t* nodeValueOffset) const {
  const int32_t value = ReadValue(*nodeValueOffset);
  if (value == -1 || !(static_cast<uint32_t>(value) & kInner)) return -1;
  const uint32_t range = static_cast<uint32_t>(value) & ~kInner;
  if (uint64_t{*nodeValueOffset} + range > pathSize_) {
    LogAt("corrupt VFS node at offset %d in VFS manifest", *nodeValueOffset);
    return -1;
  }
  // An empty-named child needs nine bytes in all: the node's own value, the end marker and the
  // child's value.
  if (range <= 8 || PathTable()[*nodeValueOffset + 4] != kNameEnd) return -1;
  const uint32_t child = *nodeValueOffset + 5;
  const int32_t own = ReadValue(child);
  if (own != -1) *nodeValueOffset = child;
  return own;
}

// --- file and container-file tables -------------------------------------------

VFSManifestReader::FileEntryInfo VFSManifestReader::GetFileEntryStatus(uint32_t offset) const {
  FileEntryInfo info;
  if (!valid_ || offset >= fileSize_) {
    LogAt("invalid file entry offset %d in VFS manifest", offset);
    return info;
  }
  const uint32_t count = bytes_[fileOffset_ + offset];
  if (count == 0xff) {
    info.status = kDeleted;
    return info;
  }
  if (uint64_t{offset} + FileEntryBytes(count) > fileSize_) {
    LogAt("truncated file entry at offset %d in VFS manifest", offset);
    return info;
  }
  info.status = kPresent;
  info.spanCount = count;
  return info;
}

// Adds up the second word of each span, in 64 bits so that many large spans do not overflow.
// Deleted and invalid entries also give 0, so use GetFileEntryStatus to tell them from an empty
// file.
uint64_t VFSManifestReader::GetFileSize(uint32_t offset) const {
  const FileEntryInfo info = GetFileEntryStatus(offset);
  if (info.status != kPresent) return 0;
  uint64_t total = 0;
  const uint8_t* entry = bytes_ + fileOffset_ + offset + 1;
  for (uint32_t s = 0; s < info.spanCount; ++s) total += Be32(entry + s * (8 + refWidth_) + 4);
  return total;
}

VFSManifestReader::Span VFSManifestReader::GetSpan(uint32_t offset, uint32_t index) const {
  if (!valid_ || offset >= fileSize_) {
    LogAt("invalid file entry offset %d in VFS manifest", offset);
    return {};
  }
  const uint32_t count = bytes_[fileOffset_ + offset];
  if (count == 0xff) {
    LogAt("requested span of deleted file at offset %d", offset);
    return {};
  }
  if (index >= count) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "span index %d out of bounds for file at offset %d")
        .AddUInt(index)
        .AddUInt(offset)
        .Emit();
    return {};
  }
  if (uint64_t{offset} + FileEntryBytes(count) > fileSize_) {
    LogAt("truncated file entry at offset %d in VFS manifest", offset);
    return {};
  }
  // A span is two four-byte words followed by a reference of refWidth_ bytes, so with a width of 2
  // span 3 starts 30 bytes after the count byte.
  const uint8_t* s = bytes_ + fileOffset_ + offset + 1 + index * (8 + refWidth_);
  return {Be32(s), Be32(s + 4), ReadBe(s + 8, refWidth_)};
}

// Decodes fields whose positions depend on the header's key sizes and flags. If next is given, it
// receives the offset of the following entry, or 0 when this is the last one or the entry is bad;
// 0 is unambiguous because an entry is never empty.
VFSManifestReader::ContainerFileEntry VFSManifestReader::GetContainerFileEntry(uint32_t offset, uint32_t* next) const {
  // With a 9-byte E-key, no E-spec and both optional fields, this is 9 + 4 + 0 + 4 + 16 + 1 = 34
  // bytes. GetPatchRecord repeats the sum, so the two must change together.
  const uint32_t fixed =
      eKeySize_ + 4 + eSpecWidth_ + 4 + (flags_ & kFlagCKey ? 16 : 0) + (flags_ & kFlagPatch ? 1 : 0);
  if (!valid_ || uint64_t{offset} + fixed > containerSize_) {
    LogAt("invalid container file entry offset %d in VFS manifest", offset);
    return {};
  }
  const uint8_t* e = bytes_ + containerOffset_ + offset;
  ContainerFileEntry entry;
  entry.eKey = Key(e, eKeySize_);
  const uint8_t* p = e + eKeySize_;
  entry.eSize = Be32(p);
  p += 4;
  entry.eSpec = eSpecWidth_ == 0 ? kNone : ReadBe(p, eSpecWidth_);
  p += eSpecWidth_;
  entry.cSize = Be32(p);
  p += 4;
  if (flags_ & kFlagCKey) {
    entry.cKey = Key(p, 16);
    p += 16;
  }
  if (flags_ & kFlagPatch) entry.patchRecordCount = *p;
  if (next) {
    // The patch records come after the fixed part and must be stepped over to reach the next
    // entry. Their extent is checked here only when next is wanted; GetPatchRecord does its own
    // check.
    const uint64_t end = uint64_t{offset} + fixed + uint64_t{entry.patchRecordCount} * (eKeySize_ + pKeySize_ + 9);
    if (end > containerSize_) {
      LogAt("invalid container file entry offset %d in VFS manifest", offset);
      *next = 0;
      return {};
    }
    *next = end == containerSize_ ? 0 : static_cast<uint32_t>(end);
  }
  return entry;
}

VFSManifestReader::PatchRecord VFSManifestReader::GetPatchRecord(uint32_t offset, uint32_t index) const {
  if (!valid_ || !(flags_ & kFlagPatch)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "request for patch record in VFS manifest not supporting patching").Emit();
    return {};
  }
  const uint32_t fixed = eKeySize_ + 4 + eSpecWidth_ + 4 + (flags_ & kFlagCKey ? 16 : 0) + 1;
  // Two keys, two four-byte sizes and a flag byte: keys of 9 bytes each make 27, with the flags at
  // index 26.
  const uint32_t recordSize = eKeySize_ + pKeySize_ + 9;
  if (uint64_t{offset} + fixed > containerSize_) {
    LogAt("invalid container file entry offset %d in VFS manifest", offset);
    return {};
  }
  const uint8_t* e = bytes_ + containerOffset_ + offset;
  // The record count is the last byte of the fixed part, directly before the first record.
  const uint32_t count = e[fixed - 1];
  if (uint64_t{offset} + fixed + uint64_t{count} * recordSize > containerSize_) {
    LogAt("invalid container file entry offset %d in VFS manifest", offset);
    return {};
  }
  if (index >= count) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "record index %d out of bounds for container file entry at offset %d")
        .AddUInt(index)
        .AddUInt(offset)
        .Emit();
    return {};
  }
  const uint8_t* r = e + fixed + index * recordSize;
  PatchRecord record;
  record.baseEKey = Key(r, eKeySize_);
  record.baseSize = Be32(r + eKeySize_);
  record.patchKey = Key(r + eKeySize_ + 4, pKeySize_);
  record.patchSize = Be32(r + eKeySize_ + 4 + pKeySize_);
  record.flags = r[eKeySize_ + 8 + pKeySize_];
  return record;
}

std::string VFSManifestReader::GetESpec(uint32_t offset) const {
  if (!valid_ || offset >= eSpecSize_) {
    LogAt("invalid E-spec entry offset %d in VFS manifest", offset);
    return {};
  }
  const char* start = reinterpret_cast<const char*>(bytes_ + eSpecOffset_ + offset);
  // The search stops at the end of the table, so an unterminated last string is reported and not
  // read past.
  const void* nul = std::memchr(start, 0, eSpecSize_ - offset);
  if (nul == nullptr) {
    LogAt("E-spec entry at offset %d not null-terminated in VFS manifest", offset);
    return {};
  }
  return std::string(start, static_cast<const char*>(nul));
}

// --- walk -------------------------------------------------------------------

bool VFSManifestReader::WalkInit(WalkState* state, uint32_t nodeValueOffset, const Path& startName) const {
  if (!valid_ || nodeValueOffset >= pathSize_) {
    LogAt("path offset %d out of range in VFS manifest", nodeValueOffset);
    return false;
  }
  const int32_t value = ReadValue(nodeValueOffset);
  if (value == -1) return false;
  const uint32_t v = static_cast<uint32_t>(value);
  const uint64_t end = uint64_t{nodeValueOffset} + (v & kInner ? v & ~kInner : 4);
  // The second test rejects an inner extent under four bytes, which would not even cover the value
  // word.
  if (end > pathSize_ || end < uint64_t{nodeValueOffset} + 4) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "node end offset out of bounds in VFS manifest").Emit();
    return false;
  }
  state->path = startName;
  state->reported = 0;
  // One entry for the starting node plus one per level below it: a depth of 3 allows 4 entries.
  state->capacity = maxDepth_ + 1;
  state->stack.clear();
  state->stack.reserve(state->capacity < 64 ? 64 : state->capacity);
  state->stack.push_back({nodeValueOffset, static_cast<uint32_t>(end), false, {0, 0, startName.ComponentCount(), 0}});
  return true;
}

bool VFSManifestReader::WalkInitAtRoot(WalkState* state) const {
  if (!valid_) return false;
  Path name;
  uint32_t pos = 0;
  if (!ReadName(&pos, pathSize_, &name)) return false;
  return WalkInit(state, pos, name);
}

// Yields one path per call. True with an invalid name means the walk is finished, while false
// means the table is corrupt. skipChildren passes over the subtree of the node on top of the stack
// and is cleared after one step, so nodes reached later in the same call are still entered.
bool VFSManifestReader::WalkNext(WalkState* state, Path* name, bool skipChildren) const {
  for (;;) {
    if (state->stack.empty()) {
      *name = Path::MakeInvalid();
      return true;
    }
    WalkEntry& top = state->stack.back();
    if (top.node == top.end) {
      state->stack.pop_back();
      continue;
    }
    const int32_t read = ReadValue(top.node);
    if (read == -1) return false;
    const uint32_t value = static_cast<uint32_t>(read);
    const bool inner = value & kInner;
    const uint32_t range = value & ~kInner;
    const uint32_t n = state->path.ComponentCount();
    const uint32_t t = EndsWithSeparator(state->path) ? 1 : 0;
    // Reports a node's name one component at a time. An inner node's last component is held back
    // unless a separator closes it, because children may continue it: an inner "a/b" yields only
    // "a", while "a/b/" yields both, and a leaf "a/b" also yields both.
    if (state->reported + (inner ? 1 : 0) < n + t && state->reported < n) {
      ++state->reported;
      *name = state->path.Head(static_cast<int>(state->reported));
      return true;
    }
    if (inner && range < 4) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "corrupt path table in VFS manifest").Emit();
      return false;
    }
    // A visited inner node is one whose children have just been popped, so the walk moves on to
    // its sibling instead of entering it again.
    const bool descend = !skipChildren && inner && !top.visited;
    uint32_t next, limit;
    if (descend) {
      next = top.node + 4;
      limit = top.node + range;
      if (uint64_t{top.node} + range > top.end) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "corrupt path table in VFS manifest").Emit();
        return false;
      }
    } else {
      const uint64_t after = uint64_t{top.node} + (inner ? range : 4);
      if (after > top.end) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "corrupt path table in VFS manifest").Emit();
        return false;
      }
      next = static_cast<uint32_t>(after);
      limit = top.end;
    }
    Path nextName;
    // Equal to limit when there is nothing further at this level, which makes the entry's node
    // equal its end, so the next pass pops it.
    uint32_t nextValue = limit;
    if (next < limit) {
      uint32_t pos = next;
      if (!ReadName(&pos, limit, &nextName)) return false;
      if (limit - pos < 4) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "corrupt path table in VFS manifest").Emit();
        return false;
      }
      nextValue = pos;
    }
    if (descend) {
      if (state->stack.size() >= state->capacity) {
        // Deeper than the header said: refuse rather than grow without bound.
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "corrupt path table in VFS manifest").Emit();
        return false;
      }
      // Must be set before the push, so that the parent is stepped over once its children are
      // done.
      top.visited = true;
      PathFragment fragment{};
      if (next < limit) {
        fragment = state->path.AppendFragment(nextName);
        if (!state->path.IsValid()) return false;
      } else {
        fragment = {n, 0, n, 0};
      }
      state->stack.push_back({nextValue, limit, false, fragment});
    } else {
      // Takes this node's part off the shared path before the sibling's name is appended. It also
      // happens when no sibling follows, so the parent finds its own path again after the pop.
      if (!state->path.RemoveFragment(top.fragment)) return false;
      // Moves the count back to the first component of the removed name, so the sibling's
      // components are reported while the prefix shared with the parent is not repeated.
      state->reported = top.fragment.first;
      top.node = nextValue;
      top.visited = false;
      if (next < limit) {
        top.fragment = state->path.AppendFragment(nextName);
        if (!state->path.IsValid()) return false;
      } else {
        const uint32_t count = state->path.ComponentCount();
        top.fragment = {count, 0, count, 0};
      }
    }
    skipChildren = false;
  }
}

}  // namespace kavo
