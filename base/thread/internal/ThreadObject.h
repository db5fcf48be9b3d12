#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/thread/Thread.h"
#include "base/thread/ThreadPool.h"

namespace Corvanta::Thread {

// One block with its name, which follows the record.
struct Object {
  pthread_t handle{};
  bool hasHandle = false;
  // 0 not joined, 1 a join in progress, 2 joined: only one caller may join.
  std::atomic<uint8_t> joinState{0};
  void* argument = nullptr;
  Entry entry = nullptr;
  std::atomic<int32_t> runState{kSuspended};
  std::atomic<int32_t> refCount{0};
  std::atomic<int32_t> exitCode{0};
  // Set on a pool task and on the worker's own object.
  std::atomic<ThreadPool::Worker*> poolWorker{nullptr};
  std::atomic<int64_t> heartbeat{0};
  std::atomic<uint64_t> watchdogTimeout{0};
  const char* name = "";
};

namespace internal {

Object* NewObject(const char* name, Entry entry, void* argument, int32_t runState, int32_t refCount);
void FreeObject(Object* object);

// A pool task's object: registered, no system thread, one reference for the
// caller and one for the worker.
Object* NewTaskObject(Entry entry, void* argument, bool startSuspended, ThreadPool::Worker* worker);

}  // namespace internal
}  // namespace Corvanta::Thread
