#pragma once

// The decisions the bootstrap object makes once, at construction and at the
// start of its worker: the mode, whether to look for a newer setup program,
// the first state, the two products, the embedded data and the session.

#include <cstdint>
#include <string>

#include "src/Bootstrapper/core/KavoProduct.h"
#include "src/json/Elements.h"

namespace Bootstrapper {

// Setup mode, else launcher mode. `modeOption` wins when set ("launcher" in
// any letter case is launcher mode); a restarted copy goes by the stem of the
// program that started it; otherwise the settings decide.
bool DecideSetupMode(const std::string& modeOption, bool hasProcessPath, const std::string& processFileName,
                     const std::string& bundleFileName, bool settingsIsLauncher);
bool DecideSelfUpdateWanted(bool hasProcessPath, bool setupMode, int32_t cmdver, bool forceUpdate);
// STATE_CHECK_ENVIRONMENT, or STATE_SELECT_LANGUAGE when the user is to pick a language first.
int32_t DecideFirstState(const std::string& initialLocale, bool selectLanguage, bool hasProcessPath, int32_t cmdver);

// The setup product counts this program's own build as installed at least.
KavoProductData MakeSetupProductData(const std::string& region, const std::string& branch, int32_t installedSetupBuild,
                                     const std::string& setupFolder);
KavoProductData MakeAgentProductData(const std::string& region, int32_t latestAgentBuild,
                                     const std::string& agentFolder);

// The bundle's "embeddeddata": a JSON object whose "expires_at" (a decimal
// text of milliseconds since 1970) may end its use.
class EmbeddedData {
 public:
  EmbeddedData() = default;
  // `nowMicros`: microseconds since 1970-01-01 UTC.
  static EmbeddedData Read(const std::string& resourceText, uint64_t nowMicros);

  bool Expired() const { return expired_; }
  // The resource text when it was parsed and has not expired, else empty.
  const std::string& Kept() const { return kept_; }
  // A string member; empty when expired, missing or of another kind.
  std::string Member(const std::string& name) const;
  // The option when set, else the kept text in base64; logged either way.
  std::string Metadata(const std::string& metadataOption) const;

 private:
  bool expired_ = false;
  std::string kept_;
  json::Object object_;
};

// The session hash of a run without the `session` option: the embedded one in
// setup mode, else a new one (`generated` is then set).
std::string DecideSessionHash(bool setupMode, const std::string& embeddedSession, bool& generated);

// What the content library's log core hands over, as the program log takes
// it: the text after the first "] " (the whole line without one), at the
// program log's level for the core's level.
std::string LibraryLogMessage(const std::string& line);
int LibraryLogLevel(int coreLevel);

}  // namespace Bootstrapper
