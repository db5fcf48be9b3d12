#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo/ConfigEntries.h"

namespace kavo {

enum TagGroupKind : uint32_t {
  TAG_GROUP_NONE = 0,
  TAG_GROUP_INCLUSION = 1,
  TAG_GROUP_EXCLUSION = 2,
};

// Type id ranges of the two group kinds. The last id of each range is
// accepted when read but never handed out.
constexpr uint32_t kFirstInclusionTypeId = 1;
constexpr uint32_t kLastInclusionTypeId = 0x3fff;
constexpr uint32_t kFirstExclusionTypeId = 0x4000;
constexpr uint32_t kLastExclusionTypeId = 0x7fff;
constexpr uint32_t kNoTagIndex = 0xffffffffu;

// Non-empty; a letter or "_" first, then letters, digits, "-", "." or "_".
bool IsValidTagName(const char* name);
bool IsValidTagName(const char* name, size_t length);

class TagGroup {
 public:
  TagGroup() = default;
  TagGroup(uint32_t kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  // False, adding nothing, when a name is not a tag name or the group is
  // frozen. The list stays sorted and duplicate-free.
  bool AddTags(const char* const* names, size_t count);
  bool AddTags(const std::vector<std::string>& names);
  // The id must lie in the kind's range; set once, it freezes the group.
  bool SetTypeId(uint32_t id);

  uint32_t Kind() const { return kind_; }
  bool IsInclusion() const { return kind_ == TAG_GROUP_INCLUSION; }
  bool IsExclusion() const { return kind_ == TAG_GROUP_EXCLUSION; }
  const std::string& Name() const { return name_; }
  uint32_t TypeId() const { return typeId_; }
  const std::vector<std::string>& Names() const { return names_; }
  // Parallel to Names(): each name's position in the table's tag array.
  const std::vector<uint32_t>& TagIndices() const { return indices_; }

  bool operator==(const TagGroup& other) const {
    return kind_ == other.kind_ && name_ == other.name_ && names_ == other.names_;
  }
  bool operator<(const TagGroup& other) const {
    return kind_ != other.kind_ ? kind_ < other.kind_ : name_ < other.name_;
  }

 private:
  friend class Tags;

  uint32_t kind_ = TAG_GROUP_NONE;
  std::string name_;
  std::vector<std::string> names_;
  std::vector<uint32_t> indices_;
  uint32_t typeId_ = 0;
};

// One tag: its name, its group and which entries carry it (bit i of the set,
// most significant bit first).
struct Tag {
  std::string name;
  uint32_t index = 0;
  uint32_t group = 0;  // position in the table's group array
  std::vector<uint8_t> bits;
};

// A parsed query: alternatives (clauses) of sorted, duplicate-free tag indices.
struct TagQuery {
  std::vector<std::vector<uint32_t>> clauses;

  bool operator==(const TagQuery& other) const { return clauses == other.clauses; }
  bool operator!=(const TagQuery& other) const { return !(*this == other); }
};

// The tag table of one manifest.
class Tags {
 public:
  Tags() = default;
  Tags(const Tags&) = default;
  Tags& operator=(const Tags&) = default;
  Tags(Tags&&) noexcept = default;
  Tags& operator=(Tags&&) noexcept = default;

  // The same groups and tags with empty bit sets; the entry count is kept.
  Tags CopyWithoutBits() const;

  // Null for kind 0, an invalid name, or a defined table. The pointer stays
  // valid until the next group is added.
  TagGroup* GetOrAddGroup(uint32_t kind, const char* name);

  bool ParseDefinitions(const ConfigEntries& entries);
  void FormatDefinitions(ConfigEntries& entries) const;
  bool AllocateIds();

  // Bytes used, 0 on failure (the table is then unchanged).
  size_t ParseBinary(const uint8_t* data, size_t length, uint32_t tagCount, uint32_t entryCount);
  // The size of the binary table; written only when it fits.
  uint64_t WriteBinary(uint8_t* buffer, uint64_t capacity) const;

  void SetEntryCount(uint32_t count, bool fill);
  void ReserveEntries(uint32_t count);
  void InsertEntry(uint32_t position);
  void RemoveEntry(uint32_t position);

  const Tag* FindTag(const char* name) const;
  const Tag* FindTag(const char* name, size_t length) const;
  const TagGroup* FindGroupById(uint32_t typeId, uint32_t* position = nullptr) const;

  // Writes at most capacity indices, returns the full count.
  uint32_t TagsOfEntry(uint32_t entry, uint32_t* out, uint32_t capacity) const;
  void SetEntryBits(uint32_t entry, const uint32_t* indices, uint32_t count);
  bool SetTagByName(uint32_t entry, const char* name);
  bool TestTagByName(uint32_t entry, const char* name) const;
  void CopyEntryTags(uint32_t entry, const Tags& other, uint32_t otherEntry);

  // For each inclusion group none of whose tags is listed, all of its tags.
  // out must hold TagCount() indices.
  uint32_t AddMissingInclusionTags(const uint32_t* indices, uint32_t count, uint32_t* out) const;
  // Sorts and dedups, then drops every inclusion group that is listed whole.
  uint32_t DropCompleteInclusionGroups(uint32_t* indices, uint32_t count) const;
  // Inclusion tags in either list, exclusion tags in both; out holds TagCount().
  uint32_t MergeSelections(const uint32_t* a, uint32_t countA, const uint32_t* b, uint32_t countB, uint32_t* out) const;
  uint32_t CountInclusionGroups() const;

  bool ParseQuery(const char* text, TagQuery* query) const;
  // out holds (entryCount + 7) / 8 bytes.
  void EvaluateQuery(const TagQuery& query, uint8_t* out, uint32_t entryCount) const;

  // Definition equality: the groups, compared after sorting.
  bool SameDefinitions(const Tags& other) const;

  const std::vector<TagGroup>& Groups() const { return groups_; }
  const std::vector<Tag>& AllTags() const { return tags_; }
  uint32_t TagCount() const { return static_cast<uint32_t>(tags_.size()); }
  uint32_t GroupCount() const { return static_cast<uint32_t>(groups_.size()); }
  uint32_t EntryCount() const { return entryCount_; }
  bool IsDefined() const { return defined_; }
  const TagGroup& GroupOf(const Tag& tag) const { return groups_[tag.group]; }

 private:
  std::vector<TagGroup> groups_;
  std::vector<Tag> tags_;
  uint32_t entryCount_ = 0;
  bool defined_ = false;
};

}  // namespace kavo
