#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "base/lock/Event.h"
#include "base/streaming/core/IQueue.h"

namespace Corvanta::Thread {
struct Object;
}

namespace Corvanta::Streaming {

// Fetches queued storage requests on "StreamingProcessThread", first in
// first out; a request keeps the head until it is done or cancelled.
class BasicQueue : public IQueue {
 public:
  BasicQueue() = default;
  ~BasicQueue() override;
  BasicQueue(const BasicQueue&) = delete;
  BasicQueue& operator=(const BasicQueue&) = delete;

  void Enqueue(Corvanta::Storage::StorageRequest* request) override;
  void Complete(Corvanta::Storage::StorageRequest* request) override;
  void Fail(Corvanta::Storage::StorageRequest* request) override;
  bool Start(bool paused) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  void Drain() override;

  size_t QueuedCount();

 private:
  struct Worker {
    std::deque<Corvanta::Storage::StorageRequest*> fifo;
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
    Corvanta::Event event;
    Corvanta::Thread::Object* thread = nullptr;
    std::recursive_mutex mutex;
  };

  static int32_t ThreadMain(void* self);
  bool ThreadAlive() const;
  // One step on the head of the FIFO; false when it was empty.
  bool ProcessHead();

  std::recursive_mutex m_mutex;
  std::unique_ptr<Worker> m_worker;
  std::atomic<bool> m_lastFailed{false};
};

}  // namespace Corvanta::Streaming
