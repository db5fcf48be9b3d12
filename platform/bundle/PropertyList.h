#pragma once

#include <optional>
#include <string>

namespace platform::bundle {

// A property-list dictionary (XML or binary on input, XML on output).
class PropertyList {
 public:
  PropertyList();  // an empty dictionary
  ~PropertyList();
  PropertyList(const PropertyList&) = delete;
  PropertyList& operator=(const PropertyList&) = delete;
  PropertyList(PropertyList&& other) noexcept;
  PropertyList& operator=(PropertyList&& other) noexcept;

  // Nothing when the file is missing, unreadable or not a dictionary.
  static std::optional<PropertyList> ReadFile(const std::string& path);

  // The value of a top-level key when it is a string.
  std::optional<std::string> GetString(const std::string& key) const;
  void SetString(const std::string& key, const std::string& value);
  // A flag: a boolean; a number, non-zero meaning true; a text, true when it
  // starts with Y, y, T or t or holds a non-zero number. Nothing for other types.
  std::optional<bool> GetBool(const std::string& key) const;
  void SetBool(const std::string& key, bool value);

  // Writes XML to a temporary file beside `path`, syncs it and renames it over
  // `path`, so readers see either the old or the new file, never a torn one.
  bool WriteFileAtomically(const std::string& path) const;

 private:
  void* dict_;  // plist_t, kept out of the header
};

}  // namespace platform::bundle
