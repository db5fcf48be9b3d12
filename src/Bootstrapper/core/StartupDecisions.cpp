/*
 * Turns command line options, settings and the bundle's embedded text into the choices a start
 * depends on. The Decide and Make functions work from their arguments and keep nothing between
 * calls, so the mode from DecideSetupMode has to be passed on to the self-update and session
 * decisions. EmbeddedData is filled once by Read, which settles expiry at that moment; its const
 * methods then answer from the stored result. The last two functions translate another logger's
 * lines and levels.
 */
#include "src/Bootstrapper/core/StartupDecisions.h"

#include <vector>

#include "base/log/qhav/Level.h"
#include "base/log/qhav/Message.h"
#include "base/string/Compare.h"
#include "base/string/Search.h"
#include "src/Bootstrapper/Base64.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/StateLoop.h"
#include "src/json/Exception.h"
#include "src/json/Lookup.h"
#include "src/json/Reader.h"

namespace Bootstrapper {
namespace {

// Only `text` is lowered, so `part` must be given in lower case or it can't match.
bool ContainsIgnoringCase(const std::string& text, const char* part) {
  return Corvanta::String::ToLower(text).find(part) != std::string::npos;
}

// The name up to its last "."; the whole name without one, and for "." and "..".
std::string Stem(const std::string& name) {
  if (name == "." || name == "..") return name;
  // The last dot counts: "a.b.app" gives "a.b", and a name whose only dot comes first gives an
  // empty stem.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// A decimal text with an optional sign, taken modulo 2^64; false when it is not one.
bool ParseWrappingDecimal(const std::string& text, uint64_t& out) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Empty text and a lone sign have no digits and are refused; `out` is then left untouched.
  if (at == text.size()) return false;
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    // Unsigned arithmetic wraps by definition, so a long run of digits is reduced modulo 2^64
    // rather than refused.
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
  }
  // Two's complement negation: "-1" has value 1, and ~1 + 1 is 2^64 - 1, which reads as -1 once
  // cast to a signed type.
  out = negative ? ~value + 1 : value;
  return true;
}

}  // namespace

bool DecideSetupMode(const std::string& modeOption, bool hasProcessPath, const std::string& processFileName,
                     const std::string& bundleFileName, bool settingsIsLauncher) {
  // Any other non-empty option means setup mode, even a near miss such as "launchers".
  if (!modeOption.empty()) return !Corvanta::String::EqualNoCase(modeOption, "launcher");
  if (hasProcessPath) {
    // The bundle's name stands in only when the starting program's file name is empty.
    const std::string& name = processFileName.empty() ? bundleFileName : processFileName;
    return ContainsIgnoringCase(Stem(name), "setup");
  }
  return !settingsIsLauncher;
}

bool DecideSelfUpdateWanted(bool hasProcessPath, bool setupMode, int32_t cmdver, bool forceUpdate) {
  // With a process path `forceUpdate` isn't consulted: in setup mode a `cmdver` of 1 still looks
  // for an update, 2 no longer does.
  if (hasProcessPath) return setupMode && cmdver <= 1;
  if (forceUpdate) return true;
  return setupMode;
}

int32_t DecideFirstState(const std::string& initialLocale, bool selectLanguage, bool hasProcessPath, int32_t cmdver) {
  // A known locale is required, and then one reason to skip the question is enough. "enUS" with
  // `selectLanguage` set, no process path and `cmdver` 0 still goes to the language screen;
  // `cmdver` 1 skips it.
  if (!initialLocale.empty() && (!selectLanguage || hasProcessPath || cmdver != 0)) return STATE_CHECK_ENVIRONMENT;
  return STATE_SELECT_LANGUAGE;
}

KavoProductData MakeSetupProductData(const std::string& region, const std::string& branch, int32_t installedSetupBuild,
                                     const std::string& setupFolder) {
  KavoProductData d("bts");
  d.region = region;
  d.branch = branch;
  // The larger build wins: 100 installed and 2500 running gives 2500, while 3000 installed stays
  // 3000.
  d.installedBuild = std::max(installedSetupBuild, GetBuildNumber());
  d.installFolder = setupFolder;
  d.usesProductConfig = false;
  return d;
}

