#include "kavo/game/containerless/SideBySide.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kavo_ContainerlessUpdate {
namespace {

TEST(SideBySideTest, EveryJobRunsOnceWithAtMostTheWidthAtATimeAndTheCallerHearsOfEach) {
  constexpr size_t kJobs = 40, kWidth = 6;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::atomic<int>> runs(kJobs);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<size_t> heard;
  std::atomic<bool> otherThread{true};
  const std::vector<kavo::Error> results = RunSideBySide(
      kJobs, kWidth,
      [&](size_t i) {
        const int now = ++inside;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        if (std::this_thread::get_id() == caller) otherThread = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++runs[i];
        --inside;
        return i % 3 == 0 ? kavo::E_NOT_FOUND : kavo::E_SUCCESS;
      },
      [&](size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        heard.push_back(i);
        return true;
      });
  ASSERT_EQ(results.size(), kJobs);
  for (size_t i = 0; i < kJobs; ++i) {
    EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(results[i], i % 3 == 0 ? kavo::E_NOT_FOUND : kavo::E_SUCCESS) << i;
  }
  EXPECT_TRUE(otherThread);
  EXPECT_LE(most.load(), static_cast<int>(kWidth));
  EXPECT_GT(most.load(), 1);
  EXPECT_EQ(heard.size(), kJobs);
}

TEST(SideBySideTest, ACallerThatSaysStopStartsNoFurtherJob) {
  // The verdict runs while the threads go on, so a thread may take a job or
  // two before the stop is in; none may take one after it. A job taken in that
  // window holds its thread until the caller has heard of the first three,
  // which it does only after the stop.
  std::atomic<int> started{0};
  std::atomic<int> heard{0};
  const std::vector<kavo::Error> results = RunSideBySide(
      100, 2,
      [&](size_t i) {
        ++started;
        if (i > 0 && i < 3)
          while (heard == 0) std::this_thread::yield();
        if (i >= 3)
          while (heard < 3) std::this_thread::yield();
        return kavo::E_SUCCESS;
      },
      [&](size_t) { return ++heard > 1; });
  // The first three, and at most one more for each thread.
  EXPECT_LE(started.load(), 5);
  size_t cancelled = 0;
  for (kavo::Error e : results) cancelled += e == kavo::E_CANCEL;
  EXPECT_EQ(cancelled, 100u - static_cast<size_t>(started.load()));
}

TEST(SideBySideTest, ACallWhoseFirstThreadDoesEveryJobStillReturns) {
  // Jobs that end at once: the first thread often finishes them all before
  // the others have started. A call that never returns is left behind.
  auto returned = std::make_shared<std::promise<bool>>();
  std::future<bool> all = returned->get_future();
  std::thread([returned] {
    bool sizes = true;
    for (int i = 0; i < 3000; ++i)
      sizes = sizes && RunSideBySide(2, 4, [](size_t) { return kavo::E_SUCCESS; }).size() == 2;
    returned->set_value(sizes);
  }).detach();
  ASSERT_EQ(all.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a call never returned";
  EXPECT_TRUE(all.get());
}

TEST(SideBySideTest, NoJobsReturnAtOnce) {
  EXPECT_TRUE(RunSideBySide(0, 4, [](size_t) { return kavo::E_FAILURE; }).empty());
}

}  // namespace
}  // namespace kavo_ContainerlessUpdate
