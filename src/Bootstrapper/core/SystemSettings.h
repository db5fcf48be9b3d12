#pragma once

#include "src/json/Elements.h"

namespace Bootstrapper {

// The settings' "System" object: where this build finds its services, for
// builds that do not use the built-in addresses. Every member is optional:
//   "PatchServiceHostSuffix", "RedirectServiceAddress", "SharedDataFolder",
//   "Analytics": {"BIIngestUrl", "CollectUrl", "TelemetryUrl", "CAFile"} (a
//   relative CA file is in the bundle's resources).
// Applied once at start-up, before the locator and analytics are made.
void ApplySystemSettings(const json::Object& system);

}  // namespace Bootstrapper
