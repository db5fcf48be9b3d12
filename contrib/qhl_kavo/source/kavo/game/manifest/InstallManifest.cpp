/*
 * Reads, checks and writes a manifest of installable files, each with a path, a content key, a
 * size and a set of tags. The binary form is a ten-byte header, the tag table and then one record
 * per entry; the text form is described by registered columns. Entries and tags are separate and
 * joined by the entry's index, which is its bit position in each tag. Writing validates first, so
 * a manifest with a bad or ambiguous path yields no bytes.
 */
#include "kavo/manifest/InstallManifest.h"

#include <cstring>
#include <map>
#include <set>

#include "base/log/crv/Level.h"
#include "base/log/crv/Record.h"
#include "base/string/BigEndian.h"
#include "kavo/manifest/InstallPath.h"

namespace kavo {
namespace {

constexpr char kChannel[] = "InstallManifest";

void LogError(const char* text, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, text, where).Emit();
}

}  // namespace

InstallManifest::InstallManifest() { RegisterColumns(); }

InstallManifest::InstallManifest(uint32_t count, const Tags& definitions) {
  RegisterColumns();
  tags_ = definitions.CopyWithoutBits();
  // Only the definitions are taken over: the entry count goes back to zero here, and SetEntryCount
  // then applies the count of this manifest.
  tags_.SetEntryCount(0, false);
  SetEntryCount(count);
}

InstallManifest::InstallManifest(InstallManifest&& other) noexcept : TaggedManifest(std::move(other)) {
  // The new object registers columns for itself, as rows cannot be read or written without them.
  RegisterColumns();
}

void InstallManifest::RegisterColumns() {
  using E = InstallEntry;
  rw_.AddField("CKey", &E::contentKey, PSV_REQUIRED);
  rw_.AddField("CSize", &E::contentSize, PSV_REQUIRED);
  rw_.AddField("EKey", &E::encodedKey, 0);
  rw_.AddField("ESize", &E::encodedSize, 0);
  AddTagsField("Tags", 0);
  rw_.AddField("Install", &E::installPath, PSV_REQUIRED);
}

// Returns the number of bytes used, or 0 if the input is refused. Bytes after the last record are
// left alone. A manifest with no entries is refused too, although WriteBinary can produce one.
size_t InstallManifest::ParseBinary(const uint8_t* data, size_t length) {
  if (!data || length < kHeaderSize || data[0] != kMagic[0] || data[1] != kMagic[1] || data[2] != kVersion) return 0;
  const size_t keySize = data[3];
  const uint32_t tagCount = Corvanta::BigEndian::Load16(data + 4);
  const uint32_t entryCount = Corvanta::BigEndian::Load32(data + 6);
  if (entryCount == 0 || keySize > Key::kMaxSize) return 0;

  // Tags and entries are built in locals and moved into the members at the end, so a refused input
  // leaves the manifest as it was.
  Tags tags;
  size_t tagBytes = tags.ParseBinary(data + kHeaderSize, length - kHeaderSize, tagCount, entryCount);
  if (tagBytes == 0) return 0;

  // Every record takes at least a zero byte, the key and the size, so the
  // bytes left bound the count before anything is sized from it.
  size_t at = kHeaderSize + tagBytes;
  const uint64_t minRecord = 1 + keySize + kSizeFieldSize;
  // With 16-byte keys a record takes at least 1 + 16 + 4 = 21 bytes, so 8192 bytes left allow at
  // most 390 entries. Dividing avoids a product that could overflow.
  if (uint64_t{entryCount} > (length - at) / minRecord) return 0;

  std::vector<InstallEntry> entries(entryCount);
  for (uint32_t i = 0; i < entryCount; ++i) {
    // The search stops at the end of the input; with no bytes left it finds nothing and the record
    // is refused.
    const void* zero = std::memchr(data + at, 0, length - at);
    if (!zero) return 0;
    size_t pathEnd = static_cast<const uint8_t*>(zero) - data;
    size_t next = pathEnd + 1;
    // The zero lies inside the input, so next is at most length and the subtraction cannot wrap.
    if (length - next < keySize + kSizeFieldSize) return 0;
    InstallEntry& e = entries[i];
    e.index = i;
    e.installPath.assign(reinterpret_cast<const char*>(data + at), pathEnd - at);
    e.contentKey.Assign(data + next, keySize);
    e.contentSize = Corvanta::BigEndian::Load32(data + next + keySize);
    at = next + keySize + kSizeFieldSize;
  }
  tags_ = std::move(tags);
  entries_ = std::move(entries);
  entryCount_ = entryCount;
  return at;
}

