#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "base/lock/BlockingQueue.h"
#include "base/log/qhav/Sink.h"

namespace qhav::log {

// A sink whose Write runs on a worker thread of its own: Receive only queues
// a copy of the entry. Entries received while stopped are dropped.
class ThreadedSink : public Sink {
 public:
  using Queue = Corvanta::Util::BlockingQueue<Entry*>;

  ThreadedSink() = default;
  ~ThreadedSink() override;

  void Start() override;
  void Stop() override;
  // Writes everything queued so far before it returns; entries received
  // meanwhile wait for the next worker.
  void Flush() override;
  void Receive(const Entry& entry) override;

  bool IsRunning() const { return m_worker.joinable(); }

 protected:
  // Derived destructors call this first: the worker calls Write, which
  // must not run once the derived part is gone.
  void StopWorker(Queue* replacement);

 private:
  // Runs until it takes the stop marker (a null entry); everything queued
  // before the marker is written.
  static void Run(Queue* queue, ThreadedSink* sink);

  std::atomic<Queue*> m_queue{nullptr};
  // Keeps a Receive from pushing into a queue that is being retired.
  std::mutex m_pushMutex;
  std::thread m_worker;
};

}  // namespace qhav::log
