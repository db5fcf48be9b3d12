#pragma once

// The decoding of several downloads at once on a few threads of its own, so
// that the network thread only receives. Each download posts its pieces to a
// lane of its own: a lane's tasks run in the order posted, never two at once;
// different lanes run side by side. What waits to run is bounded in bytes.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kavo_ContainerlessUpdate {

class DecodeLanes {
 public:
  class Lane;

  DecodeLanes(size_t threads, uint64_t maxWaitingBytes);
  // Runs what is still posted, then ends the threads.
  ~DecodeLanes();
  DecodeLanes(const DecodeLanes&) = delete;
  DecodeLanes& operator=(const DecodeLanes&) = delete;

  std::shared_ptr<Lane> NewLane();
  // Any thread. Waits while more than the bound is waiting, unless nothing
  // is: a piece larger than the bound still goes, alone.
  void Post(const std::shared_ptr<Lane>& lane, std::function<void()> task, uint64_t bytes = 0);

 private:
  struct Task {
    std::function<void()> run;
    uint64_t bytes = 0;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<std::shared_ptr<Lane>> ready_;  // lanes with tasks and none running
  uint64_t waiting_ = 0, maxWaiting_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class DecodeLanes::Lane {
 private:
  friend class DecodeLanes;
  std::deque<Task> tasks;
  bool running = false;
};

}  // namespace kavo_ContainerlessUpdate
