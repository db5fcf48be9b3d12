/*
 * Keeps an ordered list of named entries, each with a list of words as values. ParseLine appends
 * and so allows duplicate names, while Set and the AddAll functions built on it replace the first
 * entry of that name. The GetConfig functions look a value up by name and index through Find,
 * convert it, and write the output only on success.
 */
#include "kavo/ConfigEntries.h"

#include <cstring>

#include "kavo/ParseUInt.h"

namespace kavo {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool HasPrefix(const std::string& name, const char* prefix) {
  return name.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// Only a "##" at the very start of the line is skipped; a single '#' becomes part of the name. A
// blank line is accepted without adding an entry, while null or a line without '=' gives false.
bool ConfigEntries::ParseLine(const char* line) {
  if (!line) return false;
  const char* p = line;
  if (p[0] == '#' && p[1] == '#') p += 2;
  while (IsSpace(*p)) ++p;
  if (!*p) return true;
  const char* eq = std::strchr(p, '=');
  if (!eq) return false;
  const char* nameEnd = eq;
  while (nameEnd > p && IsSpace(nameEnd[-1])) --nameEnd;
  ConfigEntry entry;
  entry.name.assign(p, nameEnd);
  for (const char* v = eq + 1;;) {
    while (IsSpace(*v)) ++v;
    if (!*v) break;
    const char* w = v;
    while (*v && !IsSpace(*v)) ++v;
    entry.values.emplace_back(w, v);
  }
  entries_.push_back(std::move(entry));
  return true;
}

// The first entry of that name wins. The pointer leads into the list, so don't keep it across a
// change.
const ConfigEntry* ConfigEntries::Find(const char* name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

// Returns the number of all matches, which may exceed n; at most n names are stored. They point
// into the entries.
uint32_t ConfigEntries::FindPrefix(const char* prefix, const char** names, uint32_t n) const {
  uint32_t count = 0;
  for (const auto& e : entries_) {
    if (!HasPrefix(e.name, prefix)) continue;
    if (count < n && names) names[count] = e.name.c_str();
    ++count;
  }
  return count;
}

void ConfigEntries::AddEntry(const char* name) { entries_.push_back(ConfigEntry{name, {}}); }

// True when the entry was added, false when it replaced one. Later duplicates of the name stay as
// they are.
bool ConfigEntries::Set(const ConfigEntry& entry) {
  for (auto& e : entries_) {
    if (e.name == entry.name) {
      e = entry;
      return false;
    }
  }
  entries_.push_back(entry);
  return true;
}

// If `other` holds a name twice, its last entry wins, since each Set replaces the one before.
void ConfigEntries::AddAll(const ConfigEntries& other) {
  for (const auto& e : other.entries_) Set(e);
}

// A null prefix copies everything.
void ConfigEntries::AddAllWithPrefix(const ConfigEntries& other, const char* prefix) {
  for (const auto& e : other.entries_)
    if (!prefix || HasPrefix(e.name, prefix)) Set(e);
}

// Removes all duplicates of the name. `name` must not point into this list's own entries, as they
// are moved or destroyed while it is still being compared.
void ConfigEntries::Remove(const char* name) {
  std::erase_if(entries_, [name](const ConfigEntry& e) { return e.name == name; });
}

void ConfigEntries::RemovePrefix(const char* prefix) {
  std::erase_if(entries_, [prefix](const ConfigEntry& e) { return HasPrefix(e.name, prefix); });
}

namespace {
const std::string* ValueAt(const ConfigEntries& entries, const char* name, uint32_t index) {
  const ConfigEntry* e = entries.Find(name);
  return e != nullptr && index < e->values.size() ? &e->values[index] : nullptr;
}
}  // namespace

bool GetConfigUInt(const ConfigEntries& entries, const char* name, uint32_t* value, uint32_t index) {
  const std::string* text = ValueAt(entries, name, index);
  uint32_t parsed = 0;
  if (text == nullptr || text->empty() || !ParseUInt32(text->c_str(), &parsed)) return false;
  *value = parsed;
  return true;
}

// The sign is cut off because the number parser reads an unsigned magnitude.
bool GetConfigInt(const ConfigEntries& entries, const char* name, int32_t* value, uint32_t index) {
  const std::string* text = ValueAt(entries, name, index);
  if (text == nullptr) return false;
  const bool negative = !text->empty() && (*text)[0] == '-';
  const std::string digits = negative ? text->substr(1) : *text;
  uint32_t magnitude = 0;
  if (digits.empty() || !ParseUInt32(digits.c_str(), &magnitude)) return false;
  // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not. The
  // negation below runs in 64 bits because that magnitude does not fit int32_t.
  if (magnitude > (negative ? 2147483648u : 2147483647u)) return false;
  *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return true;
}

bool GetConfigString(const ConfigEntries& entries, const char* name, std::string* value, uint32_t index) {
  const std::string* text = ValueAt(entries, name, index);
  if (text == nullptr) return false;
  *value = *text;
  return true;
}

}  // namespace kavo
