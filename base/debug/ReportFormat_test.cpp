/*
 * Checks crash report text from the bottom up: the formatter against snprintf, the sink with and
 * without a drain, then files, timestamps, stack walks, report lines and signal names. Expected
 * strings are mostly built from counted parts, so a changed column width or separator shows up
 * here. Two pieces of process-wide state matter: the crash timestamp, which stays fixed once used,
 * and the time zone, which one test changes and then restores. The report file tests work in a
 * temporary folder that the fixture makes and removes.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/debug/CrashHandlers.h"
#include "base/debug/CrashReportFile.h"
#include "base/debug/CrashReporter.h"
#include "base/debug/Images.h"
#include "base/debug/ReportText.h"
#include "base/debug/SafeFormat.h"
#include "base/debug/StackWalk.h"
#include "base/debug/SymbolInfo.h"
#include "base/debug/ThreadSuspension.h"

namespace Corvanta::Debug {
namespace {

namespace fs = std::filesystem;

// The C library supplies the expected text: both formatters get the same arguments and must give
// equal strings.
TEST(SafeFormatTest, AgreesWithTheCLibraryOnEveryFormatTheReportUses) {
  char ours[128], theirs[128];
#define CHECK_FORMAT(...)                            \
  SafeFormat(ours, sizeof ours, __VA_ARGS__);        \
  std::snprintf(theirs, sizeof theirs, __VA_ARGS__); \
  EXPECT_STREQ(ours, theirs);
  CHECK_FORMAT("%3u 0x%08llX", 7u, 0x1234ULL);
  // The width of eight is a minimum: this value has twelve hex digits and all of them must appear.
  CHECK_FORMAT("%3u 0x%08llX", 123u, 0x7f55f6ea8eecULL);
  CHECK_FORMAT("%10s : 0x%016llx", "eflags", 0x246ULL);
  CHECK_FORMAT("%-10s%s", "App:", "Setup");
  // The middle value is INT_MIN, written as a difference because 2147483648 does not fit an int.
  // Negating it as an int would overflow, which makes it the edge case for %d.
  CHECK_FORMAT("%d|%d|%i", 0, -2147483647 - 1, 42);
  CHECK_FORMAT("%04d-%02d-%02d %02d.%02d.%02d", 2024, 3, 5, 9, 7, 3);
  // Precision and padding differ: %8.8x gives 00000abc, %.3s stops after abc, %5s puts three
  // spaces before ab and %-5s puts them after it.
  CHECK_FORMAT("%8.8x|%.3s|%5s|%-5s|%c|%%", 0xabcu, "abcdef", "ab", "ab", 'z');
  CHECK_FORMAT("%02X%02X-%zu-%ld-%lu", 0xau, 0xffu, size_t(99), -5L, 7UL);
  // The C standard leaves the look of %p to the implementation, so this line ties the formatter to
  // the library the test runs with.
  CHECK_FORMAT("%p", reinterpret_cast<void*>(0x1000));
#undef CHECK_FORMAT
}

TEST(SafeFormatTest, CutsAtTheBufferAndAlwaysTerminates) {
  char small[6];
  // Six bytes hold five characters and the terminator. The result is the length kept, 5, where
  // snprintf would return the full length, 9.
  EXPECT_EQ(SafeFormat(small, sizeof small, "%s-%d", "abcdef", 12), 5u);
  EXPECT_STREQ(small, "abcde");
  char text[8];
  TextSink sink(text, sizeof text);
  sink.Append("abcd");
  // Four characters are in and three more fit before the terminator, so the number is cut in the
  // middle: 123456 leaves 123.
  sink.AppendFormat("%d", 123456);
  EXPECT_STREQ(sink.Text(), "abcd123");
  EXPECT_TRUE(sink.Truncated());
}

// With a drain, nothing is cut: full buffers go out and the text arrives whole
// and in order, appended pieces longer than the buffer included.
TEST(SafeFormatTest, ADrainedSinkPassesOnEverythingInOrder) {
  std::string drained;
  char text[16];
  TextSink sink(text, sizeof text);
  sink.SetDrain(
      [](void* out, const char* piece, size_t length) {
        static_cast<std::string*>(out)->append(piece, length);
        return true;
      },
      &drained);
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    // The formatted pieces run from 6 to 10 characters, so the end of the 16-byte buffer falls at
    // changing places within them. Every fifth round also appends a piece of 30 characters, which
    // cannot fit even an empty buffer.
    sink.AppendFormat("<%d:%s>", i, i % 7 ? "ab" : "a b c");
    sink.Append(i % 5 ? "." : "a piece longer than the buffer");
    expected += "<" + std::to_string(i) + ":" + (i % 7 ? "ab" : "a b c") + ">";
    expected += i % 5 ? "." : "a piece longer than the buffer";
  }
  // The last, partly filled buffer stays in the sink until it is flushed; compared earlier, the
  // drained text could lack its end.
  EXPECT_TRUE(sink.Flush());
  EXPECT_FALSE(sink.Truncated());
  EXPECT_EQ(drained, expected);

  // A drain that fails is reported by the next flush.
  sink.SetDrain([](void*, const char*, size_t) { return false; }, nullptr);
  sink.Append("more than sixteen bytes of text");
  EXPECT_FALSE(sink.Flush());
}

// Gives each test a new folder under /tmp as the application folder, so reports land there and go
// away with it.
class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qh-report-XXXXXX";
    root_ = mkdtemp(pattern);
    SetApplicationFolder((root_ + "/").c_str());
  }
  void TearDown() override { fs::remove_all(root_); }
  // Reads in binary mode, so that CR LF and plain LF are compared exactly as written.
  std::string Contents(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string root_;
};

TEST_F(ReportFileTest, RecordsAreFramedWithCrLfAndKeepTheirInnerLineEnds) {
  CrashReportFile file;
  ASSERT_TRUE(file.Open());
  std::string path = file.Path();
  // The name can be predicted because the timestamp does not move after its first use, even if the
  // second changes between Open and this line.
  EXPECT_EQ(path, root_ + "/Errors/" + CrashTimestamp() + " Crash.txt");
  ASSERT_TRUE(file.WriteRecord("Application", "Setup"));
  ASSERT_TRUE(file.WriteRecord("Auditrix.Summary", "one\ntwo\n"));
  file.Close();
  std::string text = Contents(path.c_str());
  // The first record has 14 + 2 + 5 + 2 + 14 + 4 = 41 characters, so the second one starts at
  // offset 41. There the LF that ends the value stays, and the CR LF of the frame follows it.
  EXPECT_EQ(text.substr(0, 41), "<Application:>\r\nSetup\r\n<:Application>\r\n\r\n");
  EXPECT_EQ(text.substr(41), "<Auditrix.Summary:>\r\none\ntwo\n\r\n<:Auditrix.Summary>\r\n\r\n");
  EXPECT_FALSE(file.WriteRecord("Application", "closed"));
}

TEST_F(ReportFileTest, TheTimestampIsFixedOnFirstUse) {
  // Copied into a string, so that the later call is compared with the text returned now and not
  // with a buffer both calls might share.
  std::string first = CrashTimestamp();
  EXPECT_EQ(first.size(), 19u);
  EXPECT_EQ(std::string(CrashTimestamp()), first);
}

TEST(CrashTimestampTest, FormatsLocalTimeFromTheOffset) {
  // Offsets are seconds added to UTC: ten hours taken from 09.07.03 gives 23.07.03 on the day
  // before. The 2000 case is a leap day that exists because the year divides by 400.
  struct Case {
    time_t when;
    long offset;
    const char* text;
  } cases[] = {
      {1709629623, 0, "2024-03-05 09.07.03"},
      {1709629623, 3600, "2024-03-05 10.07.03"},
      {1709629623, -10 * 3600, "2024-03-04 23.07.03"},
      {951782400, 0, "2000-02-29 00.00.00"},
      {0, 0, "1970-01-01 00.00.00"},
  };
  for (const Case& c : cases) {
    // The text has 19 characters, so 20 bytes is the exact fit with the terminator.
    char text[20];
    FormatCrashTimestamp(c.when, c.offset, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

// The offset is taken at installation but used at the crash, which may come
// after a change to or from summer time.
TEST(CrashTimestampTest, TheOffsetIsTheOneInForceAtTheCrash) {
  const char* saved = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. The pointer is
  // still tested for null at the end, so a variable that was not set is removed again and not left
  // empty.
  std::string previous = saved ? saved : "";
  // POSIX rules count west of Greenwich as positive, so CET-1 is an hour ahead of UTC. Summer time
  // starts on the last Sunday of March at 02:00 local time, the default hour, and ends on the last
  // Sunday of October at 03:00; both are 01:00 UTC. A rule written out like this needs no
  // installed time zone database.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // This one call has to serve every case below. The last lies almost thirteen months later, past
  // three changes of the clock.
  PrepareCrashTimestamp(1709251200);  // 2024-03-01 00:00 UTC
  struct Case {
    time_t when;
    long offset;
  } cases[] = {
      {1709251200, 3600},  // installed in winter time
      {1711846799, 3600},  // 2024-03-31 00:59:59 UTC, a second before the change
      {1711846800, 7200},  // summer time from 01:00 UTC
      {1711929600, 7200},  // 2024-04-01
      {1730077200, 3600},  // 2024-10-28, winter time again
      {1743296400, 7200},  // 2025-03-30 01:00 UTC, the next spring
  };
  for (const Case& c : cases) EXPECT_EQ(CrashUtcOffset(c.when), c.offset) << c.when;
  if (saved)
    setenv("TZ", previous.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // Prepared again under the restored zone, so that later tests do not go on with the offsets of
  // the one set above.
  PrepareCrashTimestamp(time(nullptr));
}

TEST(ReportNamesTest, PlatformAndPriorityIndices) {
  // Index 3 still has a priority while the platform is already None; 7 and -1 lie outside both
  // ranges.
  struct Case {
    int32_t index;
    const char* platform;
    const char* priority;
  } cases[] = {{0, "All", "1 - Critical"}, {1, "All PC", "2 - High"}, {2, "All Mac", "3 - Medium"},
               {3, "None", "4 - Low"},     {7, "None", "None"},       {-1, "None", "None"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(PlatformName(c.index), c.platform);
    EXPECT_STREQ(PriorityName(c.index), c.priority);
  }
}

// Feeds frames in one at a time, innermost first, as a walk that does not know its depth would,
// and returns the indices left.
std::vector<uint32_t> KeptIndices(uint32_t depth, size_t capacity) {
  std::vector<StackFrame> frames(capacity);
  // Each frame goes in with index 0, so the indices read back are the ones KeepHeadAndTail stored
  // from its second argument.
  for (uint32_t i = 0; i < depth; ++i) KeepHeadAndTail(StackFrame{0x1000u + i, 0, 0, 0}, i, frames.data(), capacity);
  std::vector<uint32_t> kept;
  for (size_t i = 0; i < std::min<size_t>(depth, capacity); ++i) kept.push_back(frames[i].index);
  return kept;
}

// Both ends are included: Range(0, 12) has 13 entries.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> r;
  for (uint32_t i = from; i <= to; ++i) r.push_back(i);
  return r;
}

TEST(StackWalkTest, ADeepStackKeepsItsInnermostQuarterAndOutermostThreeQuarters) {
  // Of 50 slots, 13 keep frames 0 to 12 and 37 keep frames 23 to 59; the ten between are dropped.
  // With 100 slots the split is 25 and 75.
  auto expected60 = Range(0, 12);
  auto tail60 = Range(23, 59);
  expected60.insert(expected60.end(), tail60.begin(), tail60.end());
  EXPECT_EQ(KeptIndices(60, 50), expected60);
  auto expected150 = Range(0, 24);
  auto tail150 = Range(75, 149);
  expected150.insert(expected150.end(), tail150.begin(), tail150.end());
  EXPECT_EQ(KeptIndices(150, 100), expected150);
  EXPECT_EQ(KeptIndices(10, 50), Range(0, 9));
}

TEST(StackWalkTest, TheCallingThreadStartsAtItsCaller) {
  StackFrame frames[8];
  size_t n = WalkThreadStack(CurrentThreadId(), 0, frames, 8);
  ASSERT_GT(n, 1u);
  // Frame 0 is here a return address into this test. One byte back lies inside the call, which
  // keeps the lookup in the right function even when the call is its last instruction.
  SymbolInfo first = GetSymbolInfo(frames[0].programCounter - 1);
  // gtest builds the function's name from suite and test, so the test's name is looked for as a
  // part of the symbol.
  EXPECT_NE(std::string(first.symbol).find("TheCallingThreadStartsAtItsCaller"), std::string::npos) << first.symbol;
  EXPECT_EQ(frames[1].index, 1u);
  EXPECT_EQ(WalkThreadStack(0, 0, frames, 8), 0u);
  // A thread whose registers were never recorded gives one empty frame.
  EXPECT_EQ(WalkThreadStack(1, 0, frames, 8), 1u);
  EXPECT_EQ(frames[0].programCounter, 0u);
}

TEST(ReportTextTest, GapsInTheFrameIndicesAreShownWithTheirSize) {
  std::vector<StackFrame> frames;
  for (uint32_t i = 0; i < 150; ++i)
    if (i < 25 || i >= 75) frames.push_back(StackFrame{0x10, 0, 0, i});
  static char buffer[65536];
  TextSink out(buffer, sizeof buffer);
  WriteThreadBacktrace(CurrentThreadId(), frames.data(), frames.size(), out);
  std::string text = out.Text();
  EXPECT_TRUE(text.starts_with("Thread 0x")) << text;
  // From 24 to 75 there are 75 - 24 - 1 = 50 frames missing. Address 0x10 belongs to no image, so
  // the whole name column of 36 is spaces, without quotes.
  EXPECT_NE(text.find(" 24 0x00000010" + std::string(36, ' ') + "\n...<skipped 50 frames>...\n 75 0x00000010"),
            std::string::npos)
      << text;
}

// Each thread goes to the drain as soon as it is written, whatever room the
// buffer has left: a report cut short keeps the threads written so far.
TEST(ReportTextTest, EveryThreadGoesOutAsSoonAsItIsWritten) {
  std::vector<std::thread> parked;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i)
    parked.emplace_back([&] {
      while (!stop) usleep(1000);
    });
  std::vector<std::string> pieces;
  // With up to 50 frame lines of under 512 characters per thread, four threads stay near 100 KB.
  // The buffer does not fill, so the pieces come from the flush after each thread.
  static char buffer[1 << 20];
  TextSink out(buffer, sizeof buffer);
  out.SetDrain(
      [](void* target, const char* text, size_t length) {
        static_cast<std::vector<std::string>*>(target)->emplace_back(text, length);
        return true;
      },
      &pieces);
  WriteAllThreads(out, 0);
  // The threads are released only after the report is written, so that they are alive while it
  // lists them. They are joined before the first ASSERT, because a failed one returns at once and
  // destroying a joinable std::thread ends the process.
  stop = true;
  for (std::thread& t : parked) t.join();
  // Three parked threads and this one make four; the process may have others, so the count is a
  // lower bound.
  ASSERT_GE(pieces.size(), 4u);
  for (const std::string& piece : pieces) {
    // The blank lines between threads go out at the end of the earlier piece, so each piece begins
    // with its own header.
    EXPECT_TRUE(piece.starts_with("Thread 0x")) << piece;
    EXPECT_EQ(piece.find("Thread 0x", 1), std::string::npos) << piece;
  }
}

TEST(ReportTextTest, FrameAndModuleLinesPadNamesToTheirColumns) {
  SymbolInfo symbol;
  snprintf(symbol.image, sizeof symbol.image, "Setup");
  snprintf(symbol.symbol, sizeof symbol.symbol, "Bootstrapper::Run()");
  symbol.offset = 12;
  char line[512];
  FormatFrameLine(StackFrame{0xABC, 0, 0, 3}, symbol, line, sizeof line);
  // Padding counts the name without its quotes: Setup has 5 characters, so 36 - 5 = 31 spaces
  // follow, then the one before the symbol.
  EXPECT_EQ(std::string(line), "  3 0x00000ABC \"Setup\"" + std::string(31, ' ') + " Bootstrapper::Run() + 12");
  symbol.offset = 0;
  // A name longer than the column gets no padding and is not cut, and an offset of zero is left
  // out.
  snprintf(symbol.image, sizeof symbol.image, "%s", std::string(40, 'n').c_str());
  FormatFrameLine(StackFrame{0xABC, 0, 0, 3}, symbol, line, sizeof line);
  EXPECT_EQ(std::string(line), "  3 0x00000ABC \"" + std::string(40, 'n') + "\" Bootstrapper::Run()");

  ImageInfo image;
  image.loadAddress = 0x1000;
  image.textSize = 0x100;
  snprintf(image.identifier, sizeof image.identifier, "%s", std::string(40, 'i').c_str());
  snprintf(image.version, sizeof image.version, "1.2.3.45678");
  snprintf(image.path, sizeof image.path, "/opt/x");
  for (int i = 0; i < 16; ++i) image.uuid[i] = uint8_t(i);
  FormatModuleLine(image, line, sizeof line);
  // The end address is inclusive: 0x1000 + 0x100 - 1 = 0x10FF. The version has 11 characters,
  // which is its full column, so no spaces follow it.
  EXPECT_EQ(std::string(line), "0x00001000 - 0x000010FF \"" + std::string(40, 'i') +
                                   "\" (1.2.3.45678) <00010203-0405-0607-0809-0A0B0C0D0E0F> \"/opt/x\"");
  snprintf(image.identifier, sizeof image.identifier, "lib");
  snprintf(image.version, sizeof image.version, "1.0");
  FormatModuleLine(image, line, sizeof line);
  // Both columns are padded here: 36 - 3 = 33 spaces after lib and 11 - 3 = 8 after the version.
  EXPECT_EQ(std::string(line), "0x00001000 - 0x000010FF \"lib\"" + std::string(33, ' ') + " (1.0)" +
                                   std::string(8, ' ') + " <00010203-0405-0607-0809-0A0B0C0D0E0F> \"/opt/x\"");
}

TEST(CrashNamesTest, FaultsAndSignalsAreNamed) {
  struct Case {
    int signal;
    int code;
    uintptr_t address;  // for a sent signal: the sender's pid
    bool fault;
    const char* name;
    const char* reason;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, true, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000000"},
      {SIGSEGV, SEGV_ACCERR, 0x1c, true, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE at 0x0000001C"},
      {SIGSEGV, SEGV_MAPERR, 0x7f0012345678, true, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x7F0012345678"},
      {SIGBUS, BUS_ADRERR, 0x40, true, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE at 0x00000040"},
      {SIGILL, ILL_ILLOPN, 0, true, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"},
      {SIGFPE, FPE_INTDIV, 0, true, "EXC_ARITHMETIC", "EXC_I386_DIV"},
      {SIGFPE, FPE_INTOVF, 0, true, "EXC_ARITHMETIC", "EXC_I386_INTO"},
      {SIGTRAP, TRAP_BRKPT, 0, true, "EXC_BREAKPOINT", "EXC_I386_BPT"},
      {SIGTRAP, TRAP_TRACE, 0, true, "EXC_BREAKPOINT", "EXC_I386_SGL"},
      {SIGSEGV, SI_USER, 4242, false, "SIGSEGV", "Segmentation fault sent by pid 4242"},
      {SIGBUS, SI_QUEUE, 77, false, "SIGBUS", "Bus error sent by pid 77"},
      {SIGFPE, SI_TKILL, 12, false, "SIGFPE", "Floating point exception sent by pid 12"},
      {SIGABRT, SI_TKILL, 0, false, "SIGABRT", "Aborted"},
      {SIGTERM, SI_USER, 0, false, "SIGTERM", "Terminated"},
      {SIGALRM, SI_USER, 0, false, "14", "Alarm clock"},
      {SIGSYS, 1, 0, false, "31", "Bad system call"},
  };
  // With a sender pid of 0 the reason is just the signal's description. SIGALRM and SIGSYS are
  // expected under their numbers, 14 and 31.
  for (const Case& c : cases) {
    char name[32], reason[256];
    EXPECT_EQ(IsFaultSignal(c.signal, c.code), c.fault) << c.name;
    if (c.fault)
      DescribeFault(c.signal, c.code, c.address, name, sizeof name, reason, sizeof reason);
    else {
      // A sent signal carries the sender's pid where a fault has its address.
      siginfo_t info{};
      info.si_signo = c.signal;
      info.si_code = c.code;
      // On Linux a code of zero or below marks a signal sent by a process, a positive one a signal
      // raised by the kernel. The pid and the address share storage in siginfo_t, so only the one
      // that fits the code is set.
      if (c.code <= 0)
        info.si_pid = pid_t(c.address);
      else
        info.si_addr = reinterpret_cast<void*>(c.address);
      DescribeSignal(info, name, sizeof name, reason, sizeof reason);
    }
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(reason, c.reason);
  }
}

}  // namespace
}  // namespace Corvanta::Debug
