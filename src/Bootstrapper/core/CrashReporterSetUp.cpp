/*
 * Tries a fixed series of places for the crash reporter application and, at the first one the
 * reporter accepts, prepares the report texts and installs the crash handlers. The handlers'
 * callback later copies those texts from two static buffers, which are the only state the two
 * phases share. If no place is accepted, no handlers are installed and the buffers stay empty.
 */
#include "src/Bootstrapper/core/CrashReporterSetUp.h"

#include <cstdio>
#include <cstring>

#include "base/debug/CrashReporter.h"
#include "base/debug/SafeFormat.h"
#include "base/string/BundlePath.h"
#include "base/string/Path.h"
#include "src/Bootstrapper/FileVersion.h"

namespace Bootstrapper {
namespace {

constexpr char kReporterName[] = "Corvanta Error.app";
constexpr int32_t kProjectId = 127;
constexpr int32_t kPlatform = 2;

// Filled before the handlers are installed; read only by the crash callback.
char gApplication[256];
char gBuildText[256];

std::string WithoutTrailingSeparator(std::string path) {
  // One separator at most is removed and a lone "/" is kept, so "/Apps/" becomes "/Apps" but the
  // root never turns into an empty path.
  if (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

void PrepareMetadataTexts(const std::string& bundlePath) {
  std::string application = Corvanta::Path::GetFileName(bundlePath.c_str());
  const size_t dot = application.rfind('.');
  // Only the last extension goes: "Setup.beta.app" gives "Setup.beta". A name whose only dot comes
  // first is kept whole.
  if (dot != std::string::npos && dot > 0) application.resize(dot);
  std::snprintf(gApplication, sizeof gApplication, "%s", application.c_str());

  FileVersion version;
  // An unreadable version still yields four numbers, so the build text is never left empty.
  if (!FileVersion::Read(bundlePath, &version)) version = FileVersion::Unset();
  std::snprintf(gBuildText, sizeof gBuildText, "Bootstrapper %d.%d.%d.%d", version[0], version[1], version[2],
                version[3]);
}

}  // namespace

void SetUpCrashReporter(const std::string& candidateFolder) {
  char bundle[1024] = {};
  Corvanta::System::GetBundlePath(bundle, sizeof bundle);
  const std::string bundlePath = bundle;
  char folder[1024] = {};
  Corvanta::Path::Split(bundle, folder, sizeof folder, nullptr, 0);
  char parent[1024] = {};
  // Without the separator, the second Split takes off the folder's own name and so reaches the
  // level above.
  const std::string trimmed = WithoutTrailingSeparator(folder);
  Corvanta::Path::Split(trimmed.c_str(), parent, sizeof parent, nullptr, 0);

  const std::string candidates[] = {
      Corvanta::Path::Join(Corvanta::Path::Join(Corvanta::Path::Join(bundlePath, "Contents"), "MacOS"), kReporterName),
      Corvanta::Path::Join(folder, kReporterName),
      Corvanta::Path::Join(parent, kReporterName),
      Corvanta::Path::Join(WithoutTrailingSeparator(candidateFolder), kReporterName),
  };
  Corvanta::Debug::CrashReporter& reporter = Corvanta::Debug::CrashReporter::Instance();
  for (const std::string& candidate : candidates) {
    if (reporter.SetReporterPath(candidate)) {
      // The texts must be ready before Install, since a crash may call the callback from then on.
      PrepareMetadataTexts(bundlePath);
      reporter.Install(FillCrashReportInfo);
      return;
    }
  }
}

void FillCrashReportInfo(Corvanta::Debug::CrashReportMetadata& metadata, Corvanta::Debug::CrashReportFile&) {
  metadata.projectId = kProjectId;
  // The destination's size sets the length, so neither field may grow beyond the 256 bytes of its
  // source buffer.
  std::memcpy(metadata.application, gApplication, sizeof metadata.application);
  std::memcpy(metadata.buildNumber, gBuildText, sizeof metadata.buildNumber);
  // Runs while the process crashes: the C library's formatting may take locks.
  Corvanta::Debug::SafeCopy(metadata.module, sizeof metadata.module, "Bootstrapper");
  metadata.priority = -1;
  metadata.platform = kPlatform;
}

}  // namespace Bootstrapper
