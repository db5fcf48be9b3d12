#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavo {

struct ConfigEntry {
  std::string name;
  std::vector<std::string> values;

  uint32_t ValueCount() const { return static_cast<uint32_t>(values.size()); }
};

// An ordered list of "name = value value ..." entries, as table header lines
// and LRU files write them. Duplicate names stay; Find returns the first.
class ConfigEntries {
 public:
  // False only when the line has no "="; a blank line adds nothing.
  bool ParseLine(const char* line);
  const ConfigEntry* Find(const char* name) const;
  // Counts the entries whose name begins with the prefix; stores the first n names.
  uint32_t FindPrefix(const char* prefix, const char** names, uint32_t n) const;
  void AddEntry(const char* name);
  // Copies over the first entry of the same name, or appends; true when appended.
  bool Set(const ConfigEntry& entry);
  void AddAll(const ConfigEntries& other);
  void AddAllWithPrefix(const ConfigEntries& other, const char* prefix);
  void Remove(const char* name);
  void RemovePrefix(const char* prefix);
  void Clear() { entries_.clear(); }

  const std::vector<ConfigEntry>& Entries() const { return entries_; }

 private:
  std::vector<ConfigEntry> entries_;
};

// Typed reads of one value of an entry; false when the name is missing, the
// index is out of range or the text is not a valid number.
bool GetConfigUInt(const ConfigEntries& entries, const char* name, uint32_t* value, uint32_t index);
bool GetConfigInt(const ConfigEntries& entries, const char* name, int32_t* value, uint32_t index);
bool GetConfigString(const ConfigEntries& entries, const char* name, std::string* value, uint32_t index);

}  // namespace kavo
