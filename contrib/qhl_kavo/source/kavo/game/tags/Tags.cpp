/*
 * Keeps named tags in inclusion and exclusion groups, with one bit per entry for each tag, and
 * evaluates text queries over those bits. A table is defined either from text, through
 * ParseDefinitions and AllocateIds, or from records read by ParseBinary; after that no group can
 * be added. A tag's index is its position in tags_, and the groups, selections and parsed queries
 * all refer to tags by that index. Entry operations change the bit sets of all tags together, so
 * that they keep matching the shared entry count.
 */
#include "kavo/tags/Tags.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/log/crv/Level.h"
#include "base/log/crv/Record.h"
#include "kavo/Bits.h"
#include "kavo/ParseUInt.h"

namespace kavo {
namespace {

constexpr char kChannel[] = "Tags";
constexpr char kTagPrefix[] = "tag-";
constexpr size_t kTagPrefixLength = sizeof(kTagPrefix) - 1;
// AllocateIds stops one short of the end of each range, while KindOfTypeId also accepts the last
// id when it is read from binary data.
constexpr uint32_t kLastAssignedInclusionId = kLastInclusionTypeId - 1;
constexpr uint32_t kLastAssignedExclusionId = kLastExclusionTypeId - 1;

// Takes 64 bits so that adding 7 cannot wrap for a count near the 32-bit maximum. 13 entries need
// 2 bytes.
uint64_t BitBytes(uint64_t entries) { return (entries + 7) / 8; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsQuerySpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Several spellings map to one kind, and FormatDefinitions writes just "group" or "xgroup", so the
// original spelling is not kept.
uint32_t KindOfGroupType(const std::string& type) {
  static const char* const kInclusion[] = {"group", "inclusion", "include"};
  static const char* const kExclusion[] = {"xgroup", "exgroup", "egroup", "exclusion", "exclude"};
  for (const char* t : kInclusion)
    if (type == t) return TAG_GROUP_INCLUSION;
  for (const char* t : kExclusion)
    if (type == t) return TAG_GROUP_EXCLUSION;
  return TAG_GROUP_NONE;
}

uint32_t KindOfTypeId(uint32_t id) {
  if (id >= kFirstInclusionTypeId && id <= kLastInclusionTypeId) return TAG_GROUP_INCLUSION;
  if (id >= kFirstExclusionTypeId && id <= kLastExclusionTypeId) return TAG_GROUP_EXCLUSION;
  return TAG_GROUP_NONE;
}

// The resize sets only whole new bytes; new bits that share the old last byte are set by
// FillBitRange. Entry 0 is the highest bit of byte 0: for 13 entries, 13 % 8 = 5 and the mask is
// 0xf8, which keeps the top five bits of the last byte.
void ResizeBits(std::vector<uint8_t>& bits, uint32_t oldCount, uint32_t newCount, bool fill) {
  bits.resize(BitBytes(newCount), fill ? 0xff : 0x00);
  if (newCount > oldCount) FillBitRange(bits.data(), oldCount, newCount, fill);
  // Spare bits of the last byte stay clear so that tables compare by bytes.
  if (newCount % 8) bits.back() &= static_cast<uint8_t>(0xff00 >> (newCount % 8));
}

void Error(const char* format, const char* arg, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddString(arg).Emit();
}

}  // namespace

// Spaces, commas, ':' and '?' are refused, and these are what ParseQuery splits on, so a valid
// name can always be written in a query.
bool IsValidTagName(const char* name, size_t length) {
  if (!name || length == 0) return false;
  if (!IsLetter(name[0]) && name[0] != '_') return false;
  for (size_t i = 1; i < length; ++i) {
    char c = name[i];
    if (!IsLetter(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool IsValidTagName(const char* name) { return name && IsValidTagName(name, std::strlen(name)); }

// All names are checked before the first is added, so a refused call changes nothing. Names are
// kept sorted and unique, with indices_ running parallel to them. Once a type id is set the call
// is refused, because new names would shift the positions that the indices belong to.
bool TagGroup::AddTags(const char* const* names, size_t count) {
  if (typeId_ != 0) return false;
  for (size_t i = 0; i < count; ++i)
    if (!IsValidTagName(names[i])) return false;
  names_.insert(names_.end(), names, names + count);
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  indices_.assign(names_.size(), kNoTagIndex);
  return true;
}

bool TagGroup::AddTags(const std::vector<std::string>& names) {
  std::vector<const char*> texts;
  texts.reserve(names.size());
  for (const std::string& n : names) texts.push_back(n.c_str());
  return AddTags(texts.data(), texts.size());
}

// An id can be set once, and only from the range that belongs to the group's kind.
bool TagGroup::SetTypeId(uint32_t id) {
  if (typeId_ != 0 || kind_ == TAG_GROUP_NONE || KindOfTypeId(id) != kind_) return false;
  typeId_ = id;
  return true;
}

// The copy keeps the entry count but its bit sets are empty. WriteBinary and EvaluateQuery read
// missing bytes as clear; the functions that test or set single bits need the sets sized first.
Tags Tags::CopyWithoutBits() const {
  Tags copy;
  copy.groups_ = groups_;
  copy.entryCount_ = entryCount_;
  copy.defined_ = defined_;
  copy.tags_.reserve(tags_.size());
  for (const Tag& t : tags_) copy.tags_.push_back(Tag{t.name, t.index, t.group, {}});
  return copy;
}

// The pointer leads into groups_ and is good only until the next group is added. An inclusion and
// an exclusion group may share a name, since the kind is compared too.
TagGroup* Tags::GetOrAddGroup(uint32_t kind, const char* name) {
  if (defined_ || kind == TAG_GROUP_NONE || kind > TAG_GROUP_EXCLUSION || !IsValidTagName(name)) return nullptr;
  for (TagGroup& g : groups_)
    if (g.kind_ == kind && g.name_ == name) return &g;
  groups_.emplace_back(kind, name);
  return &groups_.back();
}

// Entries without the tag prefix are skipped. On failure the table stays undefined, but groups
// added before the bad entry remain.
bool Tags::ParseDefinitions(const ConfigEntries& entries) {
  if (defined_) return false;
  for (const ConfigEntry& entry : entries.Entries()) {
    if (entry.name.compare(0, kTagPrefixLength, kTagPrefix) != 0) continue;
    // The first dash after the prefix ends the type, so later dashes belong to the name:
    // "tag-group-Platform" gives "group" and "Platform".
    size_t dash = entry.name.find('-', kTagPrefixLength);
    if (dash == std::string::npos) {
      Error("missing tag group name in tag definition '%s'", entry.name.c_str());
      return false;
    }
    std::string type = entry.name.substr(kTagPrefixLength, dash - kTagPrefixLength);
    uint32_t kind = KindOfGroupType(type);
    if (kind == TAG_GROUP_NONE) {
      Error("unrecognized tag group type '%s'", type.c_str());
      return false;
    }
    std::string name = entry.name.substr(dash + 1);
    if (!IsValidTagName(name.c_str())) {
      Error("invalid tag group name '%s'", name.c_str());
      return false;
    }
    if (entry.values.empty()) continue;
    TagGroup* group = GetOrAddGroup(kind, name.c_str());
    if (!group || !group->AddTags(entry.values)) {
      Error("invalid tags specified for tag group '%s'", name.c_str());
      return false;
    }
  }
  if (!AllocateIds()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error allocating tag IDs").Emit();
    return false;
  }
  // An entry count set earlier wins over the header. A missing or unreadable num-entries is no
  // error and leaves the count at 0.
  if (entryCount_ == 0) {
    const ConfigEntry* numEntries = entries.Find("num-entries");
    uint32_t count = 0;
    if (numEntries && !numEntries->values.empty() && !numEntries->values[0].empty() &&
        ParseUInt32(numEntries->values[0].c_str(), &count)) {
      if (count == 0) {
        CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "value 0 for 'num-entries' in manifest header").Emit();
      } else {
        SetEntryCount(count, false);
      }
    }
  }
  return true;
}

// Groups that came from ParseBinary are written under their made-up names, as the binary form
// carries none.
void Tags::FormatDefinitions(ConfigEntries& entries) const {
  char name[512];
  for (const TagGroup& g : groups_) {
    std::snprintf(name, sizeof(name), "tag-%s-%s", g.IsInclusion() ? "group" : "xgroup", g.Name().c_str());
    entries.Set(ConfigEntry{name, g.Names()});
  }
}

// Numbers tags group by group, in name order within a group: Platform {OSX, Windows} and Locale
// {deDE, enUS} get 0 to 3. The work is done on copies that replace the members at the end, so a
// failure changes nothing. Groups without tags get no id.
bool Tags::AllocateIds() {
  if (defined_) return false;
  std::vector<Tag> tags;
  std::vector<TagGroup> groups = groups_;
  uint32_t nextInclusion = kFirstInclusionTypeId;
  uint32_t nextExclusion = kFirstExclusionTypeId;
  std::vector<std::string> allNames;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    TagGroup& g = groups[gi];
    if (g.names_.empty()) continue;
    uint32_t id;
    if (g.IsInclusion()) {
      if (nextInclusion > kLastAssignedInclusionId) return false;
      id = nextInclusion++;
    } else {
      if (nextExclusion > kLastAssignedExclusionId) return false;
      id = nextExclusion++;
    }
    if (!g.SetTypeId(id)) return false;
    for (size_t ni = 0; ni < g.names_.size(); ++ni) {
      uint32_t index = static_cast<uint32_t>(tags.size());
      tags.push_back(Tag{g.names_[ni], index, static_cast<uint32_t>(gi), {}});
      g.indices_[ni] = index;
      allNames.push_back(g.names_[ni]);
    }
  }
  // Names must be unique across all groups, because FindTag and queries look a tag up by name
  // alone.
  std::sort(allNames.begin(), allNames.end());
  if (std::adjacent_find(allNames.begin(), allNames.end()) != allNames.end()) return false;
  for (Tag& t : tags) ResizeBits(t.bits, 0, entryCount_, false);
  groups_ = std::move(groups);
  tags_ = std::move(tags);
  defined_ = true;
  return true;
}

// Reads records of a zero-terminated name, a big-endian 16-bit type id and the tag's bits, and
// returns the bytes used. It may replace an already defined table, and does so only after all
// checks, so a failure leaves the old one. A return of 0 means failure, except for a tag count of
// 0, which succeeds with an empty table.
size_t Tags::ParseBinary(const uint8_t* data, size_t length, uint32_t tagCount, uint32_t entryCount) {
  if (tagCount == 0) {
    groups_.clear();
    tags_.clear();
    entryCount_ = entryCount;
    defined_ = true;
    return 0;
  }
  const uint64_t bitBytes = BitBytes(entryCount);
  std::vector<Tag> tags;
  std::vector<uint32_t> typeIds;  // per record
  size_t at = 0;
  for (uint32_t i = 0; i < tagCount; ++i) {
    const void* zero = at < length ? std::memchr(data + at, 0, length - at) : nullptr;
    if (!zero) return 0;
    size_t nameEnd = static_cast<const uint8_t*>(zero) - data;
    size_t next = nameEnd + 1;
    // Subtracting step by step avoids a sum that could wrap. For 13 entries, 2 id bytes and 2 bit
    // bytes must follow the name.
    if (length - next < 2 || length - next - 2 < bitBytes) return 0;
    Tag tag;
    tag.name.assign(reinterpret_cast<const char*>(data + at), nameEnd - at);
    tag.index = i;
    uint32_t typeId = (uint32_t{data[next]} << 8) | data[next + 1];
    if (KindOfTypeId(typeId) == TAG_GROUP_NONE) return 0;
    tag.bits.assign(data + next + 2, data + next + 2 + bitBytes);
    typeIds.push_back(typeId);
    tags.push_back(std::move(tag));
    at = next + 2 + bitBytes;
  }

  // Groups come out in ascending id order, whatever the order of the records, while tag indices
  // follow the records.
  std::vector<uint32_t> distinct = typeIds;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  std::vector<TagGroup> groups;
  groups.reserve(distinct.size());
  std::map<std::string, uint32_t> recordOfName;  // name -> record; first group wins
  for (size_t gi = 0; gi < distinct.size(); ++gi) {
    uint32_t id = distinct[gi];
    uint32_t kind = KindOfTypeId(id);
    char name[16];
    std::snprintf(name, sizeof(name), kind == TAG_GROUP_INCLUSION ? "i-id-%x" : "x-id-%x", id);
    TagGroup group(kind, name);
    std::vector<uint32_t> records;
    for (uint32_t r = 0; r < tagCount; ++r)
      if (typeIds[r] == id) records.push_back(r);
    std::vector<const char*> names;
    for (uint32_t r : records)
      if (IsValidTagName(tags[r].name.c_str())) names.push_back(tags[r].name.c_str());
    group.AddTags(names.data(), names.size());
    // Names that are not valid were left out above and repeated ones were merged by AddTags, so
    // either makes the group smaller than its records and is refused here.
    if (group.names_.size() < records.size()) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "duplicate tag in binary tag set, group 0x%x").AddUInt(id).Emit();
      return 0;
    }
    for (size_t ni = 0; ni < group.names_.size(); ++ni) {
      uint32_t record = kNoTagIndex;
      // AddTags sorted the names, so each one's record has to be found again.
      for (uint32_t r : records)
        if (tags[r].name == group.names_[ni]) record = r;
      if (!recordOfName.emplace(group.names_[ni], record).second) {
        Error("duplicate tag in binary tag set, tag '%s'", group.names_[ni].c_str());
        return 0;
      }
      group.indices_[ni] = record;
      tags[record].group = static_cast<uint32_t>(gi);
    }
    // Set last, because AddTags refuses a group that already has an id.
    group.typeId_ = id;
    groups.push_back(std::move(group));
  }
  groups_ = std::move(groups);
  tags_ = std::move(tags);
  entryCount_ = entryCount;
  defined_ = true;
  return at;
}

// Returns the size needed whether or not it wrote anything, so a call with a null buffer asks for
// the size, and a result above the capacity means nothing was written. The tag "OSX" with 13
// entries takes 3 + 1 + 2 + 2 = 8 bytes. Tags go out in index order, so ParseBinary gives them the
// same indices.
uint64_t Tags::WriteBinary(uint8_t* buffer, uint64_t capacity) const {
  const uint64_t bitBytes = BitBytes(entryCount_);
  uint64_t size = 0;
  for (const Tag& t : tags_) size += t.name.size() + 1 + 2 + bitBytes;
  if (!buffer || capacity < size) return size;
  uint8_t* p = buffer;
  for (const Tag& t : tags_) {
    std::memcpy(p, t.name.data(), t.name.size());
    p += t.name.size();
    *p++ = 0;
    uint32_t typeId = groups_.empty() ? 0 : groups_[t.group].TypeId();
    *p++ = static_cast<uint8_t>(typeId >> 8);
    *p++ = static_cast<uint8_t>(typeId);
    size_t have = std::min<uint64_t>(t.bits.size(), bitBytes);
    std::memcpy(p, t.bits.data(), have);
    std::memset(p + have, 0, bitBytes - have);
    p += bitBytes;
  }
  return size;
}

// The fill value applies to entries beyond the old count; existing ones keep their bits.
void Tags::SetEntryCount(uint32_t count, bool fill) {
  for (Tag& t : tags_) ResizeBits(t.bits, entryCount_, count, fill);
  entryCount_ = count;
}

void Tags::ReserveEntries(uint32_t count) {
  for (Tag& t : tags_) t.bits.reserve(BitBytes(count));
}

// The position may equal the entry count, which appends. With 5 entries and position 2, the set
// first grows to 6 bits, bits 2 to 4 move to 3 to 5, and bit 2, which still holds its old value,
// is cleared.
void Tags::InsertEntry(uint32_t position) {
  for (Tag& t : tags_) {
    ResizeBits(t.bits, entryCount_, entryCount_ + 1, false);
    MoveBits(t.bits.data(), position, entryCount_, position + 1);
    SetBit(t.bits.data(), position, false);
  }
  // Changed after the loop, since each tag's set is resized from the old count.
  ++entryCount_;
}

// The position must be below the entry count. The bits move down before the set shrinks, or the
// last entry's bit would be lost.
void Tags::RemoveEntry(uint32_t position) {
  for (Tag& t : tags_) {
    MoveBits(t.bits.data(), position + 1, entryCount_, position);
    ResizeBits(t.bits, entryCount_, entryCount_ - 1, false);
  }
  --entryCount_;
}

// Compares exact bytes and length, so the name needs no terminator; ParseQuery relies on that for
// words inside its text.
const Tag* Tags::FindTag(const char* name, size_t length) const {
  if (!name) return nullptr;
  for (const Tag& t : tags_)
    if (t.name.size() == length && std::memcmp(t.name.data(), name, length) == 0) return &t;
  return nullptr;
}

const Tag* Tags::FindTag(const char* name) const { return name ? FindTag(name, std::strlen(name)) : nullptr; }

const TagGroup* Tags::FindGroupById(uint32_t typeId, uint32_t* position) const {
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].TypeId() == typeId) {
      if (position) *position = static_cast<uint32_t>(i);
      return &groups_[i];
    }
  }
  return nullptr;
}

