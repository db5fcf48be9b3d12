/*
 * Worker threads take paths from a shared queue and sync them outside the lock. The mutex guards
 * the queue and the stop flag; the destructor drops the waiting paths and joins each thread once
 * the sync it has in hand is done.
 */
#include "kavo/game/containerless/BackgroundFlusher.h"

#include "kavo/game/containerless/UpdateJournal.h"

namespace kavo_ContainerlessUpdate {

BackgroundFlusher::BackgroundFlusher(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

BackgroundFlusher::~BackgroundFlusher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BackgroundFlusher::Submit(std::string path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(path));
  }
  wake_.notify_one();
}

void BackgroundFlusher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    // Submit and the other workers need not wait for the disk while this path is synced.
    lock.unlock();
    // A file renamed or deleted meanwhile is simply not found.
    SyncPath(path);
    lock.lock();
  }
}

}  // namespace kavo_ContainerlessUpdate
