/*
 * Drives DecodeLanes with real threads and checks lane order, independence between lanes, the byte
 * bound and the mode without threads. Tasks record what they see in locals declared before the
 * lanes, because the lanes' destructor still runs posted tasks and then joins. Promises hold a
 * task in place, so that the states under test last until the test ends them.
 */
#include "kavo/game/containerless/DecodeLanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace kavo_ContainerlessUpdate {
namespace {

using Corvanta::Threads::testing::CurrentThreadId;
using Corvanta::Threads::testing::WaitUntilBlocked;

constexpr auto kLimit = std::chrono::seconds(30);

TEST(DecodeLanesTest, EachLaneRunsItsTasksInOrderAndOneAtATime) {
  constexpr int kLanes = 8, kTasks = 2000;
  struct Seen {
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  };
  std::vector<Seen> seen(kLanes);
  {
    // The bound is 1024 bytes and a task counts 16, so at most 64 are queued or running and the
    // posters have to wait for room often.
    DecodeLanes lanes(4, 1 << 10);
    std::vector<std::shared_ptr<DecodeLanes::Lane>> lane;
    for (int i = 0; i < kLanes; ++i) lane.push_back(lanes.NewLane());
    // Two posters per lane's half, so that lanes fill from several threads at once.
    std::vector<std::thread> posters;
    // Each lane has a single poster (poster 0 feeds lanes 0, 2, 4, 6), which is what makes the
    // expected order 0, 1, 2... certain.
    for (int p = 0; p < 2; ++p)
      posters.emplace_back([&, p] {
        for (int t = 0; t < kTasks; ++t)
          for (int l = p; l < kLanes; l += 2)
            lanes.Post(
                lane[l],
                [&s = seen[l], t] {
                  if (s.inside.fetch_add(1) != 0) s.overlapped = true;
                  // Needs no lock of its own: a lane's tasks never overlap, and the lanes' mutex
                  // is taken between them.
                  s.order.push_back(t);
                  s.inside.fetch_sub(1);
                },
                16);
      });
    for (std::thread& t : posters) t.join();
  }  // the lanes end here, having run everything posted
  for (int l = 0; l < kLanes; ++l) {
    EXPECT_FALSE(seen[l].overlapped) << l;
    ASSERT_EQ(seen[l].order.size(), size_t{kTasks}) << l;
    for (int t = 0; t < kTasks; ++t) ASSERT_EQ(seen[l].order[t], t) << l;
  }
}

TEST(DecodeLanesTest, ALaneThatWaitsHoldsNoOtherBack) {
  // Before the lanes: their tasks still run when the lanes end.
  std::promise<void> release, ran;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> behindRan{false};
  DecodeLanes lanes(2, 1 << 20);
  auto slow = lanes.NewLane(), fast = lanes.NewLane();
  lanes.Post(slow, [released] { released.wait(); });
  // Behind the waiting task on its own lane, and on the other lane.
  lanes.Post(slow, [&] { behindRan = true; });
  lanes.Post(fast, [&] { ran.set_value(); });
  // Not an ASSERT: returning before the release would leave the destructor joining a thread that
  // still waits.
  EXPECT_EQ(ran.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(behindRan);
  release.set_value();
}

TEST(DecodeLanesTest, APosterWaitsWhileTheBoundIsReachedAndALargePieceStillGoesAlone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  DecodeLanes lanes(2, 100);
  auto a = lanes.NewLane(), b = lanes.NewLane();
  // Alone, a piece over the bound is taken at once.
  lanes.Post(
      a, [released] { released.wait(); }, 150);
  std::atomic<bool> releasedFirst{false};
  std::atomic<pid_t> posterId{0};
  std::promise<bool> posted;
  std::thread poster([&] {
    posterId = CurrentThreadId();
    // A running task's bytes count until it ends: 150 + 10 is over 100, so this waits until the
    // count is back to 0.
    lanes.Post(
        b, [] {}, 10);
    posted.set_value(releasedFirst.load());
  });
  while (posterId == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitUntilBlocked(posterId));
  // Set before the release, so a post let in by it reads true.
  releasedFirst = true;
  release.set_value();
  std::future<bool> result = posted.get_future();
  ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "the post went in while the bound was exceeded";
  poster.join();
}

TEST(DecodeLanesTest, WithoutThreadsATaskRunsOnThePostersThread) {
  DecodeLanes lanes(0, 100);
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id ranOn;
  // Runs inside Post, before the bound is looked at, so 1000 bytes against 100 do not wait.
  lanes.Post(
      lanes.NewLane(), [&] { ranOn = std::this_thread::get_id(); }, 1000);
  EXPECT_EQ(ranOn, self);
}

}  // namespace
}  // namespace kavo_ContainerlessUpdate
