/*
 * Worker threads are kept between uses: Take hands out idle ones first and creates the rest,
 * Return puts them back, and Destroy ends the idle ones. The mutex guards the idle list and the
 * in-use count, while a handed-out worker is driven through its own entry field and two events. A
 * null entry means the worker is free; a start signal with a null entry tells its thread to end.
 */
#include "base/thread/WorkerCache.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/lock/Event.h"
#include "base/thread/ProcessorCount.h"

namespace Corvanta {

struct WorkerCache::Worker {
  Thread::Object* thread = nullptr;
  Event start;
  Event done;
  std::atomic<Thread::Entry> entry{nullptr};
  void* argument = nullptr;
};

WorkerCache::WorkerCache() : m_maximum(System::GetProcessorCount()) {}

int32_t WorkerCache::WorkerLoop(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  for (;;) {
    worker->start.Wait();
    Thread::Entry entry = worker->entry.load(std::memory_order_acquire);
    if (entry == nullptr) {
      return 0;
    }
    entry(worker->argument);
    // The order matters. Run may write a new argument as soon as it sees a null entry, so the old
    // one is cleared first; done comes last, so a caller back from WaitDone finds the worker idle.
    worker->argument = nullptr;
    worker->entry.store(nullptr, std::memory_order_release);
    worker->done.Signal();
  }
}

uint32_t WorkerCache::Take(uint32_t count, Worker** workers) {
  if (count == 0) {
    return 0;
  }
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  // SetMaximum may have lowered the limit below the number in use; with 3 allowed and 5 out, the
  // plain unsigned difference would wrap to a huge value.
  const uint32_t left = m_maximum > m_inUse ? m_maximum - m_inUse : 0;
  count = std::min(count, left);
  uint32_t given = 0;
  while (given < count && !m_idle.empty()) {
    workers[given++] = m_idle.back();
    m_idle.pop_back();
  }
  while (given < count) {
    auto* worker = new Worker();
    worker->start.Create();
    worker->done.Create();
    if (!worker->start.IsValid() || !worker->done.IsValid() ||
        !Thread::Create(WorkerLoop, worker, &worker->thread, "", false, kWorkerStackSize)) {
      // No thread runs on this worker, so it can be deleted directly. Those already gathered are
      // still handed out, and the caller sees a smaller count.
      delete worker;
      break;
    }
    workers[given++] = worker;
  }
  m_inUse += given;
  return given;
}

void WorkerCache::Return(uint32_t count, Worker** workers) {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  for (uint32_t i = 0; i < count; ++i) {
    m_idle.push_back(workers[i]);
  }
  // Clamped so that returning more than is counted stops at 0 and does not wrap.
  m_inUse -= std::min(count, m_inUse);
}

bool WorkerCache::Run(Worker* worker, Thread::Entry entry, void* argument) {
  if (worker->entry.load(std::memory_order_acquire) != nullptr || entry == nullptr) {
    return false;
  }
  // Written before the release store of the entry, which publishes it to the worker thread.
  worker->argument = argument;
  worker->entry.store(entry, std::memory_order_release);
  worker->start.Signal();
  return true;
}

bool WorkerCache::IsIdle(const Worker* worker) { return worker->entry.load(std::memory_order_acquire) == nullptr; }

bool WorkerCache::WaitDone(Worker* worker) { return worker->done.Wait(); }

bool WorkerCache::WaitDoneFor(Worker* worker, uint32_t milliseconds) { return worker->done.TimedWait(milliseconds); }

void WorkerCache::DestroyWorker(Worker* worker) {
  worker->entry.store(nullptr, std::memory_order_release);
  worker->start.Signal();
  Thread::Wait(worker->thread);
  Thread::Release(worker->thread);
  delete worker;
}

void WorkerCache::Destroy() {
  std::vector<Worker*> idle;
  {
    std::lock_guard<Lock::Mutex> hold(m_mutex);
    // The list is taken under the lock, but the threads are joined outside it, so other callers
    // are not held up meanwhile.
    idle.swap(m_idle);
  }
  for (Worker* worker : idle) {
    DestroyWorker(worker);
  }
}

uint32_t WorkerCache::GetInUse() const {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  return m_inUse;
}

}  // namespace Corvanta
