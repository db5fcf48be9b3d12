/*
 * Finds files among the bundle's resources and reads them. A failed lookup or read leaves the
 * caller's text as it was or, for the strings data, gives empty bytes.
 */
#include "src/ui/BundleResources.h"

#include "platform/bundle/Bundle.h"

namespace Bootstrapper {

namespace bundle = platform::bundle;

bool HasBundleResource(const std::string& name) { return bundle::ResourcePath(name, "json").has_value(); }

void GetBundleResource(const std::string& name, std::string& text) {
  if (auto path = bundle::ResourcePath(name, "json"))
    if (auto content = bundle::ReadFileUtf8(*path)) text = std::move(*content);
}

const std::string& GetStringsData() {
  // Initialised once even when several threads call; a failed read is kept as empty and not
  // retried.
  static const std::string data = [] {
    auto path = bundle::ResourcePath("Strings", "bin");
    auto bytes = path ? bundle::ReadFileBytes(*path) : std::nullopt;
    return bytes ? std::move(*bytes) : std::string();
  }();
  return data;
}

bool GetSettingsText(std::string& text) {
  auto path = bundle::ResourcePath("Settings", "json");
  if (!path) return false;
  auto content = bundle::ReadFileUtf8(*path);
  if (!content) return false;
  text = std::move(*content);
  return true;
}

}  // namespace Bootstrapper
