/*
 * Copies the values found in the system settings object into process-wide places: the service
 * addresses, the shared data folder and the analytics endpoints. A setting that is absent leaves
 * its current value alone.
 */
#include "src/Bootstrapper/core/SystemSettings.h"

#include <string>

#include "base/log/qhav/Message.h"
#include "platform/bundle/Bundle.h"
#include "platform/folders/SpecialFolders.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/BootstrapperAnalytics/Endpoints.h"
#include "src/json/Lookup.h"

namespace Bootstrapper {

void ApplySystemSettings(const json::Object& system) {
  std::string text;
  if (json::GetString(system, "PatchServiceHostSuffix", text)) SetPatchServiceHostSuffix(text);
  if (json::GetString(system, "RedirectServiceAddress", text)) SetRedirectServiceAddress(text);
  if (json::GetString(system, "SharedDataFolder", text)) platform::folders::SetSharedDataFolder(text);
  json::Object analytics;
  // Without this section the object stays empty and the lookups below find nothing.
  if (const json::Object* found = json::GetObject(system, "Analytics")) analytics = *found;
  // Starts from the endpoints in force, so a section naming one address keeps the others.
  qha::analytics::Endpoints endpoints = qha::analytics::GetEndpoints();
  bool changed = json::GetString(analytics, "BIIngestUrl", endpoints.biIngestUrl);
  // `|=` doesn't short-circuit, so this lookup runs even after an earlier one succeeded.
  changed |= json::GetString(analytics, "CollectUrl", endpoints.collectUrl);
  changed |= json::GetString(analytics, "TelemetryUrl", endpoints.telemetryUrl);
  std::string caFile;
  if (json::GetString(analytics, "CAFile", caFile)) {
    // A relative file is one of the bundle's resources, like the code-signing anchors.
    endpoints.caFile = caFile.empty() || caFile.front() == '/'
                           ? caFile
                           : platform::bundle::ResourcesPath(platform::bundle::MainBundlePath()) + "/" + caFile;
    changed = true;
  }
  // The endpoints are set once, as a whole, after all changes are gathered.
  if (changed) qha::analytics::SetEndpoints(endpoints);
  if (!system.Empty()) {
    MAIN_LOG(LEVEL_INFO) << "System settings: patch service host suffix \"" << GetPatchServiceHostSuffix()
                         << "\", redirect service \"" << GetRedirectServiceAddress() << "\"";
  }
}

}  // namespace Bootstrapper
