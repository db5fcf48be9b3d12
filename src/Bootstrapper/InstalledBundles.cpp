/*
 * Picks the highest-numbered versioned copy that stands beside an application bundle. Search
 * splits the bundle path into folder and bare name; Scan lists that folder, drops entries by kind,
 * inner bundle and name pattern, and keeps the best build and path in the members. Scan's result
 * says whether a copy was accepted; when none was, Search widens the mask and scans again. The
 * best build starts at -1, so even a copy numbered 0 counts as found.
 */
#include "src/Bootstrapper/InstalledBundles.h"

#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/file/File.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"

namespace Bootstrapper {
namespace {

constexpr size_t kNameSize = 1024;
constexpr size_t kMaxBestPath = 1022;

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         Corvanta::String::CompareNoCase(text.data(), prefix.data(), prefix.size()) == 0;
}

// The name goes into a pattern; every character that is not a letter or a
// digit is taken literally.
std::string EscapeForPattern(const std::string& name) {
  std::string out;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80)) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// Builds are 32-bit: a longer number saturates instead of wrapping or being cut.
int32_t SaturatedBuild(const std::string& digits) {
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so value is at most INT32_MAX * 10 + 9 here and cannot overflow 64
    // bits. No digits give 0.
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

struct Listing {
  std::vector<std::pair<std::string, bool>> entries;
};

bool Collect(Corvanta::File::DirectoryEntry* entry) {
  static_cast<Listing*>(entry->userData)->entries.emplace_back(entry->name, entry->isDirectory != 0);
  return true;
}

}  // namespace

FindInstalledBundles::FindInstalledBundles(int32_t kindMask) : mask_(kindMask == 0 ? kRelease : kindMask) {}

// The order matters: "Agent.beta.130" also begins with "Agent.", so the longer prefixes are tried
// before the release one. The result is a single bit, which Scan tests against the mask.
int32_t FindInstalledBundles::Classify(const std::string& bundleName, const std::string& folderName) {
  if (StartsWithNoCase(folderName, bundleName + ".beta.")) return kBeta;
  if (StartsWithNoCase(folderName, bundleName + ".ptr.")) return kPtr;
  if (StartsWithNoCase(folderName, bundleName + ".")) return kRelease;
  return 0;
}

void FindInstalledBundles::Search(const std::string& bundlePath) {
  char folder[kNameSize] = {};
  char fileName[kNameSize] = {};
  Corvanta::Path::Split(bundlePath.c_str(), folder, sizeof folder, fileName, sizeof fileName);
  Corvanta::Path::AddTrailingSeparator(folder, sizeof folder, 0);
  std::string bundleName = fileName;
  const size_t dot = bundleName.rfind('.');
  if (dot != std::string::npos) bundleName.resize(dot);
  if (bundleName.empty()) return;

  if (!Scan(folder, bundleName)) {
    mask_ = kAny;
    Scan(folder, bundleName);
  }
}

bool FindInstalledBundles::Scan(const std::string& folder, const std::string& bundleName) {
  // The optional middle word takes "beta." or "x."; the digits may be missing, so "Agent.x."
  // matches with an empty capture while "Agent.rc" does not match.
  const std::string pattern = "^" + EscapeForPattern(bundleName) + "\\.(?:\\w+\\.)?(\\d*)$";
  const char* error = nullptr;
  int errorOffset = 0;
  pcre* compiled = pcre_compile(pattern.c_str(), PCRE_CASELESS, &error, &errorOffset, nullptr);
  if (compiled == nullptr) return false;

  Listing listing;
  Corvanta::File::ProcessDirectory(folder.c_str(), &listing, Collect, true);

  const std::string inner = bundleName + ".app";
  bool accepted = false;
  for (const auto& [name, isDirectory] : listing.entries) {
    if (!isDirectory) continue;
    const int32_t kind = Classify(bundleName, name);
    if ((kind & mask_) == 0) continue;
    const std::string candidate = folder + name;
    if (!Corvanta::File::IsDirectory((candidate + "/" + inner).c_str())) continue;
    // Room for two offset pairs, the whole match and the digits, plus the third of the array that
    // PCRE uses as workspace.
    int groups[6] = {};
    if (pcre_exec(compiled, nullptr, name.c_str(), static_cast<int>(name.size()), 0, 0, groups, 6) < 0) {
      continue;
    }
    accepted = true;
    const int32_t build = SaturatedBuild(name.substr(groups[2], groups[3] - groups[2]));
    // Strictly greater, so of two copies with the same build the one listed first stays.
    if (candidate.size() <= kMaxBestPath && build > bestBuild_) {
      bestBuild_ = build;
      bestPath_ = candidate;
    }
  }
  pcre_free(compiled);
  return accepted;
}

}  // namespace Bootstrapper
