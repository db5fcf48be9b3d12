/*
 * Parses a packed string table once and then answers lookups of texts, locales and fonts from
 * memory. The constructor checks the table, finds the locale that suits the user's preferred
 * languages and selects it; a damaged table is logged and emptied, so that text lookups give
 * placeholders. The loading steps build on one another and must keep their order. Texts are kept
 * as pointers into the raw data, which must therefore stay unchanged while the object lives. The
 * static functions share one instance, so a locale set through them applies to their later
 * lookups.
 */
#include "src/ui/LocalizedStrings.h"

#include <cstring>

#include "base/log/qhav/Message.h"
#include "base/string/Compare.h"
#include "base/string/Search.h"
#include "platform/preferences/Languages.h"
#include "src/ui/BundleResources.h"
#include "src/ui/FontFamilies.h"
#include "src/ui/StringTableLayout.h"

namespace Bootstrapper {
namespace {

namespace layout = strings_layout;

// Serves as the last choice in FindLocale, as the source of EnglishText and as the reference for
// format arguments.
const char kFallbackLocale[] = "enUS";

// Bounds-checked reads over the resource; every failure names what was damaged.
class Bytes {
 public:
  // Only a reference is kept, so the string must outlive this reader.
  explicit Bytes(const std::string& data) : data_(data) {}

  // Subtracting after the first test avoids offset + size, which could wrap around for a huge
  // offset. With 100 bytes of data, offset 96 and size 4 pass, while size 5 fails.
  bool Has(size_t offset, size_t size) const { return offset <= data_.size() && size <= data_.size() - offset; }
  // Does no check itself: the caller must have covered the four bytes with Has. The lowest byte
  // comes first, so 10 27 00 00 in hex is 10000. The top byte is widened to unsigned before the
  // shift, because from 0x80 on it would run into the sign bit of an int.
  uint32_t U32(size_t offset) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + offset);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  uint16_t U16(size_t offset) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + offset);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  uint8_t U8(size_t offset) const { return static_cast<uint8_t>(data_[offset]); }
  // The NUL-terminated text at offset; false when no NUL ends it inside the data.
  bool Text(size_t offset, const char*& text, size_t& length) const {
    // Also keeps the subtraction in the next line from wrapping around.
    if (offset >= data_.size()) return false;
    const void* nul = std::memchr(data_.data() + offset, '\0', data_.size() - offset);
    if (!nul) return false;
    text = data_.data() + offset;
    length = static_cast<const char*>(nul) - text;
    return true;
  }
  // Takes a field of fixed width up to its first NUL, or the whole field when it has none. The
  // caller must have checked the range.
  std::string Fixed(size_t offset, size_t size) const {
    std::string s(data_.data() + offset, size);
    return s.substr(0, s.find('\0'));
  }

 private:
  const std::string& data_;
};

}  // namespace

// Strings that FoldedEqual calls equal must have the same hash, or a hashed lookup would miss
// them; so change the folding in both or in neither.
size_t LocalizedStrings::FoldedHash::operator()(const std::string& s) const {
  return std::hash<std::string>()(Corvanta::String::ToLower(s));
}

bool LocalizedStrings::FoldedEqual::operator()(const std::string& a, const std::string& b) const {
  return Corvanta::String::EqualNoCase(std::string_view(a), std::string_view(b));
}

LocalizedStrings::LocalizedStrings()
    : LocalizedStrings(GetStringsData(), platform::preferences::PreferredLanguages(), &ui::IsFontFamilyAvailable) {}

