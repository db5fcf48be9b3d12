// Writes the binary string table from resources/strings: locales.json (locale
// records, aliases, font lists) and one <code>.json of texts per locale.
//   make_strings <source folder> <output file>
#include <set>
#include <vector>

#include "resources/tools/ResourceSource.h"
#include "src/ui/FormatSignature.h"
#include "src/ui/StringTableLayout.h"

using namespace resource_tools;
namespace layout = Bootstrapper::strings_layout;

namespace {

struct Locale {
  std::string code, region, name;
  bool decimalComma = false;
  std::vector<std::string> languageIds;
  std::vector<std::string> texts;  // in key order
};

// Turns a JSON type error into a Fail message that names the field. No value is returned after the
// catch, so Fail must not come back.
std::string Str(const json::UnknownElement& e, const std::string& what) {
  try {
    return e.AsString().Value();
  } catch (const json::Exception&) {
    Fail(what + " must be a string");
  }
}

// Has to run before an offset is cast to uint16_t, because the cast wraps without notice: 65541
// would be stored as 5.
void CheckOffset16(size_t offset, const std::string& what) {
  if (offset >= layout::kOffset16Limit) Fail(what + " lies beyond the 16-bit offset range");
}

// The locales in the order locales.json lists them, each with its texts in
// the key order of enUS.json.
std::vector<Locale> ReadLocales(const std::string& folder, const json::Object& meta, const json::Object& english,
                                const std::vector<std::string>& keys) {
  std::vector<Locale> locales;
  for (const json::UnknownElement& e : meta.Find("locales")->element.AsArray()) {
    const json::Object& o = e.AsObject();
    Locale locale;
    locale.code = Str(o.Find("code")->element, "code");
    locale.region = Str(o.Find("region")->element, "region");
    locale.name = Str(o.Find("name")->element, "name");
    locale.decimalComma = o.Find("decimal_comma")->element.AsBoolean().Value();
    for (const auto& id : o.Find("language_ids")->element.AsArray())
      locale.languageIds.push_back(Str(id, locale.code + " language id"));
    // AppendTextTables overwrites exactly four bytes with the code; a string of another length
    // would resize the table and shift what follows.
    if (locale.code.size() != layout::kCodeLength) Fail("locale code " + locale.code);
    if (locale.region.size() > 2) Fail("region of " + locale.code);

    const json::Object texts = ReadJsonFile(folder + "/" + locale.code + ".json");
    // The count catches keys that enUS does not have, and the lookup below names one that is
    // absent.
    if (texts.Size() != keys.size()) Fail(locale.code + ".json has other keys than enUS.json");
    for (const std::string& key : keys) {
      auto it = texts.Find(key);
      if (it == texts.end()) Fail(locale.code + ".json lacks " + key);
      const std::string text = Str(it->element, locale.code + " " + key);
      // Texts are used as printf and boost formats with the enUS text's arguments.
      if (Bootstrapper::FormatSignature(text) !=
          Bootstrapper::FormatSignature(english.Find(key)->element.AsString().Value()))
        Fail(locale.code + " " + key + ": format directives differ from enUS");
      locale.texts.push_back(text);
    }
    locales.push_back(std::move(locale));
  }
  return locales;
}

std::vector<std::pair<std::string, std::string>> ReadAliases(const json::Object& meta,
                                                             const std::vector<Locale>& locales) {
  std::set<std::string> codes;
  for (const Locale& l : locales) codes.insert(l.code);
  if (!codes.count("enUS")) Fail("the table needs the locale enUS");
  std::vector<std::pair<std::string, std::string>> aliases;
  for (const auto& m : meta.Find("aliases")->element.AsObject()) {
    const std::string target = Str(m.element, "alias target");
    // Names and targets fill four-byte fields. The target must be the code of a listed locale, so
    // an alias cannot lead to another alias.
    if (m.name.size() != 4 || !codes.count(target)) Fail("alias " + m.name + " -> " + target);
    aliases.emplace_back(m.name, target);
  }
  return aliases;
}

// Header, records, aliases and key-name offsets, then the key names.
std::string HeaderAndKeys(const std::vector<Locale>& locales,
                          const std::vector<std::pair<std::string, std::string>>& aliases,
                          const std::vector<std::string>& keys) {
  // The key offsets come after the header, the records and the aliases. With 2 locales and 1 alias
  // they start at kHeaderSize + 2 * kRecordSize + kAliasSize.
  const size_t keyOffsets =
      layout::kHeaderSize + locales.size() * layout::kRecordSize + aliases.size() * layout::kAliasSize;
  // The fixed part is laid out in full, zero-filled. Later steps overwrite bytes in place or
  // append at the end, so positions already computed stay right.
  std::string out(keyOffsets + keys.size() * 2, '\0');
  out.replace(0, 8, "QHSTRTBL");
  PutU32(out, layout::kKeyCount, static_cast<uint32_t>(keys.size()));
  PutU16(out, layout::kLocaleCount, static_cast<uint16_t>(locales.size()));
  PutU16(out, layout::kAliasCount, static_cast<uint16_t>(aliases.size()));

  const size_t aliasStart = layout::kHeaderSize + locales.size() * layout::kRecordSize;
  for (size_t i = 0; i < aliases.size(); ++i) {
    out.replace(aliasStart + i * layout::kAliasSize, 4, aliases[i].first);
    out.replace(aliasStart + i * layout::kAliasSize + 4, 4, aliases[i].second);
  }

  // Key name offsets count from the start of the table. If the first name has 2 characters, the
  // second lies 3 bytes further on, past the terminator.
  for (size_t k = 0; k < keys.size(); ++k) {
    CheckOffset16(out.size(), "key name " + keys[k]);
    PutU16(out, keyOffsets + 2 * k, static_cast<uint16_t>(out.size()));
    out += keys[k];
    out += '\0';
  }
  return out;
}

// Writes all ids as one run and gives each record its first index and its count. Locales with 2, 1
// and 3 ids get (0, 2), (2, 1) and (3, 3). The index counts ids, not bytes.
void AppendLanguageIds(const std::vector<Locale>& locales, std::string& out) {
  PutU32(out, layout::kLanguageIdsOffset, static_cast<uint32_t>(out.size()));
  size_t languageIndex = 0;
  for (size_t i = 0; i < locales.size(); ++i) {
    const size_t record = layout::kHeaderSize + i * layout::kRecordSize;
    // Both numbers go into single bytes, so they are checked before the casts can cut them.
    if (languageIndex > 255 || locales[i].languageIds.size() > 255) Fail("too many language ids");
    out[record + layout::kRecordFirstLanguage] = static_cast<char>(languageIndex);
    out[record + layout::kRecordLanguageCount] = static_cast<char>(locales[i].languageIds.size());
    for (const std::string& id : locales[i].languageIds) {
      out += id;
      out += '\0';
    }
    languageIndex += locales[i].languageIds.size();
  }
}

// Stores no offsets per name: the name of locale i is the one after i terminators, so the order
// must match the records.
void AppendDisplayNames(const std::vector<Locale>& locales, std::string& out) {
  PutU32(out, layout::kDisplayNamesOffset, static_cast<uint32_t>(out.size()));
  for (const Locale& l : locales) {
    out += l.name;
    out += '\0';
  }
}

// Each group is its name, its families and an empty string, and one more empty string ends the
// list. A group "a" with families "x" and "y" gives a, x, y, empty, and then the final empty.
void AppendFontLists(const json::Object& meta, std::string& out) {
  PutU32(out, layout::kFontListsOffset, static_cast<uint32_t>(out.size()));
  for (const auto& group : meta.Find("fonts")->element.AsObject()) {
    out += group.name;
    out += '\0';
    for (const auto& family : group.element.AsArray()) {
      out += Str(family, "font family");
      out += '\0';
    }
    out += '\0';
  }
  out += '\0';
}

// Each locale's record, and its texts behind a table of their offsets.
void AppendTextTables(const std::vector<Locale>& locales, const std::vector<std::string>& keys, std::string& out) {
  for (size_t i = 0; i < locales.size(); ++i) {
    const size_t record = layout::kHeaderSize + i * layout::kRecordSize;
    // Text offsets count from this point, so every locale has a 16-bit range to itself, while the
    // record holds the table's own position in 32 bits.
    const size_t table = out.size();
    PutU32(out, record + layout::kRecordTextTable, static_cast<uint32_t>(table));
    out.replace(record + layout::kRecordCode, 4, locales[i].code);
    out.replace(record + layout::kRecordRegion, locales[i].region.size(), locales[i].region);
    out[record + layout::kRecordDecimalComma] = locales[i].decimalComma ? 1 : 0;
    // Room for the offsets comes first, so with 3 keys the first text is at 6. If that text is
    // "Hi", the second is at 9.
    out.append(keys.size() * 2, '\0');
    for (size_t k = 0; k < keys.size(); ++k) {
      const size_t relative = out.size() - table;
      CheckOffset16(relative, locales[i].code + " text " + keys[k]);
      PutU16(out, table + 2 * k, static_cast<uint16_t>(relative));
      out += locales[i].texts[k];
      out += '\0';
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: make_strings <source folder> <output file>");
  const std::string folder = argv[1];
  const json::Object meta = ReadJsonFile(folder + "/locales.json");
  std::vector<std::string> keys;
  const json::Object english = ReadJsonFile(folder + "/enUS.json");
  // The member order of enUS.json fixes the index of each key, for the key names as well as for
  // every locale's texts.
  for (const auto& member : english) keys.push_back(member.name);
  const std::vector<Locale> locales = ReadLocales(folder, meta, english, keys);
  const auto aliases = ReadAliases(meta, locales);
  // Must come first: the Append functions fill in header and record fields that this call creates.
  // It also keeps the key names near the start, within reach of their 16-bit offsets.
  std::string out = HeaderAndKeys(locales, aliases, keys);
  AppendLanguageIds(locales, out);
  AppendDisplayNames(locales, out);
  AppendFontLists(meta, out);
  AppendTextTables(locales, keys, out);
  WriteFile(argv[2], out);
  return 0;
}
