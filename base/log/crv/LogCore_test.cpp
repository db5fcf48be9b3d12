/*
 * Drives the log core through Record and AnalyticRecord and checks what reaches the sinks, the
 * rings and standard output. The core's state is shared by the whole process, so tests clear the
 * rings they count, remove the sinks they add and put a changed threshold back; leftovers would
 * show up in later tests.
 */
#include "base/log/crv/LogCore.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/crv/AnalyticRecord.h"
#include "base/log/crv/RecentLines.h"
#include "base/log/crv/Record.h"
#include "base/log/crv/testsupport/CapturingSink.h"
#include "base/module/AtExit.h"

namespace crv::log {
namespace {

using testing::CapturingSink;

void Log(int level, const char* subsystem, const char* text) {
  Record(level, subsystem, __FILE__, __LINE__, "%s").AddString(text).Emit();
}

std::string Recent(int key) {
  char text[8192];
  // With a max_lines of 0, both lines logged in RecentLinesHoldTheDispatchedText come back.
  GetRecentLines(key, text, sizeof(text), 0);
  return text;
}

TEST(LogCore, FilterAndMinimumLevelSelectSinks) {
  CapturingSink all;
  CapturingSink analytic_only(LEVEL_NOISE, "analytic");
  CapturingSink net_warnings(LEVEL_WARNING, "net");
  Log(LEVEL_INFO, "net", "a");
  Log(LEVEL_ERROR, "net", "b");
  // Filters match case-sensitively, so "Net" does not reach the "net" sink; line "a" misses it
  // too, as INFO is below its WARNING minimum.
  Log(LEVEL_ERROR, "Net", "c");
  AnalyticRecord(LEVEL_INFO, "s", __FILE__, __LINE__, "|x=1").Emit();

  // Three records plus the analytic one.
  EXPECT_EQ(all.Lines().size(), 4u);
  ASSERT_EQ(analytic_only.Lines().size(), 1u);
  EXPECT_EQ(analytic_only.Lines()[0].text, "level=info|subsystem=s|x=1");
  ASSERT_EQ(net_warnings.Lines().size(), 1u);
  EXPECT_EQ(net_warnings.LastMessage(), "b");
}

TEST(LogCore, NewestSinkIsCalledFirst) {
  // Static because a lambda passed as a plain function pointer cannot capture locals; cleared
  // because it outlives one run of the test.
  static std::vector<int> order;
  order.clear();
  auto first = [](void*, int, const char*, const char*) { order.push_back(1); };
  auto second = [](void*, int, const char*, const char*) { order.push_back(2); };
  int key = 0;
  AddSink(&key, LEVEL_NOISE, nullptr, first);
  AddSink(&key, LEVEL_NOISE, nullptr, second);
  Log(LEVEL_INFO, "t", "x");
  // Both sinks share this user data, so a null callback removes both and "y" is recorded by
  // neither.
  RemoveSink(&key, nullptr);
  Log(LEVEL_INFO, "t", "y");
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(LogCore, RemoveSinkByCallbackKeepsOthersOfSameUserData) {
  static int calls_a = 0;
  static int calls_b = 0;
  auto a = [](void*, int, const char*, const char*) { ++calls_a; };
  auto b = [](void*, int, const char*, const char*) { ++calls_b; };
  int key = 0;
  AddSink(&key, LEVEL_NOISE, nullptr, a);
  AddSink(&key, LEVEL_NOISE, nullptr, b);
  RemoveSink(&key, a);
  Log(LEVEL_INFO, "t", "x");
  RemoveSink(&key, nullptr);
  EXPECT_EQ(calls_a, 0);
  EXPECT_EQ(calls_b, 1);
}

TEST(LogCore, ChannelThresholdDropsQuieterLines) {
  CapturingSink sink;
  SetLevel(LEVEL_WARNING, "quiet");
  EXPECT_FALSE(IsEnabled(LEVEL_INFO, "quiet"));
  EXPECT_TRUE(IsEnabled(LEVEL_INFO, "other"));
  // As unsigned, -1 becomes 4294967295, far above the threshold of 3.
  EXPECT_TRUE(IsEnabled(-1, "quiet"));  // levels compare unsigned
  Log(LEVEL_INFO, "quiet", "dropped");
  Log(LEVEL_ERROR, "quiet", "kept");
  // SetLevel cannot delete an entry, so the channel is set back to 0, which lets every level
  // through.
  SetLevel(LEVEL_NOISE, "quiet");
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_EQ(sink.LastMessage(), "kept");
}

TEST(LogCore, LevelsFillTheirRings) {
  struct Case {
    int level;
    bool ring0, ring1, ring2;
  };
  const Case cases[] = {{0, true, false, false}, {1, true, false, false}, {2, true, true, false},
                        {3, true, true, true},   {4, true, true, true},   {5, true, true, true}};
  for (const Case& c : cases) {
    // Emptying the rings each time makes the counts below depend on this one level.
    ClearRecentLines();
    Log(c.level, "t", "line");
    EXPECT_EQ(CountRecentLines(0, nullptr), c.ring0 ? 1 : 0) << c.level;
    EXPECT_EQ(CountRecentLines(1, nullptr), c.ring1 ? 1 : 0) << c.level;
    EXPECT_EQ(CountRecentLines(2, nullptr), c.ring2 ? 1 : 0) << c.level;
  }
  ClearRecentLines();
  AnalyticRecord(LEVEL_FATAL, "s", __FILE__, __LINE__, "").Emit();
  // Analytic lines skip the rings even at the highest level; key 7 below belongs to no ring and
  // counts as 0.
  EXPECT_EQ(CountRecentLines(0, nullptr), 0);
  EXPECT_EQ(CountRecentLines(7, nullptr), 0);
}

TEST(LogCore, RecentLinesHoldTheDispatchedText) {
  ClearRecentLines();
  Log(LEVEL_WARNING, "t", "first");
  Log(LEVEL_WARNING, "t", "second");
  std::string recent = Recent(2);
  size_t newline = recent.find('\n');
  ASSERT_NE(newline, std::string::npos) << recent;
  // Lines come oldest first with no newline after the last, so "second" ends the text. Each line
  // has a prefix before its message, so just the endings are compared.
  EXPECT_TRUE(recent.ends_with(": second")) << recent;
  EXPECT_TRUE(recent.substr(0, newline).ends_with(": first")) << recent;
  ClearRecentLines();
}

TEST(LogCore, ManyThreadsLoseAndInterleaveNoLine) {
  CapturingSink sink(LEVEL_NOISE, "stress");
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        Record(LEVEL_INFO, "stress", __FILE__, __LINE__, "thread %d line %d end").AddInt(t).AddInt(i).Emit();
      }
    });
  }
  // All 8 * 2000 lines have been dispatched once the threads are joined, so the sink can be read.
  for (std::thread& thread : threads) thread.join();

  std::vector<std::vector<int>> seen(kThreads);
  for (const std::string& text : sink.Texts()) {
    int t = -1;
    int i = -1;
    size_t at = text.find(": thread ");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(sscanf(text.c_str() + at, ": thread %d line %d end", &t, &i), 2) << text;
    // sscanf returns 2 once both numbers are read, even if " end" fails to match, so the tail
    // needs its own check.
    ASSERT_TRUE(text.ends_with(" end")) << text;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    seen[t].push_back(i);
  }
  for (int t = 0; t < kThreads; ++t) {
    // Threads may mix in any order, but a lost or doubled line shows up in its thread's count.
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kLines)) << t;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], i);  // each thread's order kept
  }
}