// Returns the full number of tags even when it exceeds the capacity, in which case only the first
// ones are stored.
uint32_t Tags::TagsOfEntry(uint32_t entry, uint32_t* out, uint32_t capacity) const {
  uint32_t count = 0;
  for (const Tag& t : tags_) {
    if (!TestBit(t.bits.data(), entry)) continue;
    if (count < capacity) out[count] = t.index;
    ++count;
  }
  return count;
}

// Only sets bits and does not check the indices, which must be below the tag count.
void Tags::SetEntryBits(uint32_t entry, const uint32_t* indices, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) SetBit(tags_[indices[i]].bits.data(), entry, true);
}

bool Tags::SetTagByName(uint32_t entry, const char* name) {
  const Tag* tag = FindTag(name);
  if (!tag) return false;
  SetBit(tags_[tag->index].bits.data(), entry, true);
  return true;
}

bool Tags::TestTagByName(uint32_t entry, const char* name) const {
  const Tag* tag = FindTag(name);
  return tag && TestBit(tag->bits.data(), entry);
}

// Pairs tags by index and not by name, so both tables need the same tags in the same order. Bits
// are cleared as well as set.
void Tags::CopyEntryTags(uint32_t entry, const Tags& other, uint32_t otherEntry) {
  for (size_t i = 0; i < tags_.size() && i < other.tags_.size(); ++i)
    SetBit(tags_[i].bits.data(), entry, TestBit(other.tags_[i].bits.data(), otherEntry));
}

