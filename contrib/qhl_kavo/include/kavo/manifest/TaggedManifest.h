#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavo/psv/PSVReaderWriter.h"
#include "kavo/tags/Tags.h"

namespace kavo {

// What every tagged manifest shares: the tag table, the entry count and the
// scratch list of tag indices the "Tags" column works in.
class TaggedManifestBase {
 public:
  TaggedManifestBase() = default;
  virtual ~TaggedManifestBase() = default;
  TaggedManifestBase(TaggedManifestBase&&) noexcept = default;
  TaggedManifestBase& operator=(TaggedManifestBase&&) noexcept = default;

  // Only while the manifest has no entries.
  virtual bool SetEntryCount(uint32_t count) = 0;

  // out holds (EntryCount() + 7) / 8 bytes; untouched when the query fails.
  bool SelectByTagQuery(uint8_t* out, const char* query) const;
  // The post-header hook: reads the tag definitions and "num-entries".
  bool ParseHeaderTags(const PSVHeader& header);

  const Tags& GetTags() const { return tags_; }
  Tags& GetTags() { return tags_; }
  uint32_t EntryCount() const { return entryCount_; }

 protected:
  std::string GetEntryTagsAt(uint32_t entry);
  bool SetEntryTagsAt(uint32_t entry, const std::string& text);
  std::vector<uint32_t>& Scratch();

  Tags tags_;
  uint32_t entryCount_ = 0;
  std::vector<uint32_t> scratch_;
};

// A tagged manifest over an entry type that has an `index` member.
template <typename Entry>
class TaggedManifest : public TaggedManifestBase {
 public:
  TaggedManifest() { RegisterHook(); }
  TaggedManifest(TaggedManifest&& other) noexcept
      : TaggedManifestBase(std::move(other)), entries_(std::move(other.entries_)) {
    RegisterHook();
  }
  TaggedManifest& operator=(TaggedManifest&& other) noexcept {
    TaggedManifestBase::operator=(std::move(other));
    entries_ = std::move(other.entries_);
    return *this;
  }
  TaggedManifest(const TaggedManifest&) = delete;
  TaggedManifest& operator=(const TaggedManifest&) = delete;

  bool SetEntryCount(uint32_t count) override {
    if (!entries_.empty()) return false;
    entries_.resize(count);
    entries_.shrink_to_fit();
    for (uint32_t i = 0; i < count; ++i) entries_[i].index = i;
    entryCount_ = count;
    tags_.SetEntryCount(count, false);
    return true;
  }

  // The getter and setter of the "Tags" column.
  std::string GetEntryTags(const Entry& entry) { return GetEntryTagsAt(entry.index); }
  bool SetEntryTags(Entry& entry, const std::string& text) { return SetEntryTagsAt(entry.index, text); }

  std::vector<Entry>& Entries() { return entries_; }
  const std::vector<Entry>& Entries() const { return entries_; }
  PSVReaderWriter<Entry>& ReaderWriter() { return rw_; }

 protected:
  void AddTagsField(const char* name, uint32_t flags) {
    rw_.AddGetSetField(
        name, [this](const Entry& e) { return GetEntryTags(e); },
        [this](Entry& e, const std::string& text) { return SetEntryTags(e, text); }, flags);
  }

  std::vector<Entry> entries_;
  PSVReaderWriter<Entry> rw_;

 private:
  void RegisterHook() {
    rw_.AddPostHeaderHook([this](const PSVHeader& header) { return ParseHeaderTags(header); });
  }
};

}  // namespace kavo