// An empty fontCheck is replaced by the real font test, so FontFamily can call it without looking.
LocalizedStrings::LocalizedStrings(std::string data, std::vector<std::string> preferredLanguages, FontCheck fontCheck)
    : data_(std::move(data)),
      preferredLanguages_(std::move(preferredLanguages)),
      fontCheck_(fontCheck ? std::move(fontCheck) : FontCheck(&ui::IsFontFamilyAvailable)) {
  if (data_.empty()) {
    error_ = "no string table";
  } else if (!Load()) {
    MAIN_LOG(LEVEL_ERROR) << "String table is damaged: " << error_;
    // A step may have failed halfway. Dropping the partial lists keeps lookups from using indices
    // that have no text behind them; error_ is kept and still tells the reason.
    Clear();
  }
  // Without a match this is empty, and as preferenceCode_ is still empty too, FindLocale goes on
  // to enUS. The preference is thus a locale that is in the table, or empty when there is none to
  // use.
  const std::string matched = MatchPreferredLanguages();
  const Locale* preference = FindLocale(matched);
  preferenceCode_ = preference ? preference->code : std::string();
  Select(preferenceCode_);
}

// Built at the first call, which is when the table is parsed and the preferred languages are read.
LocalizedStrings& LocalizedStrings::Instance() {
  static LocalizedStrings instance;
  return instance;
}

void LocalizedStrings::Clear() {
  locales_.clear();
  localeByCode_.clear();
  aliases_.clear();
  fonts_.clear();
  keys_.clear();
  keyNames_.clear();
  codes_.clear();
  names_.clear();
  languageIds_.clear();
  texts_.clear();
}

// The header's counts and section offsets, with the starts they imply.
struct LocalizedStrings::Layout {
  size_t languageIds, displayNames, fontLists, keyCount, localeCount, aliasCount, aliasStart, keyStart;
};

// Returns false so that a loading step can record its reason and stop in one statement.
bool LocalizedStrings::Fail(const std::string& what) {
  error_ = what;
  return false;
}

bool LocalizedStrings::Load() {
  Layout l{};
  // Stops at the first failing step. Language ids and aliases need the locales, and texts need the
  // locales and the key names.
  if (!ReadLayout(l) || !LoadLocales(l) || !LoadLanguageIds(l) || !LoadAliases(l) || !LoadKeys(l) || !LoadFonts(l) ||
      !LoadTexts(l))
    return false;
  FallBackForMismatchedFormats(l.keyCount);
  return true;
}

bool LocalizedStrings::ReadLayout(Layout& l) {
  const Bytes bytes(data_);
  // Covers the unchecked reads of the header fields below.
  if (!bytes.Has(0, layout::kHeaderSize)) return Fail("header truncated");
  l.languageIds = bytes.U32(layout::kLanguageIdsOffset);
  l.displayNames = bytes.U32(layout::kDisplayNamesOffset);
  l.fontLists = bytes.U32(layout::kFontListsOffset);
  l.keyCount = bytes.U32(layout::kKeyCount);
  l.localeCount = bytes.U16(layout::kLocaleCount);
  l.aliasCount = bytes.U16(layout::kAliasCount);

  // Locale records, aliases and key offsets follow the header without gaps, so their starts come
  // from the counts.
  l.aliasStart = layout::kHeaderSize + l.localeCount * layout::kRecordSize;
  l.keyStart = l.aliasStart + l.aliasCount * layout::kAliasSize;
  // keyCount is a 32-bit value from the data. Limiting it to half the data size before it is
  // doubled keeps keyCount * 2 from wrapping where size_t has 32 bits.
  if (!bytes.Has(layout::kHeaderSize, l.localeCount * layout::kRecordSize) ||
      !bytes.Has(l.aliasStart, l.aliasCount * layout::kAliasSize) || l.keyCount > data_.size() / 2 ||
      !bytes.Has(l.keyStart, l.keyCount * 2))
    return Fail("locale records, aliases or key offsets run past the end");
  return true;
}

