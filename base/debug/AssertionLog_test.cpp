/*
 * Checks the assertion line, the path shortening and the dropping of nested reports, then the log
 * writer's line limit and the texts built for an assertion and a crash. The handler test changes
 * process-wide state and has to put the default handler back. The root test adds a source root and
 * leaves it registered.
 */
#include "base/debug/AssertionLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "base/debug/ErrorText.h"
#include "base/debug/LogWriter.h"
#include "base/string/RootPool.h"

namespace Corvanta::Debug {
namespace {

TEST(AssertionLogTest, LinesCarryTimeSourceExpressionAndQuotedMessage) {
  Time::Fields utc;
  utc.year = 2024;
  utc.month = 3;
  utc.day = 5;
  utc.hour = 9;
  utc.minute = 7;
  utc.second = 3;
  // A null message and an empty one must both end in an empty pair of quotes.
  struct Case {
    const char* message;
    const char* line;
  } cases[] = {
      {"no files", "2024/03/05 09:07:03  src/Main.cpp(42) : Assertion failed: count > 0  \"no files\"\n"},
      {"", "2024/03/05 09:07:03  src/Main.cpp(42) : Assertion failed: count > 0  \"\"\n"},
      {nullptr, "2024/03/05 09:07:03  src/Main.cpp(42) : Assertion failed: count > 0  \"\"\n"},
  };
  for (const Case& c : cases) {
    char line[2048];
    FormatAssertionLine(utc, "src/Main.cpp", 42, "count > 0", c.message, line, sizeof line);
    EXPECT_STREQ(line, c.line);
  }
}

TEST(AssertionLogTest, SourcePathsLoseARegisteredRootInAnyLetterCase) {
  // The part both paths share at the end is not in the root: "tree/" stays in the first result, so
  // the root is "/Build/Agent7/". The last case is shorter than that root and comes back
  // unchanged, and the third matches no root but still gets its separators turned.
  Path::RegisterRoot("tree/Module.cpp", "/Build/Agent7/tree/Module.cpp");
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/build/AGENT7/tree/x/y.cpp", "tree/x/y.cpp"},
      {"\\Build\\Agent7\\z.cpp", "z.cpp"},
      {"C:\\elsewhere\\z.cpp", "C:/elsewhere/z.cpp"},
      {"/Build/Agent", "/Build/Agent"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_STREQ(ShortenSourcePath(c.path, out, sizeof out), c.shown) << c.path;
  }
}

std::atomic<int> g_reports{0};
// Without the nesting count the inner assertion would call this handler again without end.
void CountingHandler(const char*, const char*, const char*, int) {
  ++g_reports;
  // An assertion raised while one is being reported is dropped.
  ReportAssertion("inner", "nested", __FILE__, __LINE__);
}

TEST(AssertionLogTest, AnAssertionRaisedWhileOneIsReportedIsDropped) {
  g_reports = 0;
  SetAssertionHandler(CountingHandler);
  ReportAssertion("outer", __FILE__, __LINE__);
  ReportAssertion("again", "later", __FILE__, __LINE__);
  SetAssertionHandler(nullptr);
  ReportAssertion("off", __FILE__, __LINE__);
  SetAssertionHandler(DefaultAssertionHandler);
  // "outer" and "again" count one each, which also shows that the nesting count falls back to zero
  // after a report. Their inner assertions are dropped, and "off" finds no handler.
  EXPECT_EQ(g_reports.load(), 2);
}

TEST(LogWriterTest, LinesAreCutTo508CharactersAndEndInCrLf) {
  char path[] = "/tmp/qh-logwriter-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FileLogWriter writer(fd);
  writer.Printf("%s", std::string(600, 'a').c_str());
  writer.Printf("n=%d", 5);
  // Writing left the shared file offset at the end, so it goes back to the start before reading.
  lseek(fd, 0, SEEK_SET);
  char text[2048] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  unlink(path);
  EXPECT_EQ(std::string(text, size_t(n)), std::string(508, 'a') + "\r\nn=5\r\n");
}

TEST(ErrorTextTest, CriticalTextAndErrorLineForAnAssertionAndACrash) {
  ErrorTexts texts{};
  strcpy(texts.message, "ERROR #2 (0x13370002) Assertion Failure");
  strcpy(texts.bundlePath, "/Applications/Setup.app");
  ErrorRecord assertion;
  assertion.name = "src/Main.cpp";
  assertion.line = 42;
  assertion.code = kAssertionFailureCode;
  assertion.detail = "count > 0";
  // Both records use the same texts, so the assertion's results are checked before the crash
  // overwrites them. The assertion has no crash context, and its thread is expected as zero.
  assertion.texts = &texts;
  FormatCriticalErrorText(assertion);
  EXPECT_STREQ(texts.criticalErrorText,
               "This application has encountered a critical error:\n\nERROR #2 (0x13370002) Assertion Failure\n"
               "Program:\t/Applications/Setup.app\nFile:\tsrc/Main.cpp\nLine:\t42\nExpression:\tcount > 0\n"
               "Crashed Thread:\t0x00000000\n");
  FormatErrorLine(assertion);
  // The code appears in decimal here and in hexadecimal in the message: 0x13370002 is 322371586.
  EXPECT_STREQ(texts.errorLine, "src/Main.cpp(42) : error 322371586: ERROR #2 (0x13370002) Assertion Failure");

  CrashContext context;
  context.thread = 0x1234;
  ErrorRecord crash;
  crash.name = "short exception";
  // The expected crash line has no "(line)" part after the name.
  crash.line = -1;
  crash.code = kFatalExceptionCode;
  crash.detail = "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000";
  crash.crashContext = &context;
  crash.texts = &texts;
  strcpy(texts.message, "boom");
  FormatCriticalErrorText(crash);
  EXPECT_STREQ(texts.criticalErrorText,
               "This application has encountered a critical error:\n\nboom\nProgram:\t/Applications/Setup.app\n"
               "Exception:\tshort exception\n\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000\n\n"
               "Crashed Thread:\t0x00001234\n");
  FormatErrorLine(crash);
  EXPECT_STREQ(texts.errorLine, "short exception : error 322371585: boom");
  EXPECT_STREQ(GetErrorName(kFatalExceptionCode), "Fatal Exception");
  EXPECT_STREQ(GetErrorName(kAssertionFailureCode), "Assertion Failure");
  EXPECT_STREQ(GetErrorName(7), "Unknown Error");
}

}  // namespace
}  // namespace Corvanta::Debug
