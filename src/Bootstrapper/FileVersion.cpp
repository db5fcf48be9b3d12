/*
 * Reads four-part versions from a bundle's property list or from text, and compares and prints
 * them. Both sources go through ScanVersionNumbers, which reports how many numbers it read; the
 * callers decide how many are enough. Parse demands four non-negative numbers, while a bundle may
 * give fewer.
 */
#include "src/Bootstrapper/FileVersion.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "platform/bundle/Bundle.h"
#include "platform/bundle/PropertyList.h"

namespace Bootstrapper {
namespace {

// One "%d": blanks, an optional sign and digits. Saturates instead of the
// undefined result scanf gives for a number beyond the range.
bool ScanInt(const char*& p, int32_t& out) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // Works on a copy, so a failed scan skips the blanks but not a sign.
  const char* q = p;
  bool negative = false;
  if (*q == '+' || *q == '-') negative = *q++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*q))) return false;
  int64_t value = 0;
  // Once past the range, digits are still consumed but no longer added, so value stays far below
  // the 64-bit limit. "99999999999" stops growing at 9999999999 and is clamped to INT32_MAX.
  for (; std::isdigit(static_cast<unsigned char>(*q)); ++q)
    if (value <= INT32_MAX + 1LL) value = value * 10 + (*q - '0');
  value = negative ? -value : value;
  out = static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
  p = q;
  return true;
}

}  // namespace

int ScanVersionNumbers(const char* text, int32_t* parts, int count) {
  if (!text) return 0;
  const char* p = text;
  int read = 0;
  while (read < count) {
    if (read > 0) {
      if (*p != '.') break;
      ++p;
    }
    if (!ScanInt(p, parts[read])) break;
    ++read;
  }
  return read;
}

const FileVersion& FileVersion::Unset() {
  static const FileVersion unset;
  return unset;
}

bool ReadBundleVersion(const char* bundlePath, int32_t parts[4]) {
  // Parts that are not read stay 0, so a "CFBundleVersion" of "1.2" gives 1.2.0.0.
  parts[0] = parts[1] = parts[2] = parts[3] = 0;
  std::string path = bundlePath ? bundlePath : "";
  for (char& c : path)
    if (c == '\\') c = '/';
  auto info = platform::bundle::PropertyList::ReadFile(platform::bundle::InfoPlistPath(path));
  if (!info) return false;
  if (auto version = info->GetString("CorvantaFileVersion"))
    if (ScanVersionNumbers(version->c_str(), parts, 4) == 4) return true;
  if (auto version = info->GetString("CFBundleVersion")) return ScanVersionNumbers(version->c_str(), parts, 4) >= 1;
  return false;
}

bool FileVersion::Read(const std::string& path, FileVersion* out) {
  if (!out || path.empty()) return false;
  // Read into a local array first, so that a failure leaves *out as it was.
  int32_t parts[4];
  if (!ReadBundleVersion(path.c_str(), parts)) return false;
  *out = FileVersion(parts);
  return true;
}

bool FileVersion::Read(const char* path, FileVersion* out) { return Read(std::string(path ? path : ""), out); }

FileVersion FileVersion::Parse(const char* text) {
  if (!text || !*text) return Unset();
  int32_t parts[4];
  if (ScanVersionNumbers(text, parts, 4) != 4) return Unset();
  // The scan accepts a sign, so "1.-2.3.4" gets this far and is refused here.
  for (int32_t part : parts)
    if (part < 0) return Unset();
  return FileVersion(parts);
}

int FileVersion::Compare(const FileVersion& other) const {
  for (int i = 0; i < 4; ++i) {
    if (parts_[i] < other.parts_[i]) return -1;
    if (parts_[i] > other.parts_[i]) return 1;
  }
  return 0;
}

bool FileVersion::IsValid() const { return parts_[0] >= 0 && parts_[1] >= 0 && parts_[2] >= 0 && parts_[3] >= 0; }

std::string FileVersion::ToString() const {
  // Four numbers of at most 11 characters, three dots and the NUL need 48 bytes.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", parts_[0], parts_[1], parts_[2], parts_[3]);
  return buffer;
}

}  // namespace Bootstrapper
