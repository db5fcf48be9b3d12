#pragma once

#include <cstddef>
#include <cstdint>

#include "base/debug/ErrorRecord.h"

namespace Corvanta::Debug {

// The base library's own fatal-error pipeline: one process-wide error record,
// a handler that fills its texts, runs the registered report handlers and ends
// the process, and hardware exceptions turned into such errors. Set up by
// InstallErrorReporting; idle until then.

struct ReportSettings {
  char reporterPath[1024];  // the reporter application bundle; empty: none
  char bundleFolder[1024];  // the folder that holds the application bundle
  char projectName[64];
  int32_t projectNumber;
  int32_t buildNumber;
  // Read while the process runs normally, for the report's banner and texts.
  char configuration[64];
  char bundlePath[1024];
  char bundleName[64];
  char userFullName[256];
  char computerName[64];
};

// The settings in force (all zero before the set-up).
const ReportSettings& CurrentReportSettings();

// Project number 27 becomes 21: rounded down to a multiple of 10, plus 1.
int32_t NormalizeProjectNumber(int32_t number);
int32_t MakeProjectId(int32_t major, int32_t minor);

// With the configuration "Release" and the normalized project number.
void InstallErrorReporting(const char* projectName, int32_t projectNumber, int32_t buildNumber);
void InstallErrorReportingWithConfiguration(const char* projectName, const char* configuration, int32_t projectNumber,
                                            int32_t buildNumber);

using ReportHandler = void (*)(ErrorRecord& record);
using ReportPredicate = bool (*)(const ErrorRecord& record);
// At most 15 handlers; false when the table is full.
bool RegisterReportHandler(ReportHandler handler, ReportPredicate predicate);
bool RegisterReportHandler(ReportHandler handler);

ErrorRecord* AcquireErrorRecord(uint32_t code);
void ReleaseErrorRecord(ErrorRecord* record);
// Acquires the record, fills it and handles it; returns only when another
// error is being handled.
void RaiseError(uint32_t code, const char* file, int32_t line, const char* expression, int32_t exitStatus);
// False when another error is being handled; otherwise ends the process with
// the record's exit status after the report handlers ran.
bool HandleError(ErrorRecord* record);
// True when the record's name (the same text) and line are those of the
// previous call; remembers them otherwise.
bool IsRepeatedError(const ErrorRecord* record);

// "Project: %d\nBuild: %d\nProject Name: %s\n\n" from the settings.
bool ProjectInfoText(char* buffer, size_t size);

// The executable of the first bundle baseFolder/name that has one.
void FindApplicationExecutable(char* out, size_t size, const char* const* names, size_t count, const char* baseFolder);

// Starts the reporter application with the last report's path, when a report
// was written and a checked reporter is ready.
void LaunchReporter(ErrorRecord& record);

// The path of the last report written; empty when none was.
const char* LastReportPath();
void SetLastReportPath(const char* path);

}  // namespace Corvanta::Debug
