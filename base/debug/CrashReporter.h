#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/debug/CrashInfo.h"
#include "base/debug/CrashReportFile.h"
#include "base/debug/ReporterLaunch.h"

namespace Corvanta::Debug {

// The report's metadata, filled by the metadata callback. Fixed buffers: the
// callback runs while the process crashes and must not allocate.
struct CrashReportMetadata {
  int32_t projectId = -1;  // -1: the reporter is not started
  char application[256] = {};
  char buildNumber[256] = {};
  char module[256] = {};
  char language[64] = {};
  char reportPath[CrashReportFile::kPathBytes] = {};
  uint32_t omitIssueType = 0;
  int32_t priority = -1;
  int32_t platform = 2;
};

using MetadataCallback = void (*)(CrashReportMetadata& metadata, CrashReportFile& file);

const char* PlatformName(int32_t index);
const char* PriorityName(int32_t index);

// The process-wide crash reporter: installs the crash handlers with its own
// entry, writes the report file and starts the reporter application.
class CrashReporter {
 public:
  static CrashReporter& Instance();

  // Accepted when the path names an existing folder (an application bundle).
  bool SetReporterPath(const std::string& path);
  std::string GetReporterPath() const;
  void AddAttachment(const std::string& path);

  // Stores the callback, prepares everything a crash needs that cannot be had
  // while crashing (the application folder, the time zone, the checked copy
  // of the reporter), and installs the crash handlers. Always true: a
  // reporter that fails its check only means no reporter is started.
  bool Install(MetadataCallback callback);
  // Why the reporter is not ready after Install; empty when it is.
  const std::string& ReporterProblem() const { return reporterProblem_; }

  // The crash entry: report, start the reporter, end the process with status 1.
  static int OnCrash(const CrashInfo& info);

  bool ReportCrash(const CrashInfo& info);
  // The written report's metadata, or null when the file did not open or a
  // write failed (a partly written file stays).
  CrashReportMetadata* WriteReport(const CrashInfo& info);
  bool LaunchReporter(const CrashReportMetadata& metadata);

 private:
  CrashReporter() = default;

  MetadataCallback callback_ = nullptr;
  std::vector<std::string> attachments_;
  std::string reporterPath_;
  PreparedReporter prepared_;
  std::string reporterProblem_;
};

}  // namespace Corvanta::Debug
