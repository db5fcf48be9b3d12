/*
 * Moves output to a worker thread through a queue of heap copies: Receive pushes them, Run writes
 * and frees them, and StopWorker retires the queue. Start, Stop and Flush use m_worker without a
 * lock, so callers must not overlap them.
 */
#include "base/log/qhav/ThreadedSink.h"

namespace qhav::log {

ThreadedSink::~ThreadedSink() { StopWorker(nullptr); }

void ThreadedSink::Start() {
  if (m_worker.joinable()) {
    return;
  }
  auto* queue = new Queue();
  {
    std::lock_guard<std::mutex> hold(m_pushMutex);
    m_queue.exchange(queue);
  }
  m_worker = std::thread(&ThreadedSink::Run, queue, this);
}

void ThreadedSink::Stop() {
  if (m_worker.joinable()) {
    StopWorker(nullptr);
  }
}

void ThreadedSink::Flush() {
  if (!m_worker.joinable()) {
    return;
  }
  auto* replacement = new Queue();
  // Entries received from here on wait in the replacement until the old worker has finished, which
  // keeps them in order.
  StopWorker(replacement);
  m_worker = std::thread(&ThreadedSink::Run, replacement, this);
}

void ThreadedSink::Receive(const Entry& entry) {
  std::lock_guard<std::mutex> hold(m_pushMutex);
  Queue* queue = m_queue.load();
  if (queue != nullptr) {
    queue->Push(new Entry(entry));
  }
}

void ThreadedSink::StopWorker(Queue* replacement) {
  if (!m_worker.joinable()) {
    return;
  }
  std::thread worker = std::move(m_worker);
  Queue* old;
  {
    std::lock_guard<std::mutex> hold(m_pushMutex);
    old = m_queue.exchange(replacement);
    // Swapped and marked under one lock, so no entry can follow the marker into the old queue and
    // leak.
    old->Push(nullptr);
  }
  worker.join();
  delete old;
}

void ThreadedSink::Run(Queue* queue, ThreadedSink* sink) {
  for (;;) {
    Entry* entry = nullptr;
    // The queue's Pop can come back empty-handed after a stale signal;
    // that is no reason to stop, only the marker is.
    if (!queue->Pop(entry)) {
      continue;
    }
    if (entry == nullptr) {
      return;
    }
    sink->Write(*entry);
    delete entry;
  }
}

}  // namespace qhav::log
