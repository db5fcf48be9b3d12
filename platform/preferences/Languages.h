#pragma once

#include <string>
#include <vector>

namespace platform::preferences {

// The user's preferred languages, most wanted first, as language tags such as
// "de-DE" or "pt": LANGUAGE (a colon-separated list), then the first of LC_ALL,
// LC_MESSAGES and LANG that is set. "C" and "POSIX" name no language.
std::vector<std::string> PreferredLanguages();

// The language tag of a locale name: "pt_BR.UTF-8@euro" gives "pt-BR".
std::string LanguageTag(const std::string& localeName);

// The platform's pick of one of `available` for the preferred languages: for the
// first preferred language that any of them fits, an exact tag match (ignoring
// case and "_" versus "-"), else a tag of the same language without a region,
// else any tag of the same language. Empty when none fits.
std::string BestLocalization(const std::vector<std::string>& available, const std::vector<std::string>& preferred);

}  // namespace platform::preferences
