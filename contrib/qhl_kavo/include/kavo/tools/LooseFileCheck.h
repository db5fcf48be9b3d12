#pragma once

#include <cstdint>
#include <functional>

#include "kavo/manifest/InstallEntry.h"
#include "kavo/manifest/InstallManifest.h"

namespace kavo {

// The result of checking one file an install manifest put on disk.
enum ReportStatus : uint32_t {
  RS_UNKNOWN = 0,
  RS_CHECKING = 1,  // given to the report callback just before a check
  RS_OK = 2,
  RS_MISSING = 3,
  RS_VERIFY_FAILED = 4,  // size or content hash differs
  RS_OPEN_FAILED = 5,    // exists but cannot be read
};

using LooseFileCheckCallback = std::function<ReportStatus(const char* path, const InstallEntry& entry)>;
// False stops the walk.
using LooseFileReportCallback = std::function<bool(const char* path, const InstallEntry& entry, ReportStatus status)>;

// Checks every entry the tag query selects, as a file under basePath. True
// when every checked file was good; false also for a query that cannot be
// evaluated, since then nothing was checked.
bool CheckLooseFiles(const InstallManifest& manifest, const char* tagQuery, const char* basePath,
                     const LooseFileCheckCallback& check, const LooseFileReportCallback& report);

ReportStatus CheckFileHash(const char* path, const InstallEntry& entry);
ReportStatus CheckFileSize(const char* path, const InstallEntry& entry);
void LogCheckResult(const char* path, const InstallEntry& entry, ReportStatus status);
// Deletes files that failed verification; always goes on.
bool HashCheckReport(const char* path, const InstallEntry& entry, ReportStatus status);
// Stops at the first file that is not good.
bool SizeCheckReport(const char* path, const InstallEntry& entry, ReportStatus status);

}  // namespace kavo
