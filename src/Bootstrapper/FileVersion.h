#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// A four-part version: major, minor, patch and build. All -1 when unset.
class FileVersion {
 public:
  FileVersion() : parts_{-1, -1, -1, -1} {}
  FileVersion(int32_t major, int32_t minor, int32_t patch, int32_t build) : parts_{major, minor, patch, build} {}
  explicit FileVersion(const int32_t (&parts)[4]) : parts_{parts[0], parts[1], parts[2], parts[3]} {}

  static const FileVersion& Unset();

  // The bundle's version; false (out unchanged) for a null out, an empty path or
  // an unreadable bundle.
  static bool Read(const std::string& path, FileVersion* out);
  static bool Read(const char* path, FileVersion* out);
  // "%d.%d.%d.%d"; the unset value for null, empty, short or negative input.
  static FileVersion Parse(const char* text);
  static FileVersion Parse(const std::string& text) { return Parse(text.c_str()); }

  void SetAll(int32_t value) { parts_[0] = parts_[1] = parts_[2] = parts_[3] = value; }
  int32_t operator[](size_t index) const { return parts_[index]; }
  int32_t& operator[](size_t index) { return parts_[index]; }

  // -1, 0 or 1, part by part from major to build.
  int Compare(const FileVersion& other) const;
  bool operator==(const FileVersion& o) const { return Compare(o) == 0; }
  bool operator!=(const FileVersion& o) const { return Compare(o) != 0; }
  bool operator<(const FileVersion& o) const { return Compare(o) < 0; }
  bool operator>(const FileVersion& o) const { return Compare(o) > 0; }
  bool operator<=(const FileVersion& o) const { return Compare(o) <= 0; }
  bool operator>=(const FileVersion& o) const { return Compare(o) >= 0; }

  bool IsValid() const;
  std::string ToString() const;

 private:
  int32_t parts_[4];
};

// The four parts of a bundle's Info.plist version: "CorvantaFileVersion" when it
// holds four numbers, else as many numbers of "CFBundleVersion" as it holds
// (at least one), over the parts read so far.
bool ReadBundleVersion(const char* bundlePath, int32_t parts[4]);

// Reads up to `count` numbers of "%d.%d.%d.%d" into parts; the count read.
int ScanVersionNumbers(const char* text, int32_t* parts, int count);

}  // namespace Bootstrapper
