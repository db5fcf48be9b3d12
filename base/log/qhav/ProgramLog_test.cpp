/*
 * Tests the path of a log statement from macro to sink: the formatting helpers on fixed input, the
 * level threshold, the entry's contents, and the registry's handling of sinks. The fixture enables
 * logging and registers a sink that records into shared storage, so entries can be read even after
 * Shutdown has deleted the sink. The enabled flag and the registry are global to the process, so
 * each test must leave logging disabled and no sink of its own registered.
 */
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/qhav/Channel.h"
#include "base/log/qhav/DebugSink.h"
#include "base/log/qhav/Entry.h"
#include "base/log/qhav/Formatting.h"
#include "base/log/qhav/Message.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/ThreadState.h"
#include "base/log/qhav/internal/ThreadBuffers.h"
#include "base/log/qhav/testsupport/CaptureSink.h"

namespace qhav::log {
namespace {

using testing::Captured;
using testing::CaptureSink;

class ProgramLog : public ::testing::Test {
 protected:
  void SetUp() override {
    Enable();
    // Shutdown deletes this sink, so it must come from new and may not be owned here as well.
    AddSink(new CaptureSink(m_captured));
  }
  // When the test has already shut logging down, this second call finds the flag cleared and does
  // nothing.
  void TearDown() override { Shutdown(); }

  std::vector<Entry> Entries() { return m_captured->Entries(); }

  std::shared_ptr<Captured> m_captured = std::make_shared<Captured>();
};

TEST(FormatEntry, WritesTheLineParts) {
  struct Case {
    int level;
    const char* file;
    int line;
    const char* expected;
  };
  const Case cases[] = {
      {2, "", 0, "I 2016-02-01 09:05:03.000123 [Main] {0x1} hello"},
      {0, "", 0, "N 2016-02-01 09:05:03.000123 [Main] {0x1} hello"},
      {5, "setup", 7, "F 2016-02-01 09:05:03.000123 [Main] {0x1} hello (setup:7)"},
      {3, "", 7, "W 2016-02-01 09:05:03.000123 [Main] {0x1} hello"},
  };
  for (const Case& c : cases) {
    Entry entry;
    entry.channel = "Main";
    entry.timestamp = "2016-02-01 09:05:03.000123";
    entry.level = c.level;
    entry.sourceFile = c.file;
    entry.line = c.line;
    entry.text = "hello";
    entry.threadId = "0x1";
    std::ostringstream out;
    FormatEntry(out, entry);
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(FormatTimestamp, HasMicrosecondsOfUtcTime) {
  Corvanta::Time::Fields fields;
  fields.year = 2016;
  fields.month = 2;
  fields.day = 1;
  fields.hour = 9;
  fields.minute = 5;
  fields.second = 3;
  // 123456 ns hold 123 whole microseconds, printed with six digits as 000123.
  fields.nanosecond = 123456;
  char text[internal::kTimestampSize];
  internal::FormatTimestampAt(Corvanta::Time::FromFields(fields), text);
  EXPECT_STREQ(text, "2016-02-01 09:05:03.000123");
  EXPECT_TRUE(std::regex_match(FormatTimestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})")));
}

TEST(FormatThreadId, IsThePthreadHandleAsPointer) {
  std::ostringstream expected;
  expected << reinterpret_cast<void*>(pthread_self());
  EXPECT_EQ(std::string(FormatThreadId()), expected.str());
  std::string other;
  // The calling thread is still alive while this one runs, so the two handles cannot be equal.
  std::thread([&] { other = FormatThreadId(); }).join();
  EXPECT_NE(other, expected.str());
  EXPECT_EQ(other.rfind("0x", 0), 0u);
}

TEST(DebugSink, WritesEachEntryAsItsOwnLineToStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  DebugSink sink;
  Entry entry;
  entry.channel = "Main";
  entry.timestamp = "T";
  entry.threadId = "0x1";
  entry.level = 4;
  entry.text = "first";
  sink.Write(entry);
  entry.text = "second";
  sink.Write(entry);
  // Restoring standard error also drops its copy of the pipe's write end. Once fds[1] is closed
  // too no writer is left, so the read below ends even if the sink wrote nothing.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  char buffer[256] = {};
  ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
  close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "E T [Main] {0x1} first\nE T [Main] {0x1} second\n");
}

TEST_F(ProgramLog, LevelZeroBuildsNoLineLevelsOneToFiveDo) {
  Channel channel("LevelTest", LEVEL_NOISE, 0);
  EXPECT_EQ(Channel::GetLevel(channel), LEVEL_DEBUG);  // the store reads 1 for every channel
  for (int level = 0; level <= 5; ++level) {
    // The macro skips a statement when the threshold is greater than its level: 1 > 0 drops level
    // 0, while 1 > 1 is false and lets level 1 through.
    QHAV_LOG(channel, level) << "level " << level;
  }
  std::vector<Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 5u);
  for (int level = 1; level <= 5; ++level) {
    EXPECT_EQ(entries[level - 1].level, level);
    EXPECT_EQ(entries[level - 1].text, "level " + std::to_string(level));
    EXPECT_EQ(entries[level - 1].channel, "LevelTest");
  }
}

TEST_F(ProgramLog, EntryCarriesThreadTimeAndSource) {
  QHAV_LOG_AT(MainChannel(), LEVEL_INFO, "setup", 7) << "at " << 3.5 << ' ' << std::string("x");
  std::vector<Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "at 3.5 x");
  EXPECT_EQ(entries[0].sourceFile, "setup");
  EXPECT_EQ(entries[0].line, 7);
  EXPECT_EQ(entries[0].threadId, std::string(FormatThreadId()));
  // 26 characters are kTimestampSize, 27, less the terminating null.
  EXPECT_EQ(entries[0].timestamp.size(), 26u);
}

TEST_F(ProgramLog, NullCStringShowsAsNull) {
  const char* missing = nullptr;
  // A char* needs its own overload: the template would match it more closely than the const char*
  // one and bypass the null check.
  char* alsoMissing = nullptr;
  QHAV_LOG(MainChannel(), LEVEL_ERROR) << "value " << missing << '/' << alsoMissing;
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].text, "value (null)/(null)");
}

