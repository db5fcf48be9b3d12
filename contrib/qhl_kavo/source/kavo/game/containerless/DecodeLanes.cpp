#include "kavo/game/containerless/DecodeLanes.h"

#include <utility>

namespace kavo_ContainerlessUpdate {

DecodeLanes::DecodeLanes(size_t threads, uint64_t maxWaitingBytes) : maxWaiting_(maxWaitingBytes) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

DecodeLanes::~DecodeLanes() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::shared_ptr<DecodeLanes::Lane> DecodeLanes::NewLane() { return std::make_shared<Lane>(); }

void DecodeLanes::Post(const std::shared_ptr<Lane>& lane, std::function<void()> task, uint64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Without threads nothing would ever run it: it runs here.
  if (threads_.empty()) {
    lock.unlock();
    task();
    return;
  }
  room_.wait(lock, [&] { return waiting_ == 0 || waiting_ + bytes <= maxWaiting_; });
  waiting_ += bytes;
  lane->tasks.push_back({std::move(task), bytes});
  if (!lane->running && lane->tasks.size() == 1) {
    ready_.push_back(lane);
    work_.notify_one();
  }
}

void DecodeLanes::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Posted work is done before the threads end: a lane's last task is what tells its owner it is over.
    work_.wait(lock, [this] { return stop_ || !ready_.empty(); });
    if (ready_.empty()) return;
    std::shared_ptr<Lane> lane = std::move(ready_.front());
    ready_.pop_front();
    lane->running = true;
    Task task = std::move(lane->tasks.front());
    lane->tasks.pop_front();
    lock.unlock();
    task.run();
    task.run = nullptr;  // what it holds goes before the lane is handed on
    lock.lock();
    lane->running = false;
    waiting_ -= task.bytes;
    room_.notify_all();
    if (!lane->tasks.empty()) {
      ready_.push_back(std::move(lane));
      work_.notify_one();
    }
  }
}

}  // namespace kavo_ContainerlessUpdate
