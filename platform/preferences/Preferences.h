#pragma once

#include <optional>
#include <string>

namespace platform::preferences {

// $XDG_CONFIG_HOME, else ~/.config.
std::string PreferencesFolder();

// One preference domain: the XML property list "<folder>/<domain>.plist".
// Every read reloads the file and every write rewrites it atomically, so two
// programs sharing a domain see each other's values.
class Domain {
 public:
  explicit Domain(std::string name);
  Domain(std::string name, std::string folder);

  const std::string& Path() const { return path_; }

  std::optional<std::string> ReadString(const std::string& key) const;
  // A flag as PropertyList::GetBool reads it; nothing when the key is absent.
  std::optional<bool> ReadBool(const std::string& key) const;
  // Keeps the other keys of the domain; false when the file cannot be written.
  bool WriteString(const std::string& key, const std::string& value) const;

 private:
  std::string path_;
};

}  // namespace platform::preferences
