#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "src/ui/FormatSignature.h"

namespace Bootstrapper {

// The localized string table read from the bundle resource "Strings". Every
// offset of the resource is checked when it is read: a damaged table is
// refused whole (Error() says why) and then every lookup gives the key in braces.
class LocalizedStrings {
 public:
  struct Locale {
    std::string code;    // such as "enUS"
    std::string region;  // such as "US"
    bool decimalComma = false;
    size_t firstLanguage = 0;
    size_t languageCount = 0;
    size_t index = 0;  // record order
  };

  using FontCheck = std::function<bool(const std::string& family)>;

  // Reads the main bundle's "Strings" for the user's preferred languages.
  LocalizedStrings();
  // Reads `data` (kept by the instance) for the given preferred languages.
  LocalizedStrings(std::string data, std::vector<std::string> preferredLanguages, FontCheck fontCheck = FontCheck());

  // The process-wide instance the free functions below use (main thread only).
  static LocalizedStrings& Instance();

  static std::string Translate(const std::string& key);
  static void SetLocale(const std::string& code);
  static std::string GetCurrentLocale();
  static std::string GetLocaleCode(const std::string& code);
  static std::string GetLocaleRegion(const std::string& code);
  static std::string GetFontFamily(const std::string& name);
  static std::vector<std::string> GetLocaleCodes();
  static std::map<std::string, std::string> GetLocaleNames();

  // The same on this instance.
  std::string Text(const std::string& key) const;
  // The key's enUS text; used when a translation does not fit its arguments.
  std::string EnglishText(const std::string& key) const;
  void Select(const std::string& code);
  template <typename... Args>
  std::string Format(const std::string& key, const Args&... args) const;
  std::string ByteSize(uint64_t bytes, bool dashForZero) const;
  const std::string& CurrentLocale() const { return currentCode_; }
  bool CurrentDecimalComma() const { return current_ && current_->decimalComma; }
  std::string FontFamily(const std::string& name) const;
  const std::vector<std::string>& LocaleCodes() const { return codes_; }
  const std::map<std::string, std::string>& LocaleNames() const { return names_; }

  // Nothing for a code that is neither a locale nor an alias once the table
  // has no fallback (a table without "enUS").
  const Locale* FindLocale(const std::string& code) const;
  std::string MatchPreferredLanguages() const;

  bool Valid() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  struct FoldedHash {
    size_t operator()(const std::string& s) const;
  };
  struct FoldedEqual {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  struct Layout;

  // Reads the whole table; on a refusal error_ says what was damaged.
  bool Load();
  // The steps of Load, in the order each needs the one before.
  bool ReadLayout(Layout& layout);
  bool LoadLocales(const Layout& layout);
  bool LoadLanguageIds(const Layout& layout);
  bool LoadAliases(const Layout& layout);
  bool LoadKeys(const Layout& layout);
  bool LoadFonts(const Layout& layout);
  bool LoadTexts(const Layout& layout);
  void FallBackForMismatchedFormats(size_t keyCount);
  // Records the refusal; false.
  bool Fail(const std::string& what);
  void Clear();
  const char* TextOf(const Locale* locale, size_t key) const;

  std::string data_;
  std::vector<std::string> preferredLanguages_;
  FontCheck fontCheck_;
  std::string error_;

  std::vector<Locale> locales_;
  std::unordered_map<std::string, size_t, FoldedHash, FoldedEqual> localeByCode_;
  std::unordered_map<std::string, std::string, FoldedHash, FoldedEqual> aliases_;
  std::unordered_map<std::string, std::vector<std::string>, FoldedHash, FoldedEqual> fonts_;
  std::unordered_map<std::string, size_t> keys_;
  std::vector<std::string> keyNames_;
  std::vector<std::string> codes_;
  std::map<std::string, std::string> names_;
  std::vector<std::string> languageIds_;
  // Per locale, per key: the text, already checked to fit the enUS text's format.
  std::vector<std::vector<const char*>> texts_;
  std::string preferenceCode_;
  const Locale* current_ = nullptr;
  std::string currentCode_;
};

namespace internal {

template <typename T>
constexpr char FormatKind() {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
    return 's';
  else if constexpr (std::is_integral_v<U>)
    return 'i';
  else if constexpr (std::is_floating_point_v<U>)
    return 'f';
  else if constexpr (std::is_pointer_v<U>)
    return 'p';
  else
    return '?';
}

template <typename T>
auto FormatArgument(const T& value) {
  if constexpr (std::is_same_v<T, std::string>)
    return value.c_str();
  else
    return value;
}

}  // namespace internal

// The key's translation used as a printf format, at most 1023 bytes of result.
// A translation whose directives do not fit the arguments is never handed to
// printf: the enUS text is used instead, and when that does not fit either, the
// key in braces.
template <typename... Args>
std::string LocalizedStrings::Format(const std::string& key, const Args&... args) const {
  const std::string wanted{internal::FormatKind<Args>()...};
  std::string format = Text(key);
  if (FormatSignature(format) != wanted) {
    format = EnglishText(key);
    if (FormatSignature(format) != wanted) return "{" + key + "}";
  }
  char buffer[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  std::snprintf(buffer, sizeof buffer, format.c_str(), internal::FormatArgument(args)...);
#pragma GCC diagnostic pop
  return buffer;
}

template <typename... Args>
std::string FormatLocalized(const std::string& key, const Args&... args) {
  return LocalizedStrings::Instance().Format(key, args...);
}

// A byte count for display: powers of 1000, about three significant digits,
// the locale's unit name and decimal separator. "--" for zero when asked.
std::string FormatByteSize(uint64_t bytes, bool dashForZero);

}  // namespace Bootstrapper
