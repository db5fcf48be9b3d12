/*
 * Worker threads take job indices from a shared counter and queue each one they finish for the
 * calling thread, all under one mutex that is let go while a job or the callback runs.
 */
#include "kavo/game/containerless/SideBySide.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kavo_ContainerlessUpdate {

std::vector<kavo::Error> RunSideBySide(size_t count, size_t width, const std::function<kavo::Error(size_t)>& job,
                                       const std::function<bool(size_t index)>& ended) {
  std::vector<kavo::Error> results(count, kavo::E_CANCEL);
  std::mutex mutex;
  std::condition_variable wake;
  size_t next = 0, running = 0;
  bool stop = false;
  std::deque<size_t> finished;
  auto work = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop && next < count) {
      const size_t i = next++;
      lock.unlock();
      const kavo::Error e = job(i);
      lock.lock();
      results[i] = e;
      finished.push_back(i);
      wake.notify_all();
    }
    --running;
    wake.notify_all();
  };
  // Counted before any starts: a thread may be done with every job before
  // the last one is made.
  const size_t workers = std::min(count, std::max<size_t>(width, 1));
  running = workers;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < workers; ++t) threads.emplace_back(work);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return !finished.empty() || running == 0; });
    // Emptied before running is checked: the last thread can queue its index and count itself out
    // under one hold of the lock, and that job must still be heard.
    while (!finished.empty()) {
      const size_t i = finished.front();
      finished.pop_front();
      if (!ended) continue;
      lock.unlock();
      const bool go = ended(i);
      lock.lock();
      // Stays set; jobs already taken still finish and are still passed to ended.
      if (!go) stop = true;
    }
    if (running == 0) break;
  }
  lock.unlock();
  // The threads use this call's locals by reference, so they must end before it returns.
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace kavo_ContainerlessUpdate
