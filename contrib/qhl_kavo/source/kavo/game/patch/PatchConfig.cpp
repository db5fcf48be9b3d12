/*
 * Turns the text of a patch configuration into an optional patch key and an array of entries, each
 * with its list of base and patch pairs. Parse validates the whole text, reads the 'patch' key,
 * then steps through the 'patch-entry' lines in text order and hands the remaining text to
 * ParseEntry each time. The first bad word ends the parse: the helpers log the field, with the
 * entry name or the configuration key, and return false up the chain.
 */
#include "kavo/patch/PatchConfig.h"

#include <cstring>
#include <vector>

#include "base/log/crv/NumberText.h"
#include "kavo/Config.h"
#include "kavo/game/patch/internal/Log.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "PatchConfig";
// Name, target C-key, C-size, E-key, E-size and spec.
constexpr uint32_t kEntryWords = 6;
// Base E-key, base size, patch key and patch size.
constexpr uint32_t kRecordWords = 4;
// Two digits a byte, so 16 bytes at most.
constexpr size_t kMaxKeyDigits = 32;

// Accepts 2 to 32 hex digits in an even number. The parser must consume the whole word, so "0g"
// fails, and out is written only on success.
bool ParseKeyWord(const char* word, Key& out) {
  size_t n = std::strlen(word);
  if (n == 0 || n % 2 != 0 || n > kMaxKeyDigits) return false;
  Key key;
  if (Key::ParseHexPrefix(key, word, n) != static_cast<int>(n)) return false;
  out = key;
  return true;
}

// Decimal only, and the whole word must be used: "12x" has three characters but only two digits,
// so it fails and leaves out as it was.
bool ParseSizeWord(const char* word, uint64_t& out) {
  size_t n = std::strlen(word);
  uint64_t v = 0;
  if (n == 0 || crv::ParseDecimal64(&v, word, n) != static_cast<int>(n)) return false;
  out = v;
  return true;
}

// Returns false so that a caller can log and give up in one statement.
bool Fail(const char* format, const char* what, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddString(what).Emit();
  return false;
}

bool FailRecord(const char* format, const char* name, uint32_t record,
                crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddString(name).AddUInt(record).Emit();
  return false;
}

// The line argument runs to the end of the text, not to the end of one line. The lookups therefore
// have to hit the first 'patch-entry' in it, and Parse moves past each entry before the next call.
bool ParseEntry(const char* line, size_t length, const std::string& configName, PatchConfigEntry& entry) {
  uint32_t w = Config::CountValues(line, length, "patch-entry");
  // 6 % 4 is 2, so 10, 14 and 18 words pass. Six words fail for want of a record, and 12 leave two
  // words over.
  if (w < kEntryWords + kRecordWords || w % kRecordWords != kEntryWords % kRecordWords)
    return Fail("invalid 'patch-entry' in patch configuration '%s'", configName.c_str());

  std::vector<const char*> words(w);
  // Room for the text plus a terminator for every word.
  std::vector<char> buffer(length + w + 1);
  if (Config::GetStrings(line, length, "patch-entry", words.data(), w, buffer.data(), buffer.size()) != 1)
    return Fail("invalid 'patch-entry' in patch configuration '%s'", configName.c_str());

  // Longer names are cut. The last byte is not written here, so it must already be zero in a fresh
  // entry.
  std::strncpy(entry.name, words[0], sizeof entry.name - 1);
  const char* name = entry.name;
  if (!ParseKeyWord(words[1], entry.targetCKey)) return Fail("invalid target C-key in 'patch-entry' line '%s'", name);
  if (!ParseSizeWord(words[2], entry.targetCSize))
    return Fail("invalid target C-size in 'patch-entry' line '%s'", name);
  if (!ParseKeyWord(words[3], entry.targetEKey)) return Fail("invalid target E-key in 'patch-entry' line '%s'", name);
  if (!ParseSizeWord(words[4], entry.targetESize))
    return Fail("invalid target E-size in 'patch-entry' line '%s'", name);
  entry.spec = words[5];

  // 14 words give (14 - 6) / 4 = 2 records.
  entry.recordCount = (w - kEntryWords) / kRecordWords;
  entry.records = std::make_unique<PatchConfigRecord[]>(entry.recordCount);
  for (uint32_t i = 0; i < entry.recordCount; ++i) {
    // Record 1 starts at word 6 + 1 * 4 = 10.
    const char* const* g = &words[kEntryWords + i * kRecordWords];
    PatchConfigRecord& r = entry.records[i];
    if (!ParseKeyWord(g[0], r.baseEKey))
      return FailRecord("invalid base file E-key in 'patch-entry' line '%s', record %d", name, i);
    if (!ParseSizeWord(g[1], r.baseSize))
      return FailRecord("invalid base file size in 'patch-entry' line '%s', record %d", name, i);
    if (!ParseKeyWord(g[2], r.patchKey))
      return FailRecord("invalid patch key in 'patch-entry' line '%s', record %d", name, i);
    if (!ParseSizeWord(g[3], r.patchSize))
      return FailRecord("invalid patch size in 'patch-entry' line '%s', record %d", name, i);
  }
  return true;
}

}  // namespace

// The new patchKey is stored before the entries are read, while entries and entryCount change only
// once all lines have parsed. After a false return out can thus hold a new key beside its former
// entries.
bool PatchConfig::Parse(PatchConfig& out, const char* text, size_t length, const Key& configKey) {
  std::string configName = patch::Hex(configKey);
  if (!Config::Validate(text, length)) return Fail("invalid patch configuration '%s'", configName.c_str());

  uint32_t patchWords = Config::CountValues(text, length, "patch");
  if (patchWords >= 2) return Fail("multiple 'patch' keys in patch configuration '%s'", configName.c_str());
  // Cleared first, so that a reused object does not keep an old key when the text has none.
  out.patchKey = Key();
  if (patchWords == 1) {
    Key key;
    if (Config::GetKey(text, length, "patch", key) != 1) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "bad 'patch' key '%s' in patch configuration '%s'")
          .AddString(patch::Hex(key).c_str())
          .AddString(configName.c_str())
          .Emit();
      return false;
    }
    out.patchKey = key;
  }

  std::vector<PatchConfigEntry> entries;
  const char* rest = text;
  size_t remaining = length;
  const char* value = nullptr;
  int valueLength = 0;
  // FindKey serves only as the test for another entry; ParseEntry looks the values up again in the
  // same range.
  while (remaining > 0 && Config::FindKey(rest, remaining, "patch-entry", &value, &valueLength) == 1) {
    entries.emplace_back();
    if (!ParseEntry(rest, remaining, configName, entries.back())) return false;
    size_t after = 0;
    const char* next = Config::SkipKeyLine(rest, remaining, "patch-entry", &after);
    if (!next) break;
    rest = next;
    remaining = after;
  }

  // Without entries this is an empty array and a count of 0, which still counts as success.
  out.entries = std::make_unique<PatchConfigEntry[]>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) out.entries[i] = std::move(entries[i]);
  out.entryCount = static_cast<uint32_t>(entries.size());
  return true;
}

}  // namespace kavo