// Locales and their display names.
bool LocalizedStrings::LoadLocales(const Layout& l) {
  const Bytes bytes(data_);
  // Display names stand one after another in the order of the records, so each one starts just
  // past the NUL of the one before.
  size_t nameOffset = l.displayNames;
  for (size_t i = 0; i < l.localeCount; ++i) {
    const size_t record = layout::kHeaderSize + i * layout::kRecordSize;
    Locale locale;
    locale.index = i;
    locale.code = bytes.Fixed(record + layout::kRecordCode, layout::kCodeLength + 1);
    locale.region = bytes.Fixed(record + layout::kRecordRegion, 3);
    locale.decimalComma = bytes.U8(record + layout::kRecordDecimalComma) != 0;
    locale.firstLanguage = bytes.U8(record + layout::kRecordFirstLanguage);
    locale.languageCount = bytes.U8(record + layout::kRecordLanguageCount);
    const char* name;
    size_t length;
    if (!bytes.Text(nameOffset, name, length))
      return Fail("display name of locale " + locale.code + " runs past the end");
    nameOffset += length + 1;
    names_[locale.code] = std::string(name, length);
    codes_.push_back(locale.code);
    localeByCode_.emplace(locale.code, i);
    locales_.push_back(std::move(locale));
  }
  return true;
}

// The language-id runs the locales point into.
bool LocalizedStrings::LoadLanguageIds(const Layout& l) {
  const Bytes bytes(data_);
  // The list has no count of its own; its length is the sum of the locales' counts.
  size_t totalLanguages = 0;
  for (const Locale& locale : locales_) totalLanguages += locale.languageCount;
  size_t idOffset = l.languageIds;
  for (size_t i = 0; i < totalLanguages; ++i) {
    const char* id;
    size_t length;
    if (!bytes.Text(idOffset, id, length)) return Fail("language-id list runs past the end");
    languageIds_.emplace_back(id, length);
    idOffset += length + 1;
  }
  // Keeps the loop in MatchPreferredLanguages inside languageIds_. With six ids in all, a run that
  // starts at 4 with 3 ids would end at 7 and is refused.
  for (const Locale& locale : locales_)
    if (locale.firstLanguage + locale.languageCount > totalLanguages)
      return Fail("language ids of locale " + locale.code + " lie outside the list");
  return true;
}

bool LocalizedStrings::LoadAliases(const Layout& l) {
  for (size_t i = 0; i < l.aliasCount; ++i) {
    const size_t pair = l.aliasStart + i * layout::kAliasSize;
    // An alias is two codes of kCodeLength bytes side by side with no NUL between them, so the
    // length is given. ReadLayout has checked the range.
    const std::string alias(data_.data() + pair, layout::kCodeLength);
    const std::string target(data_.data() + pair + layout::kCodeLength, layout::kCodeLength);
    // FindLocale relies on this check: it looks up the target with at(), which would throw for a
    // missing one.
    if (!localeByCode_.count(target)) return Fail("alias " + alias + " names no locale");
    aliases_[alias] = target;
  }
  return true;
}

bool LocalizedStrings::LoadKeys(const Layout& l) {
  const Bytes bytes(data_);
  for (size_t k = 0; k < l.keyCount; ++k) {
    const char* name;
    size_t length;
    // Name offsets are 16-bit and count from the start of the data, unlike text offsets, which
    // count from the locale's table.
    if (!bytes.Text(bytes.U16(l.keyStart + k * 2), name, length))
      return Fail("name of key " + std::to_string(k) + " runs past the end");
    keyNames_.emplace_back(name, length);
    keys_.emplace(keyNames_.back(), k);
  }
  return true;
}

bool LocalizedStrings::LoadFonts(const Layout& l) {
  const Bytes bytes(data_);
  if (!bytes.Has(l.fontLists, 1)) return Fail("font lists lie outside the data");
  // Each group is a name followed by its families and an empty string, and an empty group name
  // ends the lists. The strings g, A, B, empty, empty are thus one group g with the families A and
  // B.
  for (size_t offset = l.fontLists;;) {
    const char* group;
    size_t length;
    if (!bytes.Text(offset, group, length)) return Fail("font lists run past the end");
    offset += length + 1;
    if (length == 0) break;
    // A group name that comes up again adds its families to the same list.
    std::vector<std::string>& families = fonts_[std::string(group, length)];
    for (;;) {
      const char* family;
      size_t familyLength;
      if (!bytes.Text(offset, family, familyLength)) return Fail("font lists run past the end");
      offset += familyLength + 1;
      if (familyLength == 0) break;
      families.emplace_back(family, familyLength);
    }
  }
  return true;
}

