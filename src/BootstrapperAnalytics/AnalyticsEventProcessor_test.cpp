#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "peers/collector/Collector.h"
#include "peers/netns/SilentNameServer.h"
#include "src/BootstrapperAnalytics/AnalyticsRequest.h"
#include "src/BootstrapperAnalytics/PerformRequest.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"
#include "src/BootstrapperAnalytics/testsupport/StandardOutput.h"

namespace qha::analytics {
namespace {

// A job that holds the worker until the test lets it go, so that what is
// queued behind it is known exactly.
class Gate {
 public:
  RequestProcessor::Job Job() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  void WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

struct RunLog {
  std::mutex mutex;
  std::vector<int> order;
  int running = 0;
  int mostAtOnce = 0;

  RequestProcessor::Job Job(int id) {
    return [this, id] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        mostAtOnce = std::max(mostAtOnce, ++running);
      }
      std::this_thread::yield();
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      order.push_back(id);
    };
  }
};

using AnalyticsEventProcessorTest = testing::AnalyticsTestbed;

TEST_F(AnalyticsEventProcessorTest, JobsFromSeveralThreadsRunOneAtATimeInEnqueueOrder) {
  RunLog log;
  std::vector<int> enqueued;
  {
    AnalyticsEventProcessor processor;
    ASSERT_TRUE(processor.HasThread());
    std::mutex enqueueMutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          // The order of Enqueue calls is the one recorded here.
          std::lock_guard<std::mutex> lock(enqueueMutex);
          const int id = static_cast<int>(enqueued.size());
          enqueued.push_back(id);
          processor.Enqueue(log.Job(id));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(log.order, enqueued);
  EXPECT_EQ(log.mostAtOnce, 1);
}

TEST_F(AnalyticsEventProcessorTest, DestructionRunsEveryJobQueuedBeforeIt) {
  RunLog log;
  Gate gate;
  {
    AnalyticsEventProcessor processor;
    processor.Enqueue(gate.Job());
    gate.WaitUntilEntered();
    for (int i = 0; i < 20; ++i) processor.Enqueue(log.Job(i));
    gate.Open();
  }
  ASSERT_EQ(log.order.size(), 20u);
  EXPECT_EQ(log.order.front(), 0);
  EXPECT_EQ(log.order.back(), 19);
}

TEST_F(AnalyticsEventProcessorTest, AFullQueueDropsItsOldestJobsAndSaysSo) {
  RunLog log;
  Gate gate;
  uint64_t dropped = 0;
  {
    AnalyticsEventProcessor processor(3);
    processor.Enqueue(gate.Job());
    gate.WaitUntilEntered();
    for (int i = 0; i < 5; ++i) processor.Enqueue(log.Job(i));
    dropped = processor.DroppedJobs();
    gate.Open();
  }
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(log.order, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(LogTexts("Analytics"),
            (std::vector<std::string>{"Analytics queue full, dropped the oldest requests. count=2 limit=3"}));
}

TEST_F(AnalyticsEventProcessorTest, ManyDroppedJobsAreLoggedInOneLine) {
  Gate gate;
  {
    AnalyticsEventProcessor processor;
    processor.Enqueue(gate.Job());
    gate.WaitUntilEntered();
    for (int i = 0; i < 10000; ++i) processor.Enqueue([] {});
    gate.Open();
  }
  EXPECT_EQ(LogTexts("Analytics"),
            (std::vector<std::string>{"Analytics queue full, dropped the oldest requests. count=9000 limit=1000"}));
}

TEST_F(AnalyticsEventProcessorTest, AJobThatThrowsDoesNotStopTheWorker) {
  RunLog log;
  {
    AnalyticsEventProcessor processor;
    processor.Enqueue([] { throw std::runtime_error("lost report"); });
    processor.Enqueue(log.Job(1));
  }
  EXPECT_EQ(log.order, (std::vector<int>{1}));
}

TEST_F(AnalyticsEventProcessorTest, TheDrainAtExitHasOneDeadlineAndDropsWhatIsLeft) {
  // The program's own limits, and a collector that takes requests but never answers.
  http::SetTransferLimits({10000, 30000});
  peers::CollectorOptions silent;
  silent.holdMs = 120000;
  silent.lifetimeSeconds = 180;
  auto& collector = StartCollector(silent);
  std::mutex mutex;
  std::vector<int> results;
  {
    AnalyticsEventProcessor processor(AnalyticsEventProcessor::kDefaultQueueLimit, 1000);
    for (int i = 0; i < 3; ++i) {
      processor.Enqueue([&] {
        auto [result, status] =
            http::PerformRequest(collector.Url("/collect"), nullptr, "POST", {}, "", 0, 1, "a=1", 3);
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(result);
      });
    }
  }
  // The first transfer was cut at the deadline; the two behind it never started.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0], CURLE_OK);
  EXPECT_EQ(LogTexts("Analytics"),
            (std::vector<std::string>{"Analytics shutdown limit of 1000 ms reached, dropped 2 queued requests"}));
  EXPECT_EQ(collector.WaitForRequests(1).size(), 1u);
}

// Runs the destruction of a processor on a thread of its own and gives the
// seconds it took; past `patience` the standard output is drained, so that a
// destruction blocked on it can still end.
double SecondsToDestroy(std::unique_ptr<AnalyticsEventProcessor> processor, double patience,
                        testing::StandardOutput* output = nullptr) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  std::thread destroyer([&] {
    processor.reset();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ended.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait_for(lock, std::chrono::duration<double>(patience), [&] { return done; });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (output) output->Drain();
  destroyer.join();
  return seconds;
}

// A transfer waiting on a silent collector notices the drain's deadline at
// once, not at libcurl's next progress report.
TEST_F(AnalyticsEventProcessorTest, TheDrainEndsWithinItsBound) {
  http::SetTransferLimits({10000, 30000});
  peers::CollectorOptions silent;
  silent.holdMs = 120000;
  silent.lifetimeSeconds = 180;
  auto& collector = StartCollector(silent);
  constexpr int64_t kDrainMs = 1000;
  auto processor = std::make_unique<AnalyticsEventProcessor>(AnalyticsEventProcessor::kDefaultQueueLimit, kDrainMs);
  processor->Enqueue(
      [url = collector.Url("/collect")] { http::PerformRequest(url, nullptr, "POST", {}, "", 0, 1, "a=1", 3); });
  ASSERT_EQ(collector.WaitForRequests(1).size(), 1u);
  // Well inside libcurl's one-second reporting period.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double seconds = SecondsToDestroy(std::move(processor), 10);
  EXPECT_GE(seconds, kDrainMs / 1000.0 - 0.01);
  EXPECT_LT(seconds, kDrainMs / 1000.0 + 0.25);
}

// A lookup of the collector's name that is never answered keeps libcurl's
// resolver thread busy for as long as the system's resolver waits (seconds
// per name server); the transfer must not wait for it when it ends.
TEST_F(AnalyticsEventProcessorTest, TheDrainEndsWithinItsBoundWhileANameLookupGoesUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network";
  static constexpr int64_t kDrainMs = 1000;
  std::string error;
  const std::string seconds = peers::RunWhereNoNameIsAnswered(
      [&] {
        auto processor =
            std::make_unique<AnalyticsEventProcessor>(AnalyticsEventProcessor::kDefaultQueueLimit, kDrainMs);
        processor->Enqueue([] {
          http::PerformRequest("http://collector.test:8080/collect", nullptr, "POST", {}, "", 0, 1, "a=1", 3);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return std::to_string(SecondsToDestroy(std::move(processor), 30));
      },
      60, &error);
  ASSERT_FALSE(seconds.empty()) << error;
  EXPECT_LT(std::stod(seconds), kDrainMs / 1000.0 + 0.25);
}

// Answers written anywhere would block the worker for good on a standard
// output that nobody reads, and the exit with it.
TEST_F(AnalyticsEventProcessorTest, TheExitEndsInTimeWhenStandardOutputIsAFullPipe) {
  peers::CollectorOptions large;
  large.bodyBytes = 1 << 20;
  auto& collector = StartCollector(large);
  testing::StandardOutput output(testing::StandardOutput::kFullPipe);
  constexpr int64_t kDrainMs = 3000;
  auto processor = std::make_unique<AnalyticsEventProcessor>(AnalyticsEventProcessor::kDefaultQueueLimit, kDrainMs);
  for (int i = 0; i < 2; ++i) {
    auto request = processor->CreateRequest(collector.Url("/collect"), 1);
    request->SetBody("a=1", 3, "");
    processor->Enqueue([request] { request->Send(nullptr); });
  }
  const double seconds = SecondsToDestroy(std::move(processor), kDrainMs / 1000.0 + 3, &output);
  EXPECT_LT(seconds, kDrainMs / 1000.0 + 0.2);
  EXPECT_EQ(collector.WaitForRequests(2).size(), 2u);
}

}  // namespace
}  // namespace qha::analytics
