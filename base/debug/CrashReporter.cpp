/*
 * Prepares crash reporting while the process is healthy and, when a crash comes, writes the report
 * file and starts the reporter application on it. Install does the setup and registers OnCrash.
 * From there ReportCrash runs WriteReport, which fills the static metadata and writes the records
 * in a fixed order, and hands that metadata to LaunchReporter. The crash path works in static
 * buffers that are reused without a lock, so only one report can be made at a time.
 */
#include "base/debug/CrashReporter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/debug/CrashHandlers.h"
#include "base/debug/ReportText.h"
#include "base/debug/SafeFormat.h"
#include "base/string/BundlePath.h"

namespace Corvanta::Debug {
namespace {

constexpr size_t kValueBytes = 1024;
// Bounds a framed block such as the module list, which must be complete in memory because
// WriteRecord sends it in one write.
constexpr size_t kBlockBytes = 4 * 1024 * 1024;
constexpr size_t kMaxArguments = 64;
constexpr size_t kArgumentPoolBytes = 64 * 1024;

// Buffers of the one report a process writes.
char g_block[kBlockBytes];
CrashReportMetadata g_metadata;
// The extra slot keeps room for the terminating null when all the arguments are used.
const char* g_argv[kMaxArguments + 1];
char g_argumentPool[kArgumentPoolBytes];

// stat itself, not the file API: this also runs while a crash is reported,
// when a lock of the file API may be held by the thread that crashed.
bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const char* PlatformName(int32_t index) {
  static const char* const kNames[] = {"All", "All PC", "All Mac", "None"};
  // An index outside the table gives "None"; the metadata's default platform 2 gives "All Mac".
  // The bound 4 must follow the table's size.
  return index >= 0 && index < 4 ? kNames[index] : "None";
}

const char* PriorityName(int32_t index) {
  static const char* const kNames[] = {"1 - Critical", "2 - High", "3 - Medium", "4 - Low"};
  return index >= 0 && index < 4 ? kNames[index] : "None";
}

CrashReporter& CrashReporter::Instance() {
  static CrashReporter* reporter = new CrashReporter;  // never destroyed: a crash may come during exit
  return *reporter;
}

bool CrashReporter::SetReporterPath(const std::string& path) {
  // A refused path leaves the one set earlier in place.
  if (!IsDirectory(path.c_str())) return false;
  reporterPath_ = path;
  return true;
}

std::string CrashReporter::GetReporterPath() const { return reporterPath_; }

void CrashReporter::AddAttachment(const std::string& path) { attachments_.push_back(path); }

bool CrashReporter::Install(MetadataCallback callback) {
  callback_ = callback;
  char folder[CrashReportFile::kPathBytes];
  if (System::GetApplicationDirectory(folder, sizeof folder)) SetApplicationFolder(folder);
  PrepareCrashTimestamp();
  reporterProblem_.clear();
  // An empty path skips Prepare, so the problem text is still empty and gets the general wording
  // below.
  if (reporterPath_.empty() || !prepared_.Prepare(reporterPath_, &reporterProblem_)) {
    if (reporterProblem_.empty()) reporterProblem_ = "no reporter application";
  }
  // Comes last, so that a crash finds the callback, folder, timestamp and reporter already set up.
  InstallCrashHandlers(OnCrash);
  return true;
}

int CrashReporter::OnCrash(const CrashInfo& info) {
  Instance().ReportCrash(info);
  // Skips exit handlers and static destructors, which could block or fault again in a crashed
  // process.
  _Exit(1);
}

bool CrashReporter::ReportCrash(const CrashInfo& info) {
  CrashReportMetadata* metadata = WriteReport(info);
  // A report that was not completely written is never handed to the reporter.
  return metadata && LaunchReporter(*metadata);
}

CrashReportMetadata* CrashReporter::WriteReport(const CrashInfo& info) {
  CrashReportFile file;
  if (!file.Open()) return nullptr;
  g_metadata = CrashReportMetadata{};
  SafeCopy(g_metadata.reportPath, sizeof g_metadata.reportPath, file.Path());
  // The path is filled in before the call, and records the callback writes itself land ahead of
  // those below.
  if (callback_) callback_(g_metadata, file);
  const CrashReportMetadata& m = g_metadata;

  char value[kValueBytes];
  TextSink block(g_block, sizeof g_block);
  bool ok = true;
  // After the first failed write, ok stays false and later records are skipped.
  auto record = [&](const char* key, const char* text) { ok = ok && file.WriteRecord(key, text); };
  auto blockRecord = [&](const char* key) { ok = ok && file.WriteRecord(key, block.Text(), block.Length()); };

  if (m.projectId != -1) {
    SafeFormat(value, sizeof value, "%d", m.projectId);
    record("Auditrix.ProjectId", value);
  }
  if (m.application[0]) record("Application", m.application);
  if (m.module[0]) record("Auditrix.Module", m.module);
  if (m.buildNumber[0]) record("Auditrix.BuildNumber", m.buildNumber);
  record("Auditrix.Platform", PlatformName(m.platform));
  if (!m.omitIssueType) record("Auditrix.IssueType", "Exception");
  record("Auditrix.Priority", PriorityName(m.priority));
  if (m.language[0]) record("Auditrix.Language", m.language);

  // Walked once: the hash block, the assertion and the thread list all show it.
  const ThreadWalk crashed = WalkCrashedThread(info);
  block.Clear();
  WriteHashBlock(info, crashed, block);
  blockRecord("Auditrix.HashBlock");

  SafeFormat(value, sizeof value, "%s\n", info.reason);
  record("Auditrix.Summary", value);

  block.Clear();
  block.AppendFormat("%s\n", info.reason);
  WriteCrashedThreadBacktrace(crashed, block);
  blockRecord("Auditrix.Assertion");

  // Unframed, so it goes out in pieces: however many threads there are, each is written.
  block.Clear();
  // The drain must be flushed and removed before the sink builds the next framed block, which has
  // to stay whole in the buffer.
  block.SetDrain([](void* target, const char* text,
                    size_t length) { return static_cast<CrashReportFile*>(target)->WriteText(text, length); },
                 &file);
  if (ok) WriteAllThreads(block, 0, &crashed);
  ok = ok && block.Flush();
  block.SetDrain(nullptr, nullptr);
  ok = ok && file.WriteText("\n", 1);

  block.Clear();
  WriteModuleList(block);
  blockRecord("Auditrix.DebugModules");

  block.Clear();
  WriteRegisters(info.thread, block);
  ok = ok && file.WriteText(block.Text(), block.Length());

  file.Close();
  // The metadata is static, so the pointer outlives this call.
  return ok ? &g_metadata : nullptr;
}

bool CrashReporter::LaunchReporter(const CrashReportMetadata& metadata) {
  if (metadata.projectId == -1 || IsDirectory(metadata.reportPath) || !prepared_.IsReady()) return false;
  size_t n = 0;
  g_argv[n++] = reporterPath_.c_str();
  g_argv[n++] = metadata.reportPath;
  g_argv[n++] = "-simple";
  size_t used = 0;
  for (const std::string& attachment : attachments_) {
    // Three slots are already taken, so at most 61 attachments fit.
    if (n >= kMaxArguments) break;
    size_t length =
        SafeFormat(g_argumentPool + used, sizeof g_argumentPool - used, "-attachment %s", attachment.c_str());
    // Text that reaches the pool's end may be cut, so that attachment and the rest are dropped.
    // "-attachment /var/log/one.log" has 28 characters, so the next string starts 29 bytes on,
    // past the terminator.
    if (used + length + 1 >= sizeof g_argumentPool) break;
    g_argv[n++] = g_argumentPool + used;
    used += length + 1;
  }
  g_argv[n] = nullptr;
  return prepared_.Launch(g_argv);
}

}  // namespace Corvanta::Debug
