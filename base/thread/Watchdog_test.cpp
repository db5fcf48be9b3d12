/*
 * Both service threads are run for real and must reach a callback within ten seconds. Each
 * callback signals an event on the test's stack, so each test stops its service before that event
 * goes away.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/lock/Event.h"
#include "base/thread/Thread.h"
#include "base/thread/internal/ServiceThreads.h"

namespace Corvanta::Thread {
namespace {

std::atomic<Object*> g_watched{nullptr};
Event* g_hangSeen = nullptr;

void OnHang(Object* object, Time) {
  // The watchdog walks all live threads, so reports about others are ignored.
  if (object == g_watched.load()) {
    g_hangSeen->Signal();
  }
}

int32_t SilentWorker(void* argument) {
  auto* stop = static_cast<std::atomic<bool>*>(argument);
  SetWatchdogTimeout(nullptr, 1000000);  // 1 ms without a heartbeat is a hang
  while (!stop->load()) {
    usleep(1000);
  }
  return 0;
}

TEST(WatchdogTest, ReportsAThreadWhoseHeartbeatIsOverdue) {
  Event hangSeen;
  hangSeen.Create();
  g_hangSeen = &hangSeen;
  SetHangHandler(OnHang);
  std::atomic<bool> stop{false};
  Object* thread = nullptr;
  // Created suspended so that g_watched is set before the worker arms its timeout; otherwise the
  // first report could be compared with null.
  ASSERT_TRUE(Create(SilentWorker, &stop, &thread, "silent", true, 0));
  g_watched = thread;
  Resume(thread);
  EXPECT_TRUE(hangSeen.TimedWait(10000));
  // The worker is still silent and would be reported on each pass, so the loop has to end before
  // hangSeen is destroyed.
  internal::StopWatchdog();
  SetHangHandler(nullptr);
  stop = true;
  Wait(thread);
  Release(thread);
}

struct TimerProbe {
  std::atomic<int> fired{0};
  Event enough;
};

Time FireThreeTimes(void* userData) {
  auto* probe = static_cast<TimerProbe*>(userData);
  // Only the third call signals, although the entry keeps firing until the timers are stopped.
  if (++probe->fired == 3) {
    probe->enough.Signal();
  }
  // Due again in 5 ms.
  return Time::Now() + 5000000;
}

TEST(TimerTest, AnEntryFiresAtOnceAndAgainWhenItsNextTimeComes) {
  TimerProbe probe;
  probe.enough.Create();
  AddTimer(FireThreeTimes, &probe);
  EXPECT_TRUE(probe.enough.TimedWait(10000));
  internal::StopTimers();
  // More than 3 is normal, since the timer may fire again between the signal and the stop.
  EXPECT_GE(probe.fired.load(), 3);
}

}  // namespace
}  // namespace Corvanta::Thread
