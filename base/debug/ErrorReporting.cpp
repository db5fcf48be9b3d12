/*
 * Turns a fatal error or hardware fault into one filled-in record, passes it to the registered
 * handlers and ends the process. Set-up gathers the settings, prepares the reporter and installs
 * the crash callback ahead of time. Later, RaiseError or the crash callback claims the single
 * static record and calls HandleError, which completes the texts and runs the handlers in order of
 * registration. Two atomics guard this: one names the thread that owns the record, the other lets
 * handling start once per process.
 */
#include "base/debug/ErrorReporting.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/debug/AuditrixReport.h"
#include "base/debug/CrashHandlers.h"
#include "base/debug/CrashReportFile.h"
#include "base/debug/ErrorText.h"
#include "base/debug/ExceptionDescription.h"
#include "base/debug/ReportFolder.h"
#include "base/debug/ReporterLaunch.h"
#include "base/debug/SafeFormat.h"
#include "base/debug/ThreadSuspension.h"
#include "base/string/BundlePath.h"
#include "platform/launch/ProcessList.h"

namespace Corvanta::Debug {
namespace {

constexpr size_t kMaxHandlers = 15;
// The reporter the set-up looks for beside the program.
constexpr const char kHostBundle[] = "Ashvale Online.app";
constexpr const char kReporterResource[] = "Error Reporter.app";

ReportSettings g_settings;
// Static, so claiming a record takes no heap memory; g_record.texts points here.
ErrorTexts g_texts;
ErrorRecord g_record;
CrashContext g_exceptionContext;
// Id of the thread holding g_record, 0 while it is free.
std::atomic<uint32_t> g_recordOwner{0};
// Goes from 0 to 1 once and is not reset, since HandleError then ends the process.
std::atomic<int> g_handling{0};
std::atomic<uint32_t> g_handlerCount{0};
struct HandlerEntry {
  ReportHandler handler;
  ReportPredicate predicate;
};
HandlerEntry g_handlers[kMaxHandlers];
PreparedReporter g_reporter;
char g_lastReport[1024];
std::atomic<const char*> g_repeatName{nullptr};
std::atomic<int32_t> g_repeatLine{0};

bool Always(const ErrorRecord&) { return true; }
void Nothing(ErrorRecord&) {}

const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void CaptureContext(uint32_t thread, CrashContext* context) {
  *context = CrashContext{};
  context->thread = thread;
  context->crashMark = true;
  const ucontext_t* uc = FindThreadContext(thread);
  // Without a saved context the register list stays empty and the three pointers stay 0.
  if (!uc) return;
  const greg_t* g = uc->uc_mcontext.gregs;
  struct {
    const char* name;
    int index;
  } const kRegisters[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},   {"rdx", REG_RDX}, {"rdi", REG_RDI},
                          {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},   {"r8", REG_R8},   {"r9", REG_R9},
                          {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},   {"r13", REG_R13}, {"r14", REG_R14},
                          {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL}};
  // These 18 registers and the three segments below make 21, within the 24 of kMaxRegisters. The
  // loops do not check that bound, so additions must respect it.
  for (const auto& r : kRegisters) {
    CrashContext::Register& entry = context->registers[context->registerCount++];
    SafeCopy(entry.name, sizeof entry.name, r.name);
    entry.value = uint64_t(g[r.index]);
  }
  // Three 16-bit selectors share this word, cs lowest: 0x000200010033 splits into cs 0x0033, gs
  // 0x0001 and fs 0x0002.
  uint64_t csgsfs = uint64_t(g[REG_CSGSFS]);
  const char* segments[] = {"cs", "gs", "fs"};
  for (int i = 0; i < 3; ++i) {
    CrashContext::Register& entry = context->registers[context->registerCount++];
    SafeCopy(entry.name, sizeof entry.name, segments[i]);
    entry.width = 4;
    entry.value = (csgsfs >> (16 * i)) & 0xffff;
  }
  context->stackPointer = uintptr_t(g[REG_RSP]);
  context->framePointer = uintptr_t(g[REG_RBP]);
  context->instructionPointer = uintptr_t(g[REG_RIP]);
}

// The crash callback of the set-up: a hardware exception becomes the error
// 0x13370001 with the exception's description.
int OnFatalException(const CrashInfo& info) {
  // Only faults of instructions are exceptions here; a signal takes its default course.
  if (!IsFaultSignal(info.signal, info.signalCode)) return 1;
  // A fault of the thread that handles faults ends the process at once.
  if (info.thread == CurrentThreadId() || info.thread == GetExceptionHandlerThread()) _exit(1);
  uint32_t type = 0, count = 0;
  uint64_t codes[2] = {0, 0};
  static char description[256];
  if (ExceptionFromSignal(info.signal, info.signalCode, info.faultAddress, &type, codes, &count))
    FormatExceptionDescription(type, codes, count, description, sizeof description);
  else
    SafeCopy(description, sizeof description, info.name);
  CaptureContext(info.thread, &g_exceptionContext);
  // Null means an earlier error still holds the record; this one then goes unreported and the
  // process ends below.
  if (ErrorRecord* record = AcquireErrorRecord(kFatalExceptionCode)) {
    record->name = "short exception";
    record->detail = description;
    record->crashContext = &g_exceptionContext;
    // Returns only if handling had already begun; otherwise the process ends inside, with the exit
    // status 1 that AcquireErrorRecord set.
    HandleError(record);
    ReleaseErrorRecord(record);
  }
  _exit(1);
}

void FillBundleTexts(ReportSettings& s) {
  char bundle[1024] = "";
  if (System::GetBundlePath(bundle, sizeof bundle)) SafeCopy(s.bundlePath, sizeof s.bundlePath, bundle);
  char folder[1024] = "";
  if (System::GetApplicationDirectory(folder, sizeof folder)) {
    size_t n = strlen(folder);
    // Paths are later joined with a slash of their own, so a trailing one is cut, but a bare root
    // stays as it is.
    if (n > 1 && folder[n - 1] == '/') folder[n - 1] = '\0';
    SafeCopy(s.bundleFolder, sizeof s.bundleFolder, folder);
  }
  SafeCopy(s.bundleName, sizeof s.bundleName, LastComponent(s.bundlePath));
  std::vector<char> scratch(16384);
  passwd entry, *found = nullptr;
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found && entry.pw_gecos) {
    std::string gecos = entry.pw_gecos;
    // The first comma-separated field is the full name: "Full Name,Room 5" gives "Full Name".
    // Without a comma, find returns npos and substr keeps the whole text. An empty field falls
    // back to the login name.
    gecos = gecos.substr(0, gecos.find(','));
    SafeCopy(s.userFullName, sizeof s.userFullName, gecos.empty() ? entry.pw_name : gecos.c_str());
  }
  utsname names;
  if (uname(&names) == 0) SafeCopy(s.computerName, sizeof s.computerName, names.nodename);
  PrepareCrashTimestamp();
}

}  // namespace

