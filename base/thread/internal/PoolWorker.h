#pragma once

#include <atomic>

#include "base/lock/Event.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadPool.h"

namespace Corvanta {

struct ThreadPool::Worker {
  Thread::Object* thread = nullptr;
  ThreadPool* pool = nullptr;
  // Signalled to run the entry, or to end the worker when there is none.
  Event start;
  // Signalled by the worker whenever it is ready for a task.
  Event idle;
  std::atomic<Thread::Object*> currentTask{nullptr};
  std::atomic<Thread::Entry> entry{nullptr};
  void* argument = nullptr;
};

}  // namespace Corvanta
