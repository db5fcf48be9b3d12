#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/json/Elements.h"

namespace Agent {

// A reply or request document of the Agent: a JSON object and the names of
// its members in member order, which the walks over whole replies use.
class ParsedData {
 public:
  void Clear();
  void RebuildNames();
  // Appends the object as JSON text.
  void ToText(std::string& out) const;

  // Each keeps the name list in step; an existing member keeps its place.
  void SetString(const std::string& name, const std::string& text);
  void SetBool(const std::string& name, bool value);
  void SetInt(const std::string& name, int32_t value);
  void SetInt64(const std::string& name, int64_t value);

  json::Object& Object() { return object_; }
  const json::Object& Object() const { return object_; }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  json::UnknownElement& Member(const std::string& name);

  json::Object object_;
  std::vector<std::string> names_;
};

}  // namespace Agent
