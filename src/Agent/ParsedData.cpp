/*
 * Holds a JSON object and the list of its member names side by side. The setters go through
 * Member, which updates both; edits made through Object() reach the list only at RebuildNames.
 */
#include "src/Agent/ParsedData.h"

#include <algorithm>

#include "src/json/Writer.h"

namespace Agent {

void ParsedData::Clear() {
  object_.Clear();
  names_.clear();
}

void ParsedData::RebuildNames() {
  names_.clear();
  for (const auto& member : object_) names_.push_back(member.name);
}

void ParsedData::ToText(std::string& out) const {
  json::Writer writer(out);
  writer.Visit(object_);
}

json::UnknownElement& ParsedData::Member(const std::string& name) {
  // The search keeps a name that is set twice from being listed twice.
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
  return object_[name];
}

void ParsedData::SetString(const std::string& name, const std::string& text) { Member(name) = text; }

void ParsedData::SetBool(const std::string& name, bool value) { Member(name) = value; }

void ParsedData::SetInt(const std::string& name, int32_t value) { Member(name) = static_cast<double>(value); }

// As a double the value is exact up to 2^53 in magnitude.
void ParsedData::SetInt64(const std::string& name, int64_t value) { Member(name) = static_cast<double>(value); }

}  // namespace Agent
