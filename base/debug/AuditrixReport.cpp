/*
 * Writes a text report about an error or a crash: banner, error text, tagged records, thread
 * stacks, selected modules and machine state. AuditrixReport::Write drives it, creating the file
 * and sending each part through Printf, RawText or Record to one descriptor. Frames, images,
 * thread ids and long values sit in static buffers that later parts refill, so each part must be
 * written out before the next one starts. LockReport and UnlockReport keep the count behind
 * IsReportBusy, while the banner and the machine state have depth counters of their own that drop
 * a nested call.
 */
#include "base/debug/AuditrixReport.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>

#include "base/debug/CrashReportFile.h"
#include "base/debug/ErrorReporting.h"
#include "base/debug/Images.h"
#include "base/debug/ReportFolder.h"
#include "base/debug/SafeFormat.h"
#include "base/debug/StackWalk.h"
#include "base/debug/SymbolInfo.h"
#include "base/debug/ThreadSuspension.h"
#include "base/string/Compare.h"

namespace Corvanta::Debug {
namespace {

constexpr size_t kFrames = 50;
constexpr size_t kMaxThreads = 100;
constexpr size_t kMaxImages = 512;
constexpr int kFrameColumn = 32;

std::atomic<int> g_reportLock{0};
std::atomic<int> g_reportNesting{0};
std::atomic<int> g_bannerDepth{0};
std::atomic<int> g_machineStateDepth{0};

// Buffers of the one report a process writes.
char g_raw[8192];
// Holds one record value at a time; Write clears it before it builds the next.
char g_value[65536];
// Overwritten by each stack walk, so frames are valid only until the next one.
StackFrame g_frames[kFrames];
ImageInfo g_images[kMaxImages];
uint32_t g_threads[kMaxThreads];

// Returns a static buffer that the next call overwrites, so the result has to be used at once.
// With the terminator it has room for n up to 79.
const char* Rule(char c, size_t n) {
  static char rule[80];
  memset(rule, c, n);
  rule[n] = '\0';
  return rule;
}

// Needs no symbol, so it serves for any frame; an address outside the known images gets an empty
// path.
void AddressLine(const StackFrame& frame, char* buffer, size_t size) {
  ImageInfo image;
  const char* path = FindImage(frame.programCounter, &image) ? image.path : "";
  SafeFormat(buffer, size, "DBG-ADDR<%p>(\"%.80s\")", reinterpret_cast<void*>(frame.programCounter), path);
}

// "%p path", then the symbol and the source position in column 32; false when
// no symbol is known (the caller writes the address line instead).
bool FrameLine(const StackFrame& frame, char* buffer, size_t size) {
  ImageInfo image;
  const char* path = FindImage(frame.programCounter, &image) ? image.path : "";
  // Above the first frame the program counter is a return address, which may already belong to the
  // next function when the call was the last instruction. One byte back lies inside the call. With
  // a symbol at 0x1000, a return address of 0x1005 is looked up as 0x1004.
  uintptr_t lookup = frame.index == 0 || !frame.programCounter ? frame.programCounter : frame.programCounter - 1;
  SymbolInfo symbol = GetSymbolInfo(lookup);
  if (!symbol.symbol[0]) return false;
  // Makes the offset fit the printed address again: the 4 found for 0x1004 becomes 5 for 0x1005.
  if (lookup != frame.programCounter) ++symbol.offset;
  TextSink out(buffer, size);
  // The padding below also stops on truncation, since a full buffer shorter than the column would
  // never reach it and the loop would not end.
  out.AppendFormat("%p %s", reinterpret_cast<void*>(frame.programCounter), path);
  while (out.Length() < size_t(kFrameColumn) && !out.Truncated()) out.Append(" ");
  out.AppendFormat(" %s+%u", symbol.symbol, symbol.offset);
  if (symbol.sourceFile[0] || symbol.line) {
    while (out.Length() < size_t(kFrameColumn) && !out.Truncated()) out.Append(" ");
    out.AppendFormat(" (%s,%u)", symbol.sourceFile, symbol.line);
  }
  return true;
}

size_t WalkForReport(uint32_t thread, uint32_t* cutAfter) {
  // The crashed thread is walked from its recorded registers; without a
  // crash the report shows the thread that writes it.
  return WalkThreadStack(thread ? thread : CurrentThreadId(), 0, g_frames, kFrames, cutAfter);
}

}  // namespace

void LockReport() {
  for (;;) {
    int expected = 0;
    if (g_reportLock.compare_exchange_weak(expected, 1)) break;
    sched_yield();
  }
  g_reportNesting.fetch_add(1);
  g_reportLock.store(0);
}

void UnlockReport() { g_reportNesting.fetch_sub(1); }

// True from LockReport until the matching UnlockReport. Being a count, it stays true until the
// last of several overlapping reports has ended.
bool IsReportBusy() { return g_reportNesting.load() > 0; }

void FormatBannerTitle(const char* projectName, const char* configuration, int32_t buildNumber, char* buffer,
                       size_t size) {
  SafeFormat(buffer, size, "%s: %s (build %d)", projectName, configuration, buildNumber);
}

// Tries each mark at each position of the path without regard to case, so
// "/System/Library/Frameworks/OpenGL.framework" matches through "opengl".
bool IsReportedModule(const char* path) {
  static const char* const kMarks[] = {"opengl", "quillhaven", "System/Library/Extensions", "agl"};
  for (const char* mark : kMarks) {
    size_t n = strlen(mark);
    for (const char* p = path; *p; ++p)
      if (String::CompareNoCase(p, mark, n) == 0) return true;
  }
  return false;
}

void FormatDebugModuleLine(const ImageInfo& image, char* buffer, size_t size) {
  // The 16 bytes are printed in stored order, in groups of 4, 2, 2 and 8; the shifts put the first
  // byte highest, so 12 34 56 78 reads 12345678. The unsigned casts keep a first byte of 80 or
  // more from shifting into a sign bit.
  const uint8_t* u = image.uuid;
  SafeFormat(buffer, size,
             "DBG-MODULE<%p %08x \"%.256s\" \"\" 0 {%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x} 0 0>",
             reinterpret_cast<void*>(image.loadAddress), unsigned(image.textSize), image.path,
             unsigned(u[0]) << 24 | unsigned(u[1]) << 16 | unsigned(u[2]) << 8 | u[3], unsigned(u[4]) << 8 | u[5],
             unsigned(u[6]) << 8 | u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

// Text from elsewhere is passed through "%s", as the callers here do, so that a percent sign in a
// path or title is not taken for a conversion.
void AuditrixReport::Printf(const char* format, ...) {
  char line[kLogLineBytes + 2];
  va_list args;
  va_start(args, format);
  size_t n = FormatLogLine(line, format, args);
  va_end(args);
  WriteReportFile(fd_, line, n);
}

void AuditrixReport::Banner(const char* title, uint32_t flags) {
  // The destructor lowers the count on the early return as well, so a dropped banner does not
  // block later ones.
  struct Depth {
    int before = g_bannerDepth.fetch_add(1);
    ~Depth() { g_bannerDepth.fetch_sub(1); }
  } depth;
  if (depth.before) return;  // one banner at a time, on any thread
  // Zero or bit 1 asks for the full banner: 62 sets the title, App, Time, Computer and User bits,
  // and 60 leaves out the title bit when there is none. Other values print just the parts they
  // name, so 4 gives App alone between the rules.
  if (flags == 0 || (flags & 1)) flags |= title && *title ? 62 : 60;
  const ReportSettings& s = CurrentReportSettings();
  Printf("%s", Rule('=', 78));
  if ((flags & 2) && title) {
    Printf("%s", title);
    Printf("%s", "");
  }
  if (flags & 4) Printf("%-10s%s", "App:", s.bundleName);
  if (flags & 8) {
    char now[20];
    time_t when = time(nullptr);
    FormatCrashTimestamp(when, CrashUtcOffset(when), now, sizeof now);
    Printf("%-10s%s", "Time:", now);
  }
  if (flags & 32) Printf("%-10s%s", "User:", s.userFullName[0] ? s.userFullName : "<unknown>");
  if (flags & 16) Printf("%-10s%s", "Computer:", s.computerName[0] ? s.computerName : "<unknown>");
  Printf("%s", Rule('-', 78));
}

// Writes the text with CR LF line ends, starting on a new line: "a\nb" becomes "\r\na\r\nb\r\n". A
// "\r\n" already there is kept as it is, and null counts as empty.
void AuditrixReport::RawText(const char* text) {
  TextSink out(g_raw, sizeof g_raw);
  out.Append("\r\n");
  size_t n = text ? strlen(text) : 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.Append("\r");
    out.Append(&text[i], 1);
  }
  if (!n || text[n - 1] != '\n') out.Append("\r\n");
  WriteReportFile(fd_, out.Text(), out.Length());
}

// The value goes out directly from the caller's memory, so it may be longer than g_raw, which
// holds only the tags. It must not be null.
void AuditrixReport::Record(const char* key, const char* value) {
  TextSink out(g_raw, sizeof g_raw);
  out.AppendFormat("<%s:>\r\n", key);
  WriteReportFile(fd_, out.Text(), out.Length());
  WriteReportFile(fd_, value, strlen(value));
  out.Clear();
  out.AppendFormat("\r\n<:%s>\r\n\r\n", key);
  WriteReportFile(fd_, out.Text(), out.Length());
}

// It reads whatever memory it is pointed at, the sanitizer's guard zones included.
__attribute__((no_sanitize("address"))) void AuditrixReport::MemoryDump(uintptr_t address, size_t length) {
  // Rounds up to whole lines of 16 bytes, so a length of 20 reads and prints 32.
  size_t lines = (length + 15) / 16;
  for (size_t l = 0; l < lines; ++l, address += 16) {
    // Each line is probed before it is read, because touching an unmapped address would fault
    // inside the report. The first unreadable line ends the dump, so a stack that ends early costs
    // one notice.
    if (!IsMemoryReadable(address, 16)) {
      Printf("%08llX: <can't read from this address>", (unsigned long long)address);
      return;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(address);
    char text[17];
    for (int i = 0; i < 16; ++i) text[i] = isprint(b[i]) ? char(b[i]) : '.';
    text[16] = '\0';
    Printf("%08llX: %02X %02X %02X %02X  %02X %02X %02X %02X  %02X %02X %02X %02X  %02X %02X %02X %02X  %s",
           (unsigned long long)address, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
           b[13], b[14], b[15], text);
  }
}

void AuditrixReport::MachineState(const CrashContext& context) {
  struct Depth {
    int before = g_machineStateDepth.fetch_add(1);
    ~Depth() { g_machineStateDepth.fetch_sub(1); }
  } depth;
  // A nested or concurrent call writes nothing, and its Depth still restores the count on return.
  if (depth.before) return;
  auto section = [&](const char* title) {
    Printf("%s", "");
    Printf("%s", Rule('-', 40));
    Printf("    %s", title);
    Printf("%s", Rule('-', 40));
    Printf("%s", "");
  };
  Printf("%s", Rule('-', 78));
  section("x86 Registers");
  char line[kLogLineBytes];
  TextSink out(line, sizeof line);
  for (uint32_t i = 0; i < context.registerCount; ++i) {
    const CrashContext::Register& r = context.registers[i];
    char value[24];
    // The width counts hexadecimal digits: 0x1f prints as 1f at width 2 and as 0000001f at width
    // 8. Any width other than 2, 4 or 8 gets 16 digits.
    if (r.width == 2)
      SafeFormat(value, sizeof value, "%2.2llx", (unsigned long long)r.value);
    else if (r.width == 4)
      SafeFormat(value, sizeof value, "%4.4llx", (unsigned long long)r.value);
    else if (r.width == 8)
      SafeFormat(value, sizeof value, "%8.8llx", (unsigned long long)r.value);
    else
      SafeFormat(value, sizeof value, "%16.16llx", (unsigned long long)r.value);
    out.AppendFormat("%9s = %s", r.name, value);
    // Writes a line after every fourth register and after the last, so ten registers make lines of
    // four, four and two.
    if (i % 4 == 3 || i + 1 == context.registerCount) {
      Printf("%s", out.Text());
      out.Clear();
    }
  }
  Printf("%s", "");
  section("Memory Dump");
  Printf("Code: %d bytes starting at (EIP = %08llX)", 16, (unsigned long long)context.instructionPointer);
  Printf("%s", "");
  MemoryDump(context.instructionPointer, 16);
  Printf("%s", "");
  Printf("%s", "");
  Printf("Stack: %d bytes starting at (ESP = %08llX)", 1024, (unsigned long long)context.stackPointer);
  Printf("%s", "");
  // At most 64 lines, fewer when the memory above the stack pointer ends sooner.
  MemoryDump(context.stackPointer, 1024);
  Printf("%s", "");
  Printf("%s", "");
  Printf("%s", Rule('-', 78));
}

// The record's texts must be set and already filled in: the time, the folders, the critical text
// and the error line are read from them without a check.
void AuditrixReport::Write(ErrorRecord& record) {
  LockReport();
  ErrorTexts& t = *record.texts;
  const ReportSettings& s = CurrentReportSettings();
  // A context alone does not make it a crash; without its mark the file is named "Error".
  bool crash = record.crashContext && record.crashContext->crashMark;
  char name[128];
  SafeFormat(name, sizeof name, "%s %s.%s", t.localTime, crash ? "Crash" : "Error", "txt");
  char path[1024];
  SafeFormat(path, sizeof path, "%s/%s", t.reportsFolder, name);
  SetLastReportPath(path);
  // Reached from the bundle's folder again, never through the path text.
  bool inErrors = strcmp(t.reportsFolder, t.bundleFolder) != 0;
  // When the reports go to the bundle's folder itself, there is no subfolder to enter and the name
  // is empty.
  int folder = OpenReportFolder(t.bundleFolder, inErrors ? kReportsFolderName : "");
  int fd = CreateReportFile(folder, name);
  if (folder >= 0) close(folder);
  // The count has to fall on this path too, or IsReportBusy would stay true after a file that
  // could not be created.
  if (fd < 0) {
    UnlockReport();
    return;
  }
  AuditrixReport report(fd);
  char title[256];
  FormatBannerTitle(s.projectName, s.configuration, s.buildNumber, title, sizeof title);
  report.Banner(title, 1);
  report.RawText(t.criticalErrorText);
  report.Record("Application", "");  // the report metadata has no setter here: written empty
  report.Printf("%s", "");
  report.Record("Auditrix.ProjectId", "0");
  report.Record("Auditrix.BuildNumber", "");
  report.Record("Auditrix.Module", "");
  report.Record("Auditrix.Platform", "");
  report.Record("Auditrix.Priority", "");
  report.Record("Auditrix.Summary", t.errorLine);

  // Thread 0 stands for no known crashed thread; WalkForReport then walks the current one.
  uint32_t crashed = record.crashContext ? record.crashContext->thread : 0;
  uint32_t cutAfter = 0;
  size_t n = WalkForReport(crashed, &cutAfter);
  char line[1024];
  TextSink value(g_value, sizeof g_value);
  for (size_t i = 0; i < n; ++i) {
    // FrameLine fails when no symbol is known, and the address line takes its place, so no frame
    // is left out.
    if (!FrameLine(g_frames[i], line, sizeof line)) AddressLine(g_frames[i], line, sizeof line);
    value.Append(line);
    value.Append("\r\n");
  }
  if (cutAfter) {
    value.AppendFormat(kWalkCutFormat, cutAfter);
    value.Append("\r\n");
  }
  report.Record("Auditrix.Assertion", value.Text());
  value.Clear();
  // The same frames again, this time as bare address lines between the two option lines.
  value.Append("DBG-OPTIONS<FunctionsOnly>\r\n");
  for (size_t i = 0; i < n; ++i) {
    AddressLine(g_frames[i], line, sizeof line);
    value.Append(line);
    value.Append("\r\n");
  }
  value.Append("DBG-OPTIONS<>\r\n");
  report.Record("Auditrix.HashBlock", value.Text());

  // From here on the walks refill g_frames, so both records about the reported thread had to be
  // finished above. At most 100 threads are listed, and the count shown is the number listed.
  size_t threads = ListThreads(g_threads, kMaxThreads);
  report.Printf("%s", "");
  report.Printf("Showing %d threads...", int(threads));
  report.Printf("%s", Rule('=', 22));
  report.Printf("%s", "");
  for (size_t i = 0; i < threads; ++i) {
    report.Printf("%s", "");
    report.Printf("Thread %d/%d - Thread Id: %d", int(i + 1), int(threads), int(g_threads[i]));
    report.Printf("%s", Rule('=', 22));
    size_t frames = WalkThreadStack(g_threads[i], 0, g_frames, kFrames, &cutAfter);
    for (size_t f = 0; f < frames; ++f) {
      if (!FrameLine(g_frames[f], line, sizeof line)) AddressLine(g_frames[f], line, sizeof line);
      report.Printf("%s", line);
    }
    if (cutAfter) report.Printf(kWalkCutFormat, cutAfter);
  }
  report.Printf("%s", "");

  value.Clear();
  size_t images = CollectImages(g_images, kMaxImages);
  for (size_t i = 0; i < images; ++i) {
    if (!IsReportedModule(g_images[i].path)) continue;
    FormatDebugModuleLine(g_images[i], line, sizeof line);
    value.Append(line);
    value.Append("\r\n");
  }
  report.Record("Auditrix.DebugModules", value.Text());
  report.Printf("%s", "");
  // Without a crash context a default one is passed, so the section and its headings still appear.
  CrashContext none;
  report.MachineState(record.crashContext ? *record.crashContext : none);
  // Closed before the count falls, so the file is complete by the time this report no longer
  // counts as busy.
  close(fd);
  UnlockReport();
}

}  // namespace Corvanta::Debug
