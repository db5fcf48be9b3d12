#pragma once

// Flushes finished files on threads of its own, ahead of the renames that
// need them durable. Those still sync each file themselves and then find
// little left to write, so a file flushed here late, or not at all, changes
// nothing but the time.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavo_ContainerlessUpdate {

class BackgroundFlusher {
 public:
  explicit BackgroundFlusher(size_t threads = 2);
  // Drops what is still queued.
  ~BackgroundFlusher();
  BackgroundFlusher(const BackgroundFlusher&) = delete;
  BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;

  // Any thread.
  void Submit(std::string path);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kavo_ContainerlessUpdate
