/*
 * Tests the per-file logs against real files. Most tests drive a LogModule of their own over a
 * scratch folder and read back what it wrote; the two at the end use the process-wide module and
 * the module registry. Many steps build on the slots and files left by the steps before them in
 * the same test, so their order matters.
 */
#include "base/log/perfile/PerFileLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/perfile/internal/LogModule.h"
#include "base/module/Using.h"
#include "base/time/Time.h"

namespace Corvanta::Log {
namespace {

namespace fs = std::filesystem;
using internal::LogModule;

// A missing file reads as an empty string, so a check that some text is absent also passes when
// the file was never made.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Moves on by one character, so overlapping matches count too. "#---" still matches once per
  // rule line, as each has a single '#'.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The attribute has the compiler check the arguments against the format, as it does for the public
// Printf.
__attribute__((format(printf, 4, 5))) void Print(LogModule& module, int channel, const char* name, const char* format,
                                                 ...) {
  va_list arguments;
  va_start(arguments, format);
  module.VPrintf(channel, name, format, arguments);
  va_end(arguments);
}

// A module of its own over a scratch base folder.
class PerFileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qh-perfile-XXXXXX";
    // mkdtemp replaces the X's in the array itself, so the pattern must be writable. The slash
    // lets names be appended directly to the base.
    m_base = std::string(mkdtemp(pattern)) + "/";
    m_module = std::make_unique<LogModule>(LogModule::Config{m_base, 5001, 100});
  }
  void TearDown() override {
    // The module goes before its folder does, so it no longer works with files there when they are
    // removed.
    m_module.reset();
    fs::remove_all(m_base);
  }
  std::string File(const std::string& name) const { return Slurp(m_base + name); }
  bool Exists(const std::string& name) const { return fs::exists(m_base + name); }

  std::string m_base;
  std::unique_ptr<LogModule> m_module;
};

