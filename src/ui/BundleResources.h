#pragma once

#include <string>

namespace Bootstrapper {

// Resources of the main bundle's resource folder; names carry no folder.
bool HasBundleResource(const std::string& name);                     // "<name>.json" exists
void GetBundleResource(const std::string& name, std::string& text);  // "<name>.json" as UTF-8
// The whole "Strings.bin", empty when missing. The bytes are read once and stay
// valid for the rest of the run.
const std::string& GetStringsData();
// "Settings.json" as UTF-8; false (text unchanged) when missing or not UTF-8.
bool GetSettingsText(std::string& text);

}  // namespace Bootstrapper
