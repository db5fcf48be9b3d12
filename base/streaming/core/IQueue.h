#pragma once

namespace Corvanta::Storage {
class StorageRequest;
}

namespace Corvanta::Streaming {

// The queue that fetches storage requests on its process thread.
class IQueue {
 public:
  virtual ~IQueue() = default;
  // The request gains a reference and is appended; the queue's event is
  // signalled unless the queue is paused.
  virtual void Enqueue(Corvanta::Storage::StorageRequest* request) = 0;
  // The request gains a reference and loses it at once, so a request nobody
  // else holds finishes now.
  virtual void Complete(Corvanta::Storage::StorageRequest* request) = 0;
  virtual void Fail(Corvanta::Storage::StorageRequest* request) = 0;
  // Starts the process thread when it is not alive and sets the paused
  // flag; false when the thread cannot start.
  virtual bool Start(bool paused) = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Processes queued requests on the calling thread until none is left.
  virtual void Drain() = 0;
};

}  // namespace Corvanta::Streaming