KavoProductData MakeAgentProductData(const std::string& region, int32_t latestAgentBuild,
                                     const std::string& agentFolder) {
  KavoProductData d("agent");
  d.region = region;
  d.branch = region;
  // Region "us" in any letter case gets no fallback, since its own branch is already that one;
  // "eu" falls back to "us".
  if (!Corvanta::String::EqualNoCase(region, "us")) d.fallbackBranch = "us";
  d.installedBuild = latestAgentBuild;
  d.installFolder = agentFolder;
  d.usesProductConfig = true;
  return d;
}

EmbeddedData EmbeddedData::Read(const std::string& resourceText, uint64_t nowMicros) {
  EmbeddedData data;
  if (resourceText.empty()) return data;
  try {
    json::Reader::Read(resourceText, data.object_);
  } catch (const json::Exception&) {
    // Starts again from an empty object, so nothing a broken-off parse may have stored can be
    // read. The result is not marked expired.
    data.object_ = json::Object();
    return data;
  }
  std::string expiresAt;
  uint64_t millis = 0;
  // Expiry needs a string that parses; a JSON number or "soon" leaves the data in use.
  // Milliseconds are scaled to microseconds and compared as signed values, so "-5" becomes -5000
  // and lies in the past. The moment of expiry itself counts as expired.
  if (json::GetString(data.object_, "expires_at", expiresAt) && ParseWrappingDecimal(expiresAt, millis) &&
      static_cast<int64_t>(nowMicros) >= static_cast<int64_t>(millis * 1000)) {
    data.expired_ = true;
    data.object_ = json::Object();
    return data;
  }
  data.kept_ = resourceText;
  return data;
}

std::string EmbeddedData::Member(const std::string& name) const {
  std::string value;
  if (!expired_) json::GetString(object_, name, value);
  return value;
}

std::string EmbeddedData::Metadata(const std::string& metadataOption) const {
  if (!metadataOption.empty()) {
    MAIN_LOG(LEVEL_INFO) << "Embedded data found on command line: " << metadataOption;
    return metadataOption;
  }
  std::string encoded;
  if (!expired_ && !kept_.empty()) {
    // Base64 writes 4 characters for every 3 bytes begun, plus one spare byte here: 17 bytes give
    // (17 + 2) / 3 * 4 + 1 = 25.
    std::vector<char> out((kept_.size() + 2) / 3 * 4 + 1);
    // Goes in as the buffer's capacity and comes back as the length written, which is what
    // `assign` uses below.
    size_t count = out.size();
    if (Base64Encode(out.data(), &count, reinterpret_cast<const unsigned char*>(kept_.data()), kept_.size())) {
      encoded.assign(out.data(), count);
    }
  }
  MAIN_LOG(LEVEL_INFO) << "Embedded data found in binary: " << encoded;
  return encoded;
}

std::string DecideSessionHash(bool setupMode, const std::string& embeddedSession, bool& generated) {
  // Written on every path, so a value left by the caller doesn't survive.
  generated = false;
  // Outside setup mode the embedded session is ignored, and a new hash is made even when one is
  // present.
  std::string hash = setupMode ? embeddedSession : std::string();
  if (!hash.empty()) {
    MAIN_LOG(LEVEL_INFO) << "Session hash extracted from process. hash=" << hash;
    return hash;
  }
  char buffer[32];
  GenerateSessionHash(buffer, sizeof buffer);
  hash = buffer;
  generated = true;
  MAIN_LOG(LEVEL_INFO) << "Session hash generated. hash=" << hash;
  return hash;
}

std::string LibraryLogMessage(const std::string& line) {
  // Skips both characters of the mark: in "[a] b" it is found at 2 and the text starts at 4. A
  // line ending in the mark gives an empty text.
  const size_t mark = line.find("] ");
  return mark == std::string::npos ? line : line.substr(mark + 2);
}

int LibraryLogLevel(int coreLevel) {
  switch (coreLevel) {
    case 2:
      return qhav::log::LEVEL_INFO;
    case 3:
      return qhav::log::LEVEL_WARNING;
    case 4:
      return qhav::log::LEVEL_ERROR;
    case 5:
      return qhav::log::LEVEL_FATAL;
    default:
      // Levels below 2 and above 5 both land here, so an unknown level is still logged, as debug.
      return qhav::log::LEVEL_DEBUG;
  }
}

}  // namespace Bootstrapper
