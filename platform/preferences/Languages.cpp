/*
 * Turns locale settings from the environment into language tags and picks the best of a list of
 * available tags. Locale names lose their encoding and modifier before they enter the preference
 * list. Matching runs on folded copies, so the tag it returns keeps the spelling of the available
 * list.
 */
#include "platform/preferences/Languages.h"

#include <cstdlib>

namespace platform::preferences {
namespace {

// Only ASCII letters are lowered, so the result does not depend on the process locale: "PT_br"
// becomes "pt-br".
std::string Folded(const std::string& tag) {
  std::string out = tag;
  for (char& c : out) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Without a "-", find gives npos and the whole tag is kept, so "de" is its own language.
std::string LanguageOf(const std::string& foldedTag) { return foldedTag.substr(0, foldedTag.find('-')); }

}  // namespace

std::string LanguageTag(const std::string& localeName) {
  std::string tag = localeName.substr(0, localeName.find_first_of(".@"));
  for (char& c : tag)
    if (c == '_') c = '-';
  // Tested after the cut, so "C.UTF-8" is caught as well.
  if (tag == "C" || tag == "POSIX") return std::string();
  return tag;
}

std::vector<std::string> PreferredLanguages() {
  std::vector<std::string> languages;
  auto add = [&](const std::string& name) {
    std::string tag = LanguageTag(name);
    if (!tag.empty()) languages.push_back(tag);
  };
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string all(list);
    for (size_t start = 0;;) {
      const auto colon = all.find(':', start);
      // An empty entry, as in "de::en", becomes an empty tag, which add drops.
      add(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) {
      add(value);
      // The first non-empty variable decides even when it adds nothing: LC_ALL=C hides LANG=de_DE.
      break;
    }
  }
  return languages;
}

std::string BestLocalization(const std::vector<std::string>& available, const std::vector<std::string>& preferred) {
  for (const std::string& wanted : preferred) {
    const std::string want = Folded(wanted);
    if (want.empty()) continue;
    const std::string language = LanguageOf(want);
    const std::string* bare = nullptr;
    const std::string* sameLanguage = nullptr;
    for (const std::string& candidate : available) {
      const std::string have = Folded(candidate);
      if (have == want) return candidate;
      if (LanguageOf(have) == language) {
        if (!bare && have == language) bare = &candidate;
        if (!sameLanguage) sameLanguage = &candidate;
      }
    }
    // The weaker matches wait until the whole list is scanned, since an exact match may stand
    // last.
    if (bare) return *bare;
    if (sameLanguage) return *sameLanguage;
  }
  return std::string();
}

}  // namespace platform::preferences