// For each inclusion group with no tag in the list, writes all of the group's tags to the output;
// the listed tags themselves are not copied. With Platform {0, 1} and Locale {2, 3}, the list {0}
// gives {2, 3}. The output needs room for as many tags as may be added.
uint32_t Tags::AddMissingInclusionTags(const uint32_t* indices, uint32_t count, uint32_t* out) const {
  std::vector<bool> listed(tags_.size(), false);
  for (uint32_t i = 0; i < count; ++i)
    if (indices[i] < tags_.size()) listed[indices[i]] = true;
  std::vector<uint32_t> added;
  for (const TagGroup& g : groups_) {
    if (!g.IsInclusion()) continue;
    bool any = false;
    for (uint32_t index : g.TagIndices()) any = any || listed[index];
    if (!any) added.insert(added.end(), g.TagIndices().begin(), g.TagIndices().end());
  }
  std::sort(added.begin(), added.end());
  std::copy(added.begin(), added.end(), out);
  return static_cast<uint32_t>(added.size());
}

// Takes out inclusion groups that are listed in full: with the same groups, {0, 2, 3} becomes {0}.
// The list is sorted, freed of duplicates and shortened in place; indices beyond the tag table are
// kept.
uint32_t Tags::DropCompleteInclusionGroups(uint32_t* indices, uint32_t count) const {
  std::sort(indices, indices + count);
  count = static_cast<uint32_t>(std::unique(indices, indices + count) - indices);
  std::vector<bool> drop(tags_.size(), false);
  for (const TagGroup& g : groups_) {
    if (!g.IsInclusion() || g.TagIndices().empty()) continue;
    bool all = true;
    for (uint32_t index : g.TagIndices()) all = all && std::binary_search(indices, indices + count, index);
    if (all)
      for (uint32_t index : g.TagIndices()) drop[index] = true;
  }
  // Compacting waits until all groups are examined, because the binary searches above need the
  // complete list.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (indices[i] >= drop.size() || !drop[indices[i]]) indices[kept++] = indices[i];
  return kept;
}

