/*
 * Fills a version record from two sources: the NAME and VERSION_ID lines of a release-record file,
 * and the kernel release text. The record is reset first, then the file is scanned, and the
 * numbers come from VERSION_ID if it starts with a digit, otherwise from the kernel release. The
 * flag bit tells the caller which source gave the numbers.
 */
#include "base/time/SystemVersion.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Corvanta::System {
namespace {

constexpr const char* kReleaseRecordPath = "/etc/os-release";

// `size` must be at least 1, as one byte is kept for the terminator: a 32-byte buffer takes 31
// characters.
void CopyCut(char* destination, size_t size, const std::string& text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(destination, text.data(), n);
  destination[n] = '\0';
}

// "12.5.1-rc" -> 12, 5, 1; returns false when no leading number.
bool ParseVersionNumbers(const char* text, int* major, int* minor, int* maintenance) {
  int* parts[3] = {major, minor, maintenance};
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    // Parts that are missing keep the caller's value: "12" sets the major number alone and still
    // succeeds, while "rc1" fails with nothing written.
    if (*p < '0' || *p > '9') return i > 0;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    *parts[i] = static_cast<int>(v);
    p = end;
    if (*p != '.') return true;
    ++p;
  }
  return true;
}

// The value of KEY=value or KEY="value" in a release-record line.
bool ReadValue(const std::string& line, const char* key, std::string* value) {
  size_t keyLength = std::strlen(key);
  // The key must start the line and be followed at once by '=', so PRETTY_NAME= is not taken for
  // NAME.
  if (line.compare(0, keyLength, key) != 0 || line.size() <= keyLength || line[keyLength] != '=') return false;
  std::string v = line.substr(keyLength + 1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  *value = v;
  return true;
}

}  // namespace

void GetSystemVersionFrom(const char* releaseRecordPath, const char* kernelRelease, SystemVersion* version) {
  if (!version) return;
  *version = SystemVersion{};
  std::string name, versionId;
  if (FILE* f = releaseRecordPath ? std::fopen(releaseRecordPath, "re") : nullptr) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      // The second key is tried when the first does not match. If a key occurs twice, the later
      // line wins.
      ReadValue(l, "NAME", &name) || ReadValue(l, "VERSION_ID", &versionId);
    }
    std::fclose(f);
  }
  if (!versionId.empty() &&
      ParseVersionNumbers(versionId.c_str(), &version->major, &version->minor, &version->maintenance)) {
    version->flags |= kSystemVersionFromReleaseRecord;
  } else if (kernelRelease) {
    // A failed parse of VERSION_ID wrote nothing, so this starts from zeros. Its result is not
    // needed: text without a leading number leaves them at zero.
    ParseVersionNumbers(kernelRelease, &version->major, &version->minor, &version->maintenance);
  }
  if (kernelRelease) CopyCut(version->buildVersion, sizeof version->buildVersion, kernelRelease);
  CopyCut(version->productName, sizeof version->productName, name);
}

void GetSystemVersion(SystemVersion* version) {
  if (!version) return;
  utsname u{};
  const char* release = uname(&u) == 0 ? u.release : nullptr;
  GetSystemVersionFrom(kReleaseRecordPath, release, version);
}

}  // namespace Corvanta::System
