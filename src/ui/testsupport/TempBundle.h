#pragma once

#include <string>

namespace ui::testing {

// A bundle folder "<tmp>/Setup.app" made the main bundle for the life of the
// object, removed afterwards.
class TempBundle {
 public:
  TempBundle();
  ~TempBundle();
  TempBundle(const TempBundle&) = delete;
  TempBundle& operator=(const TempBundle&) = delete;

  const std::string& Path() const { return bundle_; }
  std::string Resources() const;
  // Writes a file into the resource folder.
  void AddResource(const std::string& fileName, const std::string& content) const;

 private:
  std::string root_;
  std::string bundle_;
};

}  // namespace ui::testing