// Every text of every locale, located and checked once. Each locale has a text table of its own, so
// the tables together fit in the data: without that bound, a small file whose locales all share one
// table would have locales x keys entries made and checked.
bool LocalizedStrings::LoadTexts(const Layout& l) {
  const Bytes bytes(data_);
  const size_t keyCount = l.keyCount;
  // Each table takes two bytes per key. With 10000 bytes of data and 500 keys a table takes 1000
  // bytes, so more than 10 locales are refused. The test for zero keys avoids a division by zero.
  if (keyCount != 0 && locales_.size() > data_.size() / (keyCount * 2))
    return Fail("text tables of " + std::to_string(locales_.size()) + " locales with " + std::to_string(keyCount) +
                " keys cannot fit in the data");
  texts_.assign(locales_.size(), std::vector<const char*>(keyCount, nullptr));
  for (const Locale& locale : locales_) {
    const size_t table = bytes.U32(layout::kHeaderSize + locale.index * layout::kRecordSize + layout::kRecordTextTable);
    if (!bytes.Has(table, keyCount * 2)) return Fail("text table of locale " + locale.code + " runs past the end");
    for (size_t k = 0; k < keyCount; ++k) {
      const char* text;
      size_t length;
      if (!bytes.Text(table + bytes.U16(table + k * 2), text, length))
        return Fail("text " + keyNames_[k] + " of locale " + locale.code + " runs past the end");
      // Points into data_ without a copy; the NUL found by Text ends the string.
      texts_[locale.index][k] = text;
    }
  }
  return true;
}

// Translations are used as printf and boost formats; one that asks for other
// arguments than the enUS text would be undefined behaviour or an exception
// at the call, so the enUS text stands in for it.
void LocalizedStrings::FallBackForMismatchedFormats(size_t keyCount) {
  auto english = localeByCode_.find(kFallbackLocale);
  // Without enUS there is nothing to compare with, and the texts stay as they are.
  if (english == localeByCode_.end()) return;
  const std::vector<const char*>& reference = texts_[english->second];
  for (const Locale& locale : locales_) {
    for (size_t k = 0; k < keyCount; ++k) {
      if (FormatSignature(texts_[locale.index][k]) != FormatSignature(reference[k])) {
        MAIN_LOG(LEVEL_WARNING) << "Translation of " << keyNames_[k] << " in " << locale.code
                                << " does not fit its arguments; using enUS";
        // Only the pointer is replaced, so both locales then share the enUS text in data_.
        texts_[locale.index][k] = reference[k];
      }
    }
  }
}

std::string LocalizedStrings::MatchPreferredLanguages() const {
  const std::string best = platform::preferences::BestLocalization(languageIds_, preferredLanguages_);
  if (best.empty()) return std::string();
  // If several locales list the chosen id, the first in table order wins.
  for (const Locale& locale : locales_)
    for (size_t i = locale.firstLanguage; i < locale.firstLanguage + locale.languageCount; ++i)
      if (languageIds_[i] == best) return locale.code;
  return std::string();
}

// Tries the code itself, then an alias, then the preferred locale, or enUS while no preference is
// set. An unknown code thus still gives a locale; null means that the fallback is not in the table
// either. The pointer leads into locales_ and holds only while that list is unchanged.
const LocalizedStrings::Locale* LocalizedStrings::FindLocale(const std::string& code) const {
  if (auto it = localeByCode_.find(code); it != localeByCode_.end()) return &locales_[it->second];
  if (auto alias = aliases_.find(code); alias != aliases_.end()) return &locales_[localeByCode_.at(alias->second)];
  const std::string& fallback = preferenceCode_.empty() ? std::string(kFallbackLocale) : preferenceCode_;
  if (auto it = localeByCode_.find(fallback); it != localeByCode_.end()) return &locales_[it->second];
  return nullptr;
}

