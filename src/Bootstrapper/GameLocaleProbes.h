#pragma once

#include <string>

namespace Bootstrapper {

// The language of an installed game of ours, so that setup can start in it.
// Each answers false, and leaves locale alone, when nothing in the game's
// folder names a locale of the game's table.
bool DetectQX2Locale(const std::string& gameFolder, std::string& locale);
bool DetectAsvLocale(const std::string& gameFolder, std::string& locale);

// The locale code in the text of a QX2 "ProductLocale.txt": UTF-16 with its
// byte-order mark, or plain bytes; matched against the QX2 table. Empty when
// it names none.
std::string ProductLocaleFromText(const std::string& bytes);

// The locale a game settings file sets with SET locale "xxYY", matched against
// the Ashvale table; empty when it sets none.
std::string AsvLocaleFromSettingsText(const std::string& text);

// Sorting rank of an Ashvale run-once file name; names without one rank last.
int RunOnceRank(const std::string& fileName);

}  // namespace Bootstrapper