// Returns the full size, or 0 on failure. With no buffer or too small a one, nothing is written
// and encodingSpec stays untouched, so a caller can ask for the size first.
uint64_t InstallManifest::WriteBinary(uint8_t* buffer, uint64_t capacity, std::string* encodingSpec) {
  std::string bad;
  if (!Validate(&bad)) {
    LogError("install manifest contains ambiguous entries");
    return 0;
  }
  const uint64_t tagBytes = tags_.WriteBinary(nullptr, 0);
  uint64_t entryBytes = 0;
  for (const InstallEntry& e : entries_) entryBytes += e.installPath.size() + 1 + kWrittenKeySize + kSizeFieldSize;
  const uint64_t headAndTags = kHeaderSize + tagBytes;
  const uint64_t size = headAndTags + entryBytes;
  if (!buffer || capacity < size) return size;

  // The header holds the tag count in two bytes.
  if (tags_.TagCount() > 0xffff) {
    LogError("error creating tag table");
    return 0;
  }
  uint8_t* p = buffer;
  *p++ = kMagic[0];
  *p++ = kMagic[1];
  *p++ = kVersion;
  *p++ = kWrittenKeySize;
  p = Corvanta::BigEndian::Store(p, 2, tags_.TagCount());
  p = Corvanta::BigEndian::Store(p, 4, entries_.size());
  if (tags_.WriteBinary(p, tagBytes) != tagBytes) {
    LogError("error creating tag table");
    return 0;
  }
  p += tagBytes;
  for (const InstallEntry& e : entries_) {
    std::memcpy(p, e.installPath.data(), e.installPath.size());
    p += e.installPath.size();
    *p++ = 0;
    // Key storage past the key's size is zero, so a shorter key pads itself.
    std::memcpy(p, e.contentKey.bytes, kWrittenKeySize);
    p += kWrittenKeySize;
    // The size field has four bytes, so only the low 32 bits are kept: 0x1fffffffe is written as
    // 0xfffffffe.
    p = Corvanta::BigEndian::Store(p, 4, e.contentSize & 0xffffffffu);
  }
  if (encodingSpec) {
    *encodingSpec = entries_.empty() ? std::string("z")
                                     : "b:{" + std::to_string(headAndTags) + "=z," + std::to_string(entryBytes) + "=n}";
  }
  return size;
}

// Sets path only on failure, to the offending path or to empty if that is what is wrong.
bool InstallManifest::Validate(std::string* path) const {
  const uint32_t inclusionGroups = tags_.CountInclusionGroups();
  std::map<std::string, std::set<uint32_t>> seen;  // path -> inclusion tags used so far
  // Room for the entry's own tags and, behind them, as many added ones.
  std::vector<uint32_t> list(2 * static_cast<size_t>(tags_.TagCount()));
  for (const InstallEntry& e : entries_) {
    if (e.installPath.empty()) {
      if (path) path->clear();
      return false;
    }
    if (!ValidateInstallPath(e.installPath)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "unsafe installPath entry for file '%s'")
          .AddString(e.installPath.c_str())
          .Emit();
      if (path) *path = e.installPath;
      return false;
    }
    // Entries beyond the tag table or without any tag skip the collision check, but their path has
    // been checked by now.
    if (e.index >= tags_.EntryCount()) continue;
    uint32_t count = tags_.TagsOfEntry(e.index, list.data(), tags_.TagCount());
    if (count == 0) continue;
    // A group the entry says nothing about does not restrict it, so the tags of that group are
    // added and can collide as well.
    count += tags_.AddMissingInclusionTags(list.data(), count, list.data() + count);
    std::set<uint32_t>& used = seen[e.installPath];
    std::set<uint32_t> colliding;
    for (uint32_t i = 0; i < count; ++i) {
      const Tag& tag = tags_.AllTags()[list[i]];
      const TagGroup& group = tags_.GroupOf(tag);
      if (!group.IsInclusion()) continue;
      if (!used.insert(tag.index).second) colliding.insert(group.TypeId());
    }
    // Two entries can meet in one installation only if they share a tag in every inclusion group.
    // Given a platform and a language group, the same path for one platform in two languages
    // collides in one group of two and is allowed.
    if (inclusionGroups > 0 && colliding.size() == inclusionGroups) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "ambiguous installPath entry for file '%s'")
          .AddString(e.installPath.c_str())
          .Emit();
      if (path) *path = e.installPath;
      return false;
    }
  }
  return true;
}

}  // namespace kavo
