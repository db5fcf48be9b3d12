/*
 * Checks the error-reporting pieces one by one by comparing exact results: numbers, names,
 * formatted lines, and the bytes a report writes to a temporary file. No test installs the
 * pipeline or signal handlers, so the functions are called directly with hand-made records, codes
 * and registers. The handler table, the error record and the memory of the last error are shared
 * by the whole process, so a test that leaves them changed affects those that run after it.
 */
#include "base/debug/ErrorReporting.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/debug/AuditrixReport.h"
#include "base/debug/ExceptionDescription.h"
#include "base/debug/ExceptionLog.h"
#include "base/debug/Images.h"

namespace Corvanta::Debug {
namespace {

// 27 / 10 * 10 + 1 gives 21, and 21 maps to itself, so normalizing twice does no harm. The id of 3
// and 2 is 19030211; adding 100 to the major and 10 to the minor number must not change it.
TEST(ErrorReportingTest, ProjectNumbersAndIds) {
  struct {
    int32_t in, out;
  } numbers[] = {{27, 21}, {20, 21}, {21, 21}, {9, 1}, {130, 131}};
  for (auto c : numbers) EXPECT_EQ(NormalizeProjectNumber(c.in), c.out) << c.in;
  EXPECT_EQ(MakeProjectId(3, 2), 10 * (1900000 + 3000 + 20) + 11);
  EXPECT_EQ(MakeProjectId(103, 12), MakeProjectId(3, 2));
  char title[128];
  FormatBannerTitle("Setup", "Release", 42, title, sizeof title);
  EXPECT_STREQ(title, "Setup: Release (build 42)");
}

// The rows cover the limits as well as the plain cases: a bad access with one code gets no detail,
// arithmetic code 9 lies past the eight sub-types, and types 0 and 10 lie on either side of the
// nine names. Eight digits are a minimum width, so 0x7f0000001000 keeps its twelve.
TEST(ErrorReportingTest, ExceptionDescriptions) {
  struct Case {
    uint32_t type;
    std::vector<uint64_t> codes;
    const char* text;
  } cases[] = {
      {kExcBadAccess, {1, 28}, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 0000001c"},
      {kExcBadAccess, {2, 0x7f0000001000}, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 7f0000001000"},
      {kExcBadAccess, {1}, "EXC_BAD_ACCESS"},
      {kExcArithmetic, {1}, "EXC_ARITHMETIC EXC_I386_DIV"},
      {kExcArithmetic, {9}, "EXC_ARITHMETIC"},
      {kExcBadInstruction, {1}, "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
      {0, {}, "UNKNOWN EXCEPTION"},
      {10, {1}, "UNKNOWN EXCEPTION"},
      {9, {}, "EXC_RPC_ALERT"},
  };
  for (const Case& c : cases) {
    char text[256];
    FormatExceptionDescription(c.type, c.codes.data(), uint32_t(c.codes.size()), text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
  uint32_t type = 0, count = 0;
  uint64_t codes[2];
  ASSERT_TRUE(ExceptionFromSignal(SIGSEGV, SEGV_MAPERR, 0x1c, &type, codes, &count));
  EXPECT_EQ(type, kExcBadAccess);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(codes[0], 1u);
  EXPECT_EQ(codes[1], 0x1cu);
  // SI_USER marks a signal sent by a process, which is no fault even though its number is SIGSEGV.
  EXPECT_FALSE(ExceptionFromSignal(SIGSEGV, SI_USER, 0, &type, codes, &count));
}

// Registers until the first refusal, so the table is full when this test ends; a test that needs a
// free slot in the same process has to run before it.
TEST(ErrorReportingTest, TheSixteenthHandlerIsRefused) {
  // The set-up registers three of the fifteen; this process has not run it.
  int registered = 0;
  while (RegisterReportHandler([](ErrorRecord&) {})) ++registered;
  EXPECT_EQ(registered, 15);
  // The overload with a predicate draws on the same fifteen slots.
  EXPECT_FALSE(RegisterReportHandler([](ErrorRecord&) {}, [](const ErrorRecord&) { return true; }));
}

// The code passed to the acquire sets the defaults: a fatal exception starts with exit status 1,
// code 7 with 0. The record has to be released at the end, or a later acquire in this process
// would get null.
TEST(ErrorReportingTest, TheRecordIsHeldByOneOwnerAtATime) {
  ErrorRecord* record = AcquireErrorRecord(kFatalExceptionCode);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->exitStatus, 1);
  EXPECT_EQ(record->line, -1);
  ASSERT_NE(record->texts, nullptr);
  EXPECT_EQ(AcquireErrorRecord(7), nullptr);
  ReleaseErrorRecord(record);
  record = AcquireErrorRecord(7);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->exitStatus, 0);
  ReleaseErrorRecord(record);
}

// Names are compared by address, not by their characters. Record d has the line of c, the one
// remembered just before, so the other array alone makes it a new error.
TEST(ErrorReportingTest, RepeatedErrorsAreTheSameTextAndLine) {
  static const char kFile[] = "a.cpp";
  static const char kOther[] = "a.cpp";  // equal text, another object
  ErrorRecord a{kFile, 3}, b{kFile, 3}, c{kFile, 4}, d{kOther, 4};
  EXPECT_FALSE(IsRepeatedError(&a));
  EXPECT_TRUE(IsRepeatedError(&b));
  EXPECT_FALSE(IsRepeatedError(&c));
  EXPECT_FALSE(IsRepeatedError(&d));
}

TEST(ErrorReportingTest, ModulesOfInterestAndTheirLines) {
  EXPECT_TRUE(IsReportedModule("/opt/Quillhaven/lib/libcore.so"));
  EXPECT_TRUE(IsReportedModule("/usr/lib/libOpenGL.so.0"));
  EXPECT_FALSE(IsReportedModule("/lib/x86_64-linux-gnu/libc.so.6"));
  ImageInfo image;
  image.loadAddress = 0x400000;
  image.textSize = 0x1234;
  snprintf(image.path, sizeof image.path, "/opt/quillhaven/setup");
  // The sixteen bytes print in groups of 4, 2, 2 and 8, with no dash inside the last eight.
  const uint8_t uuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(image.uuid, uuid, sizeof uuid);
  char line[512];
  FormatDebugModuleLine(image, line, sizeof line);
  EXPECT_STREQ(line,
               "DBG-MODULE<0x400000 00001234 \"/opt/quillhaven/setup\" \"\" 0 "
               "{12345678-9abc-def0-0102030405060708} 0 0>");
}

// Rewinds first, because the report's writes left the shared file offset at the end. It reads
// through the descriptor, as the report writes through it, and keeps carriage returns as they are.
std::string FileText(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  return text;
}

// A line end comes before the text, and one is added after it only when the text has none: the
// empty text gives two, while "b\n" ends with one. A "\r\n" already present is not doubled.
TEST(AuditrixReportTest, RawTextGetsCrLfLineEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a\nb", "\r\na\r\nb\r\n"}, {"", "\r\n\r\n"}, {"a\r\nb\n", "\r\na\r\nb\r\n"}};
  for (const Case& c : cases) {
    FILE* f = tmpfile();
    AuditrixReport report(fileno(f));
    report.RawText(c.in);
    EXPECT_EQ(FileText(fileno(f)), c.out);
    fclose(f);
  }
}

// Places 16 readable bytes right before an unmapped page and asks for 64. The first row prints,
// the second reports the unreadable address, and the two rows after that must not appear.
TEST(AuditrixReportTest, AMemoryDumpStopsAtAnUnreadablePage) {
  long page = sysconf(_SC_PAGESIZE);
  // Mapping two pages and then unmapping the second ensures that the address after the first was
  // free for the hole.
  auto* memory = static_cast<uint8_t*>(
      mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  munmap(memory + page, size_t(page));
  uint8_t* start = memory + page - 16;
  // Fourteen visible characters plus 0x01 and 0x7F make exactly one row, without the terminator;
  // both unprintable bytes must show as dots.
  memcpy(start, "Hello, report!\x01\x7f", 16);
  FILE* f = tmpfile();
  AuditrixReport report(fileno(f));
  report.MemoryDump(reinterpret_cast<uintptr_t>(start), 64);
  std::string text = FileText(fileno(f));
  fclose(f);
  munmap(memory, size_t(page));
  char first[128], second[128];
  snprintf(first, sizeof first, "%08llX: 48 65 6C 6C  6F 2C 20 72  65 70 6F 72  74 21 01 7F  Hello, report!..\r\n",
           (unsigned long long)reinterpret_cast<uintptr_t>(start));
  snprintf(second, sizeof second, "%08llX: <can't read from this address>\r\n",
           (unsigned long long)reinterpret_cast<uintptr_t>(start + 16));
  EXPECT_EQ(text, std::string(first) + second);
}

// SIGABRT has no kind of its own and stands for the fallback, 1.
TEST(ExceptionLogTest, KindsAndTheLoggedText) {
  struct {
    int signal, kind;
    const char* name;
  } cases[] = {{SIGFPE, 5, "floating-point exception"}, {SIGSEGV, 3, "memory access violation"},
               {SIGBUS, 3, "memory access violation"},  {SIGILL, 2, "illegal instruction"},
               {SIGINT, 6, "interrupt/break"},          {SIGABRT, 1, "unknown exception"}};
  for (auto c : cases) {
    EXPECT_EQ(ExceptionKindForSignal(c.signal), c.kind);
    EXPECT_STREQ(ExceptionKindName(c.kind), c.name);
  }
  // Zeroed first, so that the registers not set below print as 0x00000000.
  ExceptionRegisters r{};
  r.rax = 1;
  r.rip = 0x401000;
  r.eflags = 0x246;
  char text[1024];
  FormatException(5, SIGFPE, 0x401000, r, text, sizeof text);
  EXPECT_STREQ(text,
               "\n\tCorvanta Core Exception: floating-point exception\n\tNative Exception Code: 0x8\n"
               "\tException Address: 0x00401000\n\tEAX    = 0x00000001\n\tEBX    = 0x00000000\n"
               "\tECX    = 0x00000000\n\tEDX    = 0x00000000\n\tEDI    = 0x00000000\n\tESI    = 0x00000000\n"
               "\tESP    = 0x00000000\n\tEBP    = 0x00000000\n\tEIP    = 0x00401000\n\tEFLAGS = 0x00000246\n\t");
}

}  // namespace
}  // namespace Corvanta::Debug