void LocalizedStrings::Select(const std::string& code) {
  current_ = FindLocale(code);
  // Stores the code of the locale that was found, which differs from the requested one for an
  // alias or an unknown code.
  currentCode_ = current_ ? current_->code : std::string();
}

// The key must be an index taken from keys_, as it is not checked here.
const char* LocalizedStrings::TextOf(const Locale* locale, size_t key) const {
  return locale ? texts_[locale->index][key] : nullptr;
}

std::string LocalizedStrings::Text(const std::string& key) const {
  auto it = keys_.find(key);
  const char* text = it == keys_.end() ? nullptr : TextOf(current_, it->second);
  // An unknown key stays visible as its name in braces, such as {Button_OK}, and so does any key
  // when no locale is selected.
  return text ? std::string(text) : "{" + key + "}";
}

std::string LocalizedStrings::EnglishText(const std::string& key) const {
  auto it = keys_.find(key);
  auto english = localeByCode_.find(kFallbackLocale);
  if (it == keys_.end() || english == localeByCode_.end()) return "{" + key + "}";
  return texts_[english->second][it->second];
}

// The order of the list is the order of preference: the first available family wins. An unknown
// name and a list with no available family both give an empty string.
std::string LocalizedStrings::FontFamily(const std::string& name) const {
  auto it = fonts_.find(name);
  if (it == fonts_.end()) return std::string();
  for (const std::string& family : it->second)
    if (fontCheck_(family)) return family;
  return std::string();
}

std::string LocalizedStrings::Translate(const std::string& key) { return Instance().Text(key); }
void LocalizedStrings::SetLocale(const std::string& code) { Instance().Select(code); }
std::string LocalizedStrings::GetCurrentLocale() { return Instance().CurrentLocale(); }

// A result that is not empty does not prove that the code is known, since FindLocale falls back to
// the preferred locale.
std::string LocalizedStrings::GetLocaleCode(const std::string& code) {
  const Locale* locale = Instance().FindLocale(code);
  return locale ? locale->code : std::string();
}

std::string LocalizedStrings::GetLocaleRegion(const std::string& code) {
  const Locale* locale = Instance().FindLocale(code);
  return locale ? locale->region : std::string();
}

std::string LocalizedStrings::GetFontFamily(const std::string& name) { return Instance().FontFamily(name); }

std::vector<std::string> LocalizedStrings::GetLocaleCodes() { return Instance().LocaleCodes(); }

std::map<std::string, std::string> LocalizedStrings::GetLocaleNames() { return Instance().LocaleNames(); }

std::string FormatByteSize(uint64_t bytes, bool dashForZero) {
  return LocalizedStrings::Instance().ByteSize(bytes, dashForZero);
}

// Scales by 1000, not 1024, and shortens the number as it grows. 1536000 becomes 1.54 with the
// unit Megabytes.
std::string LocalizedStrings::ByteSize(uint64_t bytes, bool dashForZero) const {
  static const char* const kUnits[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
  if (bytes == 0 && dashForZero) return "--";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  if (bytes >= 1000) {
    do {
      // The last unit has index 4, so larger values stay in Terabytes and their number simply
      // grows.
      value /= 1000;
      ++unit;
    } while (unit < 4 && value >= 1000);
  }
  char number[32];
  std::snprintf(number, sizeof number, "%.2f", value);
  std::string text(number);
  // Two decimals are kept below 10, one below 100 and none above. 12.35 has five characters and is
  // cut to 12.3, without rounding again; 123.46 loses its last three and becomes 123. 999999 bytes
  // round to 1000.00 and give 1000 with the unit Kilobytes, as the unit is already chosen.
  if (text.size() == 5)
    text.resize(4);
  else if (text.size() >= 6)
    text.resize(text.size() - 3);
  std::string result = Format(kUnits[unit], text);
  // Comes after the shortening, which goes by length alone; 12.3 becomes 12,3 for a locale with a
  // decimal comma.
  if (CurrentDecimalComma())
    for (char& c : result)
      if (c == '.') c = ',';
  return result;
}

}  // namespace Bootstrapper
