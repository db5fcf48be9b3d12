// Outside query text against a fixed tag table: parsing never crashes or
// reads past the text, a parsed query names only real tags, and evaluating
// it never touches bytes past the entry count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kavo/tags/Tags.h"

namespace {

const kavo::Tags& Table() {
  static const kavo::Tags tags = [] {
    kavo::ConfigEntries header;
    header.ParseLine("tag-group-Platform = OSX Windows");
    header.ParseLine("tag-group-Locale = deDE enUS");
    header.ParseLine("tag-xgroup-Speech = ttsOff noVoice");
    header.ParseLine("num-entries = 13");
    kavo::Tags t;
    if (!t.ParseDefinitions(header)) std::abort();
    for (uint32_t e = 0; e < 13; ++e)
      for (uint32_t i = 0; i < t.TagCount(); ++i)
        if ((e * 7 + i * 3) % 5 < 2) t.SetTagByName(e, t.AllTags()[i].name.c_str());
    return t;
  }();
  return tags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const kavo::Tags& tags = Table();
  kavo::TagQuery query;
  if (!tags.ParseQuery(text.c_str(), &query)) return 0;
  if (query.clauses.empty()) std::abort();
  for (const auto& clause : query.clauses)
    for (size_t i = 0; i < clause.size(); ++i)
      if (clause[i] >= tags.TagCount() || (i && clause[i - 1] >= clause[i])) std::abort();
  std::vector<uint8_t> out(2);
  tags.EvaluateQuery(query, out.data(), 13);
  return 0;
}