// The console sink writes to standard output; the test reads it back
// through a pipe.
TEST(LogCore, ConsoleSinkSeparatesPrefixUnlessItEndsInSpace) {
  struct Case {
    const char* prefix;
    const char* expected;
  };
  const Case cases[] = {{"tool", "tool: msg\n"}, {"tool ", "tool msg\n"}, {"tool\t", "tool\tmsg\n"}, {"", "msg\n"}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Output still buffered from earlier would otherwise end up in the pipe.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    EnableConsole(c.prefix);
    // Called directly rather than through a record, so the text after the prefix is exactly "msg".
    ConsoleSink(nullptr, LEVEL_INFO, "t", "msg");
    // printf may still hold the line in its buffer; it must go out before standard output is
    // restored, or the pipe would stay empty.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // With standard output restored, this closes the last write end, so the read below meets end
    // of file instead of blocking when nothing was printed.
    close(fds[1]);
    RemoveSink(nullptr, ConsoleSink);
    char buffer[128] = {};
    ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
    close(fds[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), c.expected) << c.prefix;
  }
}

// At exit the core frees its sinks and its mutex; a line logged after that
// reaches no sink and runs without the mutex. Runs in a child process so
// that this binary's own exit handlers stay untouched.
TEST(LogCoreDeathTest, ExitHandlersFreeTheSinksAndLaterLinesStillWork) {
  // This style runs the test binary afresh for the child instead of continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the sink saw "before" alone and ring 0 holds one line: Shutdown
  // emptied the ring, "after" went in, and the analytic line bypassed it.
  EXPECT_EXIT(
      {
        static int calls = 0;
        AddSink(nullptr, LEVEL_NOISE, nullptr, [](void*, int, const char*, const char*) { ++calls; });
        Log(LEVEL_INFO, "t", "before");
        RunExitHandlers();
        Log(LEVEL_INFO, "t", "after");
        AnalyticRecord(LEVEL_INFO, "s", __FILE__, __LINE__, "|a=1").Emit();
        _exit(calls == 1 && CountRecentLines(0, nullptr) == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace crv::log
