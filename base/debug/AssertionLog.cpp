/*
 * Turns a failed assertion into one line of text, delivers it and ends the process.
 * ReportAssertion passes the failure to the handler held in g_handler, and the process-wide
 * g_nesting count lets only the outermost report through. The default handler shortens the path,
 * formats the line, writes it to standard error and then to the log, and aborts. Fatal goes
 * straight to standard error and abort, so a null handler does not silence it.
 */
#include "base/debug/AssertionLog.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/debug/ReportFolder.h"
#include "base/debug/SafeFormat.h"
#include "base/file/File.h"
#include "base/string/BundlePath.h"
#include "base/string/Compare.h"
#include "base/string/Format.h"
#include "base/string/RootPool.h"

namespace Corvanta::Debug {
namespace {

constexpr size_t kAssertionLineBytes = 2048;
constexpr size_t kShortPathBytes = 256;
constexpr size_t kFolderChars = 511;

std::atomic<AssertionHandler> g_handler{DefaultAssertionHandler};
std::atomic<int> g_nesting{0};

void WriteStandardError(const char* text) {
  ssize_t ignored = write(2, text, strlen(text));
  (void)ignored;
}

// The check comes first because SIGTRAP with no debugger would by default end the process here,
// before the caller's abort().
void BreakIntoDebugger() {
  if (IsDebuggerAttached()) raise(SIGTRAP);
}

}  // namespace

// Reads the TracerPid field, which is 0 when nothing traces the process. A pid has no leading
// zero, so its first digit decides: "TracerPid:\t0" gives false, "TracerPid:\t412" true. A failed
// open or read counts as no debugger.
bool IsDebuggerAttached() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* tracer = strstr(text, "TracerPid:");
  if (!tracer) return false;
  tracer += strlen("TracerPid:");
  while (*tracer == ' ' || *tracer == '\t') ++tracer;
  return *tracer != '0';
}

void SetAssertionHandler(AssertionHandler handler) { g_handler.store(handler); }

void ReportAssertion(const char* expression, const char* message, const char* file, int line) {
  struct Nesting {
    int before = g_nesting.fetch_add(1);
    ~Nesting() { g_nesting.fetch_sub(1); }
  } nesting;
  // Loaded once, so that a handler set to null by another thread cannot slip in between the test
  // and the call.
  AssertionHandler handler = g_handler.load();
  if (nesting.before == 0 && handler) handler(expression, message, file, line);
}

void ReportAssertion(const char* expression, const char* file, int line) {
  ReportAssertion(expression, "", file, line);
}

size_t FormatAssertionLine(const Time::Fields& utc, const char* file, int line, const char* expression,
                           const char* message, char* buffer, size_t size) {
  return SafeFormat(buffer, size, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", utc.year,
                    utc.month, utc.day, utc.hour, utc.minute, utc.second, file ? file : "", line,
                    expression ? expression : "", message ? message : "");
}

char* ShortenSourcePath(const char* path, char* out, size_t size) {
  if (!out || !size) return out;
  char slashed[513];
  size_t n = 0;
  // Stops at 512 characters, leaving room for the terminator; a null path becomes an empty string.
  for (; path && path[n] && n < 512; ++n) slashed[n] = path[n] == '\\' ? '/' : path[n];
  slashed[n] = '\0';
  SafeCopy(out, size, slashed);
  // The roots lie one after another, each ended by a zero byte, and an empty one ends the list.
  // The first match wins.
  for (const char* root = Path::GetRegisteredRoots(); root && *root; root += strlen(root) + 1) {
    size_t length = strlen(root);
    if (length <= n && String::CompareNoCase(slashed, root, length) == 0) {
      SafeCopy(out, size, slashed + length);
      break;
    }
  }
  return out;
}

void DefaultAssertionHandler(const char* expression, const char* message, const char* file, int line) {
  Time::Fields utc;
  Time::ToFields(Time::Now(), &utc);
  char shortFile[kShortPathBytes];
  ShortenSourcePath(file, shortFile, sizeof shortFile);
  char text[kAssertionLineBytes];
  FormatAssertionLine(utc, shortFile, line, expression, message, text, sizeof text);
  // Standard error comes before any folder work, so the line is out even when the log cannot be
  // opened.
  WriteStandardError(text);

  char folder[1024] = "";
  System::GetApplicationDirectory(folder, sizeof folder);
  char path[kFolderChars + 1];
  SafeFormat(path, sizeof path, "%s%s", folder, kReportsFolderName);
  for (char* c = path; *c; ++c)
    if (*c == '\\') *c = '/';
  // Made with the mask cleared, so that a later run as another user can
  // write there too; the log itself is reached without following a link.
  File::CreateDirectory(path, true, true);
  int reports = OpenReportFolder(folder, kReportsFolderName);
  int fd = OpenLogForAppend(reports, "Assert.log");
  if (reports >= 0) close(reports);
  if (fd >= 0) {
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
  }
  BreakIntoDebugger();
  abort();
}

void Fatal(const char* text) {
  WriteStandardError(text ? text : "");
  BreakIntoDebugger();
  abort();
}

void FatalFormat(void (*function)(const char* text), const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  String::VFormat(text, sizeof text, format, args);
  va_end(args);
  // The text lives on this stack frame, so the function must not keep the pointer.
  if (function) function(text);
}

int Format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Returns the length the full text needs, not what was stored: "12345" into 4 bytes stores "123"
  // and returns 5.
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace Corvanta::Debug