const ReportSettings& CurrentReportSettings() { return g_settings; }

// Replaces the last decimal digit with 1: 12345 becomes 12341.
int32_t NormalizeProjectNumber(int32_t number) { return number / 10 * 10 + 1; }

// Major keeps two digits and minor one: 3 and 5 give 10 * (1900000 + 3000 + 50) + 11 = 19030511.
// For non-negative input the result ends in 1, so NormalizeProjectNumber leaves it unchanged.
int32_t MakeProjectId(int32_t major, int32_t minor) {
  return 10 * (1900000 + 1000 * (major % 100) + 10 * (minor % 10)) + 11;
}

void InstallErrorReporting(const char* projectName, int32_t projectNumber, int32_t buildNumber) {
  InstallErrorReportingWithConfiguration(projectName, "Release", NormalizeProjectNumber(projectNumber), buildNumber);
}

void InstallErrorReportingWithConfiguration(const char* projectName, const char* configuration, int32_t projectNumber,
                                            int32_t buildNumber) {
  // Built aside and copied to g_settings before the crash callback goes in, so a crash finds the
  // settings filled. Zeroed first, so lookups that fail leave empty texts.
  ReportSettings s{};
  SafeCopy(s.projectName, sizeof s.projectName, projectName);
  s.projectNumber = projectNumber;
  s.buildNumber = buildNumber;
  SafeCopy(s.configuration, sizeof s.configuration, configuration ? configuration : "");
  FillBundleTexts(s);
  std::string reporter = std::string(s.bundleFolder) + "/" + kHostBundle + "/Contents/Resources/" + kReporterResource;
  struct stat st;
  // reporterPath stays empty when the executable is missing, and LaunchReporter then does nothing.
  if (stat(platform::launch::BundleExecutable(reporter).c_str(), &st) == 0) {
    SafeCopy(s.reporterPath, sizeof s.reporterPath, reporter.c_str());
    g_reporter.Prepare(reporter, nullptr);
  }
  g_settings = s;
  InstallCrashHandlers(OnFatalException);
  // Handlers run in this order, so the report writer has its turn before LaunchReporter, which
  // needs a last report path.
  RegisterReportHandler(AuditrixReport::Write);
  RegisterReportHandler(Nothing);
  RegisterReportHandler(LaunchReporter);
}

// The atomic increment gives each accepted caller a slot of its own; when the table is full it is
// undone and false returned. A null predicate means the handler runs for every error.
bool RegisterReportHandler(ReportHandler handler, ReportPredicate predicate) {
  uint32_t index = g_handlerCount.fetch_add(1);
  if (index >= kMaxHandlers) {
    g_handlerCount.fetch_sub(1);
    return false;
  }
  g_handlers[index] = HandlerEntry{handler, predicate ? predicate : Always};
  return true;
}

bool RegisterReportHandler(ReportHandler handler) { return RegisterReportHandler(handler, Always); }