TEST_F(ProgramLog, ContextValueComesFromThreadWhileEnabled) {
  Channel channel("ContextTest", LEVEL_DEBUG, 42);
  ThreadState::Current().contextValue = 7;
  QHAV_LOG(channel, LEVEL_INFO) << "enabled";
  Shutdown();
  // Shutdown deleted the fixture's sink, so a second one fills the same record. Dispatch does not
  // look at the enabled flag, so this sink still receives entries.
  auto disabledSink = std::make_unique<CaptureSink>(m_captured);
  AddSink(disabledSink.get());  // registered, but logging is disabled
  QHAV_LOG(channel, LEVEL_INFO) << "disabled";
  ThreadState::Current().contextValue = 0;
  // Must come before the unique_ptr frees the sink, or the registry would keep a dangling pointer.
  RemoveSink(disabledSink.get());
  std::vector<Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].contextValue, 7);
  EXPECT_EQ(entries[1].contextValue, 42);
  Enable();
}

TEST_F(ProgramLog, SinkIsAddedOnceAndRemovedWithoutDeletion) {
  auto captured = std::make_shared<Captured>();
  CaptureSink sink(captured);
  AddSink(&sink);
  // The registry finds the pointer already listed and ignores it; a second listing would record
  // "once" twice.
  AddSink(&sink);
  QHAV_LOG(MainChannel(), LEVEL_INFO) << "once";
  RemoveSink(&sink);
  QHAV_LOG(MainChannel(), LEVEL_INFO) << "gone";
  EXPECT_EQ(captured->Entries().size(), 1u);
}

TEST_F(ProgramLog, ShutdownDropsLaterStatementsAndIsHarmlessTwice) {
  QHAV_LOG(MainChannel(), LEVEL_INFO) << "before";
  Shutdown();
  Shutdown();
  // Statements still dispatch after Shutdown, but the list of sinks is empty, so nothing is
  // recorded.
  QHAV_LOG(MainChannel(), LEVEL_INFO) << "after";
  Terminate();
  QHAV_LOG(MainChannel(), LEVEL_INFO) << "after terminate";
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].text, "before");
}

TEST(ProgramLogShutdown, NeverEnabledDoesNothing) {
  auto captured = std::make_shared<Captured>();
  CaptureSink sink(captured);
  AddSink(&sink);  // on the stack: a shutdown that deleted it would crash
  // The flag is false here, so Shutdown returns before it reaches the list and the sink stays
  // registered.
  Shutdown();
  QHAV_LOG(MainChannel(), LEVEL_INFO) << "still delivered";
  RemoveSink(&sink);
  EXPECT_EQ(captured->Entries().size(), 1u);
}

TEST_F(ProgramLog, StatementsDuringShutdownTouchNoFreedState) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) {
        QHAV_LOG(MainChannel(), LEVEL_INFO) << "racing";
      }
    });
  }
  // Statements that fall between Shutdown and AddSink are lost, so the test checks the text of
  // what arrived and not how much.
  for (int round = 0; round < 50; ++round) {
    Shutdown();
    Enable();
    AddSink(new CaptureSink(m_captured));
  }
  stop = true;
  for (std::thread& thread : loggers) thread.join();
  for (const Entry& entry : Entries()) EXPECT_EQ(entry.text, "racing");
}

}  // namespace
}  // namespace qhav::log
