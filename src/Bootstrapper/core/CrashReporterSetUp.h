#pragma once

#include <string>

namespace Corvanta::Debug {
struct CrashReportMetadata;
class CrashReportFile;
}  // namespace Corvanta::Debug

namespace Bootstrapper {

// Looks for the crash reporter application inside the running bundle, beside
// it, one folder up, and in candidateFolder, in that order; when one is found
// it becomes the reporter and the crash handlers are installed.
void SetUpCrashReporter(const std::string& candidateFolder);

// The metadata callback given to the crash reporter. It runs while the
// process crashes, so it only copies texts prepared by the set-up.
void FillCrashReportInfo(Corvanta::Debug::CrashReportMetadata& metadata, Corvanta::Debug::CrashReportFile& file);

}  // namespace Bootstrapper