ErrorRecord* AcquireErrorRecord(uint32_t code) {
  uint32_t none = 0;
  // Fails while the record is held, even by the calling thread, so an error raised inside a
  // handler cannot overwrite the one in progress.
  if (!g_recordOwner.compare_exchange_strong(none, CurrentThreadId())) return nullptr;
  g_record = ErrorRecord{};
  memset(&g_texts, 0, sizeof g_texts);
  g_record.texts = &g_texts;
  g_record.code = code;
  // OnFatalException sets neither of these itself and relies on the values given here.
  if (code == kFatalExceptionCode) {
    g_record.exitStatus = 1;
    g_record.line = -1;
  }
  return &g_record;
}

void ReleaseErrorRecord(ErrorRecord* record) {
  if (record == &g_record) g_recordOwner.store(0);
}

// Ends the process with exitStatus, unless the record is taken or handling has already begun; in
// those cases it returns to the caller. The strings are kept as pointers, so they must stay valid
// while the handlers run.
void RaiseError(uint32_t code, const char* file, int32_t line, const char* expression, int32_t exitStatus) {
  ErrorRecord* record = AcquireErrorRecord(code);
  if (!record) return;
  record->name = file;
  record->line = line;
  record->detail = expression;
  record->exitStatus = exitStatus;
  if (!HandleError(record)) ReleaseErrorRecord(record);
}

bool HandleError(ErrorRecord* record) {
  int free = 0;
  if (!g_handling.compare_exchange_strong(free, 1)) return false;
  ErrorTexts& t = *record->texts;
  SafeCopy(t.bundlePath, sizeof t.bundlePath, g_settings.bundlePath);
  SafeCopy(t.bundleFolder, sizeof t.bundleFolder, g_settings.bundleFolder);
  SafeCopy(t.bundleName, sizeof t.bundleName, g_settings.bundleName);
  time_t now = time(nullptr);
  FormatCrashTimestamp(now, CrashUtcOffset(now), t.localTime, sizeof t.localTime);
  SafeFormat(t.reportsFolder, sizeof t.reportsFolder, "%s/%s", t.bundleFolder, kReportsFolderName);
  // The descriptor serves only to show that the folder can be opened; if it cannot, reportsFolder
  // falls back to the bundle folder.
  int reports = OpenReportFolder(t.bundleFolder, kReportsFolderName);
  if (reports >= 0)
    close(reports);
  else
    SafeCopy(t.reportsFolder, sizeof t.reportsFolder, t.bundleFolder);
  // A message already set is kept. Otherwise the low 16 bits give the short number: 0x13370002
  // begins "ERROR #2 (0x13370002)".
  if (!t.message[0])
    SafeFormat(t.message, sizeof t.message, "ERROR #%u (0x%08x) %s", record->code & 0xffff, record->code,
               GetErrorName(record->code));
  FormatErrorLine(*record);
  FormatCriticalErrorText(*record);
  uint32_t count = g_handlerCount.load();
  // The count may pass 15 for a moment while a registration is being refused, so the array size
  // limits the loop too.
  for (uint32_t i = 0; i < count && i < kMaxHandlers; ++i)
    if (g_handlers[i].handler && g_handlers[i].predicate(*record)) g_handlers[i].handler(*record);
  // _exit skips atexit functions and static destructors, which could hang or fault in a damaged
  // process.
  _exit(record->exitStatus);
}

// Compares with the last noted error alone, so in the sequence A, B, A the second A is no repeat.
// Names match by pointer: equal text at another address counts as a new error.
bool IsRepeatedError(const ErrorRecord* record) {
  if (record->name == g_repeatName.load() && record->line == g_repeatLine.load()) return true;
  g_repeatName.store(record->name);
  g_repeatLine.store(record->line);
  return false;
}

bool ProjectInfoText(char* buffer, size_t size) {
  SafeFormat(buffer, size, "Project: %d\nBuild: %d\nProject Name: %s\n%s\n", g_settings.projectNumber,
             g_settings.buildNumber, g_settings.projectName, "");
  return true;
}

// Names are tried in order and the first whose executable exists wins; if none does, out is left
// empty. The path is limited to 1024 bytes even when the buffer is larger.
void FindApplicationExecutable(char* out, size_t size, const char* const* names, size_t count, const char* baseFolder) {
  if (!size) return;
  out[0] = '\0';
  for (size_t i = 0; i < count; ++i) {
    std::string executable = platform::launch::BundleExecutable(std::string(baseFolder) + "/" + names[i]);
    struct stat st;
    if (!executable.empty() && stat(executable.c_str(), &st) == 0) {
      SafeCopy(out, size < 1024 ? size : 1024, executable.c_str());
      return;
    }
  }
}

const char* LastReportPath() { return g_lastReport; }
void SetLastReportPath(const char* path) { SafeCopy(g_lastReport, sizeof g_lastReport, path); }

void LaunchReporter(ErrorRecord& record) {
  // Does nothing until set-up has found and prepared the reporter and a report path has been
  // stored.
  if (!record.texts || !g_settings.reporterPath[0] || !g_lastReport[0] || !g_reporter.IsReady()) return;
  static const char* argv[3];
  argv[0] = g_settings.reporterPath;
  argv[1] = g_lastReport;
  argv[2] = nullptr;
  g_reporter.Launch(argv);
}

}  // namespace Corvanta::Debug