// Inclusion tags are kept if either selection has them, exclusion tags only if both do. Bit 1
// marks the first selection and bit 2 the second, so 3 means both.
uint32_t Tags::MergeSelections(const uint32_t* a, uint32_t countA, const uint32_t* b, uint32_t countB,
                               uint32_t* out) const {
  std::vector<uint8_t> in(tags_.size(), 0);
  for (uint32_t i = 0; i < countA; ++i)
    if (a[i] < in.size()) in[a[i]] |= 1;
  for (uint32_t i = 0; i < countB; ++i)
    if (b[i] < in.size()) in[b[i]] |= 2;
  uint32_t count = 0;
  for (const Tag& t : tags_) {
    bool inclusion = groups_[t.group].IsInclusion();
    if (inclusion ? in[t.index] != 0 : in[t.index] == 3) out[count++] = t.index;
  }
  return count;
}

uint32_t Tags::CountInclusionGroups() const {
  uint32_t count = 0;
  for (const TagGroup& g : groups_)
    if (g.IsInclusion() && !g.Names().empty()) ++count;
  return count;
}

// Clauses are separated by ':', words by spaces or commas, and alternatives within a word by '?'.
// With OSX, Windows, deDE and enUS as 0 to 3, "OSX,enUS:Win?Windows" gives the clauses {0, 3} and
// {1}. An unknown word fails the parse and leaves the caller's query unchanged, unless it ends in
// '?', which makes it optional.
bool Tags::ParseQuery(const char* text, TagQuery* query) const {
  TagQuery parsed;
  const char* p = text ? text : "";
  while (true) {
    const char* clauseEnd = std::strchr(p, ':');
    if (!clauseEnd) clauseEnd = p + std::strlen(p);
    std::vector<uint32_t> clause;
    bool anyWord = false;
    const char* w = p;
    while (w < clauseEnd) {
      while (w < clauseEnd && (IsQuerySpace(*w) || *w == ',')) ++w;
      const char* wordEnd = w;
      while (wordEnd < clauseEnd && !IsQuerySpace(*wordEnd) && *wordEnd != ',') ++wordEnd;
      if (wordEnd == w) break;
      anyWord = true;
      const Tag* found = nullptr;
      const char* alt = w;
      const char* lastAlt = w;
      size_t lastLength = 0;
      // Tries the alternatives from left to right and takes the first known one. Empty
      // alternatives are passed over, and the last non-empty one is remembered for the warning.
      while (!found) {
        const char* altEnd = static_cast<const char*>(std::memchr(alt, '?', wordEnd - alt));
        if (!altEnd) altEnd = wordEnd;
        if (altEnd > alt) {
          lastAlt = alt;
          lastLength = altEnd - alt;
          found = FindTag(alt, lastLength);
        }
        if (altEnd == wordEnd) break;
        alt = altEnd + 1;
      }
      if (found) {
        clause.push_back(found->index);
      } else if (wordEnd[-1] != '?') {
        std::string name(lastAlt, lastLength);
        CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "unrecognized tag '%s'").AddString(name.c_str()).Emit();
        return false;
      }
      w = wordEnd;
    }
    // A clause whose words were all optional and unknown is still kept, as an empty selection,
    // whereas a clause without any word is dropped.
    if (anyWord) {
      std::sort(clause.begin(), clause.end());
      clause.erase(std::unique(clause.begin(), clause.end()), clause.end());
      parsed.clauses.push_back(std::move(clause));
    }
    if (*clauseEnd == '\0') break;
    p = clauseEnd + 1;
  }
  // A text without words becomes one empty clause, so a parsed query always has at least one.
  if (parsed.clauses.empty()) parsed.clauses.emplace_back();
  *query = std::move(parsed);
  return true;
}

