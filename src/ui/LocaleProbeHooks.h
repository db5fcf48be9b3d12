#pragma once

#include <string>

namespace Bootstrapper {

// The installed-game locale probes live with the bundle discovery of the
// bootstrapper core; until they are linked in, the start-up registers them
// here. A type without a probe finds no locale.
using LocaleProbe = bool (*)(const std::string& gameFolder, std::string& locale);
void SetLocaleProbe(const std::string& type, LocaleProbe probe);  // "qx2" or "asv"
LocaleProbe GetLocaleProbe(const std::string& type);

}  // namespace Bootstrapper
