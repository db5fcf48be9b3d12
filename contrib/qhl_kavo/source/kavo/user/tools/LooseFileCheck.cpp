/*
 * Walks the entries an install manifest selects for a tag query and judges each one on disk
 * through two callbacks: a check that returns a status, and a report that hears RS_CHECKING before
 * the check and the status after it. A status other than RS_OK is logged first, then reported, and
 * makes the walk return false. The hash pair unlinks a file with wrong content and goes on to the
 * end, while the size pair changes nothing and stops at the first bad file.
 */
#include "kavo/tools/LooseFileCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/log/crv/Record.h"
#include "kavo/MD5Util.h"
#include "kavo/Path.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "repair";
constexpr size_t kPathLimit = 1024;
constexpr size_t kHashChunk = 64 * 1024;

// The default argument is evaluated at each call, so the place recorded is the caller's and not
// this helper's.
void LogEntry(int level, const char* format, const char* path, const InstallEntry& entry,
              crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  char hex[2 * Key::kMaxSize + 2];
  crv::log::Record(level, kChannel, format, where)
      .AddString(path)
      .AddString(entry.contentKey.ToHex(hex))
      .AddUInt64(entry.contentSize)
      .Emit();
}

}  // namespace

bool CheckLooseFiles(const InstallManifest& manifest, const char* tagQuery, const char* basePath,
                     const LooseFileCheckCallback& check, const LooseFileReportCallback& report) {
  // One bit per entry, rounded up to whole bytes: 9 entries need 2. The count is widened before 7
  // is added so that the sum cannot wrap.
  std::vector<uint8_t> selected((size_t{manifest.EntryCount()} + 7) / 8, 0);
  // A query that cannot be evaluated (logged there) checks nothing, which
  // must not read as every file being good.
  if (!manifest.SelectByTagQuery(selected.data(), tagQuery ? tagQuery : "")) return false;
  const size_t baseLength = basePath ? std::strlen(basePath) : 0;
  bool result = true;
  for (const InstallEntry& entry : manifest.Entries()) {
    // Bits run from the highest down: entry 10 is byte 1, mask 0x20. The range test must come
    // first, as it keeps the read inside the vector.
    if (entry.index >= manifest.EntryCount() || !(selected[entry.index / 8] & (0x80 >> (entry.index % 8)))) continue;
    // The extra 1 is the separator, so a 512-byte base and a 511-byte entry give 1024 and are
    // refused. Skipped entries are logged but leave the result as it was.
    const size_t length = baseLength + entry.installPath.size() + 1;
    if (length >= kPathLimit) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "path limit exceeded - %d").AddUInt64(length).Emit();
      continue;
    }
    char path[kMaxNativePath + 1];
    if (!JoinPath(path, basePath ? basePath : "", entry.installPath.c_str())) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to create the pathname").Emit();
      continue;
    }
    // The answer is ignored here on purpose of the contract: SizeCheckReport returns false for
    // RS_CHECKING, which would otherwise end the walk before the first check.
    report(path, entry, RS_CHECKING);
    ReportStatus status = check(path, entry);
    if (status != RS_OK) {
      LogCheckResult(path, entry, status);
      result = false;
    }
    // The result is already settled, so stopping on a bad file still returns false.
    if (!report(path, entry, status)) break;
  }
  return result;
}

// A failed stat counts as missing, and a hash that cannot be computed as an open failure, so
// neither is taken for corrupt content and deleted by HashCheckReport.
ReportStatus CheckFileHash(const char* path, const InstallEntry& entry) {
  struct stat st;
  if (::stat(path, &st) != 0) return RS_MISSING;
  Key actual;
  if (ComputeFileMD5Key(actual, path, kHashChunk, nullptr) != E_SUCCESS) return RS_OPEN_FAILED;
  return actual == entry.contentKey ? RS_OK : RS_VERIFY_FAILED;
}

ReportStatus CheckFileSize(const char* path, const InstallEntry& entry) {
  struct stat st;
  if (::stat(path, &st) != 0) return RS_MISSING;
  return static_cast<uint64_t>(st.st_size) == entry.contentSize ? RS_OK : RS_VERIFY_FAILED;
}

void LogCheckResult(const char* path, const InstallEntry& entry, ReportStatus status) {
  switch (status) {
    case RS_UNKNOWN:
      LogEntry(crv::log::LEVEL_ERROR, "'UNKNOWN' error checking: %s - ckey: %s - size: %d", path, entry);
      break;
    case RS_MISSING:
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "File is missing: %s").AddString(path).Emit();
      break;
    case RS_VERIFY_FAILED:
      LogEntry(crv::log::LEVEL_ERROR, "Verification failed for: %s - ckey: %s - size: %d", path, entry);
      break;
    case RS_OPEN_FAILED:
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to open file: %s").AddString(path).Emit();
      break;
    // The walk never passes RS_OK, so what lands here is a status without wording of its own,
    // logged by number.
    default: {
      char hex[2 * Key::kMaxSize + 2];
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Status (%d) returned while checking: %s - ckey: %s - size: %d")
          .AddUInt(status)
          .AddString(path)
          .AddString(entry.contentKey.ToHex(hex))
          .AddUInt64(entry.contentSize)
          .Emit();
      break;
    }
  }
}

bool HashCheckReport(const char* path, const InstallEntry& entry, ReportStatus status) {
  if (status == RS_VERIFY_FAILED) ::unlink(path);  // best effort: the next install fetches it again
  if (status == RS_CHECKING)
    LogEntry(crv::log::LEVEL_NOISE, "Hash checking entry: %s - ckey: %s - size: %d", path, entry);
  return true;
}

bool SizeCheckReport(const char* path, const InstallEntry& entry, ReportStatus status) {
  if (status == RS_CHECKING)
    LogEntry(crv::log::LEVEL_NOISE, "Size checking entry: %s - ckey: %s - size: %d", path, entry);
  return status == RS_OK;
}

}  // namespace kavo
