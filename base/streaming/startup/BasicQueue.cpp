/*
 * Runs storage requests one after another on a single worker thread. Enqueue appends to the FIFO,
 * ThreadMain hands the front to ProcessHead, and the result of ProcessRequest decides whether the
 * request stays there. m_mutex covers creating, starting and stopping the worker, Worker::mutex
 * just the FIFO; where both are needed, m_mutex is taken first. ThreadMain and ProcessHead must
 * not lock m_mutex, because Stop holds it while waiting for the thread.
 */
#include "base/streaming/startup/BasicQueue.h"

#include "base/streaming/storage/StorageEntry.h"
#include "base/streaming/storage/StorageRequest.h"
#include "base/thread/Thread.h"

namespace Corvanta::Streaming {

using namespace Corvanta::Storage;

namespace {
constexpr uint32_t kWaitStepMs = 100;
// Passes a failing request gets before it fails for good and leaves the head.
constexpr int32_t kFailedPasses = 3;
}  // namespace

// Stop joins the thread while m_worker still exists; ThreadMain uses a raw pointer to it.
BasicQueue::~BasicQueue() { Stop(); }

bool BasicQueue::ThreadAlive() const {
  return m_worker && m_worker->thread && Corvanta::Thread::GetRunState(m_worker->thread) >= 0;
}

void BasicQueue::Enqueue(StorageRequest* request) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (!m_worker) m_worker = std::make_unique<Worker>();
  // The queue takes its own reference before the worker can see the request.
  AddRefRequest(request);
  {
    std::lock_guard<std::recursive_mutex> fifo(m_worker->mutex);
    m_worker->fifo.push_back(request);
  }
  // Before Start there is no event, and while paused no signal is sent; the request waits in the
  // FIFO.
  if (!m_worker->paused && m_worker->event.IsValid()) m_worker->event.Signal();
}

void BasicQueue::Complete(StorageRequest* request) {
  AddRefRequest(request);
  ReleaseRequest(request);
}

void BasicQueue::Fail(StorageRequest* request) {
  AddRefRequest(request);
  ReleaseRequest(request);
}

bool BasicQueue::Start(bool paused) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (!m_worker) m_worker = std::make_unique<Worker>();
  if (!m_worker->event.IsValid()) m_worker->event.Create();
  if (!ThreadAlive()) {
    if (m_worker->thread) {
      Corvanta::Thread::Release(m_worker->thread);
      m_worker->thread = nullptr;
    }
    // Must be cleared before the thread exists: after a Stop it is still true and ThreadMain would
    // return at once.
    m_worker->stop = false;
    if (!Corvanta::Thread::Create(ThreadMain, this, &m_worker->thread, "StreamingProcessThread", false, 0)) {
      m_worker.reset();
      return false;
    }
  }
  m_worker->paused = paused;
  if (!paused) m_worker->event.Signal();
  return true;
}

void BasicQueue::Stop() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (!m_worker) return;
  m_worker->stop = true;
  if (m_worker->thread) {
    m_worker->event.Signal();
    Corvanta::Thread::Wait(m_worker->thread);
    Corvanta::Thread::Release(m_worker->thread);
    m_worker->thread = nullptr;
  }
  std::deque<StorageRequest*> left;
  {
    std::lock_guard<std::recursive_mutex> fifo(m_worker->mutex);
    left.swap(m_worker->fifo);
  }
  // Gives back the references Enqueue took for requests still queued.
  for (StorageRequest* request : left) ReleaseRequest(request);
}

void BasicQueue::Pause() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (m_worker) m_worker->paused = true;
}

void BasicQueue::Resume() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (!m_worker) return;
  m_worker->paused = false;
  if (m_worker->event.IsValid()) m_worker->event.Signal();
}

// Works on the calling thread until the FIFO is empty, whether or not the queue is paused.
void BasicQueue::Drain() {
  while (ProcessHead()) {
  }
}

size_t BasicQueue::QueuedCount() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (!m_worker) return 0;
  std::lock_guard<std::recursive_mutex> fifo(m_worker->mutex);
  return m_worker->fifo.size();
}

bool BasicQueue::ProcessHead() {
  Worker* worker = m_worker.get();
  if (!worker) return false;
  StorageRequest* request;
  {
    std::lock_guard<std::recursive_mutex> fifo(worker->mutex);
    if (worker->fifo.empty()) return false;
    request = worker->fifo.front();
  }
  auto removeHead = [worker, request] {
    std::lock_guard<std::recursive_mutex> fifo(worker->mutex);
    // The FIFO is unlocked during ProcessRequest, so the front is popped only if it is still this
    // request.
    if (!worker->fifo.empty() && worker->fifo.front() == request) worker->fifo.pop_front();
  };
  if (request->cancelled) {
    removeHead();
    ReleaseRequest(request);
    return true;
  }
  m_lastFailed = false;
  switch (ProcessRequest(request->entry, request)) {
    case 2:
      m_lastFailed = true;
      // With kFailedPasses at 3, counts 1 and 2 keep the request at the head; the third failure
      // makes 3 < 3 false and goes on to the removal.
      if (++request->failedPasses < kFailedPasses) return true;  // keeps the head, tried again after a pause
      // Its waiters learn of the failure and the requests behind it go on.
      request->state = REQUEST_FAILED;
      removeHead();
      CompletePendingPiece(request, false);
      return true;
    // The head stays in place and the next call processes it again, with no pause in between.
    case 1:
      break;
    default:
      removeHead();
      CompletePendingPiece(request, false);
      break;
  }
  return true;
}

int32_t BasicQueue::ThreadMain(void* argument) {
  auto* queue = static_cast<BasicQueue*>(argument);
  Worker* worker = queue->m_worker.get();
  while (!worker->stop) {
    bool work;
    {
      std::lock_guard<std::recursive_mutex> fifo(worker->mutex);
      work = !worker->fifo.empty() && !worker->paused;
    }
    if (!work) {
      worker->event.TimedWait(kWaitStepMs);
      continue;
    }
    queue->ProcessHead();
    // A failing head is tried again after a pause, not in a tight loop
    // against the servers.
    if (queue->m_lastFailed) worker->event.TimedWait(kWaitStepMs);
  }
  return 0;
}

}  // namespace Corvanta::Streaming