// An entry is in the result if it passes at least one clause, and passes a clause if it passes
// every group. The output must hold one bit per entry, rounded up to whole bytes.
void Tags::EvaluateQuery(const TagQuery& query, uint8_t* out, uint32_t entryCount) const {
  const size_t n = BitBytes(entryCount);
  std::memset(out, 0, n);
  std::vector<uint8_t> acc(n), either(n), tagBits(n);
  // A tag's set as n bytes; a set shorter than the query's entry count reads as clear.
  auto bitsOf = [&](const Tag& t) -> const uint8_t* {
    // A short set is copied into the one shared buffer, so the returned pointer holds only until
    // the next call.
    if (t.bits.size() >= n) return t.bits.data();
    std::fill(tagBits.begin(), tagBits.end(), 0);
    std::copy(t.bits.begin(), t.bits.end(), tagBits.begin());
    return tagBits.data();
  };
  std::vector<bool> selected(tags_.size());
  for (const std::vector<uint32_t>& clause : query.clauses) {
    std::fill(selected.begin(), selected.end(), false);
    for (uint32_t index : clause)
      if (index < selected.size()) selected[index] = true;
    // Starts with all entries and lets each group take some away.
    std::fill(acc.begin(), acc.end(), 0xff);
    for (const TagGroup& g : groups_) {
      if (g.TagIndices().empty()) continue;
      // An entry that carries an exclusion tag stays only if the clause selects that tag.
      if (g.IsExclusion()) {
        for (uint32_t index : g.TagIndices())
          if (!selected[index]) AndNotBytes(acc.data(), acc.data(), bitsOf(tags_[index]), n);
        continue;
      }
      bool any = false;
      for (uint32_t index : g.TagIndices()) any = any || selected[index];
      // With tags selected in the group, one of them is enough. With none selected, the entry must
      // carry all of the group's tags: if Locale is not mentioned, an entry tagged only enUS drops
      // out and one tagged both deDE and enUS stays.
      if (any) {
        std::fill(either.begin(), either.end(), 0);
        for (uint32_t index : g.TagIndices())
          if (selected[index]) OrBytes(either.data(), either.data(), bitsOf(tags_[index]), n);
        AndBytes(acc.data(), acc.data(), either.data(), n);
      } else {
        for (uint32_t index : g.TagIndices()) AndBytes(acc.data(), acc.data(), bitsOf(tags_[index]), n);
      }
    }
    OrBytes(out, out, acc.data(), n);
  }
}

// Sorts copies so that the order of the groups does not matter. Entry counts and bits are not
// compared.
bool Tags::SameDefinitions(const Tags& other) const {
  std::vector<TagGroup> a = groups_, b = other.groups_;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace kavo