TEST_F(PerFileLogTest, TextGoesBelowBaseFolderAfterTimeOfDay) {
  Print(*m_module, 0, "Logs/repair-on-demand.log", "repaired %d files\n", 3);
  Print(*m_module, 0, "Logs/repair-on-demand.log", "done\n");
  std::string text = File("Logs/repair-on-demand.log");
  // The start header appears once, before the first line; the second line follows with nothing but
  // its own time of day.
  const std::regex layout(
      "\n#-{59}\n# System started at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{4}\n"
      "# system: [^\n]+\n#-{59}\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d{4} repaired 3 files\n\\d\\d:\\d\\d:\\d\\d\\.\\d{4} done\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

// A child the program starts (the reporter, perhaps as another user) must not
// inherit the open logs.
TEST_F(PerFileLogTest, OpenFilesAreClosedOnExec) {
  Print(*m_module, 0, "Logs/kept-open.log", "line\n");
  m_module->Write(0, "raw.log", "x", 1);
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read; the error code turns that into a
    // skipped entry instead of an exception.
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    // rfind at position 0 is a prefix test, which keeps only files below the scratch folder.
    if (error || target.string().rfind(m_base, 0) != 0) continue;
    ++found;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  // One file opened for formatted text and one for raw bytes. The exact count also keeps the loop
  // from passing without having checked anything.
  EXPECT_EQ(found, 2);
}

TEST_F(PerFileLogTest, HeadersOnFirstOpenOfSlotAndOnNewFilesOnly) {
  Print(*m_module, 0, "a.log", "1\n");
  m_module->CloseFiles(true);
  Print(*m_module, 0, "a.log", "2\n");  // reopened: no header
  EXPECT_EQ(Count(File("a.log"), "System started at"), 1);
  // A header has two rule lines, so 2 means exactly one header.
  EXPECT_EQ(Count(File("a.log"), "#---"), 2);

  // Fill all 16 slots, close them, then a new name takes a used slot.
  for (int i = 1; i < kFileSlotCount; ++i) {
    Print(*m_module, 0, ("f" + std::to_string(i) + ".log").c_str(), "x\n");
  }
  m_module->CloseFiles(true);
  Print(*m_module, 0, "fresh.log", "y\n");
  std::string fresh = File("fresh.log");
  // The slot has been used before, so the new file gets the date header and not the start header.
  EXPECT_EQ(Count(fresh, "System started at"), 0) << fresh;
  EXPECT_EQ(Count(fresh, "#---"), 2) << fresh;
  EXPECT_TRUE(std::regex_search(fresh, std::regex("\n# \\d{4}-\\d\\d-\\d\\d\n# system: "))) << fresh;

  // An existing file opened in a used slot gets no date header.
  m_module->CloseFiles(true);
  // Sixteen new names take over all the slots, so a.log has lost its own and must be opened in one
  // used by another name.
  for (int i = 0; i < kFileSlotCount; ++i) Print(*m_module, 0, ("g" + std::to_string(i) + ".log").c_str(), "z\n");
  m_module->CloseFiles(true);
  std::string before = File("a.log");
  Print(*m_module, 0, "a.log", "3\n");
  EXPECT_EQ(Count(File("a.log"), "#---"), Count(before, "#---"));
}

TEST_F(PerFileLogTest, SeventeenthNameTakesTheOldestSlot) {
  // Gives every slot a name, with s0.log the oldest write.
  for (int i = 0; i < kFileSlotCount; ++i) {
    Print(*m_module, 0, ("s" + std::to_string(i) + ".log").c_str(), "x\n");
    // Slots are aged by the millisecond tick: each name gets one of its own.
    for (const uint32_t tick = Time::GetTickMs(); Time::GetTickMs() == tick;) std::this_thread::yield();
  }
  int oldest = m_module->FindSlotOf("s0.log");
  ASSERT_GE(oldest, 0);
  EXPECT_TRUE(m_module->IsSlotOpen(oldest));
  Print(*m_module, 0, "s16.log", "x\n");  // all open: the oldest is closed and taken
  EXPECT_EQ(m_module->FindSlotOf("s0.log"), -1);
  EXPECT_EQ(m_module->FindSlotOf("s16.log"), oldest);

  // With some slots closed, a closed one is taken before any open one.
  m_module->CloseFiles(true);
  // All slots but this one are now closed. As s0.log's slot went to s16.log, the oldest closed one
  // is that of s1.log.
  Print(*m_module, 0, "s5.log", "again\n");  // reopened; now the newest write
  int second = m_module->FindSlotOf("s1.log");
  Print(*m_module, 0, "s17.log", "x\n");
  EXPECT_EQ(m_module->FindSlotOf("s17.log"), second);
  EXPECT_NE(m_module->FindSlotOf("s5.log"), -1);
}

TEST_F(PerFileLogTest, RawWriteAfterFormattedAppendsBytesUnchanged) {
  Print(*m_module, 0, "mixed.log", "text\n");
  // The null byte would end a C string and "%d" would be expanded by a formatted write, so these
  // bytes survive only if they are written raw.
  const char bytes[] = {'\x00', '\x01', '%', 'd', '\n'};
  m_module->Write(0, "mixed.log", bytes, sizeof(bytes));
  Print(*m_module, 0, "mixed.log", "more\n");
  std::string text = File("mixed.log");
  EXPECT_NE(text.find(std::string(bytes, sizeof(bytes))), std::string::npos);
  EXPECT_LT(text.find("text\n"), text.find(std::string(bytes, sizeof(bytes))));
  EXPECT_GT(text.find("more\n"), text.find(std::string(bytes, sizeof(bytes))));
}

TEST_F(PerFileLogTest, FileNamesExpandAndJoin) {
  char expected[64];
  Time::Fields start;
  char path[1024];
  ASSERT_TRUE(m_module->MakeFileName(0, "crash-%T.log", path, sizeof(path), false));
  Time::ToFields(m_module->StartTime(), &start);
  // %T stands for date and time, so a start at 2031-02-03 04:05:06 gives "310203-040506".
  snprintf(expected, sizeof(expected), "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month, start.day,
           start.hour, start.minute, start.second);
  EXPECT_EQ(std::string(path), m_base + "crash-" + expected + ".log");

  struct Case {
    int channel;
    const char* name;
    std::string expected;
  };
  // %Y gives the whole date, not just the year: the part of %T before the dash.
  snprintf(expected, sizeof(expected), "%02d%02d%02d", start.year % 100, start.month, start.day);
  // Backslashes become slashes, an absolute name ignores the base folder, "%%" gives one percent
  // sign and the unknown "%q" vanishes.
  const Case cases[] = {
      {0, "Logs\\day-%Y.log", m_base + "Logs/day-" + expected + ".log"},
      {0, "/var/abs/x.log", "/var/abs/x.log"},
      {0, "/x.log", "/x.log"},
      {0, "100%%-%q.log", m_base + "100%-.log"},
      {6, "sub/y.log", m_base + "own/sub/y.log"},  // relative folder of its own below channel 0's
      {7, "y.log", "/elsewhere/y.log"},            // absolute folder of its own
      {8, "y.log", m_base + "y.log"},              // none of its own
  };
  m_module->SetOption(6, OPTION_BASE_FOLDER, reinterpret_cast<uintptr_t>("own"));
  // The leading backslash counts as a slash, which makes this folder absolute; "own" above is
  // relative and so lands below channel 0's folder.
  m_module->SetOption(7, OPTION_BASE_FOLDER, reinterpret_cast<uintptr_t>("\\elsewhere"));
  for (const Case& c : cases) {
    ASSERT_TRUE(m_module->MakeFileName(c.channel, c.name, path, sizeof(path), false));
    EXPECT_EQ(std::string(path), c.expected) << c.name;
  }
}

TEST_F(PerFileLogTest, FileNameIsCutToItsBuffer) {
  char path[40];
  memset(path, '#', sizeof(path));
  std::string longName(200, 'n');
  // Only 30 of the 40 bytes are offered, so the '#' at index 35 must survive.
  ASSERT_TRUE(m_module->MakeFileName(0, longName.c_str(), path, 30, false));
  EXPECT_LT(strlen(path), 30u);
  EXPECT_EQ(path[35], '#');
}

TEST_F(PerFileLogTest, DisabledAndCallbackChannels) {
  // Channel 3 is disabled from the start, without any option being set.
  Print(*m_module, 3, "three.log", "nothing\n");
  EXPECT_FALSE(Exists("three.log"));
  Print(*m_module, 4, "four.log", "no callback\n");
  // The callback is a plain function pointer, so its lambda cannot capture; it reaches this vector
  // because the vector is static. Clearing it keeps a repeated run of the test correct.
  static std::vector<std::string> received;
  received.clear();
  m_module->SetCallback([](const char* name, const char* text) { received.push_back(std::string(name) + ":" + text); });
  Print(*m_module, 4, "four.log", "v=%d", 9);
  std::string huge(3000, 'h');
  Print(*m_module, 4, "four.log", "%s", huge.c_str());
  m_module->Write(4, "four.log", "raw", 3);
  EXPECT_FALSE(Exists("four.log"));
  // The raw write to channel 4 makes neither a file nor a call, so only the two formatted texts
  // arrive.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "four.log:v=9");
  // The 3000 characters are cut to 1023 for the callback.
  EXPECT_EQ(received[1].size(), strlen("four.log:") + 1023);

  m_module->SetOption(9, OPTION_DISABLED, 1);
  Print(*m_module, 9, "nine.log", "off\n");
  EXPECT_FALSE(Exists("nine.log"));
  m_module->SetOption(0, OPTION_NO_TIMESTAMPS, 1);  // channel 0's flag reaches every channel
  Print(*m_module, 10, "ten.log", "bare\n");
  // The dash ends the header's last rule line, so "bare" follows it with no time in between.
  EXPECT_TRUE(File("ten.log").ends_with("-\nbare\n")) << File("ten.log");
}

TEST_F(PerFileLogTest, OptionsFallBackToChannelZeroAndTableGrows) {
  EXPECT_EQ(m_module->GetChannelCount(), 6);
  EXPECT_STREQ(m_module->GetOpenMode(7), "a");
  // Merely reading an option of channel 7 grew the table from 6 to 8 entries.
  EXPECT_EQ(m_module->GetChannelCount(), 8);
  // Channel 1 has a limit of its own, while channel 7 has none and shows channel 0's 30000.
  EXPECT_EQ(m_module->GetCloseAfterOpen(1), 1);
  EXPECT_EQ(m_module->GetCloseAfterOpen(7), 30000);
  EXPECT_EQ(m_module->GetCloseAfterIdle(2), 15000);
  EXPECT_TRUE(m_module->IsDisabled(3));
  EXPECT_FALSE(m_module->IsDisabled(4));
  EXPECT_EQ(m_module->GetBaseFolder(5), m_base);
  EXPECT_EQ(m_module->GetStartHeaderFunction(12), &MakeStartHeader);
  EXPECT_EQ(m_module->GetDateHeaderFunction(1), &MakeDateHeader);
  m_module->SetOption(0, OPTION_CLOSE_AFTER_IDLE, 700);
  // Channel 7 follows a later change to channel 0, so the fallback is looked up on each read and
  // not copied when the table grows.
  EXPECT_EQ(m_module->GetCloseAfterIdle(7), 700);
  EXPECT_FALSE(m_module->SetOption(0, static_cast<Option>(99), 1));
  EXPECT_FALSE(m_module->SetOption(-1, OPTION_DISABLED, 1));
}

TEST_F(PerFileLogTest, IdleFilesAreClosedByLimitsAndReopenedForAppend) {
  // Long enough that a stalled machine does not close it before the first look.
  m_module->SetOption(0, OPTION_CLOSE_AFTER_IDLE, 500);
  // Taken before the write, so the time measured below is never shorter than the time the file was
  // idle.
  const auto written = std::chrono::steady_clock::now();
  Print(*m_module, 0, "idle.log", "a\n");
  Print(*m_module, 1, "once.log", "b\n");  // channel 1: closes 1 ms after opening
  int idle = m_module->FindSlotOf("idle.log");
  int once = m_module->FindSlotOf("once.log");
  // Each limit is polled for, within a bound.
  const auto closeUntilShut = [&](int slot) {
    // The bound makes a file that never closes fail the checks below instead of hanging the test.
    for (int i = 0; i < 10000 && m_module->IsSlotOpen(slot); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      m_module->CloseFiles(false);
    }
  };
  closeUntilShut(once);
  // Closing by limits must take only the file that is past its own limit.
  EXPECT_TRUE(m_module->IsSlotOpen(idle));
  EXPECT_FALSE(m_module->IsSlotOpen(once));
  closeUntilShut(idle);
  EXPECT_FALSE(m_module->IsSlotOpen(idle));
  // Not before its limit (the tick counts whole milliseconds).
  EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(499));
  Print(*m_module, 0, "idle.log", "c\n");
  // A closed slot keeps its name, so the same name returns to the same slot.
  EXPECT_EQ(m_module->FindSlotOf("idle.log"), idle);
  EXPECT_TRUE(File("idle.log").ends_with(" c\n"));
  // Both lines are there, so reopening appended to the file and did not truncate it. The leading
  // blank comes from the time prefix.
  EXPECT_EQ(Count(File("idle.log"), " a\n") + Count(File("idle.log"), " c\n"), 2);
}

TEST(PerFileLogFlushThread, ClosesIdleFiles) {
  char pattern[] = "/tmp/qh-perfile-XXXXXX";
  std::string base = std::string(mkdtemp(pattern)) + "/";
  {
    LogModule module(LogModule::Config{base, 20, 5});
    module.SetOption(0, OPTION_CLOSE_AFTER_IDLE, 10);
    Print(module, 0, "flushed.log", "x\n");
    int slot = module.FindSlotOf("flushed.log");
    ASSERT_TRUE(module.IsSlotOpen(slot));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Nothing here calls CloseFiles, so only the module's own thread can close the slot. The
    // deadline turns a stuck thread into a failure.
    while (module.IsSlotOpen(slot) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(module.IsSlotOpen(slot));
  }
  // The inner block has ended by now, so the module is gone before its folder is removed.
  fs::remove_all(base);
}

TEST_F(PerFileLogTest, NothingHappensAfterShutdown) {
  Print(*m_module, 0, "before.log", "x\n");
  m_module->Shutdown();
  Print(*m_module, 0, "after.log", "x\n");
  m_module->Write(0, "after.log", "x", 1);
  EXPECT_FALSE(Exists("after.log"));
  EXPECT_FALSE(m_module->SetOption(0, OPTION_DISABLED, 1));
  char path[64];
  EXPECT_FALSE(m_module->MakeFileName(0, "x", path, sizeof(path), false));
  // A second shutdown must be harmless, as TearDown still destroys the module afterwards.
  m_module->Shutdown();
  EXPECT_EQ(Count(File("before.log"), " x\n"), 1);
}

TEST_F(PerFileLogTest, ManyThreadsLoseAndInterleaveNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread alternates between two names, so both files are written by all threads at
        // once.
        Print(*m_module, 0, i % 2 ? "odd.log" : "even.log", "thread %d line %d end\n", t, i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  m_module->CloseFiles(true);
  int total = 0;
  const std::regex line(R"(\d\d:\d\d:\d\d\.\d{4} thread \d line \d+ end)");
  for (const char* name : {"odd.log", "even.log"}) {
    std::ifstream in(m_base + name);
    for (std::string text; std::getline(in, text);) {
      // Skips the header, whose lines are either empty or start with '#'.
      if (text.empty() || text[0] == '#') continue;
      // The whole line has to match, so two lines mixed together fail here, while a lost line
      // shows in the total of 8 * 300 = 2400.
      ASSERT_TRUE(std::regex_match(text, line)) << text;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST_F(PerFileLogTest, ManyDistinctNamesKeepTheirOwnFiles) {
  // Long names cycled through the 16 slots force the name pool to compact
  // and grow.
  for (int round = 0; round < 3; ++round) {
    // With 40 names for 16 slots, a name has lost its slot by the time its next round comes and
    // its file must be reopened for append.
    for (int i = 0; i < 40; ++i) {
      std::string name = "n" + std::to_string(i) + "-" + std::string(150, 'p') + ".log";
      Print(*m_module, 0, name.c_str(), "%d\n", i);
    }
  }
  m_module->CloseFiles(true);
  for (int i = 0; i < 40; ++i) {
    std::string name = "n" + std::to_string(i) + "-" + std::string(150, 'p') + ".log";
    // One line per round. The blank before the number keeps " 1\n" from matching the end of
    // "11\n".
    EXPECT_EQ(Count(File(name), " " + std::to_string(i) + "\n"), 3) << i;
  }
}

TEST(PerFileLogGlobal, WritesBesideTheExecutableOutsideABundle) {
  char path[1024];
  ASSERT_TRUE(MakeFileName(0, "Exceptions.log", path, sizeof(path), false));
  // The link is resolved first because the expected folder is that of the real executable.
  EXPECT_EQ(fs::path(path).parent_path(), fs::canonical("/proc/self/exe").parent_path());
  char machine[256];
  GetMachineName(machine, sizeof(machine));
  EXPECT_GT(strlen(machine), 0u);
}

TEST(PerFileLogGlobal, ShutdownIsInstalledInTheModuleRegistry) {
  struct Found {
    Using::ShutdownFunction shutdown = nullptr;
    int useCount = 0;
  } found;
  // The callback captures nothing, so its findings travel through the context pointer. If the
  // module is not registered, the shutdown stays null and the check below fails.
  Using::EnumerateSlots(
      [](const Using::HashSlot&, const Using::Module& module, void* context) {
        if (strcmp(module.name, "Corvanta::Log") == 0) {
          static_cast<Found*>(context)->shutdown = module.shutdown;
          static_cast<Found*>(context)->useCount = module.useCount;
        }
      },
      &found);
  EXPECT_EQ(found.shutdown, &Shutdown);
  EXPECT_GE(found.useCount, 1);
}

}  // namespace
}  // namespace Corvanta::Log
