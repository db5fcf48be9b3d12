#include "base/log/qhav/ThreadedSink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace qhav::log {
namespace {

using namespace std::chrono_literals;

// Records what its worker writes; the first Write can be held back so that
// entries pile up behind it.
class RecordingSink : public ThreadedSink {
 public:
  ~RecordingSink() override { StopWorker(nullptr); }

  void Write(const Entry& entry) override {
    m_workerId = Corvanta::Threads::testing::CurrentThreadId();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_gate.wait(lock, [&] { return m_open; });
    m_texts.push_back(entry.text);
    m_written.notify_all();
  }

  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_gate.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
  }
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_written.wait_for(lock, 10s, [&] { return m_texts.size() >= count; });
  }
  // The worker, once it has written or started writing an entry.
  pid_t WorkerId() {
    while (m_workerId.load() == 0) std::this_thread::yield();
    return m_workerId.load();
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_gate;
  std::condition_variable m_written;
  bool m_open = true;
  std::vector<std::string> m_texts;
  std::atomic<pid_t> m_workerId{0};
};

Entry Text(const std::string& text) {
  Entry entry;
  entry.text = text;
  return entry;
}

// Two entries pushed while the worker is busy leave a stale signal in the
// queue, so a later pop returns empty-handed. The worker must carry on.
TEST(ThreadedSink, WorkerOutlivesAnEmptyHandedPop) {
  RecordingSink sink;
  sink.Start();
  sink.Close();
  sink.Receive(Text("a"));
  // Write is the worker's only place to sleep before the gate opens.
  ASSERT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(sink.WorkerId()));  // it holds "a" in Write
  sink.Receive(Text("b"));
  sink.Open();
  ASSERT_TRUE(sink.WaitForCount(2));
  // Past Write, the worker sleeps only in the pop that follows the
  // empty-handed one, so the stale signal has been met.
  ASSERT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(sink.WorkerId()));
  sink.Receive(Text("c"));
  sink.Receive(Text("d"));
  ASSERT_TRUE(sink.WaitForCount(4));
  sink.Stop();
  EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ThreadedSink, StopDrainsEverythingQueuedBeforeIt) {
  RecordingSink sink;
  sink.Start();
  sink.Close();
  for (int i = 0; i < 100; ++i) sink.Receive(Text(std::to_string(i)));
  const pid_t stopper = Corvanta::Threads::testing::CurrentThreadId();
  std::thread opener([&] {
    // Open only once Stop waits for the worker held in Write.
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(stopper));
    sink.Open();
  });
  sink.Stop();
  opener.join();
  ASSERT_EQ(sink.Texts().size(), 100u);
  EXPECT_EQ(sink.Texts().back(), "99");
  EXPECT_FALSE(sink.IsRunning());
  sink.Receive(Text("dropped"));
  EXPECT_EQ(sink.Texts().size(), 100u);
}

TEST(ThreadedSink, FlushWritesQueuedEntriesAndKeepsRunning) {
  RecordingSink sink;
  sink.Start();
  for (int i = 0; i < 10; ++i) sink.Receive(Text(std::to_string(i)));
  sink.Flush();
  EXPECT_EQ(sink.Texts().size(), 10u);
  EXPECT_TRUE(sink.IsRunning());
  sink.Receive(Text("after"));
  ASSERT_TRUE(sink.WaitForCount(11));
  EXPECT_EQ(sink.Texts().back(), "after");
}

TEST(ThreadedSink, ManyProducersLoseNothing) {
  RecordingSink sink;
  sink.Start();
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&sink, t] {
      for (int i = 0; i < 500; ++i) sink.Receive(Text(std::to_string(t)));
    });
  }
  for (std::thread& producer : producers) producer.join();
  sink.Stop();
  EXPECT_EQ(sink.Texts().size(), 4000u);
}

TEST(ThreadedSink, EntriesBeforeStartAreDropped) {
  RecordingSink sink;
  sink.Receive(Text("early"));
  sink.Start();
  sink.Stop();
  EXPECT_TRUE(sink.Texts().empty());
}

}  // namespace
}  // namespace qhav::log
