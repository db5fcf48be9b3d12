/*
 * Links the tag definitions of a PSV manifest with its entries. Header definitions have to be
 * parsed before entry tags mean anything; after that, each entry's tag text becomes sorted tag
 * indices stored as bits, which can be turned back into text or matched against a query. Reading
 * and writing entry tags share one scratch list, so its contents last only until the next such
 * call.
 */
#include "kavo/manifest/TaggedManifest.h"

#include <algorithm>

#include "base/log/crv/Level.h"
#include "base/log/crv/Record.h"

namespace kavo {
namespace {

constexpr char kChannel[] = "TaggedManifest";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<uint32_t>& TaggedManifestBase::Scratch() {
  // The list only grows, so it can be longer than the current call needs; users go by the count
  // returned to them.
  if (scratch_.size() < tags_.TagCount()) scratch_.resize(tags_.TagCount());
  return scratch_;
}

bool TaggedManifestBase::SelectByTagQuery(uint8_t* out, const char* query) const {
  TagQuery parsed;
  if (!tags_.ParseQuery(query, &parsed)) {
    CRV_LOG(crv::log::LEVEL_WARNING, "InstallManifest", "invalid tag in tag query '%s'")
        .AddString(query ? query : "")
        .Emit();
    return false;
  }
  tags_.EvaluateQuery(parsed, out, entryCount_);
  return true;
}

bool TaggedManifestBase::ParseHeaderTags(const PSVHeader& header) {
  // Definitions that are already present win, and a later header is accepted unparsed.
  if (tags_.IsDefined()) return true;
  if (!tags_.ParseDefinitions(header.Entries())) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid tag definitions in PSV Header").Emit();
    return false;
  }
  if (entryCount_ == 0 && tags_.EntryCount() != 0) return SetEntryCount(tags_.EntryCount());
  return true;
}

std::string TaggedManifestBase::GetEntryTagsAt(uint32_t entry) {
  std::string text;
  if (entry >= tags_.EntryCount()) return text;
  std::vector<uint32_t>& list = Scratch();
  uint32_t count = tags_.TagsOfEntry(entry, list.data(), static_cast<uint32_t>(list.size()));
  count = tags_.DropCompleteInclusionGroups(list.data(), count);
  for (uint32_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += tags_.AllTags()[list[i]].name;
  }
  return text;
}

bool TaggedManifestBase::SetEntryTagsAt(uint32_t entry, const std::string& text) {
  // With no tagged entries the text is accepted without being looked at.
  if (tags_.EntryCount() == 0) return true;
  if (entry >= tags_.EntryCount()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "too many entries in PSV manifest (declared size is %d)")
        .AddUInt(tags_.EntryCount())
        .Emit();
    return false;
  }
  // Named tags, then the added ones: at most twice the tag count.
  std::vector<uint32_t> list;
  list.reserve(2 * static_cast<size_t>(tags_.TagCount()));
  const char* p = text.c_str();
  while (*p) {
    while (IsSpace(*p)) ++p;
    const char* end = p;
    while (*end && !IsSpace(*end)) ++end;
    // White space at the end leaves an empty word, which ends the loop rather than being looked
    // up.
    if (end == p) break;
    const Tag* tag = tags_.FindTag(p, static_cast<size_t>(end - p));
    if (!tag) {
      std::string word(p, end);
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid tag '%s' in tagged manifest").AddString(word.c_str()).Emit();
      return false;
    }
    list.push_back(tag->index);
    p = end;
  }
  // Repeated names collapse here: indices 3, 1, 3 become 1, 3.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::vector<uint32_t>& added = Scratch();
  uint32_t extra = tags_.AddMissingInclusionTags(list.data(), static_cast<uint32_t>(list.size()), added.data());
  list.insert(list.end(), added.begin(), added.begin() + extra);
  std::sort(list.begin(), list.end());
  tags_.SetEntryBits(entry, list.data(), static_cast<uint32_t>(list.size()));
  return true;
}

}  // namespace kavo
