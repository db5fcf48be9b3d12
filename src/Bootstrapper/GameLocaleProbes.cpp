/*
 * Finds the language of an installed game from asset file names, settings lines or data folders.
 * What it answers is an entry of one of two code tables, in the table's own spelling, whatever the
 * case of the text found. The text parsers return an empty string when nothing matches, and the
 * detectors write to locale just when they have a match.
 */
#include "src/Bootstrapper/GameLocaleProbes.h"

#include <pcre.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file/DirectoryUtilities.h"
#include "base/file/File.h"
#include "base/string/Compare.h"
#include "base/string/Search.h"
#include "base/string/Utf.h"
#include "base/string/Wildcard.h"

namespace Bootstrapper {
namespace {

// DetectQX2Locale probes in this order, so it decides which language wins when several are
// installed.
constexpr const char* kQX2Codes[] = {"enGB", "enUS", "koKR", "zhCN", "zhTW", "deDE", "enSG", "esES",
                                     "esMX", "frFR", "itIT", "plPL", "ptBR", "ptPT", "ruRU"};
constexpr const char* kAsvCodes[] = {"enGB", "enUS", "koKR", "zhCN", "zhTW", "deDE", "enCN", "enTW",
                                     "esES", "esMX", "frFR", "itIT", "ptBR", "ptPT", "ruRU"};

constexpr char kQX2ModFolder[] = "Mods/Core.QX2Mod/";
// Compiled without regard to case, so "DEde" fits as well. The closing quote right after four
// letters keeps "frFRx" out.
constexpr char kAsvSettingsPattern[] = "SET\\s+locale\\s+\"([a-z]{2}[A-Z]{2})\"";
// Settings files are small; anything larger is not one of them.
constexpr std::streamsize kMaxSettingsFile = 16 * 1024 * 1024;

template <size_t N>
std::string MatchTable(const char* const (&table)[N], std::string_view code) {
  for (const char* entry : table) {
    // The length is tested first because code is a view without a terminator, and the comparison
    // reads four characters.
    if (code.size() == 4 && Corvanta::String::CompareNoCase(entry, code.data(), 4) == 0) return entry;
  }
  return {};
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed tellg gives -1 and is turned away here together with empty files.
  if (size <= 0 || size > kMaxSettingsFile) return false;
  in.seekg(0);
  out.assign(static_cast<size_t>(size), '\0');
  return static_cast<bool>(in.read(out.data(), size));
}

std::string ReadSettingsFile(const std::string& folder, const std::string& name) {
  std::string text;
  if (!ReadWholeFile(folder + "/" + name, text)) return {};
  return AsvLocaleFromSettingsText(text);
}

// Carried through the folder listing as user data. The wildcard is borrowed and must outlive the
// listing.
struct Matches {
  const char* wildcard;
  std::vector<std::string> names;
};

bool CollectMatching(Corvanta::File::DirectoryEntry* entry) {
  auto* matches = static_cast<Matches*>(entry->userData);
  if (!entry->isDirectory && Corvanta::String::WildcardMatch(entry->name, matches->wildcard)) {
    matches->names.emplace_back(entry->name);
  }
  return true;
}

std::vector<std::string> ListMatching(const std::string& folder, const char* wildcard) {
  Matches matches{wildcard, {}};
  Corvanta::File::ForEachDirectoryEntry(folder.c_str(), &matches, CollectMatching, true);
  return matches.names;
}

}  // namespace

std::string ProductLocaleFromText(const std::string& bytes) {
  std::string code;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::vector<char16_t> units;
    // Starts at the mark itself, which is converted along with the text and removed below as EF BB
    // BF. An odd last byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const char16_t unit =
          static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
      if (unit == 0) break;
      units.push_back(unit);
    }
    units.push_back(0);
    // The mark takes three bytes, the code four and the terminator one, so 8 of the 10 are needed.
    char utf8[10] = {};
    Corvanta::String::Utf16ToUtf8(utf8, sizeof utf8, units.data());
    std::string_view text(utf8);
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    code = std::string(text.substr(0, 4));
  } else {
    // Without a zero byte find gives npos, and the smaller of 4 and the size decides: "deDE\r\n"
    // is cut to "deDE", "en\0US" to "en".
    const size_t end = std::min(bytes.find('\0'), std::min<size_t>(bytes.size(), 4));
    code = bytes.substr(0, end);
  }
  if (code.empty()) return {};
  return MatchTable(kQX2Codes, code);
}

std::string AsvLocaleFromSettingsText(const std::string& text) {
  const char* error = nullptr;
  int offset = 0;
  pcre* compiled = pcre_compile(kAsvSettingsPattern, PCRE_CASELESS, &error, &offset, nullptr);
  if (compiled == nullptr) return {};
  // PCRE wants three ints per pair: two pairs of offsets, for the whole match and the code, and a
  // third of the array as its workspace.
  int groups[6] = {};
  const int length = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
  const int found = pcre_exec(compiled, nullptr, text.data(), length, 0, 0, groups, 6);
  pcre_free(compiled);
  // 2 means the match and its group were both set; no match is negative.
  if (found < 2) return {};
  // The first match alone counts: if its code is not in the table, later lines are not tried.
  return MatchTable(kAsvCodes, std::string_view(text).substr(groups[2], groups[3] - groups[2]));
}

int RunOnceRank(const std::string& fileName) {
  static const std::unordered_map<std::string, int> ranks = {
      {"runonce-qel.avc", 0},       {"runonce-vrn.avc", 1}, {"runonce-launcher.avc", 2},
      {"runonce-installer.avc", 3}, {"runonce.avc", 4},
  };
  auto it = ranks.find(Corvanta::String::ToLower(fileName));
  return it == ranks.end() ? INT_MAX : it->second;
}

bool DetectQX2Locale(const std::string& gameFolder, std::string& locale) {
  for (const char* code : kQX2Codes) {
    if (Corvanta::File::IsFile((gameFolder + "/" + kQX2ModFolder + code + ".QX2Assets").c_str())) {
      locale = code;
      return true;
    }
  }
  return false;
}

bool DetectAsvLocale(const std::string& gameFolder, std::string& locale) {
  const std::string avc = gameFolder + "/AVC";
  std::vector<std::string> runOnce = ListMatching(avc, "RunOnce*.avc");
  // Stable, so files without a rank, all at INT_MAX, keep the order of the listing.
  std::stable_sort(runOnce.begin(), runOnce.end(),
                   [](const std::string& a, const std::string& b) { return RunOnceRank(a) < RunOnceRank(b); });
  for (const std::string& name : runOnce) {
    std::string found = ReadSettingsFile(avc, name);
    if (!found.empty()) {
      locale = found;
      return true;
    }
  }
  for (const std::string& name : ListMatching(avc, "Config*.avc")) {
    std::string found = ReadSettingsFile(avc, name);
    if (!found.empty()) {
      locale = found;
      return true;
    }
  }
  // The last resort goes by table order, not by the order of the folders on disk.
  for (const char* code : kAsvCodes) {
    if (Corvanta::File::IsDirectory((gameFolder + "/Data/" + code).c_str())) {
      locale = code;
      return true;
    }
  }
  return false;
}

}  // namespace Bootstrapper
